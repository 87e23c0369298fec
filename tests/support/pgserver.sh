#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests and the benchmarks: its own directory under /tmp, its
# Unix socket there and no TCP port at all, so any number of them run side by side.
#
#   pgserver.sh init [PID]      makes the directory and the cluster, starts it, prints the directory;
#                               with PID, the server is also removed once that process is gone (a
#                               test killed at its timeout leaves no server behind)
#   pgserver.sh start DIR       starts it again (waits until it takes connections)
#   pgserver.sh stop DIR [MODE] stops it (MODE: fast, the default, or immediate: a crash)
#   pgserver.sh destroy DIR     stops it if it runs and removes the directory
#   pgserver.sh url DIR [ROLE]  prints the URL of its database "korvane" for ROLE (postgres by default)
#   pgserver.sh sql DIR QUERY   runs QUERY there as postgres, prints the rows unaligned (fields split by |)
#
# Roles: postgres (the superuser, trusted on the socket), station (a password, "station-secret",
# checked by scram-sha-256; may make tables in the database's public schema) and reader (trusted,
# may connect but make nothing).
#
# Exits 77 when the server's programs are missing (Debian: postgresql), the tests' code for a skip.
# The server refuses to run as root, and CI runs as root: then it runs as nobody, whose directory it is.
set -euo pipefail

bindir() {
  local dir
  for dir in /usr/lib/postgresql/*/bin; do
    if [ -x "$dir/initdb" ] && [ -x "$dir/pg_ctl" ]; then
      echo "$dir"
      return 0
    fi
  done
  if command -v initdb >/dev/null 2>&1 && command -v pg_ctl >/dev/null 2>&1; then
    dirname "$(command -v initdb)"
    return 0
  fi
  return 1
}

if ! BIN=$(bindir); then
  echo "pgserver.sh: the PostgreSQL server is not installed (Debian: postgresql)" >&2
  exit 77
fi

# Runs a server program as the directory's owner, from the root folder: the caller's own folder
# (a build tree in a private clone) may be closed to that user, and initdb and pg_ctl go back to it.
as_owner() {
  if [ "$(id -u)" = 0 ]; then
    (cd / && runuser -u nobody -- "$@")
  else
    "$@"
  fi
}

ctl() {
  local dir=$1
  shift
  as_owner "$BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" "$@"
}

start() {
  local dir=$1
  if ! ctl "$dir" -w -t 60 start >/dev/null; then
    echo "pgserver.sh: the server did not start; its log:" >&2
    cat "$dir/server.log" >&2 || true
    exit 1
  fi
}

sql() {
  local dir=$1
  shift
  "$BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir" -U postgres "$@" >/dev/null
}

case ${1:-} in
  init)
    dir=$(mktemp -d /tmp/korvane-pg.XXXXXX)
    chmod 755 "$dir"
    if [ "$(id -u)" = 0 ]; then chown nobody: "$dir"; fi
    # -N: no fsync; a test's data need not survive the machine.
    if ! as_owner "$BIN/initdb" -D "$dir/data" -U postgres -A trust -N -E UTF8 --locale=C >"$dir/initdb.log" 2>&1; then
      cat "$dir/initdb.log" >&2
      exit 1
    fi
    {
      echo "listen_addresses = ''"
      echo "unix_socket_directories = '$dir'"
      echo "max_connections = 40"
      echo "shared_buffers = 16MB"
      echo "fsync = off"
      echo "timezone = 'UTC'"
    } >>"$dir/data/postgresql.conf"
    {
      echo "local all station scram-sha-256"
      echo "local all all trust"
    } >"$dir/data/pg_hba.conf"
    start "$dir"
    sql "$dir" -d postgres <<'SQL'
CREATE ROLE station LOGIN PASSWORD 'station-secret';
CREATE ROLE reader LOGIN;
CREATE DATABASE korvane;
SQL
    sql "$dir" -d korvane -c 'GRANT CREATE ON SCHEMA public TO station'
    if [ -n "${2:-}" ]; then
      owner=$2
      script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
      # Its own session, and none of the caller's descriptors: whoever reads this script's output
      # sees its end now, not the watcher's.
      setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; "$2" destroy "$3"' \
        watcher "$owner" "$script" "$dir" </dev/null >/dev/null 2>&1 &
    fi
    echo "$dir"
    ;;
  start)
    start "$2"
    ;;
  stop)
    ctl "$2" -w -t 60 -m "${3:-fast}" stop >/dev/null
    ;;
  destroy)
    if [ -f "$2/data/postmaster.pid" ]; then
      ctl "$2" -w -t 60 -m immediate stop >/dev/null 2>&1 || true
    fi
    case $2 in
      /tmp/korvane-pg.*) rm -rf "$2" ;;
      *) echo "pgserver.sh: not one of its directories: $2" >&2; exit 1 ;;
    esac
    ;;
  sql)
    PGOPTIONS='-c client_min_messages=warning' "$BIN/psql" -X -q -A -t -v ON_ERROR_STOP=1 -h "$2" -U postgres -d korvane -c "$3"
    ;;
  url)
    echo "postgresql://${3:-postgres}@/korvane?host=$2"
    ;;
  *)
    echo "usage: pgserver.sh init | start DIR | stop DIR [fast|immediate] | destroy DIR | url DIR [ROLE] | sql DIR QUERY" >&2
    exit 2
    ;;
esac
