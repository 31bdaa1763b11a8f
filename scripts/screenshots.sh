#!/usr/bin/env bash
# Takes screenshots of the windows a person can reach, on a virtual display
# (Xvfb), into one folder, for a person to look at:
#
#   scripts/screenshots.sh [build folder] [output folder]
#
# Defaults: build/ and docs/screenshots/ (the pictures the README shows).
# Every section runs; one that fails is named, with the end of its output,
# and so is every picture of the output folder this run did not write
# again, and the script then ends with a non-zero status. Needs the build's
# setupassist-screens, setupassist-link-screens, setupassist, yelvo, yelvo-emulator,
# mainwindow-screens, restore-screens, filedetails-screens, pages-screens and
# old-installation programs (the project built with its tests); the
# browser's pages need Chromium.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
out=$(realpath -m "${2:-$root/docs/screenshots}")
mkdir -p "$out"

work=$(mktemp -d "${TMPDIR:-/tmp}/yelvo-screens.XXXXXX")
# What this run must write again: every picture the folder held before it.
touch "$work/started"
before=$(find "$out" -maxdepth 1 -name '*.png' -printf '%f\n' | sort)
failed=()
# section <name> <command...>: runs one section with its output in the work
# folder; a failure is said at once and remembered.
section() {
  local name=$1 status=0
  shift
  echo "$name ..."
  "$@" >"$work/$name.log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "FAILED: $name (status $status); the end of its output:" >&2
    tail -n 25 "$work/$name.log" | sed 's/^/  /' >&2
    failed+=("$name")
  fi
}
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A display of its own.
# shellcheck source=scripts/lib/demo.sh
. "$root/scripts/lib/demo.sh"
demo_start_xvfb "$work/xvfb.log" || exit 1
export QT_QPA_PLATFORM=xcb

# A user of its own, whose documents, pictures and desktop hold a few files.
export HOME="$work/home"
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$HOME/Documents/Letters" "$HOME/Pictures/2026" "$HOME/Desktop" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
cat >"$XDG_CONFIG_HOME/user-dirs.dirs" <<'DIRS'
XDG_DOCUMENTS_DIR="$HOME/Documents"
XDG_PICTURES_DIR="$HOME/Pictures"
XDG_DESKTOP_DIR="$HOME/Desktop"
DIRS
head -c 2400000 /dev/zero >"$HOME/Documents/Letters/report.pdf"
head -c 350000 /dev/zero >"$HOME/Documents/budget.ods"
head -c 5300000 /dev/zero >"$HOME/Pictures/2026/beach.jpg"
head -c 1200 /dev/zero >"$HOME/Desktop/notes.txt"

# The setup helper's window, page by page.
section setup-pages "$build/tests/setupassist/setupassist-screens" "$out"

# The real helper program, started as the client starts it.
section setup-program "$build/tests/setupassist/setupassist-link-screens" "$build/src/app/setupassist" "$out"

# The browser's sign-in page and the helper's answer to it, taken by the
# browser test (headless Chromium).
browser() {
  command -v chromium >/dev/null || { echo "Chromium is missing (scripts/install-deps.sh installs it)"; return 1; }
  YELVO_SCREENSHOT_DIR="$out" QT_QPA_PLATFORM=offscreen \
    "$root/tests/run-isolated.sh" "$build/tests/setupassist/tst_setupbrowser"
}
section browser browser

# The extension's emblems and menu in the real Nautilus; the test needs the
# build's extension (the Nautilus headers) and root.
nautilus_shots() {
  [ "$(id -u)" -eq 0 ] || { echo "the Nautilus pictures need root (a private mount namespace)"; return 1; }
  "$root/scripts/screenshots-nautilus.sh" "$build" "$out"
}
section nautilus nautilus_shots

# The main window as a second start opens it: the Backup page, the Transfers
# page with both footers, the account-full notice.
section mainwindow "$build/tests/app/mainwindow-screens" "$out"

# The real client's main window, brought up as a person does: a second start
# opens it, a click changes the page, a paused start shows the start-up veil.
section mainwindow-real "$root/scripts/screenshots-mainwindow.sh" "$build" "$out"

# The tray icon as a panel sees it on a bus of its own: its icons in their
# states, its menu as exported (a picture drawn from the layout, and the
# layout as text), the About window opened from the menu over the bus, and
# the upload-errors and sync-errors windows opened from the status line.
tray() { YELVO_SCREENSHOT_DIR="$out" "$root/tests/run-with-dbus.sh" "$build/tests/app/tst_traybus"; }
section tray tray

# The Restore page over the emulator: devices, shared files, a search, the
# download wizard preparing and ready, the download queues window.
section restore "$build/tests/app/restore-screens" "$out"

# The windows of a stored file over the Restore page: the details of an
# image and of a document, the share window with its link, the full-screen viewer.
section details "$build/tests/app/filedetails-screens" "$out"

# The Backup and Settings pages as a person goes through them: the folder
# menu, the exclusions window, the folder-name question, each Settings tab and
# the diagnostics report's window.
section pages "$build/tests/app/pages-screens" "$out"
# The same pages in the real client, driven with xdotool.
section pages-real timeout 600 "$root/scripts/screenshots-pages.sh" "$build" "$out"

# The account warnings of the real client, the events made on the
# emulator's admin paths while it runs: the pop-up for a payment lock and for
# a breach lock, the deleted-device question, the other-brand question.
section warnings timeout 600 "$root/scripts/screenshots-warnings.sh" "$build" "$out"

# The Restore page's Trash and Photos roots over the emulator; then a
# person's restore in the real client, driven with xdotool: the device and
# the backed-up folder, the wizard, a search, a found file's details, the
# download queues window with the finished job.
section restore-areas "$build/tests/app/restore-screens" --areas "$out"
section restore-real timeout 600 "$root/tests/run-isolated.sh" env YELVO_E2E_SHOTS="$out" "$build/tests/app/tst_e2e_restore"

# The sign-in repair window of the real client, after the update of an
# older installation, while the service refuses to create the sign-in token.
section repair timeout 300 "$root/scripts/screenshots-repair.sh" "$build" "$out"

# Every picture the folder held before must have been written again.
stale=()
for name in $before; do
  [ "$out/$name" -nt "$work/started" ] || stale+=("$name")
done
if [ ${#failed[@]} -ne 0 ] || [ ${#stale[@]} -ne 0 ]; then
  [ ${#failed[@]} -eq 0 ] || echo "FAILED sections: ${failed[*]}" >&2
  [ ${#stale[@]} -eq 0 ] || echo "NOT written again: ${stale[*]}" >&2
  echo "Screenshots in $out, INCOMPLETE" >&2
  exit 1
fi
echo "Screenshots in $out"
