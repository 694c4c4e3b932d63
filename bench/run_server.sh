#!/usr/bin/env bash
# The library on a store in a PostgreSQL database, beside bare libpq: starts
# a throwaway server on a Unix socket (tests/support/pg_server.sh, fsync
# on), makes a store of N PLUs and 1,000 promotions in it, runs server_bench
# and removes the server.
#
#   bench/run_server.sh            N = 10000
#   BENCH_SERVER_PLUS=100000 bench/run_server.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
plus=${BENCH_SERVER_PLUS:-10000}
scratch=$build/scratch
state=$scratch/pg.state

cmake -S "$root" -B "$build" -DTILL_BUILD_BENCH=ON -DTILL_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target server_bench bench_make_data tillstore >/dev/null
mkdir -p "$scratch"

"$root/tests/support/pg_server.sh" start "$state" durable
trap '"$root/tests/support/pg_server.sh" remove "$state"' EXIT
socket=$(cat "$state")/socket
psql -q -h "$socket" -U tilltest -d postgres -c 'CREATE DATABASE bench' >/dev/null
uri="postgresql:///bench?host=$socket&user=tilltest"

"$build/bench/bench_make_data" plu-raw "$plus" "$scratch/server-plu.hex"
"$build/bench/bench_make_data" promo-raw 1000 "$scratch/server-promo.hex"
"$build/tools/tillstore" --store "$uri" init >/dev/null
"$build/tools/tillstore" --store "$uri" import --raw plu "$scratch/server-plu.hex" >/dev/null
"$build/tools/tillstore" --store "$uri" import --raw promotions "$scratch/server-promo.hex" >/dev/null
psql -q -h "$socket" -U tilltest -d bench -c 'VACUUM ANALYZE' >/dev/null

echo "== server store of $plus PLUs" >&2
"$build/bench/server_bench" "$uri" "$plus"
