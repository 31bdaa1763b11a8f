#!/usr/bin/env bash
# Runs one test program like run-isolated.sh, and on a private message bus of
# its own: a dbus-daemon started for the test that serves as both its session
# bus and its system bus (DBUS_SYSTEM_BUS_ADDRESS). The bus activates no
# services, so nothing answers on it but what the test itself serves there.
set -u
here=$(cd "$(dirname "$0")" && pwd)

if [ "${YELVO_BUS_STAGE:-}" != isolated ]; then
  exec "$here/run-isolated.sh" env YELVO_BUS_STAGE=isolated "$0" "$@"
fi
unset YELVO_BUS_STAGE

if ! command -v dbus-run-session >/dev/null 2>&1; then
  echo "run-with-dbus.sh: dbus-run-session is missing (Debian package dbus-daemon)" >&2
  exit 1
fi

bus_dir="$YELVO_TEST_ROOT/bus"
mkdir -p "$bus_dir"
chmod 700 "$bus_dir"
cat >"$bus_dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$bus_dir</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

# The inner shell points the system bus at the session bus dbus-run-session made.
exec dbus-run-session --config-file="$bus_dir/bus.conf" -- \
  bash -c 'export DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS"; exec "$@"' run-with-dbus "$@"
