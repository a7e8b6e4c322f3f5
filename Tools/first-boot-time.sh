#!/usr/bin/env bash
# The time of a first ./dev boot on a fresh minimal Debian, packages included: a
# minimal root (debootstrap --variant=minbase, made once and kept pristine) is copied,
# a fresh clone of this repository goes into the copy, and ./dev boot runs there in a
# chroot with this machine's package mirror. Prints the wall time, the CPU time
# (user + sys of every process of the run: apt, dpkg, cmake, the compilers, the boot)
# and the load average before and after, since a shared machine stretches the wall
# time but hardly the CPU time.
#
#   sudo Tools/first-boot-time.sh [REVISION]     (default HEAD; needs root and the network)
#
# FIRSTBOOT_DIR (default /work/firstboot) holds the pristine root, the run's copy and the
# logs (boot.log with seconds since the start on every line, result.txt).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
revision=$(git -C "$repo" rev-parse --verify "${1:-HEAD}^{commit}")
dir=${FIRSTBOOT_DIR:-/work/firstboot}
pristine=$dir/pristine
root=$dir/run
suite=bookworm
[ "$(id -u)" -eq 0 ] || { echo "first-boot-time.sh: needs root (debootstrap, chroot)" >&2; exit 2; }
mkdir -p "$dir"

# The mirror this machine's apt uses.
mirror=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
mirror=${mirror:-http://deb.debian.org/debian}
if [ ! -x "$pristine/usr/bin/apt-get" ]; then
  rm -rf "$pristine"
  debootstrap --variant=minbase "$suite" "$pristine" "$mirror"
fi

unmount() {
  for m in dev/pts dev proc sys; do
    ! mountpoint -q "$root/$m" || umount "$root/$m"
  done
}
unmount
rm -rf "$root"
cp -a "$pristine" "$root"
trap unmount EXIT
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  rm -f "$root/etc/apt/sources.list"
  cp /etc/apt/sources.list.d/debian.sources "$root/etc/apt/sources.list.d/"
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
mount -t proc proc "$root/proc"
mount -t sysfs sys "$root/sys"
git clone -q "$repo" "$root/root/repo"
git -C "$root/root/repo" checkout -q "$revision"

log=$dir/boot.log
result=$dir/result.txt
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
start=$EPOCHREALTIME
status=0
/usr/bin/time -f '%e %U %S' -o "$dir/time.txt" \
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
  bash -c 'cd /root/repo && ./dev boot' 2>&1 |
  while IFS= read -r line; do
    now=$EPOCHREALTIME
    printf '%6.1f %s\n' "$(echo "$now - $start" | bc)" "$line"
  done >"$log" || status=$?
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
read -r wall user sys < <(tail -n 1 "$dir/time.txt")
{
  echo "revision ${revision:0:12}, $(nproc) cores"
  echo "wall ${wall} s; CPU ${user} s user + ${sys} s sys"
  echo "load average (1, 5, 15 min) before: $load_before; after: $load_after"
  echo "phases (seconds since the start):"
  grep -E '== installing|Build files have been written|Booted the|Report:|report.html' "$log" | head -n 6 || true
} | tee "$result"
exit "$status"
