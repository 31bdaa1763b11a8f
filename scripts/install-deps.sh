#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Idempotent: does nothing (and skips apt-get update) when all are present.
# --benchmarks adds the peers and tools the benchmark scripts alone use
# (rclone, syncthing, python3, stress-ng); the tests need none of them.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  qtbase5-dev qtbase5-dev-tools qttools5-dev qttools5-dev-tools
  libqt5sql5-sqlite libsqlite3-dev libqt5websockets5-dev qtwebengine5-dev libqt5svg5-dev
  protobuf-compiler libprotobuf-dev
  libzmq3-dev cppzmq-dev
  libssl-dev openssl ca-certificates
  liblog4cxx-dev
  libcpp-httplib-dev libbenchmark-dev
  xvfb xauth fonts-dejavu-core
  dbus-daemon
  # The setup helper's sign-in tests drive a real browser.
  chromium
  # The file-manager extension: Nautilus, its extension headers, and keys for its test.
  nautilus libnautilus-extension-dev xdotool gtk-update-icon-cache
  # The Nautilus test grabs its pictures with xwd.
  x11-apps
  # The screenshots grab windows with ImageMagick's import; two of their
  # scripts set the emulator's state with curl.
  imagemagick curl
)
# Node.js with npm runs the identity-provider integration test; any packaging of it will do.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
for arg in "$@"; do
  case $arg in
    --benchmarks) packages+=(rclone syncthing python3 stress-ng) ;;
    *) echo "usage: $0 [--benchmarks]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
