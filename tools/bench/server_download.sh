#!/usr/bin/env bash
# Download throughput of klq-server against nginx serving the same 1 GiB file on loopback from the
# page cache with sendfile, both fetched with curl to /dev/null (whole, and a range in the middle,
# checked byte for byte). Both servers run on the same pinned server cores (nginx with one worker),
# curl on the client cores. Builds the bench preset, installs nginx when it is missing, runs the
# two side by side several times (alternating, after a warm-up) and prints min/median/max of each
# and of the paired ratios, with the load at each run. Ours should reach 0.95 of nginx (median of
# the paired ratios).
set -euo pipefail
cd "$(dirname "$0")/../.."
. tools/bench/common.sh
runs=${RUNS:-5}

need_nginx

cmake --preset bench >/dev/null
cmake --build --preset bench -j 8 --target klq-server >/dev/null
server=build/bench/server/klq-server

dir=$(mktemp -d)
trap cleanup EXIT

mkdir -p "$dir/www" "$dir/data" "$dir/nginx"
file="$dir/www/data.bin"
head -c $((1 << 30)) /dev/urandom >"$file"
bytes=$(stat -c %s "$file")
chmod 755 "$dir" "$dir/www"  # nginx's workers may run as another user
chmod 644 "$file"


# klq-server with one user and the file in their folder.
echo "bench-password" | "$server" user add bench --data "$dir/data"
token=$("$server" token bench --data "$dir/data" --name bench)
kport=$(free_port)
taskset -c "$server_cores" "$server" serve --data "$dir/data" --listen "127.0.0.1:$kport" >"$dir/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$kport/api/device" && break; sleep 0.1; done
curl -sf -X POST -T "$file" -H "Authorization: Bearer $token" -H "Content-Type: application/octet-stream" \
  -H "If-None-Match: *" "http://127.0.0.1:$kport/api/upload?path=data.bin" >/dev/null

# nginx with the file as a static file.
nport=$(free_port)
cat >"$dir/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $dir/nginx/body;
  proxy_temp_path $dir/nginx/proxy;
  fastcgi_temp_path $dir/nginx/fastcgi;
  uwsgi_temp_path $dir/nginx/uwsgi;
  scgi_temp_path $dir/nginx/scgi;
  server {
    listen 127.0.0.1:$nport;
    root $dir/www;
  }
}
CONF
taskset -c "$server_cores" "$nginx_bin" -c "$dir/nginx/nginx.conf" -p "$dir/nginx"
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nport/data.bin" -r 0-0 && break; sleep 0.1; done

ours() {
  curl -sf -o /dev/null -w '%{speed_download} %{size_download}\n' -H "Authorization: Bearer $token" \
    "http://127.0.0.1:$kport/api/download?path=data.bin"
}
theirs() { curl -sf -o /dev/null -w '%{speed_download} %{size_download}\n' "http://127.0.0.1:$nport/data.bin"; }

# Ranges are exact: the bytes and Content-Range of a range across the middle.
range_ok() {
  local got
  got=$(curl -sf -D - -o "$dir/range.bin" -r 123456789-987654321 -H "Authorization: Bearer $token" \
    "http://127.0.0.1:$kport/api/download?path=data.bin" | tr -d '\r' | grep -i '^Content-Range:')
  [ "$got" = "Content-Range: bytes 123456789-987654321/$bytes" ] || { echo "klq-server: $got" >&2; exit 1; }
  [ "$(stat -c %s "$dir/range.bin")" = $((987654321 - 123456789 + 1)) ] &&
    cmp -s -i 123456789:0 -n $((987654321 - 123456789 + 1)) "$file" "$dir/range.bin" ||
    { echo "klq-server sent other bytes for the range" >&2; exit 1; }
  rm -f "$dir/range.bin"
}
range_ok

taskset -cp "$client_cores" $$ >/dev/null  # curl on the client cores
echo "servers on cores $server_cores, curl on cores $client_cores; load at the start $(load1) on $(nproc --all) cores"
paired "$runs" "$bytes" klq-server nginx

echo "                         min    median       max"
echo "klq-server MiB/s   $(stats '$1 / 1048576')"
echo "nginx MiB/s        $(stats '$2 / 1048576')"
echo "klq-server / nginx $(stats '$1 / $2')   (goal >= 0.95)"
echo "load               $(stats '$3')"
