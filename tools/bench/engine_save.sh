#!/usr/bin/env bash
# Save and load of a state of 1,000,000 placed items on 4 pinned cores (the machine's last ones
# but two unless CORES says which; never cores 0-3 by default, where the system's own work tends
# to land), several runs: min/median/max of
# the time of Save and of NewEngine, the bytes per item, the longest stretch Save itself holds
# the state lock (timed inside the lock; the goal is under 100 ms), and the longest a writer that
# changes a record every 200 us meanwhile waits for the lock and then holds it. A writer's figures
# include the times the system put it or another thread off its core, so on a loaded machine they
# vary from run to run.
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${RUNS:-5}
. tools/bench/common.sh
cores=${CORES:-$client_cores}
echo "on cores $cores; load at the start $(load1) on $(nproc) cores"

cmake --preset bench >/dev/null
cmake --build --preset bench -j 4 --target engine_bench >/dev/null
bench=build/bench/tools/bench/engine_bench

out=$(mktemp)
trap 'rm -f "$out"' EXIT
for _ in $(seq "$runs"); do
  taskset -c "$cores" "$bench" --benchmark_filter='BM_(Save|NewEngine)1M' --benchmark_format=json 2>/dev/null >>"$out"
  echo >>"$out"
done
python3 - "$out" <<'PY'
import json, statistics, sys
text = open(sys.argv[1]).read()
dec, at, rows = json.JSONDecoder(), 0, {}
while True:
    while at < len(text) and text[at].isspace():
        at += 1
    if at >= len(text):
        break
    doc, at = dec.raw_decode(text, at)
    for b in doc["benchmarks"]:
        name = b["name"].split("/")[0]
        for key in ("real_time", "bytes/item", "save holds ms", "writer waits ms", "writer holds ms"):
            if key in b:
                rows.setdefault((name, "ms" if key == "real_time" else key), []).append(b[key])
print("%-16s %-16s %10s %10s %10s" % ("", "", "min", "median", "max"))
for (name, key), v in sorted(rows.items()):
    print("%-16s %-16s %10.3f %10.3f %10.3f" % (name, key, min(v), statistics.median(v), max(v)))
PY
echo "load at the end $(load1)"
