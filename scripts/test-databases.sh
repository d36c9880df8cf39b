#!/usr/bin/env bash
# Starts (start) or stops (stop) a private PostgreSQL 15 and MariaDB 10.11 on loopback for the database
# tests, each in its own folder of the run's folder $KV_TEST_ROOT. `start` writes the ports to
# $KV_TEST_ROOT/databases.env: KV_PG_PORT and KV_MARIADB_PORT (user kv, password kvpw, database kvtest).
# Each server also has a superuser on loopback, named in KV_PG_SUPERUSER (postgres) and
# KV_MARIADB_SUPERUSER (kvsu), password kvpw. A server that cannot start is left out of it; its log is
# $KV_TEST_ROOT/logs/{postgres,mariadb}.log.
set -uo pipefail
state=${KV_TEST_ROOT:?}/databases.state
logs=$KV_TEST_ROOT/logs

free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 20000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
  return 1
}

start_postgres() {
  local B=/usr/lib/postgresql/15/bin P=$KV_TEST_ROOT/postgres L=$logs/postgres.log port
  [ -x "$B/initdb" ] || { echo "no $B/initdb" >>"$L"; return 0; }
  command -v runuser >/dev/null || { echo "no runuser" >>"$L"; return 0; }
  mkdir -p "$P"; chown postgres "$P"
  touch "$L"; chown postgres "$L"
  echo "PG_DIR=$P" >>"$state"
  echo kvpw >"$P/pw"; chown postgres "$P/pw"
  # initdb refuses root
  runuser -u postgres -- "$B/initdb" -D "$P/data" -A scram-sha-256 -U postgres --pwfile="$P/pw" >>"$L" 2>&1 || return 0
  # A port nothing answers on can still be held by a socket that does not listen: another one then.
  local started=
  for _ in 1 2 3 4 5; do
    port=$(free_port) || return 0
    runuser -u postgres -- "$B/pg_ctl" -D "$P/data" -l "$L" -w \
      -o "-p $port -c listen_addresses=127.0.0.1 -k $P -c fsync=off" start >>"$L" 2>&1 && { started=1; break; }
  done
  [ -n "$started" ] || return 0
  PGPASSWORD=kvpw psql -q -h 127.0.0.1 -p "$port" -U postgres -d postgres \
    -c "CREATE ROLE kv LOGIN PASSWORD 'kvpw'" -c "CREATE DATABASE kvtest OWNER kv" >>"$L" 2>&1 || return 0
  echo "export KV_PG_PORT=$port KV_PG_SUPERUSER=postgres" >>"$KV_TEST_ROOT/databases.env"
}

start_mariadb() {
  local M=$KV_TEST_ROOT/mariadb L=$logs/mariadb.log port i
  command -v mariadbd >/dev/null || [ -x /usr/sbin/mariadbd ] || { echo "no mariadbd" >>"$L"; return 0; }
  mkdir -p "$M"; chown mysql "$M"
  echo "MY_DIR=$M" >>"$state"
  mariadb-install-db --no-defaults --user=mysql --datadir="$M/data" --auth-root-authentication-method=normal \
    >>"$L" 2>&1 || return 0
  # As for PostgreSQL: a server that cannot bind its port ends at once, and another port is tried.
  local pid up=
  for _ in 1 2 3 4 5; do
    port=$(free_port) || return 0
    /usr/sbin/mariadbd --no-defaults --user=mysql --datadir="$M/data" --socket="$M/sock" --pid-file="$M/pid" \
      --bind-address=127.0.0.1 --port="$port" --skip-name-resolve --innodb-flush-log-at-trx-commit=0 \
      >>"$L" 2>&1 &
    pid=$!
    for i in $(seq 1 150); do
      mariadb-admin --no-defaults -S "$M/sock" -u root ping >/dev/null 2>&1 && { up=1; break; }
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.2
    done
    [ -n "$up" ] && break
    kill -0 "$pid" 2>/dev/null && break
  done
  mariadb --no-defaults -S "$M/sock" -u root -e "CREATE DATABASE kvtest; CREATE USER kv@'127.0.0.1' IDENTIFIED BY 'kvpw'; GRANT ALL ON kvtest.* TO kv@'127.0.0.1'; CREATE USER kvsu@'127.0.0.1' IDENTIFIED BY 'kvpw'; GRANT ALL ON *.* TO kvsu@'127.0.0.1' WITH GRANT OPTION" \
    >>"$L" 2>&1 || return 0
  echo "export KV_MARIADB_PORT=$port KV_MARIADB_SUPERUSER=kvsu" >>"$KV_TEST_ROOT/databases.env"
}

stop_all() {
  [ -f "$state" ] || return 0
  local P M
  P=$(sed -n 's/^PG_DIR=//p' "$state"); M=$(sed -n 's/^MY_DIR=//p' "$state")
  if [ -n "$P" ]; then
    [ -f "$P/data/postmaster.pid" ] && runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$P/data" -m immediate -w stop >/dev/null 2>&1
    rm -rf "$P"
  fi
  if [ -n "$M" ]; then
    if [ -f "$M/pid" ]; then
      pid=$(cat "$M/pid")
      kill "$pid" 2>/dev/null
      for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null
    fi
    rm -rf "$M"
  fi
  rm -f "$state"
}

case "${1:-}" in
  start)
    : >"$KV_TEST_ROOT/databases.env"
    : >"$state"
    mkdir -p "$logs"
    start_postgres &
    start_mariadb &
    wait
    ;;
  stop) stop_all ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
