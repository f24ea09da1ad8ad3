# Address spaces on four processors with high memory: page tables and user
# pages come from HighMem and are reached through local mappings, and TLB
# flushes reach the other processors that have an address space loaded.
# The reverse map, file mappings and the user programs of address spaces
# run there too: truncating a mapped file must leave no page mapped.
from testharness import Case, SERIAL

CASES = [
    Case("boot: address spaces with -m 2048 -smp 4 (in-kernel suite)", SERIAL, mem=2048,
         qemu=["-smp", "4"], ktest=True, suites=["mmap", "rmap", "filemap_fault", "mm_user"],
         absent=["WARNING:", "BUG:", "Oops"]),
]
