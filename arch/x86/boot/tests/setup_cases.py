# The setup program's processor check on QEMU models: the required-features
# message for a processor that lacks one, and a boot once the vendor switch
# gives it. Without a serial console option the setup program writes
# through the BIOS alone, whose text QEMU shows once on the serial line.
from testharness import Case

UNABLE = "Unable to boot - please use a kernel appropriate for your CPU.\n"
REQUIRES = "This kernel requires the following features not present on the CPU:\n"

CASES = [
    Case(f"boot: -cpu {cpu} without cx8 is refused with the required-features message", "quiet", cpu=cpu,
         stop=UNABLE.rstrip("\n"), timeout=60, expect=[REQUIRES, "cx8 \n", UNABLE.rstrip("\n")],
         absent=["Decompressing Omvek"])
    for cpu in ["qemu32,vendor=CentaurHauls,-cx8", "qemu32,-cx8"]
] + [
    Case("boot: a Centaur processor with cx8 boots", cpu="qemu32,vendor=CentaurHauls", timeout=90,
         expect=["smpboot: CPU0: Centaur QEMU Virtual CPU version 2.5+ (family: 0x6, model: 0x6, stepping: 0x3)\n",
                 "Omvek: /init running"]),
]
