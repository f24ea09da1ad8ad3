# NMIs injected through QEMU's monitor (Ctrl-A c switches the console to the
# monitor and back): the registered chain sees one in the test build, and in
# the product build, where nobody claims it, it is reported and survived.
from testharness import Case, SERIAL

MONITOR_NMI = b"\x01cnmi\n\x01c"
ASK = "ktest: inject an NMI now"
DAZED = "Dazed and confused, but trying to continue"

CASES = [
    Case("boot: an NMI from the monitor reaches the registered chain (in-kernel suites)",
         SERIAL + " ktest_monitor_nmi", ktest=True, suites=["nmi"], feed=(ASK, MONITOR_NMI),
         expect=[ASK]),
    # "hold" keeps the first program waiting for a line of input.
    Case("boot: an unclaimed NMI from the monitor is reported and survived", SERIAL + " hold",
         expect=["Omvek: press Enter to power off", "Uhhuh. NMI received for unknown reason", DAZED],
         feed=("Omvek: press Enter to power off", MONITOR_NMI), stop=DAZED),
]
