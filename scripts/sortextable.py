#!/usr/bin/env python3
"""Sorts the exception table of a linked kernbody in place.

    sortextable.py IMAGE

The linker concatenates the "__ex_table" entries in object order; the trap
handlers search the table by bisection, so the build sorts it by
instruction address. An entry is three 32-bit words: the instruction and
the continuation, each as an offset from its own word, and a data word;
moving an entry adjusts both offsets so that it keeps its targets. The
offsets are position-independent, so the image's relocations stay valid.
"""
import struct
import sys

SHT_SYMTAB, SHT_NOBITS = 2, 8


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__)
    path = argv[1]
    with open(path, "rb") as f:
        data = bytearray(f.read())
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
        sys.exit(f"sortextable: {path}: not a little-endian ELF32 file")
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x2e)
    sections = [struct.unpack_from("<10I", data, shoff + i * shentsize) for i in range(shnum)]

    bounds = {}
    for sh in sections:
        if sh[1] != SHT_SYMTAB:
            continue
        str_off = sections[sh[6]][4]
        for off in range(sh[4], sh[4] + sh[5], 16):
            st_name, value = struct.unpack_from("<II", data, off)
            end = data.index(b"\0", str_off + st_name)
            name = bytes(data[str_off + st_name:end])
            if name in (b"__start___ex_table", b"__stop___ex_table"):
                bounds[name] = value
    if len(bounds) != 2:
        sys.exit(f"sortextable: {path}: no __start___ex_table/__stop___ex_table")
    start, stop = bounds[b"__start___ex_table"], bounds[b"__stop___ex_table"]
    if (stop - start) % 12:
        sys.exit(f"sortextable: {path}: the exception table is not made of 12-byte entries")
    if start == stop:
        return

    # The file offset of the table: the allocated section holding it.
    for sh in sections:
        addr, file_off, size = sh[3], sh[4], sh[5]
        if sh[1] != SHT_NOBITS and addr and addr <= start and stop <= addr + size:
            base = file_off + (start - addr)
            break
    else:
        sys.exit(f"sortextable: {path}: the exception table is in no section with contents")

    entries = []
    for i in range((stop - start) // 12):
        at = start + 12 * i
        insn, fixup, word = struct.unpack_from("<iiI", data, base + 12 * i)
        entries.append(((at + insn) & 0xffffffff, (at + 4 + fixup) & 0xffffffff, word))
    entries.sort(key=lambda e: e[0])
    for i, (insn, fixup, word) in enumerate(entries):
        at = start + 12 * i
        rel_insn = (insn - at + 2**31) % 2**32 - 2**31
        rel_fixup = (fixup - (at + 4) + 2**31) % 2**32 - 2**31
        struct.pack_into("<iiI", data, base + 12 * i, rel_insn, rel_fixup, word)
    with open(path, "r+b") as f:
        f.seek(base)
        f.write(data[base:base + (stop - start)])


if __name__ == "__main__":
    main(sys.argv)
