#!/usr/bin/env python3
"""Makes the generated fixtures of the test initial RAM file system.

   mkfixtures-gen.py OUTDIR

pattern.bin: a file of several MiB whose byte at offset i is pattern(i), so a
reader can check any range without a second copy; its length is no multiple
of a page. deep/: a chain of DEPTH directories d00/d01/..., each holding a
file "name" whose content is its directory's path below deep/, and the next
directory of the chain. Both must match what usr/tests/ramfs_initramfs.cc
computes."""
import os
import shutil
import sys

PATTERN_SIZE = 5 * 1024 * 1024 + 4097
DEPTH = 48


def pattern(n):
    out = bytearray(n)
    for i in range(n):
        x = (i ^ (i >> 13)) & 0xffffffff
        x = (x * 0x9E3779B1) & 0xffffffff
        out[i] = x >> 24
    return bytes(out)


def main():
    outdir = sys.argv[1]
    tmp = outdir + ".tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    with open(os.path.join(tmp, "pattern.bin"), "wb") as f:
        f.write(pattern(PATTERN_SIZE))
    rel = ""
    for level in range(DEPTH):
        rel = os.path.join(rel, "d%02d" % level)
        d = os.path.join(tmp, "deep", rel)
        os.makedirs(d)
        with open(os.path.join(d, "name"), "w") as f:
            f.write(rel)
    shutil.rmtree(outdir, ignore_errors=True)
    os.rename(tmp, outdir)


if __name__ == "__main__":
    main()
