#!/usr/bin/env bash
# Installs what is missing, builds the client and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DYELVO_BUILD_TESTS=OFF -DYELVO_BUILD_BENCHMARKS=OFF
cmake --build "$build" -j "$(nproc)" --target yelvo
exec "$build/src/app/yelvo" "$@"
