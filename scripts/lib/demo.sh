# shellcheck shell=bash
# shellcheck disable=SC2154 # client, emulator, run, account and device come from the caller
# The demo set-up shared by scripts/run.sh and the scripts that show the real
# client (scripts/screenshots-mainwindow.sh): a private tree with a home,
# settings and data of its own, a demo folder with a few sample files, the
# service emulator with a demo account, the client's settings pointing at the
# emulator, and the client's unattended set-up. Sourced, not run.
#
# The caller sets: client and emulator (the programs), run (an absolute
# folder for the tree), account and device.

# A fresh private tree below $run, and the environment that points into it.
# Only what an earlier demo made there is removed.
demo_prepare_tree() {
  mkdir -p "$run"
  chmod 700 "$run"
  if [ -e "$run/.yelvo-demo" ]; then
    rm -rf "${run:?}/emulator" "${run:?}/home" "${run:?}/config" "${run:?}/data" "${run:?}/cache" \
           "${run:?}/tmp" "${run:?}/runtime" "${run:?}"/*.out
  fi
  touch "$run/.yelvo-demo"
  mkdir -p "$run/home" "$run/config" "$run/data" "$run/cache" "$run/tmp" "$run/runtime"
  chmod 700 "$run/runtime"
  export HOME=$run/home
  export XDG_CONFIG_HOME=$run/config XDG_DATA_HOME=$run/data XDG_CACHE_HOME=$run/cache
  export XDG_RUNTIME_DIR=$run/runtime TMPDIR=$run/tmp
  unset TEMP TMP
}

# The demo folder ($demo), the "documents" folder of the private home.
demo_make_folder() {
  demo=$HOME/Demo
  mkdir -p "$demo/Notes" "$demo/Pictures"
  cat >"$demo/Welcome.txt" <<'TEXT'
Welcome to Yelvo.

Every file in this folder is backed up to your cloud storage, and backed up
again when it changes. Edit this file while the client runs and watch the
new revision arrive.
TEXT
  printf 'Milk\nBread\nCoffee\nApples\n' >"$demo/Notes/Shopping list.txt"
  printf 'month,amount\n2026-10,120\n2026-11,95\n2026-12,140\n' >"$demo/Notes/Budget.csv"
  # A 1x1 PNG image.
  printf '%s' 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==' |
    base64 -d >"$demo/Pictures/Dot.png"
  # shellcheck disable=SC2016 # $HOME is written as such, for the desktop to expand
  printf 'XDG_DOCUMENTS_DIR="$HOME/Demo"\n' >"$XDG_CONFIG_HOME/user-dirs.dirs"
}

# The demo account's password.
demo_password="demo-password"

# The service emulator with the demo account, in the background
# ($emulator_pid). Fails when it does not become ready.
demo_start_emulator() {
  "$emulator" --data "$run/emulator" --seed-account "$account" --password "$demo_password" --one-time-token \
    >"$run/emulator.out" 2>&1 &
  emulator_pid=$!
  for _ in $(seq 1 100); do
    grep -qx ready "$run/emulator.out" 2>/dev/null && break
    kill -0 "$emulator_pid" 2>/dev/null || break
    sleep 0.2
  done
  if ! grep -qx ready "$run/emulator.out" 2>/dev/null; then
    echo "The service emulator did not start:" >&2
    cat "$run/emulator.out" >&2
    return 1
  fi
}

# A field of the emulator's start-up lines ("https", "admin-key", ...).
field() { sed -n "s/^$1: //p" "$run/emulator.out" | head -n 1; }

# Points the client at the emulator over HTTPS, trusting the emulator's CA
# through the root-bundle setting: its settings file ($conf), one group per
# key prefix. Arguments "key=value" replace the emulator's setting of that key.
demo_write_settings() {
  conf=$XDG_CONFIG_HOME/Yelvo/YelvoWorld.conf
  mkdir -p "$(dirname "$conf")"
  local pairs group pair key value extra
  read -r -a pairs <<<"$(field settings-https)"
  # Pairs given as arguments take the place of the emulator's own.
  for extra in "$@"; do
    for pair in "${!pairs[@]}"; do
      [ "${pairs[$pair]%%=*}" = "${extra%%=*}" ] && unset 'pairs[pair]'
    done
    pairs+=("$extra")
  done
  for group in $(printf '%s\n' "${pairs[@]}" | sed 's|/.*||' | sort -u); do
    echo "[$group]"
    for pair in "${pairs[@]}"; do
      key=${pair%%=*}
      value=${pair#*=}
      [ "${key%%/*}" = "$group" ] || continue
      value=${value//\\/\\\\}
      echo "${key#*/}=\"${value//\"/\\\"}\""
    done
    echo
  done >"$conf"
}

# The client's unattended set-up for the demo account, backing up the demo
# folder; the configuration goes in on standard input, out of sight of other
# processes. Fails, saying why, when the set-up fails.
demo_autosetup() {
  local token config status=0 why
  token=$(field one-time-token)
  config=$(printf '{"username":"%s","email":"%s@example.org","one-time-token":"%s","device-name":"%s","default-folders":["documents"]}' \
    "$account" "$account" "$token" "$device" | base64 -w0)
  echo "Setting the client up for the account \"$account\" ..."
  printf '%s\n' "$config" | "$client" --autosetup - >"$run/autosetup.out" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    case $status in
      1) why="the one-time token was refused" ;;
      2 | 3) why="the sync folder could not be set up" ;;
      4) why="the device was not created" ;;
      5) why="the account information was not fetched" ;;
      6) why="the sign-in configuration did not load" ;;
      7) why="the backup folders could not be entered" ;;
      8) why="the configuration was refused" ;;
      9) why="the application-data folder could not be reset" ;;
      35) why="another instance of the client runs" ;;
      *) why="status $status" ;;
    esac
    echo "Unattended set-up failed: $why. Its output:" >&2
    tail -n 30 "$run/autosetup.out" >&2
    return 1
  fi
}

# The set-up by hand, as a person makes it the first time: the client, never
# set up, starts its set-up window; the person signs in in the browser the
# window opens and goes through the window's pages. Needs a display. Starts
# the client ($client_pid; the function's arguments are the client's), says
# what to type, and waits until the client records the set-up; $device is
# then the name the person gave the computer and $demo_backup_name the
# backed-up folder's name on the service. Fails, saying why, when the
# client ends first.
demo_setup_by_hand() {
  echo "Starting the client; it opens its set-up window ..."
  "$client" "$@" >"$run/client.out" 2>&1 &
  client_pid=$!
  cat <<TEXT

Set the client up as a person does the first time, in its set-up window:
  1. "GET STARTED" opens the sign-in page in your web browser. Sign in with
       user name:  $account
       password:   $demo_password
  2. Name this computer (for example $device) and keep "My Documents"
     ($demo) checked; NEXT.
  3. Keep the sync folder where it is offered ($HOME/Yelvocloud); START.
The client goes on once the set-up is done (Ctrl-C stops it).

TEXT
  # A key of the client's settings file: ini <group> <key>.
  ini() { awk -v g="[$1]" -v k="$2=" '/^\[/ { s = $0 } s == g && index($0, k) == 1 { print substr($0, length(k) + 1); exit }' "$conf" 2>/dev/null; }
  until [ "$(ini setup completed)" = true ]; do
    if ! kill -0 "$client_pid" 2>/dev/null; then
      echo "The client ended before the set-up was done; its output:" >&2
      tail -n 30 "$run/client.out" >&2
      return 1
    fi
    sleep 1
  done
  device=$(ini locale devname | tr -d '"')
  # The window backs the documents folder up under the name it shows.
  # shellcheck disable=SC2034 # read by the caller
  demo_backup_name="My Documents"
  echo "Set up as \"$device\" for the account \"$account\"."
}

# Ends the client in $client_pid, as a session end does, within its 30 s
# shutdown watchdog; killed after that.
demo_stop_client() {
  if [ -n "${client_pid:-}" ] && kill -0 "$client_pid" 2>/dev/null; then
    kill -TERM "$client_pid" 2>/dev/null || true
    for _ in $(seq 1 70); do kill -0 "$client_pid" 2>/dev/null || break; sleep 0.5; done
    kill -KILL "$client_pid" 2>/dev/null || true
  fi
  [ -z "${client_pid:-}" ] || wait "$client_pid" 2>/dev/null || true
  client_pid=
}

# For a screenshot script's EXIT trap: the client, the emulator and the
# display it started ($emulator_pid, $xvfb_pid), then its work folder
# ($work), unless YELVO_KEEP_WORK is set.
demo_cleanup() {
  demo_stop_client
  for pid in "${emulator_pid:-}" "${xvfb_pid:-}"; do
    [ -n "$pid" ] || continue
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [ -n "${YELVO_KEEP_WORK:-}" ] || rm -rf "$work"
}

# A display of its own for a screenshot script: Xvfb picks a free number and
# writes it to a pipe. Sets xvfb_pid and exports DISPLAY; fails with Xvfb's
# log ($1) on stderr when no display came within 30 s.
demo_start_xvfb() {
  local log=$1 fd display=""
  exec {fd}<> <(:)
  Xvfb -displayfd "$fd" -screen 0 1280x900x24 -nolisten tcp >"$log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 300); do
    if read -r -t 0.1 -u "$fd" display && [ -n "$display" ]; then break; fi
  done
  exec {fd}<&-
  if [ -z "$display" ]; then
    echo "Xvfb did not start:" >&2
    cat "$log" >&2
    return 1
  fi
  export DISPLAY=":$display"
}
