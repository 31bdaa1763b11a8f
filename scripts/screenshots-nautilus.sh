#!/usr/bin/env bash
# Screenshots of the extension in the real Nautilus (the demo folder's and
# the sync folder's emblems, the open context menu with the extension's
# submenu), taken by the Nautilus desktop test on its own virtual display
# and private message bus:
#
#   scripts/screenshots-nautilus.sh [build folder] [output folder]
#
# Defaults: build/ and docs/screenshots/. Needs root (Nautilus loads the
# built module in a mount namespace of its own) and the build's tests.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
out=$(realpath -m "${2:-$root/docs/screenshots}")
mkdir -p "$out"

test_program="$build/tests/shellext/tst_nautilusdesktop"
if [ ! -x "$test_program" ]; then
  echo "screenshots-nautilus: $test_program is missing (build with the Nautilus extension headers)" >&2
  exit 1
fi
YELVO_SCREENSHOT_DIR="$out" QT_QPA_PLATFORM=offscreen "$root/tests/run-with-dbus.sh" "$test_program"
echo "Screenshots in $out"
