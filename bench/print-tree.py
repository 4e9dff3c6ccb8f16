#!/usr/bin/env python3
"""Prints the rows of the tree benchmarks (halvix-bench-tree) in the format
of print-table.py's table, then a table of every client's medians.

    print-tree.py SPEED.json HEAP.json [LIMITS.json]

Each JSON maps a row to each side's value per repetition, in the order the
repetitions ran (the sides of one repetition ran side by side, in a rotated
order). A row gives each side's median, the median of the repetitions'
ratios, the target and whether it was met, and the lowest and highest
ratio of one repetition. A missing file leaves its rows out.
"""
import json
import statistics
import sys

NAMES = {"sdbus": "sd-bus client", "gio": "GDBusObjectManagerClient", "lean": "lean mode",
         "gdbus": "GDBus by hand", "follow": "follow_objects"}
# Columns of the medians' table, in order.
CLIENTS = [("library", "library"), ("library-default", "library, default mode"),
           ("library-full", "full"), ("library-full-default", "full, default mode"),
           ("sdbus", "sd-bus"), ("gdbus", "GDBus by hand"), ("gio", "GDBusObjectManagerClient")]
# row, label, unit, {baseline: (comparison, bound)} for lean follow_objects
ROWS = [
    ("added_us_per_object/1", "tree: InterfacesAdded to added callback, per object, burst of 1",
     "us", {"sdbus": ("<=", 1.50), "gio": ("<", 1.00)}),
    ("added_us_per_object/1000", "tree: InterfacesAdded to added callback, per object, burst of 1,000",
     "us", {"sdbus": ("<=", 1.50), "gio": ("<", 1.00)}),
    ("added_us_per_object/10000", "tree: InterfacesAdded to added callback, per object, burst of 10,000",
     "us", {"sdbus": ("<=", 1.50), "gio": ("<", 1.00)}),
    ("sync_ms/1", "tree: sync of 1 object, name acquired to last added",
     "ms", {"sdbus": None, "gio": None}),
    ("sync_ms/1000", "tree: sync of 1,000 objects, name acquired to last added",
     "ms", {"sdbus": ("<=", 1.50), "gio": ("<", 1.00)}),
    ("sync_ms/10000", "tree: sync of 10,000 objects, name acquired to last added",
     "ms", {"sdbus": ("<=", 1.50), "gio": ("<", 1.00)}),
    ("heap_bytes_per_object/10000", "tree: heap per followed object, 10,000 objects",
     "B", {"gio": ("<=", 1.10), "sdbus": None}),
    ("match_rules/10000", "tree: match rules held with 10,000 objects",
     "", {"sdbus": None, "gio": None}),
    ("signal_us_per_object/10000", "tree: one signal from each of 10,000 objects, rate",
     "k/s", {"sdbus": None, "gio": None}),
]
# Targets of follow_objects_full's rows (both proxy modes); rows not named
# here are shown beside the same peers without one.
FULL_TARGETS = {
    "heap_bytes_per_object/10000": {"gio": ("<", 0.50)},
    "signal_us_per_object/10000": {"gdbus": (">=", 1.00)},
    "match_rules/10000": {"abs": ("<=", 6)},
    "limits_signals_received/10000": {"abs": (">=", 10000)},
}
LIMIT_ROWS = [
    ("limits_objects_added/10000", "tree, stock bus limits: objects followed of 10,000", ""),
    ("limits_signals_received/10000", "tree, stock bus limits: signals received of 10,000 sent", ""),
    ("limits_match_rules/10000", "tree, stock bus limits: match rules held with 10,000 objects", ""),
]


def as_shown(row, values):
    """Times per signal are shown as rates (thousands a second)."""
    if row.startswith("signal_us_per_object"):
        return [1000.0 / v if v else 0.0 for v in values]
    return values


def fmt(value, unit):
    if value >= 100:
        text = f"{value:,.0f}"
    elif value >= 10:
        text = f"{value:.1f}"
    else:
        text = f"{value:.2f}"
    return f"{text} {unit}".strip()


def passes(op, value, bound):
    return {"<=": value <= bound, "<": value < bound, ">=": value >= bound}[op]


def print_rows(sides, mine, label, unit, baselines):
    lib = sides[mine]
    for base, target in baselines.items():
        if base == "abs":
            op, bound = target
            value = statistics.median(lib)
            verdict = "met" if all(passes(op, v, bound) for v in lib) else "MISSED"
            shown = f"{op.replace('<=', '≤').replace('>=', '≥')} {bound:,}"
            print(f"| {label} | {fmt(value, unit)} | — | — | {shown} | {verdict} | "
                  f"{fmt(min(lib), unit)}–{fmt(max(lib), unit)} |")
            continue
        if base not in sides:
            continue
        other = sides[base]
        ratios = [a / b for a, b in zip(lib, other) if b]
        if not ratios:
            print(f"| {label} vs {NAMES[base]} | {fmt(statistics.median(lib), unit)} | "
                  f"{fmt(statistics.median(other), unit)} | — | — | — | — |")
            continue
        ratio = statistics.median(ratios)
        if target is None:
            shown, verdict = "—", "—"
        else:
            op, bound = target
            shown = f"{op.replace('<=', '≤').replace('>=', '≥')} {bound:.2f}"
            verdict = "met" if passes(op, ratio, bound) else "MISSED"
        print(f"| {label} vs {NAMES[base]} | {fmt(statistics.median(lib), unit)} | "
              f"{fmt(statistics.median(other), unit)} | "
              f"{ratio:.3f} | {shown} | {verdict} | {min(ratios):.2f}–{max(ratios):.2f} |")


def main(argv):
    data = {}
    for path in argv[1:4]:
        try:
            with open(path) as f:
                data.update(json.load(f))
        except FileNotFoundError:
            pass
    print("| benchmark | library | baseline | ratio | target | verdict | ratio per repetition |")
    print("|---|---:|---:|---:|---|---|---|")
    # Lean mode's rows carry the targets; the default mode's are shown beside
    # the same peers, and beside lean mode, without one. follow_objects_full()
    # in each mode is shown beside the peers and beside follow_objects() in
    # the same mode.
    for row, label, unit, baselines in ROWS + [(r, l, u, {}) for r, l, u in LIMIT_ROWS]:
        sides = data.get(row)
        if not sides:
            continue
        sides = {side: as_shown(row, values) for side, values in sides.items()}
        peers = [p for p in ("sdbus", "gdbus", "gio") if p in sides]
        full_targets = FULL_TARGETS.get(row, {})
        if row.startswith("limits_"):
            variants = [(c, name + ", ") for c, name in CLIENTS if c in sides]
            for mine, prefix in variants:
                targets = full_targets if mine.startswith("library-full") else {}
                if targets:
                    print_rows(sides, mine, prefix + label, unit, targets)
                else:
                    print(f"| {prefix + label} | {fmt(statistics.median(sides[mine]), unit)} | — | — "
                          f"| — | — | — |")
            continue
        if "library" in sides:
            sides["lean"] = sides["library"]
            sides["follow"] = sides["library"]
        if "library" in sides:
            print_rows(sides, "library", label, unit,
                       dict(baselines, **{b: None for b in peers if b not in baselines}))
        if "library-default" in sides:
            print_rows(sides, "library-default", "default mode, " + label, unit,
                       {b: None for b in list(baselines) + ["lean"] if b in sides})
        for mine, prefix, follow in (("library-full", "full, ", "library"),
                                     ("library-full-default", "full, default mode, ",
                                      "library-default")):
            if mine not in sides:
                continue
            targets = {b: full_targets.get(b) for b in peers}
            if "abs" in full_targets:
                targets = {"abs": full_targets["abs"], **{b: None for b in peers}}
            if follow in sides:
                sides["follow"] = sides[follow]
                targets["follow"] = None
            print_rows(sides, mine, prefix + label, unit, targets)

    # Every client's medians, side by side.
    present = [(c, name) for c, name in CLIENTS
               if any(c in (data.get(r) or {}) for r, *_ in ROWS + LIMIT_ROWS)]
    if not present:
        return
    print()
    print("| benchmark | " + " | ".join(name for _, name in present) + " |")
    print("|---|" + "---:|" * len(present))
    for row, label, unit, *_ in ROWS + LIMIT_ROWS:
        sides = data.get(row)
        if not sides:
            continue
        cells = [fmt(statistics.median(as_shown(row, sides[c])), unit) if c in sides else "—"
                 for c, _ in present]
        print(f"| {label} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main(sys.argv)
