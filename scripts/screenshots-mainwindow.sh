#!/usr/bin/env bash
# The real client's main window, brought up as a person brings it up and
# photographed on a virtual display:
#
#   scripts/screenshots-mainwindow.sh [build folder] [output folder]
#
# The client is set up unattended against the service emulator, as
# scripts/run.sh does, and backs up the demo folder with no window open. Then:
# a second start of the program opens the main window (main-04); a larger
# file goes up and a click on the Transfers button shows it (main-05); a click on the pause
# button pauses the client, which is then ended and started again: it starts
# paused, and a second start shows the window under the start-up veil
# (main-06). Uses the display in DISPLAY, or an Xvfb of its own; runs on a
# private message bus; needs xdotool and ImageMagick's import.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
out=$(realpath -m "${2:-$root/docs/screenshots}")

# A private message bus for everything below.
if [ "${YELVO_SHOTS_BUS:-}" != private ]; then
  exec env YELVO_SHOTS_BUS=private dbus-run-session -- "$0" "$build" "$out"
fi

client=$build/src/app/yelvo
emulator=$build/tools/service-emulator/yelvo-emulator
for program in "$client" "$emulator"; do
  [ -x "$program" ] || { echo "missing $program: build the project first" >&2; exit 1; }
done
for tool in xdotool import Xvfb; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
mkdir -p "$out"

work=$(mktemp -d "${TMPDIR:-/tmp}/yelvo-mainwindow-shots.XXXXXX")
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
# Uploads at 64 KB/s, so that a larger file is seen going up.
printf '\n[network]\nuploadrate=65536\n' >>"$conf"

# How many lines of the client's log match a pattern.
log_count() {
  local n
  n=$(grep -c -- "$1" "$XDG_DATA_HOME/Yelvo/YelvoWorld/log/yelvocloud.log" 2>/dev/null) || true
  echo "${n:-0}"
}

# Starts the client and waits until it runs (it takes a second start's
# message from then on).
start_client() {
  local starts
  starts=$(log_count 'YW - Starting ')
  "$client" >>"$run/client.out" 2>&1 &
  client_pid=$!
  for _ in $(seq 1 100); do
    [ "$(log_count 'YW - Starting ')" -gt "$starts" ] && return 0
    sleep 0.2
  done
  echo "the client did not start:" >&2
  tail -20 "$run/client.out" >&2
  return 1
}

# The client's visible window, waited for (its id).
window() {
  local id
  for _ in $(seq 1 150); do
    kill -0 "$client_pid" 2>/dev/null || { echo "the client ended:" >&2; tail -20 "$run/client.out" >&2; return 1; }
    id=$(xdotool search --onlyvisible --pid "$client_pid" 2>/dev/null | head -n 1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.2
  done
  echo "no window of the client appeared" >&2
  return 1
}

# A second start of the program: the running client shows its window.
second_start() {
  "$client" >>"$run/second-start.out" 2>&1
}

# The window as it is on the screen, once it has drawn.
shoot() {
  sleep 1
  import -window "$1" "$out/$2.png"
  echo "  $out/$2.png"
}

# Waits until every file of the demo folder is on the service.
wait_backed_up() {
  local want have
  want=$(find "$demo" -type f | wc -l)
  for _ in $(seq 1 120); do
    have=$("$emulator" --data "$run/emulator" --list "$account" 2>/dev/null | grep -c "  /$account/$device/Demo/.*[^/]\$" || true)
    [ "$have" -ge "$want" ] && return 0
    sleep 1
  done
  echo "the demo folder was not backed up in time" >&2
  return 1
}

echo "Main window of the real client:"
start_client
wait_backed_up

second_start
id=$(window)
shoot "$id" main-04-second-start

# A click on the pause button, bottom right of the Backup page.
read -r width height < <(xdotool getwindowgeometry --shell "$id" | sed -n 's/^\(WIDTH\|HEIGHT\)=//p' | xargs)
xdotool mousemove --window "$id" $((width - 70)) $((height - 30)) click 1
for _ in $(seq 1 50); do
  grep -q '^ispaused=true' "$XDG_CONFIG_HOME/Yelvo/YelvoWorld.conf" 2>/dev/null && break
  sleep 0.2
done
grep -q '^ispaused=true' "$XDG_CONFIG_HOME/Yelvo/YelvoWorld.conf" || { echo "the pause button did not pause the client" >&2; exit 1; }

# Started again, the client starts paused; the window shows the veil.
demo_stop_client
start_client
second_start
id=$(window)
# Each state of the veil stays at least 1.5 s.
sleep 2
shoot "$id" main-05-startup-paused

# The resume link of the veil resumes the client and lifts the veil.
# The link ends the line below the state, in the middle of the window.
xdotool mousemove --window "$id" $((width / 2 + 110)) $((height / 2 + 3)) click 1
for _ in $(seq 1 50); do
  grep -q '^ispaused=false' "$XDG_CONFIG_HOME/Yelvo/YelvoWorld.conf" 2>/dev/null && break
  sleep 0.2
done
grep -q '^ispaused=false' "$XDG_CONFIG_HOME/Yelvo/YelvoWorld.conf" || { echo "the resume link did not resume the client" >&2; exit 1; }

# A larger file in the demo folder goes up; a click on the Transfers button
# of the navigation bar shows it going.
scans=$(log_count 'Scan done')
mkdir -p "$demo/Videos"
head -c 6000000 /dev/urandom >"$demo/Videos/Holiday.mp4"
for _ in $(seq 1 100); do
  [ "$(log_count 'Scan done')" -gt "$scans" ] && break
  sleep 0.2
done
sleep 2
xdotool mousemove --window "$id" 215 35 click 1
shoot "$id" main-06-transfers-uploading

