#!/usr/bin/env bash
# Tries the README's two commands on a fresh system, as its desktop user:
# makes a minimal Debian 12 root with debootstrap, copies the machine's
# certificate authorities in (as a machine on a network that inspects TLS
# has them in its store), adds a user with sudo, copies the working tree
# into that user's hands and runs there, as the user,
#   1. the run command (bash scripts/run.sh) on a display of its own (Xvfb)
#      and a session bus, until the program has served its page its first
#      snapshot and the window is drawn (screenshot); then the program is
#      sent SIGTERM and must end with status 0;
#   2. the test command (sudo bash scripts/test.sh), unless
#      TOVRA_FRESH_TESTS=0; it must build no core again and leave no
#      root-owned file in the checkout.
# Only a display server, a session bus, the screenshot tool and sudo are
# added beforehand, as a user's desktop has them; everything else is left to
# the two commands, with no variable of this machine's (the user's
# environment is a login's: HOME, PATH, the display, TOVRA_JOBS). Needs root
# (debootstrap, mounts, pivot_root). CI leaves this script out: a first run takes
# well over an hour (nothing cached in the new root). The builds inside use
# TOVRA_JOBS processors (default 4).
#
# Where the machine's module proxy does not serve a pinned core, the user
# gives a module folder as the README says: a folder at TOVRA_GOPROXY_DIR
# (default ../shared/goproxy beside the checkout's folder, as .ci/run uses)
# is copied into the root, and the user gives it as TOVRA_GOPROXY_DIR (the
# scripts put it in front of the default proxy).
#
#   bash scripts/fresh-debian.sh [ROOT_DIR]   (default /var/tmp/tovra-fresh-debian)
#
# A second run reuses the root (packages, cores and build stay) and copies
# the working tree in again. The screenshot and the logs end up in
# ROOT_DIR/result/.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
target="${1:-/var/tmp/tovra-fresh-debian}"
mirror="${TOVRA_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
goproxy="${TOVRA_GOPROXY_DIR:-$repo/../shared/goproxy}"
[ "$(id -u)" -eq 0 ] || { echo "fresh-debian: needs root" >&2; exit 1; }

if ! command -v debootstrap >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
fi
if [ ! -f "$target/.tovra-root-made" ]; then
  echo "fresh-debian: making a minimal Debian 12 root in $target"
  rm -rf "$target"
  debootstrap --variant=minbase bookworm "$target" "$mirror" >"$target.debootstrap.log" 2>&1 ||
    { tail -40 "$target.debootstrap.log" >&2; exit 1; }
  cat >"$target/etc/apt/sources.list" <<SOURCES
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
SOURCES
  touch "$target/.tovra-root-made"
fi
# The machine's network comes along: its resolver and the extra certificate
# authorities it trusts (a network that inspects TLS has its own); the
# ca-certificates package takes them into the system's store.
cp /etc/resolv.conf "$target/etc/resolv.conf"
# The machine's name resolves, as an installation writes it (sudo asks).
[ -f "$target/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$target/etc/hosts"
grep -qs "[[:space:]]$(hostname)\$" "$target/etc/hosts" || printf '127.0.1.1\t%s\n' "$(hostname)" >>"$target/etc/hosts"
if [ -d /usr/local/share/ca-certificates ]; then
  mkdir -p "$target/usr/local/share/ca-certificates"
  cp -r /usr/local/share/ca-certificates/. "$target/usr/local/share/ca-certificates/"
fi

mounted=()
mount_in() {  # mount_in OPTIONS... WHERE
  mount "$@"
  mounted=("${!#}" "${mounted[@]}")
}
unmount_all() {
  local where
  for where in "${mounted[@]}"; do umount -l "$where" 2>/dev/null || true; done
}
trap unmount_all EXIT
# The root is a mount point of its own, as an installed system's is (tests
# that make a mount namespace and lay files over /etc need that), and below
# it becomes the root mount of a mount namespace of its own (pivot_root, not
# chroot): a process that makes another mount namespace then still reads its
# own program's path inside the root, as it does on an installed system.
mount_in --bind "$target" "$target"
mount_in -t proc proc "$target/proc"
mount_in -t sysfs sys "$target/sys"
mount_in --rbind /dev "$target/dev"
mount --make-rslave "$target/dev"
mount_in -t tmpfs tmpfs "$target/tmp"

# The working tree as it stands (tracked and new files, not what git
# ignores); of an earlier copy only the build folder stays, so files that
# have gone from the tree go from the copy too.
mkdir -p "$target/src/tovra" "$target/result"
find "$target/src/tovra" -mindepth 1 -maxdepth 1 ! -name build ! -name 'build-*.log' -exec rm -rf {} +
(cd "$repo" && git ls-files -z --cached --others --exclude-standard |
  tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -C "$target/src/tovra" -xf -

rm -rf "$target/src/goproxy"
user_goproxy=""
if [ -d "$goproxy" ]; then
  cp -r "$goproxy" "$target/src/goproxy"
  chmod -R a+rX,go-w "$target/src/goproxy"
  user_goproxy=/src/goproxy
fi

cat >"$target/src/fresh-check.sh" <<'INNER'
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive HOME=/root LANG=C.UTF-8
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
result=/result
user=desktop-user
# The user's desktop: a display, a session bus, a screenshot tool, sudo.
apt-get update -qq
apt-get install -y -qq --no-install-recommends xvfb xauth dbus-daemon dbus-x11 imagemagick procps sudo \
  >/dev/null
# The network's own authorities (copied in from the machine) into the store.
apt-get install -y -qq --no-install-recommends ca-certificates >/dev/null
update-ca-certificates >/dev/null
# A desktop user with sudo, as an installation makes one (in group sudo);
# no password is asked here.
id -u "$user" >/dev/null 2>&1 || useradd --create-home --shell /bin/bash --groups sudo "$user"
echo "$user ALL=(ALL:ALL) NOPASSWD: ALL" >/etc/sudoers.d/fresh-user
chmod 0440 /etc/sudoers.d/fresh-user
uid="$(id -u "$user")"
home="$(getent passwd "$user" | cut -d: -f6)"
install -d -m 0700 -o "$user" -g "$user" "/run/user/$uid"
chown -R "$user:" /src/tovra
chown "$user:" "$result"
# The user's login environment, nothing of this script's.
as_user() {
  runuser -u "$user" -- env -i HOME="$home" USER="$user" LOGNAME="$user" SHELL=/bin/bash LANG=C.UTF-8 \
    PATH=/usr/local/bin:/usr/bin:/bin:/usr/games XDG_RUNTIME_DIR="/run/user/$uid" DISPLAY=:7 \
    TOVRA_JOBS="$TOVRA_JOBS" ${USER_GOPROXY_DIR:+TOVRA_GOPROXY_DIR="$USER_GOPROXY_DIR"} "$@"
}
cd /src/tovra

echo "== the run command: bash scripts/run.sh (as $user)"
Xvfb :7 -screen 0 1366x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
log="$home/.local/share/TovraDesktopData/logs/tovra.log"
rm -f "$log"
started=$SECONDS
run_status=0
as_user dbus-run-session -- bash -c '
  cd /src/tovra
  bash scripts/run.sh >"$1/run.out" 2>"$1/run.err" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null && ! grep -qs " first snapshot served to the interface " "$2"; do sleep 1; done
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"; echo "the run command ended before the first snapshot (status $?)"; tail -40 "$1/run.err"; exit 1
  fi
  # The window counts once it is drawn (a blank screen has a colour or
  # two), however long a busy machine takes.
  colours=0
  for _ in $(seq 1 240); do
    import -window root "$1/window.png" 2>/dev/null || true
    colours="$(identify -format %k "$1/window.png" 2>/dev/null || echo 0)"
    [ "$colours" -ge 16 ] && break
    sleep 0.5
  done
  # What the user sees a moment later, once the images of the page have loaded.
  sleep 3
  import -window root "$1/window.png" 2>/dev/null || true
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  [ "$colours" -ge 16 ] || { echo "the window stayed blank ($colours colours; see window.png)"; exit 1; }
  echo "the window was drawn; the program ended with status $status after SIGTERM"
  exit "$status"
' _ "$result" "$log" || run_status=$?
kill "$xvfb" 2>/dev/null || true
cp "$log" "$result/tovra.log" 2>/dev/null || true
echo "== the run command took $((SECONDS - started)) s"
[ "$run_status" -eq 0 ] || exit "$run_status"
# Asked only for its version, the program answers with no display.
as_user env -u DISPLAY build/desktop/app/tovra_desktop --version

if [ "${TOVRA_FRESH_TESTS:-1}" = 1 ]; then
  echo "== the test command: sudo bash scripts/test.sh (as $user)"
  started=$SECONDS
  touch /tmp/fresh-tests-start
  as_user sudo bash scripts/test.sh >"$result/test.out" 2>&1 || { tail -60 "$result/test.out"; exit 1; }
  tail -5 "$result/test.out"
  echo "== the test command took $((SECONDS - started)) s"
  # The cores of the run command served: none was built again, in any cache.
  if grep -E '^cores: building' "$result/test.out" ||
    [ -n "$(find /var/cache/tovra/cores "$home/.cache/tovra/cores" -mindepth 1 -maxdepth 1 -type d \
      -newer /tmp/fresh-tests-start 2>/dev/null)" ]; then
    echo "the test command built a core again"; exit 1
  fi
  if [ -n "$(find /src/tovra -user 0 -print -quit)" ]; then
    echo "the test command left root-owned files in the checkout:"; find /src/tovra -user 0 | head -20; exit 1
  fi
fi
INNER

# Nothing of this machine's environment goes in: a user's system has only
# its certificate store.
mkdir -p "$target/.host-root"
unshare --mount --propagation private -- /bin/sh -c '
  cd "$1" && pivot_root . .host-root && cd / && umount -l /.host-root && rmdir /.host-root && shift &&
  exec /usr/bin/env -i "$@"' _ "$target" \
  TOVRA_FRESH_TESTS="${TOVRA_FRESH_TESTS:-1}" TOVRA_JOBS="${TOVRA_JOBS:-4}" \
  USER_GOPROXY_DIR="$user_goproxy" \
  /bin/bash /src/fresh-check.sh
