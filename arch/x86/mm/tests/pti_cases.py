# Page-table isolation on: user programs run on their directories' user
# views, both from the in-kernel runner (before the image turns read-only)
# and from the test /init afterwards, on more than one processor.
import re

from testharness import Case, EndingCase, SERIAL

ENABLED = "Kernel/User page tables isolation: enabled\n"


def all_programs_pass(out):
    m = re.search(r"^test init: (\d+) programs, (\d+) failed$", out, re.M)
    if not m:
        return "no summary line from the test init"
    if m.group(2) != "0" or int(m.group(1)) == 0:
        return m.group(0)
    return None


CASES = [
    EndingCase("boot: pti=on, the user view holds only the entry state and user programs run (in-kernel runner)",
               SERIAL + " usertests pti=on", ktest=True, suites=["pti", "user_programs"], qemu=["-smp", "2"],
               expect=[ENABLED, "USER syscall_paths: ok", "USER trap_gp: ok"], absent=[": FAILED"], timeout=300),
    Case("boot: pti=on, the test /init runs every user program on four processors",
         SERIAL + " ktest_init pti=on", image="bootcrate-test", initrd="initramfs-test.cpio.gz",
         qemu=["-smp", "4", "-icount", "shift=0,sleep=off"], stop=None, ends=True, timeout=400,
         expect=[ENABLED, "Run /init as init process", "Power down\n"],
         absent=["Kernel panic", "BUG:", "WARNING:", "double fault"], check=all_programs_pass),
]
