#!/usr/bin/env bash
# Screenshots of the account warnings of the real client on the display that
# scripts/screenshots.sh made (DISPLAY): the emulator runs with an account,
# the client is set up unattended and started, and the account's events are
# made on the emulator's admin paths while it runs:
#
#   warnings-01-payment-lock.png   the pop-up for a read lock of payment
#   warnings-02-breach-lock.png    the pop-up for a write lock for a breach of terms
#   warnings-03-device-deleted.png the question after this computer's device was removed
#   warnings-04-other-brand.png    the question for an account of another brand
#
#   scripts/screenshots-warnings.sh <build folder> <output folder>
set -euo pipefail
# A failure inside $(...) fails the script too.
shopt -s inherit_errexit

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "$1")
out=$(realpath -m "$2")
mkdir -p "$out"
client=$build/src/app/yelvo
emulator=$build/tools/service-emulator/yelvo-emulator

work=$(mktemp -d "${TMPDIR:-/tmp}/yelvo-warnings.XXXXXX")
emulator_pid=
client_pid=
# shellcheck source=scripts/lib/demo.sh
. "$root/scripts/lib/demo.sh"
trap demo_cleanup EXIT

# A user of its own.
export HOME=$work/home
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
export XDG_RUNTIME_DIR=$work/runtime TMPDIR=$work/tmp
mkdir -p "$HOME/Documents" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
chmod 700 "$XDG_RUNTIME_DIR"
printf 'XDG_DOCUMENTS_DIR="$HOME/Documents"\n' >"$XDG_CONFIG_HOME/user-dirs.dirs"
head -c 5000000 /dev/zero >"$HOME/Documents/report.pdf"
printf 'Milk\nBread\n' >"$HOME/Documents/list.txt"

"$emulator" --data "$work/emulator" >"$work/emulator.out" 2>&1 &
emulator_pid=$!
for _ in $(seq 1 100); do
  grep -qx ready "$work/emulator.out" 2>/dev/null && break
  sleep 0.2
done
grep -qx ready "$work/emulator.out" || { echo "the emulator did not start" >&2; cat "$work/emulator.out" >&2; exit 1; }
field() { sed -n "s/^$1: //p" "$work/emulator.out" | head -n 1; }
http=$(field http)
key=$(field admin-key)
admin() { # admin <path> <json>
  curl -sf -X POST -H "X-Emulator-Key: $key" -H "Content-Type: application/json" -d "$2" "$http/_admin/$1" >/dev/null
}
admin_create() {
  curl -sf -X POST -H "X-Emulator-Key: $key" -H "Content-Type: application/json" \
    -d '{"name":"alice","password":"alice-password","email":"alice@example.org"}' "$http/_admin/accounts" >/dev/null
}
token() {
  curl -sf -X POST -H "X-Emulator-Key: $key" -H "Content-Type: application/json" -d '{"user":"alice"}' \
    "$http/_admin/one-time-token" | sed 's/.*"token" *: *"\([^"]*\)".*/\1/'
}

admin_create

# The client's settings point at the emulator over HTTPS.
run=$work
demo_write_settings
# The client's log, where the roads show.
log=$XDG_DATA_HOME/Yelvo/YelvoWorld/log/yelvocloud.log

setup() {
  local config
  config=$(printf '{"username":"alice","email":"alice@example.org","one-time-token":"%s","device-name":"Workstation","default-folders":["documents"]}' \
    "$(token)" | base64 -w0)
  printf '%s\n' "$config" | "$client" --autosetup - >"$work/autosetup.out" 2>&1 ||
    { echo "unattended set-up failed" >&2; tail -20 "$work/autosetup.out" >&2; exit 1; }
}
start_client() {
  "$client" >"$work/client.out" 2>&1 &
  client_pid=$!
}
# wait_log <text> [seconds]: the client's log has the line.
wait_log() {
  for _ in $(seq 1 $((${2:-60} * 5))); do
    grep -qF -- "$1" "$log" 2>/dev/null && return 0
    kill -0 "$client_pid" 2>/dev/null || break
    sleep 0.2
  done
  echo "the client did not log \"$1\"" >&2
  tail -30 "$log" >&2 2>/dev/null || tail -30 "$work/client.out" >&2
  return 1
}
count_log() { grep -cF -- "$1" "$log" 2>/dev/null || true; }
# The pop-up: where the last "presenting warning widget" line says it is.
shoot_popup() {
  local rect x y w h
  rect=$(grep -F "presenting warning widget" "$log" | tail -1 | sed -n 's/.*rect { x:\(-\?[0-9]*\) y:\(-\?[0-9]*\) - w:\([0-9]*\) h:\([0-9]*\) }.*/\1 \2 \3 \4/p')
  read -r x y w h <<<"$rect"
  sleep 1.5
  import -window root -crop "${w}x${h}+${x}+${y}" +repage "$out/$1"
  [ -s "$out/$1" ] || { echo "$1 was not written" >&2; return 1; }
}
# A message box of the client, by its title. A window of that title that
# goes away before its picture is taken (another of the client's windows
# while it starts or stops) is looked for again; after five tries the
# picture is missing, which fails the script.
shoot_box() {
  local id try
  rm -f "$out/$1"
  for try in 1 2 3 4 5; do
    id=$(timeout 60 xdotool search --sync --onlyvisible --name "^$2\$" | tail -1) || true
    sleep 1
    if [ -n "$id" ] && import -window "$id" "$out/$1" 2>>"$work/import.log" && [ -s "$out/$1" ]; then
      echo "$id"
      return 0
    fi
    echo "try $try: no picture of the window \"$2\" (${id:-none found})" >&2
  done
  echo "$1 was not written:" >&2
  tail -5 "$work/import.log" >&2 || true
  return 1
}
product=Yelvocloud

# The first run: locks, then the removed device.
setup
start_client
wait_log "backup started" 90
# The account holds the files before the lock, so that the pop-up names the amount.
wait_log "Backup complete" 90

admin lock '{"user":"alice","kind":"read","cause":"PAYMENT_LOCK"}'
wait_log "presenting warning widget" 60
shoot_popup warnings-01-payment-lock.png
admin lock '{"user":"alice","kind":"none"}'
wait_log "Started after lock resolve" 60 || true

seen=$(count_log "presenting warning widget")
admin lock '{"user":"alice","kind":"write","cause":"BREACH_LOCK"}'
for _ in $(seq 1 300); do [ "$(count_log "presenting warning widget")" -gt "$seen" ] && break; sleep 0.2; done
shoot_popup warnings-02-breach-lock.png
admin lock '{"user":"alice","kind":"none"}'
sleep 2

admin remove-device '{"user":"alice","device":"Workstation"}'
wait_log "Device was deleted!" 60
box=$(shoot_box warnings-03-device-deleted.png "$product")
# "Close" ends the client by its normal shutdown.
xdotool key --window "$box" Escape
for _ in $(seq 1 150); do kill -0 "$client_pid" 2>/dev/null || break; sleep 0.2; done
demo_stop_client

# The second run: the account now belongs to another brand.
rm -rf "$XDG_DATA_HOME/Yelvo"
setup
admin account '{"user":"alice","brand":"PELTO"}'
start_client
wait_log "Invalid account[PELTO]" 90
box=$(shoot_box warnings-04-other-brand.png "$product")
demo_stop_client
echo "Warning screenshots in $out"
