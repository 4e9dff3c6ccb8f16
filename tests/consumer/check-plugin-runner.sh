# Section of check.sh (sourced): the plugin of the guide's page "From source
# to halvix-run", taken from docs/guide.md and built with the page's own
# command against the installed prefix only, exports its entry point alone
# and runs under the installed halvix-run on a private bus: it prints its
# events as JSON lines and exits 0 on SIGTERM.
# shellcheck shell=bash

guide="$root/docs/guide.md"
page="$work/guide-page"
mkdir -p "$page"
# The page's C++ block, and its build command (a line that starts "c++ ").
awk '/^## From source to halvix-run/ { on = 1; next }
     on && /^## / { exit }
     on && /^```cpp$/ { code = 1; next }
     code && /^```$/ { exit }
     code' "$guide" >"$page/my-plugin.cpp"
build_line=$(awk '/^## From source to halvix-run/ { on = 1; next }
                  on && /^## / { exit }
                  on && /^c\+\+ / { print; exit }' "$guide")
[ -s "$page/my-plugin.cpp" ] && [ -n "$build_line" ] ||
  fail "docs/guide.md has no C++ block or no c++ command under \"From source to halvix-run\""

: >"$log"
(cd "$page" && eval "$build_line") >>"$log" 2>&1 </dev/null ||
  fail "the guide page's plugin did not build with its own command against the installed prefix"
exported=$(nm -D --defined-only "$page/my-plugin.so" | awk '{ print $NF }')
[ "$exported" = halvix_plugin_entry ] ||
  fail "the guide page's plugin exports '$(echo $exported)', not halvix_plugin_entry alone"

halvix_run="$prefix/bin/halvix-run"
[ -x "$halvix_run" ] || fail "-Dinstall_standin=true installed no bin/halvix-run"

# A private bus daemon, configured as a system bus open to anyone.
cat >"$page/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$page/bus.socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
dbus-daemon --nofork --config-file="$page/bus.conf" --print-address=3 3>"$page/address" \
  >>"$log" 2>&1 </dev/null &
page_bus=$!
# until_seen TEXT FILE PID: waits, bounded, until FILE holds TEXT while PID runs.
until_seen() {
  local deadline=$((SECONDS + 20))
  until grep -qF "$1" "$2" 2>/dev/null; do
    if [ "$SECONDS" -ge "$deadline" ] || ! kill -0 "$3" 2>/dev/null; then
      return 1
    fi
    sleep 0.05
  done
}
# The bus first: a plugin started before it sees no bus, and stays so.
until_seen "unix:path=" "$page/address" "$page_bus" || {
  kill -TERM "$page_bus" 2>/dev/null || true
  fail "the private dbus-daemon did not start (its output is above)"
}
"$halvix_run" "$page/my-plugin.so" --address "unix:path=$page/bus.socket" \
  >"$page/events" 2>"$page/run.log" </dev/null &
page_runner=$!
page_ok=true
until_seen '{"event":"bus","handle":1,"values":{"state":"up"}}' "$page/events" "$page_runner" ||
  page_ok=false
# A name appears on the bus, then vanishes with its connection.
$page_ok && DBUS_SYSTEM_BUS_ADDRESS="unix:path=$page/bus.socket" gdbus call --system \
  --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.RequestName org.example.GuidePage 0 >>"$log" 2>&1 </dev/null ||
  page_ok=false
$page_ok && { until_seen '"name":"org.example.GuidePage","owner":""' "$page/events" "$page_runner" ||
  page_ok=false; }
kill -TERM "$page_runner" 2>/dev/null || true
page_rc=0
wait "$page_runner" || page_rc=$?
kill -TERM "$page_bus" 2>/dev/null || true
wait "$page_bus" 2>/dev/null || true
cat "$page/events" "$page/run.log" >>"$log"
$page_ok || fail "the guide page's plugin did not print its events under halvix-run (its output is above)"
[ "$page_rc" -eq 0 ] || fail "halvix-run exited $page_rc after SIGTERM (its output is above)"
grep -qE '^\[host\] summary: [0-9]+ events sent, 0 failures$' "$page/run.log" ||
  fail "halvix-run did not end with a summary of 0 failures (its output is above)"
