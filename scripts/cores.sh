#!/usr/bin/env bash
# Builds the pinned outside cores from their Go modules with the machine's Go
# toolchain and module proxy, into a cache outside the repository, one folder
# per core and version:
#   $TOVRA_CORES_CACHE (default /var/cache/tovra/cores)/<core>-<version>/<binary>
# A folder whose stamp matches and whose binary still has the recorded SHA-256
# is reused, so a warm run only checks and prints.
#
# Pins (bump together with the README's "Outside cores" section):
# - sing-box v1.14.1. The subscription user agent announces 1.14.0-beta.5, but
#   the module proxy refuses that tag, and v1.14.0 needs sing-quic
#   v0.7.0-beta.4, which it refuses too; v1.14.1 is the nearest release that
#   builds, and it still reads the 1.13 form of the configuration. Built
#   with WireGuard (with_wireguard) when github.com/sagernet/wireguard-go
#   (v0.0.6, which it needs) can be had; some module proxies refuse it, and
#   then, like Hysteria, with a warning and asked again after a day, without.
# - Xray 26.7.28 (module version v1.260327.1-0.20260728075948-5ca6f4b7d4dc, the
#   pseudo-version of its release commit), which carries the fix of
#   GHSA-5wf9-h793-w73c.
# - Hysteria 2 app, core and extras v2.12.1 (tagged together). Optional: when
#   the modules cannot be had, a warning names the module, the refusal is
#   recorded and asked again after a day, and the others go on.
# - The AmneziaWG engine github.com/amnezia-vpn/amneziawg-go/v3 v3.1.20260814,
#   the component version the tunnel helper's build check names. Its daemon
#   amneziawg-go is what the helper runs on Linux (the build takes it from
#   cores.cmake, as TOVRA_WIREGUARD_GO_*, with the module version read from
#   the binary's build information).
#
# - The Windows tunnel engine library (awg-engine.dll): the project's own entry
#   points (awg-service/engine/, whose go.sum pins the modules) over the same
#   engine module and version, with golang.zx2c4.com/wintun, cross-built with
#   MinGW-w64 as a c-shared DLL.
#   `cores.sh windows` builds only this and writes cores-windows.cmake and
#   cores-windows.env (TOVRA_AWG_ENGINE_DLL_PATH, _VERSION, _SHA256) instead.
#
# Xray, Hysteria and the AmneziaWG engine are built from wrapper modules
# (scripts/cores/<core>/) whose go.sum pins every module's h1 sum; TOVRA_JOBS
# gives the Go builds' -p.
#
# Writes $cache/cores.env (shell) and $cache/cores.cmake (CMake cache script,
# for `cmake -C`) with TOVRA_<CORE>_PATH, TOVRA_<CORE>_VERSION (as the core's
# version command prints it) and TOVRA_<CORE>_SHA256, for SING_BOX, XRAY,
# HYSTERIA and WIREGUARD_GO (whose version is its module version); an
# optional core that could not be had gets empty values.
#
# stdout: the path of cores.cmake. stderr: progress.
# Exit code non-zero when a required core could not be built.
set -euo pipefail

cache="${TOVRA_CORES_CACHE:-/var/cache/tovra/cores}"
if ! mkdir -p "$cache" 2>/dev/null || [ ! -w "$cache" ]; then
  cache="${XDG_CACHE_HOME:-$HOME/.cache}/tovra/cores"
  mkdir -p "$cache"
fi

# Bump when a recipe below changes; part of every stamp together with the Go
# toolchain's version.
recipe_rev=1

log() { echo "cores: $*" >&2; }
die() { log "error: $*"; exit 1; }

# The toolchain the pinned cores are built with: a Go of another release
# (1.21 or newer; scripts/setup-deps.sh installs one from bookworm-backports)
# fetches it through the module proxy, so the digests do not depend on the
# machine's Go.
go_toolchain=go1.26.8
command -v go >/dev/null || [ ! -x /usr/lib/go-1.23/bin/go ] || PATH="/usr/lib/go-1.23/bin:$PATH"
command -v go >/dev/null || die "go is not installed"
# TOVRA_GOPROXY_DIR: a module proxy folder (the layout `go help goproxy`
# describes) for the pinned releases the default module proxy does not
# serve. It goes in front of the module proxy the machine's Go would use, so
# everything else (the toolchain among it) still comes from there; the sum
# database is skipped for the pinned modules only, whose sums the wrappers'
# go.sum files pin.
if [ -n "${TOVRA_GOPROXY_DIR:-}" ]; then
  [ -d "$TOVRA_GOPROXY_DIR" ] || die "TOVRA_GOPROXY_DIR=$TOVRA_GOPROXY_DIR is not a folder"
  goproxy_dir="$(realpath "$TOVRA_GOPROXY_DIR")"
  GOPROXY="file://$goproxy_dir,$(go env GOPROXY)"
  GONOSUMDB="${GONOSUMDB:+$GONOSUMDB,}github.com/xtls/xray-core,github.com/apernet/hysteria/app"
  GONOSUMDB+=",github.com/apernet/hysteria/extras,github.com/amnezia-vpn/amneziawg-go"
  export GOPROXY GONOSUMDB
fi
if [ "$(go env GOVERSION)" != "$go_toolchain" ]; then
  export GOTOOLCHAIN="$go_toolchain"
fi
# The toolchain comes through the module proxy (golang.org/toolchain): a
# proxy list that ends in a folder alone cannot serve it. The message
# carries Go's own line (a refusal, or a proxy it could not reach). Go says
# on standard error that it downloads the toolchain, so the version is the
# last line.
if ! go_version="$(go env GOVERSION 2>&1)"; then
  die "Go $go_toolchain could not be fetched through the module proxy GOPROXY=$(GOTOOLCHAIN=local go env GOPROXY) (${go_version##*$'\n'}); the toolchain comes through the module proxy, which a module folder alone does not serve: give the folder with TOVRA_GOPROXY_DIR (the scripts put it in front of the default module proxy) instead of GOPROXY"
fi
go_version="${go_version##*$'\n'}"
[ "$go_version" = "$go_toolchain" ] || die "Go $go_toolchain could not be had (the machine's Go is $go_version)"
goos="$(go env GOOS)"
# The Go builds' parallel jobs (-p): TOVRA_JOBS, as for the other builds.
go_jobs="${TOVRA_JOBS:-$(nproc)}"
[[ "$go_jobs" =~ ^[1-9][0-9]*$ ]] || die "TOVRA_JOBS must be a positive number of jobs, not '$go_jobs'"
goarch="$(go env GOARCH)"

# One run at a time per cache.
exec 9>"$cache/.lock"
flock 9

# Static, reproducible binaries; the machine's GOFLAGS (-buildvcs=false) stay.
export CGO_ENABLED=0
common_ldflags="-s -w -buildid="

stamp_text() {  # stamp_text MODULE@VERSION TAGS LDFLAGS
  printf 'recipe %s\ngo %s %s/%s\nmodule %s\ntags %s\nldflags %s\n' \
    "$recipe_rev" "$go_version" "$goos" "$goarch" "$1" "$2" "$3"
}

# is_built DIR BINARY STAMP: DIR holds a finished build with this stamp whose
# binary still hashes to the recorded value.
is_built() {
  [ -f "$1/.tovra-stamp" ] && [ "$(cat "$1/.tovra-stamp")" = "$3" ] &&
    [ -x "$1/$2" ] && [ -f "$1/$2.sha256" ] &&
    [ "$(sha256sum "$1/$2" | cut -d' ' -f1)" = "$(cat "$1/$2.sha256")" ]
}

# download MODULE@VERSION OUT: `go mod download -json` into OUT (whose Error
# field tells why it failed); anything else the go command says goes to OUT.err.
download() {
  (cd "$2.d" && go mod download -json "$1") >"$2" 2>"$2.err"
}
json_field() {  # json_field FILE KEY: a top-level or Origin string field
  sed -n -E "s/^[[:space:]]*\"$2\": \"(.*)\",?$/\1/p" "$1" | head -n 1
}

# finish PREFIX BINARY STAMP SECONDS: records the hash and moves the folder
# into place, so a killed run leaves no half-filled folder that looks finished.
finish() {
  sha256sum "$1.partial/$2" | cut -d' ' -f1 >"$1.partial/$2.sha256"
  printf '%s\n' "$3" >"$1.partial/.tovra-stamp"
  rm -rf "$1"
  mv "$1.partial" "$1"
  log "built $(basename "$1") in $4 s, sha256 $(cat "$1/$2.sha256")"
}

# try_go_install PREFIX BINARY PACKAGE@VERSION TAGS LDFLAGS: `go install` into
# a scratch GOBIN (the binary is named after the package's last element),
# then renamed into PREFIX.partial. Non-zero on failure, with the go
# command's output kept in PREFIX.build.log.
try_go_install() {
  local prefix="$1" binary="$2" pkg="$3" tags="$4" ldflags="$5" bin
  local gobin="$prefix.gobin"
  rm -rf "$gobin" "$prefix.partial"
  mkdir -p "$gobin" "$prefix.partial"
  if ! GOBIN="$gobin" nice -n 10 go install -p "$go_jobs" -trimpath -tags "$tags" -ldflags "$ldflags" "$pkg" \
      >"$prefix.build.log" 2>&1; then
    rm -rf "$gobin" "$prefix.partial"
    return 1
  fi
  bin="${pkg%@*}"
  mv "$gobin/${bin##*/}" "$prefix.partial/$binary"
  rm -rf "$gobin" "$prefix.build.log"
}

# go_install: the same for a core that must be built.
go_install() {
  if ! try_go_install "$@"; then
    tail -n 40 "$1.build.log" >&2
    die "building $(basename "$1") failed (log: $1.build.log)"
  fi
}

# Lines of cores.env and cores.cmake, filled in by record.
env_lines=()
cmake_lines=()
record() {  # record VAR_STEM VERSION PATH SHA256
  env_lines+=("TOVRA_$1_PATH=$(printf %q "$3")" "TOVRA_$1_VERSION=$(printf %q "$2")"
    "TOVRA_$1_SHA256=$(printf %q "$4")")
  cmake_lines+=(
    "set(TOVRA_$1_PATH \"$3\" CACHE FILEPATH \"\" FORCE)"
    "set(TOVRA_$1_VERSION \"$2\" CACHE STRING \"\" FORCE)"
    "set(TOVRA_$1_SHA256 \"$4\" CACHE STRING \"\" FORCE)"
  )
}

# ---- sing-box -----------------------------------------------------------------

singbox_module=github.com/sagernet/sing-box
singbox_version=v1.14.1
# What the written configurations need: QUIC (Hysteria 2, TUIC, HTTP/3 DNS),
# uTLS (fingerprints, and the REALITY client, which is built with with_utls),
# the Clash API and gVisor (the TUN stack). badlinkname with
# -checklinkname=0 (from the release's LDFLAGS file) is what the release
# builds use for their linkname access to the standard library.
singbox_tags="with_quic,with_utls,with_clash_api,with_gvisor,badlinkname,tfogo_checklinkname0"
# Plain WireGuard servers need with_wireguard as well, whose
# github.com/sagernet/wireguard-go (at the version sing-box's go.mod
# requires) not every module proxy serves. That build has a folder and so a
# digest of its own; when the module cannot be had (or the build with it
# fails), a warning names it, the refusal is recorded and asked again after
# a day, and sing-box is built without WireGuard.
singbox_wireguard_module=github.com/sagernet/wireguard-go

# The sing-box module's source folder (downloaded into the module cache),
# for its release/LDFLAGS and go.mod.
singbox_source() {
  local dl="$cache/.sing-box-$singbox_version.json" src
  mkdir -p "$dl.d"
  download "$singbox_module@$singbox_version" "$dl" ||
    { cat "$dl" "$dl.err" >&2; die "go mod download $singbox_module@$singbox_version failed"; }
  src="$(json_field "$dl" Dir)"
  rm -rf "$dl" "$dl.err" "$dl.d"
  [ -f "$src/release/LDFLAGS" ] || die "$src/release/LDFLAGS missing"
  printf '%s\n' "$src"
}

singbox_ldflags() {  # singbox_ldflags SOURCE
  printf '%s\n' "-X 'github.com/sagernet/sing-box/constant.Version=${singbox_version#v}' $(cat "$1/release/LDFLAGS") $common_ldflags"
}

# A refusal is kept for a day with the module proxy list that refused it
# (its second line), and asked again at once under another list (a module
# folder given since, say).
module_proxy="$(go env GOPROXY)"
note_refusal() {  # note_refusal PREFIX WHY: records WHY as PREFIX.unavailable
  printf '%s\nproxy %s\n' "$2" "$module_proxy" >"$1.unavailable"
}
refused_lately() {  # refused_lately PREFIX: a refusal of the last day, by this list
  [ -n "$(find "$(dirname "$1")" -maxdepth 1 -name "$(basename "$1").unavailable" -mtime -1 -print -quit)" ] &&
    [ "$(sed -n 2p "$1.unavailable")" = "proxy $module_proxy" ]
}

# What a user does about a module the proxy refused: give a module folder
# that has it, or a word that the folder given lacks it too.
folder_hint() {
  if [ -n "${goproxy_dir:-}" ]; then
    printf '%s\n' "the module folder TOVRA_GOPROXY_DIR=$goproxy_dir does not have it either"
  else
    printf '%s\n' "where the module proxy does not serve it, give a module folder that has it as TOVRA_GOPROXY_DIR (the README says how)"
  fi
}

# module_refusal MODULE@VERSION: nothing when the module can be downloaded;
# else why not (the go command's own words) on stdout, and non-zero.
module_refusal() {
  local dl="$cache/.probe-${1//[\/@]/_}.json" why
  mkdir -p "$dl.d"
  if download "$1" "$dl"; then
    rm -rf "$dl" "$dl.err" "$dl.d"
    return 0
  fi
  # The JSON text's escaped line breaks become blanks: one line for the log.
  why="$(json_field "$dl" Error | sed -E 's/(\\[nt])+/ /g')"
  [ -n "$why" ] || why="$(grep -v '^go: downloading ' "$dl.err" | head -n 1)"
  rm -rf "$dl" "$dl.err" "$dl.d"
  printf '%s\n' "${why:-the go command gave no reason}"
  return 1
}

# The build with WireGuard; non-zero (and the refusal recorded) when it
# cannot be had now.
build_singbox_wireguard() {
  local prefix="$cache/sing-box-$singbox_version-wireguard" tags="$singbox_tags,with_wireguard" stamp src wg why start
  stamp="$(stamp_text "$singbox_module@$singbox_version" "$tags" "version, release/LDFLAGS")"
  if is_built "$prefix" sing-box "$stamp"; then
    record SING_BOX "${singbox_version#v}" "$prefix/sing-box" "$(cat "$prefix/sing-box.sha256")"
    return 0
  fi
  if refused_lately "$prefix"; then
    log "warning: sing-box is built without WireGuard: $(head -n 1 "$prefix.unavailable")"
    return 1
  fi
  src="$(singbox_source)" || exit 1
  wg="$(sed -n -E "s#^[[:space:]]*(require[[:space:]]+)?$singbox_wireguard_module[[:space:]]+(v[^[:space:]]+).*#\2#p" \
    "$src/go.mod" | head -n 1)"
  [ -n "$wg" ] || die "$src/go.mod requires no $singbox_wireguard_module"
  if ! why="$(module_refusal "$singbox_wireguard_module@$wg")"; then
    note_refusal "$prefix" "module $singbox_wireguard_module $wg could not be had: $why"
    log "warning: sing-box is built without WireGuard: $(head -n 1 "$prefix.unavailable")"
    return 1
  fi
  log "building sing-box $singbox_version with WireGuard (several minutes)"
  start=$SECONDS
  if ! try_go_install "$prefix" sing-box "$singbox_module/cmd/sing-box@$singbox_version" "$tags" "$(singbox_ldflags "$src")"; then
    why="$(grep -m 1 -E '^(go: |.*: (cannot find|missing|unknown))' "$prefix.build.log" || tail -n 1 "$prefix.build.log")"
    note_refusal "$prefix" "the build with $singbox_wireguard_module@$wg failed: $why (log: $prefix.build.log)"
    log "warning: sing-box is built without WireGuard: $(head -n 1 "$prefix.unavailable")"
    return 1
  fi
  rm -f "$prefix.unavailable"
  finish "$prefix" sing-box "$stamp" $((SECONDS - start))
  record SING_BOX "${singbox_version#v}" "$prefix/sing-box" "$(cat "$prefix/sing-box.sha256")"
}

build_singbox() {
  build_singbox_wireguard && return 0
  local prefix="$cache/sing-box-$singbox_version" src stamp start
  # The link flags follow from the version and the recipe, so a warm run
  # needs no download.
  stamp="$(stamp_text "$singbox_module@$singbox_version" "$singbox_tags" "version, release/LDFLAGS")"
  if ! is_built "$prefix" sing-box "$stamp"; then
    src="$(singbox_source)" || exit 1
    log "building sing-box $singbox_version (several minutes)"
    start=$SECONDS
    go_install "$prefix" sing-box "$singbox_module/cmd/sing-box@$singbox_version" "$singbox_tags" "$(singbox_ldflags "$src")"
    finish "$prefix" sing-box "$stamp" $((SECONDS - start))
  fi
  record SING_BOX "${singbox_version#v}" "$prefix/sing-box" "$(cat "$prefix/sing-box.sha256")"
}

# ---- the wrapper modules -------------------------------------------------------------

# Xray, Hysteria 2 and the AmneziaWG engine are built from a wrapper module of
# this repository each (scripts/cores/<core>/): its go.mod requires the pinned
# release, and its go.sum pins the h1 sum of that module and of every module
# the build reads, so a module proxy that serves other bytes fails the build
# instead of changing the core.
wrappers="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/cores"

wrapper_sources() {  # wrapper_sources DIR: one digest of the wrapper's files
  (cd "$1" && sha256sum go.mod go.sum $(find . -maxdepth 1 -name '*.go' | sort) | sha256sum | cut -d' ' -f1)
}

# fetch_wrapped NAME WRAPPER PACKAGE: has the go command fetch and verify (against
# the wrapper's go.sum) every module that building PACKAGE in WRAPPER reads.
# On failure, prints the go command's own first error line (which names the
# module it could not have) to stdout and returns non-zero.
fetch_wrapped() {
  local out
  if ! out="$(cd "$2" && go list -mod=readonly -deps "$3" 2>&1 >/dev/null)"; then
    printf '%s\n' "$out" | grep -v '^go: downloading ' | head -n 3 | tr '\n' ' '
    echo
    return 1
  fi
}

# build_wrapped PREFIX BINARY WRAPPER PACKAGE LDFLAGS: go build of PACKAGE in
# the wrapper module into PREFIX.partial/BINARY, go.mod and go.sum read only.
# Without version control stamps: the wrapper lies in this repository, whose
# commit would otherwise go into the binary and change its digest.
build_wrapped() {
  local prefix="$1" binary="$2" wrapper="$3" pkg="$4" ldflags="$5"
  rm -rf "$prefix.partial"
  mkdir -p "$prefix.partial"
  if ! (cd "$wrapper" && nice -n 10 go build -mod=readonly -buildvcs=false -p "$go_jobs" -trimpath -ldflags "$ldflags" \
      -o "$prefix.partial/$binary" "$pkg") >"$prefix.build.log" 2>&1; then
    tail -n 40 "$prefix.build.log" >&2
    die "building $(basename "$prefix") failed (log: $prefix.build.log)"
  fi
  rm -f "$prefix.build.log"
}

# wrapped_require WRAPPER MODULE: the version the wrapper's go.mod requires.
wrapped_require() {
  sed -n -E "s#^[[:space:]]*(require[[:space:]]+)?$2[[:space:]]+(v[^[:space:]]+).*#\2#p" "$1/go.mod" | head -n 1
}

# ---- Xray -----------------------------------------------------------------------

xray_module=github.com/xtls/xray-core
# Release 26.7.28, which carries the fix of GHSA-5wf9-h793-w73c. Its tag is not
# a semantic version, so the module version is the pseudo-version of its
# release commit; `xray version` prints the release.
xray_version=v1.260327.1-0.20260728075948-5ca6f4b7d4dc
xray_release=26.7.28

build_xray() {
  local prefix="$cache/xray-$xray_version" wrapper="$wrappers/xray" ldflags stamp start why
  [ "$(wrapped_require "$wrapper" "$xray_module")" = "$xray_version" ] ||
    die "$wrapper/go.mod does not require $xray_module $xray_version"
  stamp="$(stamp_text "$xray_module@$xray_version" "" "core.build=commit")
wrapper $(wrapper_sources "$wrapper")"
  if ! is_built "$prefix" xray "$stamp"; then
    why="$(fetch_wrapped xray "$wrapper" "$xray_module/main")" ||
      die "module $xray_module $xray_version could not be had: $why; $(folder_hint)"
    # `xray version` shows the short commit, as the release builds inject it;
    # the pseudo-version ends with it.
    ldflags="-X github.com/xtls/xray-core/core.build=$(printf %.7s "${xray_version##*-}") $common_ldflags"
    log "building xray $xray_release (several minutes)"
    start=$SECONDS
    build_wrapped "$prefix" xray "$wrapper" "$xray_module/main" "$ldflags"
    finish "$prefix" xray "$stamp" $((SECONDS - start))
  fi
  record XRAY "$xray_release" "$prefix/xray" "$(cat "$prefix/xray.sha256")"
}

# ---- Hysteria 2 -------------------------------------------------------------------

hysteria_module=github.com/apernet/hysteria/app/v2
hysteria_version=v2.12.1
# The release commit, which `hysteria version` shows.
hysteria_commit=14e9fff1d972ab0187ac7fcf75b9514dc8664065

# Optional: when the module proxy does not serve the modules (or serves other
# bytes than the wrapper's go.sum pins), the core is left out with a warning
# naming the module, recorded and asked again after a day, and the others go
# on.
build_hysteria() {
  local prefix="$cache/hysteria-$hysteria_version" wrapper="$wrappers/hysteria" ldflags stamp start why
  [ "$(wrapped_require "$wrapper" "$hysteria_module")" = "$hysteria_version" ] ||
    die "$wrapper/go.mod does not require $hysteria_module $hysteria_version"
  stamp="$(stamp_text "$hysteria_module@$hysteria_version" "" "wrapper")
wrapper $(wrapper_sources "$wrapper")"
  if is_built "$prefix" hysteria "$stamp"; then
    record HYSTERIA "$hysteria_version" "$prefix/hysteria" "$(cat "$prefix/hysteria.sha256")"
    return 0
  fi
  # A refusal by the proxy is asked again after a day only.
  if refused_lately "$prefix"; then
    log "warning: hysteria $hysteria_version skipped: $(head -n 1 "$prefix.unavailable"); $(folder_hint)"
    record HYSTERIA "" "" ""
    return 0
  fi
  if ! why="$(fetch_wrapped hysteria "$wrapper" .)"; then
    note_refusal "$prefix" "module $hysteria_module $hysteria_version could not be had: $why"
    log "warning: hysteria $hysteria_version skipped: $(head -n 1 "$prefix.unavailable"); $(folder_hint)"
    record HYSTERIA "" "" ""
    return 0
  fi
  rm -f "$prefix.unavailable"
  local x="$hysteria_module/cmd"
  ldflags="-X $x.appVersion=$hysteria_version -X $x.appType=release -X $x.appPlatform=$goos -X $x.appArch=$goarch"
  ldflags="$ldflags -X $x.appCommit=$hysteria_commit $common_ldflags"
  log "building hysteria $hysteria_version (several minutes)"
  start=$SECONDS
  build_wrapped "$prefix" hysteria "$wrapper" . "$ldflags"
  finish "$prefix" hysteria "$stamp" $((SECONDS - start))
  record HYSTERIA "$hysteria_version" "$prefix/hysteria" "$(cat "$prefix/hysteria.sha256")"
}

# ---- the AmneziaWG engine -------------------------------------------------------------

amneziawg_module=github.com/amnezia-vpn/amneziawg-go/v3
amneziawg_version=v3.1.20260814

# The engine's module version as the binary's build information records it:
# the module of the program (the daemon) or a module it was built with (the
# Windows library).
engine_build_version() {  # engine_build_version BINARY
  go version -m "$1" | awk -v m="$amneziawg_module" '($1 == "mod" || $1 == "dep") && $2 == m { print $3; exit }'
}

# The userspace daemon the tunnel helper runs on Linux. What is recorded as
# its version is read from the binary's build information, so the helper's
# build check compares what was really built with the pinned version.
build_amneziawg_go() {
  local prefix="$cache/amneziawg-go-$amneziawg_version" wrapper="$wrappers/amneziawg-go" stamp start why built
  [ "$(wrapped_require "$wrapper" "$amneziawg_module")" = "$amneziawg_version" ] ||
    die "$wrapper/go.mod does not require $amneziawg_module $amneziawg_version"
  stamp="$(stamp_text "$amneziawg_module@$amneziawg_version" "" "$common_ldflags")
wrapper $(wrapper_sources "$wrapper")"
  if ! is_built "$prefix" amneziawg-go "$stamp"; then
    why="$(fetch_wrapped amneziawg-go "$wrapper" "$amneziawg_module")" ||
      die "module $amneziawg_module $amneziawg_version could not be had: $why; $(folder_hint)"
    log "building amneziawg-go $amneziawg_version"
    start=$SECONDS
    build_wrapped "$prefix" amneziawg-go "$wrapper" "$amneziawg_module" "$common_ldflags"
    finish "$prefix" amneziawg-go "$stamp" $((SECONDS - start))
  fi
  built="$(engine_build_version "$prefix/amneziawg-go")"
  [ "$built" = "$amneziawg_version" ] ||
    die "$prefix/amneziawg-go records $amneziawg_module ${built:-not at all}, the pin is $amneziawg_version"
  record WIREGUARD_GO "$built" "$prefix/amneziawg-go" "$(cat "$prefix/amneziawg-go.sha256")"
}

# ---- the Windows tunnel engine library ---------------------------------------------

engine_src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/awg-service/engine"
mingw_cc=x86_64-w64-mingw32-gcc

build_awg_engine_dll() {
  local prefix="$cache/awg-engine-$amneziawg_version" stamp start sources required built
  command -v "$mingw_cc" >/dev/null || die "$mingw_cc is missing (scripts/setup-deps.sh installs it)"
  required="$(wrapped_require "$engine_src" "$amneziawg_module")"
  [ "$required" = "$amneziawg_version" ] ||
    die "$engine_src/go.mod requires $amneziawg_module $required, the pin is $amneziawg_version"
  sources="$(cd "$engine_src" && sha256sum go.mod go.sum ./*.go | sha256sum | cut -d' ' -f1)"
  stamp="$(stamp_text "$amneziawg_module@$amneziawg_version" "" "$common_ldflags")"
  stamp="$stamp
target windows/amd64 c-shared $("$mingw_cc" -dumpversion)
sources $sources"
  if ! is_built "$prefix" awg-engine.dll "$stamp"; then
    log "building awg-engine.dll over amneziawg-go $amneziawg_version"
    start=$SECONDS
    rm -rf "$prefix.partial"
    mkdir -p "$prefix.partial"
    if ! (cd "$engine_src" && CGO_ENABLED=1 GOOS=windows GOARCH=amd64 CC="$mingw_cc" nice -n 10 \
        go build -mod=readonly -buildvcs=false -p "$go_jobs" -trimpath -buildmode=c-shared \
        -ldflags "$common_ldflags -extldflags=-Wl,--no-insert-timestamp" \
        -o "$prefix.partial/awg-engine.dll" .) >"$prefix.build.log" 2>&1; then
      tail -n 40 "$prefix.build.log" >&2
      die "building awg-engine.dll failed (log: $prefix.build.log)"
    fi
    rm -f "$prefix.partial/awg-engine.h" "$prefix.build.log"
    # Executable like the other cores (is_built asks for it).
    chmod 755 "$prefix.partial/awg-engine.dll"
    finish "$prefix" awg-engine.dll "$stamp" $((SECONDS - start))
  fi
  built="$(engine_build_version "$prefix/awg-engine.dll")"
  [ "$built" = "$amneziawg_version" ] ||
    die "$prefix/awg-engine.dll records $amneziawg_module ${built:-not at all}, the pin is $amneziawg_version"
  record AWG_ENGINE_DLL "$built" "$prefix/awg-engine.dll" "$(cat "$prefix/awg-engine.dll.sha256")"
}

# write_lists NAME: $cache/NAME.env and $cache/NAME.cmake from the recorded lines.
write_lists() {
  printf '%s\n' "# Written by scripts/cores.sh; paths and SHA-256s of the outside cores." "${env_lines[@]}" \
    >"$cache/$1.env.new"
  mv "$cache/$1.env.new" "$cache/$1.env"
  printf '%s\n' "# Written by scripts/cores.sh; for cmake -C." "${cmake_lines[@]}" >"$cache/$1.cmake.new"
  mv "$cache/$1.cmake.new" "$cache/$1.cmake"
  while IFS= read -r line; do log "$line"; done < <(grep -E '_(PATH|SHA256)=' "$cache/$1.env")
  printf '%s\n' "$cache/$1.cmake"
}

if [ "${1:-}" = windows ]; then
  build_awg_engine_dll
  write_lists cores-windows
  exit 0
fi

build_singbox
build_xray
build_hysteria
build_amneziawg_go
write_lists cores
