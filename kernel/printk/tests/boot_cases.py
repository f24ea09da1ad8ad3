# The kernel log on the console: replay to the boot console, joined and cut
# lines, log levels and time stamps. The test build panics on request
# ("ktest_panic=") once start-up is done, after logging a continued line and
# a line longer than a record; "panic=-1" then reboots at once.
from testharness import EndingCase, SERIAL, release

FORCED = "Kernel panic - not syncing: ktest_panic: panic number=0 name=(none) list=0,0 (0)\n"
BANNER = f"Omvek version {release()} ("

CASES = [
    EndingCase("boot: log replayed to the boot console, lines joined and cut, module parameters, panic=-1",
               SERIAL + ' ktest_panic=panic panic=-1 ktest_param.number=42 ktest_param.name="a b" '
               "ktest_param.list=3,4",
               expect=[BANNER, "printk: bootconsole [earlyser0] enabled\n", "Kernel command line: ",
                       "] ktest_panic: cont joined\n", "] " + "x" * 1023 + "\n",
                       "Kernel panic - not syncing: ktest_panic: panic number=42 name=a b list=3,4 (2)\n"],
               absent=["x" * 1024, "Rebooting in", "---[ end Kernel panic"]),
    EndingCase("boot: loglevel= keeps lower-priority messages off the console",
               "loglevel=1 " + SERIAL + " ktest_panic=panic panic=-1",
               expect=[FORCED], absent=["Omvek version", "bootconsole", "Kernel command line", "cont joined"]),
    EndingCase("boot: ignore_loglevel", "ignore_loglevel loglevel=1 " + SERIAL + " ktest_panic=panic panic=-1",
               expect=[BANNER, "printk: debug: ignoring loglevel setting.\n", "Kernel command line: ",
                       "ktest_panic: cont joined\n", FORCED]),
    EndingCase("boot: printk.time=0", SERIAL + " printk.time=0 ktest_panic=panic panic=-1",
               expect=["] Kernel command line: ", "\nktest_panic: cont joined\n", "\n" + FORCED]),
    EndingCase("boot: earlyprintk= with keep registers a real console",
               "earlyprintk=ttyS0,115200,keep ktest_panic=panic panic=-1",
               expect=[BANNER, "printk: console [earlyser0] enabled\n", FORCED], absent=["bootconsole"]),
    # "initcall_debug" names every initialisation call by symbol, offset
    # and size, before and after it runs.
    EndingCase("boot: initcall_debug names the calls",
               SERIAL + " initcall_debug ignore_loglevel ktest_panic=panic panic=-1",
               expect=["calling  chr_dev_init+0x0/0x", "initcall chr_dev_init+0x0/0x",
                       "calling  ktest_panic_init+0x0/0x", FORCED]),
]
