# bootcrate as a UEFI application under the 32-bit OVMF firmware: started by
# QEMU's kernel loader through the PE entry, through the hand-over entry (an
# image without PE header), from a FAT disk by the boot manager, and failing
# cleanly on a missing initrd file.
import functools
import os
import re
import subprocess
import zlib

from testharness import EXIT_FAILED, EXIT_PASSED, EfiCase, SERIAL, TOP, release, BUILD


@functools.cache
def initrd_fact():
    """The efi_boot suite's option naming the initrd it must find in memory
    (a missing initrd fails the runs, not the loading of this table)."""
    try:
        with open(os.path.join(BUILD, "initramfs.cpio.gz"), "rb") as f:
            rd = f.read()
    except OSError:
        return "efi_boot_ktest.initrd=missing"
    return f"efi_boot_ktest.initrd={len(rd):x},{zlib.crc32(rd):x}"


def without_pe_header(ctx):
    """bootcrate-test without "MZ": the loader falls back to the hand-over
    entry with a record of its own."""
    with open(ctx.path("bootcrate-test"), "rb") as f:
        data = bytearray(f.read())
    data[0:2] = b"XX"
    path = os.path.join(ctx.tmp, "bootcrate-no-pe")
    with open(path, "wb") as f:
        f.write(data)
    return path


def esp_disk(ctx):
    """A FAT disk holding bootcrate-test as \\EFI\\BOOT\\BOOTIA32.EFI."""
    disk = os.path.join(ctx.tmp, "esp.img")
    for step in (["mkfs.fat", "-C", "-n", "OMVEK", disk, "8192"],
                 ["mmd", "-i", disk, "::/EFI", "::/EFI/BOOT"],
                 ["mcopy", "-i", disk, ctx.path("bootcrate-test"), "::/EFI/BOOT/BOOTIA32.EFI"]):
        subprocess.run(step, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT,
                       check=True)
    return ["-drive", f"file={disk},format=raw,if=virtio"]


# QEMU's kernel loader appends the initrd's file name to the load options and
# offers the initrd through load-file-2.
PE_APPEND = f"{SERIAL} ktest efi_boot_ktest.fb efi_boot_ktest.loader=21 {initrd_fact()}"
HANDOVER_APPEND = f"{SERIAL} ktest efi_boot_ktest.fb {initrd_fact()}"

CASES = [
    EfiCase("efi: PE entry through the firmware's kernel loader", PE_APPEND, ktest=True, suites=["efi_boot"],
            expect=["Parsing ELF... ", "EFI stub: Loaded initrd from OMVEK_EFI_INITRD_MEDIA_GUID device path\n",
                    f"Omvek version {release()} (", f"Kernel command line: {PE_APPEND} ktest_suites=efi_boot initrd=initrd\n"]),
    EfiCase("efi: hand-over entry of a loader-filled record", HANDOVER_APPEND, image=without_pe_header,
            ktest=True, suites=["efi_boot"], expect=["Parsing ELF... ", f"Kernel command line: {HANDOVER_APPEND} ktest_suites=efi_boot\n"]),
    # With no command line there is no console, so the test image's exit
    # through the debug-exit device shows that kernbody ran its firmware-boot
    # suite, the only one it runs then.
    EfiCase("efi: boots from a FAT disk as \\EFI\\BOOT\\BOOTIA32.EFI", image=None, qemu=esp_disk,
            stop=r"PANIC|EFI stub: ERROR", expect=["Parsing ELF... "], exit=[EXIT_PASSED, EXIT_FAILED],
            timeout=180),
    # A missing initrd file fails the stub with its messages, and the image
    # exits instead of starting kernbody.
    EfiCase("efi: a missing initrd file fails the boot cleanly", SERIAL + " initrd=\\nothere.img", initrd=None,
            stop=r"efi_stub_entry\(\) failed!\n|Omvek version", absent=["Omvek version"],
            expect=["EFI stub: ERROR: Failed to open file: nothere.img\n",
                    "EFI stub: ERROR: Failed to load initrd: 0x8000000e\n",
                    "EFI stub: ERROR: efi_stub_entry() failed!\n"]),
]

# The least memory the README gives for the EFI path: the product image with
# the default initrd starts its first program there (a kernbody that grew
# past it makes the README wrong, and this case says so).
def readme_floor(pattern):
    with open(os.path.join(TOP, "README.md")) as f:
        m = re.search(pattern, f.read().replace("\n", " "))
    return int(m.group(1)) if m else 0


EFI_FLOOR_MIB = readme_floor(r"the EFI path under 32-bit OVMF in `-m (\d+)`")
CASES.append(EfiCase(f"efi: the product image boots in the README's {EFI_FLOOR_MIB} MiB", SERIAL, image="bootcrate",
                     mem=EFI_FLOOR_MIB, timeout=120, expect=["Omvek: /init running"],
                     absent=["EFI stub: ERROR"]))
