# The user programs as the kernel sees them end: the in-kernel runner starts
# each from its image and checks what user space cannot, the fault's signal
# code and address, the "traps:" lines and the system-call frames. Once on
# four processors, once without a vDSO: "vdso32=2" is refused with a
# warning and turns the mapping off, programs get no trampoline and make
# their calls through INT 0x80.
from testharness import EndingCase, SERIAL

CASES = [
    EndingCase("boot: user programs end with the faults the kernel recorded (in-kernel runner, -smp 4)",
               SERIAL + " usertests", ktest=True, suites=["user_programs"], qemu=["-smp", "4"],
               expect=["USER syscall_paths: ok", "USER trap_gp: ok"], absent=[": FAILED"], timeout=300),
    EndingCase("boot: vdso32=2 is refused and programs run without a vDSO (user programs)",
               SERIAL + " usertests vdso32=2", ktest=True, suites=["user_programs"], qemu=["-smp", "2"],
               expect=["vdso32 values other than 0 and 1 are no longer allowed; vdso disabled\n",
                       "USER syscall_paths: ok", "USER vdso_presence: ok (exit status 0)"],
               absent=["USER sysenter_step", ": FAILED"], timeout=300),
]
