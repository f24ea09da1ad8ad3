# Debian's i386 procps tools and static busybox reading /proc: an image with
# the test init, the one program that runs them, the procps tools with their
# dynamic loader and libraries (fetched once into the build directory by
# fetch-procps.sh) and busybox (fetch-busybox.sh).
import os
import subprocess

from testharness import Case, SERIAL

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))


def procps_initrd(ctx):
    subprocess.run(["sh", os.path.join(SOURCE, "scripts", "fetch-procps.sh"), ctx.build],
                   check=True, timeout=600)
    root = ctx.path("procps-i386/root")
    busybox = ctx.path("procps-i386/busybox")
    subprocess.run(["sh", os.path.join(SOURCE, "scripts", "fetch-busybox.sh"), busybox],
                   check=True, timeout=600)
    out = os.path.join(ctx.tmp, "procps.cpio.gz")
    subprocess.run(["sh", os.path.join(SOURCE, "scripts", "mkinitramfs.sh"), out,
                    os.path.join(ctx.tmp, "procps-stage"),
                    "init=" + ctx.path("usr/init/test_init"),
                    "tests/=" + ctx.path("usr/procps_tools"),
                    "procps/bin=" + os.path.join(root, "bin"),
                    "lib=" + os.path.join(root, "lib"),
                    "bb/busybox=" + busybox],
                   check=True, timeout=300)
    return out


CASES = [
    Case("boot: Debian's ps, free, vmstat, pmap and uptime, and busybox ps, top and free read /proc", SERIAL + " ktest_init",
         image="bootcrate-test", initrd=procps_initrd, mem=512, stop=None, ends=True, timeout=600,
         qemu=["-icount", "shift=0,sleep=off"],
         expect=["USER procps_tools: ok"],
         absent=["USER procps_tools: FAILED", "WARNING:", "BUG:", "Oops"]),
]
