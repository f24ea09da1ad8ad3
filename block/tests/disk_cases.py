# Partition tables written by Debian's sfdisk and sgdisk on the host, read
# by the kernel from a RAM disk: every partition's start and size in sysfs
# and /proc/partitions must match what the tools report. The images and
# their expected partitions travel in the initial RAM file system
# (/disk-images/NAME.img and NAME.expect).
import gzip
import io
import json
import os
import re
import struct
import subprocess

from testharness import Case, SERIAL

EXTENDED = {0x05, 0x0F, 0x85}
RAID_GUID = "A19D880F-05FC-4D3B-A006-743F0F84911E"
# The first partition's name: an accented letter and a tab, which the
# kernel turns into "i" and "!" (names keep the low seven bits).
GPT_NAME = "caf\u00e9\tA"


def run(*cmd, stdin=None):
    return subprocess.run(cmd, input=stdin, check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True).stdout


def blank(path, mib):
    with open(path, "wb") as f:
        f.truncate(mib << 20)


def sfdisk_expect(path):
    """(number, start, size) of each partition sfdisk lists; an extended
    partition shows as the two-sector stub the kernel records for it."""
    table = json.loads(run("sfdisk", "--json", path))["partitiontable"]
    out = []
    for p in table["partitions"]:
        n = int(re.search(r"(\d+)$", p["node"]).group(1))
        size = p["size"]
        if int(p["type"], 16) in EXTENDED:
            size = min(size, 2)
        out.append((n, p["start"], size))
    return out


def mbr_logical(d):
    """Three primaries and an extended partition holding 101 logical ones.
    sfdisk stops at 60 partitions, so the last 45 links of its chain are
    written here in the same layout: an EBR every 9 sectors, a logical
    partition of 8 sectors right behind it."""
    img = os.path.join(d, "mbr101.img")
    blank(img, 4)
    script = "label: dos\nunit: sectors\ngrain: 512\n\n"
    script += "start=64, size=16, type=83\nstart=80, size=16, type=83\nstart=96, size=16, type=83\n"
    script += "start=128, type=5\n" + "size=8, type=83\n" * 56
    run("sfdisk", "--no-reread", "--no-tell-kernel", "-q", img, stdin=script)
    expect = sfdisk_expect(img)
    assert len(expect) == 60, expect
    base, step = 128, 9
    with open(img, "r+b") as f:
        data = bytearray(f.read())
        for k in range(55, 101):
            off = (base + step * k) * 512
            if k > 55:
                data[off + 510:off + 512] = b"\x55\xaa"
                struct.pack_into("<8BII", data, off + 446, 0, 0, 0, 0, 0x83, 0, 0, 0, 1, 8)
                expect.append((k + 5, base + step * k + 1, 8))
            link = struct.pack("<8BII", 0, 0, 0, 0, 0x05, 0, 0, 0, step * (k + 1), step) if k < 100 else bytes(16)
            data[off + 462:off + 478] = link
        f.seek(0)
        f.write(data)
    return img, expect


def mbr_loop(d):
    """An extended partition whose boot record links to itself and holds no
    data partition: the walk must give up, leaving the primaries."""
    img = os.path.join(d, "mbrloop.img")
    blank(img, 1)
    run("sfdisk", "--no-reread", "--no-tell-kernel", "-q", img,
        stdin="label: dos\nunit: sectors\ngrain: 512\n\nstart=64, size=64, type=83\nstart=128, type=5\n"
              "start=129, size=8, type=83\n")
    expect = [e for e in sfdisk_expect(img) if e[0] < 5]
    with open(img, "r+b") as f:
        f.seek(128 * 512 + 446)
        f.write(bytes(16) + struct.pack("<8BII", 0, 0, 0, 0, 0x05, 0, 0, 0, 0, 9))
    return img, expect


def sgdisk_expect(path):
    out = []
    for line in run("sgdisk", "-p", path).splitlines():
        m = re.match(r"\s+(\d+)\s+(\d+)\s+(\d+)\s", line)
        if m:
            n, first, last = map(int, m.groups())
            uuid = re.search(r"unique GUID: (\S+)", run("sgdisk", "-i", str(n), path)).group(1).lower()
            out.append((n, first, last - first + 1, uuid))
    return out


def gpt(d, name="gpt.img"):
    img = os.path.join(d, name)
    blank(img, 2)
    run("sgdisk", "-o", "-a", "1", "-n", "1:34:+100", "-c", "1:" + GPT_NAME, "-n", "2:200:+50", "-c", "2:data",
        "-n", "3:0:0", "-t", "3:" + RAID_GUID, img)
    return img, sgdisk_expect(img)


def gpt_bad_primary(d):
    """The primary header's disk GUID changed behind its CRC; the alternate
    at the end of the disk is intact."""
    img, expect = gpt(d, "gptbad.img")
    with open(img, "r+b") as f:
        f.seek(512 + 56)
        b = f.read(1)
        f.seek(512 + 56)
        f.write(bytes([b[0] ^ 0xff]))
    return img, expect


def cpio(files):
    """A newc archive of (name, bytes) regular files and their directories."""
    out = io.BytesIO()
    ino = [1]

    def entry(name, mode, data):
        name_b = name.encode() + b"\0"
        hdr = "070701" + "".join("%08x" % v for v in (ino[0], mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0,
                                                       len(name_b), 0))
        ino[0] += 1
        out.write(hdr.encode() + name_b)
        out.write(b"\0" * (-(110 + len(name_b)) % 4))
        out.write(data)
        out.write(b"\0" * (-len(data) % 4))

    entry("disk-images", 0o40755, b"")
    for name, data in files:
        entry("disk-images/" + name, 0o100644, data)
    entry("TRAILER!!!", 0, b"")
    return gzip.compress(out.getvalue())


def images(ctx):
    path = os.path.join(ctx.tmp, "disk-images.cpio.gz")
    if os.path.exists(path):
        return path
    d = os.path.join(ctx.tmp, "disk-images")
    os.makedirs(d, exist_ok=True)
    files = []
    for build in (mbr_logical, mbr_loop, gpt, gpt_bad_primary):
        img, expect = build(d)
        base = os.path.basename(img)[:-4]
        lines = []
        for e in expect:
            lines.append("p %d %d %d" % e[:3])
            if len(e) > 3:
                lines.append("u %d %s" % (e[0], e[3]))
        files.append((base + ".img", open(img, "rb").read()))
        files.append((base + ".expect", ("\n".join(lines) + "\n").encode()))
    with open(path, "wb") as f:
        f.write(cpio(files))
    return path


CASES = [
    Case("boot: MBR and GPT images from sfdisk and sgdisk show their partitions (in-kernel suite)",
         SERIAL, ktest=True, suites=["genhd", "disk_events"], initrd=images, timeout=300,
         absent=["BUG:", "Oops"]),
    Case("boot: with \"gpt\" a GPT whose primary header is corrupt is read from the alternate",
         SERIAL + " gpt", ktest=True, suites=["genhd"], initrd=images, timeout=300,
         expect=["Primary GPT is invalid, using alternate GPT.\n"], absent=["BUG:", "Oops"]),
]
