#!/usr/bin/env bash
# A private PostgreSQL server for the tests, in a temporary folder.
#
#   pg-test-server.sh start <envfile>   initialise and start it; write shell
#                                       `export` lines to <envfile>:
#                                       PELNIK_TEST_PG_URL (a database the
#                                       tests may use and create others from)
#                                       and PELNIK_TEST_PG_DIR
#   pg-test-server.sh stop <envfile>    stop it and remove its folder
#
# It listens on 127.0.0.1 only, on a free port, with its unix socket inside
# its own folder, and never touches the system's own cluster. Run as root it
# runs the server as the postgres user (the server refuses to run as root).
# PG_BINDIR overrides the folder of initdb and pg_ctl.
set -euo pipefail

usage() { echo "usage: $0 start|stop <envfile>" >&2; exit 2; }
[ $# -eq 2 ] || usage
cmd="$1"
envfile="$2"

find_bindir() {
  if [ -n "${PG_BINDIR:-}" ]; then echo "$PG_BINDIR"; return; fi
  if [ -x /usr/lib/postgresql/15/bin/initdb ]; then echo /usr/lib/postgresql/15/bin; return; fi
  # Another packaged major version: the newest one.
  local d
  d="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)"
  if [ -n "$d" ] && [ -x "$d/initdb" ]; then echo "$d"; return; fi
  echo "pg-test-server: initdb not found (install the postgresql package)" >&2
  exit 1
}

# Runs a command as the server's owner.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

start() {
  local bindir dir pass port url started=0
  bindir="$(find_bindir)"
  dir="$(mktemp -d /tmp/pelnik-pg.XXXXXX)"
  chmod 700 "$dir"
  mkdir -p "$dir/data" "$dir/sock"
  pass="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
  printf '%s\n' "$pass" >"$dir/pwfile"
  if [ "$(id -u)" -eq 0 ]; then
    if ! id postgres >/dev/null 2>&1; then
      echo "pg-test-server: no postgres user to run the server as" >&2
      rm -rf "$dir"
      exit 1
    fi
    chown -R postgres:postgres "$dir"
  fi

  if ! as_owner "$bindir/initdb" -D "$dir/data" -U postgres -E UTF8 --no-locale \
      --auth-local=trust --auth-host=scram-sha-256 --pwfile="$dir/pwfile" --no-sync \
      >"$dir/initdb.log" 2>&1; then
    cat "$dir/initdb.log" >&2
    rm -rf "$dir"
    exit 1
  fi
  rm -f "$dir/pwfile"

  for _ in $(seq 1 20); do
    port=$((20000 + RANDOM % 40000))
    port_in_use "$port" && continue
    if as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-c listen_addresses=127.0.0.1 -p $port -k $dir/sock -c max_connections=300 -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
        start >/dev/null 2>&1; then
      started=1
      break
    fi
  done
  if [ "$started" -ne 1 ]; then
    echo "pg-test-server: the server did not start" >&2
    cat "$dir/server.log" >&2 2>/dev/null || true
    rm -rf "$dir"
    exit 1
  fi

  local psql="$bindir/psql"
  [ -x "$psql" ] || psql="psql"
  if ! as_owner "$psql" -X -q -h "$dir/sock" -p "$port" -U postgres -d postgres \
      -c "CREATE DATABASE pelnik_test" >/dev/null 2>"$dir/createdb.log"; then
    cat "$dir/createdb.log" >&2
    as_owner "$bindir/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true
    rm -rf "$dir"
    exit 1
  fi

  url="postgresql://postgres:$pass@127.0.0.1:$port/pelnik_test"
  {
    echo "export PELNIK_TEST_PG_URL='$url'"
    echo "export PELNIK_TEST_PG_DIR='$dir'"
  } >"$envfile"
  echo "pg-test-server: PostgreSQL on 127.0.0.1:$port ($dir)"
}

stop() {
  local dir bindir
  [ -f "$envfile" ] || { echo "pg-test-server: no $envfile" >&2; exit 1; }
  dir="$(sed -n "s/^export PELNIK_TEST_PG_DIR='\(.*\)'$/\1/p" "$envfile")"
  case "$dir" in
    /tmp/pelnik-pg.*) ;;
    *) echo "pg-test-server: no server folder in $envfile" >&2; exit 1 ;;
  esac
  bindir="$(find_bindir)"
  if [ -d "$dir/data" ]; then
    as_owner "$bindir/pg_ctl" -D "$dir/data" -m fast -w -t 30 stop >/dev/null 2>&1 ||
      as_owner "$bindir/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
  rm -f "$envfile"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) usage ;;
esac
