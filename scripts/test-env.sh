#!/usr/bin/env bash
# Runs a command inside a private test environment:
#  - a private D-Bus session bus with an unlocked gnome-keyring (Secret Service)
#  - temporary HOME and XDG folders, QT_QPA_PLATFORM=offscreen
#  - an Xvfb display in KV_XVFB_DISPLAY for the few tests that need a real X server
# Services used by later test areas (PostgreSQL, MariaDB) are started by scripts/test-services.sh when present;
#  sshd on loopback for the remote-install tests is started below.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ -z "${KV_TEST_ENV_INNER:-}" ]; then
  root=$(mktemp -d /tmp/kvtest.XXXXXX)
  export KV_TEST_ROOT=$root
  export HOME=$root/home XDG_DATA_HOME=$root/data XDG_CONFIG_HOME=$root/config
  export XDG_CACHE_HOME=$root/cache XDG_RUNTIME_DIR=$root/run
  mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  export KV_TEST_ENV_INNER=1
  status=0
  dbus-run-session -- bash "$0" "$@" || status=$?
  rm -rf "$root" 2>/dev/null || true
  exit $status
fi

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -x "$here/test-services.sh" ] && bash "$here/test-services.sh" stop >/dev/null 2>&1 || true
  bash "$here/test-databases.sh" stop >/dev/null 2>&1 || true
}
trap cleanup EXIT

# Secret Service: gnome-keyring on this private bus, its login keyring created and unlocked.
if command -v gnome-keyring-daemon >/dev/null 2>&1; then
  eval "$(printf 'korvane-test' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  export GNOME_KEYRING_CONTROL
fi

export QT_QPA_PLATFORM=offscreen
export LANG=C.UTF-8 LC_ALL=C.UTF-8

# A real X server for window tests.
if command -v Xvfb >/dev/null 2>&1; then
  for n in $(seq 90 140); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then
      Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
      pids+=($!)
      for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
      export KV_XVFB_DISPLAY=":$n"
      break
    fi
  done
fi
if [ -n "${KV_TEST_ENV_XVFB:-}" ] && [ -n "${KV_XVFB_DISPLAY:-}" ]; then
  export DISPLAY=$KV_XVFB_DISPLAY QT_QPA_PLATFORM=xcb
fi

if [ -x "$here/test-services.sh" ]; then
  bash "$here/test-services.sh" start
  # shellcheck disable=SC1091
  [ -f "$KV_TEST_ROOT/services.env" ] && . "$KV_TEST_ROOT/services.env"
fi

# PostgreSQL and MariaDB for the database tests, on loopback ports of their own.
bash "$here/test-databases.sh" start
# shellcheck disable=SC1091
[ -f "$KV_TEST_ROOT/databases.env" ] && . "$KV_TEST_ROOT/databases.env"

# sshd on loopback for the remote-install tests: its own host key, a throwaway login user and a
# client key; KV_SSH is an ssh wrapper with its own config (ssh reads ~/.ssh from the user
# database, not $HOME). Stopped by its pid with the other services.
if [ -x /usr/sbin/sshd ] && [ "$(id -u)" = 0 ]; then
  S=$KV_TEST_ROOT/sshd; mkdir -p "$S"; chmod 755 "$S"; chmod 711 "$KV_TEST_ROOT" # sshd reads the keys as the user
  ssh-keygen -q -t ed25519 -N '' -f "$S/host_key"; ssh-keygen -q -t ed25519 -N '' -f "$S/client_key"
  id kvtest >/dev/null 2>&1 || useradd -m -s /bin/bash kvtest
  usermod -p '*' kvtest            # useradd's "!" is a locked account, refused when UsePAM is no
  install -m 644 "$S/client_key.pub" "$S/authorized_keys"
  mkdir -p /run/sshd
  port=$((20000 + RANDOM % 30000))   # a port nothing answers on; environments may run side by side
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((20000 + RANDOM % 30000)); done
  printf '%s\n' 'ListenAddress 127.0.0.1' "Port $port" "HostKey $S/host_key" "PidFile $S/sshd.pid" \
    "AuthorizedKeysFile $S/authorized_keys" 'StrictModes no' 'PasswordAuthentication no' \
    'KbdInteractiveAuthentication no' 'UsePAM no' >"$S/sshd_config"
  /usr/sbin/sshd -D -e -f "$S/sshd_config" 2>"$S/sshd.log" &
  pids+=($!)
  printf '%s\n' 'Host 127.0.0.1' "  Port $port" "  IdentityFile $S/client_key" '  IdentitiesOnly yes' \
    "  UserKnownHostsFile $S/known_hosts" '  LogLevel ERROR' >"$S/ssh_config"
  printf '#!/bin/sh\nexec /usr/bin/ssh -F %s/ssh_config "$@"\n' "$S" >"$S/ssh"; chmod +x "$S/ssh"
  for _ in $(seq 1 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
  export KV_SSHD_DIR=$S KV_SSHD_PORT=$port KV_SSH=$S/ssh KV_SSH_TARGET=kvtest@127.0.0.1
fi

"$@"
