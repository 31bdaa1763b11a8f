#!/usr/bin/env bash
# The initial sync of many small files between two devices of one account:
# device A holds the tree in its sync folder, device B an empty one; the
# figure is the time from both clients' start until B holds every file with
# its content. Beside it, the same tree through rclone (`rclone sync` up to
# `rclone serve webdav`, then down into an empty folder) and through
# syncthing (two instances on loopback sharing one folder), in interleaved
# rounds:
#
#     benchmarks/initial_sync.sh [rounds]        (1 round by default)
#
# FILES=n sets the number of files (10 000 by default, 1-100 KiB each, in
# folders of 200); ONLY=yelvo|rclone|syncthing runs that side alone;
# PIN=cpus runs every side under `taskset -c cpus`. The clients speak HTTPS
# to the emulator, as they speak to the service (TLS=0: plain HTTP, which Qt 5
# reads an answer's headers of one byte per system call). The machine's load is
# printed with every figure. rclone and syncthing are Debian packages,
# installed here with apt when missing (never for the tests). Needs the
# client and the emulator built (BUILD_DIR, default build/). Everything lives
# below a temporary folder that is removed afterwards (KEEP_WORK=1 keeps it,
# with the clients' logs and the emulator's state).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

rounds=${1:-1}
files=${FILES:-10000}
only=${ONLY:-}
pin=()
[ -n "${PIN:-}" ] && pin=(taskset -c "$PIN")

build=${BUILD_DIR:-build}
case $build in /*) ;; *) build=$repo/$build ;; esac
client=$build/src/app/yelvo
emulator=$build/tools/service-emulator/yelvo-emulator
for program in "$client" "$emulator"; do
  if [ ! -x "$program" ]; then
    echo "$program is missing: build the project first" >&2
    exit 2
  fi
done
install_missing() { # command package
  command -v "$1" >/dev/null && return 0
  echo "Installing $2 ..." >&2
  local sudo=
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get install -y "$2" >/dev/null
}
[ -z "$only" ] || [ "$only" = rclone ] && install_missing rclone rclone
[ -z "$only" ] || [ "$only" = syncthing ] && install_missing syncthing syncthing

work=$(mktemp -d /tmp/initial-sync-XXXXXX)
# The sides run in subshells: the processes they start are noted in a file.
started_pid() { echo "$1" >>"$work/pids"; }
cleanup() {
  local pid
  if [ -f "$work/pids" ]; then
    while read -r pid; do
      kill -TERM "$pid" 2>/dev/null || true
    done <"$work/pids"
    sleep 1
    while read -r pid; do
      kill -KILL "$pid" 2>/dev/null || true
    done <"$work/pids"
  fi
  if [ -n "${KEEP_WORK:-}" ]; then
    echo "kept $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

python3 - "$work/tree" "$files" <<'EOF'
import os, random, sys
folder, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(74)
for i in range(count):
    sub = os.path.join(folder, "d%03d" % (i // 200))
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, "f%05d.bin" % i), "wb") as f:
        f.write(os.urandom(rng.randint(1024, 100 * 1024)))
EOF
(cd "$work/tree" && find . -type f -print0 | sort -z | xargs -0 md5sum) >"$work/tree.md5"

load() { uptime | sed 's/.*load average: /load /'; }
now() { python3 -c 'import time; print("%.3f" % time.time())'; }
# The tree's files in the folder (the client's folder icon record and hidden names aside).
tree_count() { find "$1" -type f -name 'f*.bin' -not -path '*/.*' 2>/dev/null | wc -l; }
# True when the folder holds the tree, path for path and content for content.
holds_tree() { # folder
  [ "$(tree_count "$1")" -eq "$files" ] || return 1
  (cd "$1" && md5sum --quiet -c "$work/tree.md5" >/dev/null 2>&1)
}
# Polls until the folder holds the tree (a count first, then the contents); fails after limit seconds.
wait_for_tree() { # folder started limit pid...
  local folder=$1 started=$2 limit=$3 count
  shift 3
  while :; do
    for pid in "$@"; do
      kill -0 "$pid" 2>/dev/null || { echo "a process ended early" >&2; return 1; }
    done
    count=$(tree_count "$folder")
    if [ "$count" -ge "$files" ] && holds_tree "$folder"; then
      return 0
    fi
    if python3 -c "import sys,time; sys.exit(0 if time.time() - $started > $limit else 1)"; then
      echo "timed out with $count of $files files" >&2
      return 1
    fi
    sleep 0.2
  done
}

# Two devices of one account against a fresh emulator; prints the seconds
# from the clients' start to B holding the tree.
yelvo_sync() {
  local run emu a b started ended settings_field=settings
  [ "${TLS:-1}" = 1 ] && settings_field=settings-https
  run=$(mktemp -d "$work/yelvo-XXXXXX")
  "${pin[@]}" "$emulator" --data "$run/emulator" --seed-account bench --password bench-password >"$run/emulator.out" 2>&1 &
  emu=$!
  started_pid "$emu"
  for _ in $(seq 1 100); do
    grep -qx ready "$run/emulator.out" 2>/dev/null && break
    sleep 0.1
  done
  field() { sed -n "s/^$1: //p" "$run/emulator.out" | head -n 1; }
  for device in A B; do
    local home=$run/$device
    mkdir -p "$home/home" "$home/config/Yelvo" "$home/data" "$home/cache" "$home/tmp" "$home/runtime"
    chmod 700 "$home/runtime"
    read -r -a pairs <<<"$(field "$settings_field")"
    for group in $(printf '%s\n' "${pairs[@]}" | sed 's|/.*||' | sort -u); do
      echo "[$group]"
      for pair in "${pairs[@]}"; do
        key=${pair%%=*}
        [ "${key%%/*}" = "$group" ] && echo "${key#*/}=\"${pair#*=}\""
      done
      echo
    done >"$home/config/Yelvo/YelvoWorld.conf"
    token=$(curl -s -X POST -H "X-Emulator-Key: $(field admin-key)" -H 'Content-Type: application/json' \
      -d '{"user":"bench"}' "$(field http)/_admin/one-time-token" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
    printf '{"username":"bench","email":"bench@example.org","one-time-token":"%s","device-name":"Bench%s","default-folders":[]}' \
      "$token" "$device" | base64 -w0 | in_home "$home" "$client" --autosetup - >"$home/autosetup.out" 2>&1
  done
  a=$run/A/home/Yelvocloud
  b=$run/B/home/Yelvocloud
  [ -d "$a" ] && [ -d "$b" ] || { echo "the set-up made no sync folders" >&2; return 1; }
  cp -a "$work/tree/." "$a/"
  started=$(now)
  in_home "$run/A" "${pin[@]}" "$client" >"$run/A/client.out" 2>&1 &
  local pa=$!
  started_pid "$pa"
  in_home "$run/B" "${pin[@]}" "$client" >"$run/B/client.out" 2>&1 &
  local pb=$!
  started_pid "$pb"
  wait_for_tree "$b" "$started" 3600 "$pa" "$pb" "$emu" || return 1
  ended=$(now)
  kill -TERM "$pa" "$pb" 2>/dev/null || true
  wait "$pa" "$pb" 2>/dev/null || true
  curl -s -H "X-Emulator-Key: $(field admin-key)" "$(field http)/_admin/requests" >"$run/requests.json"
  kill -TERM "$emu" 2>/dev/null || true
  wait "$emu" 2>/dev/null || true
  python3 - "$started" "$ended" "$run/requests.json" <<'EOF'
import json, sys
started, ended, log = float(sys.argv[1]), float(sys.argv[2]), json.load(open(sys.argv[3]))
def most(take):
    events = []
    for r in log:
        if take(r) and r.get("ended"):
            events += [(r["started"], 1), (r["ended"], -1)]
    events.sort()
    top = now = 0
    for _, step in events:
        now += step
        top = max(top, now)
    return top
print("%.2f %d %d" % (ended - started, most(lambda r: r.get("endpoint") == "upload"),
                      most(lambda r: r.get("endpoint") == "yfs-bin")))
EOF
}
in_home() { # home command...
  local home=$1
  shift
  exec env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home/home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime" TMPDIR="$home/tmp" QT_QPA_PLATFORM=offscreen "$@"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# rclone: the tree up to a fresh WebDAV server, then down into an empty folder; prints the seconds.
rclone_sync() {
  local run port server started ended
  run=$(mktemp -d "$work/rclone-XXXXXX")
  mkdir -p "$run/served" "$run/down"
  port=$(free_port)
  : >"$run/rclone.conf"
  RCLONE_CONFIG=$run/rclone.conf "${pin[@]}" rclone serve webdav "$run/served" --addr "127.0.0.1:$port" >"$run/serve.out" 2>&1 &
  server=$!
  started_pid "$server"
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.1
  done
  started=$(now)
  RCLONE_CONFIG=$run/rclone.conf "${pin[@]}" rclone sync "$work/tree" :webdav:sync --webdav-url "http://127.0.0.1:$port" >"$run/up.out" 2>&1
  RCLONE_CONFIG=$run/rclone.conf "${pin[@]}" rclone sync :webdav:sync "$run/down" --webdav-url "http://127.0.0.1:$port" >"$run/down.out" 2>&1
  ended=$(now)
  holds_tree "$run/down" || { echo "rclone's copy differs" >&2; return 1; }
  kill -TERM "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  python3 -c "print('%.2f' % ($ended - $started))"
}

# syncthing: two instances on loopback sharing one folder, A holding the tree; prints the seconds.
syncthing_sync() {
  local run st started ended id
  run=$(mktemp -d "$work/syncthing-XXXXXX")
  declare -A gui listen ids
  for device in A B; do
    mkdir -p "$run/$device/home"
    gui[$device]=$(free_port)
    listen[$device]=$(free_port)
    HOME=$run/$device/home syncthing generate --home "$run/$device/st" >/dev/null 2>&1
    ids[$device]=$(HOME=$run/$device/home syncthing --home "$run/$device/st" --device-id 2>/dev/null)
  done
  mkdir -p "$run/A/folder" "$run/B/folder"
  cp -a "$work/tree/." "$run/A/folder/"
  for device in A B; do
    local other=B
    [ "$device" = B ] && other=A
    python3 - "$run/$device/st/config.xml" "$device" "${ids[$device]}" "${ids[$other]}" "${listen[$other]}" \
      "${listen[$device]}" "${gui[$device]}" "$run/$device/folder" <<'EOF'
import sys, xml.etree.ElementTree as ET
path, name, me, other, other_port, my_port, gui_port, folder = sys.argv[1:]
tree = ET.parse(path)
root = tree.getroot()
for f in root.findall("folder"):
    root.remove(f)
for d in list(root.findall("device")):
    if d.get("id") != me:
        root.remove(d)
f = ET.SubElement(root, "folder", id="bench", label="bench", path=folder, type="sendreceive",
                  rescanIntervalS="3600", fsWatcherEnabled="false")
for dev in (me, other):
    ET.SubElement(f, "device", id=dev)
d = ET.SubElement(root, "device", id=other, name="peer", compression="never", introducer="false")
ET.SubElement(d, "address").text = "tcp://127.0.0.1:%s" % other_port
g = root.find("gui")
g.find("address").text = "127.0.0.1:%s" % gui_port
o = root.find("options")
for tag, value in (("listenAddress", "tcp://127.0.0.1:%s" % my_port), ("globalAnnounceEnabled", "false"),
                   ("localAnnounceEnabled", "false"), ("relaysEnabled", "false"), ("natEnabled", "false"),
                   ("startBrowser", "false"), ("urAccepted", "-1"), ("crashReportingEnabled", "false"),
                   ("autoUpgradeIntervalH", "0")):
    for e in o.findall(tag):
        o.remove(e)
    ET.SubElement(o, tag).text = value
tree.write(path)
EOF
  done
  started=$(now)
  local sa sb
  HOME=$run/A/home "${pin[@]}" syncthing serve --home "$run/A/st" --no-browser --no-restart >"$run/A/out" 2>&1 &
  sa=$!
  started_pid "$sa"
  HOME=$run/B/home "${pin[@]}" syncthing serve --home "$run/B/st" --no-browser --no-restart >"$run/B/out" 2>&1 &
  sb=$!
  started_pid "$sb"
  wait_for_tree "$run/B/folder" "$started" 3600 "$sa" "$sb" || return 1
  ended=$(now)
  kill -TERM "$sa" "$sb" 2>/dev/null || true
  wait "$sa" "$sb" 2>/dev/null || true
  python3 -c "print('%.2f' % ($ended - $started))"
}

echo "initial sync of $files files of 1-100 KiB, A up and B down: client against rclone and syncthing, $rounds interleaved rounds${PIN:+, pinned to cpus $PIN}"
for round in $(seq 1 "$rounds"); do
  ours= theirs= st=
  sides=(yelvo rclone syncthing)
  [ $((round % 2)) -eq 0 ] && sides=(syncthing rclone yelvo)
  for side in "${sides[@]}"; do
    [ -n "$only" ] && [ "$only" != "$side" ] && continue
    case $side in
      yelvo) read -r ours up down < <(yelvo_sync) || { echo "the client's run failed" >&2; ours=0; } ;;
      rclone) theirs=$(rclone_sync) || { echo "rclone's run failed" >&2; theirs=0; } ;;
      syncthing) st=$(syncthing_sync) || { echo "syncthing's run failed" >&2; st=0; } ;;
    esac
  done
  python3 - "$round" "$files" "${ours:-0}" "${up:-0}" "${down:-0}" "${theirs:-0}" "${st:-0}" "$(load)" <<'EOF'
import sys
rnd, files, ours, up, down, theirs, st, load = sys.argv[1], int(sys.argv[2]), *map(float, sys.argv[3:8]), sys.argv[8]
parts = []
if ours:
    parts.append("client %.1f s (%.0f files/s; %d uploads, %d downloads at once at most)" % (ours, files / ours, up, down))
if theirs:
    parts.append("rclone %.1f s" % theirs)
if st:
    parts.append("syncthing %.1f s" % st)
if ours and theirs:
    parts.append("client/rclone %.2f (target <= 1)" % (ours / theirs))
if ours and st:
    parts.append("client/syncthing %.2f (stretch <= 3)" % (ours / st))
print("round %s: %s; %s" % (rnd, ", ".join(parts), load))
EOF
done
