#!/usr/bin/env bash
# A whole backup, the real client against the real service emulator, next to
# `rclone copy` to `rclone serve webdav` on the same tree over the same
# loopback, in interleaved pairs:
#
#   mixed - 1 000 files of 1-100 KB and three files of 50 MB: the client from
#           its start to the last file stored, against rclone's whole copy;
#           both times and the ratio (target: the client at most 0.5x);
#   small - 2 000 files of 1-4 KiB: the client's files per second from its
#           start to the last file stored, next to rclone's copy of the same
#           tree (target: 200 or more).
#
#     benchmarks/whole_backup.sh [--nagle] [rounds]      (2 rounds by default)
#
# --nagle leaves Nagle's algorithm on at the emulator (the client's side of
# the figure, for a service that may delay its acknowledgements). The machine's
# load is printed with every figure. Installs rclone with apt when it is
# missing; needs the client and the emulator built (BUILD_DIR, default build/).
# Everything lives below a temporary folder that is removed afterwards
# (KEEP_WORK=1 keeps it, with the client's logs and the emulator's state).
# ONLY=small or ONLY=mixed runs that tree alone; PEER=none leaves rclone out,
# for comparing two builds of the client (BUILD_DIR) on the same machine.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

nagle=()
if [ "${1:-}" = "--nagle" ]; then
  nagle=(--nagle)
  shift
fi
rounds=${1:-2}
only=${ONLY:-} # "small" or "mixed": that part alone
peer=${PEER:-rclone} # "none": the client alone, for comparing two builds of it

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
if ! command -v rclone >/dev/null; then
  echo "Installing rclone ..."
  sudo=
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get install -y rclone >/dev/null
fi

work=$(mktemp -d /tmp/whole-backup-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "${KEEP_WORK:-}" ]; then
    echo "kept $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The trees, the same for both sides.
make_tree() { # folder count min-bytes max-bytes big-files
  local dir=$1 count=$2 low=$3 high=$4 big=$5 i
  mkdir -p "$dir"
  python3 - "$dir" "$count" "$low" "$high" "$big" <<'EOF'
import os, random, sys
folder, count, low, high, big = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
rng = random.Random(32)
for i in range(count):
    sub = os.path.join(folder, "d%02d" % (i % 20))
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, "f%04d.bin" % i), "wb") as f:
        f.write(os.urandom(rng.randint(low, high)))
for i in range(big):
    with open(os.path.join(folder, "big%d.bin" % i), "wb") as f:
        for _ in range(50):
            f.write(os.urandom(1000000))
EOF
}
[ "$only" = small ] || make_tree "$work/mixed" 1000 1000 100000 3
small_files=2000
[ "$only" = mixed ] || make_tree "$work/small" "$small_files" 1024 4096 0

load() { uptime | sed 's/.*load average: /load /'; }

# The client backs the tree up as its "documents" folder, from a fresh
# private home and a fresh emulator; prints the seconds from the client's
# start to the last file stored, and how many uploads the service served at once.
yelvo_backup() { # tree
  local tree=$1 run
  run=$(mktemp -d "$work/yelvo-XXXXXX")
  mkdir -p "$run/home" "$run/config" "$run/data" "$run/cache" "$run/tmp" "$run/runtime"
  chmod 700 "$run/runtime"
  (
    export HOME=$run/home XDG_CONFIG_HOME=$run/config XDG_DATA_HOME=$run/data XDG_CACHE_HOME=$run/cache
    export XDG_RUNTIME_DIR=$run/runtime TMPDIR=$run/tmp QT_QPA_PLATFORM=offscreen
    unset DISPLAY WAYLAND_DISPLAY TEMP TMP
    printf 'XDG_DOCUMENTS_DIR="%s"\n' "$tree" >"$XDG_CONFIG_HOME/user-dirs.dirs"
    "$emulator" --data "$run/emulator" --seed-account bench --password bench-password --one-time-token \
      "${nagle[@]}" >"$run/emulator.out" 2>&1 &
    local emu=$!
    trap 'kill -TERM $emu 2>/dev/null; wait $emu 2>/dev/null' EXIT
    for _ in $(seq 1 100); do
      grep -qx ready "$run/emulator.out" 2>/dev/null && break
      sleep 0.1
    done
    field() { sed -n "s/^$1: //p" "$run/emulator.out" | head -n 1; }
    conf=$XDG_CONFIG_HOME/Yelvo/YelvoWorld.conf
    mkdir -p "$(dirname "$conf")"
    read -r -a pairs <<<"$(field settings)"
    for group in $(printf '%s\n' "${pairs[@]}" | sed 's|/.*||' | sort -u); do
      echo "[$group]"
      for pair in "${pairs[@]}"; do
        key=${pair%%=*}
        [ "${key%%/*}" = "$group" ] && echo "${key#*/}=\"${pair#*=}\""
      done
      echo
    done >"$conf"
    printf '{"username":"bench","email":"bench@example.org","one-time-token":"%s","device-name":"Bench","default-folders":["documents"]}' \
      "$(field one-time-token)" | base64 -w0 | "$client" --autosetup - >"$run/autosetup.out" 2>&1
    local expected started now stored
    expected=$(find "$tree" -type f | wc -l)
    started=$EPOCHREALTIME
    "$client" >"$run/client.out" 2>&1 &
    local pid=$!
    trap 'kill -TERM $pid 2>/dev/null; wait $pid 2>/dev/null; kill -TERM $emu 2>/dev/null; wait $emu 2>/dev/null' EXIT
    # One watcher process asks the running emulator for its count of data
    # requests over one kept-alive connection; the listing of the account (a
    # process of its own that reads the whole store, a quarter of a second of
    # processor time at 2 000 files) runs only once that count says every file
    # may be there. Starting programs for every look (curl, grep) took about a
    # tenth of two cores from the client it measures.
    local cpu
    read -r now cpu < <(python3 - "$(field http)" "$(field admin-key)" "$expected" "$pid" "$emulator" "$run/emulator" "$emu" <<'WATCH'
import http.client, json, os, subprocess, sys, time, urllib.parse
url, key, expected, pid, emulator, data, served_by = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6], int(sys.argv[7])
def cpu(process):  # its processor time so far, user and system, in seconds
    fields = open("/proc/%d/stat" % process).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
address = urllib.parse.urlsplit(url)
connection = http.client.HTTPConnection(address.hostname, address.port, timeout=10)
deadline = time.monotonic() + 900
stored = 0
while True:
    try:
        os.kill(pid, 0)
    except OSError:
        sys.exit("client ended early")
    connection.request("GET", "/_admin/counters", headers={"X-Emulator-Key": key})
    served = json.loads(connection.getresponse().read()).get("upload", {}).get("requests", 0)
    now = time.time()
    if served >= expected:
        listing = subprocess.run([emulator, "--data", data, "--list", "bench"], capture_output=True, text=True).stdout
        stored = sum(1 for line in listing.splitlines() if " /bench/Bench/" in line)
        now = time.time()
        if stored >= expected:
            print("%.6f %.2f/%.2f" % (now, cpu(pid), cpu(served_by)))
            break
    if time.monotonic() > deadline:
        sys.exit("timed out with %d of %d stored" % (stored, expected))
    time.sleep(0.05)
WATCH
)
    curl -s -H "X-Emulator-Key: $(field admin-key)" "$(field http)/_admin/requests" >"$run/requests.json"
    python3 - "$started" "$now" "$run/requests.json" "$cpu" <<'EOF'
import json, sys
started, ended, log = float(sys.argv[1]), float(sys.argv[2]), json.load(open(sys.argv[3]))
events = []
for r in log:
    if r.get("endpoint") == "upload" and r.get("ended"):
        events += [(r["started"], 1), (r["ended"], -1)]
events.sort(key=lambda e: (e[0], e[1]))
most = now = 0
for _, step in events:
    now += step
    most = max(most, now)
print("%.2f %d %s" % (ended - started, most, sys.argv[4]))
EOF
  )
}

# rclone's copy of the tree to a fresh WebDAV server of its own; prints the seconds.
rclone_copy() { # tree
  local tree=$1 dest port started
  dest=$(mktemp -d "$work/webdav-XXXXXX")
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  : >"$work/rclone.conf"
  RCLONE_CONFIG=$work/rclone.conf rclone serve webdav "$dest" --addr "127.0.0.1:$port" >"$dest.out" 2>&1 &
  local server=$!
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.1
  done
  started=$EPOCHREALTIME
  RCLONE_CONFIG=$work/rclone.conf rclone copy "$tree" :webdav:backup --webdav-url "http://127.0.0.1:$port" \
    >"$dest.copy" 2>&1
  local ended=$EPOCHREALTIME
  kill -TERM "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -rf "$dest"
  python3 -c "print('%.2f' % ($ended - $started))"
}

echo "whole backup: client ${nagle[*]:+(emulator with Nagle on) }against rclone, $rounds interleaved rounds"
# One pair for a tree, the client first in odd rounds and rclone first in
# even ones; sets ours, most and theirs.
pair() {
  if [ "$peer" = none ]; then
    read -r ours most cpu < <(yelvo_backup "$2")
    theirs=nan
  elif [ $(($1 % 2)) -eq 1 ]; then
    read -r ours most cpu < <(yelvo_backup "$2")
    theirs=$(rclone_copy "$2")
  else
    theirs=$(rclone_copy "$2")
    read -r ours most cpu < <(yelvo_backup "$2")
  fi
}

for round in $(seq 1 "$rounds"); do
  [ "$only" = small ] || pair "$round" "$work/mixed"
  [ "$only" = small ] || python3 -c "print('mixed round $round: client %.2f s (%d uploads at once at most; processor s client/emulator $cpu), rclone %.2f s, ratio %.2f (target <= 0.5); $(load)' % ($ours, $most, float('$theirs'), $ours / float('$theirs')))"
  [ "$only" = mixed ] && continue
  pair "$round" "$work/small"
  small=$ours
  python3 -c "print('small round $round: client %.2f s for $small_files files of 1-4 KiB: %.0f files/s (target >= 200; %d uploads at once at most; processor s client/emulator $cpu), rclone %.2f s: %.0f files/s; $(load)' % ($small, $small_files / $small, $most, float('$theirs'), $small_files / float('$theirs')))"
done
