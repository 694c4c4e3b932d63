#!/usr/bin/env bash
# Builds the benchmarks, makes the test stores (once: they are kept in
# build-bench/stores), runs every benchmark and prints the table of results.
#
#   bench/run.sh                 everything (6 minutes on 2 cores the first time, 4 after)
#   BENCH_REPETITIONS=3 bench/run.sh
#   BENCH_SIZES="1000 100000" bench/run.sh
#
# Results: build-bench/results/*.json (Google Benchmark) and results.md.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
stores=$build/stores
results=$build/results
scratch=$build/scratch
sizes=${BENCH_SIZES:-"1000 100000 1000000"}
reps=${BENCH_REPETITIONS:-5}
import_size=1000000
promotions=10000
plutest_reads=100000

cmake -S "$root" -B "$build" -DTILL_BUILD_BENCH=ON -DTILL_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target store_bench process_bench bench_launch bench_make_data layout_bench tillstore plutest dealview >/dev/null

make_data=$build/bench/bench_make_data
tillstore=$build/tools/tillstore
mkdir -p "$stores" "$results" "$scratch"

# An input file, made when missing.
input() { # KIND COUNT... FILE
  local file=${*: -1}
  [ -s "$file" ] && return
  "$make_data" "${@:1:$#-1}" "$file.tmp"
  mv "$file.tmp" "$file"
}

# The store of N PLUs and the promotions, made through tillstore's raw
# import; only a complete store is kept.
store() { # N
  local db=$stores/plu-$1.db
  [ -s "$db" ] && return
  echo "making the store of $1 PLUs" >&2
  input plu-raw "$1" "$stores/plu-$1.hex"
  rm -f "$db.tmp" "$db.tmp-wal" "$db.tmp-shm"
  "$tillstore" --store "$db.tmp" init >/dev/null
  "$tillstore" --store "$db.tmp" import --raw plu "$stores/plu-$1.hex" >/dev/null
  "$tillstore" --store "$db.tmp" import --raw promotions "$stores/promo-$promotions.hex" >/dev/null
  mv "$db.tmp" "$db"
}

input promo-raw $promotions "$stores/promo-$promotions.hex"
# dealview runs on the 1,000-PLU store, plutest on the import-sized one.
for n in $sizes 1000 $import_size; do store "$n"; done
input plu-csv $import_size "$stores/plu-$import_size.csv"
input plu-prices $import_size "$stores/prices-$import_size.csv"
input plu-prices-stray $import_size "$stores/prices-stray-$import_size.csv"
input plutest $import_size $plutest_reads "$stores/plutest-$plutest_reads.txt"

common=(--benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true
        --benchmark_report_aggregates_only=true --benchmark_format=console)

for n in $sizes; do
  echo "== reads and walks, $n PLUs" >&2
  TILLLINK_STORE=$stores/plu-$n.db "$build/bench/store_bench" "${common[@]}" \
    --benchmark_filter='^(read|walk|promo)' --benchmark_out="$results/store-$n.json" >&2
  # The writes change the store: they run on a copy.
  echo "== durable writes, $n PLUs" >&2
  rm -f "$scratch/write.db" "$scratch/write.db-wal" "$scratch/write.db-shm"
  cp "$stores/plu-$n.db" "$scratch/write.db"
  TILLLINK_STORE=$scratch/write.db "$build/bench/store_bench" "${common[@]}" \
    --benchmark_repetitions=3 --benchmark_filter='^write' --benchmark_out="$results/write-$n.json" >&2
  rm -f "$scratch/write.db" "$scratch/write.db-wal" "$scratch/write.db-shm"
done

echo "== import, plutest and dealview" >&2
"$build/bench/process_bench" "${common[@]}" --benchmark_repetitions=3 --benchmark_out="$results/process.json" \
  --scratch="$scratch" \
  --tillstore="$tillstore" --import-plus=$import_size \
  --import-raw="$stores/plu-$import_size.hex" --import-csv="$stores/plu-$import_size.csv" \
  --prices="$stores/prices-$import_size.csv" --prices-store="$stores/plu-$import_size.db" \
  --prices-stray="$stores/prices-stray-$import_size.csv" \
  --plutest="$build/plutest/plutest" --plutest-store="$stores/plu-$import_size.db" \
  --plutest-script="$stores/plutest-$plutest_reads.txt" --plutest-reads=$plutest_reads \
  --dealview="$build/dealview/dealview" --dealview-store="$stores/plu-1000.db" >&2

python3 "$root/bench/report.py" "$results" | tee "$results/results.md"
