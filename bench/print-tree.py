#!/usr/bin/env python3
"""Prints the rows of the tree benchmarks (halvix-bench-tree) in the format
of print-table.py's table.

    print-tree.py SPEED.json HEAP.json

Each JSON maps a row to each side's value per repetition, in the order the
repetitions ran (the sides of one repetition ran side by side, in a rotated
order). A row gives each side's median, the median of the repetitions'
ratios, the target and whether it was met, and the lowest and highest
ratio of one repetition.
"""
import json
import statistics
import sys

NAMES = {"sdbus": "sd-bus client", "gio": "GDBusObjectManagerClient", "lean": "lean mode"}
# row, label, unit, {baseline: (comparison, bound)}
ROWS = [
    ("added_us_per_object/1", "tree: InterfacesAdded to added callback, per object, burst of 1",
     "us", {"sdbus": ("<=", 1.50), "gio": ("<", 1.00)}),
    ("added_us_per_object/1000", "tree: InterfacesAdded to added callback, per object, burst of 1,000",
     "us", {"sdbus": ("<=", 1.50), "gio": ("<", 1.00)}),
    ("added_us_per_object/10000", "tree: InterfacesAdded to added callback, per object, burst of 10,000",
     "us", {"sdbus": ("<=", 1.50), "gio": ("<", 1.00)}),
    ("sync_ms/1000", "tree: sync of 1,000 objects, name acquired to last added",
     "ms", {"sdbus": ("<=", 1.50), "gio": ("<", 1.00)}),
    ("sync_ms/10000", "tree: sync of 10,000 objects, name acquired to last added",
     "ms", {"sdbus": ("<=", 1.50), "gio": ("<", 1.00)}),
    ("heap_bytes_per_object/10000", "tree: heap per followed object, 10,000 objects",
     "B", {"gio": ("<=", 1.10), "sdbus": None}),
    ("match_rules/10000", "tree: match rules held with 10,000 objects",
     "", {"sdbus": None, "gio": None}),
]


def fmt(value, unit):
    if value >= 100:
        text = f"{value:,.0f}"
    elif value >= 10:
        text = f"{value:.1f}"
    else:
        text = f"{value:.2f}"
    return f"{text} {unit}".strip()


def print_rows(sides, lib, label, unit, baselines):
    for base, target in baselines.items():
        if base not in sides:
            continue
        other = sides[base]
        ratios = [a / b for a, b in zip(lib, other) if b]
        ratio = statistics.median(ratios) if ratios else None
        if target is None or ratio is None:
            shown, verdict = "—", "—"
        else:
            op, bound = target
            shown = f"{op.replace('<=', '≤')} {bound:.2f}"
            ok = ratio <= bound if op == "<=" else ratio < bound
            verdict = "met" if ok else "MISSED"
        spread = f"{min(ratios):.2f}–{max(ratios):.2f}" if ratios else "—"
        print(f"| {label} vs {NAMES[base]} | {fmt(statistics.median(lib), unit)} | "
              f"{fmt(statistics.median(other), unit)} | "
              f"{ratio:.3f} | {shown} | {verdict} | {spread} |" if ratio is not None else
              f"| {label} vs {NAMES[base]} | {fmt(statistics.median(lib), unit)} | "
              f"{fmt(statistics.median(other), unit)} | — | — | — | — |")


def main(argv):
    data = {}
    for path in argv[1:3]:
        try:
            with open(path) as f:
                data.update(json.load(f))
        except FileNotFoundError:
            pass
    print("| benchmark | library | baseline | ratio | target | verdict | ratio per repetition |")
    print("|---|---:|---:|---:|---|---|---|")
    # Lean mode's rows carry the targets; the default mode's are shown beside
    # the same peers, and beside lean mode, without one.
    for row, label, unit, baselines in ROWS:
        sides = data.get(row)
        if sides and "library-default" in sides and "library" in sides:
            sides = dict(sides, lean=sides["library"])
        for mine, prefix, targets in (("library", "", baselines),
                                      ("library-default", "default mode, ",
                                       {base: None for base in list(baselines) + ["lean"]})):
            if sides and mine in sides:
                print_rows(sides, sides[mine], prefix + label, unit, targets)


if __name__ == "__main__":
    main(sys.argv)
