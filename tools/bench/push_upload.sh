#!/usr/bin/env bash
# A 1 GiB file through the engine (sent in 8 MiB chunks of a resumable session, hashed in the same
# pass as it is read) to klq-server on loopback, beside curl sending the same bytes to the same
# server as the same 128 chunks of a session on one connection (the server on the pinned server
# cores, both clients on the client cores). Runs both several times, alternating their order, and
# prints min/median/max of each and of the paired ratios, with the load at each run; the engine
# should reach 1.0 of curl (median of the paired ratios) while its peak memory grows by less than
# one chunk, since chunks are read as they are sent. The hashing's own throughput is printed too
# (the engine hashes what it sends, on a thread of its own beside the sending; curl does not).
set -euo pipefail
cd "$(dirname "$0")/../.."
. tools/bench/common.sh
runs=${RUNS:-5}

cmake --preset bench >/dev/null
cmake --build --preset bench -j 4 --target klq-server push_bench >/dev/null
server=build/bench/server/klq-server
bench=build/bench/tools/bench/push_bench

mkdir -p build/bench
dir=$(mktemp -d "$PWD/build/bench/push.XXXXXX")
trap cleanup EXIT

mkdir -p "$dir/src" "$dir/data"
total=$((1 << 30))
chunk=$((8 << 20))
head -c "$total" /dev/urandom >"$dir/src/data.bin"
(cd "$dir/src" && split -a 3 -d -b "$chunk" data.bin part.)


serve_klq

now() { date +%s.%N; }
check() {  # the stored file must be the bytes sent
  local rc=0
  curl -sf -H "Authorization: Bearer $token" -o "$dir/got.bin" "$base/api/download?path=$1" || rc=$?
  [ "$rc" -eq 0 ] || { echo "$1: the download failed (curl exit $rc)" >&2; exit 1; }
  cmp -s "$dir/got.bin" "$dir/src/data.bin" || { echo "$1: the server stored other bytes" >&2; exit 1; }
  rm -f "$dir/got.bin"
}
bycurl() {
  local name=$1 t0
  session_config "$name" >"$dir/curl.cfg"
  t0=$(now)
  curl -K "$dir/curl.cfg"
  awk -v a="$t0" -v b="$(now)" -v n="$total" 'BEGIN { printf "%.1f\n", n / (b - a) / 1048576 }'
  check "$name"
  trash "$name"
}
byengine() {  # prints MiB/s and the growth of peak memory in MiB
  local name=$1
  "$bench" upload "$base" "$token" "$dir/src/data.bin" "$name"
  check "$name"
  trash "$name"
}

taskset -cp "$client_cores" $$ >/dev/null  # both clients on the client cores
echo "server on cores $server_cores, clients on cores $client_cores; load at the start $(load1) on $(nproc --all) cores"
bycurl warm.bin >/dev/null
byengine warm-engine.bin >/dev/null
: >"$dir/results"
for r in $(seq "$runs"); do
  if [ $((r % 2)) -eq 1 ]; then
    c=$(bycurl "curl$r.bin"); byengine "engine$r.bin" >"$dir/engine.out"
  else
    byengine "engine$r.bin" >"$dir/engine.out"; c=$(bycurl "curl$r.bin")
  fi
  read -r g m h <"$dir/engine.out"
  l=$(load1)
  echo "$g $c $m $h $l" >>"$dir/results"
  printf 'run %d: engine %8.1f  curl %8.1f  hashing alone %8.1f MiB/s  engine peak memory +%.1f MiB  load %s\n' \
    "$r" "$g" "$c" "$h" "$m" "$l"
done

echo "                          min    median       max"
echo "engine MiB/s        $(stats '$1')"
echo "curl MiB/s          $(stats '$2')"
echo "hashing MiB/s        $(stats '$4')"
echo "engine / curl       $(stats '$1 / $2')   (goal >= 1.0)"
echo "engine memory +MiB  $(stats '$3')   (one chunk is 8 MiB)"
echo "load                $(stats '$5')"
