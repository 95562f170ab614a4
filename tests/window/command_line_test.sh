#!/usr/bin/env bash
# The program asked only about itself (--help, -h, --version, also after
# another argument) answers on standard output with status 0, with no
# display, session bus or runtime folder, and makes no data folder: it
# answers before anything of the start-up runs. An argument it does not know
# is refused the same way: the usage on standard error, status 64.
#
#   command_line_test.sh TOVRA_DESKTOP VERSION
set -euo pipefail

bin="$1"
version="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

usage_options=(--connect-after-elevation --help -h --version)
# arguments | what standard output must be (refused: nothing, the usage on
# standard error)
cases=(
  "--version|version"
  "--help|usage"
  "-h|usage"
  "--connect-after-elevation --version|version"
  "--bogus|refused"
  "--connect-after-elevation --hidden|refused"
  "somefile|refused"
  "--verbose --help|refused"
)
for row in "${cases[@]}"; do
  IFS='|' read -r arguments want <<<"$row"
  home="$work/home-$RANDOM"
  mkdir -p "$home"
  status=0
  # shellcheck disable=SC2086
  env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 timeout 20 "$bin" $arguments \
    >"$work/out" 2>"$work/err" </dev/null || status=$?
  [ -z "$(find "$home" -mindepth 1 -print -quit)" ] || fail "$arguments: made $(find "$home" -mindepth 1 | head -3)"
  if [ "$want" = refused ]; then
    [ "$status" -eq 64 ] || fail "$arguments: status $status, not 64: $(head -5 "$work/err")"
    [ ! -s "$work/out" ] || fail "$arguments: wrote to standard output: $(head -3 "$work/out")"
    first="${arguments%% *}"
    [ "$first" = --connect-after-elevation ] && first="${arguments#* }"
    head -1 "$work/err" | grep -qF -- "unknown option '$first'" || fail "$arguments: does not name $first: $(head -3 "$work/err")"
    grep -q '^Usage: tovra_desktop' "$work/err" || fail "$arguments: no usage on standard error: $(head -3 "$work/err")"
    continue
  fi
  [ "$status" -eq 0 ] || fail "$arguments: status $status: $(head -5 "$work/err")"
  [ ! -s "$work/err" ] || fail "$arguments: wrote to standard error: $(head -5 "$work/err")"
  case "$want" in
    version)
      [ "$(cat "$work/out")" = "Tovra Desktop $version" ] || fail "$arguments: printed '$(head -3 "$work/out")'"
      ;;
    usage)
      head -1 "$work/out" | grep -q '^Usage: tovra_desktop' || fail "$arguments: no usage line: $(head -3 "$work/out")"
      for option in "${usage_options[@]}"; do
        grep -q -- "^ *\(-h, \)\?$option[ ,]" "$work/out" || fail "$arguments: the usage does not explain $option"
      done
      ;;
  esac
done
echo "ok: --help, -h and --version answered with status 0, unknown arguments refused with 64, with no display and no data folder"
