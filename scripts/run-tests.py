#!/usr/bin/env python3
"""Runs the tests of the tree in groups: the host programs under qemu-i386,
the in-kernel suites of the test build, the user programs (usr/tests/, run
by the test /init from the test initial RAM file system), the boot cases and the EFI cases (tables
*/tests/*_cases.py beside the code they test, found by glob).
Independent runs go in parallel, one per available core. Every failure is
named; the last line is "N passed, N failed".

    run-tests.py [host|kernel|user|boot|efi|source ...] [-k TEXT]

-k keeps the boot and EFI cases whose name contains TEXT."""

import argparse
import concurrent.futures
import glob
import importlib.util
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # no caches beside the case tables
import testharness as th  # noqa: E402

GROUPS = {"host": "host programs", "kernel": "in-kernel suites", "user": "user programs", "boot": "boot cases",
          "efi": "EFI cases", "source": "source checks"}
HOST_TIMEOUT = 900
KTEST_TIMEOUT = 1200
USER_TIMEOUT = 300
DETAIL_TAIL = 3000


class Group:
    def __init__(self, key):
        self.title = GROUPS[key]
        self.jobs = 0
        self.passed = self.failed = 0
        self.counts = {}       # further counts for the group's line, by label
        self.start = None
        self.end = None


class Report:
    """Counts and failure names of the whole run; prints as results come in
    from the worker threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.groups = {}
        self.failures = []
        self.infos = []

    def group(self, key):
        return self.groups.setdefault(key, Group(key))

    def record(self, key, ok, name, detail=""):
        with self.lock:
            g = self.group(key)
            if ok:
                g.passed += 1
                return
            g.failed += 1
            self.failures.append(name)
            print(f"FAILED: {name}")
            if detail:
                print(detail.rstrip())
            sys.stdout.flush()

    def count(self, key, passed, failed, names=(), label=None, n=1):
        """Counts a batch (a whole program or kernel run) at once, and n more
        of `label` for the group's line."""
        with self.lock:
            g = self.group(key)
            g.passed += passed
            g.failed += failed
            self.failures.extend(names)
            if label:
                g.counts[label] = g.counts.get(label, 0) + n

    def info(self, text):
        with self.lock:
            self.infos.append(text)

    def job_started(self, key):
        with self.lock:
            g = self.group(key)
            if g.start is None:
                g.start = time.monotonic()

    def job_done(self, key):
        with self.lock:
            g = self.group(key)
            g.jobs -= 1
            if g.jobs == 0:
                g.end = time.monotonic()
                notes = "".join(f", {n} {label}" for label, n in g.counts.items())
                print(f"{g.title}: {g.passed} passed, {g.failed} failed{notes} "
                      f"({g.end - g.start:.1f} s)")
                sys.stdout.flush()

    @property
    def passed(self):
        return sum(g.passed for g in self.groups.values())

    @property
    def failed(self):
        return sum(g.failed for g in self.groups.values())


def tail(text, size=DETAIL_TAIL):
    return text[-size:]


# --- Host programs ----------------------------------------------------------

SOURCE_CHECKS = [
    # (script and arguments, what the check holds)
    (["check-decls.py"], "declarations only in headers"),
    (["standins.py", "--check"], "no stand-in waits for an owner that has landed"),
    (["syscalls.py"], "every system-call handler in the tree is wired to its row"),
]


def source_jobs(report):
    """Rules of the tree that no compiler checks: every declaration lives in
    its owner's header, no stand-in outlives its owner, no handler misses
    its system-call row."""
    def check(args, title):
        proc = subprocess.run([sys.executable, os.path.join(th.TOP, "scripts", args[0])] + args[1:],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        report.record("source", proc.returncode == 0, "source: " + title,
                      "" if proc.returncode == 0 else tail(proc.stdout))
    return [lambda a=args, t=title: check(a, t) for args, title in SOURCE_CHECKS]


def host_jobs(report):
    programs = sorted(glob.glob(os.path.join(th.BUILD, "host-tests", "host_*")))
    if not programs:
        return [lambda: report.record("host", False, "host programs: none were built")]
    return [lambda exe=exe: host_program(report, exe) for exe in programs]


def host_program(report, exe):
    name = os.path.basename(exe)
    run = th.capture(["qemu-i386", exe, "--gtest_color=no"], HOST_TIMEOUT)
    out = run.out
    ok_tests = re.findall(r"^\[       OK \] (\S+)", out, re.M)
    bad_tests = re.findall(r"^\[  FAILED  \] (\S+?),?(?: where .*)? \(\d+ ms\)$", out, re.M)
    if (run.code == 0 and not ok_tests and not bad_tests
            and re.search(r"^\[==========\] 0 tests from 0 test suites ran", out, re.M)
            and "DISABLED TEST" in out):
        return  # only disabled benchmarks: not a test program
    report.count("host", len(ok_tests), 0, label="programs")
    for t in bad_tests:
        report.record("host", False, f"{name}: {t}", gtest_context(out, t))
    if run.timed_out:
        report.record("host", False, f"{name}: timed out after {HOST_TIMEOUT} s", tail(out))
    elif run.code != 0 and not bad_tests:
        report.record("host", False, f"{name}: exited with {run.code}", tail(out))


def gtest_context(out, test):
    """The output of one failed GoogleTest case."""
    m = re.search(r"^\[ RUN      \] " + re.escape(test) + r"\n(.*?)^\[  FAILED  \]", out, re.M | re.S)
    return tail(m.group(1)) if m else ""


# --- In-kernel suites ----------------------------------------------------------

# The in-kernel suites run in several boots at once, each with a share of
# the suites: the group ends sooner, and a hang hides only its own share.
KTEST_SHARDS = 4
# What a share may cost: QEMU's processor time (it runs the guest's one
# processor, so this counts the work done whatever the host's load), and a
# wall-clock limit far above it that catches a guest idling forever.
KTEST_CPU_TIMEOUT = 300
KTEST_COSTS = "ktest-costs.json"


def ktest_suite_names(elf):
    """The suites of the test build in the order they run (their records'
    order in the section), or None when it cannot be read."""
    try:
        out = subprocess.run(["nm", "-n", "-C", elf], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             check=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    names = re.findall(r"^[0-9a-f]+ [dDrR] .*__ktest_suite_(\w+)$", out, re.M)
    return names or None


def ktest_costs():
    """Guest microseconds (thousands of instructions under -icount
    shift=0) each suite took in the last run, from the build directory."""
    try:
        with open(os.path.join(th.BUILD, KTEST_COSTS)) as f:
            return {str(k): float(v) for k, v in json.load(f).items()}
    except (OSError, ValueError, AttributeError):
        return {}


def ktest_save_costs(costs):
    merged = ktest_costs()
    merged.update(costs)
    path = os.path.join(th.BUILD, KTEST_COSTS)
    try:
        with open(path + ".tmp", "w") as f:
            json.dump(merged, f, indent=0, sort_keys=True)
        os.replace(path + ".tmp", path)
    except OSError:
        pass


def ktest_shards(names, costs, n):
    """The suites in n runs of consecutive suites of about equal cost. Each
    share keeps the running order, so a suite follows the same suites as in
    a single boot except at the start of a share."""
    known = [c for c in costs.values() if c > 0]
    guess = sum(known) / len(known) if known else 1.0
    cost = [costs.get(name, guess) for name in names]
    target = sum(cost) / max(1, n)
    shares, share, spent = [], [], 0.0
    for name, c in zip(names, cost):
        # Cut before a suite when that lands nearer the target than after it.
        if share and len(shares) < n - 1 and spent + c / 2 > target * (len(shares) + 1):
            shares.append(share)
            share = []
        share.append(name)
        spent += c
    shares.append(share)
    return shares


def ktest_timings(out):
    """Guest microseconds per suite, from the suites' lines."""
    return {m.group(1): float(m.group(2))
            for m in re.finditer(r"^ktest: (\w+): \d+ passed.* \((\d+) us\)$", out, re.M)}


def kernel_jobs(report):
    ctx = th.Context(th.BUILD, "")
    names = ktest_suite_names(ctx.path("kernbody-test"))
    if not names:
        # Without the suite list, one boot runs them all.
        return [lambda: kernel_suites(report, None, 1)]
    shards = ktest_shards(names, ktest_costs(), KTEST_SHARDS)
    return [lambda sh=sh, i=i: kernel_suites(report, sh, i + 1) for i, sh in enumerate(shards)]


def kernel_suites(report, suites, number):
    ctx = th.Context(th.BUILD, "")
    # A ktest case runs every suite under -icount shift=0: the guest's time
    # stamp counter counts executed instructions, so the benchmarks' figures
    # do not depend on the host's load.
    # Suites that look for start-up lines need them still in the log after
    # every earlier suite has printed its own.
    title = f"in-kernel suites, share {number}" if suites else "in-kernel suites"
    # QEMU's "edu" device is the PCI suite's function to bind.
    case = th.Case(title, th.SERIAL + " log_buf_len=1M", ktest=True, suites=suites,
                   qemu=["-device", "edu"], timeout=KTEST_TIMEOUT)
    elf = case.elf(ctx)
    if not os.path.exists(ctx.path(case.image)):
        report.record("kernel", False, f"{title}: build/bootcrate-test was not built")
        return
    run = th.capture(case.command(ctx), case.timeout, case.stop, cpu_timeout=KTEST_CPU_TIMEOUT)
    out = th.without_stamps(run.out)
    ktest_save_costs(ktest_timings(out))
    for m in re.finditer(r"^BENCH (\S+): (.*)$", out, re.M):
        report.info(f"benchmark {m.group(1)} (ticks = instructions): {m.group(2)}")
    m = re.search(r"^ktest: (\d+) skipped$", out, re.M)
    if m and int(m.group(1)):
        report.count("kernel", 0, 0, label="skipped (do not apply to this boot)", n=int(m.group(1)))
    m = re.search(r"^ktest: (\d+) benchmarks? run$", out, re.M)
    if m:
        report.count("kernel", 0, 0, label="benchmarks (not counted)", n=int(m.group(1)))
    # What the checking build reported outside the suite that plants it.
    for m in re.finditer(r"^BUG: (sleeping function called from invalid context|\S+ \S+ not held by).*\n"
                         r"(?:.*\n){0,2}?caller is (\S+)|^BUG: \S+ \S+ not held by (\S+)", out, re.M):
        where = m.group(2) or m.group(3)
        if where and not re.match(r"(sleep_here|allocate_here|ktest_run_all)\+", where):
            report.info(f"checking build: {m.group(0).splitlines()[0]} ({where})")
    fails = th.ktest_failures(out)
    with report.lock:
        for line in fails:
            print("FAIL " + line)
    m = th.KTEST_SUMMARY.search(out)
    if not m:
        why = (f"timed out after {run.seconds:.0f} s (limits: {KTEST_CPU_TIMEOUT} s of QEMU's processor "
               f"time, {KTEST_TIMEOUT} s in all)" if run.timed_out else "stopped")
        silent = [s for s in suites or () if not re.search(r"^ktest: %s: \d+ passed" % re.escape(s), out, re.M)]
        if silent:
            why += f"; the suite {silent[0]} did not finish, and {len(silent) - 1} after it did not run"
        report.record("kernel", False, f"{title}: no summary line, {why}", th.symbolise(tail(out, 4000), elf))
        return
    ok, bad = int(m.group(1)), int(m.group(2))
    cases = list(dict.fromkeys(line.split(":")[0] for line in fails))
    report.count("kernel", ok, bad, ["in-kernel: " + c for c in cases])
    want = th.EXIT_FAILED if bad else th.EXIT_PASSED
    if run.code != want:
        report.record("kernel", False, f"{title}: exit code {run.code}, expected {want}",
                      th.symbolise(tail(out), elf))


# --- User programs ------------------------------------------------------------

USER_VERDICT = re.compile(r"^USER (\S+): (ok|FAILED)(.*)$", re.M)
USER_SUMMARY = re.compile(r"^test init: (\d+) programs, (\d+) failed$", re.M)
USER_LOG_WANTED = re.compile(r" \[log: (.*)\]$")
KERNEL_TROUBLE = re.compile(r" \[#|WARNING:|Kernel panic|BUG:")


def user_jobs(report):
    return [lambda: user_programs(report)]


def user_programs(report):
    """One boot of the test build with the test initial RAM file system: its
    /init runs every program under /tests and prints one verdict line each;
    each verdict is one test. A kernel oops or warning between two verdicts
    fails the program of the second, and so does a log text its verdict asks
    for ("[log: TEXT]") that did not appear meanwhile."""
    ctx = th.Context(th.BUILD, "")
    # Four processors: programs run wherever the scheduler puts them, so
    # every processor's entry stack, task-state segment and SYSENTER set-up
    # gets used. Counting instructions keeps the benchmark figures apart
    # from the host's load. The sysctl settings are read back by the /proc/sys
    # program: both spellings, and one refused value that must change nothing.
    case = th.Case("user programs", th.SERIAL + " ktest_init sysctl.kernel.printk_ratelimit=7 "
                   "sysctl/vm/dirtytime_expire_seconds=4321 sysctl.kernel.panic_on_warn=5",
                   image="bootcrate-test",
                   initrd="initramfs-test.cpio.gz", qemu=["-smp", "4", "-icount", "shift=0,sleep=off"],
                   stop=None, timeout=USER_TIMEOUT)
    elf = case.elf(ctx)
    for needed in (case.image, case.initrd):
        if not os.path.exists(ctx.path(needed)):
            report.record("user", False, f"user programs: build/{needed} was not built")
            return
    run = th.capture(case.command(ctx), case.timeout, case.stop)
    out = th.without_stamps(run.out)
    for m in re.finditer(r"^BENCH (\S+): (.*)$", out, re.M):
        report.info(f"benchmark {m.group(1)} (ticks = instructions): {m.group(2)}")
    verdicts = {}
    pos = out.find("Run /init as init process")
    for m in USER_VERDICT.finditer(out):
        name, rest = m.group(1), m.group(3)
        ok, why = m.group(2) == "ok", m.group(0)
        since = out[pos:m.start()] if pos >= 0 else ""
        pos = m.end()
        trouble = KERNEL_TROUBLE.search(since)
        if ok and trouble:
            ok, why = False, f"{m.group(0)}, but the kernel reported {trouble.group(0).strip()!r} meanwhile"
        wanted = USER_LOG_WANTED.search(rest)
        if ok and wanted and wanted.group(1) not in since:
            ok, why = False, f"{m.group(0)}, but the log did not show {wanted.group(1)!r}"
        # A program judged twice fails when either run failed.
        if name in verdicts and not verdicts[name][0]:
            continue
        verdicts[name] = (ok, "" if ok else why)
    for name, (ok, line) in verdicts.items():
        report.record("user", ok, f"user program {name}", line)
    m = USER_SUMMARY.search(out)
    if not m:
        why = f"timed out after {USER_TIMEOUT} s" if run.timed_out else "stopped"
        report.record("user", False, f"user programs: {why} without the test init's summary line",
                      th.symbolise(tail(out, 4000), elf))
        return
    if int(m.group(2)) != len(re.findall(r"^USER \S+: FAILED", out, re.M)):
        report.record("user", False, "user programs: the summary does not match the verdicts", tail(out))
    if "Power down" not in out:
        report.record("user", False, "user programs: the test init did not power the machine off", tail(out))


# --- Boot and EFI cases -------------------------------------------------------

def case_tables():
    """Every */tests/*_cases.py of the tree, outside build directories."""
    build = os.path.realpath(th.BUILD)
    found = []
    for root, dirs, files in os.walk(th.TOP):
        dirs[:] = sorted(d for d in dirs if not d.startswith((".", "build", "__"))
                         and os.path.realpath(os.path.join(root, d)) != build)
        if os.path.basename(root) == "tests":
            found += [os.path.join(root, f) for f in sorted(files) if f.endswith("_cases.py")]
    return found


def load_cases(report, wanted):
    """(group, case) of every table; a table that does not load is a failure
    of each group it might hold."""
    cases = []
    for path in case_tables():
        rel = os.path.relpath(path, th.TOP)
        name = "cases_" + re.sub(r"\W", "_", rel[:-3])
        try:
            spec = importlib.util.spec_from_file_location(name, path)
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            table = module.CASES
        except Exception as e:  # a broken table must not hide the others
            for key in wanted & {"boot", "efi"}:
                cases.append((key, th.Case(f"{rel}: does not load", image=None),
                              f"{type(e).__name__}: {e}"))
            continue
        cases += [(c.group, c, None) for c in table]
    return cases


def case_jobs(report, wanted, only):
    jobs = []
    for key, case, broken in load_cases(report, wanted):
        if key not in wanted or (only and only not in case.name):
            continue
        if broken:
            jobs.append((key, lambda c=case, b=broken, k=key: report.record(k, False, c.name, b)))
        else:
            jobs.append((key, lambda c=case, k=key: run_case(report, k, c)))
    return jobs


def host_memory_mib():
    try:
        with open("/proc/meminfo") as f:
            return int(re.search(r"^MemTotal:\s+(\d+) kB", f.read(), re.M).group(1)) // 1024
    except (OSError, AttributeError):
        return 8192


# A guest takes host memory as it touches its own: runs that fill gigabytes
# wait for each other so that together they stay within half of the host's.
MEMORY_BUDGET_MIB = max(1024, host_memory_mib() // 2)
memory_in_use = 0
memory_freed = threading.Condition()


def guest_memory_mib(cmd):
    return int(cmd[cmd.index("-m") + 1]) if "-m" in cmd else 128


def capture_within_memory(cmd, case):
    global memory_in_use
    need = min(guest_memory_mib(cmd), MEMORY_BUDGET_MIB)
    with memory_freed:
        memory_freed.wait_for(lambda: memory_in_use + need <= MEMORY_BUDGET_MIB)
        memory_in_use += need
    try:
        return th.capture(cmd, case.timeout, case.stop, case.feed)
    finally:
        with memory_freed:
            memory_in_use -= need
            memory_freed.notify_all()


def run_case(report, key, case):
    with tempfile.TemporaryDirectory(prefix="omvek-test-") as tmp:
        ctx = th.Context(th.BUILD, tmp)
        try:
            cmd = case.command(ctx)
        except Exception as e:
            report.record(key, False, case.name, f"could not prepare the run: {type(e).__name__}: {e}")
            return
        run = capture_within_memory(cmd, case)
    why = case.judge(run)
    if why is None:
        report.record(key, True, case.name)
        return
    if run.timed_out and not case.ends and "time" not in why:
        why += f" (stopped by the {case.timeout:.0f} s time-out)"
    report.record(key, False, case.name, f"{why} in:\n" + th.symbolise(tail(run.out), case.elf(ctx)))


# --- Main ---------------------------------------------------------------------

def summary_line(*args):
    """The one-line summary of an inventory script, or None."""
    script = os.path.join(th.TOP, "scripts", args[0])
    if not os.path.exists(script):
        return None
    proc = subprocess.run([sys.executable, script] + list(args[1:]), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return proc.stdout.strip() or None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("groups", nargs="*", metavar="host|kernel|user|boot|efi|source")
    parser.add_argument("-k", dest="only", help="run only the boot/EFI cases whose name contains this")
    args = parser.parse_args()
    for g in args.groups:
        if g not in GROUPS:
            parser.error(f"no test group {g!r}")
    wanted = set(args.groups or GROUPS)
    t0 = time.monotonic()
    # `make test` passes the time it started, before building.
    started = float(os.environ.get("TEST_START") or time.time())
    build_time = max(0.0, time.time() - started)

    report = Report()
    jobs = []
    # The longest runs first, so that they overlap the many short ones.
    if "kernel" in wanted:
        jobs += [("kernel", j) for j in kernel_jobs(report)]
    if "user" in wanted:
        jobs += [("user", j) for j in user_jobs(report)]
    cases = case_jobs(report, wanted, args.only)
    jobs += [j for j in cases if j[0] == "efi"] + [j for j in cases if j[0] == "boot"]
    if "host" in wanted:
        jobs += [("host", j) for j in host_jobs(report)]
    if "source" in wanted:
        jobs += [("source", j) for j in source_jobs(report)]
    for key, _ in jobs:
        report.group(key).jobs += 1

    def run(key, job):
        report.job_started(key)
        try:
            job()
        except Exception as e:  # a fault of the harness is a named failure too
            report.record(key, False, f"{GROUPS[key]}: harness error {type(e).__name__}: {e}")
        finally:
            report.job_done(key)

    workers = max(1, len(os.sched_getaffinity(0)))
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        for f in [pool.submit(run, key, job) for key, job in jobs]:
            f.result()

    for text in report.infos:
        print("info: " + text)
    for line in (summary_line("standins.py", "--summary", th.BUILD), summary_line("syscalls.py", "--summary")):
        if line:
            print(line)
    tests_time = time.monotonic() - t0
    print(f"Total time {build_time + tests_time:.1f} s (build {build_time:.1f} s, tests {tests_time:.1f} s, "
          f"{workers} parallel runs)")
    if report.failures:
        print("Failures:")
        for name in report.failures:
            print("  " + name)
    print(f"{report.passed} passed, {report.failed} failed")
    return 1 if report.failed or not report.passed else 0


if __name__ == "__main__":
    sys.exit(main())
