#!/bin/sh
# Runs a command with N cores kept busy beside it, the way a laptop is busy
# with something else: bench/busy.sh 2 bash bench/run.sh firstsync
# The spinners run at normal priority and stop when the command ends.
set -eu
n=${1:?usage: busy.sh N command...}
shift
pids=""
i=0
while [ "$i" -lt "$n" ]; do
  sh -c 'while :; do :; done' &
  pids="$pids $!"
  i=$((i + 1))
done
trap 'kill $pids 2>/dev/null || true' EXIT INT TERM
echo "busy.sh: $n busy cores beside the run (load $(cut -d" " -f1-3 /proc/loadavg))" >&2
status=0
"$@" || status=$?
exit "$status"
