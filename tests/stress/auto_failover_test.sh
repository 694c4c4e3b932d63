#!/usr/bin/env bash
# Automatic failover with pg_auto_failover (Debian's pg-auto-failover-cli and
# postgresql-15-auto-failover): makes a formation of a monitor and two nodes
# on this machine (localhost, ports PORT to PORT+2), makes a store through
# the URI `pg_autoctl show uri` gives, runs failover_writer against it for
# SECONDS and has the monitor fail over (`pg_autoctl perform failover`)
# part way.  Passes when the till saw only 0 and 15, lost no acknowledged
# insert, and the store checks sound; prints what the till saw.  Skipped
# (exit 77) when pg_autoctl is not installed.
#
#   auto_failover_test.sh WRITER TILLSTORE [SECONDS [PORT]]
set -euo pipefail

writer=${1:?failover_writer}
tillstore=${2:?tillstore}
seconds=${3:-30}
port=${4:-54310}

command -v pg_autoctl >/dev/null || { echo "pg_autoctl is not installed: skipped"; exit 77; }
bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
export PATH=$bindir:$PATH

base=$(mktemp -d /tmp/tilltest-paf.XXXXXX)
chmod 755 "$base"
# pg_autoctl and PostgreSQL refuse to run as root: as root they run as the
# user postgres.
as_server() {
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- env PATH="$PATH" "$@"; else "$@"; fi
}
[ "$(id -u)" = 0 ] && chown postgres: "$base"
stop_all() {
  for node in node2 node1 monitor; do
    as_server pg_autoctl stop --pgdata "$base/$node" --immediate >/dev/null 2>&1 || true
  done
  sleep 1
  pkill -f "pg_autoctl.*$base" 2>/dev/null || true
  rm -rf "$base"
}
trap stop_all EXIT
show() { as_server pg_autoctl show state --pgdata "$base/monitor" 2>/dev/null; }

monitor="postgresql://autoctl_node@localhost:$port/pg_auto_failover?sslmode=disable"
as_server pg_autoctl create monitor --pgdata "$base/monitor" --pgport "$port" --hostname localhost \
  --auth trust --no-ssl >"$base/monitor.log" 2>&1
as_server pg_autoctl run --pgdata "$base/monitor" >>"$base/monitor.log" 2>&1 &
for node in 1 2; do
  as_server pg_autoctl create postgres --pgdata "$base/node$node" --pgport $((port + node)) --hostname localhost \
    --name "node$node" --dbname shop --auth trust --no-ssl --monitor "$monitor" >"$base/node$node.log" 2>&1
  as_server pg_autoctl run --pgdata "$base/node$node" >>"$base/node$node.log" 2>&1 &
done
started=$SECONDS
until show | grep -q ' primary' && show | grep -q ' secondary'; do
  if [ $((SECONDS - started)) -ge 240 ]; then
    show; cat "$base"/*.log >&2; echo "the formation did not form in 240 s" >&2; exit 1
  fi
  sleep 1
done
echo "formed in $((SECONDS - started)) s"
show
uri="$(as_server pg_autoctl show uri --pgdata "$base/monitor" --formation default)&user=postgres"
echo "URI: $uri"

"$tillstore" --store "$uri" init
TILLLINK_STORE=$uri "$writer" "$seconds" >"$base/writer.out" 2>"$base/writer.err" &
till=$!
sleep $((seconds / 3))
failover_at=$SECONDS
as_server pg_autoctl perform failover --pgdata "$base/monitor" --formation default --group 0 >/dev/null 2>&1
echo "pg_autoctl perform failover returned after $((SECONDS - failover_at)) s"
status=0
wait "$till" || status=$?
show
cat "$base/writer.out"
echo "the till said:"
cat "$base/writer.err"
[ "$status" = 0 ] || { echo "the till saw another status or lost an insert" >&2; exit 1; }
grep -q '^status 15' "$base/writer.out" || echo "(no call failed: the switch fell between two calls)"
"$tillstore" --store "$uri" check
