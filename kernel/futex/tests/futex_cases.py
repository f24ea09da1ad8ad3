# The futex suites on four processors: the user programs' threads and
# processes then wait and wake across processors, and the owner of a PI
# futex is boosted while its waiter runs elsewhere. The plain run of the
# in-kernel suites covers one processor.
from testharness import Case, SERIAL

CASES = [
    Case("boot: futexes, PI futexes and robust lists on four processors (in-kernel suites)",
         SERIAL, qemu=["-smp", "4", "-icount", "shift=0,sleep=off"], ktest=True,
         suites=["futex_programs", "futex_keys"], timeout=400,
         absent=["BUG:", "Oops", "WARNING:", ": FAILED"]),
]
