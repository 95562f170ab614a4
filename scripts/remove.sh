#!/usr/bin/env bash
# Takes away what the run and test commands brought to this machine, as
# root or through sudo, in the checkout:
#
#   sudo bash scripts/remove.sh
#
# - the Debian packages, files and npm registry packages that
#   scripts/setup-deps.sh recorded installing (/var/lib/tovra/setup-record),
#   then what apt installed for those alone (autoremove), the packages'
#   downloaded files in apt's cache, root's cache folders that the runs as
#   root made (recorded too), and the record;
# - the cores' and the Windows libraries' caches (/var/cache/tovra, or
#   TOVRA_CACHE_ROOT, and the user's ~/.cache/tovra);
# - this checkout's build folders, logs and installed npm modules.
# The program's own data and the user's Go and npm caches stay: the README
# says how to take those away.
set -euo pipefail
. "$(dirname "$0")/common.sh"
[ "$(id -u)" -eq 0 ] || { echo "remove: run it as root or through sudo" >&2; exit 1; }

setup_record="${TOVRA_SETUP_RECORD:-/var/lib/tovra/setup-record}"
if [ -f "$setup_record" ]; then
  packages=()
  folders=()
  sources_changed=0
  while read -r kind name; do
    case "$kind" in
      package)
        # Only what is still installed: apt refuses to purge an unknown name.
        if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed'; then
          packages+=("$name")
        fi
        ;;
      file)
        rm -f -- "$name"
        [[ "$name" != /etc/apt/* ]] || sources_changed=1
        ;;
      npm-global)
        ! command -v npm >/dev/null || npm uninstall --global --prefix /usr/local "$name"
        # npm leaves the folder it made for the global packages, empty.
        rmdir --ignore-fail-on-non-empty /usr/local/lib/node_modules 2>/dev/null || true
        ;;
      # Last, since npm writes its log there.
      dir) [[ "$name" != /?* ]] || folders+=("$name") ;;
    esac
  done < <(sort -u "$setup_record")
  if [ "${#packages[@]}" -gt 0 ]; then
    echo "remove: purging ${packages[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}"
  fi
  DEBIAN_FRONTEND=noninteractive apt-get autoremove --purge -y -qq
  # apt keeps what it downloaded; the files of the packages purged go too.
  archives="$(apt-config shell dir Dir::Cache::archives/d 2>/dev/null | sed -n "s/^dir='\(.*\)'$/\1/p")"
  archives="${archives:-/var/cache/apt/archives}"; archives="${archives%/}"
  for name in "${packages[@]}"; do rm -f -- "$archives/${name%%:*}_"*.deb; done
  [ "${#folders[@]}" -eq 0 ] || rm -rf -- "${folders[@]}"
  [ "$sources_changed" = 0 ] || apt-get update -qq
  rm -f -- "$setup_record"
  rmdir --ignore-fail-on-non-empty "$(dirname "$setup_record")" 2>/dev/null || true
else
  echo "remove: no record of installed packages ($setup_record): none are removed"
fi

rm -rf "${TOVRA_CACHE_ROOT:-/var/cache/tovra}"
home="${tovra_owner_home:-$HOME}"
rm -rf "$home/.cache/tovra"
cd "$tovra_checkout"
# The folders and logs the scripts write here (all ignored by git).
rm -rf build build-* build.log desktop/frontend/node_modules
echo "remove: done"
