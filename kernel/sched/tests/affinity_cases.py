# Affinity changes that move running tasks, and per-CPU counters folding a
# processor taken down, on four processors: both skip themselves in the
# one-processor run of the in-kernel suites.
from testharness import Case, SERIAL

CASES = [
    Case("boot: affinity changes move running tasks; a dead processor's counter slots fold (in-kernel suites)",
         SERIAL, qemu=["-smp", "4"], ktest=True, suites=["affinity", "percpu_counter"],
         timeout=300, absent=["BUG:", "Oops", "WARNING:"]),
]
