# Clock sources at start-up: the registry switches from the tick counter to
# the best hardware clock once booting is done, and the boot options pick
# a clock by name.
from testharness import SERIAL, Case

CASES = [
    # The full in-kernel run has interrupts off by the time this suite
    # comes; the watchdog case needs the tick.
    Case("boot: the clock-source watchdog keeps good clocks and drops fast ones (in-kernel suite)", SERIAL,
         ktest=True, suites=["clocksource"],
         expect=["clocksource: timekeeping watchdog on CPU0: Marking clocksource 'test-wd-fast' as unstable"],
         absent=["SKIP clocksource."]),
    Case("boot: the best clock source replaces the tick counter", SERIAL,
         expect=["clocksource: jiffies: mask: 0xffffffff max_cycles: 0xffffffff, max_idle_ns: ",
                 "clocksource: Switched to clocksource "],
         absent=["Switched to clocksource jiffies", "invalid VDSO mode"]),
    Case("boot: clocksource= names the clock to use", SERIAL + " clocksource=hpet",
         expect=["clocksource: hpet: mask: 0xffffffff", "clocksource: Switched to clocksource hpet\n"]),
    Case("boot: clock=pmtmr is the deprecated name of acpi_pm", SERIAL + " clock=pmtmr",
         expect=["clocksource: clock=pmtmr is deprecated - use clocksource=acpi_pm\n"]),
]
