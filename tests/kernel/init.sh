#!/bin/sh
# The rig's initramfs /init (busybox). Loads the modules the root needs, mounts
# the host's root read-only over virtio-9p with a tmpfs over it (overlayfs),
# and Debian's udev as one more read-only layer; mounts the results share at
# the host's path of the results folder; switch_roots and runs the guest
# script named on the command line; powers off when it ends.
#
# switch_root, not chroot: udevadm refuses to act ("Running in chroot") when
# its root is not PID 1's.
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

for m in $(cat /modules); do
  insmod "/lib/modules/$m.ko" 2>/dev/null || echo "rig-init: module $m not loaded"
done

script=
out=
for a in $(cat /proc/cmdline); do
  case "$a" in
    rig.script=*) script="${a#rig.script=}" ;;
    rig.out=*) out="${a#rig.out=}" ;;
  esac
done

share() {  # share TAG DIR [ro]
  opts="trans=virtio,version=9p2000.L,msize=512000"
  [ "$3" = ro ] && opts="$opts,ro,cache=loose"
  i=0
  # The virtio PCI device can show up a moment after its driver loads.
  until mount -t 9p -o "$opts" "$1" "$2" 2>/dev/null; do
    i=$((i + 1))
    [ $i -ge 50 ] && return 1
    sleep 0.1
  done
}

mkdir -p /host /udev /upper /newroot
if ! share hostroot /host ro || ! share udev /udev ro; then
  echo "rig-init: cannot mount the host's root"
  poweroff -f
fi
mount -t tmpfs -o mode=755 tmpfs /upper
mkdir -p /upper/u /upper/w
mount -t overlay -o lowerdir=/udev:/host,upperdir=/upper/u,workdir=/upper/w overlay /newroot || {
  echo "rig-init: overlay failed"
  poweroff -f
}
mount -t proc proc /newroot/proc
mount -t sysfs sysfs /newroot/sys
mount -t devtmpfs devtmpfs /newroot/dev
mkdir -p /newroot/dev/pts /newroot/dev/shm
mount -t devpts devpts /newroot/dev/pts
mount -t tmpfs tmpfs /newroot/dev/shm
mount -t tmpfs -o mode=755 tmpfs /newroot/run
mount -t tmpfs -o mode=1777 tmpfs /newroot/tmp
mkdir -p "/newroot$out"
share results "/newroot$out" || echo "rig-init: no results share"
echo "rig-init: root ready at $(cut -d' ' -f1 /proc/uptime) s"

if [ -n "$script" ]; then
  exec switch_root /newroot /bin/sh -c "cd /; /bin/sh $script $out
    echo \"rig-init: guest script ended (\$?) at \$(cut -d' ' -f1 /proc/uptime) s\"
    sync; echo o > /proc/sysrq-trigger; sleep 30" </dev/console >/dev/console 2>&1
fi
poweroff -f
