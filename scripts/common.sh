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
#   files the user can write. Without sudo, as_owner just runs CMD.

tovra_checkout="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The variables the scripts document, kept across sudo.
tovra_kept_variables=(TOVRA_JOBS TOVRA_FUZZ_SECONDS TOVRA_CORES_CACHE TOVRA_MINGW_DEPS_CACHE XDG_CACHE_HOME
  NODE_EXTRA_CA_CERTS)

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
