# The driver core: the fixture bus with its drivers and devices, the sysfs
# trees and uevent texts, binding through sysfs, device_add's unwinding
# under allocation faults, device log prefixes, and the DMA pools' file.
from testharness import Case, SERIAL

CASES = [
    Case("boot: driver core (in-kernel suites)", SERIAL, ktest=True, suites=["driver_core", "devres", "dmapool"],
         absent=["WARNING:", "BUG:", "Oops"], timeout=300),
]
