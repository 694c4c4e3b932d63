#!/usr/bin/env python3
"""Turns the JSON of one bench/run.sh run into the table of results.

usage: report.py RESULTS_DIR   (store-N.json, write-N.json, process.json)
Prints Markdown: times per operation (medians of the repetitions), the
library-to-floor ratios and each target met or missed.
"""
import json
import os
import sys


def medians(path):
    """name -> median aggregate of that benchmark (the run itself if only one)."""
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        data = json.load(f)
    runs, result = {}, {}
    for b in data["benchmarks"]:
        name = b["run_name"]
        if b.get("error_occurred"):
            result[name] = {"error": b.get("error_message", "failed")}
        elif b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median":
            result[name] = b
        elif b.get("run_type") == "iteration":
            runs.setdefault(name, b)
    for name, b in runs.items():
        result.setdefault(name, b)
    return result


def find(results, prefix):
    for name, b in results.items():
        if name.split("/iterations")[0].split("/real_time")[0].split("/manual_time")[0] == prefix:
            return b
    return None


def total_ns(b):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
    return b["real_time"] * scale


def per_item_ns(b):
    if not b or "error" in b or not b.get("items_per_second"):
        return None
    return 1e9 / b["items_per_second"]


def fmt_time(ns):
    if ns is None:
        return "n/a"
    if ns >= 1e9:
        return f"{ns / 1e9:.2f} s"
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} µs"
    return f"{ns:.0f} ns"


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def fmt_ratio(r):
    return "n/a" if r is None else f"{r:.2f}×"


def mark(value, limit):
    if value is None:
        return "n/a"
    return "met" if value <= limit else "**missed**"


SIZES = [1000, 100000, 1000000]
OPERATIONS = [
    ("read_hit", "epluread, existing key", 1.5),
    ("read_miss", "epluread, missing key", 1.5),
    ("walk_next", "eplureadnext walk, per step", 1.5),
    ("walk_prev", "eplureadprev walk, per step", 1.5),
    ("promo_walk", "promreadnext walk of 10,000, per step", 1.5),
    ("write_insert", "epluinsert (durable, fsync)", None),
    ("write_part", "epluwritepart (durable, fsync)", None),
]

WRITES = [("write_insert", "epluinsert"), ("write_part", "epluwritepart")]


def store_table(results_dir, out):
    out.append("| Operation | PLUs | library | floor | ratio | target ≤1.5× | one-cursor scan |")
    out.append("|---|---:|---:|---:|---:|---|---:|")
    per_size = {}
    for size in SIZES:
        results = medians(os.path.join(results_dir, f"store-{size}.json"))
        results.update(medians(os.path.join(results_dir, f"write-{size}.json")))
        for op, title, limit in OPERATIONS:
            turns = find(results, f"{op}/turns")
            if turns and "error" not in turns:  # durable writes, timed in turns
                lib, flo, cur = turns.get("library_ns"), turns.get("floor_ns"), None
            else:
                lib = per_item_ns(find(results, f"{op}/library"))
                flo = per_item_ns(find(results, f"{op}/floor"))
                cur = per_item_ns(find(results, f"{op}/cursor"))
            if lib is None and flo is None:
                continue
            per_size[(op, size)] = lib
            r = ratio(lib, flo)
            target = mark(r, limit) if limit else "(none)"
            out.append(f"| {title} | {size:,} | {fmt_time(lib)} | {fmt_time(flo)} | {fmt_ratio(r)} "
                       f"| {target} | {fmt_time(cur) if cur else ''} |")
    return per_size


def writes_table(results_dir, out):
    """The durable writes: the library journals each; the floor writes the
    record alone, the journaled floor the record and its entry."""
    rows = []
    for size in SIZES:
        results = medians(os.path.join(results_dir, f"write-{size}.json"))
        for op, title in WRITES:
            b = find(results, f"{op}/turns")
            if not b or "error" in b:
                continue
            lib, flo, jflo = b.get("library_ns"), b.get("floor_ns"), b.get("journaled_floor_ns")
            r = ratio(lib, flo)
            rows.append(f"| {title} | {size:,} | {fmt_time(lib)} | {fmt_time(flo)} | {fmt_time(jflo)} "
                        f"| {fmt_ratio(r)} | {mark(r, 1.1)} | {fmt_ratio(ratio(jflo, flo))} |")
    if not rows:
        return
    out.append("")
    out.append("| Durable write | PLUs | library (journaled) | floor (record alone) | journaled floor "
               "| library ÷ floor | target ≤1.1× | journaled floor ÷ floor |")
    out.append("|---|---:|---:|---:|---:|---:|---|---:|")
    out.extend(rows)


def growth_table(per_size, out):
    out.append("")
    out.append("| Operation | 1,000 | 100,000 | 1,000,000 | 1,000,000 ÷ 1,000 | target ≤3× |")
    out.append("|---|---:|---:|---:|---:|---|")
    for op, title, _ in OPERATIONS:
        times = [per_size.get((op, s)) for s in SIZES]
        if all(t is None for t in times):
            continue
        g = ratio(times[2], times[0])
        target = mark(g, 3.0) if op.startswith(("read", "walk")) else "(none)"
        out.append(f"| {title} | " + " | ".join(fmt_time(t) for t in times) + f" | {fmt_ratio(g)} | {target} |")


def process_table(results_dir, out):
    results = medians(os.path.join(results_dir, "process.json"))
    if not results:
        return
    out.append("")
    out.append("| Program run | total | per item | peak memory | floor | ratio | target |")
    out.append("|---|---:|---:|---:|---:|---:|---|")
    floor = find(results, "import/floor")
    floor_ns = total_ns(floor) if floor and "error" not in floor else None
    rows = [
        ("import_raw/tillstore", "tillstore import --raw, 1,000,000 PLUs", "record", True),
        ("import_csv/tillstore", "tillstore import (CSV), 1,000,000 PLUs", "record", True),
        ("import/floor", "floor: one transaction, each record with its journal entry", "record", False),
        ("import/floor_without_journal", "floor without the journal entries", "record", False),
        ("prices/import", "tillstore import of a price file, 1,000,000 PLUs", "record", False),
        ("prices/update", "tillstore import --update of that file: every price changes", "record", False),
        ("prices/parse", "the price file read and parsed, stored nowhere", "record", False),
        ("prices/stray_quote", "tillstore import of it with a stray quote on line 2 (fails)", "record", False),
        ("plutest/reads", "plutest, 100,000 read commands (no terminal)", "command", False),
        ("dealview/marking", "dealview /a, 10,000 promotions, first run (marks)", "record", False),
        ("dealview/marked", "dealview /a, 10,000 promotions, already marked", "record", False),
    ]
    prices = find(results, "prices/import")
    prices_ns = total_ns(prices) if prices and "error" not in prices else None
    parse = find(results, "prices/parse")
    parse_ns = total_ns(parse) if parse and "error" not in parse else None
    for name, title, unit, vs_floor in rows:
        b = find(results, name)
        if not b:
            continue
        if "error" in b:
            out.append(f"| {title} | failed: {b['error']} | | | | | |")
            continue
        total = total_ns(b)
        peak = b.get("peak_MiB")
        peak_text = f"{peak:.1f} MiB" if peak else ""
        r = ratio(total, floor_ns) if vs_floor else None
        if vs_floor:
            target = "≤2×: " + mark(r, 2.0)
        elif name == "prices/update" and prices_ns:
            target = f"≤2× of the import: {fmt_ratio(ratio(total, prices_ns))}, " + mark(ratio(total, prices_ns), 2.0)
        elif name == "prices/stray_quote" and parse_ns:
            target = f"≤2× of the parse: {fmt_ratio(ratio(total, parse_ns))}, " + mark(ratio(total, parse_ns), 2.0)
        elif name.startswith(("plutest", "dealview")):
            target = "<8 MiB: " + ("met" if peak and peak < 8 else "**missed**")
        else:
            target = ""
        out.append(f"| {title} | {fmt_time(total)} | {fmt_time(per_item_ns(b))}/{unit} | {peak_text} "
                   f"| {fmt_time(floor_ns) if vs_floor else ''} | {fmt_ratio(r) if vs_floor else ''} | {target} |")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = []
    per_size = store_table(sys.argv[1], out)
    writes_table(sys.argv[1], out)
    growth_table(per_size, out)
    process_table(sys.argv[1], out)
    print("\n".join(out))


if __name__ == "__main__":
    main()
