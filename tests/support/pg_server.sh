#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests: a new cluster in a folder of
# its own under /tmp, listening on a Unix socket only (no TCP port), with
# one superuser "tilltest" and no password (trust, on that socket alone).
# As root the server runs as the unprivileged user postgres (Debian's
# package makes it), since initdb and postgres refuse to run as root.
#
#   pg_server.sh start STATE [durable]  makes and starts a server; STATE (a
#                                       file) gets its folder.  Without
#                                       "durable" it runs with fsync off, which
#                                       loses nothing unless the machine
#                                       itself crashes.  PG_MAX_CONNECTIONS
#                                       sets max_connections (200).
#   pg_server.sh stop STATE [MODE]      stops it (MODE: smart, fast (the
#                                       default), immediate); the folder stays
#   pg_server.sh start-again STATE      starts a stopped server again
#   pg_server.sh remove STATE           stops it and removes its folder
#   pg_server.sh standby STATE PRIMARY  makes STATE (a new server, or one
#                                       that is stopped or dead: its data
#                                       goes) a streaming standby of the
#                                       server PRIMARY (a state file), by
#                                       pg_basebackup -R, and starts it
#   pg_server.sh promote STATE          promotes a standby to a primary
#
# The socket is in FOLDER/socket; libpq reaches it with host=FOLDER/socket.
set -euo pipefail

command=${1:?command}
state=${2:?state file}

bindir=$(pg_config --bindir 2>/dev/null || true)
if [ ! -x "$bindir/initdb" ]; then
  bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
fi
[ -x "$bindir/initdb" ] || { echo "pg_server: no PostgreSQL server found (Debian: apt-get install postgresql)" >&2; exit 1; }

as_server() {
  if [ "$(id -u)" = 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

folder() { cat "$state"; }

pg_ctl_run() { # ARGS...
  local dir; dir=$(folder)
  as_server "$bindir/pg_ctl" -D "$dir/data" -l "$dir/log" -w -t 60 "$@" >/dev/null
}

# A new folder for a server, named in the state file.
new_folder() {
  local dir
  dir=$(mktemp -d /tmp/tilltest-pg.XXXXXX)
  chmod 755 "$dir"
  mkdir -m 755 "$dir/socket"
  mkdir -m 700 "$dir/data"
  if [ "$(id -u)" = 0 ]; then chown postgres: "$dir" "$dir/socket" "$dir/data"; fi
  printf '%s\n' "$dir" >"$state"
}

case $command in
start)
  new_folder
  dir=$(folder)
  as_server "$bindir/initdb" -D "$dir/data" -U tilltest --auth=trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; exit 1; }
  fsync=off
  [ "${3:-}" = durable ] && fsync=on
  cat >>"$dir/data/postgresql.conf" <<CONF
listen_addresses = ''
unix_socket_directories = '$dir/socket'
fsync = $fsync
full_page_writes = $fsync
max_connections = ${PG_MAX_CONNECTIONS:-200}
CONF
  pg_ctl_run start || { cat "$dir/log" >&2; exit 1; }
  ;;
stop)
  pg_ctl_run stop -m "${3:-fast}"
  ;;
start-again)
  pg_ctl_run start || { cat "$(folder)/log" >&2; exit 1; }
  ;;
standby)
  primary=$(cat "${3:?primary state file}")
  if [ -s "$state" ]; then
    pg_ctl_run stop -m immediate 2>/dev/null || true
    dir=$(folder)
    rm -rf "$dir/data"
    mkdir -m 700 "$dir/data"
    if [ "$(id -u)" = 0 ]; then chown postgres: "$dir/data"; fi
  else
    new_folder
    dir=$(folder)
  fi
  as_server "$bindir/pg_basebackup" -D "$dir/data" -R -X stream -c fast -h "$primary/socket" -U tilltest \
    >"$dir/basebackup.log" 2>&1 || { cat "$dir/basebackup.log" >&2; exit 1; }
  # The copy has the primary's settings; its own socket comes after them.
  printf "unix_socket_directories = '%s'\n" "$dir/socket" >>"$dir/data/postgresql.conf"
  pg_ctl_run start || { cat "$dir/log" >&2; exit 1; }
  ;;
promote)
  pg_ctl_run promote
  ;;
remove)
  dir=$(folder)
  pg_ctl_run stop -m immediate 2>/dev/null || true
  rm -rf "$dir" "$state"
  ;;
*)
  echo "pg_server: unknown command $command" >&2
  exit 2
  ;;
esac
