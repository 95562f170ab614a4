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
# Without address randomisation (inherited by every Wine process the program
# starts). Debian's Wine 8 has no preloader to reserve the Windows addresses
# before the C library runs, and Linux 6.9 and later place the heap of a
# 64-bit program anywhere in the 1 GiB after it: after the loader at
# 0x7d000000, now and then over 0x7ffe0000, where Windows' shared user data
# must go. Such a process ends at once ("failed to map the shared user data",
# c0000018), before it reports to the Wine server, and CreateProcess in its
# parent fails with ERROR_INTERNAL_ERROR (1359). Without randomisation the
# heap follows the loader directly.
# Where the system refuses that personality (a container's seccomp rules may),
# Wine runs as it is, with the small chance of that failure.
command -v setarch >/dev/null 2>&1 || {
  echo "wine-run.sh: setarch is missing (util-linux)" >&2
  exit 127
}
if setarch "$(uname -m)" --addr-no-randomize true 2>/dev/null; then
  exec setarch "$(uname -m)" --addr-no-randomize "$wine" "$@"
fi
echo "wine-run.sh: address randomisation cannot be turned off here; Wine runs with it" >&2
exec "$wine" "$@"
