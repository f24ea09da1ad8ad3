#!/usr/bin/env python3
"""Inventory of the 32-bit system-call table (arch/x86/entry/syscall_32.cc):
how many named rows are wired to a handler and how many still answer
-ENOSYS. A handler `__ia32_sys_<name>` defined somewhere in the tree while
its row is not wired is a fault: the call exists and nobody can reach it.

    scripts/syscalls.py              the inventory; exit 1 on an unwired handler
    scripts/syscalls.py --summary    one line, for the test runner
    scripts/syscalls.py --missing    the names of the rows not wired yet"""

import os
import re
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLE = os.path.join("arch", "x86", "entry", "syscall_32.cc")
SKIP_DIRS = {".git", "__pycache__", "tests"}

# Handlers that exist but whose rows are wired in another change; keep this
# short and empty it when they land.
WIRING_PENDING: set = set()


def table(top=TOP):
    """(names by row number, rows not built, {row: body} of wired rows)."""
    with open(os.path.join(top, TABLE), encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"syscall_names\[NR_syscalls\]\s*=\s*\{(.*?)\n\};", text, re.S)
    body = re.sub(r"/\*.*?\*/", "", m.group(1))
    names = [None if t == "nullptr" else t.strip('"') for t in re.findall(r'"[^"]*"|nullptr', body)]
    m = re.search(r"not_built_rows\[\]\s*=\s*\{([^}]*)\}", text)
    not_built = {int(n) for n in re.findall(r"\d+", m.group(1))}
    rows = {}
    for m in re.finditer(r"^SYS_ROW\((\d+),", text, re.M):
        # The body runs to the parenthesis that closes SYS_ROW(.
        depth, i = 1, m.end()
        while depth and i < len(text):
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        rows[int(m.group(1))] = " ".join(text[m.end():i - 1].split())
    return names, not_built, rows


def handlers(top=TOP):
    """Names of the `__ia32_sys_*` functions defined in the tree (outside
    tests): name -> file."""
    found = {}
    # Any definition counts, whatever its parameters: some calls have a
    # typed form beside the register-frame one.
    define = re.compile(r"^(?:long|int)\s+__ia32_sys_(\w+)\s*\([^;{]*?\)\s*", re.M)
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS and not d.startswith("build")
                             and not os.path.exists(os.path.join(dirpath, d, "CMakeCache.txt")))
        for name in filenames:
            if not name.endswith(".cc"):
                continue
            path = os.path.join(dirpath, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for m in define.finditer(text):
                # A definition: the next non-blank character is the body.
                rest = text[m.end():].lstrip()
                if rest.startswith("{"):
                    found.setdefault(m.group(1), os.path.relpath(path, top))
    return found


def inventory(top=TOP):
    names, not_built, rows = table(top)
    wired, missing = [], []
    for nr, name in enumerate(names):
        if name is None or nr in not_built:
            continue
        body = rows.get(nr)
        if body is not None and "ni_syscall" not in body and "ENOSYS" not in body:
            wired.append((nr, name))
        else:
            missing.append((nr, name))
    return wired, missing, not_built


def unreachable(top=TOP):
    """(row, name, file) of each handler in the tree whose row answers
    -ENOSYS."""
    _, missing, _ = inventory(top)
    defined = handlers(top)
    return [(nr, name, defined[name]) for nr, name in missing
            if name in defined and name not in WIRING_PENDING]


def main(argv):
    wired, missing, not_built = inventory()
    if "--summary" in argv:
        print(f"system calls: {len(wired)} wired, {len(missing)} not yet")
        return 0
    if "--missing" in argv:
        for nr, name in missing:
            print(f"{nr} {name}")
        return 0
    bad = unreachable()
    print(f"system calls: {len(wired)} wired, {len(missing)} not yet, {len(not_built)} not built "
          f"into this configuration")
    for nr, name, path in bad:
        print(f"{TABLE}: row {nr} ({name}) answers -ENOSYS but __ia32_sys_{name} is defined in {path}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
