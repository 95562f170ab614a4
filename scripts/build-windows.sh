#!/usr/bin/env bash
# Cross-builds the whole tree for Windows x64 (MinGW-w64, PE32+) and runs the
# Windows test binaries under Wine, leaving out the tests labelled
# posix-only.
#
#   scripts/build-windows.sh [BUILD_DIR]     default: <repo>/build-windows
#
# TOVRA_WINDOWS_BUILD_TYPE: CMake build type (default: none, as the Linux
# build). TOVRA_WINDOWS_SKIP_TESTS=1: build only. Exit code non-zero when the
# libraries, the build or any test fail. Safe to run again on the same folder.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The interface's npm packages come through the system's certificate store.
. "$repo/scripts/common.sh"
build="${1:-$repo/build-windows}"
toolchain="$repo/cmake/mingw-w64-x86_64.cmake"
jobs="${TOVRA_JOBS:-$(nproc)}"
started=$SECONDS

log() { echo "build-windows: $*" >&2; }

# ---- third-party libraries (cached outside the repository) --------------------

if ! prefixes_text="$("$repo/scripts/windows-deps.sh")"; then
  log "the cross-built libraries are not available (see above)"
  exit 1
fi
prefixes="$(printf '%s' "$prefixes_text" | paste -sd ';' -)"
log "libraries ready ($((SECONDS - started)) s)"

# The tunnel engine library, pinned like the cores (scripts/cores.sh).
engine_cmake="$(bash "$repo/scripts/cores.sh" windows)"

# ---- configure and build ----------------------------------------------------------

# A folder configured for another toolchain, or for an older version of this
# one (its flags are cached at the first configure), is configured anew.
toolchain_sum="$(sha256sum "$toolchain" | cut -d ' ' -f 1)"
if [ -f "$build/CMakeCache.txt" ] &&
  { ! grep -q "^CMAKE_TOOLCHAIN_FILE:.*=$toolchain\$" "$build/CMakeCache.txt" ||
    [ "$(cat "$build/.tovra-toolchain.sha256" 2>/dev/null)" != "$toolchain_sum" ]; }; then
  log "$build was configured with another toolchain; configuring it anew"
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
mkdir -p "$build"

cmake -S "$repo" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DTOVRA_MINGW_PREFIXES="$prefixes" \
  -C "$engine_cmake" \
  -DCMAKE_BUILD_TYPE="${TOVRA_WINDOWS_BUILD_TYPE:-}" >/dev/null
echo "$toolchain_sum" >"$build/.tovra-toolchain.sha256"
cmake --build "$build" -j "$jobs"
log "built ($((SECONDS - started)) s)"

# Every program must be a 64-bit Windows executable.
objdump=x86_64-w64-mingw32-objdump
bad=0
count=0
while IFS= read -r -d '' exe; do
  count=$((count + 1))
  if ! "$objdump" -f "$exe" 2>/dev/null | grep -q 'file format pei-x86-64'; then
    log "not a PE32+ executable: $exe"
    bad=1
  fi
done < <(find "$build" -name '*.exe' -type f -not -path '*/CMakeFiles/*' -print0)
[ "$bad" = 0 ] || exit 1
log "$count PE32+ executables"

[ "${TOVRA_WINDOWS_SKIP_TESTS:-0}" = 1 ] && exit 0

# ---- tests under Wine ---------------------------------------------------------------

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
wine="$(find_tool wine64 /usr/lib/wine/wine64 /usr/lib/x86_64-linux-gnu/wine/wine64 wine)" ||
  { log "wine64 is missing (scripts/setup-deps.sh installs it)"; exit 1; }
wineserver="$(find_tool wineserver64 /usr/lib/wine/wineserver64 /usr/lib/x86_64-linux-gnu/wine/wineserver64 wineserver)" ||
  { log "wineserver is missing"; exit 1; }

WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/tovra-wine.XXXXXX")"
export WINEPREFIX
export WINEDEBUG=-all
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

# One prefix set-up before the tests, so parallel tests do not race to make it.
"$repo/cmake/wine-run.sh" wineboot --init >/dev/null 2>&1
# Windows of the shell's tests without an X display: Wine's null driver.
"$repo/cmake/wine-run.sh" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
"$wineserver" -w
# Test-only stand-ins of system libraries this Wine lacks (ProcessPrng for
# the real engine library's Go runtime): into this run's prefix only.
for dll in "$build"/tests/*/wine-system32/*.dll; do
  [ -f "$dll" ] || continue
  cp "$dll" "$WINEPREFIX/drive_c/windows/system32/" || { log "cannot put $dll into the Wine prefix"; exit 1; }
done
log "Wine prefix ready ($((SECONDS - started)) s)"

status=0
ctest --test-dir "$build" -LE posix-only --output-on-failure --no-tests=error -j "$jobs" --timeout 600 || status=$?
[ "$status" = 0 ] || bash "$repo/scripts/ctest-failures.sh" "$build"
log "done in $((SECONDS - started)) s"
exit "$status"
