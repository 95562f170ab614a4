#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short, bounded
# time from the committed corpus. Findings are written to build-fuzz/findings;
# a crash fails the run. An input that once failed is kept as a file of the
# target's committed corpus, so every run replays it first.
# Inputs may grow to TOVRA_FUZZ_MAX_LEN bytes (512 KiB unless set): costs that
# grow faster than the input (a quadratic reader, say) only show on inputs
# far above libFuzzer's usual 4 KiB, and the time-out then reports them.
# Usage: scripts/fuzz.sh [seconds-per-target]; TOVRA_FUZZ_BUILD names another
# build folder; TOVRA_JOBS the number of build jobs (default all processors).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
build="${TOVRA_FUZZ_BUILD:-build-fuzz}"
max_len="${TOVRA_FUZZ_MAX_LEN:-524288}"
# libstdc++ 12 hides std::expected from clang 16, whose concepts macro lags
# behind its concepts support; the library's use of concepts compiles fine.
flags="-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -g -O1"
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DTOVRA_BUILD_TESTS=OFF -DTOVRA_BUILD_BENCH=OFF -DTOVRA_BUILD_FUZZ=ON -DTOVRA_WERROR=OFF > "$build.log" 2>&1 \
  || { cat "$build.log"; exit 1; }
cmake --build "$build" -j "${TOVRA_JOBS:-$(nproc)}" > "$build.log" 2>&1 || { cat "$build.log"; exit 1; }
mkdir -p "$build/findings"
for target in json_reader settings_reader servers_reader share_link wireguard_conf clash_yaml config_import subscription_meta \
    image_decoding redirect_rules bridge_envelope dns_reply; do
  work="$build/corpus/$target"
  mkdir -p "$work"
  cp -n tests/fuzz/corpus/"$target"/* "$work"/ 2>/dev/null || true
  echo "fuzzing $target for ${seconds}s"
  "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/findings/$target-" -print_final_stats=0 "$work" > "$build/$target.log" 2>&1 \
    || { tail -40 "$build/$target.log"; echo "fuzz target $target found a problem: see $build/findings"; exit 1; }
  grep -E '^#[0-9]+.*DONE|Done [0-9]+ runs' "$build/$target.log" | tail -1 || true
done
