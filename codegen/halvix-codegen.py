#!/usr/bin/env python3
# halvix-codegen: typed C++ access to D-Bus interfaces for <halvix.hpp>,
# and a python-dbusmock template that serves the same interfaces, from
# introspection XML. This script holds the command line and the writing of
# files; the package halvix_codegen beside it (in the source tree) or in
# the data directory (installed) does the rest, one module per concern.
#
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# Python 3 and its standard library only: Python is what the build
# already runs (Meson is Python, the test kit's mocks are), it needs no
# compilation step, so it runs unchanged in a cross build, and its expat
# parser reports the line of every element, which a refusal names.
"""Writes one C++17 header per D-Bus interface found in introspection XML.

    halvix-codegen [OPTIONS] XML...

For each interface: NAME.hpp (constants, a typed halvix::DbusCore view,
in the versioned inline namespace of <halvix.hpp>); with --mock also
NAME-mock.py (a python-dbusmock template) and NAME-mock.hpp (typed emit
and set helpers over <halvix-testkit.h>). NAME is the interface name.
Bad input is refused with FILE:LINE: reason, and nothing is written.
"""
import argparse
import os
import re
import sys
import tempfile

VERSION = "@VERSION@"
# Where the package halvix_codegen is: relative to this script's folder,
# or absolute; the build sets it, and a script run from the source tree
# finds it beside itself.
MODULES = "@MODULES@"


def _import_modules():
    here = os.path.dirname(os.path.realpath(__file__))
    where = here if MODULES.startswith("@") else os.path.join(here, MODULES)
    sys.path.insert(0, os.path.normpath(where))
    # Nothing is left behind in a source tree or an installed prefix.
    sys.dont_write_bytecode = True


_import_modules()

from halvix_codegen.check_tu import check_tu  # noqa: E402
from halvix_codegen.mock_header import mock_header  # noqa: E402
from halvix_codegen.mock_script import mock_template  # noqa: E402
from halvix_codegen.model import Refusal  # noqa: E402
from halvix_codegen.names import escape, is_interface_name  # noqa: E402
from halvix_codegen.parse import load_interfaces  # noqa: E402
from halvix_codegen.proxy_header import proxy_header  # noqa: E402


def parse_args(argv):
    p = argparse.ArgumentParser(prog="halvix-codegen", description=__doc__.split("\n")[0])
    p.add_argument("xml", nargs="+", metavar="XML", help="introspection XML files")
    p.add_argument("--output-directory", "-d", default=".", metavar="DIR",
                   help="where the files go (default: the current directory)")
    p.add_argument("--output", "-o", metavar="FILE",
                   help="the header's file, for input with exactly one interface")
    p.add_argument("--namespace", metavar="NS",
                   help="an outer C++ namespace (a or a::b) around each interface's own")
    p.add_argument("--interface-prefix", metavar="PREFIX", default="",
                   help="left out of the namespace made from an interface name (e.g. org.freedesktop.)")
    p.add_argument("--interface", action="append", metavar="NAME",
                   help="only this interface (repeatable); default: all")
    p.add_argument("--mock", action="store_true",
                   help="also write NAME-mock.py (python-dbusmock template) and NAME-mock.hpp")
    p.add_argument("--mock-bus-name", metavar="NAME", help="the mock's bus name (default: the interface's)")
    p.add_argument("--mock-path", metavar="PATH",
                   help="the mock's main object (default: the interface name as a path)")
    p.add_argument("--check-tu", metavar="FILE",
                   help="also write a C++ file that uses every generated member once")
    p.add_argument("--list-outputs", action="store_true",
                   help="print the files that would be written, one per line, and write nothing")
    p.add_argument("--version", action="version", version=f"halvix-codegen {VERSION}")
    options = p.parse_args(argv)
    options.version = VERSION
    if options.namespace is not None:
        parts = options.namespace.split("::")
        if not all(re.match(r"^[A-Za-z_][A-Za-z0-9_]*$", x) and escape(x) == x for x in parts):
            p.error(f"--namespace {options.namespace!r} is not a C++ namespace name")
    if options.mock_path is not None and not re.match(r"^/([A-Za-z0-9_]+(/[A-Za-z0-9_]+)*)?$",
                                                      options.mock_path):
        p.error(f"--mock-path {options.mock_path!r} is not an object path")
    if options.mock_bus_name is not None and not is_interface_name(
            options.mock_bus_name.replace("-", "_")):
        p.error(f"--mock-bus-name {options.mock_bus_name!r} is not a well-known bus name")
    return options


def plan(options):
    """(path, content) of every file to write; Refusal on bad input."""
    interfaces = []
    for path in options.xml:
        interfaces += load_interfaces(path)
    if options.interface:
        missing = set(options.interface) - {i.name for i in interfaces}
        if missing:
            raise Refusal(options.xml[0], 0, "no interface " + ", ".join(sorted(missing)))
        interfaces = [i for i in interfaces if i.name in options.interface]
    if options.output and len(interfaces) != 1:
        raise Refusal(options.xml[0], 0,
                      f"--output takes one interface; the input has {len(interfaces)} "
                      "(choose one with --interface)")
    files, names = [], []
    for iface in interfaces:
        header = options.output or os.path.join(options.output_directory, iface.name + ".hpp")
        base = header[:-4] if header.endswith(".hpp") else header
        files.append((header, proxy_header(iface, options)))
        names.append(os.path.basename(header))
        if options.mock:
            template = mock_template(iface, options)
            files.append((base + "-mock.py", template))
            files.append((base + "-mock.hpp",
                          mock_header(iface, options, os.path.basename(header), template)))
    if options.check_tu:
        files.append((options.check_tu, check_tu(interfaces, options, names)))
    return interfaces, files


def write_all(files):
    """Each file through a temporary one beside it, renamed over it: a
    build never sees half a file."""
    for path, content in files:
        directory = os.path.dirname(path) or "."
        os.makedirs(directory, exist_ok=True)
        fd, tmp = tempfile.mkstemp(dir=directory, prefix=".halvix-codegen-")
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(content)
        os.chmod(tmp, 0o644)
        os.replace(tmp, path)


def main(argv):
    options = parse_args(argv)
    try:
        interfaces, files = plan(options)
    except Refusal as e:
        print(f"halvix-codegen: {e}", file=sys.stderr)
        return 1
    if options.list_outputs:
        for path, _ in files:
            print(path)
        return 0
    for iface in interfaces:
        for line, text in sorted(iface.skipped + iface.mock_skipped):
            print(f"halvix-codegen: {iface.path}:{line}: note: skipped {text}", file=sys.stderr)
    try:
        write_all(files)
    except OSError as e:
        print(f"halvix-codegen: cannot write {e.filename}: {e.strerror}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
