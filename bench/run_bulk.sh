#!/usr/bin/env bash
# tillstore's bulk writes to a server store beside their floor, in one run:
# starts a throwaway PostgreSQL server on a Unix socket
# (tests/support/pg_server.sh, fsync on) and, for each size, times
#   floor        psql -1 with \copy of the records into plu and of their
#                journal entries (each holding its record) into journal, in
#                a store made by tillstore init
#   records alone  the same without the journal entries
#   import csv   tillstore import plu FILE.csv into a new store
#   import raw   tillstore import --raw plu FILE.hex into a new store
#   copy         tillstore copy of a file store holding the same records
#                (and their journal) to a new database
#   update       tillstore import --update of a price file changing every
#                price, onto the store "import csv" made
#   delete       tillstore delete of every PLU, from the same store
# each a child of bench_launch (wall time, peak memory).  Before each the
# database is settled (VACUUM ANALYZE, then CHECKPOINT), as a shop's is by
# the time its next job comes: no job pays for the last one's writes or
# its autovacuum.  Prints the
# medians as Markdown, written also to build-bench/results/bulk.md.
#
#   bench/run_bulk.sh
#   BENCH_BULK_SIZES="100000" BENCH_BULK_REPETITIONS=1 bench/run_bulk.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
sizes=${BENCH_BULK_SIZES:-100000 1000000}
repetitions=${BENCH_BULK_REPETITIONS:-3}
scratch=$build/scratch/bulk
state=$scratch/pg.state
results=$build/results
times=$scratch/times.txt

cmake -S "$root" -B "$build" -DTILL_BUILD_BENCH=ON -DTILL_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target tillstore bench_make_data bench_launch >/dev/null
tillstore=$build/tools/tillstore
launch=$build/bench/bench_launch
make_data=$build/bench/bench_make_data
mkdir -p "$scratch" "$results"
: >"$times"

"$root/tests/support/pg_server.sh" start "$state" durable
trap '"$root/tests/support/pg_server.sh" remove "$state"' EXIT
socket=$(cat "$state")/socket
psql=$(command -v psql) # bench_launch takes a path
admin() { PGOPTIONS='-c client_min_messages=warning' "$psql" -q -X -h "$socket" -U tilltest -d postgres -v ON_ERROR_STOP=1 -c "$1" >/dev/null; }
wal_position() { "$psql" -At -X -h "$socket" -U tilltest -d postgres -c 'SELECT pg_current_wal_lsn()'; }
uri_of() { echo "postgresql:///$1?host=$socket&user=tilltest"; }
new_database() { admin "DROP DATABASE IF EXISTS $1"; admin "CREATE DATABASE $1"; }

# Runs a job on a database under bench_launch and keeps "size job seconds
# KiB WAL-bytes".
timed() {
  local size=$1 job=$2 database=$3
  shift 3
  PGOPTIONS='-c client_min_messages=warning' "$psql" -q -X -h "$socket" -U tilltest -d "$database" \
    -c 'VACUUM ANALYZE' >/dev/null
  admin CHECKPOINT
  local wal_before wal_after
  wal_before=$(wal_position)
  if ! "$launch" 3 "$@" 3>"$scratch/one" >/dev/null 2>"$scratch/err"; then
    echo "run_bulk: $job at $size failed:" >&2
    cat "$scratch/err" >&2
    exit 1
  fi
  read -r seconds kib code <"$scratch/one"
  if [ "$code" != 0 ]; then
    echo "run_bulk: $job at $size exited $code:" >&2
    cat "$scratch/err" >&2
    exit 1
  fi
  wal_after=$(wal_position)
  local wal
  wal=$("$psql" -At -X -h "$socket" -U tilltest -d postgres -c "SELECT pg_wal_lsn_diff('$wal_after', '$wal_before')")
  echo "$size $job $seconds $kib $wal" >>"$times"
  echo "  $job: $seconds s, $kib KiB, $wal bytes of WAL" >&2
}

for size in $sizes; do
  data=$scratch/$size
  mkdir -p "$data"
  [ -f "$data/plu.csv" ] || "$make_data" plu-csv "$size" "$data/plu.csv"
  [ -f "$data/plu.hex" ] || "$make_data" plu-raw "$size" "$data/plu.hex"
  [ -f "$data/prices.csv" ] || "$make_data" plu-prices "$size" "$data/prices.csv"
  [ -f "$data/numbers.csv" ] || "$make_data" plu-numbers "$size" "$data/numbers.csv"
  [ -f "$data/journal.copy" ] ||
    "$make_data" plu-copy "$size" "$data/plu.copy" "$data/journal.copy" "$data/plu.csv"
  if [ ! -f "$data/store.db" ]; then
    "$tillstore" --store "$data/store.db" init >/dev/null
    "$tillstore" --store "$data/store.db" import plu "$data/plu.csv" >/dev/null
  fi
  printf '\\copy plu (key, record) FROM %s\n\\copy journal (source, kind, key, after) FROM %s\n' \
    "'$data/plu.copy'" "'$data/journal.copy'" >"$data/floor.sql"
  printf '\\copy plu (key, record) FROM %s\n' "'$data/plu.copy'" >"$data/records.sql"

  for repetition in $(seq "$repetitions"); do
    echo "== $size PLUs, run $repetition" >&2
    new_database bulk_floor
    "$tillstore" --store "$(uri_of bulk_floor)" init >/dev/null
    timed "$size" floor bulk_floor "$psql" -q -X -1 -v ON_ERROR_STOP=1 -h "$socket" -U tilltest -d bulk_floor -f "$data/floor.sql"
    admin "DROP DATABASE bulk_floor"

    new_database bulk_records
    "$tillstore" --store "$(uri_of bulk_records)" init >/dev/null
    timed "$size" "records alone" bulk_records "$psql" -q -X -1 -v ON_ERROR_STOP=1 -h "$socket" -U tilltest -d bulk_records -f "$data/records.sql"
    admin "DROP DATABASE bulk_records"

    new_database bulk_import
    "$tillstore" --store "$(uri_of bulk_import)" init >/dev/null
    timed "$size" "import csv" bulk_import "$tillstore" --store "$(uri_of bulk_import)" import plu "$data/plu.csv"
    timed "$size" update bulk_import "$tillstore" --store "$(uri_of bulk_import)" import --update plu "$data/prices.csv"
    timed "$size" delete bulk_import "$tillstore" --store "$(uri_of bulk_import)" delete plu "$data/numbers.csv"
    admin "DROP DATABASE bulk_import"

    new_database bulk_raw
    "$tillstore" --store "$(uri_of bulk_raw)" init >/dev/null
    timed "$size" "import raw" bulk_raw "$tillstore" --store "$(uri_of bulk_raw)" import --raw plu "$data/plu.hex"
    admin "DROP DATABASE bulk_raw"

    new_database bulk_copy
    timed "$size" copy bulk_copy "$tillstore" --store "$data/store.db" copy "$(uri_of bulk_copy)"
    admin "DROP DATABASE bulk_copy"
  done
done

python3 - "$times" <<'PY' | tee "$results/bulk.md"
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    size, rest = line.split(" ", 1)
    job, seconds, kib, wal = rest.rsplit(" ", 3)
    runs.setdefault((int(size), job), []).append((float(seconds), int(kib), int(float(wal))))
def median(size, job):
    return statistics.median(s for s, _, _ in runs[(size, job)])
print("| PLUs | job | median s | runs | × floor | × records alone | × import csv | peak MiB | WAL MiB |")
print("|---:|---|---:|---|---:|---:|---:|---:|---:|")
for size in sorted({size for size, _ in runs}):
    floor, alone, imported = median(size, "floor"), median(size, "records alone"), median(size, "import csv")
    for job in ("floor", "records alone", "import csv", "import raw", "copy", "update", "delete"):
        times = runs[(size, job)]
        m = median(size, job)
        peak = max(k for _, k, _ in times) / 1024
        wal = statistics.median(w for _, _, w in times) / 2**20
        each = " ".join(f"{s:.2f}" for s, _, _ in times)
        print(f"| {size:,} | {job} | {m:.2f} | {each} | {m / floor:.2f}× | {m / alone:.2f}× | {m / imported:.2f}× | {peak:.1f} "
              f"| {wal:,.0f} |")
PY
