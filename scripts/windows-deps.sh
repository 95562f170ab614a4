#!/usr/bin/env bash
# Cross-builds the third-party libraries of the Windows build with MinGW-w64
# into a cache outside the repository, one folder per package and version:
#   $TOVRA_MINGW_DEPS_CACHE (default /var/cache/tovra/mingw-deps)/<pkg>-<version>
# Sources: GoogleTest from Debian's googletest package (/usr/src/googletest);
# curl (Schannel TLS, brotli), libyaml, yaml-cpp, brotli, fmt, zlib, libpng,
# libjpeg-turbo and libwebp from Debian's source packages via `apt-get source`.
# A folder that exists with a matching stamp is reused, so a warm run only
# checks and prints.
#
# stdout: the install folders, one per line (for CMAKE_PREFIX_PATH).
# stderr: progress. Exit code non-zero when any library could not be had.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
toolchain="$repo/cmake/mingw-w64-x86_64.cmake"
triple=x86_64-w64-mingw32

cache="${TOVRA_MINGW_DEPS_CACHE:-/var/cache/tovra/mingw-deps}"
if ! mkdir -p "$cache" 2>/dev/null || [ ! -w "$cache" ]; then
  cache="${XDG_CACHE_HOME:-$HOME/.cache}/tovra/mingw-deps"
  mkdir -p "$cache"
fi
jobs="${TOVRA_JOBS:-$(nproc)}"

# Bump when a recipe below changes; part of every stamp together with the
# compiler's and the MinGW runtime's versions.
recipe_rev=1

log() { echo "windows-deps: $*" >&2; }
die() { log "error: $*"; exit 1; }

command -v "$triple-g++-posix" >/dev/null || die "$triple-g++-posix missing (scripts/setup-deps.sh installs it)"
toolchain_id="gcc $("$triple-g++-posix" -dumpfullversion) mingw-w64 $(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev)"

# One run at a time per cache.
exec 9>"$cache/.lock"
flock 9

stamp_text() { printf 'recipe %s\ntoolchain %s\n%s\n' "$recipe_rev" "$toolchain_id" "${1:-}"; }

# is_built DIR EXTRA: whether DIR holds a finished build made by this recipe.
is_built() {
  [ -f "$1/.tovra-stamp" ] && [ "$(cat "$1/.tovra-stamp")" = "$(stamp_text "${2:-}")" ]
}

# cmake_build SRC PREFIX [cmake args...]: configure, build and install into
# PREFIX.partial, then move it into place so that a killed run leaves no
# half-filled folder that looks finished.
cmake_build() {
  local src="$1" prefix="$2"
  shift 2
  local build="$prefix.build"
  rm -rf "$build" "$prefix.partial" "$prefix"
  cmake -S "$src" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_TESTING=OFF \
    "$@" >"$build.log" 2>&1 || { tail -n 40 "$build.log" >&2; die "configuring $(basename "$prefix") failed (log: $build.log)"; }
  cmake --build "$build" -j "$jobs" >>"$build.log" 2>&1 || { tail -n 40 "$build.log" >&2; die "building $(basename "$prefix") failed (log: $build.log)"; }
  DESTDIR="" cmake --install "$build" --prefix "$prefix.partial" >>"$build.log" 2>&1 || die "installing $(basename "$prefix") failed"
  rm -rf "$build" "$build.log"
}

finish() {  # finish PREFIX EXTRA
  stamp_text "${2:-}" >"$1.partial/.tovra-stamp"
  mv "$1.partial" "$1"
}

# ---- GoogleTest from the googletest package ---------------------------------

gtest_version="$(dpkg-query -W -f='${Version}' googletest 2>/dev/null)" || die "Debian's googletest package is not installed"
gtest_prefix="$cache/googletest-$gtest_version"
if ! is_built "$gtest_prefix"; then
  log "building googletest $gtest_version"
  cmake_build /usr/src/googletest "$gtest_prefix" -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON
  finish "$gtest_prefix"
fi
prefixes=("$gtest_prefix")

# ---- Debian source packages ---------------------------------------------------

# A private apt configuration whose source lists are the machine's own deb
# entries turned into deb-src entries; the system's apt state stays as it is.
apt_dir="$cache/apt"
apt_opts=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Debug::NoLocking=1"
)

derive_sources() {
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  : >"$apt_dir/sources.list.new"
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n -E 's/^[[:space:]]*deb([[:space:]]+)/deb-src\1/p' "$f" >>"$apt_dir/sources.list.new"
  done
  rm -f "$apt_dir/sources.list.d/"*.sources
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # Each stanza's Types line becomes deb-src; stanzas marked disabled stay so.
    sed -E 's/^Types:.*$/Types: deb-src/' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
  done
  mv "$apt_dir/sources.list.new" "$apt_dir/sources.list"
}

# Source indexes are refreshed when missing or older than a day.
refresh_sources() {
  derive_sources
  if [ -z "$(find "$apt_dir/lists" -maxdepth 1 -name '*Sources*' -mtime -1 -print -quit)" ]; then
    log "updating the source package lists"
    if ! apt-get "${apt_opts[@]}" -qq update >"$apt_dir/update.log" 2>&1; then
      log "apt-get update reported errors (log: $apt_dir/update.log):"
      grep -E '^(E|W):' "$apt_dir/update.log" | head -n 5 >&2 || true
    fi
    touch "$apt_dir/updated"
  fi
  [ -n "$(find "$apt_dir/lists" -maxdepth 1 -name '*Sources*' -print -quit)" ] ||
    die "no source package lists: apt-get could not reach the Debian source archives (see $apt_dir/update.log)"
}

# The suites of the derived source lists.
list_suites() {
  { sed -n -E 's/^[[:space:]]*deb-src[[:space:]]+(\[[^]]*\][[:space:]]+)?[^[:space:]]+[[:space:]]+([^[:space:]]+).*/\2/p' \
      "$apt_dir/sources.list" 2>/dev/null
    sed -n 's/^Suites://p' "$apt_dir/sources.list.d/"*.sources 2>/dev/null | tr ' ' '\n'
  } | sed '/^$/d' | sort -u
}

# fetch_source PKG VERSION DEST: unpacked, Debian-patched source tree in DEST,
# the package's .dsc beside it as DEST.dsc.
fetch_source() {
  local pkg="$1" version="$2" dest="$3" work
  work="$(mktemp -d "$cache/.src-$pkg.XXXXXX")"
  if ! (cd "$work" && apt-get "${apt_opts[@]}" -qq source "$pkg=$version") >"$work.log" 2>&1; then
    # apt may pick the files of another suite's version even for an exact
    # version (seen: the security suite's files for the main suite's
    # version); ask each suite by name for the one whose .dsc is this version.
    local suite found=""
    for suite in $(list_suites); do
      if apt-get "${apt_opts[@]}" -qq --print-uris source "$pkg/$suite" 2>/dev/null |
        grep -q "_${version#*:}\.dsc'"; then
        if (cd "$work" && apt-get "${apt_opts[@]}" -qq source "$pkg/$suite") >>"$work.log" 2>&1; then
          found=1
          break
        fi
      fi
    done
    if [ -z "$found" ]; then
      grep -E '^E:' "$work.log" | head -n 3 >&2 || true
      rm -rf "$work" "$work.log"
      return 1
    fi
  fi
  rm -f "$work.log"
  local tree dsc_file
  tree="$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)"
  dsc_file="$work/${pkg}_${version#*:}.dsc"
  [ -n "$tree" ] && [ -f "$dsc_file" ] || { rm -rf "$work"; return 1; }
  rm -rf "$dest"
  mv "$tree" "$dest"
  mv "$dsc_file" "$dest.dsc"
  rm -rf "$work"
}

# The source packages, each at one version and pinned by the SHA-256 of its
# .dsc (which holds the SHA-256 of every file of the package, and which
# dpkg-source checks on unpacking): a build never falls back to another
# version. To move a pin, put the new version and its .dsc digest here
# (`apt-get source --print-uris PKG=VERSION` prints both).
declare -A pin_version pin_dsc
pin() { pin_version[$1]="$2"; pin_dsc[$1]="$3"; }
pin brotli 1.0.9-2 8c4c86748ec9770e08b60233d658593650444b04a452dc5b607ed5b5537b683e
pin curl 7.88.1-10+deb12u15 2744f12e3aef161c0361743fa1b318296b122e566e47f381e4a63320fbcc23f4
pin libyaml 0.2.5-1 1edbf86e5cd76937ff62892ba6c2537456d645d834d4cd4a82430b8be7051bf4
pin yaml-cpp 0.7.0+dfsg-8 94bd9098d501f91c2570c8e8cb98d46bc6de7627c30e9f94ebb39dc0cd2d65c2
pin fmtlib 9.1.0+ds1-2 1c8982464f1281f5b7d42ca24e058d80d71db7c381b278cc22cbdb40c534f0c5
pin zlib 1:1.2.13.dfsg-1 3fa1e6b2fc525062aa88207dda52fed8e045373c809d362fe8a2bfbf7cf515a8
pin libpng1.6 1.6.39-2+deb12u5 7b86211030a34deb6b0a2cd7e1d9db0fe92443fd30cab537fb89b1e7f7c9f188
pin libjpeg-turbo 1:2.1.5-2 d718ead0dfbcbc8523665c02a7f7152e31039ded641d022868722623bb3b486d
pin libwebp 1.2.4-0.2+deb12u1 d9ed0b59e2010f255c28d0869fd15b31f9b08aed757bfc91862d43aa9ec1aa99

# obtain PKG EXTRA RECIPE: makes sure PKG is built at its pinned version,
# prints its prefix. RECIPE is a function called as RECIPE SRC PREFIX.
obtain() {
  local pkg="$1" extra="$2" recipe="$3"
  local v="${pin_version[$pkg]}" dsc="${pin_dsc[$pkg]}"
  local prefix="$cache/$pkg-${v#*:}"
  if is_built "$prefix" "$extra dsc $dsc"; then
    printf '%s\n' "$prefix"
    return 0
  fi
  log "fetching $pkg $v"
  fetch_source "$pkg" "$v" "$prefix.src" ||
    die "apt-get source could not fetch $pkg $v, the pinned version; the Debian source archive does not serve it (move the pin in scripts/windows-deps.sh)"
  local got
  got="$(sha256sum <"$prefix.src.dsc" | cut -d' ' -f1)"
  rm -f "$prefix.src.dsc"
  if [ "$got" != "$dsc" ]; then
    rm -rf "$prefix.src"
    die "$pkg $v: its .dsc has SHA-256 $got, not the pinned $dsc"
  fi
  log "building $pkg $v"
  "$recipe" "$prefix.src" "$prefix"
  rm -rf "$prefix.src"
  finish "$prefix" "$extra dsc $dsc"
  printf '%s\n' "$prefix"
}

recipe_brotli() {
  cmake_build "$1" "$2" -DBROTLI_DISABLE_TESTS=ON
  # brotli 1.0 always builds both kinds; keep the static ones under the plain
  # names so that -lbrotlidec links statically.
  local lib="$2.partial/lib" name
  rm -rf "$2.partial/bin"
  rm -f "$lib"/*.dll.a
  for name in common dec enc; do
    mv "$lib/libbrotli$name-static.a" "$lib/libbrotli$name.a"
  done
}

recipe_curl() {
  cmake_build "$1" "$2" \
    -DTOVRA_MINGW_PREFIXES="$brotli_prefix" \
    -DBUILD_CURL_EXE=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
    -DCURL_BROTLI=ON -DBROTLI_INCLUDE_DIR="$brotli_prefix/include" \
    -DBROTLICOMMON_LIBRARY="$brotli_prefix/lib/libbrotlicommon.a" \
    -DBROTLIDEC_LIBRARY="$brotli_prefix/lib/libbrotlidec.a" \
    -DCURL_ZLIB=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=ON \
    -DCURL_DISABLE_LDAP=ON -DENABLE_MANUAL=OFF
}

recipe_libyaml() { cmake_build "$1" "$2" -DINSTALL_CMAKE_DIR=lib/cmake/yaml; }

recipe_yaml_cpp() {
  cmake_build "$1" "$2" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
    -DYAML_CPP_BUILD_CONTRIB=ON -DYAML_BUILD_SHARED_LIBS=OFF
}

recipe_fmt() { cmake_build "$1" "$2" -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON; }

# Debian's zlib tarball leaves out win32/, which the CMake build's DLL target
# needs; zlib's own configure builds the static library alone.
recipe_zlib() {
  local src="$1" prefix="$2"
  rm -rf "$prefix.partial" "$prefix"
  (
    cd "$src" &&
      CHOST="$triple" CC="$triple-gcc-posix" CFLAGS="-O2" ./configure --static --prefix="$prefix.partial" &&
      make -j "$jobs" libz.a &&
      make install
  ) >"$prefix.build.log" 2>&1 || { tail -n 40 "$prefix.build.log" >&2; die "building $(basename "$prefix") failed (log: $prefix.build.log)"; }
  rm -rf "$prefix.build.log" "$prefix.partial/share/man"
}

recipe_libpng() {
  cmake_build "$1" "$2" \
    -DTOVRA_MINGW_PREFIXES="$zlib_prefix" \
    -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF
  rm -rf "$2.partial/bin" "$2.partial/share/man" "$2.partial/share/doc"
}

# SIMD needs nasm (scripts/setup-deps.sh installs it); without it the plain C
# code is built, and the stamp says which.
jpeg_simd=OFF
command -v nasm >/dev/null && jpeg_simd=ON
recipe_libjpeg_turbo() {
  cmake_build "$1" "$2" \
    -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DWITH_SIMD="$jpeg_simd"
  # The command-line tools are always built; they are not needed.
  rm -rf "$2.partial/bin" "$2.partial/share/man" "$2.partial/share/doc"
}

recipe_libwebp() {
  cmake_build "$1" "$2" \
    -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF \
    -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF \
    -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_WEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF
  rm -rf "$2.partial/bin" "$2.partial/share/man" "$2.partial/share/doc"
}

refresh_sources
brotli_prefix="$(obtain brotli "" recipe_brotli)"
prefixes+=("$brotli_prefix")
prefixes+=("$(obtain curl "with $(basename "$brotli_prefix")" recipe_curl)")
prefixes+=("$(obtain libyaml "" recipe_libyaml)")
prefixes+=("$(obtain yaml-cpp "" recipe_yaml_cpp)")
prefixes+=("$(obtain fmtlib "" recipe_fmt)")
zlib_prefix="$(obtain zlib "" recipe_zlib)"
prefixes+=("$zlib_prefix")
prefixes+=("$(obtain libpng1.6 "with $(basename "$zlib_prefix")" recipe_libpng)")
prefixes+=("$(obtain libjpeg-turbo "simd $jpeg_simd" recipe_libjpeg_turbo)")
prefixes+=("$(obtain libwebp "" recipe_libwebp)")

printf '%s\n' "${prefixes[@]}"
