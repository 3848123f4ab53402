# Helpers that the benchmark scripts share; sourced, not run.

# What a script started, ended by cleanup (set it as the EXIT trap): these pids, and nginx when
# it runs from $dir/nginx; then $dir goes.
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$dir/nginx/nginx.pid" ] && kill "$(cat "$dir/nginx/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}

# Installs nginx when it is missing and sets nginx_bin.
need_nginx() {
  if ! command -v nginx >/dev/null 2>&1 && [ ! -x /usr/sbin/nginx ]; then
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -q >/dev/null
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends nginx >/dev/null
  fi
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
}

# A TCP port on the loopback address that nothing listens on now.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# min, median and max of an awk expression over the lines of $dir/results ('$1 / $2', say).
stats() {
  awk "{ print $1 }" "$dir/results" | sort -g | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%9.3f %9.3f %9.3f", v[1], m, v[NR] }'
}

# Runs the functions `ours` and `theirs` (each prints "bytes-per-second size") once to warm up,
# then RUNS times in alternating order; checks that each moved BYTES and keeps the speeds and the
# load, "ours theirs load" a line per run, in $dir/results for stats. OURS and THEIRS name them in the output.
paired() {
  local runs=$1 bytes=$2 us=$3 them=$4 r os osize ts tsize l
  ours >/dev/null
  theirs >/dev/null
  : >"$dir/results"
  for r in $(seq "$runs"); do
    if [ $((r % 2)) -eq 1 ]; then
      read -r os osize < <(ours); read -r ts tsize < <(theirs)
    else
      read -r ts tsize < <(theirs); read -r os osize < <(ours)
    fi
    [ "$osize" = "$bytes" ] || { echo "$us moved $osize bytes, not $bytes" >&2; exit 1; }
    [ "$tsize" = "$bytes" ] || { echo "$them moved $tsize bytes, not $bytes" >&2; exit 1; }
    l=$(load1)
    echo "$os $ts $l" >>"$dir/results"
    awk -v o="$os" -v t="$ts" -v r="$r" -v u="$us" -v h="$them" -v l="$l" \
      'BEGIN { printf "run %d: %s %8.1f  %s %8.1f MiB/s  load %s\n", r, u, o / 1048576, h, t / 1048576, l }'
  done
}

# Cores the benchmarks pin their processes to (taskset), so that the sides of a pair run on the
# same cores whatever else the machine runs: the server's, and the clients' (both sides of a pair
# take these). The machine's last cores by default; SERVER_CORES and CLIENT_CORES change them.
server_cores=${SERVER_CORES:-$(($(nproc) - 2))-$(($(nproc) - 1))}
client_cores=${CLIENT_CORES:-$(($(nproc) - 6))-$(($(nproc) - 3))}

# The machine's load over the last minute, printed beside each figure.
load1() { cut -d' ' -f1 /proc/loadavg; }

# Runs a command on the client cores with its output to $dir/out; prints "seconds cpu-seconds":
# the wall time from start to end, and the user and system time the command and its children took.
timed_cpu() {
  local a b
  a=$(date +%s%N)
  taskset -c "$client_cores" /usr/bin/time -f '%U %S' -o "$dir/cpu" "$@" >"$dir/out"
  b=$(date +%s%N)
  awk -v a="$a" -v b="$b" '{ printf "%.4f %.2f\n", (b - a) / 1e9, $1 + $2 }' "$dir/cpu"
}

# Starts klq-server ($server) on the server cores over $dir/data with one user; sets token, port
# and base, and adds the server's pid to pids.
serve_klq() {
  echo "bench-password" | "$server" user add bench --data "$dir/data"
  token=$("$server" token bench --data "$dir/data" --name bench)
  port=$(free_port)
  base="http://127.0.0.1:$port"
  taskset -c "$server_cores" "$server" serve --data "$dir/data" --listen "127.0.0.1:$port" >"$dir/server.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do curl -s -o /dev/null "$base/api/device" && break; sleep 0.1; done
}

# A curl config (for curl -K) that sends the parts $dir/src/part.* ($chunk bytes each, $total in
# all) to $base as the chunks of one upload session on one connection, to server path NAME, as the
# client does; the final chunk's answer goes to FINAL (default /dev/null).
session_config() {
  local name=$1 last=${2:-/dev/null} off=0 final out part
  for part in "$dir"/src/part.*; do
    final="" out=/dev/null
    [ $((off + chunk)) -ge "$total" ] && final="&final=1" out=$last
    printf 'url = "%s/api/upload?path=%s&upload=%s&total=%d&offset=%d%s"\n' "$base" "$name" "$name" "$total" "$off" "$final"
    printf 'upload-file = "%s"\nrequest = "POST"\noutput = "%s"\nfail\nsilent\n' "$part" "$out"
    printf 'header = "Expect:"\nheader = "Authorization: Bearer %s"\nheader = "Content-Type: application/octet-stream"\n' "$token"
    [ $((off + chunk)) -lt "$total" ] && printf 'next\n'
    off=$((off + chunk))
  done
}

# Moves server path NAME to the trash, so that the next run can use the name again.
trash() {
  curl -sf -o /dev/null -X POST -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
    -d "{\"path\": \"$1\"}" "$base/api/trash"
}
