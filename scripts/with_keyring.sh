#!/usr/bin/env bash
# Inside a private D-Bus session: starts a throw-away gnome-keyring with an unlocked
# default collection, then runs the given command (with the Node.js setup installed, if it
# did, first on PATH).
set -euo pipefail
. "$(dirname "$0")/node_path.sh"
KEYRING_HOME="$(mktemp -d)"
export XDG_DATA_HOME="$KEYRING_HOME/data" XDG_RUNTIME_DIR="$KEYRING_HOME/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$KEYRING_HOME/home"
chmod 700 "$XDG_RUNTIME_DIR"
# What the bus starts on demand (dconf, the accessibility bus a toolkit asks for) keeps its
# files in this folder too, not in the user's home.
dbus-update-activation-environment HOME="$KEYRING_HOME/home" XDG_DATA_HOME XDG_RUNTIME_DIR \
  XDG_CONFIG_HOME="$KEYRING_HOME/home/.config" XDG_CACHE_HOME="$KEYRING_HOME/home/.cache" \
  XDG_STATE_HOME="$KEYRING_HOME/home/.local/state"
eval "$(printf 'vexa-test' | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL
status=0
"$@" || status=$?
# The daemon forks away without naming its pid; the bus knows who owns the secrets name.
# (A bare `kill 0` here would end the caller's whole process group.)
KEYRING_PID="${GNOME_KEYRING_PID:-$(dbus-send --session --print-reply --dest=org.freedesktop.DBus \
  /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID \
  string:org.freedesktop.secrets 2>/dev/null | awk '/uint32/ {print $2}' || true)}"
[ -n "$KEYRING_PID" ] && kill "$KEYRING_PID" 2>/dev/null || true
rm -rf "$KEYRING_HOME"
exit $status
