#!/usr/bin/env bash
# Hydration of a 1 GiB file through the provider on the simulated volume, from klq-server on
# loopback, beside curl downloading the same file to /dev/null. Builds the bench preset, runs the
# two side by side several times (alternating, after a warm-up) and prints min/median/max of each
# and of the paired ratios, then the volume calls of one idle sync pass and of one hydration. The
# provider should reach 0.95 of curl (median of the paired ratios). The simulated volume keeps no
# bytes in the timed runs, as curl keeps none; one run before them checks the content.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tools/bench/common.sh
runs=${RUNS:-5}

cmake --preset bench >/dev/null
cmake --build --preset bench -j 8 --target klq-server provider_bench >/dev/null
server=build/bench/server/klq-server
bench=build/bench/tools/bench/provider_bench

dir=$(mktemp -d)
trap cleanup EXIT

mkdir -p "$dir/data"
file="$dir/data.bin"
head -c $((1 << 30)) /dev/urandom >"$file"
bytes=$(stat -c %s "$file")


serve_klq
curl -sf -X POST -T "$file" -H "Authorization: Bearer $token" -H "Content-Type: application/octet-stream" \
  -H "If-None-Match: *" "$base/api/upload?path=data.bin" >/dev/null
rm -f "$file"

ours() { "$bench" "$base" "$token" data.bin; }
theirs() {
  curl -sf -o /dev/null -w '%{speed_download} %{size_download}\n' -H "Authorization: Bearer $token" \
    "$base/api/download?path=data.bin"
}

"$bench" "$base" "$token" data.bin --check >/dev/null || { echo "the hydrated content differs" >&2; exit 1; }
taskset -cp "$client_cores" $$ >/dev/null  # the provider and curl on the client cores
echo "server on cores $server_cores, clients on cores $client_cores; load at the start $(load1) on $(nproc --all) cores"
paired "$runs" "$bytes" provider curl

echo "                         min    median       max"
echo "provider MiB/s     $(stats '$1 / 1048576')"
echo "curl MiB/s         $(stats '$2 / 1048576')"
echo "provider / curl    $(stats '$1 / $2')   (goal >= 0.95)"
echo "load               $(stats '$3')"
"$bench" "$base" "$token" data.bin --counters | grep -v '^[0-9]'
