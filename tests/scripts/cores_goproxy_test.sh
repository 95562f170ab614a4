#!/usr/bin/env bash
# The module folder of scripts/cores.sh, with a stand-in `go` that records
# what it was given and stops the script at its first build step:
# - TOVRA_GOPROXY_DIR goes in front of the module proxy the machine's Go
#   would use, and the sum database is skipped for the pinned modules only;
# - a folder that is not there stops the script with a line naming it;
# - a module proxy that cannot serve the Go toolchain stops the script with a
#   line that says so, with Go's own "toolchain not available" in it;
# - the note Go writes while it downloads the toolchain is not taken for its
#   version.
#
#   cores_goproxy_test.sh SCRIPTS_CORES_SH
set -euo pipefail

cores="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/bin" "$work/modules" "$work/cache"
# `go env X` prints the machine's defaults; GOVERSION needs the toolchain,
# which only a proxy list with the default proxy in it serves.
cat >"$work/bin/go" <<'GO'
#!/usr/bin/env bash
[ "$1" = env ] || exit 3
case "$2" in
  GOPROXY) echo "${GOPROXY:-https://proxy.example/,direct}" ;;
  GOVERSION)
    echo "GOPROXY=${GOPROXY:-} GONOSUMDB=${GONOSUMDB:-}" >>"$RECORD"
    if [ "${GOTOOLCHAIN:-}" = go1.26.8 ] && [[ "${GOPROXY:-https://proxy.example/}" != *https://proxy.example/* ]]; then
      echo "go: download go1.26.8 for linux/amd64: toolchain not available" >&2
      exit 1
    fi
    echo "go: downloading go1.26.8 (linux/amd64)" >&2
    echo go1.26.8 ;;
  *) exit 3 ;;
esac
GO
chmod +x "$work/bin/go"

run() {  # run ENV...: cores.sh with ENV and the stand-in Go; its stderr
  env -i PATH="$work/bin:/usr/bin:/bin" HOME="$work" RECORD="$work/record" TOVRA_CORES_CACHE="$work/cache" "$@" \
    bash "$cores" 2>&1 >/dev/null || true
}

: >"$work/record"
out="$(run TOVRA_GOPROXY_DIR="$work/modules")"
! grep -q "could not be" <<<"$out" || fail "the toolchain was fetched, but: $out"
grep -q "^GOPROXY=file://$work/modules,https://proxy.example/,direct " "$work/record" ||
  fail "module folder not in front of the default: $(cat "$work/record")"
grep -q "GONOSUMDB=github.com/xtls/xray-core,github.com/apernet/hysteria/app,github.com/apernet/hysteria/extras,github.com/amnezia-vpn/amneziawg-go$" "$work/record" ||
  fail "sum database not skipped for the pinned modules: $(cat "$work/record")"

out="$(run TOVRA_GOPROXY_DIR="$work/absent")"
grep -q "TOVRA_GOPROXY_DIR=$work/absent is not a folder" <<<"$out" || fail "absent folder: $out"

# A proxy list of the folder alone, as a user who had no Go yet would write it.
out="$(run GOTOOLCHAIN=go1.26.8 GOPROXY="file://$work/modules")"
grep -q "GOPROXY=file://$work/modules (go: download go1.26.8 for linux/amd64: toolchain not available); the toolchain comes through the module proxy, which a module folder alone does not serve: give the folder with TOVRA_GOPROXY_DIR" <<<"$out" ||
  fail "toolchain refusal not explained: $out"
echo "cores goproxy: ok"
