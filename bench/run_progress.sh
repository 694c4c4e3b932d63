#!/usr/bin/env bash
# What the progress line costs: tillstore import of a CSV file of PLUs into
# a new store file, with --progress (its line drawn ten times a second, to
# /dev/null) and with --no-progress (the floor), alternating so that both
# see the same machine, each a child of bench_launch (wall time).  Prints
# the medians and their ratio as Markdown, written also to
# build-bench/results/progress.md.
#
#   bench/run_progress.sh
#   BENCH_PROGRESS_SIZE=100000 BENCH_PROGRESS_REPETITIONS=3 bench/run_progress.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
size=${BENCH_PROGRESS_SIZE:-1000000}
repetitions=${BENCH_PROGRESS_REPETITIONS:-5}
scratch=$build/scratch/progress
results=$build/results
times=$scratch/times.txt

cmake -S "$root" -B "$build" -DTILL_BUILD_BENCH=ON -DTILL_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target tillstore bench_make_data bench_launch >/dev/null
tillstore=$build/tools/tillstore
launch=$build/bench/bench_launch
mkdir -p "$scratch" "$results"
: >"$times"
data=$scratch/plu-$size.csv
[ -f "$data" ] || "$build/bench/bench_make_data" plu-csv "$size" "$data"

for repetition in $(seq "$repetitions"); do
  for option in --no-progress --progress; do
    rm -f "$scratch/store.db"
    "$tillstore" --store "$scratch/store.db" init >/dev/null
    "$launch" 3 "$tillstore" --store "$scratch/store.db" import "$option" plu "$data" \
      3>"$scratch/one" >/dev/null 2>/dev/null
    read -r seconds kib code <"$scratch/one"
    [ "$code" = 0 ] || { echo "run_progress: import $option exited $code" >&2; exit 1; }
    echo "$option $seconds" >>"$times"
    echo "  run $repetition $option: $seconds s" >&2
  done
done

python3 - "$times" "$size" <<'PY' | tee "$results/progress.md"
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    option, seconds = line.split()
    runs.setdefault(option, []).append(float(seconds))
floor, shown = statistics.median(runs["--no-progress"]), statistics.median(runs["--progress"])
print(f"| {int(sys.argv[2]):,} PLUs imported | median s | runs |")
print("|---|---:|---|")
for option, median in (("--no-progress (floor)", floor), ("--progress", shown)):
    each = " ".join(f"{s:.2f}" for s in runs[option.split()[0]])
    print(f"| {option} | {median:.2f} | {each} |")
print(f"\n--progress costs {100 * (shown / floor - 1):+.1f}% of the import.")
PY
