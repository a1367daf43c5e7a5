#!/usr/bin/env bash
# Runs a command (VEXA: `bash scripts/keyring_session.sh bash scripts/run.sh`) where the keys
# it saves have a Secret Service, on a machine without a desktop session (over SSH, on a
# server): in a private D-Bus session, the user's own gnome-keyring, its login keyring
# unlocked for the run with the password asked for here. The keys live in that keyring
# ($XDG_DATA_HOME/keyrings, by default ~/.local/share/keyrings), encrypted with its password,
# and are there again at the next run, and in a desktop session of the same user. A first
# run makes the keyring with a password chosen here; an empty one is refused (a keyring
# without a password keeps its keys unencrypted). Where a Secret Service is reachable already
# (a desktop session), the command runs as it is.
#
# The password is read from the terminal, or, without one, as the first line of standard
# input.
set -euo pipefail

# The process that serves the Secret Service on the session bus, if one does.
secrets_owner() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets 2>/dev/null |
    tr -dc 0-9 || true
}

if [ $# -eq 0 ]; then
  echo "usage: bash scripts/keyring_session.sh COMMAND [ARG...]" >&2
  exit 2
fi
if [ -z "${VEXA_KEYRING_SESSION:-}" ]; then
  if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -n "$(secrets_owner)" ]; then exec "$@"; fi
  for program in dbus-run-session gnome-keyring-daemon gdbus; do
    command -v "$program" >/dev/null ||
      { echo "$program is not installed (bash scripts/setup.sh installs it)" >&2; exit 1; }
  done
  VEXA_KEYRING_SESSION=1 exec dbus-run-session -- bash "$0" "$@"
fi
unset VEXA_KEYRING_SESSION

keyring="${XDG_DATA_HOME:-$HOME/.local/share}/keyrings/login.keyring"
ask() {
  local prompt="$1" answer
  if [ -t 0 ]; then
    read -r -s -p "$prompt" answer
    echo >&2
  else
    IFS= read -r answer || true
  fi
  printf '%s' "$answer"
}
if [ -e "$keyring" ]; then
  # A keyring made with an empty password is a plain file: its keys are anyone's who reads it.
  if [ "$(head -c 12 "$keyring")" != GnomeKeyring ]; then
    echo "$keyring keeps its keys unencrypted (it has an empty password): give it a password in a desktop" \
      "session (Passwords and Keys, seahorse) or move it away, then run this again" >&2
    exit 1
  fi
  password="$(ask "Password of your login keyring ($keyring): ")"
else
  echo "No login keyring yet: this makes $keyring, which keeps the keys VEXA saves, encrypted with" \
    "the password you choose now; you give it again at each run." >&2
  password="$(ask "New keyring password: ")"
  if [ -z "$password" ]; then
    echo "a keyring with an empty password keeps its keys unencrypted: none was made" >&2
    exit 1
  fi
  if [ -t 0 ] && [ "$(ask "The same password again: ")" != "$password" ]; then
    echo "the two passwords differ: none was made" >&2
    exit 1
  fi
fi

# The daemon's control folder is the run's own, so that it neither finds nor replaces a
# daemon of the user's desktop session.
control="$(mktemp -d)"
daemon=""
stop() {
  [ -z "$daemon" ] || kill "$daemon" 2>/dev/null || true
  rm -rf "$control"
}
trap stop EXIT
# Ctrl+C reaches the command too: the folder and the daemon go once it has ended.
trap 'exit 130' INT
trap 'exit 143' TERM
printf '%s' "$password" | XDG_RUNTIME_DIR="$control" gnome-keyring-daemon --unlock --components=secrets >/dev/null
unset password
# The daemon forks away and takes its name on the bus after: wait for it there.
if ! gdbus wait --session --timeout 30 org.freedesktop.secrets; then
  echo "gnome-keyring's Secret Service did not start: nothing was run" >&2
  exit 1
fi
daemon="$(secrets_owner)"
locked="$(gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets/aliases/default \
  --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked 2>/dev/null || true)"
if [ "$locked" != "(<false>,)" ]; then
  echo "the password did not unlock your default keyring ($keyring is the login keyring): nothing was run" >&2
  exit 1
fi
status=0
"$@" || status=$?
exit "$status"
