#!/usr/bin/env bash
# bad_device.sh -- acquiring a device with unreadable sectors, timed: a
# 32 MiB file of random bytes served by bad_disk (FUSE; EIO for 8 sectors at
# 20480 and one at 40000) under a read-only loop device, copied by dedovu
# (with and without retries), by ewfacquire and ewfacquirestream, and by
# GNU ddrescue with and without direct access.  Prints each program's time
# and the sectors it took for unreadable.  Needs root (a loop device), FUSE
# and the build in BUILD (default: build).  Not part of `make bench`: it
# changes the system's loop devices while it runs.
#
#   sudo bench/bad_device.sh [BUILD]
set -euo pipefail
build=$(realpath "${1:-build}")
dedovu=$build/tools/dedovu/dedovu
bad_disk=$build/tests/dedovu_mount/bad_disk
work=$(mktemp -d /tmp/bad-device-XXXXXX)
dev=""
cleanup() {
  [ -n "$dev" ] && losetup -d "$dev" || true
  fusermount3 -u "$work/bad" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
head -c 33554432 /dev/urandom > backing
mkdir bad
"$bad_disk" backing 20480-20487,40000 bad 2> bad_disk.err &
for _ in $(seq 100); do [ -e bad/disk ] && break; sleep 0.05; done
dev=$(losetup -f --show -r bad/disk)
echo "device: $dev (32 MiB; unreadable: sectors 20480-20487 and 40000)"

timed() { # label, command...
  local label=$1; shift
  local t0 t1
  t0=$(date +%s.%N)
  "$@" > out.txt 2> err.txt || true
  t1=$(date +%s.%N)
  printf "%-34s %6.2f s  " "$label" "$(awk "BEGIN { print $t1 - $t0 }")"
}
bad_of_zeb() { "$dedovu" info --map=m.map "$1" > /dev/null; ddrescuelog -b 512 -t m.map | grep bad-sector; }

timed "dedovu convert --retries=0" "$dedovu" convert -q --retries=0 "$dev" d0.zeb; bad_of_zeb d0.zeb
timed "dedovu convert (2 retries)" "$dedovu" convert -q "$dev" d2.zeb; bad_of_zeb d2.zeb
timed "dedovu convert --compress=none" "$dedovu" convert -q --compress=none "$dev" dn.zeb; bad_of_zeb dn.zeb
timed "dedovu convert to raw" "$dedovu" convert "$dev" d.raw; grep "bad sectors" out.txt
timed "ewfacquire -u" ewfacquire -u -q -t ewf "$dev"; ewfinfo ewf.E01 | grep -A3 "Read errors" | tr '\n\t' '  '; echo
timed "ewfacquire -u -c fast" ewfacquire -u -q -c fast -t ewff "$dev"; ewfinfo ewff.E01 | grep -A1 "Read errors" | tr '\n\t' '  '; echo
timed "ewfacquirestream < device" sh -c "ewfacquirestream -q -t ewfs < $dev"; ewfinfo ewfs.E01 | grep "Media size"
timed "ddrescue -d -b 512" ddrescue -q -d -b 512 "$dev" r.img r.map; ddrescuelog -b 512 -t r.map | grep bad-sector
timed "ddrescue -b 512 (no -d)" ddrescue -q -b 512 "$dev" r2.img r2.map; ddrescuelog -b 512 -t r2.map | grep bad-sector
