# Hardened user copies: each kind of refused copy stops the kernel with its
# report; "hardened_usercopy=" turns the checks off, and a value it cannot
# read leaves them on.
from testharness import EndingCase, SERIAL

FATAL = ["Kernel BUG at ", "Kernel panic - not syncing: Fatal exception\n"]
DETECTED = "usercopy: Kernel memory exposure attempt detected from "


def abuse(kind, extra=""):
    return SERIAL + f" ktest_usercopy={kind} panic=-1" + extra


CASES = [
    EndingCase("boot: a copy past a slab object's user window stops the kernel", abuse("slab"),
               expect=[DETECTED + "SLUB object 'ktest_uc12' (offset 0, size 16)!\n"] + FATAL,
               absent=["copy not stopped"]),
    EndingCase("boot: a copy over a stack frame's return address stops the kernel", abuse("stack"),
               expect=[DETECTED + "process stack (offset ", ", size 64)!\n"] + FATAL,
               absent=["copy not stopped"]),
    EndingCase("boot: a copy out of kernel text stops the kernel", abuse("text"),
               expect=[DETECTED + "kernel text (offset 16, size 32)!\n"] + FATAL,
               absent=["copy not stopped"]),
    EndingCase("boot: a copy to a null pointer stops the kernel", abuse("null"),
               expect=["usercopy: Kernel memory overwrite attempt detected to null address (offset 8, size 4)!\n"]
               + FATAL, absent=["copy not stopped"]),
    EndingCase("boot: hardened_usercopy=0 lets the bad copy through", abuse("slab", " hardened_usercopy=0"),
               expect=["Kernel panic - not syncing: ktest_usercopy: slab copy not stopped\n"], absent=[DETECTED]),
    EndingCase("boot: an unreadable hardened_usercopy= value keeps the checks", abuse("text", " hardened_usercopy=maybe"),
               expect=["usercopy: Invalid option string for hardened_usercopy: 'maybe'\n",
                       DETECTED + "kernel text (offset 16, size 32)!\n"] + FATAL),
]
