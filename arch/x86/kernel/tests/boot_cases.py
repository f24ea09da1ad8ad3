# Code patching at start-up: static-call trampolines and alternatives that
# must stop the kernel, the patch log, and the lock prefixes kept by
# "noreplace-smp".
from testharness import EndingCase, SERIAL

FATAL = ["Kernel BUG at ", "Kernel panic - not syncing: Fatal exception\n"]
FORCED = "Kernel panic - not syncing: ktest_panic: panic number=0 name=(none) list=0,0 (0)\n"

CASES = [
    EndingCase("boot: a static-call trampoline with a broken signature stops the kernel",
               SERIAL + " ktest_static_call=badsig panic=-1", expect=["trampoline signature fail\n"] + FATAL),
    EndingCase("boot: a static-call trampoline with an unknown instruction stops the kernel",
               SERIAL + " ktest_static_call=badop panic=-1",
               expect=["unexpected static_call insn opcode 0x90 at "] + FATAL,
               absent=["trampoline signature fail"]),
    EndingCase("boot: debug-alternative logs each patched site and the tidied NOPs",
               SERIAL + " debug-alternative=1 loglevel=8 ktest_panic=panic panic=-1",
               expect=["SMP alternatives: alt table ", "SMP alternatives: feat: 3*32+21, old: (", " len: 13), repl: (",
                       ", len: 13)\n", ":   old_insn: 90 90 90 90 90 90 90 90 90 90 90 90 90\n", ":   rpl_insn: 68 ",
                       ": final_insn: 68 ", "SMP alternatives: ", ": [0:3) optimized NOPs: 8d 76 00\n",
                       "Freeing SMP alternatives memory: 4K\n", FORCED],
               absent=["alternatives relocation self-test", "SMP alternatives: locks "]),
    EndingCase("boot: noreplace-smp keeps the lock prefixes (in-kernel suite)", SERIAL + " noreplace-smp",
               ktest=True, suites=["alternative"],
               expect=["Kernel command line: ", "Freeing SMP alternatives memory: 4K\n"],
               absent=["SMP alternatives: switching to SMP code"]),
    EndingCase("boot: an alternative longer than its site stops the kernel", SERIAL + " ktest_alt=longrepl panic=-1",
               expect=FATAL, absent=["ktest_alt: site overrun"]),
]
