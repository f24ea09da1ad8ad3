#!/usr/bin/env python3
"""Inventory of the stand-ins: least versions of functions, and notes in
built code, that wait for a later owner. Each is marked by a comment

    // stand-in(<owner>): <what is missing>

where <owner> is the directory whose code fills the gap. Prints the markers
by owner and the weak symbols whose weak definition kernbody still links.

    scripts/standins.py                  the full inventory ($BUILD or ./build)
    scripts/standins.py --summary DIR    one line, for the test runner
    scripts/standins.py --check          exit 1 when a marker waits for an
                                         owner that has landed (OWNED)

Owners that are neither a directory of the tree nor one of the planned
directories below are reported on stderr (the exit status stays 0)."""

import collections
import os
import re
import signal
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_SUFFIXES = (".cc", ".c", ".h", ".S", ".lds")
SKIP_DIRS = {".git", "build", "__pycache__"}

# Directories of the planned layout that may not exist yet.
PLANNED = {
    "arch/x86/boot", "arch/x86/entry/vdso", "arch/x86/events", "arch/x86/kernel", "arch/x86/kernel/apic",
    "arch/x86/kernel/cpu", "arch/x86/kernel/cpu/mce", "arch/x86/kernel/cpu/microcode",
    "arch/x86/kernel/fpu", "arch/x86/kvm", "arch/x86/lib", "arch/x86/mm", "arch/x86/net",
    "arch/x86/pci", "arch/x86/realmode", "arch/x86/xen", "block", "crypto", "drivers/acpi", "drivers/base",
    "drivers/base/firmware_loader", "drivers/char", "drivers/cpuidle", "drivers/clk", "drivers/firmware",
    "drivers/firmware/efi", "drivers/gpio", "drivers/pci", "drivers/rtc", "drivers/tty", "fs", "fs/debugfs",
    "fs/kernfs", "fs/notify", "fs/proc", "fs/sysfs", "init", "ipc", "kernel", "kernel/bpf",
    "kernel/cgroups", "kernel/dma", "kernel/entry", "kernel/events", "kernel/irq",
    "kernel/locking", "kernel/modules", "kernel/power", "kernel/printk", "kernel/rcu",
    "kernel/sched", "kernel/time", "lib", "mm", "net/core", "net/netlink", "net/socket",
    "net", "scripts", "security", "virt/kvm",
}


# Owners that have landed, and the markers their arrival makes stale:
# (function, directory that defines it, marker owners, pattern over the
# marker's text). Once the function has a definition there that is not
# itself a stand-in, a matching marker is a fault: `--check` fails on it.
OWNED = [
    ("task_work_add", "kernel", ("kernel",), r"\btask work\b"),
    ("__tasklet_schedule", "kernel", ("kernel", "kernel/irq"), r"\btasklets? (exist|come)|once tasklets"),
    ("mod_timer", "kernel/time", ("kernel", "kernel/time"),
     r"once (the )?timer wheel exists|once timers exist|until timers exist"),
    ("capable", "kernel", ("kernel", "security"),
     r"until credentials exist every caller|\bcapable\(CAP_|lock-memory capability|"
     r"capabilities come with the process code"),
    ("alloc_pid", "kernel", ("kernel",), r"until pids exist|once pids exist|\bpid numbers come"),
    ("__ia32_sys_personality", "kernel", ("kernel",), r"personality"),
    ("path_mount", "fs", ("fs",), r"come with super blocks and mounts|until mounts exist|once mounts exist"),
    ("prepare_to_wait", "kernel/sched", ("kernel", "kernel/sched"),
     r"until wait queues|once wait queues|wait queues (do not )?exist|who poll until wait queues"),
    ("queue_work_on", "kernel", ("kernel",),
     r"once workqueues exist|until workqueues|worker pools exist|delayed work do not exist|"
     r"delayed work item"),
    ("__percpu_init_rwsem", "kernel/locking", ("kernel", "kernel/locking"), r"per-CPU read-write semaphores"),
    ("ptrace_may_access", "kernel", ("kernel",), r"ptrace access check|ptrace_may_access"),
    ("cpus_read_lock", "kernel", ("kernel",), r"CPU hot-plug read lock"),
    ("fatal_signal_pending", "include/omvek", ("kernel",),
     r"no fatal signal is ever pending|fatal_signal_pending;|until the signal core tells them apart"),
]

# Stale markers that other changes are replacing; the check lets these
# through. (file, marker owner, start of the marker's text)
KNOWN_STALE = [
    # Still to replace: their owners have landed.
]


def source_files(top, build_dir):
    skip_real = os.path.realpath(build_dir) if build_dir else None
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS
                             and os.path.realpath(os.path.join(dirpath, d)) != skip_real)
        for name in sorted(filenames):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(dirpath, name)


COMMENT = re.compile(r"//|/\*")
MARKER_AT = re.compile(r"stand-in\(([^)\s]+)\):\s*")


def comment_text(line):
    """The comment part of a line ("" when it has none) and where it
    starts."""
    m = COMMENT.search(line)
    if not m:
        return "", -1
    return line[m.start():], m.start()


def comment_paragraphs(lines):
    """(first line index, [(line index, text)]) of each comment paragraph:
    a /* */ block, or // lines at one indent up to an empty one."""
    i = 0
    while i < len(lines):
        comment, col = comment_text(lines[i])
        if not comment:
            i += 1
            continue
        if comment.startswith("/*"):
            part = [(i, comment[2:].split("*/")[0])]
            j = i
            while "*/" not in (comment if j == i else lines[j]) and j + 1 < len(lines):
                j += 1
                text = lines[j].split("*/")[0].strip()
                part.append((j, text[1:] if text.startswith("*") else text))
            # Empty lines end a paragraph inside the block too.
            para = []
            for entry in part:
                if entry[1].strip():
                    para.append(entry)
                elif para:
                    yield para
                    para = []
            if para:
                yield para
            i = j + 1
            continue
        prefix = lines[i][:col] + "//"
        part = [(i, comment[2:])]
        j = i + 1
        while j < len(lines) and lines[j].startswith(prefix) and lines[j][len(prefix):].strip() \
                and part[-1][1].strip():
            part.append((j, lines[j][len(prefix):]))
            j += 1
        yield part
        i = j


def markers(top, build_dir):
    """(owner, file relative to top, line number, text) for every marker,
    in // and /* */ comments, several on one line included. A marker's
    text runs to the next marker or the end of its comment paragraph."""
    found = []
    for path in source_files(top, build_dir):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        rel = os.path.relpath(path, top)
        for part in comment_paragraphs(lines):
            if not any("stand-in(" in t for _, t in part):
                continue
            joined, starts = "", []
            for number, t in part:
                starts.append((len(joined), number))
                joined += t.strip() + " "
            hits = list(MARKER_AT.finditer(joined))
            for k, m in enumerate(hits):
                end = hits[k + 1].start() if k + 1 < len(hits) else len(joined)
                body = " ".join(joined[m.end():end].split()).rstrip(" ;")
                number = max(n for off, n in starts if off <= m.start())
                found.append((m.group(1), rel, number + 1, body))
    return found


def weak_declared(top, build_dir):
    """Names that kernel sources define or declare weak on purpose: the
    weak stand-ins. Tests are not kernbody."""
    names = set()
    decl = re.compile(r"(?:__weak|__attribute__\(\(weak\)\))")
    ident = re.compile(r"([A-Za-z_]\w*)\s*(?:\(|\[|;|$|__weak)")
    for path in source_files(top, build_dir):
        if "/tests/" in path:
            continue
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            continue
        for line in text.splitlines():
            if not decl.search(line) or line.lstrip().startswith(("//", "#define")):
                continue
            code = decl.sub(" ", line.split("//")[0])
            m = [x for x in ident.finditer(code)]
            if m:
                names.add(m[0].group(1) if "(" in code else m[-1].group(1))
    return names


def weak_symbols(build_dir, wanted=None):
    """Names of the weak symbols defined in kernbody, or None without it.
    Templates and inline functions have vague linkage and show as weak as
    well; with `wanted`, only names declared weak on purpose count."""
    image = os.path.join(build_dir, "kernbody")
    if not os.path.exists(image):
        return None
    try:
        out = subprocess.run(["nm", "-C", image], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             check=True).stdout.decode(errors="replace")
    except (OSError, subprocess.CalledProcessError):
        return None
    names = []
    for line in out.splitlines():
        # Defined symbols have an address; undefined weak ones ("w" without
        # an address) were never bound.
        fields = line.split(None, 2)
        if len(fields) == 3 and fields[1] in ("W", "V", "w", "v"):
            name = fields[2]
            base = name.split("(")[0]
            if wanted is not None and base not in wanted:
                continue
            names.append(name)
    return sorted(set(names))


def definition_lines(top, directory, name):
    """Places (file, line) where `name` is defined under `directory`, not
    counting definitions marked as stand-ins in the comment above them."""
    places = []
    head = re.compile(r"^(?:[A-Za-z_][\w:<>,*& ]*[\s*&])?" + re.escape(name) + r"\s*\(")
    base = os.path.join(top, directory)
    for dirpath, dirnames, filenames in os.walk(base):
        dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS and d != "tests")
        for fname in sorted(filenames):
            if not fname.endswith((".cc", ".h")):
                continue
            path = os.path.join(dirpath, fname)
            with open(path, encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
            for i, line in enumerate(lines):
                if not head.match(line) or line.startswith(("#", " ", "\t", "//")):
                    continue
                # A definition: its body opens before any semicolon.
                after = " ".join(lines[i:i + 6])
                brace, semi = after.find("{"), after.find(";")
                if brace < 0 or (0 <= semi < brace):
                    continue
                above = []
                for k in range(i - 1, max(-1, i - 12), -1):
                    if not lines[k].lstrip().startswith(("//", "/*", "*")):
                        break
                    above.append(lines[k])
                if any("stand-in(" in a for a in above):
                    continue
                places.append((os.path.relpath(path, top), i + 1))
    return places


def stale(found, top):
    """(marker, function, where defined) of every marker that names an
    owner that has landed, outside KNOWN_STALE; and the KNOWN_STALE
    entries that no longer match a marker."""
    faults, used = [], set()
    defined = {}
    for function, directory, owners, pattern in OWNED:
        rx = re.compile(pattern, re.I)
        for owner, rel, number, text in found:
            if owner not in owners or not rx.search(text):
                continue
            if function not in defined:
                defined[function] = definition_lines(top, directory, function)
            if not defined[function]:
                continue
            known = [k for k, (f, o, start) in enumerate(KNOWN_STALE)
                     if f == rel and o == owner and text.startswith(start)]
            if known:
                used.update(known)
                continue
            faults.append(((owner, rel, number, text), function, defined[function][0]))
    unused = [KNOWN_STALE[k] for k in range(len(KNOWN_STALE)) if k not in used]
    return faults, unused


def unknown_owners(owners, top):
    return sorted(o for o in owners if o not in PLANNED and not os.path.isdir(os.path.join(top, o)))


def main(argv):
    summary = False
    build_dir = os.environ.get("BUILD", os.path.join(os.getcwd(), "build"))
    args = argv[1:]
    if args and args[0] in ("-h", "--help"):
        print(__doc__)
        return 0
    if args and args[0] == "--summary":
        summary = True
        args = args[1:]
    if args and args[0] == "--check":
        faults, unused = stale(markers(TOP, None), TOP)
        for (owner, rel, number, text), function, (where, line) in faults:
            print(f"{rel}:{number}: stand-in({owner}) is stale: {function} is defined in {where}:{line}: "
                  f"{text[:100]}")
        for rel, owner, start in unused:
            print(f"standins.py: KNOWN_STALE entry {rel} stand-in({owner}) {start!r} matches no stale marker")
        return 1 if faults or unused else 0
    if len(args) > 1:
        print("usage: standins.py [--summary] [BUILD_DIR]", file=sys.stderr)
        return 2
    if args:
        build_dir = args[0]
    build_dir = os.path.abspath(build_dir)

    found = markers(TOP, build_dir)
    by_owner = collections.defaultdict(list)
    for owner, rel, number, text in found:
        by_owner[owner].append((rel, number, text))
    weak = weak_symbols(build_dir, weak_declared(TOP, build_dir))

    for owner in unknown_owners(by_owner, TOP):
        places = ", ".join(f"{rel}:{n}" for rel, n, _ in by_owner[owner])
        print(f"standins: owner {owner!r} is not a directory of the layout ({places})", file=sys.stderr)
    if weak is None:
        print(f"standins: no kernbody in {build_dir}; weak symbols not counted", file=sys.stderr)

    if summary:
        print(f"stand-ins: {len(found)} markers for {len(by_owner)} owners, "
              f"{len(weak or [])} weak symbols bound in kernbody")
        return 0

    files = {rel for _, rel, _, _ in found}
    print(f"Stand-in markers: {len(found)} in {len(files)} files, {len(by_owner)} owners")
    for owner in sorted(by_owner, key=lambda o: (-len(by_owner[o]), o)):
        entries = by_owner[owner]
        owner_files = sorted({rel for rel, _, _ in entries})
        print(f"\n{owner}: {len(entries)} markers in {len(owner_files)} files")
        for rel, number, text in entries:
            if len(text) > 110:
                text = text[:107] + "..."
            print(f"  {rel}:{number}: {text}")
    print()
    if weak is None:
        print(f"Weak symbols bound in kernbody: unknown ({build_dir}/kernbody not built)")
    else:
        print(f"Weak symbols bound in kernbody: {len(weak)}")
        for name in weak:
            print(f"  {name}")
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main(sys.argv))
