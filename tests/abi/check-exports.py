#!/usr/bin/env python3
"""libhalvix exports exactly the functions of its version script, and
leaves the host calls undefined for the host's library to provide."""
import pathlib
import re
import subprocess
import sys

library, symfile = sys.argv[1], sys.argv[2]

text = re.sub(r"/\*.*?\*/", "", open(symfile).read(), flags=re.S)
listed = set(re.findall(r"\b(halvix_\w+);", text))
HOST = {"event_producer_register_list", "event_producer_undeclare",
        "event_producer_prepare_event", "event_set_value",
        "event_producer_send_event", "event_free"}


def nm(*flags):
    out = subprocess.run(["nm", "-D", *flags, library], check=True,
                         capture_output=True, text=True).stdout
    return {line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()}


defined = nm("--defined-only")
undefined = nm("--undefined-only")
problems = []
if defined != listed:
    problems.append(f"exported but not listed: {sorted(defined - listed)}")
    problems.append(f"listed but not exported: {sorted(listed - defined)}")
if not HOST <= undefined:
    problems.append(f"host calls not left undefined: {sorted(HOST - undefined)}")
header = open(pathlib.Path(__file__).resolve().parents[2] / "include" / "halvix.h").read()
declared = set(re.findall(r"^[A-Za-z].*?\b(halvix_\w+)\s*\(", header, flags=re.M))
if listed != declared:
    problems.append(f"listed but not declared in halvix.h: {sorted(listed - declared)}")
    problems.append(f"declared in halvix.h but not listed: {sorted(declared - listed)}")
soname = subprocess.run(["readelf", "-d", library], check=True, capture_output=True,
                        text=True).stdout
if "SONAME" not in soname:
    problems.append("no SONAME")
for p in problems:
    print(p)
sys.exit(1 if problems else 0)
