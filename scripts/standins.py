#!/usr/bin/env python3
"""Inventory of the stand-ins: least versions of functions, and notes in
built code, that wait for a later owner. Each is marked by a comment

    // stand-in(<owner>): <what is missing>

where <owner> is the directory whose code fills the gap. Prints the markers
by owner and the weak symbols whose weak definition kernbody still links.

    scripts/standins.py                  the full inventory ($BUILD or ./build)
    scripts/standins.py --summary DIR    one line, for the test runner

Owners that are neither a directory of the tree nor one of the planned
directories below are reported on stderr (the exit status stays 0)."""

import collections
import os
import re
import signal
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MARKER = re.compile(r"//\s*stand-in\(([^)\s]+)\):\s*(.*)")
SOURCE_SUFFIXES = (".cc", ".c", ".h", ".S", ".lds")
SKIP_DIRS = {".git", "build", "__pycache__"}

# Directories of the planned layout that may not exist yet.
PLANNED = {
    "arch/x86/boot", "arch/x86/entry/vdso", "arch/x86/events", "arch/x86/kernel", "arch/x86/kernel/apic",
    "arch/x86/kernel/cpu", "arch/x86/kernel/cpu/mce", "arch/x86/kernel/cpu/microcode",
    "arch/x86/kernel/fpu", "arch/x86/kvm", "arch/x86/lib", "arch/x86/mm", "arch/x86/net",
    "arch/x86/pci", "arch/x86/realmode", "arch/x86/xen", "block", "crypto", "drivers/acpi", "drivers/base",
    "drivers/base/firmware_loader", "drivers/char", "drivers/cpuidle", "drivers/clk", "drivers/firmware",
    "drivers/firmware/efi", "drivers/pci", "drivers/rtc", "drivers/tty", "fs", "fs/debugfs",
    "fs/kernfs", "fs/notify", "fs/proc", "fs/sysfs", "init", "ipc", "kernel", "kernel/bpf",
    "kernel/cgroups", "kernel/dma", "kernel/entry", "kernel/events", "kernel/irq",
    "kernel/locking", "kernel/modules", "kernel/power", "kernel/printk", "kernel/rcu",
    "kernel/sched", "kernel/time", "lib", "mm", "net/core", "net/netlink", "net/socket",
    "net", "scripts", "security", "virt/kvm",
}


def source_files(top, build_dir):
    skip_real = os.path.realpath(build_dir) if build_dir else None
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS
                             and os.path.realpath(os.path.join(dirpath, d)) != skip_real)
        for name in sorted(filenames):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(dirpath, name)


def markers(top, build_dir):
    """(owner, file relative to top, line number, text) for every marker."""
    found = []
    for path in source_files(top, build_dir):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        rel = os.path.relpath(path, top)
        for i, line in enumerate(lines):
            m = MARKER.search(line)
            if not m:
                continue
            # The text goes on over the comment lines below at the same indent.
            indent = line[:line.index("//")]
            text = [m.group(2).strip()]
            for more in lines[i + 1:]:
                if not more.startswith(indent + "//") or MARKER.search(more):
                    break
                rest = more[len(indent) + 2:].strip()
                if not rest:
                    break
                text.append(rest)
            found.append((m.group(1), rel, i + 1, " ".join(text)))
    return found


def weak_symbols(build_dir):
    """Names of the weak symbols defined in kernbody, or None without it."""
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
            names.append(fields[2])
    return sorted(set(names))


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
    weak = weak_symbols(build_dir)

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
