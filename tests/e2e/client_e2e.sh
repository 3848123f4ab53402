#!/bin/sh
# klq-client.exe end to end under wine: klq-server of the Linux build with alice's account and a
# few files, wine's browser setting pointed at klq-e2e-browser (headless Chromium), then the
# Windows test program that starts and drives the client.
#   client_e2e.sh LINUX_BUILD TEST_EXE WINE_RUN
set -eu
linux=$1 test=$2 winerun=$3
server=$linux/server/klq-server
browser=$linux/tests/e2e/klq-e2e-browser
for f in "$server" "$browser"; do
  [ -x "$f" ] || { echo "no $f: build the linux preset first (tools/test does)" >&2; exit 1; }
done
dir=$(mktemp -d)
spid=
cleanup() {
  [ -z "$spid" ] || kill "$spid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/data"
echo alice-pw | "$server" user add alice --data "$dir/data"
token=$("$server" token alice --data "$dir/data" --name e2e-check)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$server" serve --data "$dir/data" --listen "127.0.0.1:$port" >"$dir/server.log" 2>&1 &
spid=$!
base="http://127.0.0.1:$port"
for _ in $(seq 100); do curl -s -o /dev/null "$base/api/device" && break; sleep 0.1; done
put() {
  printf '%s' "$2" >"$dir/upload"
  curl -sf -X POST --data-binary "@$dir/upload" -H "Authorization: Bearer $token" \
    -H "Content-Type: application/octet-stream" -H "If-None-Match: *" "$base/api/upload?path=$1" >/dev/null
}
put plan.txt "Plan for the week
"
put notes.txt "first line
"
head -c 300000 /dev/urandom >"$dir/big"
curl -sf -X POST --data-binary "@$dir/big" -H "Authorization: Bearer $token" \
  -H "Content-Type: application/octet-stream" -H "If-None-Match: *" "$base/api/upload?path=big.bin" >/dev/null

"$winerun" reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /d "$browser" /f >/dev/null 2>&1
export KLQ_E2E_BASE="$base" KLQ_E2E_TOKEN="$token" KLQ_E2E_LOGIN=alice KLQ_E2E_PASSWORD=alice-pw
export KLQ_E2E_BROWSER_LOG="$dir/browser.log"
rc=0
"$winerun" "$test" || rc=$?
if [ "$rc" -ne 0 ]; then
  echo "--- browser"; cat "$dir/browser.log" 2>/dev/null || true
  echo "--- server"; tail -20 "$dir/server.log"
fi
exit "$rc"
