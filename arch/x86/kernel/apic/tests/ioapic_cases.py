# The IO-APIC found through the MADT (or the MP table with "acpi=off", or
# the EFI firmware's MADT) routes the legacy lines on small and large
# processor models and with four processors; "noapic" leaves them on the
# 8259. The UART cases type a byte into QEMU's serial input and count the
# interrupt it raises.
from testharness import Case, EfiCase, SERIAL

REGISTERED = "IOAPIC[0]: apic_id 0, version 32, address 0xfec00000, GSI 0-23\n"
ROUTED = "IOAPIC: legacy interrupts routed through 1 IO-APIC\n"
SUITES = ["ioapic", "legacy_irq", "i8259", "msi"]
NOISE = ["WARNING:", "Spurious", "unexpected IRQ", "No irq handler"]
FEED = ("ktest: type into the serial port now", b"Z")

CASES = [
    Case(f"boot: the IO-APIC routes the legacy lines (-cpu {cpu}, -smp {smp}; in-kernel suites)", SERIAL,
         cpu=cpu, qemu=["-smp", str(smp)], ktest=True, suites=SUITES, expect=[REGISTERED, ROUTED])
    for cpu, smp in (("qemu32", 1), ("max", 1), ("max", 4))
] + [
    Case("boot: noapic keeps the legacy lines on the 8259 (in-kernel suites)", SERIAL + " noapic", ktest=True,
         suites=SUITES, absent=["IOAPIC[", ROUTED]),
    Case("boot: acpi=off takes the IO-APIC and the ISA sources from the MP table (in-kernel suites)",
         SERIAL + " acpi=off", ktest=True, suites=["ioapic", "legacy_irq"], expect=[REGISTERED, ROUTED]),
    Case("boot: a byte typed into the serial port raises IRQ 4 through the IO-APIC",
         SERIAL + " ktest_serial_feed", ktest=True, suites=["legacy_irq"], feed=FEED,
         expect=[ROUTED, FEED[0]], absent=NOISE),
    Case("boot: a byte typed into the serial port raises IRQ 4 through the 8259 (noapic)",
         SERIAL + " noapic ktest_serial_feed", ktest=True, suites=["legacy_irq"], feed=FEED,
         expect=[FEED[0]], absent=NOISE + ["IOAPIC["]),
    EfiCase("efi: the IO-APIC of the firmware's MADT routes the legacy lines (in-kernel suites)", SERIAL,
            ktest=True, suites=["ioapic", "legacy_irq"], expect=[REGISTERED, ROUTED]),
]
