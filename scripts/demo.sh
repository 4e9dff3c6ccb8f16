#!/usr/bin/env bash
# The main job, end to end: the example plugin (examples/bus-names.c) follows
# the bus daemon and turns every NameOwnerChanged signal into a host event;
# the stand-in host's runner, halvix-run, loads the plugin's shared object and
# prints each event as one JSON line.
#
#   scripts/demo.sh            on a private bus daemon started as the system
#                              bus: makes a few names appear and vanish, then
#                              stops everything it started
#   scripts/demo.sh --system   on this machine's system bus, until SIGINT or
#                              SIGTERM (Ctrl-C)
#   scripts/demo.sh --cpp      either of the above with the example written in
#                              C++ (examples/bus-names.cpp); same events
#   scripts/demo.sh --tree     the network-devices example (it follows an
#                              object tree) against the test kit's
#                              ObjectManager mock, devices joining and leaving
#
# Installs missing packages (as root), builds what is missing in build/demo
# (one line each, their output shown only when they fail), and exits 0 when
# every step worked. The closing line times the demo and the set-up apart.
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "$0")/common.sh"

usage() {
  sed -n '2,19s/^# \{0,1\}//p' "$0"
}

mode=private
plugin=bus-names
for arg in "$@"; do
  case "$arg" in
    --system) mode=system ;;
    --cpp) plugin=bus-names-cpp ;;
    --tree) mode=tree ;;
    -h|--help) usage; exit 0 ;;
    *) echo "demo.sh: unknown option '$arg'" >&2; usage >&2; exit 2 ;;
  esac
done

say() { echo "[demo] $*"; }
fail() { echo "[demo] FAILED: $*" >&2; exit 1; }

# Microseconds since the epoch (EPOCHREALTIME's separator follows the locale).
now_us() { echo "${EPOCHREALTIME/[.,]/}"; }
# seconds_since START_US: tenths of a second since START_US, as "N.N".
seconds_since() {
  local tenths=$((($(now_us) - $1) / 100000))
  echo "$((tenths / 10)).$((tenths % 10))"
}

# ---- Set-up: packages and build, one line each at most ----------------------

setup_started=$(now_us)
ensure_packages "${HALVIX_DEMO_PACKAGES[@]}"
targets=(runner/halvix-run "examples/$plugin.so" examples/demo-names)
build_options=()
if [ "$mode" = tree ]; then
  # The mock is the test kit's, which the build then includes.
  ensure_packages "${HALVIX_DEMO_TREE_PACKAGES[@]}"
  plugin=network-devices
  targets=(runner/halvix-run examples/network-devices.so examples/demo-tree)
  build_options=(-Dinstall_testkit=true)
fi

build="$HALVIX_ROOT/build/demo"
host_bin="$build/runner/halvix-run"
plugin_so="$build/examples/$plugin.so"
names_bin="$build/examples/demo-names"
first_build=false
if [ ! -f "$build/build.ninja" ]; then
  first_build=true
  printf '[demo] first run: building the library and the demo in build/demo ... '
elif [ ! -f "$plugin_so" ] || [ ! -x "$host_bin" ]; then
  first_build=true
  printf '[demo] first run of %s: building it in build/demo ... ' "$plugin.so"
fi
build_started=$(now_us)
build_log=$(mktemp "${TMPDIR:-/tmp}/halvix-demo-build.XXXXXX")
if ! { setup_build "$build" -Dtests=false -Dbench=disabled -Ddocs=disabled "${build_options[@]}" &&
       ninja -C "$build" "${targets[@]}"; } \
     >"$build_log" 2>&1 </dev/null; then
  [ "$first_build" = false ] || echo "failed"
  cat "$build_log" >&2
  rm -f "$build_log"
  fail "the build in build/demo did not succeed (log above)"
fi
rm -f "$build_log"
[ "$first_build" = false ] || echo "done in $(seconds_since "$build_started") s"
setup_time=$(seconds_since "$setup_started")
started=$(now_us)

# ---- An object tree, on the test kit -----------------------------------------

if [ "$mode" = tree ]; then
  say "network-devices follows a mock network daemon's tree; devices join and leave"
  say "events are the JSON lines; [demo-tree] lines say what the mock does"
  "$build/examples/demo-tree" "$host_bin" "$build/examples/network-devices.so" </dev/null ||
    fail "an expected event did not come, or the plugin reported failures (see above)"
  say "done in $(seconds_since "$started") s (set-up before it: ${setup_time} s): devices added, changed and removed, each an event; the host, the mock and the private bus are stopped"
  exit 0
fi

# ---- Against the machine's system bus ---------------------------------------

if [ "$mode" = system ]; then
  if [ -z "${DBUS_SYSTEM_BUS_ADDRESS:-}" ] && [ ! -S /run/dbus/system_bus_socket ] &&
     [ ! -S /var/run/dbus/system_bus_socket ]; then
    fail "this machine has no system bus (no /run/dbus/system_bus_socket); run scripts/demo.sh without --system for a private one"
  fi
  say "following org.freedesktop.DBus on the system bus; Ctrl-C (SIGINT) or SIGTERM stops"
  say "events are the JSON lines; [bus-names] lines are the plugin's log"
  # The host handles SIGINT and SIGTERM itself and prints the summary.
  exec "$host_bin" "$plugin_so" </dev/null
fi

# ---- Against a private bus daemon -------------------------------------------

tmp=$(mktemp -d "${TMPDIR:-/tmp}/halvix-demo.XXXXXX")
log="$tmp/demo.log"

# Stops whatever is still running of what was started: the host first, so
# that tail (which follows the log until the host is gone) prints its last
# lines, then the bus daemon.
stop() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  [ -z "${host_pid:-}" ] || stop "$host_pid"
  [ -z "${tail_pid:-}" ] || wait "$tail_pid" 2>/dev/null || true
  [ -z "${bus_pid:-}" ] || stop "$bus_pid"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# wait_for DESCRIPTION SECONDS COMMAND...: polls COMMAND until it succeeds.
wait_for() {
  local what=$1 deadline=$((SECONDS + $2)); shift 2
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "timed out waiting for $what"
    [ -z "${host_pid:-}" ] || kill -0 "$host_pid" 2>/dev/null || fail "the host stopped early"
    sleep 0.05
  done
}

# A bus of its own, configured as a system bus that lets every client own
# any name and talk to anyone. It runs anywhere, with or without a real one.
cat >"$tmp/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$tmp/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
dbus-daemon --nofork --config-file="$tmp/bus.conf" --print-address=3 \
  3>"$tmp/address" 2>"$tmp/bus.log" </dev/null &
bus_pid=$!
bus_ready() {
  [ -s "$tmp/address" ] && return 0
  kill -0 "$bus_pid" 2>/dev/null && return 1
  cat "$tmp/bus.log" >&2
  fail "dbus-daemon did not start (its log is above)"
}
wait_for "the private bus daemon" 10 bus_ready
DBUS_SYSTEM_BUS_ADDRESS=$(head -n 1 "$tmp/address")
export DBUS_SYSTEM_BUS_ADDRESS
say "private system bus at $DBUS_SYSTEM_BUS_ADDRESS"

# Everything goes through one log, appended to by each process, so that the
# lines come out in the order they happened.
: >"$log"
note() { echo "[demo] $*" >>"$log"; }

"$host_bin" "$plugin_so" >>"$log" 2>&1 </dev/null &
host_pid=$!
tail -n +1 -s 0.1 -f --pid="$host_pid" "$log" &
tail_pid=$!

# The plugin sends its service-state event once it has subscribed.
wait_for "the plugin to start" 10 grep -q '"event":"service-state"' "$log"

names=(org.example.Demo.Alpha org.example.Demo.Beta org.example.Demo.Gamma)
note "making ${#names[@]} names appear and vanish: ${names[*]}"
"$names_bin" "${names[@]}" >>"$log" 2>&1 </dev/null || fail "demo-names could not claim or release its names"

# Each name must have been seen appearing (old owner "") and vanishing (new
# owner "").
seen_all() {
  local name
  for name in "${names[@]}"; do
    grep -qF "{\"name\":\"$name\",\"old_owner\":\"\",\"new_owner\":\":" "$log" || return 1
    grep -qE "\{\"name\":\"${name//./\\.}\",\"old_owner\":\":[^\"]+\",\"new_owner\":\"\"\}" "$log" || return 1
  done
}
wait_for "a NameOwnerChanged event for each name" 10 seen_all
note "saw every name appear and vanish; stopping the plugin (SIGTERM)"

kill -TERM "$host_pid"
host_rc=0
wait "$host_pid" || host_rc=$?
unset host_pid
wait "$tail_pid" || true
unset tail_pid
stop "$bus_pid"
unset bus_pid

events=$(grep -c '^{"event":"name-owner-changed"' "$log" || true)
elapsed=$(seconds_since "$started")
[ "$host_rc" -eq 0 ] || fail "the plugin reported failures (see [bus-names] lines above)"
say "done in ${elapsed} s (set-up before it: ${setup_time} s): ${#names[@]} names appeared and vanished, $events NameOwnerChanged events; the host, the plugin and the private bus are stopped"
