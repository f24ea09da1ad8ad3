# Start-up of the product image: the early console, the banner and the
# command line as the kernel reports them.
import bz2
import gzip
import os

from testharness import Case, SERIAL, release


def banner(append):
    return ["Decompressing Omvek... ", "done.\nBooting the kernel", f"Omvek version {release()} (",
            f"Kernel command line: {append}\n"]


EXPLICIT_PORT = "earlyprintk=serial,0x3f8,115200 quiet"

CASES = [
    Case("boot: serial early console through ttyS0", expect=banner(SERIAL)),
    Case("boot: serial early console at an explicit port", EXPLICIT_PORT, expect=banner(EXPLICIT_PORT)),
    Case("boot: with 1 GiB of memory", expect=banner(SERIAL), mem=1024),
]


def reported_once(out):
    n = out.count("returned with preemption imbalance")
    return None if n == 1 else f"the imbalance is reported {n} times, not once"


# An initialisation call that returns with bottom halves still disabled (the
# test build's "test_initcall_imbalance" keeps a spin_lock_bh) is reported,
# its count is put back, and the suites still pass.
CASES.append(Case("boot: an initcall left holding spin_lock_bh is reported",
                  SERIAL + " test_initcall_imbalance", ktest=True, timeout=600,
                  suites=["params", "spinlock", "console", "printk_store", "panic", "x86_traps"],
                  expect=["------------[ cut here ]------------\n", " returned with preemption imbalance \n",
                          "WARNING: CPU: 0 PID: 1 at "],
                  check=reported_once))


def calibrated_once(out):
    n = out.count("Calibrating delay")
    return None if n == 1 else f"the calibration is reported {n} times, not once"


# "lpj=" presets every processor's delay loop; only the first one prints.
CASES.append(Case("boot: lpj= presets the delay loop of every processor", SERIAL + " lpj=1234567",
                  qemu=["-smp", "2"], check=calibrated_once,
                  expect=["Calibrating delay loop (skipped) preset value.. 246.91 BogoMIPS (lpj=1234567)\n",
                          "Total of 2 processors activated (493.82 BogoMIPS)\n"]))


def corrupt_initrd(ctx):
    path = os.path.join(ctx.tmp, "corrupt.cpio")
    with open(path, "wb") as f:
        f.write(b"070701" + b"0" * 40 + b"zz" + b"0" * 200)
    return path


CASES += [
    Case("boot: the initrd is unpacked and its memory freed",
         expect=["Trying to unpack rootfs image as initramfs...\n", "Freeing initrd memory: "],
         absent=["Initramfs unpacking failed"]),
    Case("boot: a corrupt initrd is reported", initrd=corrupt_initrd,
         expect=["Trying to unpack rootfs image as initramfs...\n",
                 "Initramfs unpacking failed: malformed cpio header\n", "Freeing initrd memory: "]),
]


def bzip2_initrd(ctx):
    """The product initrd recompressed with bzip2."""
    with open(ctx.path("initramfs.cpio.gz"), "rb") as f:
        archive = gzip.decompress(f.read())
    path = os.path.join(ctx.tmp, "initramfs.cpio.bz2")
    with open(path, "wb") as f:
        f.write(bz2.compress(archive, 9))
    return path


CASES.append(Case("boot: a bzip2-compressed initrd is unpacked and its /init runs", initrd=bzip2_initrd,
                  stop=None, ends=True, timeout=90,
                  expect=["Trying to unpack rootfs image as initramfs...\n", "Freeing initrd memory: ",
                          "Omvek: /init running", "Power down\n"],
                  absent=["Initramfs unpacking failed", "not configured"]))
