#!/usr/bin/env bash
# The sign-in repair window of the real client, as a person meets it after
# updating an older installation while the service refuses to create the
# sign-in token:
#
#   repair-01-sign-in-repair.png   the window: the service's refusal and the
#                                  countdown to the client's next attempt
#
#   scripts/screenshots-repair.sh [build folder] [output folder]
#
# The client is set up unattended against the service emulator (as
# scripts/run.sh does) and stopped; the build's old-installation program turns
# its installation into an older client's (a legacy sign-in token, the older
# database of the migration tests); the emulator refuses the token creation,
# and the client is started again. Once the refusal is lifted the window
# must close by itself at the client's next attempt. Uses the display in
# DISPLAY, or an Xvfb of its own; needs xdotool, curl and ImageMagick's import.
set -euo pipefail
shopt -s inherit_errexit

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
out=$(realpath -m "${2:-$root/docs/screenshots}")
client=$build/src/app/yelvo
emulator=$build/tools/service-emulator/yelvo-emulator
old=$build/tests/app/old-installation
for program in "$client" "$emulator" "$old"; do
  [ -x "$program" ] || { echo "missing $program: build the project with its tests first" >&2; exit 1; }
done
for tool in xdotool import Xvfb curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
mkdir -p "$out"

work=$(mktemp -d "${TMPDIR:-/tmp}/yelvo-repair-shots.XXXXXX")
run=$work/run
account=demo
device=DemoComputer
# shellcheck source=scripts/lib/demo.sh
. "$root/scripts/lib/demo.sh"

xvfb_pid=
emulator_pid=
client_pid=
trap demo_cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  demo_start_xvfb "$work/xvfb.log" || exit 1
fi
export QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY

demo_prepare_tree
demo_make_folder
demo_start_emulator
demo_write_settings
demo_autosetup >/dev/null
log=$XDG_DATA_HOME/Yelvo/YelvoWorld/log/yelvocloud.log

# An older client's installation, and a service that refuses its token.
"$old"
admin() { # admin <method> <path> [json]
  curl -sf -X "$1" -H "X-Emulator-Key: $(field admin-key)" -H "Content-Type: application/json" \
    ${3:+-d "$3"} "$(field http)/_admin/$2" >/dev/null
}
admin POST faults '{"kind":"status","path":"/rest/token/[^/]+/createToken$","status":503,"times":-1}'

"$client" >"$run/client.out" 2>&1 &
client_pid=$!

# The repair window: the client's window of the repair window's size
# (361 x 126, its frame aside).
repair_window() {
  local id
  for id in $(xdotool search --onlyvisible --pid "$client_pid" 2>/dev/null || true); do
    if xdotool getwindowgeometry --shell "$id" | grep -qx 'WIDTH=361'; then
      echo "$id"
      return 0
    fi
  done
  return 1
}
window=
for _ in $(seq 1 300); do
  kill -0 "$client_pid" 2>/dev/null || { echo "the client ended:" >&2; tail -20 "$run/client.out" >&2; exit 1; }
  window=$(repair_window) && break
  sleep 0.2
done
if [ -z "$window" ]; then
  echo "no sign-in repair window appeared; the client's log says:" >&2
  grep -E 'patch|YAUTH' "$log" | tail -20 >&2 || tail -20 "$log" >&2
  exit 1
fi
# The countdown has started once the window has drawn.
sleep 2
import -window "$window" "$out/repair-01-sign-in-repair.png"
[ -s "$out/repair-01-sign-in-repair.png" ] || { echo "the picture was not written" >&2; exit 1; }
echo "  $out/repair-01-sign-in-repair.png"

# The service takes the token again: the next attempt (30 s after the
# refusal) repairs the sign-in and the window closes by itself.
admin DELETE faults
# Gone: not found five times in a row.
gone=0
for _ in $(seq 1 300); do
  if repair_window >/dev/null; then gone=0; else gone=$((gone + 1)); fi
  [ "$gone" -lt 5 ] || break
  sleep 0.2
done
if [ "$gone" -lt 5 ]; then
  echo "the repair window stayed after the service took the token again; the client's log says:" >&2
  grep -E 'YAUTH' "$log" | tail -20 >&2 || true
  exit 1
fi
echo "  the window closed once the sign-in was repaired"
