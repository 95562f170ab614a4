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
  : >"$setup_log"
  TOVRA_WITH_TESTS=0 TOVRA_SETUP_LOG="$setup_log" bash "$root/scripts/setup-deps.sh"
  # A Node installed just now into /usr/local is found first.
  hash -r
  # The cores' check says what it builds or leaves out; the list of their
  # paths and digests goes to the set-up log.
  cores_cmake="$(bash "$root/scripts/cores.sh" 2> >(tee -a "$setup_log" | grep -vE '^cores: TOVRA_[A-Z0-9_]+=' >&2))"
  # The tests' libraries are not installed here: a new build folder leaves
  # the tests out (scripts/test.sh turns them on in the same folder, and a
  # folder configured before keeps its choice).
  first=()
  [ -f "$build/CMakeCache.txt" ] || first=(-DTOVRA_BUILD_TESTS=OFF -DTOVRA_BUILD_BENCH=OFF)
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -C "$cores_cmake" "${first[@]}" \
    > "$build-run.log" 2>&1 ||
    { tail -80 "$build-run.log"; exit 1; }
  # A first build says so before it starts; a later one says afterwards
  # whether anything was out of date.
  program="$build/desktop/app/tovra_desktop"
  first_build=0
  [ -x "$program" ] || first_build=1
  [ "$first_build" = 0 ] ||
    echo "building the program (the first build takes several minutes; its output: $build-run.log)"
  before="$(wc -l <"$build-run.log")"
  cmake --build "$build" --target tovra_desktop -j "$jobs" >> "$build-run.log" 2>&1 ||
    { tail -80 "$build-run.log"; exit 1; }
  # Build steps are ninja's "[N/M] ..." lines; the check of the source globs
  # and CMake's look at them come in every run.
  if tail -n "+$((before + 1))" "$build-run.log" | grep -E '^\[[0-9]+/[0-9]+\] ' |
    grep -vqE 'Re-checking globbed directories|Re-running CMake'; then
    [ "$first_build" = 1 ] || echo "built the changed parts of the program (its output: $build-run.log)"
  else
    echo "everything is current; starting the program"
  fi
} >&2
exec "$build/desktop/app/tovra_desktop" "$@"
