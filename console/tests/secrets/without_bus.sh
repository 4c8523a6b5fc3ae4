#!/bin/sh
# Runs a test with no session bus to reach: the credential store must fail, never fall back.
set -eu
unset DISPLAY WAYLAND_DISPLAY
export DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/vornale-no-bus"
exec "$@"
