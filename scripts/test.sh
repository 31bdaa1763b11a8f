#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}
# The suite needs no debug information, and without it the build takes well
# under 1 GB instead of more than 10 (every test links the libraries
# statically); BUILD_TYPE=RelWithDebInfo brings it back for a debugger.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}"
cmake --build "$build" -j "$jobs"
export QT_QPA_PLATFORM=offscreen
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@" || status=$?
if [ "$status" -ne 0 ]; then
  # A long failing output may be cut in the middle where it is shown: repeat
  # each failed check with its place at the very end.
  log="$build/Testing/Temporary/LastTest.log"
  if [ -f "$log" ]; then
    echo "Failed checks:"
    grep -E -A3 '^(FAIL!|XPASS|QFATAL)' "$log" | grep -v '^--$' | head -n 60 || true
  fi
fi
exit "$status"
