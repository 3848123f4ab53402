#!/bin/sh
# Prepares a wine prefix for the tests over the stand-in cldapi.dll: $1 the prefix, $2 the DLL.
set -e
export WINEPREFIX="$1" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=$(command -v wine64 || command -v wine)
if [ ! -d "$1/drive_c/windows/system32" ]; then
  "$wine" wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
fi
cp "$2" "$1/drive_c/windows/system32/cldapi.dll"
