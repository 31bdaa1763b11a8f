#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer (in build-fuzz/) and runs every target for the
# given number of seconds (default 60), at most FUZZ_JOBS (4) at a time, with
# inputs of up to FUZZ_MAX_LEN (4096) bytes.
# Reports executions and findings per target; exits 1 when anything was found.
#
#   scripts/fuzz.sh [seconds] [target...]
#
# New inputs go to build-fuzz/corpus-work/<target>/, findings (crash-*,
# leak-*, timeout-*, oom-*) to build-fuzz/findings/<target>/. A finding is
# fixed and then copied into fuzz/regressions/<target>/, where the replay
# test of the normal build keeps it.
set -euo pipefail

seconds=${1:-60}
shift || true
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${FUZZ_JOBS:-4}

# libFuzzer and the sanitizer runtimes come with clang's runtime package.
need=(clang libclang-rt-14-dev)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DYELVO_FUZZ=ON -DYELVO_BUILD_TESTS=OFF -DYELVO_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target yelvo_fuzz_targets

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(grep -v '^$' "$build/fuzz-targets.txt")
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen

run_one() {
  local name=$1
  local work=$build/corpus-work/$name findings=$build/findings/$name log=$build/logs/$name.log
  rm -rf "$findings"
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  local inputs=()
  for d in "$root/fuzz/corpus/$name" "$root/fuzz/regressions/$name"; do
    [ -d "$d" ] && inputs+=("$d")
  done
  # Leaks of Qt itself that a target cannot avoid are listed per target.
  local supp=$root/fuzz/lsan.supp
  [ -f "$root/fuzz/lsan-$name.supp" ] && supp=$root/fuzz/lsan-$name.supp
  LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$supp:print_suppressions=0} \
  "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="${FUZZ_MAX_LEN:-4096}" \
    -print_final_stats=1 -artifact_prefix="$findings/" \
    "$work" "${inputs[@]}" >"$log" 2>&1 || true
}

running=0
for name in "${targets[@]}"; do
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

status=0
printf '%-18s %14s %10s %9s\n' target executions exec/s findings
for name in "${targets[@]}"; do
  log=$build/logs/$name.log
  execs=$(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}')
  rate=$(grep -m1 'stat::average_exec_per_sec' "$log" | awk '{print $2}')
  found=$(find "$build/findings/$name" -type f | wc -l)
  printf '%-18s %14s %10s %9s\n' "$name" "${execs:-?}" "${rate:-?}" "$found"
  if [ "$found" -gt 0 ] || [ -z "$execs" ]; then
    status=1
    echo "  see $log"
  fi
done
exit $status
