# TSC calibration and its options. QEMU's TSC counts at the build machine's
# TSC rate, so the detected frequency must be within 5 % of the host's
# ("cpu MHz" of /proc/cpuinfo), with one processor and with four; the local
# APIC is switched to the "default" driver and start-up ends as before.
import re

from testharness import SERIAL, Case

DETECTED = re.compile(r"tsc: Detected (\d+)\.(\d{3}) MHz processor\n")


def host_mhz():
    try:
        with open("/proc/cpuinfo") as f:
            m = re.search(r"^cpu MHz\s*:\s*([0-9.]+)", f.read(), re.M)
    except OSError:
        return None
    return float(m.group(1)) if m else None


def agrees_with_host(out):
    m = DETECTED.search(out)
    mhz = int(m.group(1)) + int(m.group(2)) / 1000 if m else None
    host = host_mhz()
    if mhz is None or host is None or abs(mhz - host) > 0.05 * host:
        return f"host {host} MHz, detected {mhz}"
    return None


START_DONE = ["APIC: Switched APIC routing to: default\n", "Omvek: /init running"]

CASES = [
    Case("boot: TSC frequency agrees with the host's (-smp 1)", expect=START_DONE, check=agrees_with_host),
    Case("boot: TSC frequency agrees with the host's (-smp 4)", qemu=["-smp", "4"], expect=START_DONE,
         check=agrees_with_host),
    # The watchdog compares the TSC with another clock over real time: on a
    # loaded host both clocks are read at moments far apart, and it rightly
    # sees skew. Counting instructions makes every clock of the guest run
    # from one count, so the run does not depend on the host.
    Case("boot: tsc_early_khz= sets the TSC rate", SERIAL + " tsc_early_khz=1234567",
         qemu=["-icount", "shift=0,sleep=off"],
         expect=["tsc: Detected 1234.567 MHz processor\n"], absent=["tsc: Unable to calibrate", "Marking TSC unstable"]),
    Case("boot: tsc= and notsc options", SERIAL + " tsc=watchdog tsc=nowatchdog tsc=unstable notsc",
         # The rate may be found before or after the options are read.
         expect=["tsc: tsc_setup: Overriding earlier tsc=watchdog with tsc=nowatchdog\n",
                 "tsc: Marking TSC unstable due to boot parameter\n"],
         check=lambda out: None if "tsc: Detected " in out else "missing 'tsc: Detected '",
         absent=["boot parameter notsc", "TSCs unsynchronized", "Malformed option"]),
    # One second after the clock-source initcall the measured rate is
    # checked against the HPET and the TSC becomes a full clock source.
    Case("boot: the refined TSC replaces tsc-early (in-kernel suite)", SERIAL, ktest=True, suites=["tsc_refine"],
         expect=["tsc: Refined TSC clocksource calibration: ", "clocksource: Switched to clocksource tsc\n"]),
]
