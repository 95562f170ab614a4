#!/usr/bin/env bash
# Runs the desktop program from a fresh Debian 12 machine: installs the
# packages the build and the program need (not the tests'), builds the
# pinned cores, builds the program with their digests (the build puts the
# checked cores into core/ beside it) and starts it. Arguments go to the
# program.
#
#   bash scripts/run.sh [ARGUMENTS...]
#
# Run it as the desktop user; the package installation asks sudo when the
# user is not root. TOVRA_BUILD_DIR picks the build folder (default build/,
# the one scripts/test.sh uses, with the same settings); TOVRA_JOBS the
# number of build jobs (default all processors).
set -euo pipefail
. "$(dirname "$0")/common.sh"
root="$tovra_checkout"
build="${TOVRA_BUILD_DIR:-$root/build}"
jobs="${TOVRA_JOBS:-$(nproc)}"

# The output of the set-up goes to standard error, one line per step;
# standard output is the program's. The progress of apt, dpkg and npm goes
# to $build-setup.log, that of the build to $build-run.log.
setup_log="$build-setup.log"
{
  echo "checking and installing what the build needs (apt, dpkg and npm write to $setup_log)"
  : >"$setup_log"
  TOVRA_WITH_TESTS=0 TOVRA_SETUP_LOG="$setup_log" bash "$root/scripts/setup-deps.sh"
  # A Node installed just now into /usr/local is found first.
  hash -r
  echo "checking and building the cores"
  cores_cmake="$(bash "$root/scripts/cores.sh")"
  # The tests' libraries are not installed here: a new build folder leaves
  # the tests out (scripts/test.sh turns them on in the same folder, and a
  # folder configured before keeps its choice).
  first=()
  [ -f "$build/CMakeCache.txt" ] || first=(-DTOVRA_BUILD_TESTS=OFF -DTOVRA_BUILD_BENCH=OFF)
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -C "$cores_cmake" "${first[@]}" \
    > "$build-run.log" 2>&1 ||
    { tail -80 "$build-run.log"; exit 1; }
  echo "building the program (the first build takes several minutes; its output: $build-run.log)"
  cmake --build "$build" --target tovra_desktop -j "$jobs" >> "$build-run.log" 2>&1 ||
    { tail -80 "$build-run.log"; exit 1; }
} >&2
exec "$build/desktop/app/tovra_desktop" "$@"
