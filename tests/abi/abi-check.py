#!/usr/bin/env python3
"""Compares the ABI of a built libhalvix.so with the committed baseline.

  abi-check.py [--report FILE] LIBRARY BASELINE...  compare each LIBRARY with its BASELINE
  abi-check.py --update LIBRARY BASELINE...         write each LIBRARY's ABI to its BASELINE

Both sides are libabigail descriptions of the exported interface: every
exported function with its parameter and return types, down to the records
and slot types they reach (public-types.c reaches the public types that no
function of libhalvix mentions). Comparing, it prints abidiff's reports
(also to FILE) and exits 0 when nothing changed or functions were only
added; 1 on any other change (a removed or changed function, a record's
layout, a slot's signature, an enum's value: abidiff sets its
"incompatible" bit only for removals, so any change it reports counts);
2 when a description could not be made (no debug info, a tool failed);
77 (skipped) when abidw or abidiff is not installed.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

ABIDW = ["abidw", "--no-corpus-path", "--no-comp-dir-path", "--no-show-locs",
         "--type-id-style", "hash", "--exported-interfaces-only"]
# abidiff's status bits: 1 error, 2 usage error, 4 a change, 8 an incompatible one.
ABIDIFF_ERROR = 1 | 2


def describe(library):
    """Returns libabigail's description of LIBRARY's exported interface."""
    out = subprocess.run(ABIDW + [library], capture_output=True, text=True)
    if out.returncode != 0:
        print(f"abi-check: abidw failed on {library}:\n{out.stderr}", file=sys.stderr)
        sys.exit(2)
    if "<abi-instr" not in out.stdout:
        print(f"abi-check: {library} has no debug info; build it with -g "
              "(buildtype debug or debugoptimized)", file=sys.stderr)
        sys.exit(2)
    # The translation units' paths depend on where the build directory is.
    return re.sub(r"(<abi-instr [^>]*path=')[^']*?((?:src|host)/[^']*')", r"\1\2", out.stdout)


def compare(library, baseline):
    """Returns (status, message, abidiff's report) for LIBRARY against BASELINE."""
    with tempfile.NamedTemporaryFile("w", suffix=".abi", delete=False) as current:
        current.write(describe(library))
    try:
        diff = subprocess.run(["abidiff", baseline, current.name],
                              capture_output=True, text=True)
        # abidiff flags an added function as a change too: what remains
        # without the additions decides.
        rest = subprocess.run(["abidiff", "--no-added-syms", baseline, current.name],
                              capture_output=True, text=True)
    finally:
        os.unlink(current.name)
    report = diff.stdout + diff.stderr
    name = os.path.basename(library)
    if (diff.returncode | rest.returncode) & ABIDIFF_ERROR:
        return 2, (f"abi-check: abidiff failed on {name} (status {diff.returncode}):\n"
                   f"{report}{rest.stdout}{rest.stderr}"), report
    if rest.returncode != 0:
        return 1, (f"abi-check: the ABI of {name} differs from {baseline} "
                   f"(abidiff status {diff.returncode}):\n\n{report}"), report
    if report:
        return 0, f"abi-check: {name}: only additions since {baseline}:\n\n{report}", report
    return 0, f"abi-check: {name}: same ABI as {baseline}\n", report


def main(argv):
    update = report_file = None
    args = list(argv)
    if args and args[0] == "--update":
        update = args.pop(0)
    if len(args) > 2 and args[0] == "--report":
        args.pop(0)
        report_file = args.pop(0)
    if not args or len(args) % 2:
        sys.exit(__doc__)
    pairs = list(zip(args[0::2], args[1::2]))
    for tool in ("abidw", "abidiff"):
        if shutil.which(tool) is None:
            print(f"abi-check: {tool} is not installed (Debian package abigail-tools)")
            return 77

    if update:
        for library, baseline in pairs:
            description = describe(library)
            with open(baseline, "w") as f:
                f.write(description)
            print(f"abi-check: wrote {baseline} ({len(description)} bytes)")
        return 0

    status, messages, reports = 0, [], []
    for library, baseline in pairs:
        result, message, report = compare(library, baseline)
        status = max(status, result)
        messages.append(message)
        if report:
            reports.append(message)
    if report_file:
        with open(report_file, "w") as f:
            f.write("\n".join(reports))
    print("\n".join(messages))
    if status == 1:
        print("A deliberate break bumps the major version and the SONAME; see "
              "\"ABI baseline\" in README.md.")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
