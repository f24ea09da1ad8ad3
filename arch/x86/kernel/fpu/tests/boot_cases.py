# FPU start-up: the save format each QEMU model gets, and the FPU suite on
# the legacy and the XSAVE path.
from testharness import Case, SERIAL

FXSAVE = "x86/fpu: x87 FPU will use FXSAVE\n"
ENABLED = "x86/fpu: Enabled xstate features"
# TCG's maximum model: AVX and MPX, no compacting save.
MAX_XSTATE = [
    "x86/fpu: Supporting XSAVE feature 0x001: 'x87 floating point registers'\n",
    "x86/fpu: Supporting XSAVE feature 0x002: 'SSE registers'\n",
    "x86/fpu: Supporting XSAVE feature 0x004: 'AVX registers'\n",
    "x86/fpu: Supporting XSAVE feature 0x008: 'MPX bounds registers'\n",
    "x86/fpu: Supporting XSAVE feature 0x010: 'MPX CSR'\n",
    "x86/fpu: xstate_offset[2]:  576, xstate_sizes[2]:  256\n",
    "x86/fpu: xstate_offset[3]:  960, xstate_sizes[3]:   64\n",
    "x86/fpu: xstate_offset[4]: 1024, xstate_sizes[4]:   64\n",
    "x86/fpu: Enabled xstate features 0x1f, context size is 1088 bytes, using 'standard' format.\n",
]

CASES = [
    Case("boot: FPU format of -cpu qemu32", cpu="qemu32", expect=[FXSAVE], absent=[ENABLED]),
    Case("boot: FPU format of -cpu max", cpu="max", expect=MAX_XSTATE, absent=[FXSAVE]),
    Case("boot: FPU format of -cpu max,-hypervisor", cpu="max,-hypervisor", expect=MAX_XSTATE, absent=[FXSAVE]),
    Case("boot: FPU suite on the XSAVE path (-cpu max)", cpu="max", ktest=True, suites=["x86_fpu"],
         expect=[MAX_XSTATE[-1]]),
    Case("boot: FPU suite with noxsave (-cpu max)", SERIAL + " noxsave", cpu="max", ktest=True,
         suites=["x86_fpu"], expect=[FXSAVE], absent=[ENABLED]),
    Case("boot: FPU suite on the FXSAVE path (-cpu pentium3)", cpu="pentium3", ktest=True, suites=["x86_fpu"],
         expect=[FXSAVE]),
]
