# TLB shootdown, lazy TLB mode and kernel-range flushes on four processors:
# in the one-processor run of the in-kernel suites those cases skip.
from testharness import Case, SERIAL

CASES = [
    Case("boot: TLB shootdown and lazy TLB mode on four processors (in-kernel suites)", SERIAL,
         qemu=["-smp", "4"], ktest=True, suites=["x86_tlb", "x86_set_memory", "x86_mm_init"],
         timeout=300, absent=["BUG:", "Oops"]),
]
