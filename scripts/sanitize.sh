#!/usr/bin/env bash
# Builds the whole suite with sanitizers, in a build folder of its own, and
# runs it. Not part of CI (too slow); run it after changes to threads, memory
# handling or parsers.
#
#   scripts/sanitize.sh asan [ctest args...]   AddressSanitizer + UndefinedBehaviorSanitizer, in build-asan
#   scripts/sanitize.sh tsan [ctest args...]   ThreadSanitizer, in build-tsan
#
# Extra arguments go to ctest, for example
#   scripts/sanitize.sh tsan -R 'tst_abstractmanager|tst_servicethread' --repeat until-fail:100
# JOBS sets the parallel build and test jobs (4 by default).
#
# Qt, log4cxx and the other libraries are not instrumented. What is
# suppressed, and why, is written in scripts/tsan.supp, scripts/lsan.supp
# and scripts/ubsan.supp.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

kind=${1:-}
[ $# -gt 0 ] && shift
jobs=${JOBS:-4}

case "$kind" in
asan)
  build=build-asan
  flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
  export ASAN_OPTIONS="abort_on_error=0:halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/scripts/ubsan.supp"
  export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
  ;;
tsan)
  build=build-tsan
  flags="-fsanitize=thread -fno-omit-frame-pointer"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4:suppressions=$root/scripts/tsan.supp:print_suppressions=0"
  ;;
*)
  echo "usage: $0 asan|tsan [ctest arguments...]" >&2
  exit 2
  ;;
esac

# ccache would keep objects apart anyway (the flags differ); it only saves time.
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DYELVO_BUILD_BENCHMARKS=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$build" -j "$jobs"

export QT_QPA_PLATFORM=offscreen
# A sanitizer report fails the test: the runtime ends the program with an error.
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
