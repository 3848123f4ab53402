#!/usr/bin/env bash
# SHA-256 throughput of our Sha256 against `openssl dgst -sha256` on the same 1 GiB file, read from
# the page cache by both. Builds the bench preset, makes the file in a temporary folder, runs the
# two on the same pinned core several times (alternating which goes first, after one warm-up
# read) and prints min/median/max of each and of the paired ratios, with the load. Both are whole
# processes timed from outside, so each side pays its own start. Ours should reach 0.95 of openssl
# (median of the paired ratios). RUNS changes the default of 5 runs.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tools/bench/common.sh
runs=${RUNS:-5}

cmake --preset bench >/dev/null
cmake --build --preset bench -j 4 --target sha256_bench >/dev/null
bench=build/bench/tools/bench/sha256_bench

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
file="$dir/data.bin"
head -c $((1 << 30)) /dev/urandom >"$file"
bytes=$(stat -c %s "$file")
cat "$file" >/dev/null  # into the page cache, so both sides read from memory
core=${client_cores%%-*}

# Each prints "bytes-per-second digest".
now() { date +%s%N; }
ours() {
  local a b d
  a=$(now)
  d=$(taskset -c "$core" "$bench" "$file" | cut -d' ' -f1)
  b=$(now)
  awk -v n="$bytes" -v a="$a" -v b="$b" -v d="$d" 'BEGIN { printf "%.0f %s\n", n / ((b - a) / 1e9), d }'
}
theirs() {
  local a b d
  a=$(now)
  d=$(taskset -c "$core" openssl dgst -sha256 -r "$file" | cut -d' ' -f1)
  b=$(now)
  awk -v n="$bytes" -v a="$a" -v b="$b" -v d="$d" 'BEGIN { printf "%.0f %s\n", n / ((b - a) / 1e9), d }'
}

echo "on core $core; load at the start $(load1) on $(nproc) cores"
ours >/dev/null
theirs >/dev/null
: >"$dir/results"
for r in $(seq "$runs"); do
  if [ $((r % 2)) -eq 1 ]; then
    read -r os od < <(ours); read -r ts td < <(theirs)
  else
    read -r ts td < <(theirs); read -r os od < <(ours)
  fi
  [ "$od" = "$td" ] || { echo "digests differ: ours $od, openssl $td" >&2; exit 1; }
  l=$(load1)
  echo "$os $ts $l" >>"$dir/results"
  awk -v o="$os" -v t="$ts" -v r="$r" -v l="$l" \
    'BEGIN { printf "run %d: ours %8.1f  openssl %8.1f MiB/s  load %s\n", r, o / 1048576, t / 1048576, l }'
done

echo "                        min    median       max"
echo "ours MiB/s        $(stats '$1 / 1048576')"
echo "openssl MiB/s     $(stats '$2 / 1048576')"
echo "ours / openssl    $(stats '$1 / $2')   (goal >= 0.95)"
echo "load              $(stats '$3')"
awk '{ print $1 / $2 }' "$dir/results" | sort -g | awk '{ v[NR] = $1 } END {
  m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; exit !(m >= 0.95) }'
