#!/bin/sh
# Runs a test on its own session bus with a gnome-keyring that was never unlocked (no password on stdin, no
# prompter reachable): writing a secret must fail, never fall back.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home" 2>/dev/null || :' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
dbus-run-session -- sh -c 'gnome-keyring-daemon --start --components=secrets >/dev/null </dev/null; "$@"' sh "$@"
