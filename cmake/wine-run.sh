#!/usr/bin/env bash
# Runs a Windows program under 64-bit Wine; used as CMake's cross-compiling
# emulator so that ctest runs the Windows test binaries.
# WINEPREFIX is taken from the environment (scripts/build-windows.sh makes a
# fresh one per run); Wine's own debug output stays off unless asked for.
#
# With TOVRA_WINE_TEMPLATE naming the prefix in WINEPREFIX (the test run sets
# it), the program runs in a copy of that prefix with a Wine server of its
# own, removed after it: programs that ctest runs side by side then share no
# server, whose process creation failed now and then under such load
# (CreateProcess "internal error", 1359).
set -euo pipefail
export WINEDEBUG="${WINEDEBUG:--all}"
find_tool() {
  local candidate
  for candidate in "$@"; do
    if command -v "$candidate" >/dev/null 2>&1; then
      command -v "$candidate"
      return 0
    fi
  done
  return 1
}
wine="$(find_tool wine64 /usr/lib/wine/wine64 /usr/lib/x86_64-linux-gnu/wine/wine64 wine)" || {
  echo "wine-run.sh: no wine64 found (install Debian's wine64)" >&2
  exit 127
}
if [ -z "${TOVRA_WINE_TEMPLATE:-}" ] || [ "${WINEPREFIX:-}" != "$TOVRA_WINE_TEMPLATE" ]; then
  exec "$wine" "$@"
fi

wineserver="$(find_tool wineserver64 /usr/lib/wine/wineserver64 /usr/lib/x86_64-linux-gnu/wine/wineserver64 wineserver)" || {
  echo "wine-run.sh: no wineserver found" >&2
  exit 127
}
WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/tovra-wine-run.XXXXXX")"
export WINEPREFIX
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
trap 'exit 143' TERM INT
cp -a "$TOVRA_WINE_TEMPLATE/." "$WINEPREFIX/"
status=0
"$wine" "$@" || status=$?
exit "$status"
