#!/usr/bin/env bash
# Upload throughput of klq-server on loopback: 1 GiB sent by curl as 128 resumable-session chunks
# of 8 MiB on one connection, each chunk flushed to disk before it is acknowledged, beside
#   dd     the same bytes written to the same disk with `dd bs=8M oflag=dsync`: one flush per 8 MiB
#          block, the fair anchor for a writer that makes every chunk durable before answering;
#   nginx  the same 128 requests (PUT, its WebDAV module writing each body to a file). nginx
#          flushes nothing, so it does less than we must: kept as a figure, not as the goal.
# The servers run on the pinned server cores, curl and dd on the client cores. Builds the bench
# preset, installs nginx when it is missing, runs the three several times (after a warm-up; the
# order turns each run so that none always follows the same one, and the disk settles before each
# side: sync, then a pause) and prints min/median/max of each and of the paired ratios, with the
# load at each run. Ours should reach 0.9 of dd (median of the paired ratios).
set -euo pipefail
cd "$(dirname "$0")/../.."
. tools/bench/common.sh
runs=${RUNS:-5}

need_nginx

cmake --preset bench >/dev/null
cmake --build --preset bench -j 8 --target klq-server >/dev/null
server=build/bench/server/klq-server

# Everything on the disk of the working copy, so that all three write to the same one.
mkdir -p build/bench
dir=$(mktemp -d "$PWD/build/bench/upload.XXXXXX")
trap cleanup EXIT

mkdir -p "$dir/src" "$dir/data" "$dir/nginx" "$dir/www/up" "$dir/dd"
total=$((1 << 30))
chunk=$((8 << 20))
head -c "$total" /dev/urandom >"$dir/src/data.bin"
(cd "$dir/src" && split -a 3 -d -b "$chunk" data.bin part.)
chmod -R a+rwX "$dir"  # nginx's workers may run as another user


echo "bench-password" | "$server" user add bench --data "$dir/data"
token=$("$server" token bench --data "$dir/data" --name bench)
kport=$(free_port)
taskset -c "$server_cores" "$server" serve --data "$dir/data" --listen "127.0.0.1:$kport" >"$dir/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$kport/api/device" && break; sleep 0.1; done

nport=$(free_port)
cat >"$dir/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $dir/www/tmp;
  client_max_body_size 0;
  client_body_buffer_size 1m;
  proxy_temp_path $dir/nginx/proxy;
  fastcgi_temp_path $dir/nginx/fastcgi;
  uwsgi_temp_path $dir/nginx/uwsgi;
  scgi_temp_path $dir/nginx/scgi;
  server {
    listen 127.0.0.1:$nport;
    root $dir/www;
    location /up/ { dav_methods PUT; create_full_put_path on; }
  }
}
CONF
taskset -c "$server_cores" "$nginx_bin" -c "$dir/nginx/nginx.conf" -p "$dir/nginx"
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nport/" && break; sleep 0.1; done

# One curl run: the 128 chunks as one session on one connection (for nginx: the same bodies,
# each PUT to a file of its own).
config() {  # name base method
  local name=$1 base=$2 method=$3 i=0 off=0 final
  for part in "$dir"/src/part.*; do
    final=""
    [ $((off + chunk)) -ge "$total" ] && final="&final=1"
    if [ "$method" = PUT ]; then
      printf 'url = "%s/up/%s.%03d"\n' "$base" "$name" "$i"
    else
      printf 'url = "%s/api/upload?path=%s&upload=%s&total=%d&offset=%d%s"\n' "$base" "$name" "$name" "$total" "$off" "$final"
    fi
    printf 'upload-file = "%s"\nrequest = "%s"\noutput = "/dev/null"\nfail\nsilent\n' "$part" "$method"
    printf 'header = "Expect:"\nheader = "Authorization: Bearer %s"\nheader = "Content-Type: application/octet-stream"\n' "$token"
    [ $((off + chunk)) -lt "$total" ] && printf 'next\n'
    off=$((off + chunk))
    i=$((i + 1))
  done
}
now() { date +%s.%N; }
ours() {
  local name=$1 t0
  config "$name" "http://127.0.0.1:$kport" POST >"$dir/ours.cfg"
  t0=$(now)
  curl -K "$dir/ours.cfg"
  awk -v a="$t0" -v b="$(now)" -v n="$total" 'BEGIN { printf "%.1f\n", n / (b - a) / 1048576 }'
  # The stored file must be the bytes sent.
  curl -sf -H "Authorization: Bearer $token" "http://127.0.0.1:$kport/api/download?path=$name" | cmp -s - "$dir/src/data.bin" ||
    { echo "klq-server stored other bytes" >&2; exit 1; }
  curl -sf -o /dev/null -X POST -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
    -d "{\"path\": \"$name\"}" "http://127.0.0.1:$kport/api/trash"
}
theirs() {
  local name=$1 t0
  config "$name" "http://127.0.0.1:$nport" PUT >"$dir/nginx.cfg"
  t0=$(now)
  curl -K "$dir/nginx.cfg"
  awk -v a="$t0" -v b="$(now)" -v n="$total" 'BEGIN { printf "%.1f\n", n / (b - a) / 1048576 }'
  cat "$dir/www/up/$name".* | cmp -s - "$dir/src/data.bin" || { echo "nginx stored other bytes" >&2; exit 1; }
  rm -f "$dir/www/up/$name".*
}
disk() {
  local t0
  t0=$(now)
  dd if="$dir/src/data.bin" of="$dir/dd/out.bin" bs=8M oflag=dsync status=none
  awk -v a="$t0" -v b="$(now)" -v n="$total" 'BEGIN { printf "%.1f\n", n / (b - a) / 1048576 }'
  rm -f "$dir/dd/out.bin"
}

# Before each side: what the last one left dirty goes to the disk, and the disk gets a moment.
settle() {
  sync
  sleep "${SETTLE:-2}"
}

taskset -cp "$client_cores" $$ >/dev/null  # curl and dd on the client cores
echo "servers on cores $server_cores, curl and dd on cores $client_cores; load at the start $(load1) on $(nproc --all) cores"
ours warm >/dev/null
theirs warm >/dev/null
disk >/dev/null
: >"$dir/results"
for r in $(seq "$runs"); do
  # The order turns: ours, dd, nginx; dd, nginx, ours; nginx, ours, dd.
  case $((r % 3)) in
    1) settle; o=$(ours "run$r"); settle; d=$(disk); settle; n=$(theirs "run$r") ;;
    2) settle; d=$(disk); settle; n=$(theirs "run$r"); settle; o=$(ours "run$r") ;;
    0) settle; n=$(theirs "run$r"); settle; o=$(ours "run$r"); settle; d=$(disk) ;;
  esac
  l=$(load1)
  echo "$o $d $n $l" >>"$dir/results"
  printf 'run %d: klq-server %8.1f  dd dsync %8.1f  nginx %8.1f MiB/s  load %s\n' "$r" "$o" "$d" "$n" "$l"
done

echo "                         min    median       max"
echo "klq-server MiB/s   $(stats '$1')"
echo "dd dsync MiB/s     $(stats '$2')"
echo "nginx MiB/s        $(stats '$3')   (flushes nothing)"
echo "klq-server / dd    $(stats '$1 / $2')   (goal >= 0.9)"
echo "klq-server / nginx $(stats '$1 / $3')"
echo "load               $(stats '$4')"
