#!/usr/bin/env python3
"""Prints the benchmark table from Google Benchmark's JSON output.

    print-table.py SPEED.json HEAP.json SCALE.json [COMPILE.json]

Each benchmark runs the library and its baseline side by side and reports
the median of each as its "library" and "baseline" counters. A row shows
the median of each over the repetitions; the median of the repetitions'
ratios (each from figures taken side by side); the target and whether it
was met; and the lowest and highest ratio of a single repetition.
A verdict is information, never an exit status. SCALE.json, from
halvix-bench-scale-limit, gives the signal ceilings and the wire counts
printed after the table.
"""
import json
import statistics
import sys


def short_name(run_name):
    """BM_Appearance/1000/iterations:1 -> BM_Appearance/1000."""
    keep = [part for part in run_name.split("/")
            if not part.startswith(("iterations:", "min_time:", "repeats:"))
            and part not in ("manual_time", "real_time")]
    return "/".join(keep)


def load_runs(path):
    """Benchmark name -> its repetitions' runs; failed runs kept apart."""
    with open(path) as f:
        data = json.load(f)
    runs, errors = {}, {}
    for b in data.get("benchmarks", []):
        if b.get("run_type") != "iteration":
            continue
        name = short_name(b["run_name"])
        if b.get("error_occurred"):
            errors.setdefault(name, []).append(b.get("error_message", "error"))
            continue
        runs.setdefault(name, []).append(b)
    return runs, errors


class Figures:
    """Medians over repetitions of the counters of paired benchmarks."""

    def __init__(self, *paths):
        self.runs, self.errors = {}, {}
        for path in paths:
            runs, errors = load_runs(path)
            self.runs.update(runs)
            self.errors.update(errors)

    def median(self, name, counter):
        values = [r[counter] for r in self.runs.get(name, []) if counter in r]
        return statistics.median(values) if values else None

    def total(self, name, counter):
        values = [r[counter] for r in self.runs.get(name, []) if counter in r]
        return sum(values) if values else None

    def ratios(self, name, lib, base):
        return [r[lib] / r[base] for r in self.runs.get(name, [])
                if lib in r and base in r and r[base]]

    def median_ratio(self, name, lib, base):
        ratios = self.ratios(name, lib, base)
        return statistics.median(ratios) if ratios else None

    def ratio_range(self, name, lib, base):
        ratios = self.ratios(name, lib, base)
        return (min(ratios), max(ratios)) if ratios else None

    def repetitions(self, name):
        return len(self.runs.get(name, []))


def fmt(value, unit):
    if value is None:
        return "n/a"
    if unit == "events/s":
        return f"{value / 1000:.1f} k/s"
    if unit == "B":
        return f"{value:,.0f} B"
    if abs(value) >= 100:
        return f"{value:,.0f} {unit}"
    if abs(value) >= 10:
        return f"{value:.1f} {unit}"
    return f"{value:.2f} {unit}"


def verdict(ratio, target):
    if ratio is None:
        return "no figure"
    kind, *limits = target
    if kind == "info":
        return "—"
    if kind == "le":
        return "met" if ratio <= limits[0] else "MISSED"
    if kind == "ge":
        return "met" if ratio >= limits[0] else "MISSED"
    low, high = limits
    return "met" if low <= ratio <= high else "MISSED"


def target_text(target):
    kind, *limits = target
    return {"info": "—", "le": f"≤ {limits[0]:.2f}" if limits else "",
            "ge": f"≥ {limits[0]:.2f}" if limits else "",
            "between": f"{limits[0]:.2f}–{limits[1]:.2f}" if len(limits) == 2 else ""}[kind]


def rows(fig):
    """(label, library, baseline, unit, ratio, ratio range, target)."""
    out = []

    def row(label, name, unit, target, lib="library", base="baseline"):
        a, b = fig.median(name, lib), fig.median(name, base)
        out.append((label, a, b, unit, fig.median_ratio(name, lib, base),
                    fig.ratio_range(name, lib, base), target))

    le110, le105, le150, info = ("le", 1.10), ("le", 1.05), ("le", 1.50), ("info",)
    counts = ((10, "10"), (10000, "10,000"), (1000000, "1,000,000"))

    for n in (0, 2, 8):
        row(f"dispatch_event_list, {n} pairs vs by hand", f"BM_DispatchList/{n}", "ns", le110)
    row("dispatch_event, one pair vs by hand", "BM_DispatchSingle", "ns", le110)
    row("noise floor: dispatch by hand, 8 pairs, vs itself", "BM_DispatchListNoise/8", "ns",
        info)

    for n, text in counts:
        row(f"event_declared, {text} ids vs g_hash_table_lookup",
            f"BM_EventDeclared<false>/{n}", "ns", info)
    row("event_declared, random ids of 1,000,000 vs g_hash_table_lookup",
        "BM_EventDeclared<true>/1000000", "ns", info)
    row("event_declared flat: 10,000 ids vs 10 ids", "BM_EventDeclaredFlat/10000", "ns", le150)
    row("event_declared flat: 1,000,000 ids vs 10 ids", "BM_EventDeclaredFlat/1000000", "ns",
        le150)
    for n, text in counts:
        row(f"dispatch_event_list (2 pairs), {text} ids vs by hand",
            f"BM_DispatchManyIds/{n}", "ns", info)
    row("dispatch flat: 10,000 ids vs 10 ids", "BM_DispatchFlat/10000", "ns", le150)
    row("dispatch flat: 1,000,000 ids vs 10 ids", "BM_DispatchFlat/1000000", "ns", le150)

    row("signal road, 100,000 signals: throughput vs GDBusProxy client", "BM_SignalRoad",
        "events/s", ("ge", 0.95))
    row("signal road, 100,000 signals: throughput vs signal_subscribe client", "BM_SignalRoad",
        "events/s", info, base="subscribe")

    row("method call round trip (median) vs g_dbus_connection_call_sync", "BM_MethodCall",
        "us", le105)
    row("property read round trip (median) vs g_dbus_connection_call_sync", "BM_GetProperty",
        "us", le105)
    row("noise floor: g_dbus_connection_call_sync vs itself", "BM_MethodCallNoise", "us", info)

    for n, text in ((1, "1 id"), (100, "100 ids"), (1000, "1,000 ids")):
        row(f"service appearance, {text}: name acquired to service_up vs proxy loop",
            f"BM_Appearance/{n}", "ms", le105)
    row("noise floor: appearance by hand, 1 id, vs itself", "BM_AppearanceNoise/1", "ms", info)
    for n, text in ((1, "1 path"), (100, "100 paths"), (1000, "1,000 paths")):
        name = f"BM_AppearanceModes/{n}"
        last = n == 1000
        row(f"service appearance, {text}: lean mode vs default mode", name, "ms",
            ("le", 0.25) if last else info, lib="lean", base="default")
        row(f"service appearance, {text}: lean mode vs sd-bus client", name, "ms",
            ("le", 3.0) if last else info, lib="lean", base="sdbus")
    for n, text in ((1000, "1,000 paths"), (4000, "4,000 paths")):
        row(f"lean appearance, {text}: proxies made at once vs sd-bus client",
            f"BM_AppearanceLean/{n}", "ms", ("le", 0.85), lib="lean", base="sdbus")

    row("heap, 1 registered id (with the plugin's fixed cost) vs by hand", "BM_Heap/1", "B",
        info)

    def per_id(counter, n):
        total, one = fig.median(f"BM_Heap/{n}", counter), fig.median("BM_Heap/1", counter)
        return None if total is None or one is None else (total - one) / (n - 1)

    for n, text in ((100, "100"), (1000, "1,000")):
        a, b = per_id("library", n), per_id("baseline", n)
        out.append((f"heap per registered id with its two proxies, {text} ids vs by hand",
                    a, b, "B", a / b if a is not None and b else None, None, le105))
    a, b = per_id("library", 1000), per_id("library", 100)
    out.append(("heap growth linear: per id at 1,000 ids vs at 100 ids",
                a, b, "B", a / b if a is not None and b else None, None,
                ("between", 0.90, 1.10)))

    # The C++ layer (halvix.hpp) against the C example's way.
    row("C++ layer: dispatch, 3 typed pairs vs a GList built per event", "BM_CppDispatch",
        "ns", le105)
    row("C++ layer: typed signal handler, end to end, vs the C example's handler",
        "BM_CppSignalHandler", "ns", le105)
    row("C++ layer: 100 async calls in flight vs 100 blocking calls in a row",
        "BM_CppAsyncCalls", "us", ("le", 0.25))
    row("C++ layer: 100 async calls in flight vs the same with GIO by hand", "BM_CppAsyncCalls",
        "us", info, base="gio")
    row("compile time: bus-names.cpp vs a minimal sdbus-c++ client", "BM_CompileTime", "s",
        ("le", 0.75))
    row("compile time: bus-names.cpp vs bus-names.c", "BM_CompileTime", "s", info, base="c")
    row("compile time: bus-names.c vs a minimal sdbus-c++ client", "BM_CompileTime", "s", info,
        lib="c")
    return out


def print_table(table):
    print("| benchmark | library | baseline | ratio | target | verdict | ratio per repetition |")
    print("|---|---:|---:|---:|---|---|---|")
    for label, a, b, unit, ratio, spread, target in table:
        r = "n/a" if ratio is None else f"{ratio:.3f}"
        s = "—" if spread is None else f"{spread[0]:.2f}–{spread[1]:.2f}"
        print(f"| {label} | {fmt(a, unit)} | {fmt(b, unit)} | {r} | "
              f"{target_text(target)} | {verdict(ratio, target)} | {s} |")


def print_losses(fig):
    print()
    reps = fig.repetitions("BM_SignalRoad")
    parts = []
    for kind, label in (("library", "library"), ("baseline", "GDBusProxy"),
                        ("subscribe", "signal_subscribe")):
        lost = fig.total("BM_SignalRoad", f"{kind}_lost")
        parts.append(f"{label} {'n/a' if lost is None else int(lost)}")
    print(f"Signals lost over {reps} bursts of 100,000 per client: " + ", ".join(parts) + ".")


def print_scale(path):
    with open(path) as f:
        data = json.load(f)
    print()
    print(f"Scale limit, on a bus with {data['limit_config']} (the system bus default):")
    print()
    print("| client | paths with every signal delivered | at the next path: signals delivered"
          " | paths followed | bus match rules |")
    print("|---|---:|---:|---:|---:|")
    for p in data["probes"]:
        past = p["past_limit"]
        if p.get("capped"):
            at = p["at_limit"]
            print(f"| {p['config']} | ≥ {p['limit']:,} (the probe's cap) | — | "
                  f"{at['followed']:,} of {at['ids']:,} | {at['match_rules']} |")
            continue
        print(f"| {p['config']} | {p['limit']} | {past['delivered']} of {past['ids']} | "
              f"{past['followed']} of {past['ids']} | {past['match_rules']} |")
    answers = {p["bus_answer_past_limit"] for p in data["probes"] if p["bus_answer_past_limit"]}
    for answer in sorted(answers):
        print()
        print(f"The bus's answer to one more AddMatch there: \"{answer}\"")
    for p in data["probes"]:
        if p.get("capped"):
            continue
        warning = p.get("warning_past_limit") or "none"
        print()
        print(f"{p['config']}, at {p['past_limit']['ids']} paths, warned: {warning}")
    print_wire(data.get("wire", []))


# Calls that GIO, and the sd-bus client, send without blocking on the answer.
UNAWAITED = ("org.freedesktop.DBus.AddMatch", "org.freedesktop.DBus.RemoveMatch")


def print_wire(wire):
    """Per path: the growth from 1 path to 1 + step paths, divided by step."""
    if not wire:
        return
    print()
    print("On the wire, per registered path (the growth from 1 to "
          f"{wire[0]['paths'][1]:,} paths) and once per plugin (the rest at 1 path):")
    print()
    print("| client | match rules per path | round trips per path | method calls per path"
          " | match rules once | method calls once |")
    print("|---|---:|---:|---|---:|---|")
    for w in wire:
        low, high = w["paths"]
        step = high - low
        one, many = w["calls"]
        per = {k: (many.get(k, 0) - one.get(k, 0)) / step for k in set(one) | set(many)}
        once = {k: one.get(k, 0) - per.get(k, 0) for k in one}
        rules = w["match_rules"]
        if min(rules) < 0 or not many:
            print(f"| {w['config']} | n/a | n/a | n/a | n/a | n/a |")
            continue
        rules_per = (rules[1] - rules[0]) / step
        awaited = sum(v for k, v in per.items()
                      if k not in UNAWAITED and "no reply expected" not in k)

        def calls(counts):
            text = ", ".join(f"{k.removeprefix('org.freedesktop.DBus.')} {v:g}"
                             for k, v in sorted(counts.items()) if round(v, 2))
            return text or "none"

        print(f"| {w['config']} | {rules_per:g} | {awaited:g} | {calls(per)} | "
              f"{rules[0] - rules_per:g} | {calls(once)} |")


def main(argv):
    if len(argv) not in (4, 5):
        print(__doc__, file=sys.stderr)
        return 2
    fig = Figures(argv[1], argv[2], *argv[4:])
    print_table(rows(fig))
    print_losses(fig)
    for name, messages in sorted(fig.errors.items()):
        print(f"Run failed: {name}: {messages[0]} ({len(messages)}x)")
    print_scale(argv[3])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
