#!/usr/bin/env bash
# Reading a 1 GiB file through klq-sync's FUSE folder. The first read fetches the content from the
# server while `cat` reads it, and writes it to the cache file as it comes: it is paired with curl
# downloading the same file from the same server in the same run, both
#   to a file on the cache folder's filesystem (`curl -o FILE`, a fresh file each time): the fair
#   anchor, since the first read must keep what it fetched, and
#   to /dev/null: curl keeping nothing, a bound the first read cannot reach by writing less.
# The second read finds the content in the cache folder: paired with reading the cache file
# directly. Builds the bench preset, starts klq-sync-demo with the file in the demo account, runs
# the pairs several times in alternating order (the content dropped with `klq-sync free` before
# each first read; the whole content compared with the server's after it) and prints
# min/median/max of the times and of the paired ratios (reference time / ours: 1.0 is as fast as
# the reference), with the machine's load at each run, and how much klq-sync-demo's resident
# memory grew during the first read. The programs run on the pinned client cores (common.sh).
# Goals: first read 1.0 of curl to a file, 0.8 of curl to /dev/null; second read 0.8 of the cache
# file. RUNS and SIZE (bytes) change the defaults of 5 runs of 1 GiB.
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

taskset -c "$client_cores" "$demo" "$dir/demo" --big "$size" --info "$dir/info.json" >"$dir/demo.log" 2>&1 &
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

# The copy curl writes: beside the cache folder, on its filesystem.
copy="$(dirname "$(field cache)")/curl-copy.bin"
[ "$(stat -c %d "$(dirname "$copy")")" = "$(stat -c %d "$(field cache)")" ] ||
  { echo "the copy is not on the cache folder's filesystem" >&2; exit 1; }

# The readers, curl and cat run on the client cores, as klq-sync-demo does.
taskset -cp "$client_cores" $$ >/dev/null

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
tofile() { curl -sf -o "$copy" -H "Authorization: Bearer $token" "$url"; }
direct() { cat "$cached" >/dev/null; }

# The resident memory of klq-sync-demo in KiB: now, and its peak since the last reset.
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$pid/status"; }
hwm() { awk '/^VmHWM/ { print $2 }' "/proc/$pid/status"; }

# Warm-up, each side once: the server's file in the page cache, the curl paths exercised, and one
# first read. The first gigabyte of fresh page cache that a process takes can cost a second or more
# on a virtual machine whose free pages the host takes back (the kernel's page set-up shows in
# perf), whichever side takes it: the timed runs measure the transfers, not that.
download
tofile
rm -f "$copy"
"$sync" free "$file" 2>/dev/null || true
first
echo "load at the start: $(load1) on $(nproc --all) cores; programs on cores $client_cores"
: >"$dir/results"
for i in $(seq "$runs"); do
  # Alternating order, so that neither side of a pair always goes first.
  if [ $((i % 2)) -eq 0 ]; then
    t_curl=$(timed download)
    t_file=$(timed tofile)
    rm -f "$copy"
  fi
  "$sync" free "$file" 2>/dev/null || true
  before=$(rss)
  echo 5 >"/proc/$pid/clear_refs" 2>/dev/null || true # the peak starts again from now
  t_first=$(timed first)
  grow=$(($(hwm) - before))
  if [ $((i % 2)) -eq 1 ]; then
    t_file=$(timed tofile)
    rm -f "$copy"
    t_curl=$(timed download)
  fi
  if [ $((i % 2)) -eq 1 ]; then
    t_second=$(timed first)
    t_direct=$(timed direct)
  else
    t_direct=$(timed direct)
    t_second=$(timed first)
  fi
  # The whole content, as the server has it.
  cmp -s "$cached" <(curl -sf -H "Authorization: Bearer $token" "$url") || { echo "run $i: the cache file differs from the server's" >&2; exit 1; }
  l=$(load1)
  echo "$t_first $t_curl $t_second $t_direct $grow $t_file $l" >>"$dir/results"
  echo "run $i: first read ${t_first}s (memory +$((grow / 1024)) MiB), curl -o file ${t_file}s, curl -o /dev/null ${t_curl}s, second read ${t_second}s, cache file ${t_direct}s, load $l"
done

mib=$(echo "$size / 1048576" | bc)
echo "load at the end: $(load1) on $(nproc --all) cores"
echo
echo "reading $mib MiB, $runs runs            min    median       max"
echo "first read through the mount  (s) $(stats '$1')"
echo "curl -o FILE, same filesystem (s) $(stats '$6')"
echo "curl -o /dev/null             (s) $(stats '$2')"
echo "curl -o FILE / first read         $(stats '$6 / $1')   goal >= 1.0"
echo "curl -o /dev/null / first read    $(stats '$2 / $1')   goal >= 0.8"
echo "second read through the mount (s) $(stats '$3')"
echo "the cache file read directly  (s) $(stats '$4')"
echo "cache file / second read          $(stats '$4 / $3')   goal >= 0.8"
echo "klq-sync-demo's memory growth during the first read (MiB) $(stats '$5 / 1024')"
echo "load during the runs              $(stats '$7')"
echo
echo "klq-sync's own account of its fetches:"
grep -rh "writing the cache file" "$dir" 2>/dev/null | tail -n "$runs" || true
