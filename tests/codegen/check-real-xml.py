#!/usr/bin/env python3
"""halvix-codegen on the introspection files that the system's packages
install, which nobody here wrote.

    check-real-xml.py CODEGEN DBUS_DAEMON MOCK_PYTHON CXX... -- CFLAGS...

For each service (the files of one name prefix, org.freedesktop.UPower.*):
generates every header and mock; compiles one translation unit that uses
every generated member and includes every mock header, with each compiler
in C++17 and C++20, with and without -fno-exceptions -fno-rtti,
warning-free; then starts every mock on a private bus and checks that it
answers Introspect with the interface of the file (less the members the
generator reports as skipped). Needs at least five services: fewer skip
(exit 77), or fail when CI=true. HALVIX_CODEGEN_XML_DIRS names the
folders, separated by ':' (default /usr/share/dbus-1/interfaces;
scripts/test.sh adds the one of the packages it unpacks); a file name
found in two of them is taken from the first. A folder named there but
missing is noted, and fails the test when CI=true.
"""
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

WARNINGS = ["-Wall", "-Wextra", "-Wpedantic", "-Werror", "-Wshadow", "-Wformat=2", "-Wundef",
            "-Wcast-align", "-Wmissing-declarations", "-Wnull-dereference",
            "-Wimplicit-fallthrough", "-Wnon-virtual-dtor"]
CONFIGS = [(std, mode) for std in ("c++17", "c++20") for mode in ("exceptions", "no-exceptions")]
MIN_SERVICES = 5

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:dir={dir}</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="max_connections_per_user">1000</limit>
  <limit name="max_completed_connections">1000</limit>
</busconfig>
"""


def service_of(filename):
    """org.freedesktop.NetworkManager.Device.xml -> org.freedesktop.NetworkManager"""
    return ".".join(filename[:-len(".xml")].split(".")[:3])


def shape(iface, skipped=()):
    """What a client sees of an interface: member names and types."""
    out = {}
    for e in iface:
        name = e.get("name")
        if e.tag not in ("method", "signal", "property") or (e.tag, name) in skipped:
            continue
        if e.tag == "property":
            out[(e.tag, name)] = (e.get("type"), e.get("access"))
        else:
            default = "in" if e.tag == "method" else "out"
            out[(e.tag, name)] = tuple((a.get("direction", default), a.get("type"))
                                       for a in e.findall("arg"))
    return out


def generate(codegen, service, files, work):
    out = os.path.join(work, service)
    result = subprocess.run([sys.executable, codegen, "--mock", "-d", out, "--check-tu",
                             os.path.join(out, "check.cpp"), *files],
                            capture_output=True, text=True)
    if result.returncode != 0:
        return None, result.stderr
    # The notes name what was skipped: "skipped method TakeFd: ..."
    skipped = set(re.findall(r"note: skipped (method|signal|property) (\w+):", result.stderr))
    mock_headers = sorted(f for f in os.listdir(out) if f.endswith("-mock.hpp"))
    with open(os.path.join(out, "check.cpp")) as f:
        tu = f.read()
    with open(os.path.join(out, "all.cpp"), "w") as f:
        f.write("".join(f'#include "{h}"\n' for h in mock_headers) + tu)
    return (out, skipped), result.stderr


def compile_one(cxx, std, mode, directory, cflags, objects):
    """Every configuration is checked in full (templates instantiated,
    every warning but those the optimiser finds); @objects ones are also
    compiled to code at -O2, for the optimiser's warnings."""
    extra = ["-fno-exceptions", "-fno-rtti"] if mode == "no-exceptions" else []
    output = ["-O2", "-c", "-o", os.devnull] if objects else ["-fsyntax-only"]
    argv = [cxx, f"-std={std}", *WARNINGS, *extra, *cflags, "-I", directory, *output,
            os.path.join(directory, "all.cpp")]
    start = time.monotonic()
    result = subprocess.run(argv, capture_output=True, text=True)
    return result.returncode == 0, result.stdout + result.stderr, time.monotonic() - start


def start_bus(daemon, work):
    bus_dir = os.path.join(work, "bus")
    os.mkdir(bus_dir)
    config = os.path.join(work, "bus.conf")
    with open(config, "w") as f:
        f.write(BUS_CONFIG.format(dir=bus_dir))
    # Its log (an unprivileged daemon cannot raise its fd limit) is noise.
    proc = subprocess.Popen([daemon, "--nofork", "--config-file", config, "--print-address"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = proc.stdout.readline().strip()
    return proc, address


def introspect(address, name, path):
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
    result = subprocess.run(["gdbus", "introspect", "--system", "--xml", "--dest", name,
                             "--object-path", path], capture_output=True, text=True, env=env,
                            timeout=30)
    return result.stdout if result.returncode == 0 else None


def check_mock(python, address, template, iface_name, expected):
    """None when the mock served the interface, else what went wrong."""
    with open(template) as f:
        text = f.read()
    bus_name = re.search(r"^BUS_NAME = '([^']*)'", text, re.M).group(1)
    path = re.search(r"^MAIN_OBJ = '([^']*)'", text, re.M).group(1)
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
    proc = subprocess.Popen([python, "-m", "dbusmock", "--system", "-t", template],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                return f"the mock exited: {proc.stderr.read().strip()[-500:]}"
            xml = introspect(address, bus_name, path)
            if xml is not None:
                served = [i for i in ElementTree.fromstring(xml).findall("interface")
                          if i.get("name") == iface_name]
                if served:
                    got = shape(served[0])
                    if got == expected:
                        return None
                    missing = sorted(set(expected) - set(got))
                    extra = sorted(set(got) - set(expected))
                    other = sorted(k for k in set(got) & set(expected) if got[k] != expected[k])
                    return f"Introspect differs: missing {missing}, extra {extra}, changed {other}"
            time.sleep(0.1)
        return "no answer to Introspect within 30 s"
    finally:
        proc.kill()
        proc.wait()


def main(argv):
    if "--" not in argv or len(argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    split = argv.index("--")
    codegen, daemon, python = argv[1:4]
    compilers, cflags = argv[4:split], argv[split + 1:]
    xml_dirs = [d for d in os.environ.get("HALVIX_CODEGEN_XML_DIRS",
                                          os.environ.get("HALVIX_CODEGEN_XML_DIR",
                                                         "/usr/share/dbus-1/interfaces")).split(":")
                if d]
    in_ci = os.environ.get("CI") == "true"
    where = {}
    missing_dirs = []
    for xml_dir in xml_dirs:
        if not os.path.isdir(xml_dir):
            missing_dirs.append(xml_dir)
            continue
        for f in sorted(os.listdir(xml_dir)):
            if f.endswith(".xml"):
                where.setdefault(f, os.path.join(xml_dir, f))
    files = sorted(where)
    services = {}
    for f in files:
        services.setdefault(service_of(f), []).append(where[f])
    for xml_dir in missing_dirs:
        print(f"{'FAIL' if in_ci else 'note'} no folder {xml_dir} (scripts/test.sh unpacks "
              "HALVIX_CODEGEN_XML_DEBS of scripts/common.sh there)")
    if len(services) < MIN_SERVICES:
        message = (f"{', '.join(xml_dirs)}: files of {len(services)} services, fewer than "
                   f"{MIN_SERVICES}: install HALVIX_CODEGEN_XML_PACKAGES of scripts/common.sh")
        print(message)
        return 1 if in_ci else 77
    if missing_dirs and in_ci:
        return 1
    jobs = max(2, (os.cpu_count() or 2) // 2)
    status = 0
    with tempfile.TemporaryDirectory(prefix="halvix-real-xml-") as work:
        generated = {}
        for service, paths in sorted(services.items()):
            result, notes = generate(codegen, service, paths, work)
            for line in notes.splitlines():
                print(f"  {line}")
            if result is None:
                print(f"FAIL generate {service}: {notes.strip()}")
                status = 1
                continue
            generated[service] = result

        start = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            # To code: the first and the last configuration, with the
            # first and the last compiler.
            to_code = {(compilers[0], CONFIGS[0]), (compilers[-1], CONFIGS[-1])}
            runs = {pool.submit(compile_one, cxx, std, mode, d, cflags,
                                (cxx, (std, mode)) in to_code):
                    (service, os.path.basename(cxx), std, mode)
                    for service, (d, _) in generated.items()
                    for cxx in compilers for std, mode in CONFIGS}
            for future in concurrent.futures.as_completed(runs):
                ok, log, seconds = future.result()
                service, cxx, std, mode = runs[future]
                if not ok:
                    status = 1
                    print(f"FAIL compile {service}: {cxx} -std={std} {mode}:\n{log[-4000:]}")
        print(f"ok   compiled {len(runs)} translation units ({len(generated)} services x "
              f"{len(compilers)} compilers x C++17/C++20 x with/without exceptions and RTTI; "
              f"{len(to_code) * len(generated)} of them to code at -O2) "
              f"in {time.monotonic() - start:.0f} s")

        bus, address = start_bus(daemon, work)
        try:
            start = time.monotonic()
            checks = {}
            with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
                for service, (d, skipped) in generated.items():
                    for template in sorted(f for f in os.listdir(d) if f.endswith("-mock.py")):
                        iface_name = template[:-len("-mock.py")]
                        source = next(p for p in services[service]
                                      if iface_name in {i.get("name") for i in
                                                        ElementTree.parse(p).getroot().findall("interface")})
                        element = next(i for i in ElementTree.parse(source).getroot().findall("interface")
                                       if i.get("name") == iface_name)
                        expected = shape(element, skipped)
                        checks[pool.submit(check_mock, python, address, os.path.join(d, template),
                                           iface_name, expected)] = iface_name
                for future in concurrent.futures.as_completed(checks):
                    problem = future.result()
                    if problem is not None:
                        status = 1
                        print(f"FAIL mock {checks[future]}: {problem}")
            print(f"ok   {len(checks)} mocks answered Introspect with their file's interface "
                  f"in {time.monotonic() - start:.0f} s")
        finally:
            bus.terminate()
            bus.wait()
    print(f"{'ok  ' if status == 0 else 'FAIL'} {len(files)} files of {len(services)} services: "
          + ", ".join(f"{s} ({len(p)})" for s, p in sorted(services.items())))
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
