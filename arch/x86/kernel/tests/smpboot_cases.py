# Bringing the other processors up: the start-up messages for four and two
# processors, the limits "nosmp", "maxcpus=" and "possible_cpus=", processors
# the firmware lists as not yet present, and the in-kernel cross-processor
# suite on four processors.
from testharness import Case, SERIAL

BOOTING = "smpboot: x86: Booting SMP configuration:\n"
NODE = ".... node  #0, CPUs:  "
# Each processor calibrates its delay loop as it comes up; without a
# constant-rate TSC that may print notices between the processor numbers.
TROUBLE = ["WARNING:", "BUG:", "Oops", "failed to report alive", "do_boot_cpu failed",
           "APIC never delivered", "TSC synchronization"]


def activated(n):
    return f"smpboot: Total of {n} processors activated ("


CASES = [
    Case("boot: four processors come up", SERIAL, qemu=["-smp", "4"], timeout=240,
         expect=["smpboot: Allowing 4 CPUs, 0 hotplug CPUs\n", "smpboot: CPU0: ", "smp: Bringing up secondary CPUs",
                 BOOTING, NODE + " #1", " #2", " #3", "smp: Brought up 1 node, 4 CPUs\n", activated(4)],
         absent=TROUBLE),
    Case("boot: two processors come up", SERIAL, qemu=["-smp", "2"], timeout=240,
         expect=["smpboot: Allowing 2 CPUs, 0 hotplug CPUs\n", BOOTING, NODE + " #1", activated(2)],
         absent=TROUBLE),
    Case("boot: nosmp leaves one possible processor", SERIAL + " nosmp", qemu=["-smp", "4"], timeout=240,
         expect=["smpboot: 4 Processors exceeds max_cpus limit of 0\n", "smpboot: Allowing 1 CPUs, 0 hotplug CPUs\n",
                 activated(1)],
         absent=TROUBLE + [BOOTING]),
    Case("boot: maxcpus=2 starts two of four processors", SERIAL + " maxcpus=2", qemu=["-smp", "4"], timeout=240,
         expect=["smpboot: Allowing 4 CPUs, 0 hotplug CPUs\n", NODE + " #1", activated(2)],
         absent=TROUBLE + ["#2"]),
    Case("boot: maxcpus=1 starts the boot processor only", SERIAL + " maxcpus=1", qemu=["-smp", "4"], timeout=240,
         expect=["smpboot: Allowing 4 CPUs, 0 hotplug CPUs\n", activated(1)], absent=TROUBLE + [BOOTING]),
    Case("boot: possible_cpus=2 limits the possible processors", SERIAL + " possible_cpus=2", qemu=["-smp", "4"],
         timeout=240, expect=["smpboot: Allowing 2 CPUs, 0 hotplug CPUs\n", activated(2)], absent=TROUBLE),
    Case("boot: cross-processor calls and wake-ups on four processors (in-kernel suite)", SERIAL,
         qemu=["-smp", "4"], ktest=True, suites=["smp"], timeout=300, absent=TROUBLE),
    Case("boot: cross-processor calls on one processor (in-kernel suite)", SERIAL, ktest=True, suites=["smp"],
         timeout=300, absent=TROUBLE),
]


# Two processors that identify without an APIC: QEMU still gives each one,
# enabled and masking the 8259, so start-up must pass the PIT's tick
# through it and go on with one processor, as with one processor alone.
CASES += [
    Case(f"boot: -smp 2 -cpu {cpu} ticks through the 8259 on one processor", SERIAL, cpu=cpu,
         qemu=["-smp", "2"], timeout=120,
         stop=None, ends=True, expect=["smpboot: SMP disabled\n", activated(1), "Omvek: /init running", "Power down\n"],
         absent=TROUBLE + [BOOTING])
    for cpu in ["qemu32,-apic", "max,-apic", "pentium3,-apic", "coreduo,-apic"]
]
