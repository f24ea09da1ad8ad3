# The 8250 ports QEMU provides are found and identified, and the serial
# console takes over from the early console without losing or repeating
# the messages printed before it.
from testharness import Case, SERIAL

TTYS0 = "ttyS0 at I/O 0x3f8 (irq = 4, base_baud = 115200) is a 16550A\n"
TTYS1 = "ttyS1 at I/O 0x2f8 (irq = 3, base_baud = 115200) is a 16550A\n"


def once(*texts):
    def check(out):
        for text in texts:
            n = out.count(text)
            if n != 1:
                return f"{text!r} appears {n} times, not once"
        return None
    return check


def absent_port(out):
    return "a port QEMU does not have was reported" if "ttyS2 at" in out or "ttyS3 at" in out else None


CASES = [
    # The early console printed the banner and the command line; the real
    # console continues after them.
    Case("boot: the 8250 driver identifies ttyS0 and the console takes over from the early one", SERIAL,
         expect=["Serial: 8250/16550 driver, 16 ports, IRQ sharing enabled\n", TTYS0, "Run /init as init process\n"],
         check=once("Kernel command line: ", TTYS0, "Run /init as init process", "Freeing unused kernel image",
                    "printk: console [ttyS0] enabled\n", "printk: bootconsole [earlyser0] disabled\n")),
    Case("boot: a second serial port is found as ttyS1, missing ones are not reported", SERIAL,
         qemu=["-serial", "null"], expect=[TTYS0, TTYS1], check=absent_port),
    # All four legacy ports; the third and fourth share the interrupts of
    # the first two.
    Case("boot: four serial ports are found as ttyS0-3", SERIAL, qemu=["-serial", "null"] * 3,
         expect=[TTYS0, TTYS1, "ttyS2 at I/O 0x3e8 (irq = 4, base_baud = 115200) is a 16550A\n",
                 "ttyS3 at I/O 0x2e8 (irq = 3, base_baud = 115200) is a 16550A\n"]),
    # Without an early console nothing is lost either: the serial console
    # replays the log from its start.
    Case("boot: console=ttyS0 alone replays the log from the start", "console=ttyS0,115200",
         expect=["Kernel command line: console=ttyS0,115200\n", TTYS0],
         check=once("Kernel command line: ", TTYS0)),
]

# Instructions of the receive path for one byte (a benchmark, reported).
CASES.append(Case("boot: 8250 receive path benchmark (-icount shift=0)", SERIAL,
                  qemu=["-icount", "shift=0,sleep=off"], ktest=True, suites=["u8250_bench"]))
