#!/usr/bin/env bash
# in-new-debian.sh COMMAND: runs COMMAND (a shell command line) as root in a
# brand-new minimal Debian 12 root holding a clone of this repository's
# committed HEAD, and exits with COMMAND's status.
#
# A run on a machine that has been used for weeks cannot show a missing
# install step; a root that has only what a new machine has can. The root
# holds Debian's `apt` variant plus what a fresh build machine comes with:
# build-essential, cmake, git, python3, sudo and ca-certificates. It is made
# once with mmdebstrap and kept as a tarball under $NEW_DEBIAN_CACHE
# (default /var/tmp/patchtools-new-debian), keyed by that package list; each
# run unpacks a pristine copy, which is removed at the end, also when the run
# is interrupted. The mounts (/proc, and /sys and /dev bound as slaves) live
# in a mount namespace of their own, so they vanish with it even after a
# SIGKILL, and unmounting them never reaches the machine's own.
# NEW_DEBIAN_KEEP=1 keeps the used root for a look (its path is printed).
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND" >&2
  exit 2
fi
cmd="$*"
[ "$(id -u)" -eq 0 ] || { echo "in-new-debian.sh: needs root" >&2; exit 2; }

repo=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
head=$(git -C "$repo" rev-parse HEAD)
suite=bookworm
packages=build-essential,cmake,git,python3,sudo,ca-certificates
cache=${NEW_DEBIAN_CACHE:-/var/tmp/patchtools-new-debian}
key=$(printf '%s %s %s\n' "$suite" apt "$packages" | sha256sum | cut -c1-16)
base=$cache/$suite-$key.tar

if ! command -v mmdebstrap >/dev/null 2>&1; then
  echo "in-new-debian.sh: installing mmdebstrap" >&2
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mmdebstrap >/dev/null
fi
mkdir -p "$cache"
if [ ! -s "$base" ]; then
  echo "in-new-debian.sh: making a minimal Debian 12 root (kept as $base)" >&2
  rm -f "$base.part"
  mmdebstrap --quiet --format=tar --variant=apt --include="$packages" "$suite" "$base.part"
  mv "$base.part" "$base"
fi

root=$(mktemp -d "$cache/root.XXXXXX")
child=
cleanup() {
  local rc=$?
  trap - EXIT INT TERM HUP
  [ -n "$child" ] && kill -TERM -- "-$child" 2>/dev/null && wait "$child" 2>/dev/null
  if [ "${NEW_DEBIAN_KEEP:-0}" = 1 ]; then
    echo "in-new-debian.sh: root kept at $root" >&2
  else
    # Mounts made in the namespace are gone with it; --one-file-system
    # guards the machine's own files should one still be there.
    rm -rf --one-file-system "$root"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

tar -xf "$base" -C "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
git clone -q --no-hardlinks "$repo" "$root/project"
git -C "$root/project" checkout -q --detach "$head"

echo "in-new-debian.sh: running '$cmd' at $(git -C "$repo" rev-parse --short HEAD) in a new Debian 12 root" >&2
set +e
# setsid: the command gets a process group of its own, which cleanup can end
# whole when this script is interrupted.
setsid unshare --mount --propagation private -- /bin/bash -c '
  set -e
  root=$1; shift
  mount -t proc proc "$root/proc"
  for m in sys dev; do
    mount --rbind "/$m" "$root/$m"
    mount --make-rslave "$root/$m"
  done
  exec chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    ${CI:+CI=$CI} /bin/bash -c "cd /project && $*"
' in-new-debian "$root" "$cmd" </dev/null &
child=$!
wait "$child"
rc=$?
child=
set -e
echo "in-new-debian.sh: '$cmd' exited $rc" >&2
exit "$rc"
