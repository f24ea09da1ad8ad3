#!/bin/sh
# Boots a bootcrate image under QEMU with the console on this terminal.
# Used by `make run` and by the tests.
#   KERNEL      image to boot                 (default: build/bootcrate)
#   INITRD      initial RAM file system       (default: build/initramfs-busybox.cpio.gz,
#               a busybox shell on ttyS0; build/initramfs.cpio.gz is the
#               project's own /init; "none" for none)
#   APPEND      kernel command line           (default: serial early console)
#   SMP, MEM    processors, memory in MiB     (default: 1, 256)
#   QEMU_EXTRA  further QEMU arguments (devices, -cpu, -s -S for gdb, ...)
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$top/build}
KERNEL=${KERNEL:-$build/bootcrate}
INITRD=${INITRD:-$build/initramfs-busybox.cpio.gz}
APPEND=${APPEND:-earlyprintk=ttyS0,115200 console=ttyS0,115200}
SMP=${SMP:-1}
MEM=${MEM:-256}

set -- -kernel "$KERNEL" -append "$APPEND" -smp "$SMP" -m "$MEM" \
	-nographic -no-reboot -serial mon:stdio \
	-device isa-debug-exit,iobase=0xf4,iosize=0x04
if [ "$INITRD" != none ]; then
	set -- "$@" -initrd "$INITRD"
fi
# shellcheck disable=SC2086
exec qemu-system-i386 "$@" $QEMU_EXTRA
