#!/usr/bin/env bash
# SHA-256 throughput of our Sha256 against `openssl dgst -sha256` on the same 1 GiB file.
# Builds the bench preset, makes the file in a temporary folder, runs each side three times
# (alternating, after one warm-up read) and compares the best runs. Ours must reach 0.95 of openssl.
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --preset bench >/dev/null
cmake --build --preset bench -j 8 --target sha256_bench >/dev/null
bench=build/bench/tools/bench/sha256_bench

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
file="$dir/data.bin"
head -c $((1 << 30)) /dev/urandom >"$file"
bytes=$(stat -c %s "$file")
cat "$file" >/dev/null  # into the page cache, so both sides read from memory

best_ours=""
best_openssl=""
digest_ours=""
digest_openssl=""
faster() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(b == "" || a < b) }'; }
for _ in 1 2 3; do
  read -r digest_ours _ secs < <("$bench" "$file")
  if faster "$secs" "$best_ours"; then best_ours=$secs; fi

  start=$(date +%s.%N)
  digest_openssl=$(openssl dgst -sha256 -r "$file" | cut -d' ' -f1)
  end=$(date +%s.%N)
  secs=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", e - s }')
  if faster "$secs" "$best_openssl"; then best_openssl=$secs; fi
done

if [ "$digest_ours" != "$digest_openssl" ]; then
  echo "digests differ: ours $digest_ours, openssl $digest_openssl" >&2
  exit 1
fi
awk -v n="$bytes" -v o="$best_ours" -v r="$best_openssl" 'BEGIN {
  mo = n / o / 1048576; mr = n / r / 1048576; ratio = mo / mr
  printf "ours:    %8.1f MiB/s (%.3f s)\n", mo, o
  printf "openssl: %8.1f MiB/s (%.3f s)\n", mr, r
  printf "ratio:   %8.3f (ours / openssl; must be >= 0.95)\n", ratio
  exit !(ratio >= 0.95)
}'
