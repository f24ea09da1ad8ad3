# Affinity changes that move running tasks (and interrupt threads following
# their line), and per-CPU counters folding a processor taken down, on four
# processors: they skip themselves in the one-processor run of the in-kernel
# suites.
from testharness import Case, SERIAL

CASES = [
    Case("boot: affinity changes move running tasks; a dead processor's counter slots fold (in-kernel suites)",
         SERIAL, qemu=["-smp", "4"], ktest=True, suites=["affinity", "percpu_counter"],
         timeout=300, absent=["BUG:", "Oops", "WARNING:"]),
    # The interrupt core's suite reports the misbehaving handlers it stages,
    # so warnings are expected here.
    Case("boot: interrupt handler threads follow their line's processors (in-kernel suite on four processors)",
         SERIAL, qemu=["-smp", "4"], ktest=True, suites=["irq_core"],
         timeout=300, absent=["BUG:", "Oops"]),
]
