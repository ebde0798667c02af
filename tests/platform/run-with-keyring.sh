#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring, so tests of
# the secret store never touch the user's own keyring and never wait on a password prompt.
# Usage: run-with-keyring.sh COMMAND [ARGS...]
set -euo pipefail

if [ "${QUAYLIGHT_KEYRING_SESSION:-}" != "1" ]; then
  # No display: a keyring that wants a password prompt fails at once instead of waiting.
  exec env -u DISPLAY -u WAYLAND_DISPLAY QUAYLIGHT_KEYRING_SESSION=1 \
    dbus-run-session -- "$0" "$@"
fi

scratch=$(mktemp -d)
daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# The keyring files live in a throw-away home.
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/home/data" XDG_CONFIG_HOME="$scratch/home/config"
export XDG_RUNTIME_DIR="$scratch/run" XDG_CACHE_HOME="$scratch/home/cache"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

password=$(head -c 18 /dev/urandom | base64)
printf %s "$password" | gnome-keyring-daemon --foreground --unlock --components=secrets >"$scratch/daemon.out" 2>&1 &
daemon_pid=$!

locked_state() {
  gdbus call --session --dest org.freedesktop.secrets \
    --object-path /org/freedesktop/secrets/collection/login \
    --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked 2>/dev/null || true
}

# Asking org.freedesktop.secrets before our daemon owns the name would make the bus start
# another, locked keyring through its service file: wait for the name first, without asking.
for _ in $(seq 1 200); do
  owned=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
            --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null || true)
  [ "$owned" = "(true,)" ] && break
  sleep 0.1
done

# A wrong password also starts the daemon, so only the Locked property tells whether the
# login collection is usable.
state=""
for _ in $(seq 1 100); do
  state=$(locked_state)
  [ -n "$state" ] && break
  sleep 0.1
done
if [ "$state" != "(<false>,)" ]; then
  echo "run-with-keyring: the login collection is not unlocked (Locked: ${state:-no answer})" >&2
  cat "$scratch/daemon.out" >&2 || true
  exit 1
fi

export QUAYLIGHT_TEST_KEYRING=1
export QUAYLIGHT_TEST_KEYRING_WRAPPER="$(readlink -f "$0")"
export QUAYLIGHT_TEST_KEYRING_COLLECTION=/org/freedesktop/secrets/collection/login
set +e
"$@"
status=$?
set -e
exit "$status"
