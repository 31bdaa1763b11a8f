#!/usr/bin/env bash
# The reliability soak in its long form: the real client backs a tree up
# while it is killed (SIGKILL) at random moments and started again, and the
# real service emulator is killed and started again on the same state and
# ports; in the end every file must be on the service with the right MD5 and
# every SQLite file of the client must pass its integrity check (checked after
# every kill as well). CI runs a short form of the same test (tst_soak_backup).
#
#     scripts/soak-backup.sh [--minutes N] [--seed S] [--files N] [--runs N]
#
#   --minutes N   how long the killing goes on, per run (default 10)
#   --seed S      the seed of the first run (default: a fresh one); each
#                 further run takes the next number
#   --files N     files in the tree at the start (default 200)
#   --runs N      how many soaks in a row (default 1)
#
# Builds what it needs (BUILD_DIR, default build; JOBS), prints each run's
# figures (seed, client runs and kills, emulator kills, durations) and stops at
# the first failure, naming the seed that repeats it.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=10
seed=
files=200
runs=1
while [ $# -gt 0 ]; do
  case $1 in
    --minutes) minutes=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    -h | --help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "soak-backup.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
case "$minutes$files$runs${seed:-0}" in *[!0-9]*) echo "soak-backup.sh: numbers only" >&2; exit 2 ;; esac

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "${JOBS:-3}" --target yelvo yelvo-emulator tst_soak_backup

export YELVO_SOAK_SECONDS=$((minutes * 60))
export YELVO_SOAK_FILES=$files
# The end may take longer with a larger tree.
export YELVO_SOAK_SETTLE=$((240 + files))
# QtTest's watchdog must leave the whole soak its time.
export QTEST_FUNCTION_TIMEOUT=$(((YELVO_SOAK_SECONDS + YELVO_SOAK_SETTLE + 600) * 1000))
for ((i = 0; i < runs; i++)); do
  if [ -n "$seed" ]; then
    export YELVO_SOAK_SEED=$((seed + i))
  else
    unset YELVO_SOAK_SEED
  fi
  started=$(date +%s)
  echo "== soak $((i + 1)) of $runs: ${minutes} min of kills, $files files"
  log=$build/soak-$(date +%Y%m%d-%H%M%S).log
  set +e
  bash tests/run-isolated.sh "$build/tests/app/tst_soak_backup" >"$log" 2>&1
  status=$?
  set -e
  grep -E 'soak|^PASS|^FAIL|^Totals' "$log" || true
  if [ "$status" -ne 0 ]; then
    echo "   the soak failed; its whole output: $log" >&2
    tail -n 60 "$log" >&2
  fi
  echo "   wall time $(($(date +%s) - started)) s, status $status"
  [ "$status" -eq 0 ] || exit "$status"
done
