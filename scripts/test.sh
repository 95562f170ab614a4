#!/usr/bin/env bash
# Everything CI runs, from a fresh Debian 12 machine: checks the library
# ladder, installs the packages, builds and tests the Linux build, runs the
# fuzz targets briefly and the benchmarks once, cross-builds for Windows and
# runs its tests under Wine.
# The Linux test run comes last, so CTest's summary closes the output (after
# a failure, followed by the end of each failed test's output).
#
# Run it as root or through sudo: `sudo bash scripts/test.sh` keeps TOVRA_JOBS
# (the number of build and test jobs, default all processors) and the other
# variables the scripts document, builds as the user who owns the checkout
# (with that user's caches: the cores the run command built are not built
# again) and gives that user every file the root run left in the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
jobs="${TOVRA_JOBS:-$(nproc)}"
give_checkout_back
trap give_checkout_back EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The library ladder first: a bad include or link edge fails before any build.
bash scripts/check-layers.sh
echo "layers: ok"

bash scripts/setup-deps.sh

# No function-local static keeps state (python3 comes with the packages).
python3 scripts/check-statics.py
echo "statics: ok"

# The outside cores for tests/cores, built into a cache outside the tree.
cores_cmake="$(as_owner bash scripts/cores.sh)"
# Through sudo that is the owner's cache, which the tests run as root must
# not trust (the owner can change it): the builds take a copy of root's at
# the same digests.
if [ -n "$tovra_owner_home" ]; then
  cores_cmake="$(root_cores_copy "$cores_cmake" /var/cache/tovra/root-cores)"
fi

# The run command may have made build/ without the tests.
as_owner cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVRA_TEST_BUILD=ON \
  -DTOVRA_BUILD_TESTS=ON -DTOVRA_BUILD_BENCH=ON -C "$cores_cmake" > build.log 2>&1 || { cat build.log; exit 1; }
as_owner cmake --build build -j "$jobs" > build.log 2>&1 || { tail -80 build.log; exit 1; }
echo "linux build: ok"

if [ -x scripts/build-windows.sh ] || [ -f scripts/build-windows.sh ]; then
  as_owner bash scripts/build-windows.sh
fi

as_owner bash scripts/fuzz.sh "${TOVRA_FUZZ_SECONDS:-20}"

echo "benchmarks:"
build/bench/state_files_bench --benchmark_min_time=0.2 --benchmark_color=false
build/bench/json_reader_bench --benchmark_min_time=0.2 --benchmark_color=false
build/bench/snapshot_bench --benchmark_min_time=0.2 --benchmark_color=false
build/bench/import_bench --benchmark_min_time=0.2 --benchmark_color=false
build/bench/coreconfig_bench --benchmark_min_time=0.2 --benchmark_color=false
build/bench/subscription_apply_bench --benchmark_min_time=0.2 --benchmark_color=false
build/bench/provider_document_bench --benchmark_min_time=0.2 --benchmark_color=false
build/bench/provider_route_bench --benchmark_min_time=0.2 --benchmark_color=false
build/bench/subscription_fetch_bench --benchmark_color=false
build/bench/connect_bench --benchmark_color=false
build/bench/ping_sweep_bench --benchmark_color=false
# The interface with 5,000 servers, in headless Chromium against the harness.
(cd desktop/frontend && node e2e/run.mjs --bench ../../build/tests/support/tovra-harness ../../build/desktop/frontend/dist)
# The real program's start-up and memory with 5,000 servers, on a display and
# a session bus of its own, in a network namespace with no route out (the
# page asks for the catalog at start).
unshare --net -- dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" \
  bash bench/desktop_startup.sh build/desktop/app/tovra_desktop build/tests/support/tovra-harness 5000 \
  2> >(grep -vE '^(dbus-daemon|SpiRegistry)' >&2)

# The tests once more under AddressSanitizer and UndefinedBehaviorSanitizer,
# in their own build folder; any finding fails the run. A Debug build: with
# optimisation, GCC 12's maybe-uninitialized analysis under the sanitizers
# reports false positives inside libstdc++ (std::regex, std::optional) that
# -Werror would turn into a failed build. Every test runs, cores included.
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
as_owner cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVRA_TEST_BUILD=ON -C "$cores_cmake" \
  -DCMAKE_CXX_FLAGS="$sanitize" -DCMAKE_C_FLAGS="$sanitize" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" > build-asan.log 2>&1 || { cat build-asan.log; exit 1; }
as_owner cmake --build build-asan -j "$jobs" > build-asan.log 2>&1 || { tail -80 build-asan.log; exit 1; }
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" > build-asan-test.log 2>&1 \
  || { grep -v "^ *Start\|Passed" build-asan-test.log | tail -150; bash scripts/ctest-failures.sh build-asan; exit 1; }
echo "sanitizer tests: ok ($(grep -o '[0-9]*% tests passed.*' build-asan-test.log | head -1))"

status=0
ctest --test-dir build --output-on-failure -j "$jobs" || status=$?
[ "$status" = 0 ] || bash scripts/ctest-failures.sh build
exit "$status"
