#!/usr/bin/env bash
# Desktop program benchmarks: the core figures (no display), then the real
# program under Xvfb for the bridge figures, each against a baseline run in
# the same invocation.
#   bash desktop/shell/bench/run.sh [--smoke]
set -euo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
smoke="${1:-}"
ninja -C "$build" larko-shell-bench larko-note-desktop >/dev/null
scratch="$(mktemp -d /tmp/larko-shell-bench-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== desktop core"
"$build/desktop/shell/larko-shell-bench" $smoke "$scratch" | tee "$scratch/core.txt"
native="$(grep '^NATIVE ' "$scratch/core.txt" | sed 's/^NATIVE //')"
get() { echo "$native" | tr ' ' '\n' | sed -n "s/^$1=//p"; }

echo "== desktop bridge (real program under Xvfb)"
{
  echo "const VAULT = \"$scratch/vault\";"
  echo "const NATIVE = { list: $(get list_ms), walk: $(get walk_ms), read: $(get read_ms), write: $(get write_ms), smoke: $([ "$smoke" = --smoke ] && echo true || echo false) };"
  cat "$root/desktop/shell/bench/e2e_bench.js"
} > "$scratch/bench.js"
mkdir -p "$scratch/home"
# Two runs choosing a display at once can both pick the same free number and
# one Xvfb then fails to start: that attempt is made again on another number.
# Any other failure shows the program's output instead of ending silently.
# bridge_run [ENV=value...]: the bridge figures of one program run (JSON).
bridge_run() {
  local out="" rc=0 attempt
  for attempt in 1 2 3; do
    rc=0
    out="$(cd "$scratch" && env HOME="$scratch/home" XDG_DATA_HOME="$scratch/xdg" LARKO_E2E_SCRIPT="$scratch/bench.js" "$@" \
      timeout 300 xvfb-run -a -n $((900 + ($$ + attempt * 7) % 90)) "$build/desktop/shell/larko-note-desktop" 2>"$scratch/stderr.txt" | tee "$scratch/stdout.txt" | sed -n 's/^E2E-RESULT //p')" || rc=$?
    if [ -n "$out" ] || ! grep -q "Xvfb failed to start" "$scratch/stderr.txt"; then break; fi
  done
  if [ -z "$out" ]; then cat "$scratch/stdout.txt" "$scratch/stderr.txt" >&2; echo "bridge benchmark produced no result (exit $rc)" >&2; return 1; fi
  echo "$out"
}
out="$(bridge_run LARKO_NO_WEB_EXTENSION=0)"
# The same run without the web-process extension: large answers as Base64
# through a script call, the route the program falls back to.
script_out="$(bridge_run LARKO_NO_WEB_EXTENSION=1)"
node -e '
const r = JSON.parse(process.argv[1]);
const n = { list: +process.argv[2], read: +process.argv[3], write: +process.argv[4], walk: +process.argv[6], replace: +process.argv[7] };
const row = (what, ms, base, bms) => console.log(`${what.padEnd(46)} ${ms.toFixed(3).padStart(9)} ms   baseline ${base.padEnd(22)} ${bms.toFixed(3).padStart(9)} ms   ratio ${(ms / bms).toFixed(2).padStart(6)}`);
row(`bridge round trip p50 (${r.calls} calls, per 10)`, r.bridgeP50, "MessageChannel p50", Math.max(r.localP50, 0.001));
row(`bridge round trip p99 (${r.calls} calls, per 10)`, r.bridgeP99, "MessageChannel p99", Math.max(r.localP99, 0.001));
row(`list ${r.listed} entries through the bridge`, r.listMs, "native readdir", n.list);
row(`list ${r.listed} entries, the first call`, r.listFirstMs, "native readdir", n.list);
row(`read ${(r.readBytes / 1048576).toFixed(0)} MB through the bridge + decode`, r.readMs, "native read", n.read);
row(`write ${(r.readBytes / 1048576).toFixed(0)} MB through the bridge + encode`, r.writeMs, "native write + fsync", n.write);
row(`write ${(r.readBytes / 1048576).toFixed(0)} MB through the bridge + encode`, r.writeMs, "native durable replace", n.replace);
row(`list ${r.tree} files as one raw tree answer`, r.treeMs, "native readdir", n.list);
row(`list ${r.tree} files as one raw tree answer`, r.treeMs, "native walk + stat", n.walk);
row(`read ${(r.readBytes / 1048576).toFixed(0)} MB as raw bytes${r.same ? "" : " (CONTENT DIFFERS)"}`, r.rawReadMs, "native read", n.read);
row(`write ${(r.readBytes / 1048576).toFixed(0)} MB as raw bytes`, r.rawWriteMs, "native write + fsync", n.write);
row(`write ${(r.readBytes / 1048576).toFixed(0)} MB as raw bytes`, r.rawWriteMs, "native durable replace", n.replace);
if (r.best) {
  const mb = (r.readBytes / 1048576).toFixed(0);
  row(`list ${r.listed} entries, bridge, best of 5`, r.best.list, "native readdir", n.list);
  row(`read ${mb} MB + decode, bridge, best of 5`, r.best.read, "native read", n.read);
  row(`write ${mb} MB + encode, bridge, best of 5`, r.best.write, "native write + fsync", n.write);
  row(`write ${mb} MB + encode, bridge, best of 5`, r.best.write, "native durable replace", n.replace);
  row(`list ${r.tree} files as one tree, best of 5`, r.best.tree, "native readdir", n.list);
  row(`list ${r.tree} files as one tree, best of 5`, r.best.tree, "native walk + stat", n.walk);
  row(`read ${mb} MB as raw bytes, best of 5`, r.best.rawRead, "native read", n.read);
  row(`write ${mb} MB as raw bytes, best of 5`, r.best.rawWrite, "native write + fsync", n.write);
  row(`write ${mb} MB as raw bytes, best of 5`, r.best.rawWrite, "native durable replace", n.replace);
}
const kb = (r.smallBytes / 1024).toFixed(0);
row(`write ${r.small} files of ${kb} KB, batches of 64`, r.smallWriteManyMs, "one request each", r.smallWriteMs);
row(`read ${r.small} files of ${kb} KB, batches of 64`, r.smallReadManyMs, "one request each", r.smallReadMs);
const s = JSON.parse(process.argv[5]);
row(`read 1 MB as raw bytes, extension`, r.rawReadMs, "script call + Base64", s.rawReadMs);
row(`read ${r.small} files, batches of 64, extension`, r.smallReadManyMs, "script call + Base64", s.smallReadManyMs);
row(`list ${r.tree} files as one tree, extension`, r.treeMs, "script call + Base64", s.treeMs);
' "$out" "$(get list_ms)" "$(get read_ms)" "$(get write_ms)" "$script_out" "$(get walk_ms)" "$(get replace_ms)"
# CPU-seconds of everything this run started (the core bench, both programs
# and their web processes), beside the load the figures were taken under.
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
times > "$scratch/times.txt"
tail -1 "$scratch/times.txt" | awk '{ print "CPU-seconds of the run (user, system): " $1 ", " $2 }'
