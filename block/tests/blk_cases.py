# The block layer on four processors: requests from every processor reach
# the hardware queue their software queue maps to, tags stay unique under
# a million requests, and taking the last processor of a hardware queue
# offline drains it.
from testharness import Case, SERIAL

CASES = [
    Case("boot: block layer on four processors (in-kernel suites)", SERIAL + " blk_mq_stress=1000000",
         qemu=["-smp", "4"], ktest=True, suites=["bio", "blk_mq"],
         timeout=300, absent=["BUG:", "Oops"]),
]
