#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: when
# everything is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libssl-dev libcurl4-openssl-dev libicu-dev libfmt-dev libyaml-dev
  libpng-dev libjpeg62-turbo-dev libwebp-dev
  nlohmann-json3-dev libsimdjson-dev
  unicode-data
  # GSettings for the desktop's proxy settings, and the schemas the tests use.
  libglib2.0-dev gsettings-desktop-schemas dconf-gsettings-backend
  # ip and unshare: the network namespaces of the TUN and interface tests.
  iproute2 util-linux
  clang-16 libclang-rt-16-dev libbenchmark-dev
  libbrotli-dev brotli
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  xvfb xauth dbus-daemon libglib2.0-bin imagemagick
)
# The interface's end-to-end tests drive the system's Chromium.
packages+=(chromium)
if [ "${TOVRA_WITH_WINDOWS:-1}" = 1 ]; then
  packages+=(g++-mingw-w64-x86-64-posix wine64 nasm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node and npm for the interface: Debian's, unless the machine already has a
# Node of its own (whose npm comes with it; Debian's npm package would pull in
# Debian's older Node beside it).
if ! command -v node > /dev/null || ! command -v npm > /dev/null; then
  echo "installing: nodejs npm"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nodejs npm
fi

# The interface's npm packages, exactly as its lock file pins them; again
# only when the lock file changed since the last install.
frontend="$(cd "$(dirname "$0")/.." && pwd)/desktop/frontend"
if [ ! -f "$frontend/node_modules/.package-lock.json" ] \
  || [ "$frontend/package-lock.json" -nt "$frontend/node_modules/.package-lock.json" ]; then
  echo "installing the interface's npm packages"
  (cd "$frontend" && npm ci --no-audit --no-fund --loglevel=error)
fi
