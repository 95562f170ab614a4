#!/usr/bin/env bash
# scripts/check-layers.sh on a small tree: every kind of bad edge is named
# with its file and line, good edges and test code pass, and a clean tree
# passes with no output.
# Usage: check_layers_test.sh PATH_TO_CHECK_LAYERS_SH
set -euo pipefail
script="$1"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT

put() {  # put FILE LINE...
  mkdir -p "$tree/$(dirname "$1")"
  local file="$1"
  shift
  printf '%s\n' "$@" >"$tree/$file"
}

# Good edges only.
put common/a.h '#pragma once'
put platform/p.h '#include "common/a.h"'
put desktop/log/helper.h '#pragma once'
put desktop/log/l.h '#include "helper.h"' '#include "platform/p.h"'
put desktop/coreconfig/c.h '#include <desktop/log/l.h>'
put desktop/runtime/r.h '  #  include "desktop/coreconfig/c.h"'
put desktop/app/main.cpp '#include "desktop/runtime/r.h"' '#include "desktop/shell/x.h"'
put awg-service/main.cpp '#include "platform/p.h"' '#include "common/a.h"'
put tests/any_test.cpp '#include "desktop/app/main.cpp"' '#include "awg-service/main.cpp"'
put desktop/state/CMakeLists.txt '# tovra_shell links this library, not the other way' 'tovra_library(tovra_state DEPS tovra_log tovra_platform)'
put desktop/shell/x.h '#include "desktop/state/s.h"' '#include <vector>'
put desktop/state/s.h '#include "desktop/log/l.h"'

if ! out="$(bash "$script" "$tree" 2>&1)" || [[ -n "$out" ]]; then
  echo "a clean tree was refused:"
  echo "$out"
  exit 1
fi

# One bad edge of each kind.
put desktop/state/s.cpp \
  '#include "desktop/state/s.h"' \
  '#include "desktop/shell/x.h"' \
  '#include "../shell/x.h"' \
  '#include <desktop/servers/v.h>'
put desktop/runtime/r.cpp '#include "desktop/coreconfig/c.h"' '#include "desktop/subscriptions/u.h"'
put desktop/subscriptions/u.h '#include "desktop/runtime/r.h"'
put desktop/log/bad.cpp '#include "tests/support/fake.h"' '#include "missing/thing.h"'
put awg-service/service.cpp '#include "desktop/log/l.h"'
put desktop/log/uses_awg.cpp '#include "awg-service/service.h"'
put desktop/newlib/n.cpp '#include "common/a.h"'
put desktop/servers/CMakeLists.txt 'tovra_library(tovra_servers' '  DEPS tovra_state tovra_shell_base tovra_common)'

expected="desktop/newlib/n.cpp: desktop/newlib is not on the library ladder (scripts/check-layers.sh)
awg-service/service.cpp:1: awg-service -> log
desktop/log/bad.cpp:1: log -> tests
desktop/log/bad.cpp:2: log -> ? (missing/thing.h is in no library)
desktop/log/uses_awg.cpp:1: log -> awg-service
desktop/runtime/r.cpp:2: runtime -> subscriptions
desktop/state/s.cpp:2: state -> shell
desktop/state/s.cpp:3: state -> shell
desktop/state/s.cpp:4: state -> servers
desktop/subscriptions/u.h:1: subscriptions -> runtime
desktop/servers/CMakeLists.txt:2: servers -> shell (link)"

status=0
out="$(bash "$script" "$tree" 2>&1)" || status=$?
if [[ $status -ne 1 || "$out" != "$expected" ]]; then
  echo "exit status $status, output:"
  echo "$out"
  echo "expected exit status 1, output:"
  echo "$expected"
  exit 1
fi
echo "check-layers: ok"
