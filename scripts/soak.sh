#!/usr/bin/env bash
# The randomized sync soak in its long form: two real clients (two devices of
# one account, each in a home of its own) and the service emulator; random
# changes in both sync folders and through another device of the account,
# service faults for a while, clients killed (SIGKILL) and started again; then
# quiet, and the checks: both folders and the service hold the same tree, no
# content written was lost, the folders beside the sync folders are
# untouched, every database of the clients passes its integrity check, no
# client crashed, no client deleted on the service what it could not see.
# CI runs a short form (CTest soak_sync).
#
#     scripts/soak.sh [--ops N] [--seed S] [--minutes M] [--clients N] [--settle SECONDS] [--runs N]
#                     [--no-kills] [--no-faults] [--no-visibility] [--out DIR]
#
#   --ops N        operations at most (default 5000)
#   --seed S       the seed of the first run (default: a fresh one); each
#                  further run takes the next number
#   --minutes M    minutes of operations at most (default 60)
#   --clients N    2 (default), or 0 for the service and its other device alone
#   --settle S     seconds the sides have to converge after the last change (default 600)
#   --runs N       how many soaks in a row (default 1)
#   --no-kills     kill no client; --no-faults: no service faults (the other
#                  operations stay those of the seed)
#   --no-visibility  leave out what a client cannot see for a while: a folder
#                  made unreadable, the sync folder swapped for an empty one or
#                  its volume unmounted while the client is stopped, a watcher
#                  overflow (drawn from a stream of their own: the other
#                  operations of a seed stay the same without them)
#   --out DIR      where each run's log and work folder go (default: the build folder)
#
# Builds what it needs (BUILD_DIR, default build; JOBS) and runs copies of the
# programs, so that a build made while a soak runs leaves it alone; several
# soaks may run at once, each run's names carry its seed and the script's
# process. It prints each run's figures and stops at the first failure, which
# prints the seed and the operation log; the same seed replays the same
# operations.
set -euo pipefail
cd "$(dirname "$0")/.."
ops=5000
seed=
minutes=60
clients=2
settle=600
runs=1
out=
extra=()
visibility=--visibility
while [ $# -gt 0 ]; do
  case $1 in
    --ops) ops=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --minutes) minutes=$2; shift 2 ;;
    --clients) clients=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --no-kills | --no-faults) extra+=("$1"); shift ;;
    --no-visibility) visibility=; shift ;;
    --out) out=$2; shift 2 ;;
    -h | --help) sed -n '2,36p' "$0"; exit 0 ;;
    *) echo "soak.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
case "$ops$minutes$clients$settle$runs${seed:-0}" in *[!0-9]*) echo "soak.sh: numbers only" >&2; exit 2 ;; esac

build=${BUILD_DIR:-build}
mkdir -p "$build"
# Soaks started close together share the build folder: one builds while the
# other waits, so that none copies a program that is being linked.
exec 9>"$build/.soak-build.lock"
flock 9
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "${JOBS:-3}" --target yelvo yelvo-soak
flock -u 9
out=$(mkdir -p "${out:-$build}" && cd "${out:-$build}" && pwd)

for ((i = 0; i < runs; i++)); do
  # The clients' homes, logs and databases, and the programs the run uses;
  # kept when the run fails.
  name=soak-sync-$(date +%Y%m%d-%H%M%S)-$$-$i
  if [ -n "$seed" ]; then
    name+=-seed$((seed + i))
  fi
  work=$out/$name
  mkdir -p "$work/bin"
  flock 9
  cp "$build/src/app/yelvo" "$build/tests/soak/yelvo-soak" "$work/bin/"
  flock -u 9
  args=(--ops "$ops" --minutes "$minutes" --clients "$clients" --settle "$settle" --work "$work"
        --yelvo "$work/bin/yelvo" ${visibility:+"$visibility"} ${extra[@]+"${extra[@]}"})
  if [ -n "$seed" ]; then
    args+=(--seed $((seed + i)))
  fi
  log=$out/$name.log
  echo "== sync soak $((i + 1)) of $runs: ${args[*]} (output in $log)"
  set +e
  bash tests/run-isolated.sh "$work/bin/yelvo-soak" "${args[@]}" >"$log" 2>&1 9>&-
  status=$?
  set -e
  grep -E '^soak' "$log" || true
  # Only a run that says it passed did: a program that never really ran (an
  # empty copy runs as an empty script) ends with status 0 too.
  if [ "$status" -eq 0 ] && ! grep -q '^soak PASSED' "$log"; then
    echo "soak.sh: the run ended without a verdict" >&2
    status=1
  fi
  if [ "$status" -ne 0 ]; then
    tail -n 80 "$log" >&2
    exit "$status"
  fi
  rm -rf "$work"
done
