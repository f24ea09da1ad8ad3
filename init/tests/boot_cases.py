# Start-up of the product image: the early console, the banner and the
# command line as the kernel reports them.
from testharness import Case, SERIAL, release


def banner(append):
    return ["Decompressing Omvek... ", "done.\nBooting the kernel", f"Omvek version {release()} (",
            f"Kernel command line: {append}\n"]


EXPLICIT_PORT = "earlyprintk=serial,0x3f8,115200 quiet"

CASES = [
    Case("boot: serial early console through ttyS0", expect=banner(SERIAL)),
    Case("boot: serial early console at an explicit port", EXPLICIT_PORT, expect=banner(EXPLICIT_PORT)),
    Case("boot: with 1 GiB of memory", expect=banner(SERIAL), mem=1024),
]
