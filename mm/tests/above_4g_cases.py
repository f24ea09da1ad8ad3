# RAM above 4 GiB: QEMU's PC puts all memory beyond 3 GiB (-m 3584 and
# more) above the 4 GiB line. A processor with 36 physical address bits
# ("max") uses it, the page tables of user space then stay low; one
# without PSE-36 ("qemu32") reaches 4 GiB only and leaves the rest out.
# Each boot fills most of the free memory from user space and reads it
# back.
from testharness import Case, SERIAL

DROPPED = "e820: RAM above 4096MB is beyond the processor's 32 physical address bits; not used\n"
TROUBLE = ["WARNING:", "BUG:", "Oops", "Out of memory"]


def above_4g_case(mem, cpu, dropped):
    return Case(f"boot: -m {mem} -cpu {cpu} fills most of memory from user space (in-kernel suite)", SERIAL,
                mem=mem, cpu=cpu, ktest=True, suites=["mm_most_memory"], timeout=900,
                expect=[DROPPED] if dropped else [], absent=TROUBLE + ([] if dropped else [DROPPED]))


CASES = [
    above_4g_case(3584, "qemu32", True),
    above_4g_case(4096, "qemu32", True),
    above_4g_case(8192, "qemu32", True),
    above_4g_case(3584, "max", False),
    above_4g_case(4096, "max", False),
    above_4g_case(8192, "max", False),
]
