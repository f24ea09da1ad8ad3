# Interrupt work, stop_machine, CPU hot-plug and tasklets on four processors:
# the cases that need other processors skip themselves in the one-processor
# run of the in-kernel suites.
from testharness import Case, SERIAL

CASES = [
    Case("boot: irq_work, stop_machine and CPU hot-plug on four processors (in-kernel suites)", SERIAL,
         qemu=["-smp", "4"], ktest=True, suites=["irq_work", "stop_machine", "cpu_hotplug", "softirq"],
         timeout=300, absent=["BUG:", "Oops"]),
]
