#!/usr/bin/env python3
"""Times the compilation of the example plugin beside its yardsticks.

    compile-time.py BUILDDIR OUT.json [REPETITIONS]

Takes the exact compiler commands of five translation units from
BUILDDIR/compile_commands.json:

    examples/bus-names.cpp   the example plugin on halvix.hpp  (library)
    bench/sdbus-client.cpp   one call and one signal on sdbus-c++ (baseline)
    examples/bus-names.c     the example plugin in C on halvix.h  (c)
    examples/bus-names-generated.cpp
                             the example plugin on the header halvix-codegen
                             writes from org.freedesktop.DBus.xml (generated)
    bench/sdbus-generated-client.cpp
                             the same plugin's D-Bus side on the proxy that
                             sdbus-c++-xml2cpp writes from the same XML
                             (sdbus_generated)

and runs them in turns, the order rotating every round, REPETITIONS rounds
(default 9), writing objects to a temporary directory. Each round is one
"repetition" in OUT.json, in Google Benchmark's layout, with the wall-clock
seconds of each command as the counters named above, so
that print-table.py reads it like the other results.
"""
import json
import os
import shlex
import subprocess
import sys
import tempfile
import time

UNITS = (("library", "examples/bus-names.cpp"),
         ("baseline", "bench/sdbus-client.cpp"),
         ("c", "examples/bus-names.c"),
         ("generated", "examples/bus-names-generated.cpp"),
         ("sdbus_generated", "bench/sdbus-generated-client.cpp"))


def commands(build_dir):
    """counter -> (argv, directory) for each unit found in the build."""
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    found = {}
    for counter, suffix in UNITS:
        for entry in entries:
            if entry["file"].endswith(suffix):
                found[counter] = (entry.get("arguments") or shlex.split(entry["command"]),
                                  entry["directory"])
                break
    return found


def retarget(argv, output):
    """The same command writing its object to output, without a depfile."""
    out, skip = [], False
    for arg in argv:
        if skip:
            skip = False
            continue
        if arg in ("-o", "-MF", "-MQ", "-MT"):
            skip = True
            continue
        if arg in ("-MD", "-MMD"):
            continue
        out.append(arg)
    return out + ["-o", output]


def seconds(argv, directory):
    start = time.perf_counter()
    subprocess.run(argv, cwd=directory, check=True, stdin=subprocess.DEVNULL)
    return time.perf_counter() - start


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    build_dir, out_path = argv[1], argv[2]
    reps = int(argv[3]) if len(argv) == 4 else 9
    found = commands(build_dir)
    missing = [suffix for counter, suffix in UNITS if counter not in found]
    runs = []
    with tempfile.TemporaryDirectory() as tmp:
        todo = {c: retarget(a, os.path.join(tmp, c + ".o")) for c, (a, _) in found.items()}
        order = list(todo)
        for counter in order:  # warm the file cache once
            seconds(todo[counter], found[counter][1])
        for rep in range(reps):
            figures = {}
            for k in range(len(order)):
                counter = order[(rep + k) % len(order)]
                figures[counter] = seconds(todo[counter], found[counter][1])
            runs.append(dict(name="BM_CompileTime", run_name="BM_CompileTime",
                             run_type="iteration", repetition_index=rep, **figures))
    with open(out_path, "w") as f:
        json.dump({"context": {"missing": missing}, "benchmarks": runs}, f, indent=1)
    for suffix in missing:
        print(f"compile-time: {suffix} is not in the build; its rows stay empty",
              file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
