# Interrupts are on after start-up: the boot still ends where it did, with
# no interrupt arriving that nobody handles, on small and large processor
# models, one processor or four; the vector suite runs on the larger machine.
from testharness import Case, SERIAL

HALT = ["Omvek: /init running"]
NOISE = ["spurious", "Spurious", "unexpected IRQ", "No irq handler", "WARNING:", "Kernel panic"]

CASES = [
    Case(f"boot: interrupts on after start-up (-cpu {cpu}, -smp {smp})", SERIAL, cpu=cpu,
         qemu=["-smp", str(smp)], expect=HALT, absent=NOISE)
    for cpu in ("qemu32", "max") for smp in (1, 4)
] + [
    Case("boot: self-IPIs and the vector space under -cpu max -smp 4 (in-kernel suite)", SERIAL, cpu="max",
         qemu=["-smp", "4"], ktest=True, suites=["vector"], absent=["WARNING:", "Spurious"]),
]
