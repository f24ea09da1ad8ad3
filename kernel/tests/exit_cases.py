# Process 1 may not end: "ktest_init_exit=N" makes it call exit_group(N)
# once start-up is done, and the kernel panics with the wait status.
from testharness import EndingCase, SERIAL

CASES = [
    EndingCase("boot: process 1 exiting panics with its wait status", SERIAL + " ktest_init_exit=300 panic=-1",
               expect=["Kernel panic - not syncing: Attempted to kill init! exitcode=0x00002c00\n"]),
]
