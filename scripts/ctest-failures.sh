#!/usr/bin/env bash
# Called after a CTest run that failed: prints, after CTest's summary, the
# end of each failed test's output (from the run's own log), so that the last
# lines of a long run's output say what failed and why.
#
#   ctest-failures.sh BUILD_DIR [LINES]
set -euo pipefail
dir="$1/Testing/Temporary"
lines="${2:-20}"
failed="$dir/LastTestsFailed.log"
log="$dir/LastTest.log"
[ -f "$failed" ] && [ -f "$log" ] || exit 0
shown=0
while IFS= read -r entry; do
  name="${entry#*:}"
  [ -n "$name" ] || continue
  shown=$((shown + 1))
  if [ "$shown" -gt 5 ]; then
    echo "(and $(($(grep -c . "$failed") - 5)) more failed tests: $log)"
    break
  fi
  echo "---- the end of what $name printed:"
  awk -v name="$name" '
    $0 ~ "^[0-9]+/[0-9]+ Testing: " { inside = (substr($0, index($0, ": ") + 2) == name); body = 0; next }
    inside && /^Output:/ { body = 1; getline; next }
    inside && /^<end of output>/ { inside = 0; body = 0; next }
    inside && body { print }
  ' "$log" | tail -n "$lines"
done <"$failed"
