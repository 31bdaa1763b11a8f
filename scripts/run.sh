#!/usr/bin/env bash
# The first look at the client, on one machine and with nothing to set up by
# hand: installs what is missing, builds the client and the service emulator,
# starts the emulator with a demo account, makes a demo folder with a few
# sample files, sets the client up unattended to back that folder up and to
# keep its sync folder in step, starts the client with its tray icon, opens
# its main window once the demo folder is backed up, and shows what arrived
# on the service, a file of another device coming down into the sync folder,
# a file of the sync folder going up, where the log is, and how to reach the
# windows and the file-manager extension.
# Ctrl-C stops the client and the emulator.
#
#   scripts/run.sh [--xvfb] [client arguments]
#
# With a display (X11, or Wayland through XWayland) the windows show there.
# Without one the client runs on Qt's offscreen platform; --xvfb runs it on
# a virtual display (Xvfb) instead and saves pictures of its main window.
#
# Everything lives in a private folder (RUN_DIR, default build/run) with a
# home, settings and data of its own; the servers listen on 127.0.0.1 only.
# Other arguments are passed on to the client.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

# This script's own options; every other argument goes to the client.
# --setup: the first set-up by hand instead of the unattended one: the
# client starts its set-up window, the browser opens the emulator's sign-in
# page, and this script says what to type. Needs a display.
xvfb=false
setup_by_hand=false
client_args=()
for arg in "$@"; do
  case $arg in
    --xvfb) xvfb=true ;;
    --setup) setup_by_hand=true ;;
    *) client_args+=("$arg") ;;
  esac
done
if $setup_by_hand && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "--setup needs a display: the set-up window and the browser show on it." >&2
  exit 1
fi

bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
case $build in /*) ;; *) build=$repo/$build ;; esac
# A fresh build folder gets test.sh's build type, so that either script after
# the other compiles nothing again; an existing one keeps its own unless
# BUILD_TYPE names one.
build_type=()
if [ -n "${BUILD_TYPE:-}" ] || [ ! -f "$build/CMakeCache.txt" ]; then
  build_type=(-DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}")
fi
cmake -S . -B "$build" -G Ninja "${build_type[@]}" >/dev/null
# The client, the setup helper it starts, the emulator, and the Nautilus
# extension where the build has it (it needs Nautilus's extension headers).
targets=(yelvo setupassist yelvo-emulator)
if cmake --build "$build" --target help 2>/dev/null | grep -q '^overlayshim:'; then
  targets+=(overlayshim)
fi
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target "${targets[@]}"
client=$build/src/app/yelvo
emulator=$build/tools/service-emulator/yelvo-emulator
module=$build/src/shellext/nautilus/liboverlayshim.so

run=${RUN_DIR:-$build/run}
case $run in /*) ;; *) run=$repo/$run ;; esac
account=demo
device=DemoComputer
# shellcheck source=scripts/lib/demo.sh
. "$repo/scripts/lib/demo.sh"

xvfb_pid=
# Where the windows show: "desktop" (the display this runs on), "xvfb" (a
# virtual display of this script's own) or "offscreen" (nowhere).
if $xvfb; then
  screen=xvfb
  for tool in Xvfb xdotool import; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
  done
  if ! demo_start_xvfb "$build/xvfb.out"; then
    kill "$xvfb_pid" 2>/dev/null || true
    exit 1
  fi
  export QT_QPA_PLATFORM=xcb
  unset WAYLAND_DISPLAY XAUTHORITY
  # No panel draws a tray icon there: keep it off the desktop's own bus.
  unset DBUS_SESSION_BUS_ADDRESS
elif [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  screen=desktop
  # The client keeps its own things out of the user's display and bus
  # settings; keep hold of what reaching the display and the desktop's bus
  # (where the tray icon registers) needs before the home and the runtime
  # folder change.
  user_runtime=${XDG_RUNTIME_DIR:-/run/user/$(id -u)}
  if [ -n "${DISPLAY:-}" ]; then
    export XAUTHORITY=${XAUTHORITY:-$HOME/.Xauthority}
  fi
  if [ -n "${WAYLAND_DISPLAY:-}" ] && [ "${WAYLAND_DISPLAY#/}" = "$WAYLAND_DISPLAY" ]; then
    export WAYLAND_DISPLAY=$user_runtime/$WAYLAND_DISPLAY
  fi
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -S "$user_runtime/bus" ]; then
    export DBUS_SESSION_BUS_ADDRESS=unix:path=$user_runtime/bus
  fi
else
  screen=offscreen
  export QT_QPA_PLATFORM=offscreen
fi
# A fresh start every time: only what an earlier run of this script made is
# removed. Then the demo folder, the "documents" folder of this private home.
demo_prepare_tree
demo_make_folder

# The demo's client in the demo's private home, for a person to start again
# by hand: with no argument a second start, which opens the main window of
# the running client.
{
  echo '#!/bin/sh'
  echo '# The demo client of scripts/run.sh, in the demo'"'"'s private home and settings.'
  for variable in HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR TMPDIR \
                  DISPLAY XAUTHORITY WAYLAND_DISPLAY QT_QPA_PLATFORM DBUS_SESSION_BUS_ADDRESS; do
    if [ -n "${!variable:-}" ]; then printf 'export %s=%q\n' "$variable" "${!variable}"; fi
  done
  printf 'exec %q "$@"\n' "$client"
} >"$run/yelvo"
chmod 755 "$run/yelvo"

emulator_pid=
client_pid=
stop() {
  trap - INT TERM EXIT
  if [ -n "$client_pid" ] && kill -0 "$client_pid" 2>/dev/null; then
    echo "Stopping the client ..."
    # The client stops the same way on either signal; with Ctrl-C it may
    # have had the SIGINT already, and a second one changes nothing.
    kill -"${1:-TERM}" "$client_pid" 2>/dev/null || true
    # The client's shutdown ends within its 30 s watchdog.
    for _ in $(seq 1 70); do kill -0 "$client_pid" 2>/dev/null || break; sleep 0.5; done
    kill -0 "$client_pid" 2>/dev/null && kill -KILL "$client_pid" 2>/dev/null || true
    wait "$client_pid" 2>/dev/null || true
  fi
  if [ -n "$emulator_pid" ] && kill -0 "$emulator_pid" 2>/dev/null; then
    echo "Stopping the service emulator ..."
    kill -TERM "$emulator_pid" 2>/dev/null || true
    wait "$emulator_pid" 2>/dev/null || true
  fi
  if [ -n "$xvfb_pid" ]; then
    kill -TERM "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
}
trap 'stop INT; exit 130' INT
trap 'stop TERM; exit 143' TERM
trap 'stop TERM' EXIT

# The service emulator with the demo account; the client pointed at it and
# set up unattended.
demo_start_emulator || exit 1
if $setup_by_hand; then
  # The sign-in pages over plain HTTP on loopback: the person's browser does
  # not trust the emulator's own certificate authority.
  demo_write_settings "yauth/apihost=$(field http)" "yauth/identityhost=$(field http)"
  demo_setup_by_hand "${client_args[@]}" || exit 1
else
demo_write_settings
demo_autosetup || exit 1

case $screen in
  desktop) echo "Starting the client with its tray icon ..." ;;
  xvfb) echo "Starting the client on the virtual display $DISPLAY ..." ;;
  *) echo "Starting the client (on the offscreen platform: there is no display) ..." ;;
esac
"$client" "${client_args[@]}" >"$run/client.out" 2>&1 &
client_pid=$!
fi

# Wait until every sample file is on the service with the right contents.
root=/$account/$device/${demo_backup_name:-Demo}
expected=()
while IFS= read -r -d '' file; do
  expected+=("$(md5sum <"$file" | cut -d' ' -f1) $root/${file#"$demo"/}")
done < <(find "$demo" -type f -print0)
list() { "$emulator" --data "$run/emulator" --list "$account" 2>/dev/null || true; }
# Each line of a listing: the MD5 in 32 columns, a blank, the size in 12, two
# blanks, the path; folders end in "/".
titles() { printf '%-32s %12s  %s\n' "MD5" "Size" "Path"; }
listing=
arrived=false
for _ in $(seq 1 90); do
  kill -0 "$client_pid" 2>/dev/null || break
  listing=$(list)
  stored=$(cut -c1-32,48- <<<"$listing" | sed 's/^\(.\{32\}\)/\1 /')
  missing=0
  for entry in "${expected[@]}"; do
    grep -qFx -- "$entry" <<<"$stored" || missing=$((missing + 1))
  done
  if [ "$missing" -eq 0 ]; then
    arrived=true
    break
  fi
  sleep 2
done

logs=$XDG_DATA_HOME/Yelvo/YelvoWorld/log
echo
if $arrived; then
  echo "The demo folder $demo is backed up. The service holds for \"$account\":"
elif ! kill -0 "$client_pid" 2>/dev/null; then
  echo "The client ended before the demo folder was backed up; its output:" >&2
  tail -n 30 "$run/client.out" >&2
  exit 1
else
  echo "Not every file of $demo has arrived yet. The service holds for \"$account\":"
fi
titles
printf '%s\n' "${listing:-  (nothing)}"

# The main window, opened as a person opens it: a second start of the
# program, which the running client answers by showing its window.
pictures=()
if [ "$screen" != offscreen ] && kill -0 "$client_pid" 2>/dev/null; then
  echo
  echo "Opening the main window (a second start of the client) ..."
  "$run/yelvo" >>"$run/second-start.out" 2>&1 || echo "The second start failed: $(tail -n 5 "$run/second-start.out")" >&2
fi
if [ "$screen" = xvfb ]; then
  window=
  for _ in $(seq 1 150); do
    kill -0 "$client_pid" 2>/dev/null || break
    window=$(xdotool search --onlyvisible --pid "$client_pid" 2>/dev/null | head -n 1 || true)
    [ -n "$window" ] && break
    sleep 0.2
  done
  if [ -n "$window" ]; then
    # The window as it is on the screen once it has drawn: the Backup page,
    # then the Restore page (its button is the second of the navigation bar).
    sleep 2
    import -window "$window" "$run/main-window-backup.png" && pictures+=("$run/main-window-backup.png")
    xdotool mousemove --window "$window" 128 35 click 1
    sleep 2
    import -window "$window" "$run/main-window-restore.png" && pictures+=("$run/main-window-restore.png")
  else
    echo "No window of the client appeared on $DISPLAY; its output is in $run/client.out" >&2
  fi
fi

# Sync, both ways: another device of the account puts a file into the sync
# area and it comes down into the sync folder; a file written into the sync
# folder goes up.
sync=$HOME/Yelvocloud
echo
echo "Syncing $sync ..."
admin_key=$(field admin-key)
printf 'Written on the phone.\n' |
  YELVO_EMULATOR_KEY=$admin_key "$emulator" --admin "$(field http)" --user "$account" --as-device Phone \
    put "From the phone/Hello.txt" - >"$run/device.out" 2>&1 || echo "The phone's file was refused: $(cat "$run/device.out")" >&2
down=false
for _ in $(seq 1 60); do
  kill -0 "$client_pid" 2>/dev/null || break
  if [ "$(cat "$sync/From the phone/Hello.txt" 2>/dev/null)" = "Written on the phone." ]; then
    down=true
    break
  fi
  sleep 1
done
if $down; then
  echo "  came down: $sync/From the phone/Hello.txt (put by the device \"Phone\")"
else
  echo "  $sync/From the phone/Hello.txt has not come down yet" >&2
fi
mkdir -p "$sync/From this computer"
printf 'Written on %s.\n' "$device" >"$sync/From this computer/Hello.txt"
sum=$(md5sum <"$sync/From this computer/Hello.txt" | cut -d' ' -f1)
up=false
for _ in $(seq 1 60); do
  kill -0 "$client_pid" 2>/dev/null || break
  if list | grep -q "^$sum .*  /$account/Yelvo/Sync/From this computer/Hello.txt\$"; then
    up=true
    break
  fi
  sleep 1
done
if $up; then
  echo "  went up:   $sync/From this computer/Hello.txt -> /$account/Yelvo/Sync/From this computer/Hello.txt"
else
  echo "  $sync/From this computer/Hello.txt has not arrived on the service yet" >&2
fi
listing=$(list)
echo
echo "Backed up:       $demo (the demo folder)"
echo "Sync folder:     $sync (kept in step with /$account/Yelvo/Sync)"
echo "Client log:      $logs/"
echo "Client output:   $run/client.out"
if $setup_by_hand; then
  echo "Set-up log:      $logs/setup.log (the set-up window's)"
else
  echo "Set-up log:      $run/autosetup.out"
fi
echo "Emulator:        $(field https) (state in $run/emulator)"
echo "What it holds:   $emulator --data $run/emulator --list $account"
echo "Another device:  YELVO_EMULATOR_KEY=\$(sed -n 's/^admin-key: //p' $run/emulator.out) \\"
echo "                 $emulator --admin $(field http) --user $account --as-device Phone put Notes/a.txt FILE"
echo "                 (a path without /$account/ lies in the sync area and comes down into $sync)"
echo
case $screen in
  desktop | xvfb)
    echo "The main window: $run/yelvo opens it again (a second start of the client; or"
    echo "                 \"Open Yelvocloud application...\" in the tray icon's menu). On it:"
    echo "  Restore:       the Restore button: the devices of \"$account\"; open $device, Demo; select"
    echo "                 files or folders and press \"Start download\" (or right-click, Download)"
    echo "  Search:        the Search box at the top, e.g. \"Shopping\""
    echo "  File details:  a double click on a file of the Restore page (its revisions, Share)"
    echo "  Sync:          Settings, Sync: \"Sync Yelvocloud to this computer\" switches it off and on"
    ;;
esac
if [ "$screen" = xvfb ]; then
  echo "Virtual display: $DISPLAY (DISPLAY=$DISPLAY import -window root FILE.png takes a picture)"
  for picture in ${pictures[@]+"${pictures[@]}"}; do
    echo "Picture:         $picture"
  done
elif [ "$screen" = offscreen ]; then
  echo "There is no display here: the client runs on Qt's offscreen platform and its windows show"
  echo "nowhere. To see them:"
  echo "  bash scripts/run.sh --xvfb     this demo on a virtual display, with pictures of the main window"
  echo "  bash scripts/screenshots.sh    every window of the client, into docs/screenshots/"
fi
# The Nautilus extension: system-wide, so installing it is the person's step.
extdir=$(pkg-config --variable=extensiondir libnautilus-extension-4 2>/dev/null || true)
if [ -f "$module" ]; then
  if [ -n "$extdir" ] && cmp -s "$module" "$extdir/liboverlayshim.so"; then
    echo "File manager:    the Nautilus extension is installed ($extdir)"
  else
    echo "File manager:    sudo bash scripts/install-extension.sh installs the Nautilus extension"
    echo "                 (system-wide, so it needs root; --uninstall removes it again)"
  fi
  echo "                 nautilus -q; YELVO_OVERLAY_SOCKET_DIR=$XDG_RUNTIME_DIR nautilus --new-window $demo"
  echo "                 (Nautilus started anew, meeting this demo's client): emblems on the demo folder's"
  echo "                 files and in $sync, and a \"Yelvocloud\" submenu when you right-click one"
else
  echo "File manager:    the Nautilus extension is not built (scripts/install-deps.sh installs"
  echo "                 libnautilus-extension-dev; then run this again)"
fi
echo
echo "The client runs on; change or add files in $demo to see them backed up again, and in $sync"
echo "to see them synced. Ctrl-C here (or Quit in the tray icon's menu) stops it."
echo
# Every file that goes up after this, as it arrives: a line of the listing
# that was not there before (a new file or a new revision of one).
titles
while kill -0 "$client_pid" 2>/dev/null; do
  sleep 2
  now=$(list)
  [ -n "$now" ] || continue
  # Lines of the new listing that the last one lacked; folders are left out.
  comm -13 <(sort <<<"$listing") <(sort <<<"$now") | grep -v '/$' || true
  listing=$now
done
wait "$client_pid" || true
client_pid=
