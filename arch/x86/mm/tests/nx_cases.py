# No-execute: a jump into a page of kernel data faults with the NX report
# when the processor has no-execute; without it the data runs.
from testharness import EndingCase, SERIAL

NX_REPORT = "kernel tried to execute NX-protected page - exploit attempt? (uid: 0)\n"

CASES = [
    EndingCase("boot: a jump into kernel data takes the no-execute fault", SERIAL + " ktest_nx_exec panic=-1",
               cpu="max",
               expect=["ktest_nx_exec: jumping to ", " (no-execute on)\n", NX_REPORT,
                       "BUG: unable to handle page fault for address: ",
                       "#PF: supervisor instruction fetch in kernel mode\n", "Oops: "],
               absent=["data page executed"]),
    EndingCase("boot: without no-execute the data runs", SERIAL + " ktest_nx_exec panic=-1",
               cpu="qemu32",
               expect=[" (no-execute off)\n", "Kernel panic - not syncing: ktest_nx_exec: data page executed (0x6e78)"],
               absent=[NX_REPORT]),
]
