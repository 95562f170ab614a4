#!/usr/bin/env bash
# The scripts' shared environment (scripts/common.sh), on a copy of it in a
# folder of its own standing for a checkout:
# - Node's extra authorities default to the system's store; a value the user
#   set stays; a TOVRA_JOBS that is not a number stops the script.
# - Under sudo, the variables the scripts document come back from the
#   environment sudo was started with (a stand-in "sudo" process whose real
#   user is the one SUDO_UID names), and only those; a value already set
#   stays.
# - Root in a checkout of another user: as_owner runs as that user with that
#   user's home and the environment kept; give_checkout_back hands every
#   root-owned file back without following links out of the checkout. In
#   root's own checkout both leave everything as it is.
# - root_cores_copy makes root's copy of the cores the owner's list names,
#   checked against their digests, in a folder only root can change, and
#   refuses other bytes, an open folder, a file the owner may not read and
#   a line it would have to run.
# Needs root (changing users); status 77 (skipped) otherwise.
#
#   script_env_test.sh SCRIPTS_COMMON_SH
set -euo pipefail

common="$1"
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

owner_uid=65534
owner_home="$(getent passwd "$owner_uid" | cut -d: -f6)"
[ -n "$owner_home" ] || { echo "skipped: no user $owner_uid"; exit 77; }

checkout="$work/checkout"
mkdir -p "$checkout/scripts"
cp "$common" "$checkout/scripts/common.sh"
chmod -R a+rX "$work"
in_checkout() {  # in_checkout ENV... -- SHELL-TEXT: the text after sourcing, with only ENV
  local vars=()
  while [ "$1" != -- ]; do vars+=("$1"); shift; done
  shift
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "${vars[@]}" bash -c ". '$checkout/scripts/common.sh'; $1"
}

# ---- certificate authorities and TOVRA_JOBS -----------------------------------
if [ -f /etc/ssl/certs/ca-certificates.crt ]; then
  got="$(in_checkout -- 'printf %s "$NODE_EXTRA_CA_CERTS"')"
  [ "$got" = /etc/ssl/certs/ca-certificates.crt ] || fail "NODE_EXTRA_CA_CERTS by default is '$got'"
fi
got="$(in_checkout NODE_EXTRA_CA_CERTS=/own/ca.pem -- 'printf %s "$NODE_EXTRA_CA_CERTS"')"
[ "$got" = /own/ca.pem ] || fail "the user's NODE_EXTRA_CA_CERTS became '$got'"
for jobs in 0 two 3x -1; do
  status=0
  in_checkout TOVRA_JOBS="$jobs" -- 'echo went on' >"$work/out" 2>&1 || status=$?
  [ "$status" -eq 2 ] && grep -q 'TOVRA_JOBS' "$work/out" ||
    fail "TOVRA_JOBS=$jobs: status $status: $(cat "$work/out")"
done

# ---- variables through sudo -------------------------------------------------
# A stand-in for sudo: a shell named sudo whose real user is the caller
# (its effective one root, as sudo's), started with the user's environment;
# what it starts runs as root with the reset environment sudo gives.
cp /bin/bash "$work/sudo"
got="$(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin TOVRA_JOBS=7 TOVRA_FUZZ_SECONDS=3 XDG_CACHE_HOME=/u/cache \
  GOFLAGS=-bad SOMETHING_ELSE=1 GOPROXY=file:///u/modules,off \
  setpriv --ruid="$owner_uid" "$work/sudo" -p -c \
  "setpriv --ruid=0 env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin SUDO_UID=$owner_uid TOVRA_FUZZ_SECONDS=9 \
     bash -c '. \"$checkout/scripts/common.sh\"; echo \"\$TOVRA_JOBS|\$TOVRA_FUZZ_SECONDS|\$XDG_CACHE_HOME|\${GOFLAGS:-}|\${SOMETHING_ELSE:-}|\${GOPROXY:-}\"'; true")"
want="7|9|/u/cache|||file:///u/modules,off"
[ "$got" = "$want" ] || fail "through sudo the variables are '$got' (want $want)"
# A sudo run by another user than SUDO_UID names gives nothing.
got="$(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin TOVRA_JOBS=7 setpriv --ruid=1 "$work/sudo" -p -c \
  "setpriv --ruid=0 env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin SUDO_UID=$owner_uid \
     bash -c '. \"$checkout/scripts/common.sh\"; echo \"\${TOVRA_JOBS:-}\"'; true")"
[ -z "$got" ] || fail "a sudo of another user gave TOVRA_JOBS=$got"

# ---- root in root's checkout: nothing changes ----------------------------------
touch "$checkout/made-by-root"
got="$(in_checkout -- 'as_owner id -u; give_checkout_back')"
[ "$got" = 0 ] || fail "in root's checkout as_owner ran as $got"
[ "$(stat -c %u "$checkout/made-by-root")" = 0 ] || fail "give_checkout_back changed root's own checkout"

# ---- root in another user's checkout -------------------------------------------
chown -R "$owner_uid" "$checkout"
mkdir -p "$checkout/build/Testing" "$work/outside"
touch "$checkout/build/Testing/LastTest.log" "$work/outside/root-file"
ln -s "$work/outside/root-file" "$checkout/build/link-out"
ln -s "$work/outside" "$checkout/build/dir-link-out"
got="$(in_checkout TOVRA_JOBS=5 -- 'as_owner sh -c "id -u; echo \$HOME \$TOVRA_JOBS"' | paste -sd ' ')"
[ "$got" = "$owner_uid $owner_home 5" ] || fail "as_owner ran as '$got' (want '$owner_uid $owner_home 5')"
in_checkout -- give_checkout_back
left="$(find "$checkout" -user 0)"
[ -z "$left" ] || fail "root-owned files left in the checkout: $left"
for f in "$work/outside" "$work/outside/root-file"; do
  [ "$(stat -c %u "$f")" = 0 ] || fail "give_checkout_back followed a link out of the checkout to $f"
done
# The owner's step after a root step meets nothing of root's (a test tool's
# cache that a root run made in node_modules, say).
mkdir -p "$checkout/frontend/node_modules/.vite/vitest/results"
in_checkout -- "as_owner rm -r '$checkout/frontend/node_modules'" >"$work/out" 2>&1 ||
  fail "the owner's step could not remove what a root step left: $(cat "$work/out")"

# ---- root's copy of the owner's cores ------------------------------------------
# The owner's cache: a core with its digest, an optional core left out.
cache="$checkout/cache"
mkdir -p "$cache/core-1"
printf 'core bytes\n' >"$cache/core-1/fake-core"
chmod 0755 "$cache/core-1/fake-core"
sum="$(sha256sum "$cache/core-1/fake-core" | cut -d' ' -f1)"
cat >"$cache/cores.cmake" <<LIST
# Written by scripts/cores.sh; for cmake -C.
set(TOVRA_FAKE_PATH "$cache/core-1/fake-core" CACHE FILEPATH "" FORCE)
set(TOVRA_FAKE_VERSION "1.2.3" CACHE STRING "" FORCE)
set(TOVRA_FAKE_SHA256 "$sum" CACHE STRING "" FORCE)
set(TOVRA_LEFT_OUT_PATH "" CACHE FILEPATH "" FORCE)
set(TOVRA_LEFT_OUT_VERSION "" CACHE STRING "" FORCE)
set(TOVRA_LEFT_OUT_SHA256 "" CACHE STRING "" FORCE)
LIST
chown -R "$owner_uid" "$cache"
copies="$work/root-cores"
list="$(in_checkout -- "root_cores_copy '$cache/cores.cmake' '$copies'")" || fail "root_cores_copy failed"
copy="$copies/$sum/fake-core"
[ "$list" = "$copies/cores-$owner_uid.cmake" ] || fail "root_cores_copy wrote '$list'"
cmp -s "$copy" "$cache/core-1/fake-core" || fail "the copy differs from the core"
[ "$(stat -c '%u %a' "$copy" "$copies/$sum" "$copies")" = "0 755
0 755
0 755" ] || fail "the copy is not root's alone: $(stat -c '%n %u %a' "$copy" "$copies/$sum" "$copies")"
grep -qxF "set(TOVRA_FAKE_PATH \"$copy\" CACHE FILEPATH \"\" FORCE)" "$list" || fail "the list does not name the copy"
grep -qxF 'set(TOVRA_FAKE_VERSION "1.2.3" CACHE STRING "" FORCE)' "$list" || fail "the version was not kept"
grep -qxF 'set(TOVRA_LEFT_OUT_PATH "" CACHE FILEPATH "" FORCE)' "$list" || fail "the left-out core was not kept"
# A copy changed since is made again from the core.
printf 'changed\n' >"$copy"
in_checkout -- "root_cores_copy '$cache/cores.cmake' '$copies'" >/dev/null || fail "root_cores_copy failed again"
cmp -s "$copy" "$cache/core-1/fake-core" || fail "a changed copy was kept"

# What it refuses, saying why, with no list written: a core whose bytes are
# not the digest given; a folder for the copies under one others can write
# or the owner owns; a file the owner may not read; a line that is not a
# plain setting.
refuses() {  # refuses WHAT EXPECTED-TEXT LIST DIR
  local status=0
  rm -f "$4/cores-$owner_uid.cmake"
  in_checkout -- "root_cores_copy '$3' '$4'" >"$work/out" 2>&1 || status=$?
  [ "$status" -ne 0 ] && grep -qF "$2" "$work/out" || fail "$1: status $status: $(cat "$work/out")"
  [ ! -e "$4/cores-$owner_uid.cmake" ] || fail "$1: a list was written"
}
printf 'other bytes\n' >"$cache/core-1/fake-core"
refuses "a core with other bytes" "does not have the SHA-256 $sum" "$cache/cores.cmake" "$work/new-copies"
[ -z "$(find "$work/new-copies" -type f)" ] || fail "other bytes were left: $(find "$work/new-copies" -type f)"
mkdir -m 0777 "$work/open"
refuses "a folder others can write" "other users can change" "$cache/cores.cmake" "$work/open/copies"
refuses "a folder in the owner's checkout" "other users can change" "$cache/cores.cmake" "$checkout/copies"
printf 'root only\n' >"$work/root-only"
chmod 0600 "$work/root-only"
sed "s|$cache/core-1/fake-core|$work/root-only|; s|$sum|$(sha256sum "$work/root-only" | cut -d' ' -f1)|" \
  "$cache/cores.cmake" >"$cache/root-only.cmake"
refuses "a file only root may read" "cannot be read as the checkout's owner" "$cache/root-only.cmake" "$copies"
printf 'set(TOVRA_FAKE_PATH "$(id)" CACHE FILEPATH "" FORCE)\n' >"$cache/bad.cmake"
refuses "a line with an expansion" "not a line of a cores list" "$cache/bad.cmake" "$copies"

echo "ok: authorities, TOVRA_JOBS, variables through sudo, as_owner, give_checkout_back and root's copy of the cores"
