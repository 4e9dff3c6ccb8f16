#!/usr/bin/env python3
"""Checks that the example plugin in C and in C++ send the same events.

    same-events.py DBUS_DAEMON DEMO_NAMES RUNNER PLUGIN.so...

Runs each plugin in turn under the runner (halvix-run) on a private bus of
its own, with the same activity (demo-names claims and releases two names),
stops it with SIGTERM, and compares the JSON event lines each run printed:
they must be byte-identical, and the runner must exit 0. Every wait is
bounded.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

NAMES = ["org.example.Same.Alpha", "org.example.Same.Beta"]
TIMEOUT_S = 60  # generous: the valgrind pass runs this too

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def wait_for(what, done, process=None):
    deadline = time.monotonic() + TIMEOUT_S
    while not done():
        if process is not None and process.poll() is not None:
            sys.exit(f"same-events: the runner stopped while waiting for {what}")
        if time.monotonic() > deadline:
            sys.exit(f"same-events: timed out waiting for {what}")
        time.sleep(0.05)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def events_of(dbus_daemon, demo_names, runner, module, tmp):
    """The JSON lines the runner printed for that plugin for the same bus activity."""
    tag = os.path.basename(module)
    config = os.path.join(tmp, tag + ".conf")
    with open(config, "w", encoding="utf-8") as f:
        f.write(BUS_CONFIG.format(socket=os.path.join(tmp, tag + ".socket")))
    # The daemon's log goes to a file, shown when a run fails.
    bus_log = open(os.path.join(tmp, tag + ".bus.log"), "w")
    bus = subprocess.Popen([dbus_daemon, "--nofork", "--print-address", "--config-file=" + config],
                           stdout=subprocess.PIPE, stderr=bus_log, stdin=subprocess.DEVNULL,
                           text=True)
    try:
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus.stdout.readline().strip())
        out, log = os.path.join(tmp, tag + ".json"), os.path.join(tmp, tag + ".log")
        with open(out, "w") as stdout, open(log, "w") as stderr:
            plugin = subprocess.Popen([runner, module], stdout=stdout, stderr=stderr,
                                      stdin=subprocess.DEVNULL, env=env)
            wait_for("service-state up", lambda: '"event":"service-state"' in read(out), plugin)
            subprocess.run([demo_names] + NAMES, stdout=stderr, stderr=stderr,
                           stdin=subprocess.DEVNULL, env=env, check=True, timeout=TIMEOUT_S)
            # The helper's own connection vanishing is the last signal.
            wait_for("the last NameOwnerChanged",
                     lambda: read(out).count('"new_owner":""}') == len(NAMES) + 1, plugin)
            plugin.send_signal(signal.SIGTERM)
            rc = plugin.wait(timeout=TIMEOUT_S)
        if rc != 0:
            sys.exit(f"same-events: {tag} exited {rc}:\n{read(log)}\nbus:\n{read(bus_log.name)}")
        return [line for line in read(out).splitlines() if line.startswith("{")]
    finally:
        bus.terminate()
        bus.wait(timeout=TIMEOUT_S)
        bus_log.close()


def main(argv):
    if len(argv) < 6:
        print(__doc__, file=sys.stderr)
        return 2
    dbus_daemon, demo_names, runner, modules = argv[1], argv[2], argv[3], argv[4:]
    with tempfile.TemporaryDirectory() as tmp:
        runs = [(module, events_of(dbus_daemon, demo_names, runner, module, tmp)) for module in modules]
    first_module, first = runs[0]
    expected = 2 + 2 * len(NAMES) + 1  # up, the helper and its names appearing and vanishing
    if len(first) != expected:
        print(f"same-events: {first_module} sent {len(first)} events, not {expected}:",
              *first, sep="\n", file=sys.stderr)
        return 1
    for module, events in runs[1:]:
        if events != first:
            print(f"same-events: {module} and {first_module} sent different events:",
                  *events, "---", *first, sep="\n", file=sys.stderr)
            return 1
    print(f"same-events: {len(modules)} plugins sent the same {len(first)} events")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
