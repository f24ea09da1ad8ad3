# Start-up under pressure: too little memory, initrds where the decompressor
# would like to work, a processor that hides its PAE flag, options whose
# handling once went astray, and a warning raised before the trap tables.
import functools
import os
import random
import re
import zlib

from testharness import BUILD, SERIAL, Case, header_field

DONE = r"Omvek: /init running|Kernel panic|PANIC|System halted"
CRC_LINE = r"test_initrd_crc: initrd 0x[0-9a-f]+\+0x[0-9a-f]+ crc 0x[0-9a-f]{8} matches\n"
INITRD_REFUSED = (r"(No room for the decompressor beside the initrd: RAM up to \d+ MiB needed"
                  r"|The initrd at 0x[0-9a-f]+-0x[0-9a-f]+ lies where the kernel is unpacked "
                  r"\(0x[0-9a-f]+-0x[0-9a-f]+\))\n+ -- System halted")
LOAD_ADDRESS = 0x1000000


def least_memory_mib(image, below=False):
    """The -m value with which QEMU's map (RAM up to 128 KiB below the top)
    just reaches the end of what the decompressor needs from 16 MiB: the
    output plus the init size; with below=True one MiB less. Also the MiB
    the decompressor names when it stops for want of memory."""
    with open(os.path.join(BUILD, image), "rb") as f:
        init_size = header_field(f.read(0x1000), "init_size")
    need_end = LOAD_ADDRESS + init_size
    mem = -(-(need_end + 0x20000) // (1 << 20))
    return (mem - 1 if below else mem), -(-need_end // (1 << 20))


@functools.lru_cache(maxsize=None)
def random_initrd(mib):
    return random.Random(15).randbytes(mib << 20)


def initrd_file(mib):
    def make(ctx):
        path = os.path.join(ctx.tmp, f"initrd-{mib}M")
        with open(path, "wb") as f:
            f.write(random_initrd(mib))
        return path
    return make


def crc_command_line(mib):
    return lambda ctx: SERIAL + " test_initrd_crc=%08x" % zlib.crc32(random_initrd(mib))


def matches(pattern):
    return lambda out: None if re.search(pattern, out) else f"no match for {pattern!r}"


MEMORY_LINE = (r"Memory: \d+K/\d+K available \((\d+)K kernel code, (\d+)K rwdata, (\d+)K rodata, "
               r"(\d+)K init, (\d+)K bss, (\d+)K reserved,")


def reserved_beyond_image_below(kib):
    """Reserved memory beyond the kernel image itself (page tables, the
    boot allocator's own records) stays under kib: a buffer that was not
    given back would show here whatever size the image has grown to."""
    def check(out):
        m = re.search(MEMORY_LINE, out)
        if not m:
            return f"no match for {MEMORY_LINE!r}"
        *image, reserved = (int(v) for v in m.groups())
        extra = reserved - sum(image)
        return None if extra < kib else f"{extra}K reserved beyond the {sum(image)}K image"
    return check


def names_the_need(out):
    need = least_memory_mib("bootcrate")[1]
    text = f"Not enough memory to decompress the kernel: RAM up to {need} MiB needed\n"
    return None if text in out else f"missing {text!r}"


def initrd_case(name, mem, mib, timeout):
    return Case(name, crc_command_line(mib), image="bootcrate-test", mem=mem, initrd=initrd_file(mib),
                expect=["Decompressing Omvek... "], absent=["differs"], check=matches(CRC_LINE),
                stop=r"test_initrd_crc: .*\n|System halted|PANIC", timeout=timeout)


CASES = [
    Case("boot: too little memory stops with the megabytes needed", initrd=None,
         mem=lambda ctx: least_memory_mib("bootcrate", below=True)[0],
         expect=[" -- System halted"], absent=["Decompressing Omvek"], check=names_the_need,
         stop=r"System halted", timeout=30),
    Case("boot: too little memory with an initrd stops the same way", mem=20,
         expect=["Not enough memory to decompress the kernel: RAM up to ", " -- System halted"],
         absent=["Decompressing Omvek"], stop=r"System halted", timeout=30),
    Case("boot: the least memory the decompressor asks for is enough", initrd=None,
         mem=lambda ctx: least_memory_mib("bootcrate")[0],
         expect=["Decompressing Omvek... ", "done.\nBooting the kernel", "Kernel command line: " + SERIAL,
                 "Run /init as init process\n"], absent=["System halted"], stop=DONE, timeout=60),
    initrd_case("boot: an 8 MiB initrd at the top of 60 MiB arrives intact", 60, 8, 60),
    # A 64 MiB initrd in 96 MiB leaves room beside it only while the kernel
    # is small: what may never happen is a damaged initrd.
    Case("boot: a 64 MiB initrd in 96 MiB arrives intact or stops the boot", crc_command_line(64),
         image="bootcrate-test", mem=96, initrd=initrd_file(64), absent=["differs"],
         check=matches(CRC_LINE + "|" + INITRD_REFUSED), stop=r"test_initrd_crc: .*\n|System halted|PANIC",
         timeout=90),
    initrd_case("boot: a 64 MiB initrd right above the decompressor's memory arrives intact",
                lambda ctx: least_memory_mib("bootcrate-test")[0] + 64 + 2, 64, 90),
    Case("boot: an initrd in the way of every placement stops the boot with the reason",
         crc_command_line(8), image="bootcrate-test", initrd=initrd_file(8),
         # The initrd at the top then straddles the end of what the kernel
         # and the decompressor need.
         mem=lambda ctx: least_memory_mib("bootcrate-test")[0] + 4,
         absent=["Decompressing Omvek", "test_initrd_crc:"], check=matches(INITRD_REFUSED),
         stop=r"System halted|test_initrd_crc: .*\n", timeout=60),
    Case("boot: forcepae boots a Pentium M that hides its PAE flag", SERIAL + " forcepae",
         cpu="coreduo,model=13,-pae", initrd=None,
         expect=["Decompressing Omvek... ", "Kernel command line: " + SERIAL + " forcepae\n", "Run /init as init process\n"],
         stop=DONE, timeout=60),
    Case("boot: a failed log_buf_len= allocation gives its memory back", SERIAL + " log_buf_len=32M",
         mem=64, initrd=None, expect=["printk: log_buf_len: 92274688 info bytes not available\n", "Memory: "],
         check=reserved_beyond_image_below(4096),
         stop=DONE, timeout=60),
    Case("boot: earlyprintk= does not read the next option", "earlyprintk=serial console=ttyS0,115200",
         initrd=None, expect=["Kernel command line: earlyprintk=serial console=ttyS0,115200\n", "Run /init as init process\n"],
         absent=["already used"], stop=DONE, timeout=60),
    Case("boot: earlyprintk= ignores a keyword in a later option's value",
         "earlyprintk=serial foo=vga console=ttyS0,115200", initrd=None,
         expect=["printk: bootconsole [earlyser0] enabled\n", "Kernel command line: ", "Run /init as init process\n"],
         absent=["earlyvga", "already used"], stop=DONE, timeout=60),
    # Nothing reaches a console here: the run must simply end instead of
    # polling a truncated port.
    Case("boot: earlyprintk= refuses a port beyond 16 bits",
         "earlyprintk=serial,0xffffffff ktest_panic=panic panic=-1", image="bootcrate-test", initrd=None,
         expect=["Decompressing Omvek... "], stop=None, ends=True, timeout=30),
    Case("boot: an early warning reports the stack pointer, stack segment and call trace",
         SERIAL + " kernelcore=200%", initrd=None,
         expect=["------------[ cut here ]------------\n", "WARNING: CPU: 0 PID: 0 at ", "Call Trace:\n",
                 "---[ end trace "],
         absent=["ESP: 00000000", "SS: 0000 "],
         check=matches(r"ESP: c[0-9a-f]{7}\n(.*\n)*?.*SS: 0068 (.*\n)*?.*Call Trace:\n(\[ *\d+\.\d+\] )? "),
         stop=r"Omvek: /init running|Kernel panic|PANIC", timeout=60),
]
