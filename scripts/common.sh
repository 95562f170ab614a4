# Sourced by the project's scripts: the environment they share.
#
# - Node and npm trust the system's certificate store. The pinned official
#   Node carries its own list of authorities only, so on a network that
#   inspects TLS (whose authority the machine's ca-certificates store holds)
#   npm would fail with SELF_SIGNED_CERT_IN_CHAIN. A NODE_EXTRA_CA_CERTS the
#   user set stays as it is.
# - as_root CMD...: CMD as root, through sudo when the user is not root;
#   sudo's reset environment would drop the settings below, so they are
#   passed on the command line.
# - Run as root through sudo (sudo bash scripts/test.sh), the variables the
#   scripts document come back from the environment the user gave sudo, and
#   as_owner CMD... runs CMD as the user who owns the checkout, so that the
#   user's caches serve (the cores are keyed by digest) and the builds leave
#   files the user can write; first it gives the owner back whatever the root
#   steps before it left in the checkout. Without sudo, as_owner just runs CMD.
# - root_cores_copy (below) gives the tests run as root a copy of the
#   owner's cores that only root can change.

tovra_checkout="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The variables the scripts document, kept across sudo.
tovra_kept_variables=(TOVRA_JOBS TOVRA_FUZZ_SECONDS TOVRA_CORES_CACHE TOVRA_MINGW_DEPS_CACHE XDG_CACHE_HOME
  NODE_EXTRA_CA_CERTS GOPROXY GONOSUMDB TOVRA_GOPROXY_DIR)

# The process tree is the user's shell, sudo (whose real user is the one who
# ran it, and whose /proc environ is the environment it was started with),
# possibly sudo's own monitor process, then this script.
tovra_sudo_environ() {
  local pid=$$ parent name uid found=""
  while [ "$pid" -gt 1 ]; do
    parent="$(awk '/^PPid:/ {print $2}' "/proc/$pid/status" 2>/dev/null)" || break
    [ -n "$parent" ] || break
    pid="$parent"
    name="$(cat "/proc/$pid/comm" 2>/dev/null)" || break
    if [ "$name" = sudo ]; then
      uid="$(awk '/^Uid:/ {print $2}' "/proc/$pid/status" 2>/dev/null)"
      [ "$uid" = "$SUDO_UID" ] && found="$pid"
    elif [ -n "$found" ]; then
      break
    fi
  done
  [ -n "$found" ] && printf '/proc/%s/environ\n' "$found"
}

if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_UID:-}" ] && [ "${SUDO_UID}" != 0 ]; then
  if tovra_environ="$(tovra_sudo_environ)"; then
    while IFS= read -r -d '' tovra_entry; do
      for tovra_name in "${tovra_kept_variables[@]}"; do
        if [ "${tovra_entry%%=*}" = "$tovra_name" ] && [ -z "${!tovra_name+x}" ]; then
          export "$tovra_name=${tovra_entry#*=}"
        fi
      done
    done <"$tovra_environ"
  fi
  unset tovra_environ tovra_entry tovra_name
fi
if [ -n "${TOVRA_JOBS:-}" ] && ! [[ "$TOVRA_JOBS" =~ ^[1-9][0-9]*$ ]]; then
  echo "TOVRA_JOBS must be a positive number of jobs, not '$TOVRA_JOBS'" >&2
  exit 2
fi

if [ -z "${NODE_EXTRA_CA_CERTS:-}" ] && [ -f /etc/ssl/certs/ca-certificates.crt ]; then
  export NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt
fi

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive "$@"
  else
    sudo env DEBIAN_FRONTEND=noninteractive ${NODE_EXTRA_CA_CERTS:+NODE_EXTRA_CA_CERTS="$NODE_EXTRA_CA_CERTS"} "$@"
  fi
}

# The checkout's owner, when that is a user other than the one running.
tovra_owner_uid="$(stat -c %u "$tovra_checkout")"
tovra_owner_home=""
if [ "$(id -u)" -eq 0 ] && [ "$tovra_owner_uid" != 0 ]; then
  tovra_owner_entry="$(getent passwd "$tovra_owner_uid" || true)"
  if [ -n "$tovra_owner_entry" ]; then
    tovra_owner_home="$(cut -d: -f6 <<<"$tovra_owner_entry")"
    tovra_owner_name="$(cut -d: -f1 <<<"$tovra_owner_entry")"
    tovra_owner_gid="$(cut -d: -f4 <<<"$tovra_owner_entry")"
  fi
  unset tovra_owner_entry
fi

as_owner() {
  if [ -n "$tovra_owner_home" ]; then
    # What an earlier root step left in the checkout (a test tool's cache in
    # node_modules, say) would stop the owner's step that meets it.
    give_checkout_back
    setpriv --reuid="$tovra_owner_uid" --regid="$tovra_owner_gid" --init-groups \
      env HOME="$tovra_owner_home" USER="$tovra_owner_name" LOGNAME="$tovra_owner_name" "$@"
  else
    "$@"
  fi
}

# Files a root run left in the owner's checkout (test logs, the tests' own
# output) go back to the owner.
give_checkout_back() {
  [ -n "$tovra_owner_home" ] || return 0
  find "$tovra_checkout" -xdev -user 0 -print0 | xargs -0 -r chown -h "$tovra_owner_uid:$tovra_owner_gid"
}

# root_owned_folder DIR: DIR exists, and it and every folder above it belong
# to root and are closed to group and others (a sticky folder such as /tmp
# counts as closed only for an entry root owns), so no other user can change
# what lies in it.
root_owned_folder() {
  local dir entry_uid="" st uid mode
  dir="$(realpath -e -- "$1" 2>/dev/null)" || return 1
  [ -d "$dir" ] || return 1
  while :; do
    st="$(stat -c '%u %a' -- "$dir")" || return 1
    uid="${st%% *}"
    mode=$((8#${st#* }))
    [ "$uid" = 0 ] || return 1
    if (( mode & 8#022 )); then
      (( mode & 8#1000 )) && [ "$entry_uid" = 0 ] || return 1
    fi
    [ "$dir" = / ] && return 0
    entry_uid="$uid"
    dir="$(dirname -- "$dir")"
  done
}

# root_cores_copy CORES_CMAKE DIR: for the tests run as root in a checkout of
# another user. The cores in that user's cache are in a place the user can
# change, which the program rightly refuses to run as root; this copies each
# core CORES_CMAKE names into DIR/<its SHA-256>/ (DIR made root's, 0755, on a
# path only root can change), checks the copy against that SHA-256, and
# writes DIR/cores-<owner's uid>.cmake, the same list with the copies' paths,
# whose path it prints. The list is read, never run, and the cores are read
# as the checkout's owner. Fails, saying why, on a line it cannot read, a
# core the owner cannot read, a digest that does not match, or a folder
# others can change.
root_cores_copy() {
  local list="$1" dir="$2" line var value kind stem out entries=() folder copy tmp sum
  local -A sums=()
  [ "$(id -u)" -eq 0 ] || { echo "root_cores_copy: needs root" >&2; return 1; }
  ( umask 022 && mkdir -p -- "$dir" ) || return 1
  root_owned_folder "$dir" || { echo "root_cores_copy: $dir is in a folder other users can change" >&2; return 1; }
  while IFS= read -r line || [ -n "$line" ]; do
    [[ "$line" =~ ^[[:space:]]*(#.*)?$ ]] && continue
    if ! [[ "$line" =~ ^set\((TOVRA_[A-Z0-9_]+)\ \"([^\"\$\;\\]*)\"\ CACHE\ (FILEPATH|STRING)\ \"\"\ FORCE\)$ ]]; then
      echo "root_cores_copy: $list: not a line of a cores list: $line" >&2
      return 1
    fi
    var="${BASH_REMATCH[1]}" value="${BASH_REMATCH[2]}" kind="${BASH_REMATCH[3]}"
    case "$var" in
      *_SHA256)
        stem="${var%_SHA256}"
        [[ -z "$value" || "$value" =~ ^[0-9a-f]{64}$ ]] ||
          { echo "root_cores_copy: $list: $var is not a SHA-256: $value" >&2; return 1; }
        sums[$stem]="$value" ;;
    esac
    entries+=("$var" "$kind" "$value")
  done <"$list"
  out=""
  local i
  for ((i = 0; i < ${#entries[@]}; i += 3)); do
    var="${entries[i]}" kind="${entries[i + 1]}" value="${entries[i + 2]}"
    if [[ "$var" == *_PATH && -n "$value" ]]; then
      stem="${var%_PATH}"
      sum="${sums[$stem]:-}"
      [ -n "$sum" ] || { echo "root_cores_copy: $list: $var has no SHA-256" >&2; return 1; }
      [[ "$value" == /* && -f "$value" ]] || { echo "root_cores_copy: $var: no file $value" >&2; return 1; }
      folder="$dir/$sum"
      copy="$folder/$(basename -- "$value")"
      ( umask 022 && mkdir -p -- "$folder" ) || return 1
      root_owned_folder "$folder" || { echo "root_cores_copy: $folder is not root's alone" >&2; return 1; }
      if ! [ -f "$copy" ] || [ -L "$copy" ] || [ "$(stat -c %u -- "$copy")" != 0 ] ||
        [ "$(sha256sum -- "$copy" | cut -d' ' -f1)" != "$sum" ]; then
        tmp="$(mktemp -- "$folder/.copy.XXXXXX")" || return 1
        # Read as the owner: the list is the owner's, and names only what
        # the owner may read.
        if ! as_owner cat -- "$value" >"$tmp"; then
          rm -f -- "$tmp"
          echo "root_cores_copy: $value cannot be read as the checkout's owner" >&2
          return 1
        fi
        if [ "$(sha256sum -- "$tmp" | cut -d' ' -f1)" != "$sum" ]; then
          rm -f -- "$tmp"
          echo "root_cores_copy: $value does not have the SHA-256 $sum its list gives" >&2
          return 1
        fi
        chmod 0755 -- "$tmp" && mv -f -T -- "$tmp" "$copy" || { rm -f -- "$tmp"; return 1; }
      fi
      value="$copy"
    fi
    out+="set($var \"$value\" CACHE $kind \"\" FORCE)"$'\n'
  done
  tmp="$(mktemp -- "$dir/.list.XXXXXX")" || return 1
  printf "# Root's copy of the checkout owner's cores; for cmake -C.\n%s" "$out" >"$tmp" && chmod 0644 -- "$tmp" &&
    mv -f -T -- "$tmp" "$dir/cores-$tovra_owner_uid.cmake" || { rm -f -- "$tmp"; return 1; }
  printf '%s\n' "$dir/cores-$tovra_owner_uid.cmake"
}
