# Sourced by check-parts.sh and check-compilers.sh: the compilers from the
# command line, and the compilations run side by side with their verdicts.

# read_compilers CXX... -- CFLAGS...: sets compilers and cflags.
read_compilers() {
  compilers=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do compilers+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  cflags=("$@")
}

# wait_jobs: waits for each of pids, whose entry in names is "NAME|LOG";
# prints ok or FAIL with the log for each, and sets status (1 on a failure).
wait_jobs() {
  status=0
  local i
  for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
      echo "ok   ${names[$i]%%|*}"
    else
      echo "FAIL ${names[$i]%%|*}:"; cat "${names[$i]#*|}"; status=1
    fi
  done
}
