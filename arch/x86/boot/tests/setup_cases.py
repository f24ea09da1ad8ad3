# The setup program's processor check on QEMU models: the required-features
# message for a processor that lacks one, and a boot once the vendor switch
# gives it. Without a serial console option the setup program writes
# through the BIOS alone, whose text QEMU shows once on the serial line.
import os
import re

from testharness import BUILD, TOP, Case, header_field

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


def needs_text(out):
    """The not-enough-memory line with the MiB the decompressor names: up to
    its preferred address plus the init size."""
    with open(os.path.join(BUILD, "bootcrate"), "rb") as f:
        head = f.read(0x1000)
    need = -(-(header_field(head, "pref_address") + header_field(head, "init_size")) // (1 << 20))
    text = f"Not enough memory to decompress the kernel: RAM up to {need} MiB needed\n"
    return None if text in out else f"missing {text!r}"


# With 2 MiB the 32-bit part does not fit below the end of RAM: the setup
# program stops with the decompressor's message instead of a triple fault.
CASES.append(Case("boot: -m 2 stops with the not-enough-memory message", "quiet", mem=2, initrd=None,
                  stop=r"System halted", timeout=60, check=needs_text,
                  expect=["Not enough memory to decompress the kernel: RAM up to ", " -- System halted"],
                  absent=["Decompressing Omvek"]))


def readme_bios_floor():
    with open(os.path.join(TOP, "README.md")) as f:
        m = re.search(r"the BIOS path boots in `MEM=(\d+)`", f.read().replace("\n", " "))
    return int(m.group(1)) if m else 0


# The least memory the README gives for the BIOS path is enough, and one MiB
# less is not: the README follows the kernbody of the tree.
CASES += [
    Case("boot: the product image boots in the README's BIOS memory floor", mem=lambda ctx: readme_bios_floor(),
         timeout=60, expect=["Decompressing Omvek... ", "Omvek: /init running"], absent=["System halted"]),
    Case("boot: one MiB below the README's BIOS memory floor is not enough", initrd=None,
         mem=lambda ctx: readme_bios_floor() - 1, stop=r"System halted", timeout=60,
         expect=["Not enough memory to decompress the kernel: RAM up to "]),
]
