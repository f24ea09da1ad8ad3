# Panic, oops and warning paths of the test build ("ktest_panic=" forces them
# once start-up is done) and what "panic=", "panic_on_warn" and
# "panic_on_taint" make of them.
from testharness import EndingCase, SERIAL

NOT_SYNCING = "Kernel panic - not syncing: "
FORCED = NOT_SYNCING + "ktest_panic: panic number=0 name=(none) list=0,0 (0)\n"

CASES = [
    EndingCase("boot: panic=1 reboots after a second", SERIAL + " ktest_panic=panic panic=1",
               expect=[FORCED, "Rebooting in 1 seconds..\n"], absent=["---[ end Kernel panic"]),
    EndingCase("boot: panic=0 halts after the end marker", SERIAL + " ktest_panic=panic panic=0",
               stop=r"---\[ end Kernel panic.*\]---$", ends=False,
               expect=[FORCED, "---[ end " + FORCED[:-1] + " ]---"], absent=["Rebooting in"]),
    EndingCase("boot: an oops panics", SERIAL + " ktest_panic=oops panic=-1",
               expect=[NOT_SYNCING + "Fatal exception\n"]),
    EndingCase("boot: panic_on_warn", SERIAL + " ktest_panic=warn panic_on_warn=1 panic=-1",
               expect=["------------[ cut here ]------------\n", "ktest_panic: warning\n",
                       "WARNING: CPU: 0 PID: 1 at ", NOT_SYNCING + "kernel: panic_on_warn set ...\n"]),
    EndingCase("boot: panic_on_taint", SERIAL + " panic_on_taint=0x200 ktest_panic=warn panic=-1",
               expect=["panic_on_taint: bitmask=0x200 nousertaint_mode=disabled\n", "WARNING: CPU: 0 PID: 1 at ",
                       "---[ end trace 0000000000000000 ]---\n", NOT_SYNCING + "panic_on_taint set ...\n"]),
    EndingCase("boot: taint letters", SERIAL + " ktest_panic=taint panic=-1",
               expect=["ktest_panic: Tainted: G        W  O      \n", NOT_SYNCING + "ktest_panic: taint "]),
]
