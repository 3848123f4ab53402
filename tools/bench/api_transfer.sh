#!/usr/bin/env bash
# The server API client's own transfers of a 1 GiB file against curl, to the same klq-server on
# loopback, with the same requests:
#   download  API::Download reading the file whole (1 MiB reads, nothing kept), beside
#             `curl -o /dev/null` of the same range;
#   upload    API::Upload sending it as a resumable session of 128 chunks of 8 MiB on one
#             connection, beside curl sending the same 128 chunks (a config of the same requests).
# Both sides are processes started the same way on the same pinned cores, and each figure is the
# whole process: wall time, and its user and system time. The upload also hashes what it sends
# (SHA-256, on a thread of its own), which curl does not: so it is compared with curl alone, as
# asked, and with the fair anchor of curl plus `openssl dgst -sha256` of the same file (their CPU
# added; the wall time of curl alone, since ours hashes beside the sending). Pairs alternate which
# side runs first; min/median/max of the paired ratios, with the load at each run.
# Goals: download and upload speed >= 1.0 of curl, upload CPU <= 1.2 of curl.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tools/bench/common.sh
runs=${RUNS:-7}

cmake --preset bench >/dev/null
cmake --build --preset bench -j 4 --target klq-server api_bench >/dev/null
server=build/bench/server/klq-server
# API_BENCH=FILE runs another build of api_bench (one kept for comparison).
bench=${API_BENCH:-build/bench/tools/bench/api_bench}

mkdir -p build/bench
dir=$(mktemp -d "$PWD/build/bench/api.XXXXXX")
trap cleanup EXIT

mkdir -p "$dir/src" "$dir/data"
total=$((1 << 30))
chunk=$((8 << 20))
file="$dir/src/data.bin"
head -c "$total" /dev/urandom >"$file"
(cd "$dir/src" && split -a 3 -d -b "$chunk" data.bin part.)
sum=$(sha256sum "$file" | cut -d' ' -f1)

serve_klq
curl -sf -X POST -T "$file" -H "Authorization: Bearer $token" -H "Content-Type: application/octet-stream" \
  -H "If-None-Match: *" "$base/api/upload?path=data.bin" >/dev/null

# Each prints "seconds cpu-seconds" and checks what went through.
down_ours() {
  timed_cpu "$bench" download "$base" "$token" data.bin
  [ "$(cat "$dir/out")" = "$total $sum" ] || { echo "api_bench read $(cat "$dir/out")" >&2; exit 1; }
}
down_curl() {
  timed_cpu curl -sf -o /dev/null -w '%{size_download}' -r "0-$((total - 1))" -H "Authorization: Bearer $token" \
    "$base/api/download?path=data.bin"
  [ "$(cat "$dir/out")" = "$total" ] || { echo "curl read $(cat "$dir/out") bytes" >&2; exit 1; }
}
up_ours() {
  timed_cpu "$bench" upload "$base" "$token" "$file" "$1"
  [ "$(cat "$dir/out")" = "$total $sum" ] || { echo "api_bench sent $(cat "$dir/out")" >&2; exit 1; }
  trash "$1"
}
up_curl() {
  session_config "$1" "$dir/final.json" >"$dir/curl.cfg"
  timed_cpu curl -K "$dir/curl.cfg"
  grep -q "\"hash\": *\"$sum\"" "$dir/final.json" || { echo "curl's upload made $(cat "$dir/final.json")" >&2; exit 1; }
  trash "$1"
}
hash_cpu() { timed_cpu openssl dgst -sha256 "$file" | cut -d' ' -f2; }

echo "server on cores $server_cores, clients on cores $client_cores; load at the start $(load1) on $(nproc) cores"
down_ours >/dev/null; down_curl >/dev/null; up_ours warm1 >/dev/null; up_curl warm2 >/dev/null
: >"$dir/results"
for r in $(seq "$runs"); do
  # Each side ends, its check included, before the next begins (and a failed check ends the script).
  if [ $((r % 2)) -eq 1 ]; then
    do_=$(down_ours); dt=$(down_curl); uo=$(up_ours "o$r"); ut=$(up_curl "c$r")
  else
    ut=$(up_curl "c$r"); uo=$(up_ours "o$r"); dt=$(down_curl); do_=$(down_ours)
  fi
  read -r dos doc <<<"$do_"; read -r dts dtc <<<"$dt"; read -r uos uoc <<<"$uo"; read -r uts utc <<<"$ut"
  hc=$(hash_cpu)
  l=$(load1)
  echo "$dos $doc $dts $dtc $uos $uoc $uts $utc $hc $l" >>"$dir/results"
  awk -v t="$total" -v r="$r" -v l="$l" '{ m = t / 1048576
    printf "run %d: download ours %6.0f curl %6.0f MiB/s (cpu %.2f / %.2f s); upload ours %6.0f curl %6.0f MiB/s (cpu %.2f / %.2f s, sha256 %.2f s); load %s\n",
      r, m / $1, m / $3, $2, $4, m / $5, m / $7, $6, $8, $9, l }' <<<"$dos $doc $dts $dtc $uos $uoc $uts $utc $hc"
done

echo "load at the end $(load1)"
echo "                                            min    median       max"
echo "download: ours / curl speed          $(stats '$3 / $1')   (goal >= 1.0)"
echo "download: ours / curl CPU            $(stats '$2 / $4')"
echo "upload:   ours / curl speed          $(stats '$7 / $5')   (goal >= 1.0)"
echo "upload:   ours / curl CPU            $(stats '$6 / $8')   (goal <= 1.2; curl does not hash)"
echo "upload:   ours / (curl + sha256) CPU $(stats '$6 / ($8 + $9)')   (the fair anchor)"
echo "load during the runs                 $(stats '$10')"
