#!/usr/bin/env python3
"""Runs every test of the tree: host unit tests under qemu-i386, the in-kernel
suites of the test build under QEMU, and boot tests of the product image.
Names every failure and ends with the line "N passed, N failed"."""

import glob
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("BUILD", os.path.join(TOP, "build"))
QEMU_RUN = os.path.join(TOP, "scripts", "qemu-run.sh")
SERIAL = "earlyprintk=ttyS0,115200 console=ttyS0,115200"

passed = 0
failed = 0
failures = []


def record(ok, name, detail=""):
    global passed, failed
    if ok:
        passed += 1
    else:
        failed += 1
        failures.append(name)
        print(f"FAILED: {name}")
        if detail:
            print(detail.rstrip())


def host_tests():
    programs = sorted(glob.glob(os.path.join(BUILD, "host-tests", "host_*")))
    if not programs:
        record(False, "host tests: no test programs were built")
    for exe in programs:
        name = os.path.basename(exe)
        start = time.time()
        try:
            proc = subprocess.run(["qemu-i386", exe, "--gtest_color=no"], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=900)
            out = proc.stdout.decode(errors="replace")
            code = proc.returncode
        except subprocess.TimeoutExpired as e:
            out = (e.stdout or b"").decode(errors="replace")
            code = None
        ok_tests = re.findall(r"^\[       OK \] (\S+)", out, re.M)
        bad_tests = re.findall(r"^\[  FAILED  \] (\S+?),?(?: where .*)? \(\d+ ms\)$", out, re.M)
        for t in ok_tests:
            record(True, f"{name}: {t}")
        for t in bad_tests:
            record(False, f"{name}: {t}", failure_context(out, t))
        if code is None:
            record(False, f"{name}: timed out", out[-3000:])
        elif code != 0 and not bad_tests:
            record(False, f"{name}: exited with {code}", out[-3000:])
        print(f"{name}: {len(ok_tests)} passed, {len(bad_tests)} failed ({time.time() - start:.1f} s)")


def failure_context(out, test):
    """The output of one failed GoogleTest case."""
    m = re.search(r"^\[ RUN      \] " + re.escape(test) + r"\n(.*?)^\[  FAILED  \]", out, re.M | re.S)
    return m.group(1)[-3000:] if m else ""


def boot(kernel, append, timeout, stop, initrd=None, mem=None, extra=None):
    """Boots `kernel` and collects its console output until `stop` (a regular
    expression) matches, QEMU exits, or `timeout` seconds pass."""
    env = dict(os.environ, KERNEL=kernel, APPEND=append, BUILD=BUILD)
    if initrd:
        env["INITRD"] = initrd
    if mem:
        env["MEM"] = str(mem)
    if extra:
        env["QEMU_EXTRA"] = extra
    proc = subprocess.Popen([QEMU_RUN], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    out = b""
    deadline = time.time() + timeout
    timed_out = True
    stop_re = re.compile(stop, re.M)
    while time.time() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], 0.2)
        if ready:
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                timed_out = False
                break
            out += chunk
            if stop_re.search(out.decode(errors="replace").replace("\r", "")):
                timed_out = False
                break
        elif proc.poll() is not None:
            timed_out = False
            break
    proc.kill()
    proc.wait()
    return out.decode(errors="replace").replace("\r", ""), timed_out


def kernel_tests():
    image = os.path.join(BUILD, "bootcrate-test")
    if not os.path.exists(image):
        record(False, "in-kernel tests: build/bootcrate-test was not built")
        return
    start = time.time()
    out, timed_out = boot(image, SERIAL + " ktest", 600, r"^\d+ passed, \d+ failed$")
    for line in out.splitlines():
        if line.startswith("FAIL "):
            print(line)
    m = re.search(r"^(\d+) passed, (\d+) failed$", out, re.M)
    if not m:
        why = "timed out" if timed_out else "stopped"
        record(False, f"in-kernel tests: {why} without a summary line", out[-4000:])
        return
    ok, bad = int(m.group(1)), int(m.group(2))
    global passed, failed
    passed += ok
    failed += bad
    for line in out.splitlines():
        if line.startswith("FAIL "):
            failures.append("in-kernel: " + line[5:])
    print(f"in-kernel tests: {ok} passed, {bad} failed ({time.time() - start:.1f} s)")


def expect_in_order(out, expected):
    """The index of the first expected text missing (in order), or None."""
    pos = 0
    for i, text in enumerate(expected):
        found = out.find(text, pos)
        if found < 0:
            return i
        pos = found + len(text)
    return None


def boot_tests():
    image = os.path.join(BUILD, "bootcrate")
    if not os.path.exists(image):
        record(False, "boot tests: build/bootcrate was not built")
        return

    cases = [
        ("boot: serial early console through ttyS0", SERIAL, None),
        ("boot: serial early console at an explicit port", "earlyprintk=serial,0x3f8,115200 quiet", None),
        ("boot: with 1 GiB of memory", SERIAL, 1024),
    ]
    for name, append, mem in cases:
        expected = ["Decompressing Omvek... ", "done.\nBooting the kernel", "Omvek version 6.6.159 (",
                    "Kernel command line: " + append + "\n"]
        out, _ = boot(image, append, 120, r"halting|Kernel panic|PANIC", mem=mem)
        missing = expect_in_order(out, expected)
        record(missing is None, name,
               "" if missing is None else f"missing {expected[missing]!r} in:\n{out[-3000:]}")

    # A damaged payload must be refused, never booted.
    with open(image, "rb") as f:
        data = bytearray(f.read())
    payload_offset, payload_length = struct.unpack_from("<II", data, 0x248)
    start = 0x4000 + payload_offset
    middle = start + payload_length // 2
    for i in range(64):
        data[middle + i] ^= 0x5a
    with tempfile.TemporaryDirectory() as tmp:
        bad = os.path.join(tmp, "bootcrate-damaged")
        with open(bad, "wb") as f:
            f.write(data)
        out, _ = boot(bad, SERIAL, 120, r"System halted")
    missing = expect_in_order(out, ["Decompressing Omvek... ", "XZ-compressed data is corrupt",
                                    " -- System halted"])
    record(missing is None, "boot: damaged payload is refused", "" if missing is None else out[-3000:])


def main():
    t0 = time.time()
    which = sys.argv[1:] or ["host", "kernel", "boot"]
    if "host" in which:
        host_tests()
    if "kernel" in which:
        kernel_tests()
    if "boot" in which:
        boot_tests()
    print(f"Total time {time.time() - t0:.1f} s")
    if failures:
        print("Failures:")
        for f in failures:
            print("  " + f)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
