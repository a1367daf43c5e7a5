#!/usr/bin/env bash
# Runs CI (.ci/run) as root in a fresh Debian 12 container, as a CI machine without a Docker
# engine would: a Debian 12 made by debootstrap with every package of priority important and
# standard (made once into WORK/base, then copied afresh for each run), the committed HEAD
# cloned into it at /srv/vexa, entered in namespaces of its own (mounts, processes, host
# name, IPC) through pivot_root, so that user namespaces work inside as on a machine; with a
# /dev of its own where only root may open /dev/net/tun (no udev), nothing of systemd running
# (no /tmp/.X11-unix), the host's network with the machine's own certificate authorities and
# the variables that name them and its proxies (as CI has them), no standard input and
# CI=true. Then it checks
# that the run left nothing in the container's /tmp and in root's home, and prints the time
# and the outcome. Usage, as root: scripts/ci_container.sh WORK [revision, default HEAD].
# Settings: CI_CONTAINER_SHARED (the shared folder to copy beside the clone),
# CI_CONTAINER_MIRROR (Debian's mirror), CI_CONTAINER_COMMAND (what runs in the clone instead
# of .ci/run, to look around).
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
[ "$(id -u)" = 0 ] || { echo "run as root: it makes a root file system and mounts" >&2; exit 1; }
[ $# -ge 1 ] || { echo "usage: scripts/ci_container.sh WORK [revision]" >&2; exit 2; }
work="$(mkdir -p "$1" && cd "$1" && pwd)"
rev="$(git -C "$src" rev-parse "${2:-HEAD}^{commit}")"
mirror="${CI_CONTAINER_MIRROR:-http://deb.debian.org/debian}"

base="$work/base"
if [ ! -e "$base/.made" ]; then
  command -v debootstrap >/dev/null || apt-get install -y -qq debootstrap
  rm -rf "$base"
  debootstrap --arch=amd64 bookworm "$base" "$mirror"
  cat >"$base/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb ${mirror%/debian}/debian-security bookworm-security main
EOF
  cp /etc/resolv.conf "$base/etc/resolv.conf"
  mount -t proc proc "$base/proc"
  trap 'umount "$base/proc" 2>/dev/null || true' EXIT
  chroot "$base" apt-get update -qq
  # shellcheck disable=SC2016 # expanded in the container
  standard="$(chroot "$base" sh -c 'awk "/^Package:/ {p = \$2} /^Priority: (important|standard)\$/ {print p}" \
    /var/lib/apt/lists/*_Packages | sort -u')"
  # shellcheck disable=SC2086 # one word a package
  chroot "$base" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $standard
  chroot "$base" apt-get clean
  umount "$base/proc"
  trap - EXIT
  touch "$base/.made"
fi

root="$work/run"
rm -rf "$root"
cp -a "$base" "$root"
rm -f "$root/.made"
cp /etc/resolv.conf "$root/etc/resolv.conf"
echo ci-container >"$root/etc/hostname"
# The machine's own authorities, bundled with Debian's as on the machine.
if [ -d /usr/local/share/ca-certificates ]; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp -a /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
  [ ! -x "$root/usr/sbin/update-ca-certificates" ] || chroot "$root" update-ca-certificates >/dev/null
fi
passed=()
for name in $(compgen -e); do
  case "$name" in
    SSL_CERT_FILE | SSL_CERT_DIR | NODE_EXTRA_CA_CERTS | CURL_CA_BUNDLE | GIT_SSL_CAINFO | REQUESTS_CA_BUNDLE | \
      [Hh][Tt][Tt][Pp]_[Pp][Rr][Oo][Xx][Yy] | [Hh][Tt][Tt][Pp][Ss]_[Pp][Rr][Oo][Xx][Yy] | [Nn][Oo]_[Pp][Rr][Oo][Xx][Yy])
      passed+=("$name=${!name}") ;;
  esac
done
printf '127.0.0.1 localhost\n127.0.1.1 ci-container\n::1 localhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
git clone -q --no-checkout "$src" "$root/srv/vexa"
git -C "$root/srv/vexa" checkout -q --detach "$rev"
# CI has a copy of the project's shared folder beside the clone, without write bits.
if [ -n "${CI_CONTAINER_SHARED:-}" ]; then
  cp -a "$CI_CONTAINER_SHARED" "$root/srv/shared"
  chmod -R a-w "$root/srv/shared"
fi
home_before="$(cd "$root/root" && find . | sort)"
tmp_before="$(cd "$root/tmp" && find . | sort)"

echo "ci_container: $rev in $root, log $work/ci.log"
start="$(date +%s)"
status=0
unshare --mount --pid --fork --uts --ipc --propagation private -- bash -c '
  set -e
  r="$1"
  hostname ci-container
  mount --bind "$r" "$r"
  mount -t proc proc "$r/proc"
  mount -t sysfs -o ro sysfs "$r/sys"
  mount -t tmpfs -o mode=755,nosuid dev "$r/dev"
  for d in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
    IFS=: read -r name major minor <<<"$d"
    mknod -m 666 "$r/dev/$name" c "$major" "$minor"
  done
  mkdir "$r/dev/net" "$r/dev/pts" "$r/dev/shm"
  mknod -m 600 "$r/dev/net/tun" c 10 200
  mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$r/dev/pts"
  ln -s pts/ptmx "$r/dev/ptmx"
  mount -t tmpfs -o mode=1777,nosuid,nodev shm "$r/dev/shm"
  ln -s /proc/self/fd "$r/dev/fd"
  ln -s /proc/self/fd/0 "$r/dev/stdin"
  ln -s /proc/self/fd/1 "$r/dev/stdout"
  ln -s /proc/self/fd/2 "$r/dev/stderr"
  cd "$r"
  mkdir .host
  pivot_root . .host
  exec chroot . /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 TERM=dumb CI=true "${@:3}" /bin/bash -c "umount -l /.host && rmdir /.host && cd /srv/vexa && exec $2"
' _ "$root" "${CI_CONTAINER_COMMAND:-bash .ci/run}" "${passed[@]}" </dev/null >"$work/ci.log" 2>&1 || status=$?
elapsed=$(($(date +%s) - start))

left=0
home_after="$(cd "$root/root" && find . | sort)"
tmp_after="$(cd "$root/tmp" && find . | sort)"
if [ "$home_after" != "$home_before" ]; then
  echo "the run wrote into root's home:" >&2
  comm -13 <(echo "$home_before") <(echo "$home_after") >&2
  left=1
fi
if [ "$tmp_after" != "$tmp_before" ]; then
  echo "the run left these in /tmp:" >&2
  comm -13 <(echo "$tmp_before") <(echo "$tmp_after") >&2
  left=1
fi
tail -n 5 "$work/ci.log"
echo "ci_container: .ci/run exited $status after $((elapsed / 60)) min $((elapsed % 60)) s;" \
  "$([ "$left" = 0 ] && echo "nothing left in /tmp and root's home" || echo "it left files behind")"
[ "$status" = 0 ] && [ "$left" = 0 ]
