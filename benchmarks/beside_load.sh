#!/usr/bin/env bash
# Runs one benchmark beside CPU hogs on the same cores, as on a busy machine:
#
#     benchmarks/beside_load.sh [--same-session] CORES COMMAND [ARGS...]
#
# e.g. benchmarks/beside_load.sh 0,1 build/benchmarks/bench_overlay
#
# The benchmark and `stress-ng --cpu N` (one hog per core) are pinned to
# CORES. By default the hogs run in a session of their own, as a build started
# from a terminal runs beside a desktop's programs: the scheduler then shares
# the cores between the two sessions first. --same-session starts them in the
# benchmark's own session instead, where each of the benchmark's wake-ups may
# wait for a hog's whole turn (about 3-4 ms here). The load is printed first.
set -euo pipefail
same=0
if [ "${1:-}" = "--same-session" ]; then
  same=1
  shift
fi
if [ $# -lt 2 ]; then
  echo "usage: $0 [--same-session] CORES COMMAND [ARGS...]" >&2
  exit 2
fi
cores=$1
shift
command -v stress-ng >/dev/null || { echo "stress-ng is missing: scripts/install-deps.sh --benchmarks" >&2; exit 2; }
hogs=$(taskset -c "$cores" nproc)
if [ "$same" = 1 ]; then
  stress-ng --cpu "$hogs" --taskset "$cores" --timeout 1h >/dev/null 2>&1 &
  hog=$!
  trap 'kill "$hog" 2>/dev/null; wait "$hog" 2>/dev/null || true' EXIT
else
  # setsid forks when it leads a process group already: its own pid file
  # names the hogs' parent.
  pidfile=$(mktemp)
  setsid bash -c 'echo $$ > "$1"; exec stress-ng --cpu "$2" --taskset "$3" --timeout 1h' _ "$pidfile" "$hogs" "$cores" \
    >/dev/null 2>&1 </dev/null &
  for _ in $(seq 1 50); do
    [ -s "$pidfile" ] && break
    sleep 0.1
  done
  hog=$(cat "$pidfile")
  rm -f "$pidfile"
  trap 'kill "$hog" 2>/dev/null || true' EXIT
fi
sleep 1
echo "beside $hogs CPU hogs on cores $cores ($([ "$same" = 1 ] && echo "same session" || echo "own session")), load $(cut -d' ' -f1-3 /proc/loadavg)"
taskset -c "$cores" "$@"
