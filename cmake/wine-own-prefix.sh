#!/usr/bin/env bash
# Runs a Windows test program under Wine (through wine-run.sh) in a Wine
# prefix of its own, made for this run and removed after it, whose system
# folder also holds the DLLs of DLL_DIR: test-only stand-ins of system
# libraries that this Wine lacks. Nothing else sees them.
#
#   wine-own-prefix.sh DLL_DIR PROGRAM [ARGS...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
dlls="$1"
shift
wineserver=""
for candidate in wineserver64 /usr/lib/wine/wineserver64 /usr/lib/x86_64-linux-gnu/wine/wineserver64 wineserver; do
  if command -v "$candidate" >/dev/null 2>&1; then
    wineserver="$(command -v "$candidate")"
    break
  fi
done
[ -n "$wineserver" ] || { echo "wine-own-prefix.sh: no wineserver found" >&2; exit 127; }

WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/tovra-wine-own.XXXXXX")"
export WINEPREFIX
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

"$here/wine-run.sh" wineboot --init >/dev/null 2>&1
"$wineserver" -w
cp "$dlls"/*.dll "$WINEPREFIX/drive_c/windows/system32/"
"$here/wine-run.sh" "$@"
