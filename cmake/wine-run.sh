#!/usr/bin/env bash
# Runs a Windows program under 64-bit Wine; used as CMake's cross-compiling
# emulator so that ctest runs the Windows test binaries.
# WINEPREFIX is taken from the environment (scripts/build-windows.sh makes a
# fresh one per run); Wine's own debug output stays off unless asked for.
set -euo pipefail
export WINEDEBUG="${WINEDEBUG:--all}"
wine=""
for candidate in wine64 /usr/lib/wine/wine64 /usr/lib/x86_64-linux-gnu/wine/wine64 wine; do
  if command -v "$candidate" >/dev/null 2>&1; then
    wine="$(command -v "$candidate")"
    break
  fi
done
if [ -z "$wine" ]; then
  echo "wine-run.sh: no wine64 found (install Debian's wine64)" >&2
  exit 127
fi
exec "$wine" "$@"
