#!/usr/bin/env bash
# Installs overlayshim, the Nautilus extension, from a build folder: the
# module into the folder Nautilus loads compiled extensions from, and its
# emblems and menu icon into the system icon theme (hicolor), whose cache it
# refreshes. System-wide, because Nautilus loads compiled extensions only
# from its own folder. Uses sudo when not root.
#
# Usage: scripts/install-extension.sh [--uninstall] [--build <build folder>]
# Each step says what it did; a failing step stops the script with a
# non-zero status and names the step. --uninstall removes exactly what the
# installation placed; what is already gone is no error.
set -uo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build"
uninstall=0
while [ $# -gt 0 ]; do
  case "$1" in
    --uninstall) uninstall=1 ;;
    --build) shift; build=${1:?--build needs a folder} ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) echo "install-extension: unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

step() {
  local what=$1
  shift
  if ! "$@"; then
    echo "install-extension: failed: $what" >&2
    exit 1
  fi
  echo "install-extension: $what"
}

extdir=$(pkg-config --variable=extensiondir libnautilus-extension-4 2>/dev/null)
if [ -z "$extdir" ]; then
  echo "install-extension: failed: finding Nautilus's extension folder (pkg-config libnautilus-extension-4; install libnautilus-extension-dev)" >&2
  exit 1
fi
icondir=${YELVO_ICON_THEME_DIR:-/usr/share/icons/hicolor}
icons=(emblems/emblem-yelvo-updated.svg emblems/emblem-yelvo-working.svg emblems/emblem-yelvo-error.svg
       emblems/emblem-yelvo-excluded.svg apps/yelvo-overlayshim.svg)
src_icons="$here/src/shellext/nautilus/icons"
module="$build/src/shellext/nautilus/liboverlayshim.so"

refresh_cache() {
  if command -v gtk-update-icon-cache >/dev/null 2>&1; then
    $SUDO gtk-update-icon-cache -q -t -f "$icondir"
  else
    echo "install-extension: gtk-update-icon-cache not found; the icon theme's cache is left as it was"
  fi
}

if [ $uninstall -eq 1 ]; then
  step "removed $extdir/liboverlayshim.so" $SUDO rm -f "$extdir/liboverlayshim.so"
  for icon in "${icons[@]}"; do
    step "removed $icondir/scalable/$icon" $SUDO rm -f "$icondir/scalable/$icon"
  done
  if [ -d "$icondir" ]; then
    step "refreshed the icon cache of $icondir" refresh_cache
  fi
  echo "install-extension: removed; restart Nautilus (nautilus -q) to unload it"
  exit 0
fi

step "found the module $module" test -f "$module"
step "placed the module in $extdir" $SUDO install -D -m 644 "$module" "$extdir/liboverlayshim.so"
for icon in "${icons[@]}"; do
  step "placed $icondir/scalable/$icon" $SUDO install -D -m 644 "$src_icons/${icon##*/}" "$icondir/scalable/$icon"
done
step "refreshed the icon cache of $icondir" refresh_cache
echo "install-extension: installed; restart Nautilus (nautilus -q) to load it"
