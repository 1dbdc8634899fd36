#!/usr/bin/env bash
# Runs a command against a private Secret Service: a fresh session bus and
# an unlocked gnome-keyring in throw-away HOME and runtime directories, so
# the user's own keyring is never touched. Exits 77 (skipped) when the
# tools are missing.
set -euo pipefail
for tool in dbus-run-session gnome-keyring-daemon; do
  command -v "$tool" >/dev/null 2>&1 || { echo "skipping: $tool not installed"; exit 77; }
done
HOME=$(mktemp -d)
XDG_RUNTIME_DIR=$(mktemp -d)
chmod 700 "$XDG_RUNTIME_DIR"
export HOME XDG_RUNTIME_DIR
trap 'rm -rf "$HOME" "$XDG_RUNTIME_DIR"' EXIT
unset DISPLAY WAYLAND_DISPLAY
export ORVESTA_TEST_SECRET_SERVICE=1
dbus-run-session -- bash -c '
  eval "$(printf test-password | gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL
  "$@"' _ "$@"
