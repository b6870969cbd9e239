#!/usr/bin/env bash
# Runs the test command the way a fresh Debian 12 machine would: a minimal system made with
# debootstrap, entered with chroot, with only git added, and a clean clone of this repository's
# HEAD inside it. Needs root. The base system is cached as a tarball between runs.
#
#   scripts/fresh-machine-check.sh [ROOTFS_DIR]     (default /var/tmp/vesk-fresh)
#   FRESH_COMMAND="bash scripts/run.sh --check" scripts/fresh-machine-check.sh   (run something else)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rootfs=${1:-/var/tmp/vesk-fresh}
base_tgz=${VESK_FRESH_BASE:-/var/tmp/vesk-debian12-minbase.tgz}
command=${FRESH_COMMAND:-bash .ci/run}

[ "$(id -u)" -eq 0 ] || { echo "fresh-machine-check: run as root" >&2; exit 1; }

if [ ! -f "$base_tgz" ]; then
    command -v debootstrap >/dev/null || { apt-get update -qq; apt-get install -y -qq debootstrap; }
    # The mirror is the one this machine's own apt sources name.
    mirror=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
    [ -n "$mirror" ] || mirror=$(awk '/^deb / { print $2; exit }' /etc/apt/sources.list)
    tmp=$(mktemp -d)
    debootstrap --variant=minbase bookworm "$tmp" "$mirror"
    tar -C "$tmp" -czf "$base_tgz" .
    rm -rf "$tmp"
fi

cleanup() {
    for m in dev/pts dev proc sys; do umount -l "$rootfs/$m" 2>/dev/null || true; done
    if mountpoint -q "$rootfs"; then umount -l "$rootfs" || true; fi
}
trap cleanup EXIT

cleanup
rm -rf "$rootfs"
mkdir -p "$rootfs"
tar -C "$rootfs" -xzf "$base_tgz"
# The base was packed from a private temporary folder: its root must be open to every user, as a
# system's root is (tests act as another user).
chmod 755 "$rootfs"
cp /etc/resolv.conf "$rootfs/etc/resolv.conf" 2>/dev/null || true
# The certificate authorities this machine's network adds (a proxy's, say), as a machine on that
# network would have them; nothing of the project's.
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
    mkdir -p "$rootfs/usr/local/share/ca-certificates"
    cp /usr/local/share/ca-certificates/*.crt "$rootfs/usr/local/share/ca-certificates/"
fi
# The root is a mount point of its own, as a machine's or a container's is (tests make mount
# namespaces, which need one).
mount --bind "$rootfs" "$rootfs"
mount --make-private "$rootfs"
mount -t proc proc "$rootfs/proc"
mount -t sysfs sys "$rootfs/sys"
mount --bind /dev "$rootfs/dev"
mount --bind /dev/pts "$rootfs/dev/pts"

git -C "$here" bundle create "$rootfs/root/repo.bundle" HEAD >/dev/null 2>&1
chroot "$rootfs" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin CI=true bash -euo pipefail -c "
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends git ca-certificates >/dev/null
    update-ca-certificates >/dev/null
    git clone -q /root/repo.bundle /root/VeskStudio
    cd /root/VeskStudio
    $command
"
echo "fresh-machine-check: passed"
