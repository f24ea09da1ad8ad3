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
import zlib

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


def without_stamps(out):
    """The console text with the log's time stamps taken off each line."""
    return re.sub(r"^\[ *\d+\.\d+\] ", "", out, flags=re.M)


def kernel_tests():
    image = os.path.join(BUILD, "bootcrate-test")
    if not os.path.exists(image):
        record(False, "in-kernel tests: build/bootcrate-test was not built")
        return
    start = time.time()
    out, timed_out = boot(image, SERIAL + " ktest", 600, r"^(\[ *\d+\.\d+\] )?\d+ passed, \d+ failed$")
    out = without_stamps(out)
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

    # Memory set-up: zone ranges and memory ranges that follow QEMU's e820
    # map (RAM up to 639 KiB and from 1 MiB to the top 128 KiB below the
    # memory size; page 0 and 640 KiB - 1 MiB are not RAM), the zonelist
    # line and the memory line; 2 GiB has a HighMem zone.
    mem_cases = [
        (256, "0x000000000ffdffff", "  HighMem  empty\n", 261624, False),
        (1024, "0x0000000037ffffff", "  HighMem  [mem 0x0000000038000000-0x000000003ffdffff]\n", 1048056,
         True),
        (2048, "0x0000000037ffffff", "  HighMem  [mem 0x0000000038000000-0x000000007ffdffff]\n", 2096632,
         True),
    ]
    for mem, normal_end, highmem, present_k, has_high in mem_cases:
        ram_end = "0x%016x" % (mem * 1024 * 1024 - 0x20000 - 1)
        expected = ["Zone ranges:\n", "  DMA      [mem 0x0000000000001000-0x0000000000ffffff]\n",
                    f"  Normal   [mem 0x0000000001000000-{normal_end}]\n", highmem,
                    "Movable zone start for each node\n", "Early memory node ranges\n",
                    "  node   0: [mem 0x0000000000001000-0x000000000009efff]\n",
                    f"  node   0: [mem 0x0000000000100000-{ram_end}]\n",
                    f"Initmem setup node 0 [mem 0x0000000000001000-{ram_end}]\n",
                    "On node 0, zone DMA: 1 pages in unavailable ranges",
                    "On node 0, zone DMA: 97 pages in unavailable ranges",
                    "Built 1 zonelists, mobility grouping on.  Total pages: ",
                    "mem auto-init: stack:off, heap alloc:off, heap free:off\n", "Memory: "]
        out, _ = boot(image, SERIAL, 120, r"halting|Kernel panic|PANIC", mem=mem)
        missing = expect_in_order(out, expected)
        m = re.search(r"Memory: (\d+)K/(\d+)K available \(\d+K kernel code, \d+K rwdata, \d+K rodata, "
                      r"\d+K init, \d+K bss, (\d+)K reserved, 0K cma-reserved, (\d+)K highmem\)\n", out)
        detail = ""
        if missing is not None:
            detail = f"missing {expected[missing]!r} in:\n{out[-3000:]}"
        elif not m or int(m.group(2)) != present_k or (int(m.group(4)) > 0) != has_high:
            detail = f"memory line does not match {present_k}K present:\n{out[-3000:]}"
        elif "halting" not in out:
            detail = f"start-up did not finish:\n{out[-3000:]}"
        record(not detail, f"boot: memory set-up with -m {mem}", detail)

    # The memory suites again with a HighMem zone: high pages are taken,
    # cleared through temporary mappings, and merged back like the others.
    test_image = os.path.join(BUILD, "bootcrate-test")
    if os.path.exists(test_image):
        out, _ = boot(test_image, SERIAL + " ktest", 120,
                      r"^(\[ *\d+\.\d+\] )?\d+ passed, \d+ failed$|Kernel panic|PANIC", mem=2048)
        suites = ["page_alloc", "page_alloc_bench", "vmstat", "memblock", "spinlock", "e820"]
        bad = [s for s in suites if not re.search(r"ktest: %s: \d+ passed, 0 failed" % s, out)]
        record(not bad, "boot: memory suites with a HighMem zone (-m 2048)",
               "" if not bad else "\n".join(l for l in out.splitlines() if l.startswith("FAIL "))
               + f"\nsuites not passing: {bad}\n" + out[-3000:])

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

    # Processor identification: the exact lines for QEMU's models, and the
    # capability options of the command line.
    tlb0 = ["Last level iTLB entries: 4KB 0, 2MB 0, 4MB 0\n",
            "Last level dTLB entries: 4KB 0, 2MB 0, 4MB 0, 1GB 0\n"]
    umip = "x86/cpu: User Mode Instruction Prevention (UMIP) activated\n"
    max_cpu0 = "smpboot: CPU0: AMD QEMU TCG CPU version 2.5+ (family: 0x6, model: 0x6, stepping: 0x3)\n"
    cpu_cases = [
        ("boot: identifies -cpu qemu32", "qemu32", SERIAL,
         tlb0 + ["smpboot: CPU0: Intel QEMU Virtual CPU version 2.5+ (family: 0x6, model: 0x6, stepping: 0x3)\n"],
         [umip]),
        ("boot: identifies -cpu max", "max", SERIAL, [umip] + tlb0 + [max_cpu0], []),
        ("boot: identifies -cpu max,-hypervisor", "max,-hypervisor", SERIAL, [umip] + tlb0 + [max_cpu0], []),
        ("boot: AMD TLB sizes of -cpu phenom", "phenom", SERIAL,
         ["Last level iTLB entries: 4KB 512, 2MB 255, 4MB 127\n",
          "Last level dTLB entries: 4KB 512, 2MB 255, 4MB 127, 1GB 0\n",
          "smpboot: CPU0: AMD Phenom(tm) 9550 Quad-Core Processor (family: 0x10, model: 0x2, stepping: 0x3)\n"],
         [umip]),
        ("boot: legacy model name of -cpu pentium3", "pentium3", SERIAL,
         tlb0 + ["smpboot: CPU0: Intel Pentium III (Katmai) (family: 0x6, model: 0x7, stepping: 0x3)\n"], []),
        ("boot: capability options", "max", SERIAL + " clearcpuid=704,sse,foo,100,avx2 no387 nofsgsbase",
         ["Option 'no387' required CONFIG_MATH_EMULATION enabled.\n",
          "Clearing CPUID bits: sse (unknown: foo) 3:4 avx2\n",
          "FSGSBASE disabled via kernel command line\n", umip, max_cpu0], []),
        ("boot: clearcpuid with nothing known", "qemu32", SERIAL + " clearcpuid=,bogus,99999",
         ["Clearing CPUID bits: (unknown: ) (unknown: bogus)\n"], []),
    ]
    for name, cpu, append, expected, absent in cpu_cases:
        out, _ = boot(image, append, 60, r"halting|Kernel panic|PANIC", extra="-cpu " + cpu)
        missing = expect_in_order(out, expected)
        unwanted = [text for text in absent if text in out]
        detail = ""
        if missing is not None:
            detail = f"missing {expected[missing]!r} in:\n{out[-3000:]}"
        elif unwanted:
            detail = f"unexpected {unwanted[0]!r} in:\n{out[-3000:]}"
        record(missing is None and not unwanted, name, detail)

    # TSC calibration: QEMU's TSC counts at the build machine's TSC rate, so
    # the detected frequency must be within 5 % of the host's ("cpu MHz" of
    # /proc/cpuinfo), with one processor and with four; the local APIC is
    # switched to the "default" driver and start-up ends as before.
    host_mhz = None
    try:
        with open("/proc/cpuinfo") as f:
            m = re.search(r"^cpu MHz\s*:\s*([0-9.]+)", f.read(), re.M)
            host_mhz = float(m.group(1)) if m else None
    except OSError:
        pass
    for name, extra in [("boot: TSC frequency agrees with the host's (-smp 1)", None),
                        ("boot: TSC frequency agrees with the host's (-smp 4)", "-smp 4")]:
        out, _ = boot(image, SERIAL, 60, r"halting|Kernel panic|PANIC", extra=extra)
        m = re.search(r"tsc: Detected (\d+)\.(\d{3}) MHz processor\n", out)
        mhz = int(m.group(1)) + int(m.group(2)) / 1000 if m else None
        ok = (mhz is not None and host_mhz is not None and abs(mhz - host_mhz) <= 0.05 * host_mhz
              and "APIC: Switched APIC routing to: default\n" in out
              and "Nothing to run as init yet: halting" in out)
        record(ok, name, "" if ok else f"host {host_mhz} MHz, detected {mhz} in:\n{out[-3000:]}")

    # TSC options: "tsc_early_khz=" overrides the early rate; "tsc=nowatchdog"
    # after "tsc=watchdog" says so; marking the TSC unstable logs once.
    tsc_option_cases = [
        ("boot: tsc_early_khz= sets the TSC rate", SERIAL + " tsc_early_khz=1234567",
         ["tsc: Detected 1234.567 MHz processor\n"], ["tsc: Unable to calibrate", "Marking TSC unstable"]),
        ("boot: tsc= and notsc options", SERIAL + " tsc=watchdog tsc=nowatchdog tsc=unstable notsc",
         ["tsc: tsc_setup: Overriding earlier tsc=watchdog with tsc=nowatchdog\n",
          "tsc: Marking TSC unstable due to boot parameter\n", "tsc: Detected "],
         ["boot parameter notsc", "TSCs unsynchronized", "Malformed option"]),
    ]
    for name, append, expected, absent in tsc_option_cases:
        out, _ = boot(image, append, 60, r"halting|Kernel panic|PANIC")
        missing = expect_in_order(out, expected)
        unwanted = [text for text in absent if text in out]
        detail = ""
        if missing is not None:
            detail = f"missing {expected[missing]!r} in:\n{out[-3000:]}"
        elif unwanted:
            detail = f"unexpected {unwanted[0]!r} in:\n{out[-3000:]}"
        record(missing is None and not unwanted, name, detail)

    # The options' effects, checked by the in-kernel suites of the test build.
    test_image = os.path.join(BUILD, "bootcrate-test")
    if os.path.exists(test_image):
        append = SERIAL + " ktest clearcpuid=sse,100 noxsave nofsgsbase"
        out, _ = boot(test_image, append, 120, r"^\d+ passed, \d+ failed$|Kernel panic|PANIC", extra="-cpu max")
        m = re.search(r"^(\d+) passed, (\d+) failed$", out, re.M)
        ok = m is not None and m.group(2) == "0" and "Clearing CPUID bits: sse 3:4\n" in out
        record(ok, "boot: capability options take effect (in-kernel suites)",
               "" if ok else "\n".join(l for l in out.splitlines() if l.startswith("FAIL ")) + out[-3000:])


    # The kernel log and panic. The test build panics on request
    # ("ktest_panic=") once start-up is done, after logging a continued line
    # and a line longer than a record; "panic=" then reboots (QEMU runs with
    # -no-reboot, so a reboot ends the run) or halts.
    log_image = os.path.join(BUILD, "bootcrate-test")
    if not os.path.exists(log_image):
        record(False, "boot tests: build/bootcrate-test was not built")
        return
    forced = "Kernel panic - not syncing: ktest_panic: panic number=0 name=(none) list=0,0 (0)\n"
    log_cases = [
        # name, command line, expected in order, absent, whether the run ends by itself
        ("boot: log replayed to the boot console, lines joined and cut, module parameters, panic=-1",
         SERIAL + ' ktest_panic=panic panic=-1 ktest_param.number=42 ktest_param.name="a b" '
         "ktest_param.list=3,4",
         ["Omvek version 6.6.159 (", "printk: bootconsole [earlyser0] enabled\n", "Kernel command line: ",
          "] ktest_panic: cont joined\n", "] " + "x" * 1023 + "\n",
          "Kernel panic - not syncing: ktest_panic: panic number=42 name=a b list=3,4 (2)\n"],
         ["x" * 1024, "Rebooting in", "---[ end Kernel panic"], True),
        ("boot: panic=1 reboots after a second", SERIAL + " ktest_panic=panic panic=1",
         [forced, "Rebooting in 1 seconds..\n"], ["---[ end Kernel panic"], True),
        ("boot: panic=0 halts after the end marker", SERIAL + " ktest_panic=panic panic=0",
         [forced, "---[ end Kernel panic - not syncing: " + forced[len("Kernel panic - not syncing: "):-1]
          + " ]---"], ["Rebooting in"], False),
        ("boot: an oops panics", SERIAL + " ktest_panic=oops panic=-1",
         ["Kernel panic - not syncing: Fatal exception\n"], [], True),
        ("boot: panic_on_warn", SERIAL + " ktest_panic=warn panic_on_warn=1 panic=-1",
         ["------------[ cut here ]------------\n", "ktest_panic: warning\n", "WARNING: CPU: 0 PID: 0 at ",
          "Kernel panic - not syncing: kernel: panic_on_warn set ...\n"], [], True),
        ("boot: panic_on_taint", SERIAL + " panic_on_taint=0x200 ktest_panic=warn panic=-1",
         ["panic_on_taint: bitmask=0x200 nousertaint_mode=disabled\n", "WARNING: CPU: 0 PID: 0 at ",
          "---[ end trace 0000000000000000 ]---\n", "Kernel panic - not syncing: panic_on_taint set ...\n"],
         [], True),
        ("boot: taint letters", SERIAL + " ktest_panic=taint panic=-1",
         ["ktest_panic: Tainted: G        W  O      \n", "Kernel panic - not syncing: ktest_panic: taint "],
         [], True),
        ("boot: loglevel= keeps lower-priority messages off the console",
         "loglevel=1 " + SERIAL + " ktest_panic=panic panic=-1",
         [forced], ["Omvek version", "bootconsole", "Kernel command line", "cont joined"], True),
        ("boot: ignore_loglevel", "ignore_loglevel loglevel=1 " + SERIAL + " ktest_panic=panic panic=-1",
         ["Omvek version 6.6.159 (", "printk: debug: ignoring loglevel setting.\n", "Kernel command line: ",
          "ktest_panic: cont joined\n", forced], [], True),
        ("boot: printk.time=0", SERIAL + " printk.time=0 ktest_panic=panic panic=-1",
         ["] Kernel command line: ", "\nktest_panic: cont joined\n", "\n" + forced], [], True),
        ("boot: earlyprintk= with keep registers a real console",
         "earlyprintk=ttyS0,115200,keep ktest_panic=panic panic=-1",
         ["Omvek version 6.6.159 (", "printk: console [earlyser0] enabled\n", forced], ["bootconsole"], True),
        ("boot: a static-call trampoline with a broken signature stops the kernel",
         SERIAL + " ktest_static_call=badsig panic=-1",
         ["trampoline signature fail\n", "Kernel BUG at ", "Kernel panic - not syncing: Fatal exception\n"],
         [], True),
        ("boot: a static-call trampoline with an unknown instruction stops the kernel",
         SERIAL + " ktest_static_call=badop panic=-1",
         ["unexpected static_call insn opcode 0x90 at ", "Kernel BUG at ",
          "Kernel panic - not syncing: Fatal exception\n"], ["trampoline signature fail"], True),
        ("boot: debug-alternative logs each patched site and the tidied NOPs",
         SERIAL + " debug-alternative=1 loglevel=8 ktest_panic=panic panic=-1",
         ["SMP alternatives: alt table ", "SMP alternatives: feat: 3*32+21, old: (", " len: 13), repl: (",
          ", len: 13)\n", ":   old_insn: 90 90 90 90 90 90 90 90 90 90 90 90 90\n", ":   rpl_insn: 68 ",
          ": final_insn: 68 ", "SMP alternatives: ", ": [0:3) optimized NOPs: 8d 76 00\n",
          "Freeing SMP alternatives memory: 4K\n", forced],
         ["alternatives relocation self-test", "SMP alternatives: locks "], True),
        ("boot: noreplace-smp keeps the lock prefixes (in-kernel suite)",
         SERIAL + " noreplace-smp ktest",
         ["Kernel command line: ", "Freeing SMP alternatives memory: 4K\n", "ktest: alternative: "],
         ["FAIL alternative.", "SMP alternatives: switching to SMP code"], True),
        ("boot: an alternative longer than its site stops the kernel",
         SERIAL + " ktest_alt=longrepl panic=-1",
         ["Kernel BUG at ", "Kernel panic - not syncing: Fatal exception\n"], ["ktest_alt: site overrun"], True),
    ]
    for name, append, expected, absent, ends in log_cases:
        out, timed_out = boot(log_image, append, 30, r"(?!)" if ends else r"---\[ end Kernel panic.*\]---$")
        missing = expect_in_order(out, expected)
        unwanted = [text for text in absent if text in out]
        detail = ""
        if missing is not None:
            detail = f"missing {expected[missing]!r} in:\n{out[-3000:]}"
        elif unwanted:
            detail = f"unexpected {unwanted[0]!r} in:\n{out[-3000:]}"
        elif timed_out:
            detail = "the run did not end:\n" + out[-3000:]
        record(missing is None and not unwanted and not timed_out, name, detail)


OVMF_CODE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF32_VARS_4M.fd"
ANSI_ESCAPE = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]")


def ovmf_args(tmp):
    """QEMU arguments for the 32-bit OVMF firmware: its secure-boot build needs
    SMM and a read-only code flash; the variables go to a private copy."""
    vars_copy = os.path.join(tmp, "OVMF32_VARS.fd")
    shutil.copyfile(OVMF_VARS, vars_copy)
    return ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on",
            "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={OVMF_CODE}",
            "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}", "-net", "none"]


def run_qemu(args, timeout, stop):
    """Runs qemu-system-i386 with args and collects its console output (the
    firmware's screen controls removed) until `stop` matches, QEMU exits, or
    `timeout` seconds pass. Returns the output and QEMU's exit code (None
    when it was stopped)."""
    cmd = ["qemu-system-i386", "-m", "256", "-nographic", "-no-reboot", "-serial", "mon:stdio",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"] + args
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    out = b""
    text = ""
    deadline = time.time() + timeout
    stop_re = re.compile(stop, re.M)
    eof = False
    while time.time() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], 0.2)
        if ready:
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                eof = True
                break
            out += chunk
            text = ANSI_ESCAPE.sub("", out.decode(errors="replace")).replace("\r", "")
            if stop_re.search(text):
                break
        elif proc.poll() is not None:
            break
    code = proc.poll()
    if code is None and eof:
        # QEMU closes its output a moment before it can be reaped.
        try:
            code = proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            code = None
    if code is None:
        proc.kill()
    proc.wait()
    out += proc.stdout.read() or b""
    text = ANSI_ESCAPE.sub("", out.decode(errors="replace")).replace("\r", "")
    return text, code


def efi_suite_result(out):
    """None when the in-kernel efi_boot suite ran and passed, else why not."""
    bad = [line for line in out.splitlines() if line.startswith("FAIL efi_boot.")]
    if bad:
        return "\n".join(bad)
    if not re.search(r"ktest: efi_boot: \d+ passed, 0 failed", out):
        return "the efi_boot suite did not report"
    return None


def efi_tests():
    """bootcrate as a UEFI application under the 32-bit OVMF firmware: started
    by QEMU's kernel loader through the PE entry, through the hand-over entry
    (an image without PE header), from a FAT disk by the boot manager, and
    failing cleanly on a missing initrd file."""
    image = os.path.join(BUILD, "bootcrate-test")
    initrd = os.path.join(BUILD, "initramfs.cpio.gz")
    for path in (image, initrd, OVMF_CODE, OVMF_VARS):
        if not os.path.exists(path):
            record(False, f"efi tests: {path} is missing")
            return
    with open(initrd, "rb") as f:
        rd = f.read()
    expect_rd = f"efi_boot_ktest.initrd={len(rd):x},{zlib.crc32(rd):x}"
    done = r"^\d+ passed, \d+ failed$|PANIC|Kernel panic"

    with tempfile.TemporaryDirectory() as tmp:
        start = time.time()
        # PE entry: QEMU's kernel loader appends the initrd's file name to
        # the load options and offers the initrd through load-file-2.
        append = f"{SERIAL} ktest efi_boot_ktest.fb efi_boot_ktest.loader=21 {expect_rd}"
        out, _ = run_qemu(ovmf_args(tmp) + ["-kernel", image, "-initrd", initrd, "-append", append],
                          120, done)
        expected = ["Parsing ELF... ",
                    "EFI stub: Loaded initrd from OMVEK_EFI_INITRD_MEDIA_GUID device path\n",
                    "Omvek version 6.6.159 (", "Kernel command line: " + append + " initrd=initrd\n"]
        missing = expect_in_order(out, expected)
        why = f"missing {expected[missing]!r}" if missing is not None else efi_suite_result(out)
        record(why is None, "efi: PE entry through the firmware's kernel loader",
               "" if why is None else f"{why} in:\n{out[-3000:]}")

        # Hand-over entry: without "MZ" the loader falls back to it with a
        # record of its own.
        with open(image, "rb") as f:
            data = bytearray(f.read())
        data[0:2] = b"XX"
        no_pe = os.path.join(tmp, "bootcrate-no-pe")
        with open(no_pe, "wb") as f:
            f.write(data)
        append = f"{SERIAL} ktest efi_boot_ktest.fb {expect_rd}"
        out, _ = run_qemu(ovmf_args(tmp) + ["-kernel", no_pe, "-initrd", initrd, "-append", append],
                          120, done)
        expected = ["Parsing ELF... ", "Kernel command line: " + append + "\n"]
        missing = expect_in_order(out, expected)
        why = f"missing {expected[missing]!r}" if missing is not None else efi_suite_result(out)
        record(why is None, "efi: hand-over entry of a loader-filled record",
               "" if why is None else f"{why} in:\n{out[-3000:]}")

        # The boot manager starts \EFI\BOOT\BOOTIA32.EFI from a FAT disk; with
        # no command line there is no console, so the test image's exit
        # through the debug-exit device (status 1 or 3) shows that kernbody
        # ran its suites.
        disk = os.path.join(tmp, "esp.img")
        steps = [["mkfs.fat", "-C", "-n", "OMVEK", disk, "8192"],
                 ["mmd", "-i", disk, "::/EFI", "::/EFI/BOOT"],
                 ["mcopy", "-i", disk, image, "::/EFI/BOOT/BOOTIA32.EFI"]]
        for step in steps:
            proc = subprocess.run(step, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)
            if proc.returncode:
                record(False, "efi: FAT disk image", proc.stdout.decode(errors="replace"))
                break
        else:
            out, code = run_qemu(ovmf_args(tmp) + ["-drive", f"file={disk},format=raw,if=virtio"],
                                 120, r"PANIC|EFI stub: ERROR")
            ok = code in (1, 3) and "Parsing ELF... " in out
            record(ok, "efi: boots from a FAT disk as \\EFI\\BOOT\\BOOTIA32.EFI",
                   "" if ok else f"exit code {code} in:\n{out[-3000:]}")

        # A missing initrd file fails the stub with its messages, and the
        # image exits instead of starting kernbody.
        append = SERIAL + " initrd=\\nothere.img"
        out, _ = run_qemu(ovmf_args(tmp) + ["-kernel", image, "-append", append], 120,
                          r"efi_stub_entry\(\) failed!\n|Omvek version")
        expected = ["EFI stub: ERROR: Failed to open file: nothere.img\n",
                    "EFI stub: ERROR: Failed to load initrd: 0x8000000e\n",
                    "EFI stub: ERROR: efi_stub_entry() failed!\n"]
        missing = expect_in_order(out, expected)
        ok = missing is None and "Omvek version" not in out
        record(ok, "efi: a missing initrd file fails the boot cleanly", "" if ok else out[-3000:])
        print(f"efi tests: {time.time() - start:.1f} s")


def main():
    t0 = time.time()
    which = sys.argv[1:] or ["host", "kernel", "boot", "efi"]
    if "host" in which:
        host_tests()
    if "kernel" in which:
        kernel_tests()
    if "boot" in which:
        boot_tests()
    if "efi" in which:
        efi_tests()
    print(f"Total time {time.time() - t0:.1f} s")
    if failures:
        print("Failures:")
        for f in failures:
            print("  " + f)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
