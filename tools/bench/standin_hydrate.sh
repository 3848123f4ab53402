#!/usr/bin/env bash
# Hydration of a 1 GiB file through winsys::Real over the stand-in cldapi.dll, under wine, from
# klq-server on loopback, beside curl downloading the same file to /dev/null. Builds the windows
# preset's bench program and the bench preset's server, runs the two side by side several times
# (alternating, after a warm-up) and prints min/median/max of each and of the paired ratios. The
# same run beside the program's own HTTP client alone (wine's WinHTTP, no provider) shows how
# much of the gap is wine's. One run before the timed ones checks the content.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tools/bench/common.sh
runs=${RUNS:-5}

cmake --preset bench >/dev/null
cmake --build --preset bench -j 4 --target klq-server >/dev/null
cmake --preset windows >/dev/null
cmake --build --preset windows -j 4 --target standin_hydrate_bench klq_standin >/dev/null
server=build/bench/server/klq-server
bench=build/windows/tests/standin/standin_hydrate_bench.exe

dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

# The stand-in's own wine prefix, as the tests keep it; a display for wine.
export KLQ_WINEPREFIX="$PWD/build/windows/wine-cf"
sh tests/standin/prefix.sh "$KLQ_WINEPREFIX" build/windows/tests/standin/cldapi.dll
if [ -z "${DISPLAY:-}" ]; then
  n=$((90 + RANDOM % 400))
  Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  export DISPLAY=":$n"
fi

mkdir -p "$dir/data"
file="$dir/data.bin"
head -c $((1 << 30)) /dev/urandom >"$file"
bytes=$(stat -c %s "$file")

echo "bench-password" | "$server" user add bench --data "$dir/data"
token=$("$server" token bench --data "$dir/data" --name bench)
port=$(free_port)
"$server" serve --data "$dir/data" --listen "127.0.0.1:$port" >"$dir/server.log" 2>&1 &
pids+=($!)
base="http://127.0.0.1:$port"
for _ in $(seq 100); do curl -s -o /dev/null "$base/api/device" && break; sleep 0.1; done
curl -sf -X POST -T "$file" -H "Authorization: Bearer $token" -H "Content-Type: application/octet-stream" \
  -H "If-None-Match: *" "$base/api/upload?path=data.bin" >/dev/null
rm -f "$file"

curl_get() {
  curl -sf -o /dev/null -w '%{speed_download} %{size_download}\n' -H "Authorization: Bearer $token" \
    "$base/api/download?path=data.bin"
}
ours() { tools/wine-run "$bench" "$base" "$token" data.bin | tr -d "\r"; }
theirs() { curl_get; }

tools/wine-run "$bench" "$base" "$token" data.bin --check >/dev/null || { echo "the hydrated content differs" >&2; exit 1; }
paired "$runs" "$bytes" hydration curl
echo "                           min    median       max"
echo "hydration MiB/s      $(stats '$1 / 1048576')"
echo "curl MiB/s           $(stats '$2 / 1048576')"
echo "hydration / curl     $(stats '$1 / $2')   (goal >= 0.8)"

theirs() { tools/wine-run "$bench" "$base" "$token" data.bin --http | tr -d "\r"; }
paired "$runs" "$bytes" hydration winhttp
echo "                           min    median       max"
echo "winhttp MiB/s        $(stats '$2 / 1048576')"
echo "hydration / winhttp  $(stats '$1 / $2')"
