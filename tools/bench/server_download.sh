#!/usr/bin/env bash
# Download throughput of klq-server against nginx serving the same 1 GiB file on loopback, both
# fetched with curl. Builds the bench preset, installs nginx when it is missing, runs each side
# five times (alternating, after a warm-up) and compares the best runs. Ours must reach 0.9 of nginx.
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v nginx >/dev/null 2>&1 && [ ! -x /usr/sbin/nginx ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends nginx >/dev/null
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

cmake --preset bench >/dev/null
cmake --build --preset bench -j 8 --target klq-server >/dev/null
server=build/bench/server/klq-server

dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$dir/nginx/nginx.pid" ] && kill "$(cat "$dir/nginx/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/www" "$dir/data" "$dir/nginx"
file="$dir/www/data.bin"
head -c $((1 << 30)) /dev/urandom >"$file"
bytes=$(stat -c %s "$file")
chmod 755 "$dir" "$dir/www"  # nginx's workers may run as another user
chmod 644 "$file"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# klq-server with one user and the file in their folder.
echo "bench-password" | "$server" user add bench --data "$dir/data"
token=$("$server" token bench --data "$dir/data" --name bench)
kport=$(free_port)
"$server" serve --data "$dir/data" --listen "127.0.0.1:$kport" >"$dir/server.log" 2>&1 &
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
"$nginx_bin" -c "$dir/nginx/nginx.conf" -p "$dir/nginx"
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nport/data.bin" -r 0-0 && break; sleep 0.1; done

ours() {
  curl -sf -o /dev/null -w '%{speed_download} %{size_download}\n' -H "Authorization: Bearer $token" \
    "http://127.0.0.1:$kport/api/download?path=data.bin"
}
theirs() { curl -sf -o /dev/null -w '%{speed_download} %{size_download}\n' "http://127.0.0.1:$nport/data.bin"; }

ours >/dev/null
theirs >/dev/null
best_ours=0
best_nginx=0
more() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }
for _ in 1 2 3 4 5; do
  read -r speed size < <(ours)
  [ "$size" = "$bytes" ] || { echo "klq-server sent $size bytes, not $bytes" >&2; exit 1; }
  if more "$speed" "$best_ours"; then best_ours=$speed; fi
  read -r speed size < <(theirs)
  [ "$size" = "$bytes" ] || { echo "nginx sent $size bytes, not $bytes" >&2; exit 1; }
  if more "$speed" "$best_nginx"; then best_nginx=$speed; fi
done

awk -v o="$best_ours" -v r="$best_nginx" 'BEGIN {
  mo = o / 1048576; mr = r / 1048576; ratio = o / r
  printf "klq-server: %8.1f MiB/s\n", mo
  printf "nginx:      %8.1f MiB/s\n", mr
  printf "ratio:      %8.3f (klq-server / nginx; must be >= 0.9)\n", ratio
  exit !(ratio >= 0.9)
}'
