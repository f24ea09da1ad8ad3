# Sleeping locks on four processors: the contention suite skips itself in
# the one-processor run of the in-kernel suites, and priority inheritance
# runs again with owners and waiters on different processors.
from testharness import Case, SERIAL

CASES = [
    Case("boot: sleeping locks under contention on four processors (in-kernel suites)", SERIAL,
         qemu=["-smp", "4"], ktest=True, suites=["lock_stress", "rtmutex", "ldsem"],
         timeout=400, absent=["BUG:", "Oops"]),
]
