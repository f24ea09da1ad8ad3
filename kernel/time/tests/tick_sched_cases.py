# The one-shot tick: every processor in high-resolution mode, precise
# expiry, idle processors with their tick stopped. Without ARAT the local
# APIC timer stops in deep idle and the switch waits for a one-shot
# broadcast device (the PIT); with it the timer needs no help.
from testharness import SERIAL, Case

NO_SWITCH = ["Could not switch to high resolution mode", "could not switch to one-shot mode"]

CASES = [
    Case(f"boot: every processor runs the one-shot tick and idles tick-less (-cpu {cpu}, -smp 4)", SERIAL,
         ktest=True, suites=["tick_sched"], cpu=cpu, qemu=["-smp", "4"], absent=NO_SWITCH)
    for cpu in ("qemu32", "qemu32,+arat")
]
