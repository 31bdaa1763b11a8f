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
  # Recoverable checks, so that scripts/ubsan.supp applies; halt_on_error
  # still ends the program at the first report.
  flags="-fsanitize=address,undefined -fno-omit-frame-pointer"
  # new_delete_type_mismatch=0: log4cxx 0.13 frees its rolling policy through
  # a base without a virtual destructor (inside the library, on every
  # appender reset). handle_*=0: the crash handler under test installs its
  # own handlers for these signals and must receive them.
  # intercept_tls_get_addr=0: g++ 12's runtime takes a thread-local block
  # of a library loaded later (libjpeg's, under Qt's JPEG plugin) that
  # malloc placed 16 bytes past a page boundary for a header of glibc before
  # 2.25, reads the allocator's own chunk header as its address and size, and
  # the leak check's tracer then dies of SIGSEGV scanning that range ("Tracer
  # caught signal 11"). Without the interception, what such a block points
  # to still counts as reachable: the block hangs off the dynamic linker's own
  # tables, which the leak check scans (a pointer kept only in a loaded
  # library's thread-local variable is not reported).
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:new_delete_type_mismatch=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:intercept_tls_get_addr=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/scripts/ubsan.supp"
  export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
  ;;
tsan)
  build=build-tsan
  flags="-fsanitize=thread -fno-omit-frame-pointer"
  # Every report is printed; a program with any report exits with 66.
  # ignore_noninstrumented_modules: allocation, copying and pthread calls
  # made from inside Qt and the other uninstrumented libraries are not
  # checked (their other accesses are not seen either, so half of each such
  # report would be invisible); our code's own accesses all are.
  # history_size=7 (the most): when a report's earlier access lies further
  # back than its thread's history, that access has no stack, and no entry of
  # scripts/tsan.supp can match it (a queued call's argument copy, read long
  # after a busy thread made it, was reported so).
  export TSAN_OPTIONS="ignore_noninstrumented_modules=1:halt_on_error=0:exitcode=66:second_deadlock_stack=1:history_size=7:suppressions=$root/scripts/tsan.supp:print_suppressions=0"
  ;;
*)
  echo "usage: $0 asan|tsan [ctest arguments...]" >&2
  exit 2
  ;;
esac

# ccache would keep objects apart anyway (the flags differ); it only saves time.
# Line tables (-g1) are all a report's stack needs; full debug information
# made every test program hundreds of megabytes and the build folder tens of
# gigabytes.
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DYELVO_BUILD_BENCHMARKS=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$build" -j "$jobs"

if [ "$kind" = tsan ]; then
  # Qt's locks, made visible to ThreadSanitizer (see scripts/tsan-qtsync.cpp).
  qtsync="$root/$build/libtsan-qtsync.so"
  if [ ! -e "$qtsync" ] || [ "$root/scripts/tsan-qtsync.cpp" -nt "$qtsync" ]; then
    c++ -std=c++17 -shared -fPIC -O1 -DQT_NO_VERSION_TAGGING $(pkg-config --cflags Qt5Core) \
      -o "$qtsync" "$root/scripts/tsan-qtsync.cpp" $(pkg-config --libs Qt5Core) -ldl
  fi
  export LD_PRELOAD="$qtsync${LD_PRELOAD:+:$LD_PRELOAD}"
fi

export QT_QPA_PLATFORM=offscreen
# A sanitizer report fails the test: the runtime ends the program with an error.
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
