#!/usr/bin/env bash
# Takes screenshots of the windows a person can reach, on a virtual display
# (Xvfb), into one folder, for a person to look at:
#
#   scripts/screenshots.sh [build folder] [output folder]
#
# Defaults: build/ and build/screenshots/. Needs the build's
# setupassist-screens, setupassist-link-screens, setupassist, yelvo, yelvo-emulator,
# mainwindow-screens, restore-screens, filedetails-screens and pages-screens
# programs (the project built with its tests); the
# browser's pages need Chromium.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
out=$(realpath -m "${2:-$build/screenshots}")
mkdir -p "$out"

work=$(mktemp -d "${TMPDIR:-/tmp}/yelvo-screens.XXXXXX")
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A display of its own: Xvfb picks a free number and writes it to the pipe.
exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1280x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
display=""
for _ in $(seq 1 100); do
  if read -r -t 0.1 -u "$fd" display && [ -n "$display" ]; then break; fi
done
exec {fd}<&-
if [ -z "$display" ]; then
  echo "Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$display"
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
"$build/tests/setupassist/setupassist-screens" "$out"

# The real helper program, started as the client starts it.
"$build/tests/setupassist/setupassist-link-screens" "$build/src/app/setupassist" "$out"

# The browser's sign-in page and the helper's answer to it, taken by the
# browser test (headless Chromium) when Chromium is installed.
if command -v chromium >/dev/null 2>&1 && [ -x "$build/tests/setupassist/tst_setupbrowser" ]; then
  YELVO_SCREENSHOT_DIR="$out" QT_QPA_PLATFORM=offscreen \
    "$root/tests/run-isolated.sh" "$build/tests/setupassist/tst_setupbrowser" >"$work/browser.log" 2>&1 \
    || { echo "the browser test failed:" >&2; tail -20 "$work/browser.log" >&2; }
fi

# The extension's emblems and menu in the real Nautilus, when the build has
# the extension (it needs the Nautilus headers) and this runs as root.
if [ -x "$build/tests/shellext/tst_nautilusdesktop" ] && [ "$(id -u)" -eq 0 ]; then
  "$root/scripts/screenshots-nautilus.sh" "$build" "$out" >"$work/nautilus.log" 2>&1 \
    || { echo "the Nautilus screenshots failed:" >&2; tail -20 "$work/nautilus.log" >&2; }
fi

# The main window as a second start opens it: the Backup page, the Transfers
# page with both footers, the account-full notice.
"$build/tests/app/mainwindow-screens" "$out"

# The real client's main window, brought up as a person does: a second start
# opens it, a click changes the page, a paused start shows the start-up veil.
"$root/scripts/screenshots-mainwindow.sh" "$build" "$out" >"$work/mainwindow.log" 2>&1 \
  || { echo "the main window screenshots failed:" >&2; tail -20 "$work/mainwindow.log" >&2; }

# The tray icon as a panel sees it on a bus of its own: its icons in their
# states, its menu as exported (a picture drawn from the layout, and the
# layout as text), the About window opened from the menu over the bus, and
# the upload-errors and sync-errors windows opened from the status line.
YELVO_SCREENSHOT_DIR="$out" "$root/tests/run-with-dbus.sh" "$build/tests/app/tst_traybus" >"$work/tray.log" 2>&1 \
  || { echo "the tray screenshots failed:" >&2; tail -20 "$work/tray.log" >&2; }

# The Restore page over the emulator: devices, shared files, a search, the
# download wizard preparing and ready, the download queues window.
"$build/tests/app/restore-screens" "$out"

# The windows of a stored file over the Restore page: the details of an
# image and of a document, the share window with its link, the full-screen viewer.
"$build/tests/app/filedetails-screens" "$out"

# The Backup and Settings pages as a person goes through them: the folder
# menu, the exclusions window, the folder-name question, each Settings tab and
# the diagnostics report's window.
"$build/tests/app/pages-screens" "$out"
# The same pages in the real client, driven with xdotool.
timeout 600 "$root/scripts/screenshots-pages.sh" "$build" "$out" >"$work/pages.log" 2>&1 \
  || { echo "the real client's page screenshots failed:" >&2; tail -20 "$work/pages.log" >&2; }

# The account warnings of the real client, the events made on the
# emulator's admin paths while it runs: the pop-up for a payment lock and for
# a breach lock, the deleted-device question, the other-brand question.
"$root/scripts/screenshots-warnings.sh" "$build" "$out" >"$work/warnings.log" 2>&1 \
  || { echo "the warning screenshots failed:" >&2; tail -20 "$work/warnings.log" >&2; }

# The Restore page's Trash and Photos roots over the emulator; then a
# person's restore in the real client, driven with xdotool: the device and
# the backed-up folder, the wizard, a search, a found file's details, the
# download queues window with the finished job.
"$build/tests/app/restore-screens" --areas "$out"
"$root/tests/run-isolated.sh" env YELVO_E2E_SHOTS="$out" "$build/tests/app/tst_e2e_restore" >"$work/e2e-restore.log" 2>&1 \
  || { echo "the real client's restore screenshots failed:" >&2; tail -20 "$work/e2e-restore.log" >&2; }

echo "Screenshots in $out"
