# The tick: which device carries it, and its rate, with and without the
# local APIC.
from testharness import SERIAL, Case

CASES = [
    Case("boot: nolapic ticks from the PIT (in-kernel suite)", SERIAL + " nolapic", ktest=True,
         suites=["clockevents"], absent=["Spurious LAPIC timer interrupt"]),
    Case("boot: noapictimer keeps the PIT as tick device", SERIAL + " noapictimer",
         expect=["Disabling APIC timer\n", "Nothing to run as init yet: halting"]),
]
