# Process 1 and the first program: the production /init runs once init
# memory is freed and read-only data protected, and powers the machine off;
# a program that cannot be executed is reported, and with nothing left to
# try the kernel panics instead of hanging.
import os
import re
import stat
import subprocess

from testharness import Case, SERIAL, STARTED_INIT, TOP

NO_INIT = ("Kernel panic - not syncing: No working init found.  Try passing init= option to kernel. "
           "See Omvek Documentation/admin-guide/init.rst for guidance.")


def script_initrd(ctx):
    """An initial RAM file system whose /init is a shell script, with no
    shell to run it."""
    src = os.path.join(ctx.tmp, "init")
    with open(src, "w") as f:
        f.write("#!/bin/sh\necho never\n")
    os.chmod(src, 0o755)
    out = os.path.join(ctx.tmp, "script.cpio.gz")
    subprocess.run(["sh", os.path.join(TOP, "scripts", "mkinitramfs.sh"), out, os.path.join(ctx.tmp, "stage"),
                    "init=" + src], check=True)
    return out


CASES = [
    Case("boot: the production /init runs after init memory is freed and powers off",
         stop=None, ends=True, timeout=90,
         expect=["Freeing unused kernel image (initmem) memory: ", "Write protecting kernel text and read-only data: ",
                 STARTED_INIT, "Omvek: /init running (time stamp counter ", "Power down\n"],
         absent=["Failed to execute", "Kernel panic", "WARNING:"]),
    Case("boot: a /init script without its shell fails over to the no-init panic", SERIAL + " panic=-1",
         initrd=script_initrd, stop=None, ends=True, timeout=90,
         expect=["Write protecting kernel text and read-only data: ", STARTED_INIT,
                 "Failed to execute /init (error -2)\n", "Run /sbin/init as init process\n",
                 "Run /bin/sh as init process\n", NO_INIT],
         absent=["Starting init:", "never"]),
    Case("boot: a missing rdinit= program is reported and init= runs next",
         SERIAL + " rdinit=/nothere init=/init", stop=None, ends=True, timeout=90,
         expect=["Run /nothere as init process\n", "Failed to execute /nothere (error -2)\n", STARTED_INIT,
                 "Omvek: /init running"],
         absent=["Kernel panic"]),
    Case("boot: a missing init= program panics", SERIAL + " rdinit=/nothere init=/missing panic=-1",
         stop=None, ends=True, timeout=90,
         expect=["Failed to execute /nothere (error -2)\n", "Run /missing as init process\n",
                 "Kernel panic - not syncing: Requested init /missing failed (error -2)."],
         absent=["Omvek: /init running"]),
]


def value_handlers():
    """Every option handler of the tree registered as "name=" (it reads a
    value), found in the sources so that new ones are covered too."""
    names = set()
    pattern = re.compile(r'\b(?:__setup|early_param)\("([^"]+)="')
    for root, dirs, files in os.walk(TOP):
        dirs[:] = [d for d in dirs if not d.startswith((".", "build", "__"))]
        for f in files:
            if f.endswith(".cc"):
                with open(os.path.join(root, f), errors="replace") as src:
                    names.update(pattern.findall(src.read()))
    return sorted(names)


# A bare word naming a "name=" handler is not that handler's (it would get
# no value): it reaches the first program like any unclaimed word, and the
# boot goes on.
CASES.append(Case("boot: bare words of every option that takes a value",
                  lambda ctx: SERIAL + " " + " ".join(value_handlers()), stop=None, ends=True, timeout=90,
                  expect=[STARTED_INIT, "Omvek: /init running", "Power down\n"],
                  absent=["Kernel panic", "BUG:", "Oops", "Malformed", "WARNING:", "unable to handle"]))
