#!/bin/sh
# Runs a test three times over one throwaway HOME, each time on a private session bus of its own with its own
# gnome-keyring over the same keyring files: "saved" with the keyring unlocked, "locked" with it left locked (the
# bus starts no prompter, so no unlock prompt can be shown), and "unlocked" with it unlocked again. The test reads
# the phase from VORNALE_KEYRING_PHASE and keeps what it needs between runs in VORNALE_KEYRING_PHASE_DIR.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
home=$(mktemp -d)
trap 'rm -rf "$home" 2>/dev/null || :' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/run"
export VORNALE_KEYRING_PHASE_DIR="$home/phase"
mkdir -p "$XDG_RUNTIME_DIR" "$VORNALE_KEYRING_PHASE_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
for phase in saved locked unlocked; do
  echo "== keyring phase: $phase"
  VORNALE_KEYRING_PHASE=$phase dbus-run-session --config-file="$here/private_bus.conf" -- sh -c '
    if [ "$VORNALE_KEYRING_PHASE" = locked ]; then
      gnome-keyring-daemon --foreground --components=secrets </dev/null >/dev/null 2>&1 &
    else
      printf x | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
    fi
    daemon=$!
    gdbus wait --session --timeout 60 org.freedesktop.secrets
    rc=0
    "$@" || rc=$?
    # The next phase must find no daemon of this one still serving the keyring files.
    kill "$daemon"
    wait "$daemon" || :
    exit "$rc"' sh "$@"
done
