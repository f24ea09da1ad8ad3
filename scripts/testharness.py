"""What the test runner and the case tables share: the one QEMU capture
routine, the case record of boot and EFI runs, facts read from the build,
and the symbolisation of kernel addresses in failure reports.

A case table is a file */tests/*_cases.py beside the code it tests; it
defines CASES, a list of Case records, and is found by run-tests.py without
being named anywhere."""

import dataclasses
import functools
import os
import re
import select
import shutil
import subprocess
import time
from typing import Callable, Optional, Sequence, Union

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("BUILD", os.path.join(TOP, "build"))

SERIAL = "earlyprintk=ttyS0,115200 console=ttyS0,115200"
# The test build ends a run through QEMU's isa-debug-exit device, which turns
# the byte written into the exit status (byte << 1) | 1.
DEBUG_EXIT = ["-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
EXIT_PASSED, EXIT_FAILED = 1, 3
# Where start-up ends in a product image: the first program's line, or a
# panic (without an initial RAM file system no program can run).
STARTUP_DONE = r"Omvek: /init running|Kernel panic|PANIC"
# The line process 1 logs once start-up is done, before the first program.
STARTED_INIT = "Run /init as init process\n"
KTEST_SUMMARY = re.compile(r"^(?:\[ *\d+\.\d+\] )?(\d+) passed, (\d+) failed$", re.M)
ANSI_ESCAPE = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]")


# --- Running a program under QEMU ------------------------------------------

@dataclasses.dataclass
class Capture:
    out: str                  # console text, firmware screen controls and CRs removed
    code: Optional[int]       # exit status; None when the run was stopped
    timed_out: bool
    seconds: float


# A busy host stretches a run's time-out by the time the run waited for a
# processor, up to this many times the time-out.
LOAD_STRETCH_MAX = 4


def cpu_wait(pid: int) -> float:
    """Seconds the threads of process pid spent ready to run but waiting for
    a processor (the most any one of them waited), or 0 where the host does
    not tell."""
    most = 0
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return 0.0
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                most = max(most, int(f.read().split()[1]))
        except (OSError, ValueError, IndexError):
            continue
    return most / 1e9


def cpu_seconds(pid: int) -> float:
    """The processor time a process (all its threads) has used so far."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def capture(cmd: Sequence[str], timeout: float, stop: Optional[str] = None,
            feed: Optional[tuple] = None, cpu_timeout: Optional[float] = None) -> Capture:
    """Runs cmd (qemu-system-i386 or qemu-i386) and collects its output until
    `stop` (a regular expression) matches, the program exits, or `timeout`
    seconds pass; a run still going then is killed. The time a loaded host
    kept the run waiting for a processor does not count (up to
    LOAD_STRETCH_MAX times the time-out in all), so that a run that passes on
    an idle host passes on a busy one. With cpu_timeout the run also ends once
    the program has used that much processor time: a budget of work that a
    loaded host stretches in wall time but does not use up sooner. feed =
    (text, data): once the output shows text, data is written to the
    program's input (the guest's serial port). feed may also be a list of
    steps (trigger, data) or (trigger, data, seconds), typed one after the
    other like a person at a terminal: each trigger (a text, or a compiled
    regular expression) is looked for in the output since the step before
    was typed, and data goes out that many seconds after it shows."""
    start = time.monotonic()
    steps = list(feed) if isinstance(feed, list) else None
    if steps is not None:
        feed = steps and steps[0]
    typed_at = 0           # the output before this was there when the last step was typed
    due = None             # when the step whose trigger showed is to be typed
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE if feed else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    stop_re = re.compile(stop, re.M) if stop else None
    raw = b""
    hard_deadline = start + timeout * LOAD_STRETCH_MAX
    timed_out = True
    eof = False

    def within_time() -> bool:
        now = time.monotonic()
        if now >= hard_deadline:
            return False
        return now - start < timeout or now - start - cpu_wait(proc.pid) < timeout

    while within_time():
        if cpu_timeout is not None and cpu_seconds(proc.pid) > cpu_timeout:
            break
        ready, _, _ = select.select([proc.stdout], [], [], 0.2)
        if ready:
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                eof = True
                timed_out = False
                break
            raw += chunk
            if steps is not None:
                if feed and due is None and triggered(feed[0], clean(raw[typed_at:])):
                    due = time.monotonic() + (feed[2] if len(feed) > 2 else 0)
            elif feed and feed[0] in clean(recent(raw, len(chunk) + 16384)):
                try:
                    proc.stdin.write(feed[1])
                    proc.stdin.flush()
                except OSError:
                    pass
                feed = None
            if stop_re and stop_re.search(clean(recent(raw, len(chunk) + 16384))):
                timed_out = False
                break
        elif proc.poll() is not None:
            timed_out = False
            break
        if due is not None and time.monotonic() >= due:
            try:
                proc.stdin.write(feed[1])
                proc.stdin.flush()
            except OSError:
                pass
            typed_at, due = len(raw), None
            steps.pop(0)
            feed = steps and steps[0]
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
    raw += proc.stdout.read() or b""
    proc.stdout.close()
    if proc.stdin:
        proc.stdin.close()
    return Capture(clean(raw), code, timed_out, time.monotonic() - start)


def triggered(trigger, text: str) -> bool:
    """Whether text shows a feed step's trigger (a text or a pattern)."""
    if isinstance(trigger, re.Pattern):
        return trigger.search(text) is not None
    return trigger in text


def recent(raw: bytes, size: int) -> bytes:
    """The last whole lines of raw within size bytes: a stop text that ends
    in the newest chunk lies there."""
    if len(raw) <= size:
        return raw
    window = raw[-size:]
    return window[window.find(b"\n") + 1:]


def clean(raw: bytes) -> str:
    return ANSI_ESCAPE.sub("", raw.decode(errors="replace")).replace("\r", "")


def system_qemu(args: Sequence[str], mem: int = 256, smp: int = 1) -> list:
    """The qemu-system-i386 command of every machine the tests start: serial
    console on stdout, no reboot (a reboot ends the run), the exit device."""
    return (["qemu-system-i386", "-m", str(mem), "-smp", str(smp), "-nographic", "-no-reboot",
             "-serial", "mon:stdio"] + DEBUG_EXIT + list(args))


OVMF_CODE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF32_VARS_4M.fd"


def ovmf_args(tmp: str) -> list:
    """QEMU arguments for the 32-bit OVMF firmware: its secure-boot build needs
    SMM and a read-only code flash; the variables go to a private copy."""
    vars_copy = os.path.join(tmp, "OVMF32_VARS.fd")
    shutil.copyfile(OVMF_VARS, vars_copy)
    return ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on",
            "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={OVMF_CODE}",
            "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}", "-net", "none"]


# --- Facts of the build -----------------------------------------------------

@functools.cache
def release() -> str:
    """The kernel release ("6.6.159"), as the build generated it."""
    path = os.path.join(BUILD, "generated", "generated", "compile.h")
    with open(path) as f:
        m = re.search(r'^#define UTS_RELEASE "([^"]*)"', f.read(), re.M)
    if not m:
        raise RuntimeError(f"{path} defines no UTS_RELEASE")
    return m.group(1)


@functools.cache
def setup_header_fields() -> dict:
    """{field: (offset, size)} of the boot protocol's setup header, read from
    the offset checks of include/omvek/bootparam.h and its field types."""
    with open(os.path.join(TOP, "include", "omvek", "bootparam.h")) as f:
        text = f.read()
    body = re.search(r"^struct setup_header \{(.*?)^\}", text, re.M | re.S).group(1)
    sizes = {name: {"u8": 1, "u16": 2, "u32": 4, "u64": 8}[ty]
             for ty, name in re.findall(r"^\s*(u8|u16|u32|u64) (\w+);", body, re.M)}
    return {name: (int(off, 16), sizes[name])
            for name, off in re.findall(r"^BP_CHECK\(hdr\.(\w+), (0x[0-9a-fA-F]+)\);", text, re.M)
            if name in sizes}


def header_field(image: bytes, name: str) -> int:
    off, size = setup_header_fields()[name]
    return int.from_bytes(image[off:off + size], "little")


def setup_size(image: bytes) -> int:
    """Bytes of real-mode set-up code before the protected-mode part."""
    sects = header_field(image, "setup_sects") or 4
    return (sects + 1) * 512


def payload_range(image: bytes) -> tuple:
    """File offsets [start, end) of the compressed kernel inside bootcrate."""
    start = setup_size(image) + header_field(image, "payload_offset")
    return start, start + header_field(image, "payload_length")


# --- Symbolising kernel addresses ------------------------------------------

OOPS_START = re.compile(r"Oops|BUG|WARNING:|Call Trace:|EIP:|Kernel panic|general protection|"
                        r"unable to handle")
OOPS_END = re.compile(r"---\[ end |^\s*$")
HEX_ADDR = re.compile(r"\b(?:0x)?([0-9a-f]{8})\b")


@functools.cache
def text_ranges(elf: str) -> tuple:
    """[start, end) of each executable section of elf."""
    try:
        out = subprocess.run(["readelf", "-SW", elf], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             text=True).stdout
    except OSError:
        return ()
    ranges = []
    for m in re.finditer(r"^\s*\[\s*\d+\]\s+\S+\s+PROGBITS\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+\S+\s+(\S+)",
                         out, re.M):
        addr, size, flags = int(m.group(1), 16), int(m.group(2), 16), m.group(3)
        if "X" in flags and addr:
            ranges.append((addr, addr + size))
    return tuple(ranges)


def symbolise(text: str, elf: str) -> str:
    """`text` with each kernel text address that appears in an oops, warning
    or call trace followed by its function and source line (the kernel has no
    symbol table of its own yet)."""
    ranges = text_ranges(elf) if os.path.exists(elf) else ()
    if not ranges:
        return text
    lines = text.splitlines()
    wanted = {}
    inside = False
    for i, line in enumerate(lines):
        if OOPS_START.search(line):
            inside = True
        elif inside and OOPS_END.search(line):
            inside = False
        if inside:
            for m in HEX_ADDR.finditer(line):
                addr = int(m.group(1), 16)
                if any(lo <= addr < hi for lo, hi in ranges):
                    wanted.setdefault(addr, []).append(i)
    if not wanted:
        return text
    addrs = sorted(wanted)
    proc = subprocess.run(["addr2line", "-f", "-C", "-e", elf] + ["%x" % a for a in addrs],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    answers = proc.stdout.splitlines()
    names = {}
    for k, addr in enumerate(addrs):
        if 2 * k + 1 < len(answers):
            func, where = answers[2 * k], answers[2 * k + 1]
            if func == "??":
                continue
            names[addr] = f"{func} at {os.path.relpath(where, TOP) if where.startswith('/') else where}"
    notes = {}
    for addr, idx in wanted.items():
        for i in idx:
            if addr in names:
                notes.setdefault(i, []).append(f"{addr:08x} = {names[addr]}")
    return "\n".join(line + ("    <- " + "; ".join(dict.fromkeys(notes[i])) if i in notes else "")
                     for i, line in enumerate(lines))


# --- Cases ------------------------------------------------------------------

@dataclasses.dataclass
class Context:
    """What a case's callables get: the build directory and a private
    temporary directory of the run."""
    build: str
    tmp: str

    def path(self, name: str) -> str:
        return os.path.join(self.build, name)


Deferred = Union[str, Callable[[Context], str], None]


@dataclasses.dataclass
class Case:
    """One QEMU run and what its console must show.

    image    "bootcrate", "bootcrate-test", a function of the Context giving a
             path (a doctored copy), or None (the machine boots from `qemu`).
    append   the kernel command line (None: no -append), or a function of
             the Context giving it; mem likewise (MiB).
    expect   texts that must appear, in this order; absent: texts that must not.
    ktest    the run is of the test build with "ktest" on the command line:
             the in-kernel suites must pass (all, or those named in `suites`);
             outside the firmware it runs under -icount shift=0.
    stop     the console text at which the run is complete; ends=True: the
             run must end by itself (QEMU exits), and running into the
             time-out is a failure.
    check    a function of the console text returning why it fails, or None.
    exit     the QEMU exit codes the run must end with, or None for any.
    feed     (text, bytes): once the console shows text, the bytes are typed
             into the guest's serial port; or a list of steps typed one
             after the other (see capture)."""
    name: str
    append: Deferred = SERIAL
    expect: Sequence[str] = ()
    absent: Sequence[str] = ()
    image: Union[str, Callable[[Context], str], None] = "bootcrate"
    mem: Union[int, Callable[[Context], int]] = 256
    cpu: Optional[str] = None
    initrd: Deferred = "initramfs.cpio.gz"
    qemu: Union[Sequence[str], Callable[[Context], Sequence[str]]] = ()
    firmware: Optional[str] = None          # "ovmf": 32-bit UEFI instead of SeaBIOS
    ktest: bool = False
    suites: Optional[Sequence[str]] = None
    stop: Optional[str] = STARTUP_DONE
    ends: bool = False
    check: Optional[Callable[[str], Optional[str]]] = None
    exit: Optional[Sequence[int]] = None
    timeout: float = 120
    group: str = "boot"
    feed: Union[tuple, list, None] = None

    def __post_init__(self):
        if self.ktest:
            if self.image == "bootcrate":
                self.image = "bootcrate-test"
            if isinstance(self.append, str) and "ktest" not in self.append.split():
                self.append += " ktest"
            if isinstance(self.append, str) and self.suites:
                # The test build runs only the suites the case looks at.
                self.append += " ktest_suites=" + ",".join(self.suites)
            if self.stop == STARTUP_DONE:
                # The suites end the run through the exit device.
                self.stop = r"Kernel panic|PANIC"

    def command(self, ctx: Context) -> list:
        args = []
        if self.firmware == "ovmf":
            args += ovmf_args(ctx.tmp)
        image = self.image(ctx) if callable(self.image) else self.image
        if image:
            args += ["-kernel", image if os.path.isabs(image) else ctx.path(image)]
        initrd = self.initrd(ctx) if callable(self.initrd) else self.initrd
        if initrd and image:
            args += ["-initrd", initrd if os.path.isabs(initrd) else ctx.path(initrd)]
        append = self.append(ctx) if callable(self.append) else self.append
        if append is not None and image:
            args += ["-append", append]
        if self.cpu:
            args += ["-cpu", self.cpu]
        args += list(self.qemu(ctx) if callable(self.qemu) else self.qemu)
        if self.ktest and not self.firmware and "-icount" not in args:
            # The suites time the processor's clocks against each other;
            # counting instructions keeps a loaded host out of the figures.
            args += ["-icount", "shift=0,sleep=off"]
        return system_qemu(args, mem=self.mem(ctx) if callable(self.mem) else self.mem)

    def elf(self, ctx: Context) -> str:
        """The kernbody whose addresses the console shows."""
        test = self.ktest or self.image != "bootcrate"
        return ctx.path("kernbody-test" if test else "kernbody")

    def judge(self, run: Capture) -> Optional[str]:
        """Why the run fails the case, or None."""
        out = run.out
        pos = 0
        for text in self.expect:
            found = out.find(text, pos)
            if found < 0:
                return f"missing {text!r}"
            pos = found + len(text)
        for text in self.absent:
            if text in out:
                return f"unexpected {text!r}"
        if self.ktest:
            why = ktest_verdict(out, self.suites)
            if why:
                return why
        if self.check:
            why = self.check(out)
            if why:
                return why
        if self.exit is not None and run.code not in self.exit:
            return f"exit code {run.code}, expected {' or '.join(map(str, self.exit))}"
        if self.ends and run.timed_out:
            return f"the run did not end within {self.timeout:.0f} s"
        return None


# A run of the test build that ends by itself: a panic reboots (QEMU runs
# with -no-reboot, so that ends it) or the suites end it through the exit
# device.
EndingCase = functools.partial(Case, image="bootcrate-test", stop=None, ends=True)
# A run under the 32-bit UEFI firmware.
EfiCase = functools.partial(Case, firmware="ovmf", group="efi", image="bootcrate-test")


def ktest_failures(out: str) -> list:
    return [line[5:] for line in without_stamps(out).splitlines() if line.startswith("FAIL ")]


def ktest_verdict(out: str, suites: Optional[Sequence[str]]) -> Optional[str]:
    """None when the in-kernel suites (all, or the named ones) reported and
    passed, else why not."""
    text = without_stamps(out)
    if suites is None:
        m = KTEST_SUMMARY.search(text)
        if not m:
            return "the in-kernel suites did not report"
        bad = ktest_failures(text)
        if m.group(2) != "0" or bad:
            return "in-kernel failures: " + "; ".join(bad)
        return None
    bad = [line for line in ktest_failures(text) if line.split(".")[0] in suites]
    if bad:
        return "in-kernel failures: " + "; ".join(bad)
    silent = [s for s in suites if not re.search(r"^ktest: %s: \d+ passed, 0 failed" % re.escape(s),
                                                 text, re.M)]
    if silent:
        return f"suites not reporting a pass: {', '.join(silent)}"
    return None


def without_stamps(out: str) -> str:
    """The console text with the log's time stamps taken off each line."""
    return re.sub(r"^\[ *\d+\.\d+\] ", "", out, flags=re.M)
