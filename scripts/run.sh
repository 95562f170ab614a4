#!/usr/bin/env bash
# Runs the desktop program from a fresh Debian 12 machine: installs the
# packages the build and the program need, builds the pinned cores, builds
# the program with their digests (the build puts the checked cores into
# core/ beside it) and starts it. Arguments go to the program.
#
#   bash scripts/run.sh [ARGUMENTS...]
#
# Run it as the desktop user; the package installation asks sudo when the
# user is not root. TOVRA_BUILD_DIR picks the build folder (default build/,
# the one scripts/test.sh uses, with the same settings).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TOVRA_BUILD_DIR:-$root/build}"

# The output of the set-up goes to standard error; standard output is the
# program's.
{
  TOVRA_WITH_WINDOWS=0 TOVRA_WITH_BROWSER=0 bash "$root/scripts/setup-deps.sh"
  # A Node installed just now into /usr/local is found first.
  hash -r
  cores_cmake="$(bash "$root/scripts/cores.sh")"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -C "$cores_cmake" > "$build-run.log" 2>&1 ||
    { tail -80 "$build-run.log"; exit 1; }
  echo "building the program (the first build takes several minutes)"
  cmake --build "$build" --target tovra_desktop >> "$build-run.log" 2>&1 ||
    { tail -80 "$build-run.log"; exit 1; }
} >&2
exec "$build/desktop/app/tovra_desktop" "$@"
