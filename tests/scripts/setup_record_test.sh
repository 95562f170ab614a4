#!/usr/bin/env bash
# What the set-up installs is recorded, and the removal takes away exactly
# that: on a copy of the scripts in a folder standing for a checkout, with
# stand-ins for dpkg-query, apt-get, Go, Node and npm that keep a list of
# installed packages and log their calls.
# - setup-deps.sh records each package it asks apt for (only those the
#   machine lacked) and each one the install brought with it;
# - a cache folder of root's that root lacks is recorded, one it has is not;
# - remove.sh purges exactly the recorded packages still installed, then
#   autoremoves, drops their downloaded files from apt's cache, the recorded
#   folders of root's, the record, the caches and the checkout's build
#   folders, and leaves every other package, downloaded file and folder,
#   and the sources.
#
#   setup_record_test.sh SCRIPTS_FOLDER
set -euo pipefail

scripts="$1"
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

checkout="$work/checkout"
mkdir -p "$checkout/scripts" "$checkout/desktop/frontend/node_modules" "$checkout/build/x" "$checkout/build-asan" \
  "$work/bin" "$work/cache/cores" "$work/home/.cache/tovra" "$checkout/desktop/app" "$work/home/.config/go" \
  "$work/archives"
cp "$scripts/common.sh" "$scripts/setup-deps.sh" "$scripts/remove.sh" "$checkout/scripts/"
touch "$checkout/desktop/frontend/package-lock.json" "$checkout/build.log" "$checkout/desktop/app/main.cpp"
touch -d '+1 hour' "$checkout/desktop/frontend/node_modules/.package-lock.json"

# Every package the run command wants but two is there already.
wanted="$(sed -n '/^packages=(/,/^)/p' "$scripts/setup-deps.sh" | grep -v '^ *#' | tr ' ' '\n' |
  grep -E '^[a-z0-9][a-z0-9.+-]+$' | grep -v '^packages')"
grep -vxE 'libfmt-dev|fonts-wqy-microhei' <<<"$wanted" >"$work/installed"
echo unrelated-package >>"$work/installed"

cat >"$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
name="${!#}"
if [[ "$name" == -f=* ]]; then sed 's/^/ii  /' "$STUBS/installed"; exit 0; fi
grep -qxF "$name" "$STUBS/installed" && printf 'install ok installed'
exit 0
STUB
cat >"$work/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "apt-get $*" >>"$STUBS/calls"
args=(); for a in "$@"; do [[ "$a" == -* ]] || args+=("$a"); done
case "${args[0]:-}" in
  # libfmt-dev brings a library along, as apt would.
  install) printf '%s\n' "${args[@]:1}" >>"$STUBS/installed"
           [[ " ${args[*]} " != *" libfmt-dev "* ]] || echo libfmt9 >>"$STUBS/installed" ;;
  purge) for p in "${args[@]:1}"; do grep -vxF "$p" "$STUBS/installed" >"$STUBS/installed.new" || true
           mv "$STUBS/installed.new" "$STUBS/installed"; done ;;
esac
STUB
printf '#!/bin/sh\n[ "$1 $2" = "env GOVERSION" ] && echo go1.23.1\n' >"$work/bin/go"
printf '#!/bin/sh\necho v20.20.2\n' >"$work/bin/node"
printf '#!/bin/sh\necho "dir='"'"'$STUBS/archives/'"'"'"\n' >"$work/bin/apt-config"
touch "$work/archives/libfmt-dev_9.1.0+ds1-2_amd64.deb" "$work/archives/libfmt9_9.1.0+ds1-2_amd64.deb" \
  "$work/archives/unrelated-package_1.0_all.deb"
printf '#!/bin/sh\necho "npm $*" >>"$STUBS/calls"\n' >"$work/bin/npm"
chmod +x "$work/bin/"*

run() {  # run SCRIPT: with the stand-ins first on PATH
  env -i PATH="$work/bin:/usr/bin:/bin" HOME="$work/home" STUBS="$work" TOVRA_WITH_TESTS=0 \
    TOVRA_SETUP_RECORD="$work/lib/setup-record" TOVRA_CACHE_ROOT="$work/cache" bash "$checkout/scripts/$1"
}

run setup-deps.sh >/dev/null
[ "$(sort -u "$work/lib/setup-record")" = "$(printf 'dir %s\npackage fonts-wqy-microhei\npackage libfmt-dev\npackage libfmt9\n' "$work/home/.npm")" ] ||
  fail "recorded: $(cat "$work/lib/setup-record")"
grep -qxF libfmt-dev "$work/installed" || fail "the missing package was not installed"
# The tests run as root, and npm keeps its cache.
mkdir -p "$work/home/.npm/_logs"

: >"$work/calls"
run remove.sh >/dev/null
grep -qE '^apt-get purge (-[a-z]+ )*fonts-wqy-microhei libfmt-dev libfmt9$' "$work/calls" ||
  fail "purge call: $(cat "$work/calls")"
grep -qE '^apt-get autoremove' "$work/calls" || fail "no autoremove: $(cat "$work/calls")"
[ "$(grep -c '^apt-get purge' "$work/calls")" = 1 ] || fail "more than one purge: $(cat "$work/calls")"
grep -qxF unrelated-package "$work/installed" || fail "a package the machine had was removed"
[ "$(grep -cxFf <(echo "$wanted") "$work/installed")" = "$(($(wc -l <<<"$wanted") - 2))" ] ||
  fail "packages the machine had before were touched"
[ ! -e "$work/lib/setup-record" ] || fail "the record stayed"
for gone in build build-asan build.log desktop/frontend/node_modules; do
  [ ! -e "$checkout/$gone" ] || fail "$gone stayed"
done
[ -f "$checkout/desktop/app/main.cpp" ] || fail "a source file went"
[ "$(ls "$work/archives")" = unrelated-package_1.0_all.deb ] || fail "apt's cache holds: $(ls "$work/archives")"
[ ! -e "$work/home/.npm" ] || fail "root's npm cache stayed"
[ -d "$work/home/.config/go" ] || fail "a folder root had went"
[ ! -e "$work/cache" ] && [ ! -e "$work/home/.cache/tovra" ] || fail "a cache stayed"
echo "setup record: ok"
