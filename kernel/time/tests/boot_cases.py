# The tick: which device carries it and its rate against the TSC, with the
# local APIC timer, and the PIT taking it when the APIC timer is off.
from testharness import SERIAL, Case

CASES = [
    Case("boot: the APIC timer ticks at HZ (in-kernel suite)", SERIAL + " ktest_tick_rate=1", ktest=True,
         suites=["clockevents"], expect=["BENCH clockevents.tc_tick_device_runs_at_hz: lapic: "],
         absent=["Spurious LAPIC timer interrupt", "SKIP clockevents.tc_tick_device_runs_at_hz"],
         # A second of busy-waiting is 10^9 counted instructions.
         timeout=400),
    Case("boot: noapictimer leaves the tick on the PIT (in-kernel suite)", SERIAL + " noapictimer", ktest=True,
         suites=["clockevents"], expect=["Disabling APIC timer\n"]),
]
