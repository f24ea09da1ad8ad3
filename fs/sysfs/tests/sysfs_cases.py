# sysfs on four processors: readers open and read an attribute on three of
# them while it is removed and made again on the fourth.
from testharness import Case, SERIAL

CASES = [
    Case("boot: sysfs open/read/remove stress with -smp 4 (in-kernel suite)", SERIAL,
         qemu=["-smp", "4"], ktest=True, suites=["sysfs"],
         absent=["WARNING:", "BUG:", "Oops"], timeout=300),
]
