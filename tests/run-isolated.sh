#!/usr/bin/env bash
# Runs one test program in fresh HOME, XDG and temporary folders, so that no
# test reads or writes a real user's settings, data or runtime files.
set -u
root=$(mktemp -d "${TMPDIR:-/tmp}/yelvo-test.XXXXXX") || exit 1
chmod 700 "$root"
mkdir -p "$root/home" "$root/config" "$root/data" "$root/cache" "$root/state" "$root/runtime" "$root/tmp"
chmod 700 "$root/runtime"
trap 'rm -rf "$root"' EXIT
export HOME="$root/home"
export XDG_CONFIG_HOME="$root/config"
export XDG_DATA_HOME="$root/data"
export XDG_CACHE_HOME="$root/cache"
export XDG_STATE_HOME="$root/state"
export XDG_RUNTIME_DIR="$root/runtime"
export TMPDIR="$root/tmp"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
export YELVO_TEST_ROOT="$root"
"$@"
