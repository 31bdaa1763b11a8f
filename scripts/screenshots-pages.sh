#!/usr/bin/env bash
# Screenshots of the real client's Backup and Settings pages, reached the way
# a person reaches them: the emulator with a demo account, the client set up
# unattended and started on a virtual display, opened by a second start, and
# then driven with the mouse and keyboard through xdotool.
#
#   scripts/screenshots-pages.sh [build folder] [output folder]
#
# Needs the build's yelvo and yelvo-emulator, Xvfb, xdotool and ImageMagick's
# import. Called by scripts/screenshots.sh.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
out=$(realpath -m "${2:-$build/screenshots}")
mkdir -p "$out"
client=$build/src/app/yelvo
emulator=$build/tools/service-emulator/yelvo-emulator

work=$(mktemp -d "${TMPDIR:-/tmp}/yelvo-pages.XXXXXX")
chmod 700 "$work"
xvfb_pid="" emulator_pid="" client_pid=""
cleanup() {
  if [ -n "$client_pid" ] && kill -0 "$client_pid" 2>/dev/null; then
    kill -TERM "$client_pid" 2>/dev/null || true
    for _ in $(seq 1 70); do kill -0 "$client_pid" 2>/dev/null || break; sleep 0.5; done
    kill -KILL "$client_pid" 2>/dev/null || true
    wait "$client_pid" 2>/dev/null || true
  fi
  if [ -n "$emulator_pid" ]; then kill -TERM "$emulator_pid" 2>/dev/null || true; wait "$emulator_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1280x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
display=""
for _ in $(seq 1 300); do
  if read -r -t 0.1 -u "$fd" display && [ -n "$display" ]; then break; fi
done
exec {fd}<&-
[ -n "$display" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display" QT_QPA_PLATFORM=xcb

# A user of its own.
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
export XDG_RUNTIME_DIR=$work/runtime TMPDIR=$work/tmp
mkdir -p "$HOME/Demo/Letters" "$HOME/Demo/Pictures" "$HOME/Projects/Demo" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
chmod 700 "$XDG_RUNTIME_DIR"
printf 'Dear reader,\n' >"$HOME/Demo/Letters/letter.txt"
printf 'month,amount\n2026-12,140\n' >"$HOME/Demo/budget.csv"
printf 'plan\n' >"$HOME/Projects/Demo/plan.txt"
printf 'XDG_DOCUMENTS_DIR="$HOME/Demo"\n' >"$XDG_CONFIG_HOME/user-dirs.dirs"

# The emulator, the client's settings pointing at it, the unattended set-up.
"$emulator" --data "$work/emulator" --seed-account demo --password demo-password --one-time-token \
  >"$work/emulator.out" 2>&1 &
emulator_pid=$!
for _ in $(seq 1 100); do
  grep -qx ready "$work/emulator.out" 2>/dev/null && break
  sleep 0.2
done
grep -qx ready "$work/emulator.out" || { echo "the emulator did not start" >&2; cat "$work/emulator.out" >&2; exit 1; }
field() { sed -n "s/^$1: //p" "$work/emulator.out" | head -n 1; }
# shellcheck source=scripts/lib/demo.sh
run=$work
. "$root/scripts/lib/demo.sh"
demo_write_settings
config=$(printf '{"username":"demo","email":"demo@example.org","one-time-token":"%s","device-name":"DemoComputer","default-folders":["documents"]}' \
  "$(field one-time-token)" | base64 -w0)
printf '%s\n' "$config" | "$client" --autosetup - >"$work/autosetup.out" 2>&1 \
  || { echo "the unattended set-up failed" >&2; tail -20 "$work/autosetup.out" >&2; exit 1; }

# A crash dump from an earlier run, for the report.
appdata=$(ls -d "$XDG_DATA_HOME"/Yelvo/* 2>/dev/null | head -n 1)
mkdir -p "${appdata:-$XDG_DATA_HOME/Yelvo/YelvoWorld}/log"
head -c 200000000 /dev/zero >"${appdata:-$XDG_DATA_HOME/Yelvo/YelvoWorld}/log/minidump_1765900000.dmp"

"$client" >"$work/client.out" 2>&1 &
client_pid=$!
# The second start below must find this client running, or it becomes the
# client itself (and never ends): wait until this one has started.
for _ in $(seq 1 150); do
  grep -q 'YW - Starting ' "$XDG_DATA_HOME/Yelvo/YelvoWorld/log/yelvocloud.log" 2>/dev/null && break
  kill -0 "$client_pid" 2>/dev/null || { echo "the client ended:" >&2; tail -20 "$work/client.out" >&2; exit 1; }
  sleep 0.2
done

# The window: a second start opens it.
window=""
for _ in $(seq 1 60); do
  timeout 30 setsid "$client" >/dev/null 2>&1 </dev/null || true
  window=$(xdotool search --onlyvisible --name '^Yelvocloud$' 2>/dev/null | head -n 1 || true)
  [ -n "$window" ] && break
  sleep 0.5
done
[ -n "$window" ] || { echo "the main window did not open" >&2; tail -30 "$work/client.out" >&2; exit 1; }
eval "$(xdotool getwindowgeometry --shell "$window")"
wx=$X wy=$Y

# Waits until the display stops changing, then saves a window or a screen area.
settle() { sleep "${1:-0.8}"; }
shot() { # name [window id | x y w h]
  settle
  [ $# -ne 2 ] || xdotool windowraise "$2" 2>/dev/null || true
  settle 0.2
  if [ $# -eq 2 ]; then
    import -window "$2" "$out/$1.png"
  else
    import -window root -crop "$4x$5+$2+$3" +repage "$out/$1.png"
  fi
  echo "saved $out/$1.png"
}
click() { xdotool mousemove $((wx + $1)) $((wy + $2)) click "${3:-1}"; settle 0.4; }

# The Backup page once the demo folder is listed: its menu on a right click.
for _ in $(seq 1 60); do
  grep -q "Up to date\|All Good" "$work/client.out" 2>/dev/null && break
  sleep 0.5
done
# The account line fills in once the account has been read.
settle 6
click 100 120
click 100 120 3
shot real-01-backup-menu "$wx" "$wy" 745 550
xdotool key Escape

# The exclusions window of the demo folder.
click 235 520
excl=""
for _ in $(seq 1 20); do
  excl=$(xdotool search --onlyvisible --name 'Exclusions' 2>/dev/null | head -n 1 || true)
  [ -n "$excl" ] && break
  sleep 0.3
done
if [ -n "$excl" ]; then
  xdotool windowsize "$excl" 760 480
  settle
  eval "$(xdotool getwindowgeometry --shell "$excl")"
  xdotool mousemove $((X + 40)) $((Y + 65)) click 1
  shot real-02-exclusions "$excl"
  xdotool windowclose "$excl" 2>/dev/null || xdotool key --window "$excl" alt+F4
fi

# Adding a second folder called Demo: the service has one, so a name is asked.
click 48 520
chooser=""
for _ in $(seq 1 20); do
  chooser=$(xdotool search --onlyvisible --name 'Choose a folder to backup' 2>/dev/null | head -n 1 || true)
  [ -n "$chooser" ] && break
  sleep 0.3
done
if [ -n "$chooser" ]; then
  settle
  xdotool key --window "$chooser" ctrl+a
  xdotool type --window "$chooser" "$HOME/Projects/Demo"
  xdotool key --window "$chooser" Return
  settle 0.5
  xdotool key --window "$chooser" Return 2>/dev/null || true
  question=""
  for _ in $(seq 1 40); do
    question=$(xdotool search --onlyvisible --class 'yelvo' 2>/dev/null | while read -r id; do
      [ "$id" = "$window" ] || { [ "$(xdotool getwindowname "$id")" != "Yelvocloud" ] && echo "$id"; }
    done | head -n 1 || true)
    [ -n "$question" ] && break
    sleep 0.3
  done
  [ -n "$question" ] && shot real-03-folder-name "$question"
  if [ -n "$question" ]; then
    eval "$(xdotool getwindowgeometry --shell "$question")"
    xdotool mousemove $((X + 300)) $((Y + 99)) click 1
    xdotool type "Demo from Projects"
    settle
    xdotool mousemove $((X + 375)) $((Y + 167)) click 1
    settle
  fi
fi

# The Settings page, tab by tab.
click 300 40
shot real-04-settings-general "$window"
click 133 114
shot real-05-settings-bandwidth "$window"
# Backup on Tuesdays and Thursdays: the editor with its apply bar.
click 248 114
click 259 218
click 125 300
click 316 300
shot real-06-settings-schedule "$window"
# A manual proxy being typed in.
click 346 114
click 260 256
click 320 282
xdotool type "proxy.example.com"
shot real-07-settings-proxy "$window"
click 405 114
shot real-08-settings-sync "$window"

# Ctrl held over the log button, a click: the report's window.
click 47 114
xdotool mousemove $((wx + 365)) $((wy + 351))
settle 0.3
xdotool keydown ctrl
settle 0.3
xdotool click 1
xdotool keyup ctrl
report=""
for _ in $(seq 1 30); do
  report=$(xdotool search --onlyvisible --name 'Send application logs' 2>/dev/null | head -n 1 || true)
  [ -n "$report" ] && break
  sleep 0.3
done
if [ -n "$report" ]; then
  shot real-09-report-question "$report"
  eval "$(xdotool getwindowgeometry --shell "$report")"
  xdotool mousemove $((X + 362)) $((Y + 176)) click 1
  sleep 0.3
  import -window "$report" "$out/real-10-report-uploading.png" && echo "saved $out/real-10-report-uploading.png"
fi
echo "Screenshots of the pages in $out"
