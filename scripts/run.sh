#!/usr/bin/env bash
# The first look at the client, on one machine and with nothing to set up by
# hand: installs what is missing, builds the client and the service emulator,
# starts the emulator with a demo account, makes a demo folder with a few
# sample files, sets the client up unattended to back that folder up and to
# keep its sync folder in step, starts the client and shows what arrived on
# the service, a file of another device coming down into the sync folder, a
# file of the sync folder going up, and where the log is.
# Ctrl-C stops the client and the emulator.
#
# Everything lives in a private folder (RUN_DIR, default build/run) with a
# home, settings and data of its own; the servers listen on 127.0.0.1 only.
# Arguments are passed on to the client.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

# --setup: the first set-up by hand instead of the unattended one: the
# client starts its set-up window, the browser opens the emulator's sign-in
# page, and this script says what to type. Needs a display.
setup_by_hand=false
if [ "${1:-}" = --setup ]; then
  setup_by_hand=true
  shift
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "--setup needs a display: the set-up window and the browser show on it." >&2
    exit 1
  fi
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
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target yelvo setupassist yelvo-emulator
client=$build/src/app/yelvo
emulator=$build/tools/service-emulator/yelvo-emulator

run=${RUN_DIR:-$build/run}
case $run in /*) ;; *) run=$repo/$run ;; esac
account=demo
device=DemoComputer
# shellcheck source=scripts/lib/demo.sh
. "$repo/scripts/lib/demo.sh"

# The client keeps its own things out of the user's display and bus settings;
# keep hold of what reaching the display needs before the home changes.
if [ -n "${DISPLAY:-}" ]; then
  export XAUTHORITY=${XAUTHORITY:-$HOME/.Xauthority}
fi
if [ -n "${WAYLAND_DISPLAY:-}" ] && [ "${WAYLAND_DISPLAY#/}" = "$WAYLAND_DISPLAY" ]; then
  export WAYLAND_DISPLAY=${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/$WAYLAND_DISPLAY
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=offscreen
fi
# A fresh start every time: only what an earlier run of this script made is
# removed. Then the demo folder, the "documents" folder of this private home.
demo_prepare_tree
demo_make_folder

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
  demo_setup_by_hand "$@" || exit 1
else
demo_write_settings
demo_autosetup || exit 1

echo "Starting the client${QT_QPA_PLATFORM:+ (on the $QT_QPA_PLATFORM platform)} ..."
"$client" "$@" >"$run/client.out" 2>&1 &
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
echo "The client runs on; change or add files in $demo to see them backed up again, and in $sync"
echo "to see them synced. Ctrl-C stops it."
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
