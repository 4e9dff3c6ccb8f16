#!/usr/bin/env python3
"""Checks that the example plugin in C and in C++ send the same events.

    same-events.py DBUS_DAEMON DEMO_NAMES HOST...

Runs each demo host in turn on a private bus of its own, with the same
activity (demo-names claims and releases two names), stops it with
SIGTERM, and compares the JSON event lines each host printed: they must be
byte-identical, and the host must exit 0. Every wait is bounded.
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
            sys.exit(f"same-events: the host stopped while waiting for {what}")
        if time.monotonic() > deadline:
            sys.exit(f"same-events: timed out waiting for {what}")
        time.sleep(0.05)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def events_of(dbus_daemon, demo_names, host, tmp):
    """The JSON lines that host printed for the same bus activity."""
    tag = os.path.basename(host)
    config = os.path.join(tmp, tag + ".conf")
    with open(config, "w", encoding="utf-8") as f:
        f.write(BUS_CONFIG.format(socket=os.path.join(tmp, tag + ".socket")))
    bus = subprocess.Popen([dbus_daemon, "--nofork", "--print-address", "--config-file=" + config],
                           stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    try:
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus.stdout.readline().strip())
        out, log = os.path.join(tmp, tag + ".json"), os.path.join(tmp, tag + ".log")
        with open(out, "w") as stdout, open(log, "w") as stderr:
            plugin = subprocess.Popen([host], stdout=stdout, stderr=stderr,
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
            sys.exit(f"same-events: {tag} exited {rc}:\n{read(log)}")
        return [line for line in read(out).splitlines() if line.startswith("{")]
    finally:
        bus.terminate()
        bus.wait(timeout=TIMEOUT_S)


def main(argv):
    if len(argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    dbus_daemon, demo_names, hosts = argv[1], argv[2], argv[3:]
    with tempfile.TemporaryDirectory() as tmp:
        runs = [(host, events_of(dbus_daemon, demo_names, host, tmp)) for host in hosts]
    first_host, first = runs[0]
    expected = 2 + 2 * len(NAMES) + 1  # up, the helper and its names appearing and vanishing
    if len(first) != expected:
        print(f"same-events: {first_host} sent {len(first)} events, not {expected}:",
              *first, sep="\n", file=sys.stderr)
        return 1
    for host, events in runs[1:]:
        if events != first:
            print(f"same-events: {host} and {first_host} sent different events:",
                  *events, "---", *first, sep="\n", file=sys.stderr)
            return 1
    print(f"same-events: {len(hosts)} hosts sent the same {len(first)} events")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
