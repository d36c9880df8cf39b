#!/usr/bin/env bash
# Runs a command inside a private test environment:
#  - a private D-Bus session bus with an unlocked gnome-keyring (Secret Service)
#  - temporary HOME, TMPDIR and XDG folders, QT_QPA_PLATFORM=offscreen
#  - an Xvfb display in KV_XVFB_DISPLAY for the few tests that need a real X server
#  - PostgreSQL and MariaDB (scripts/test-databases.sh) and sshd, on loopback ports of their own
#  - npm reading only the cache scripts/install-deps.sh filled, never a registry
# Everything lives in one folder under /tmp that is removed at the end, with the run's own login user.
# Service logs are in $KV_TEST_ROOT/logs/<service>.log. With CI set, a service that does not start ends
# the run with its log; elsewhere its tests skip.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)

if [ -z "${KV_TEST_ENV_INNER:-}" ]; then
  root=$(mktemp -d /tmp/kvtest.XXXXXX)
  export KV_TEST_ROOT=$root
  export HOME=$root/home XDG_DATA_HOME=$root/data XDG_CONFIG_HOME=$root/config
  export XDG_CACHE_HOME=$root/cache XDG_RUNTIME_DIR=$root/run TMPDIR=$root/tmp
  mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR" "$root/logs"
  chmod 700 "$XDG_RUNTIME_DIR"
  chmod 1777 "$TMPDIR"        # the sshd login user's commands write their temporary files here too
  chmod 711 "$root"           # the database servers and sshd read their own folders as their users
  export KV_TEST_ENV_INNER=1
  status=0
  dbus-run-session -- bash "$0" "$@" || status=$?
  rm -rf "$root" 2>/dev/null || true
  exit $status
fi

logs=$KV_TEST_ROOT/logs
ci() { [ -n "${CI:-}" ] && [ "$CI" != false ] && [ "$CI" != 0 ]; }

pids=()
test_user=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  bash "$here/test-databases.sh" stop >/dev/null 2>&1 || true
  if [ -n "$test_user" ]; then
    pkill -KILL -u "$test_user" 2>/dev/null || true
    for _ in $(seq 1 50); do userdel -r "$test_user" 2>/dev/null && break; sleep 0.1; done
  fi
}
trap cleanup EXIT

# A service that did not start: under CI the run ends here with the service's log; elsewhere a warning,
# and the tests that need it skip.
not_started() {
  local service=$1 reason=$2
  echo "test-env: $service did not start: $reason" >&2
  if [ -s "$logs/$service.log" ]; then
    echo "--- $logs/$service.log (last 60 lines)" >&2
    tail -n 60 "$logs/$service.log" >&2
    echo "---" >&2
  fi
  if ci; then exit 1; fi
}

export QT_QPA_PLATFORM=offscreen
export LANG=C.UTF-8 LC_ALL=C.UTF-8

# npm in tests installs only from the cache install-deps.sh filled (what the lockfiles pin) and asks no
# registry; it writes no log files into that cache.
export npm_config_cache=$repo/.cache/npm npm_config_offline=true npm_config_logs_max=0
export npm_config_update_notifier=false npm_config_audit=false npm_config_fund=false
[ -d "$repo/resources/sidecar/node_modules/playwright-core" ] || not_started npm-cache "run scripts/install-deps.sh"

# Secret Service: gnome-keyring on this private bus, its login keyring created and unlocked.
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || not_started dbus "no session bus"
if command -v gnome-keyring-daemon >/dev/null 2>&1; then
  eval "$(printf 'korvane-test' | gnome-keyring-daemon --unlock --components=secrets 2>"$logs/keyring.log")" || true
  export GNOME_KEYRING_CONTROL   # the daemon ends with the session bus
fi
# The daemon takes its bus name after it has forked: wait for it (a busy machine needs a moment).
secrets_up() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"
}
for _ in $(seq 1 200); do secrets_up && break; sleep 0.1; done
secrets_up || not_started keyring "no Secret Service on the session bus"

# A real X server for window tests, on a display the server itself finds free. It listens only on an
# abstract socket, so it leaves no socket or lock file under /tmp. It never resets: by default an X
# server starts over (and compiles its keymap again) whenever its last client leaves, and a program
# started then waits for that, as no program on a desktop, with its other clients, ever does.
if command -v Xvfb >/dev/null 2>&1; then
  display_file=$KV_TEST_ROOT/xvfb.display
  : >"$display_file"
  Xvfb -displayfd 3 -noreset -screen 0 1920x1080x24 -nolisten tcp -nolisten unix 3>"$display_file" >"$logs/xvfb.log" 2>&1 &
  xvfb=$!
  pids+=("$xvfb")
  n=""
  for _ in $(seq 1 100); do
    read -r n <"$display_file" 2>/dev/null || true
    [ -n "$n" ] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.1
  done
  if [ -n "$n" ]; then export KV_XVFB_DISPLAY=":$n"; else not_started xvfb "no display within 10 s"; fi
else
  not_started xvfb "Xvfb is not installed"
fi
if [ -n "${KV_TEST_ENV_XVFB:-}" ] && [ -n "${KV_XVFB_DISPLAY:-}" ]; then
  export DISPLAY=$KV_XVFB_DISPLAY QT_QPA_PLATFORM=xcb
fi

# PostgreSQL and MariaDB for the database tests, on loopback ports of their own.
bash "$here/test-databases.sh" start
# shellcheck disable=SC1091
. "$KV_TEST_ROOT/databases.env"
[ -n "${KV_PG_PORT:-}" ] || not_started postgres "see its log"
[ -n "${KV_MARIADB_PORT:-}" ] || not_started mariadb "see its log"

# sshd on loopback for the remote-install tests: its own host key, a login user of this run only (its
# home in the run's folder, removed at the end) and a client key; KV_SSH is an ssh wrapper with its own
# config (ssh reads ~/.ssh from the user database, not $HOME). Stopped by its pid with the other services.
start_sshd() {
  [ -x /usr/sbin/sshd ] || { not_started sshd "openssh-server is not installed"; return; }
  [ "$(id -u)" = 0 ] || { not_started sshd "adding its login user needs root"; return; }
  local S=$KV_TEST_ROOT/sshd user port
  mkdir -p "$S"; chmod 755 "$S"
  ssh-keygen -q -t ed25519 -N '' -f "$S/host_key"; ssh-keygen -q -t ed25519 -N '' -f "$S/client_key"
  # useradd waits for nobody: another run holding the user database's lock is tried again.
  for _ in $(seq 1 50); do
    user=kvt$(printf '%04x%04x' "$RANDOM" "$RANDOM")
    id "$user" >/dev/null 2>&1 && continue
    # "*" rather than useradd's "!": a locked account is refused when UsePAM is no.
    if useradd -m -d "$S/home" -s /bin/bash -p '*' "$user" 2>>"$logs/sshd.log"; then test_user=$user; break; fi
    sleep 0.2
  done
  [ -n "$test_user" ] || { not_started sshd "could not add a login user"; return; }
  install -m 644 "$S/client_key.pub" "$S/authorized_keys"
  mkdir -p /run/sshd
  # A port nothing answers on; environments may run side by side. One held by a socket that does not
  # listen fails sshd's bind, which ends it at once: another port is tried.
  local up="" pid
  for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 30000))
    while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((20000 + RANDOM % 30000)); done
    printf '%s\n' 'ListenAddress 127.0.0.1' "Port $port" "HostKey $S/host_key" "PidFile $S/sshd.pid" \
      "AuthorizedKeysFile $S/authorized_keys" 'StrictModes no' 'PasswordAuthentication no' \
      'KbdInteractiveAuthentication no' 'UsePAM no' 'UseDNS no' "SetEnv TMPDIR=$TMPDIR" >"$S/sshd_config"
    /usr/sbin/sshd -D -e -f "$S/sshd_config" 2>>"$logs/sshd.log" &
    pid=$!
    for _ in $(seq 1 100); do
      (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && { up=1; break; }
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if [ -n "$up" ]; then pids+=("$pid"); break; fi
    kill "$pid" 2>/dev/null
  done
  printf '%s\n' 'Host 127.0.0.1' "  Port $port" "  IdentityFile $S/client_key" '  IdentitiesOnly yes' \
    "  UserKnownHostsFile $S/known_hosts" '  LogLevel ERROR' >"$S/ssh_config"
  printf '#!/bin/sh\nexec /usr/bin/ssh -F %s/ssh_config "$@"\n' "$S" >"$S/ssh"; chmod +x "$S/ssh"
  [ -n "$up" ] || { not_started sshd "nothing answers on port $port"; return; }
  export KV_SSHD_DIR=$S KV_SSHD_PORT=$port KV_SSH=$S/ssh KV_SSH_TARGET=$test_user@127.0.0.1
}
start_sshd

# The docker tool's tests run the real client (no engine needed).
command -v docker >/dev/null 2>&1 || not_started docker "no docker client (scripts/install-deps.sh installs it)"

"$@"
