#!/usr/bin/env python3
"""Merges the sweep tables of several `vorin_compare search|auto` runs on one dataset: for every
index and setting the fastest run counts (precision is the same in every run, which is checked).
Prints the merged table and the summary against the targets.

    python3 bench/best_of.py run1.txt run2.txt ...
"""
import sys

rows = {}  # (index, setting) -> fields
order = []
for path in sys.argv[1:]:
    for line in open(path):
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) not in (7, 8) or not cells[-1].replace(".", "").isdigit():
            continue
        if cells[0] in ("index", "dataset") or cells[0].startswith("-"):
            continue
        index, setting, build, mem, heap = cells[:5]
        p10 = float(cells[5])
        p1 = float(cells[6]) if len(cells) == 8 else None
        qps = float(cells[-1])
        key = (index, setting)
        if key not in rows:
            order.append(key)
            rows[key] = dict(build=float(build), mem=mem, heap=heap, p10=p10, p1=p1, qps=qps)
            continue
        r = rows[key]
        if abs(r["p10"] - p10) > 1e-9:
            print(f"warning: {index} {setting}: precision {r['p10']} in one run, {p10} in another",
                  file=sys.stderr)
        r["qps"] = max(r["qps"], qps)
        r["build"] = min(r["build"], float(build))
        if r["p1"] is None:
            r["p1"] = p1

print("| index | setting | build s (best) | usedMemory MiB | heap growth MiB | P@10 | P@1 | "
      "queries/s (best) |")
print("|---|---|--:|--:|--:|--:|--:|--:|")
for key in order:
    r = rows[key]
    p1 = "-" if r["p1"] is None else f"{r['p1']:.3f}"
    print(f"| {key[0]} | {key[1]} | {r['build']:.3f} | {r['mem']} | {r['heap']} | {r['p10']:.3f} | "
          f"{p1} | {r['qps']:.0f} |")


def fastest(prefix, target):
    best = None
    for key in order:
        r = rows[key]
        if not key[0].startswith(prefix) or r["p10"] < target or key[0] == "linear":
            continue
        if best is None or r["qps"] > rows[best]["qps"]:
            best = key
    return best


def qps(index, setting_start):
    for key in order:
        if key[0] == index and key[1].startswith(setting_start):
            return rows[key]["qps"]
    return 0.0


lin, flat = qps("linear", "float"), qps("faiss IndexFlatL2", "one")
print()
if flat:
    print(f"linear scan {lin:.1f} q/s, FAISS IndexFlatL2 one query at a time {flat:.1f} q/s: "
          f"ratio {lin / flat:.2f} (target >= 4)")
print()
print("| P@10 >= | fastest of ours | P@10 | q/s | FAISS IndexIVFFlat | P@10 | q/s | hnswlib | P@10 "
      "| q/s | ours / IVF |")
print("|---|---|--:|--:|---|--:|--:|---|--:|--:|--:|")
for target in (0.8, 0.9, 0.95):
    cells = []
    found = []
    for prefix in (("kmeans", "kdtree"), ("faiss IndexIVFFlat",), ("hnswlib",)):
        cands = [fastest(p, target) for p in prefix]
        cands = [c for c in cands if c]
        best = max(cands, key=lambda c: rows[c]["qps"]) if cands else None
        found.append(best)
        cells.append("- | - | -" if best is None else
                     f"{best[0]} {best[1]} | {rows[best]['p10']:.3f} | {rows[best]['qps']:.0f}")
    ratio = (f"{rows[found[0]]['qps'] / rows[found[1]]['qps']:.2f}" if found[0] and found[1]
             else "-")
    print(f"| {target:.2f} | " + " | ".join(cells) + f" | {ratio} |")
