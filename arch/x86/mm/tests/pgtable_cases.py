# The page-table helpers with high memory: vmalloc addresses then lie at
# offsets from the direct map that name real frames.
from testharness import Case, SERIAL

CASES = [
    Case("boot: page-table helpers with 1 GiB of memory (in-kernel suite)", SERIAL, mem=1024, ktest=True,
         suites=["x86_pgtable"], absent=["BUG:", "Oops"]),
]
