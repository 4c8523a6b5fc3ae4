#!/bin/sh
# Runs a test on its own session bus with an unlocked gnome-keyring in a throwaway HOME, so password tests
# never touch the user's keyring. Without a password on stdin the keyring would ask a prompter for one.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home" 2>/dev/null || :' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
dbus-run-session -- sh -c 'printf x | gnome-keyring-daemon --unlock --components=secrets >/dev/null; "$@"' sh "$@"
