#!/usr/bin/env bash
# Reading a 1 GiB file through klq-sync's FUSE folder. The first read fetches the content from the
# server while `cat` reads it: paired with curl downloading the same file from the same server in
# the same run. The second read finds the content in the cache folder: paired with reading the
# cache file directly. Builds the bench preset, starts klq-sync-demo with the file in the demo
# account, runs the pairs several times in alternating order (the content dropped with `klq-sync
# free` before each first read) and prints min/median/max of the times and of the paired ratios
# (reference time / ours: 1.0 is as fast as the reference), with the machine's load at the start
# and the end, and how much klq-sync-demo's resident memory grew during the first read.
# Goals: 0.8 for both. RUNS and SIZE (bytes) change the defaults of 5 runs of 1 GiB.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tools/bench/common.sh
runs=${RUNS:-5}
size=${SIZE:-$((1 << 30))}

if [ ! -e /dev/fuse ]; then
  echo "fuse_read: /dev/fuse is missing" >&2
  exit 1
fi
# BIN=DIR runs the programs found in DIR (a build kept for comparison) instead of building.
if [ -n "${BIN:-}" ]; then
  demo=$BIN/klq-sync-demo
  sync=$BIN/klq-sync
else
  cmake --preset bench >/dev/null
  cmake --build --preset bench -j 4 --target klq-sync-demo klq-sync >/dev/null
  demo=build/bench/src/linux/klq-sync-demo
  sync=build/bench/src/linux/klq-sync
fi

dir=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

"$demo" "$dir/demo" --big "$size" --info "$dir/info.json" >"$dir/demo.log" 2>&1 &
pid=$!
field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$dir/info.json" "$1"; }
for _ in $(seq 600); do [ -s "$dir/info.json" ] && break; sleep 0.1; done
folder=$(field folder)
file="$folder/$(field mine)/big.bin"
cached="$(field cache)/$(field mine)/big.bin"
url=$(field url)
token=$(field token)
for _ in $(seq 600); do [ "$(stat -c %s "$file" 2>/dev/null || echo 0)" = "$size" ] && break; sleep 0.1; done
[ "$(stat -c %s "$file" 2>/dev/null || echo 0)" = "$size" ] || { echo "the file did not appear" >&2; cat "$dir/demo.log" >&2; exit 1; }

# Seconds that a command takes, to the nanosecond.
timed() {
  local a b
  a=$(date +%s%N)
  "$@"
  b=$(date +%s%N)
  echo "scale=6; ($b - $a) / 1000000000" | bc
}
first() { cat "$file" >/dev/null; }
download() { curl -sf -o /dev/null -H "Authorization: Bearer $token" "$url"; }
direct() { cat "$cached" >/dev/null; }

# The resident memory of klq-sync-demo in KiB: now, and its peak since the last reset.
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$pid/status"; }
hwm() { awk '/^VmHWM/ { print $2 }' "/proc/$pid/status"; }

# Warm-up: the server's file in the page cache, the curl path exercised.
download
echo "load at the start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
: >"$dir/results"
for i in $(seq "$runs"); do
  # Alternating order, so that neither side of a pair always goes first.
  [ $((i % 2)) -eq 0 ] && t_curl=$(timed download)
  "$sync" free "$file" 2>/dev/null || true
  before=$(rss)
  echo 5 >"/proc/$pid/clear_refs" 2>/dev/null || true # the peak starts again from now
  t_first=$(timed first)
  grow=$(($(hwm) - before))
  [ $((i % 2)) -eq 1 ] && t_curl=$(timed download)
  if [ $((i % 2)) -eq 1 ]; then
    t_second=$(timed first)
    t_direct=$(timed direct)
  else
    t_direct=$(timed direct)
    t_second=$(timed first)
  fi
  cmp -n 1048576 "$file" "$cached"
  echo "$t_first $t_curl $t_second $t_direct $grow" >>"$dir/results"
  echo "run $i: first read ${t_first}s (memory +$((grow / 1024)) MiB), curl ${t_curl}s, second read ${t_second}s, cache file ${t_direct}s"
done

mib=$(echo "$size / 1048576" | bc)
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo
echo "reading $mib MiB, $runs runs            min    median       max"
echo "first read through the mount  (s) $(stats '$1')"
echo "curl of the same download     (s) $(stats '$2')"
echo "curl / first read                 $(stats '$2 / $1')   goal >= 0.8"
echo "second read through the mount (s) $(stats '$3')"
echo "the cache file read directly  (s) $(stats '$4')"
echo "cache file / second read          $(stats '$4 / $3')   goal >= 0.8"
echo "klq-sync-demo's memory growth during the first read (MiB) $(stats '$5 / 1024')"
