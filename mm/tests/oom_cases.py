# The out-of-memory killer on a small machine: a program touching memory
# past RAM is killed with the dump and the "Killed process" line, and no
# allocation failure or SIGBUS reaches anyone else.
from testharness import Case, SERIAL

CASES = [
    Case("boot: out-of-memory killer with -m 96 (in-kernel suite)", SERIAL, mem=96,
         ktest=True, suites=["oom"], timeout=300,
         expect=["invoked oom-killer: gfp_mask=", "Tasks state (memory values in pages):",
                 "oom-kill:constraint=CONSTRAINT_NONE", "Out of memory: Killed process ",
                 "(mm_oom_hog) total-vm:", "oom_score_adj:0"],
         absent=["BUG:", "Oops", "Kernel panic - not syncing: System is deadlocked",
                 "Huh VM_FAULT_OOM"]),
]
