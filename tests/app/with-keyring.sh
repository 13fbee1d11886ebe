#!/bin/sh
# Runs a test program inside a private D-Bus session with an unlocked, throw-away login keyring.
# Without the tools the program runs as it is (its keyring tests then skip).
if ! command -v dbus-run-session >/dev/null 2>&1 || ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
  exec "$@"
fi
home=$(mktemp -d) || exit 2
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" PELMOR_TEST_KEYRING=1
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- sh -c 'printf pw | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null; exec "$@"' sh "$@"
