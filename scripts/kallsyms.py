#!/usr/bin/env python3
"""Builds the kernel's symbol table from a linked kernbody.

    kallsyms.py IMAGE OUT.S           write the table of IMAGE's code symbols
    kallsyms.py --check FIRST FINAL   fail unless the code symbols of the two
                                      images are the same

The kernel is linked twice: first without the table, then with the one made
from the first image. The table lies after all code in the image, so the
second link moves no code symbol; --check proves that on the final image.

The table (all in section ".kallsyms", read by kernel/kallsyms.cc):
  kallsyms_num_syms       u32, the number of symbols
  kallsyms_relative_base  u32, the address the offsets count from
  kallsyms_offsets        u32 per symbol, address - base, ascending
  kallsyms_markers        u32 per 256 symbols, the name-stream offset of
                          symbol 256 * i
  kallsyms_seqs_of_names  3 bytes (big-endian symbol number) per symbol, in
                          name order
  kallsyms_names          per symbol: the length (one byte, or two when the
                          first has its top bit set: (second << 7) |
                          (first & 0x7f)), the type letter, the name
"""
import os
import struct
import subprocess
import sys

STT_NOTYPE, STT_FUNC = 0, 2
STB_LOCAL, STB_GLOBAL, STB_WEAK = 0, 1, 2
SHT_SYMTAB = 2
SHN_UNDEF, SHN_LORESERVE = 0, 0xff00
NAME_MAX = 511


def read_symbols(path):
    """(name, value, type, bind) of every defined symbol of an ELF32 file."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
        sys.exit(f"kallsyms: {path}: not a little-endian ELF32 file")
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x2e)
    sections = [struct.unpack_from("<10I", data, shoff + i * shentsize) for i in range(shnum)]
    symbols = []
    for sh in sections:
        if sh[1] != SHT_SYMTAB:
            continue
        strtab = sections[sh[6]]
        str_off = strtab[4]
        for off in range(sh[4], sh[4] + sh[5], 16):
            st_name, value, _size, info, _other, shndx = struct.unpack_from("<IIIBBH", data, off)
            if shndx == SHN_UNDEF or shndx >= SHN_LORESERVE or not st_name:
                continue
            end = data.index(b"\0", str_off + st_name)
            symbols.append((data[str_off + st_name:end], value, info & 0xf, info >> 4))
    return symbols


def demangle(names):
    """The source-level names of mangled symbols, without parameter lists:
    "(anonymous namespace)::" is dropped and a compiler clone keeps its
    suffix ("f.constprop.0", "f.cold")."""
    mangled = [n for n in names if n.startswith(b"_Z")]
    if not mangled:
        return {}
    bases = [m.split(b".", 1)[0] for m in mangled]
    out = subprocess.run(["c++filt", "-p"], input=b"\n".join(bases) + b"\n",
                         stdout=subprocess.PIPE, check=True).stdout.split(b"\n")
    result = {}
    for m, base, d in zip(mangled, bases, out):
        d = d.replace(b"(anonymous namespace)::", b"")
        if not d or d == base:
            result[m] = m
        else:
            result[m] = d + m[len(base):]
    return result


def code_symbols(path):
    """The code symbols (name, address, type, binding) of an image, the
    address the table counts from, and the code ranges."""
    symbols = read_symbols(path)
    marks = {name: value for name, value, _t, _b in symbols
             if name in (b"_text", b"_stext", b"_etext", b"_sinittext", b"_einittext")}
    for need in (b"_text", b"_stext", b"_etext", b"_sinittext", b"_einittext"):
        if need not in marks:
            sys.exit(f"kallsyms: {path}: no symbol {need.decode()}")
    ranges = [(marks[b"_stext"], marks[b"_etext"]), (marks[b"_sinittext"], marks[b"_einittext"])]
    base = marks[b"_text"]

    chosen = []
    for name, value, typ, bind in symbols:
        if typ not in (STT_NOTYPE, STT_FUNC):
            continue
        if name.startswith((b".L", b"$")) or not any(lo <= value < hi for lo, hi in ranges):
            continue
        chosen.append((name, value, typ, bind))
    return chosen, base, ranges


def build_table(path):
    chosen, base, ranges = code_symbols(path)
    names = demangle([c[0] for c in chosen])

    entries = []
    for name, value, typ, bind in chosen:
        letter = {STB_GLOBAL: b"T", STB_WEAK: b"W"}.get(bind, b"t")
        # At one address the function comes first (the lookup steps back to
        # the first symbol of an address): typed before untyped (section
        # bounds), global before local, fewer leading underscores first.
        shown = names.get(name, name)[:NAME_MAX]
        rank = (typ != STT_FUNC, bind == STB_LOCAL, len(shown) - len(shown.lstrip(b"_")), shown)
        entries.append((value, rank, letter, shown))
    entries.sort()

    stream = bytearray()
    markers = []
    for i, (_v, _r, letter, name) in enumerate(entries):
        if i % 256 == 0:
            markers.append(len(stream))
        size = len(name) + 1
        if size < 0x80:
            stream.append(size)
        else:
            stream += bytes((0x80 | (size & 0x7f), size >> 7))
        stream += letter + name
    order = sorted(range(len(entries)), key=lambda i: entries[i][3])
    seqs = bytearray()
    for i in order:
        seqs += i.to_bytes(3, "big")
    offsets = [v - base for v, *_ in entries]
    return base, offsets, markers, seqs, stream


def words(values):
    return "".join("\t.long " + ",".join(f"{v:#x}" for v in values[i:i + 8]) + "\n"
                   for i in range(0, len(values), 8))


def bytes_(data):
    return "".join("\t.byte " + ",".join(str(b) for b in data[i:i + 24]) + "\n"
                   for i in range(0, len(data), 24))


def assembly(path):
    base, offsets, markers, seqs, stream = build_table(path)
    parts = ["/* Generated by scripts/kallsyms.py: the kernel's symbol table. */\n",
             "\t.section .kallsyms, \"a\"\n\t.balign 4\n"]

    def label(name):
        parts.append(f"\t.globl {name}\n{name}:\n")

    label("kallsyms_num_syms")
    parts.append(f"\t.long {len(offsets)}\n")
    label("kallsyms_relative_base")
    # A reference, not the number: when the boot image loads kernbody
    # elsewhere, its relocation moves the base with the code.
    parts.append("\t.long _text\n")
    label("kallsyms_offsets")
    parts.append(words(offsets))
    label("kallsyms_markers")
    parts.append(words(markers))
    label("kallsyms_seqs_of_names")
    parts.append(bytes_(seqs))
    label("kallsyms_names")
    parts.append(bytes_(stream))
    parts.append("\t.section .note.GNU-stack, \"\", @progbits\n")
    return "".join(parts)


def main(argv):
    if len(argv) == 4 and argv[1] == "--check":
        if sorted(code_symbols(argv[2])[0]) != sorted(code_symbols(argv[3])[0]):
            sys.exit(f"kallsyms: {argv[3]}: the code moved between the two links")
        return
    if len(argv) != 3:
        sys.exit(__doc__)
    text = assembly(argv[1])
    tmp = argv[2] + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, argv[2])


if __name__ == "__main__":
    main(sys.argv)
