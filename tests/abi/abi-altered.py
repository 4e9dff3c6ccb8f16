#!/usr/bin/env python3
"""The ABI check bites: altered copies of the library are refused.

  abi-altered.py SOURCE_ROOT ABI_DIR ABI_CHECK

Copies the source tree, configures the copy once, and for each case below
restores the pristine files, applies one alteration, rebuilds the library
and the public-types module, and runs ABI_CHECK (abi-check.py) on them
against the committed baselines in ABI_DIR.
Every incompatible alteration must be refused (status 1) with a report
naming what changed; a pure addition must pass, its report naming the new
function.
"""
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

HEADER = "include/halvix.h"
SYMBOLS = "src/halvix.sym"
CORE = "src/plugin/plugin.cpp"

# (name, [(file, pattern, replacement)], expected status, word in the report)
CASES = [
    ("a slot's parameter type changed",
     [(HEADER, r"(HalvixPluginDbusSignalReceivedFunc\) \(HalvixPluginDbus \*plugin,\s*)int ",
       r"\1gint64 ")],
     1, "HalvixPluginDbusSignalReceivedFunc"),
    ("two record members swapped",
     [(HEADER, r"(\n *HalvixPluginDbusServiceFunc +service_up;)(\n *HalvixPluginDbusServiceFunc +service_down;)",
       r"\2\1")],
     1, "service_down"),
    ("an enum value changed",
     [(HEADER, r"HALVIX_PLUGIN_ERROR_ALREADY_SET = 2", "HALVIX_PLUGIN_ERROR_ALREADY_SET = 3")],
     1, "HALVIX_PLUGIN_ERROR_ALREADY_SET"),
    ("members of the per-path record swapped",
     [(HEADER, r"(\n *GDBusProxy +\*method_proxy;)(\n *GDBusProxy +\*property_proxy;)", r"\2\1")],
     1, "property_proxy"),
    ("an exported function removed",
     [(SYMBOLS, r"\n *halvix_plugin_event_declared;", "")],
     1, "halvix_plugin_event_declared"),
    ("a function added",
     [(HEADER, r"\nG_END_DECLS", r"\ngboolean halvix_plugin_abi_probe (HalvixPlugin *plugin);\nG_END_DECLS"),
      (SYMBOLS, r"\n *local:", r"\n    halvix_plugin_abi_probe;\n  local:"),
      (CORE, r"\Z",
       r"\nHALVIX_EXPORT gboolean\nhalvix_plugin_abi_probe (HalvixPlugin *plugin)\n{\n  return plugin != nullptr;\n}\n")],
     0, "halvix_plugin_abi_probe"),
]


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def copy_tree(root, dest):
    skip = {".git", "subprojects", "_install"}
    ignore = lambda d, names: [n for n in names  # noqa: E731
                               if pathlib.Path(d) == root and (n in skip or n.startswith("build"))]
    shutil.copytree(root, dest, ignore=ignore, symlinks=True)


def main(root, abi_dir, check):
    root = pathlib.Path(root).resolve()
    failures = []
    with tempfile.TemporaryDirectory(prefix="halvix-abi-") as tmp:
        src = pathlib.Path(tmp) / "src"
        build = pathlib.Path(tmp) / "build"
        copy_tree(root, src)
        pristine = {f: (src / f).read_text() for f in (HEADER, SYMBOLS, CORE)}
        setup = run(["meson", "setup", str(build), str(src), "-Dbench=disabled",
                     "-Ddocs=disabled", "-Dbuildtype=debugoptimized"])
        if setup.returncode != 0:
            sys.exit(f"the copy did not configure:\n{setup.stdout}{setup.stderr}")

        for name, edits, expected, word in CASES:
            for f, text in pristine.items():
                (src / f).write_text(text)
            for f, pattern, replacement in edits:
                text, n = re.subn(pattern, replacement, (src / f).read_text(), count=1)
                if n != 1:
                    sys.exit(f"{name}: the alteration no longer applies to {f} ({pattern!r})")
                (src / f).write_text(text)
            built = run(["meson", "compile", "-C", str(build), "halvix",
                         "halvix-abi-public-types"])
            if built.returncode != 0:
                failures.append(f"{name}: the altered copy did not build:\n{built.stdout}")
                continue
            library = next(p for p in (build / "src").glob("libhalvix.so.*.*.*") if p.is_file())
            result = run([sys.executable, check,
                          str(library), f"{abi_dir}/libhalvix.abi",
                          str(build / "tests/abi/libhalvix-abi-public-types.so"),
                          f"{abi_dir}/public-types.abi"])
            print(f"--- {name}: status {result.returncode}\n{result.stdout}{result.stderr}")
            if result.returncode != expected or word not in result.stdout:
                failures.append(f"{name}: expected status {expected} and a report naming "
                                f"{word}, got status {result.returncode}")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
