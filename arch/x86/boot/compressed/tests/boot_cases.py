# The decompressor refuses a damaged payload instead of booting it.
import os

from testharness import Case, payload_range


def damaged_payload(ctx):
    """A copy of bootcrate with 64 bytes in the middle of its payload flipped."""
    with open(ctx.path("bootcrate"), "rb") as f:
        data = bytearray(f.read())
    start, end = payload_range(data)
    middle = (start + end) // 2
    for i in range(64):
        data[middle + i] ^= 0x5a
    path = os.path.join(ctx.tmp, "bootcrate-damaged")
    with open(path, "wb") as f:
        f.write(data)
    return path


CASES = [
    Case("boot: damaged payload is refused", image=damaged_payload, stop=r"System halted",
         expect=["Decompressing Omvek... ", "XZ-compressed data is corrupt", " -- System halted"]),
]
