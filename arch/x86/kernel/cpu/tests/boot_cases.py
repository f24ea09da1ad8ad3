# Processor identification: the exact lines for QEMU's models, and the
# capability options of the command line.
from testharness import Case, SERIAL

TLB0 = ["Last level iTLB entries: 4KB 0, 2MB 0, 4MB 0\n",
        "Last level dTLB entries: 4KB 0, 2MB 0, 4MB 0, 1GB 0\n"]
UMIP = "x86/cpu: User Mode Instruction Prevention (UMIP) activated\n"
MAX_CPU0 = "smpboot: CPU0: AMD QEMU TCG CPU version 2.5+ (family: 0x6, model: 0x6, stepping: 0x3)\n"

CASES = [
    Case("boot: identifies -cpu qemu32", cpu="qemu32", absent=[UMIP], expect=TLB0 + [
        "smpboot: CPU0: Intel QEMU Virtual CPU version 2.5+ (family: 0x6, model: 0x6, stepping: 0x3)\n"]),
    Case("boot: identifies -cpu max", cpu="max", expect=[UMIP] + TLB0 + [MAX_CPU0]),
    Case("boot: identifies -cpu max,-hypervisor", cpu="max,-hypervisor", expect=[UMIP] + TLB0 + [MAX_CPU0]),
    Case("boot: AMD TLB sizes of -cpu phenom", cpu="phenom", absent=[UMIP], expect=[
        "Last level iTLB entries: 4KB 512, 2MB 255, 4MB 127\n",
        "Last level dTLB entries: 4KB 512, 2MB 255, 4MB 127, 1GB 0\n",
        "smpboot: CPU0: AMD Phenom(tm) 9550 Quad-Core Processor (family: 0x10, model: 0x2, stepping: 0x3)\n"]),
    Case("boot: legacy model name of -cpu pentium3", cpu="pentium3", expect=TLB0 + [
        "smpboot: CPU0: Intel Pentium III (Katmai) (family: 0x6, model: 0x7, stepping: 0x3)\n"]),
    Case("boot: capability options", SERIAL + " clearcpuid=704,sse,foo,100,avx2 no387 nofsgsbase", cpu="max",
         expect=["Option 'no387' requires math emulation, which this kernel does not have.\n",
                 "Clearing CPUID bits: sse (unknown: foo) 3:4 avx2\n",
                 "FSGSBASE disabled via kernel command line\n", UMIP, MAX_CPU0]),
    Case("boot: clearcpuid with nothing known", SERIAL + " clearcpuid=,bogus,99999", cpu="qemu32",
         expect=["Clearing CPUID bits: (unknown: ) (unknown: bogus)\n"]),
    # The options' effects, checked by the in-kernel suites of the test build.
    Case("boot: capability options take effect (in-kernel suites)",
         SERIAL + " clearcpuid=sse,100 noxsave nofsgsbase", cpu="max", ktest=True,
         suites=["x86_cpu", "x86_head", "x86_traps", "alternative", "static_call", "text_poke", "apic", "tsc",
                 "msr_smp", "vsprintf"],
         expect=["Clearing CPUID bits: sse 3:4\n"]),
]

# A model that reports XSAVE and SSE without FXSR ("-fxsr") loses them at
# identification, and the FPU falls back to FSAVE instead of faulting.
CASES.append(Case("boot: -cpu max,-fxsr clears what needs FXSR and saves with FSAVE", cpu="max,-fxsr",
                  stop=None, ends=True, timeout=90,
                  expect=["CPU: CPU feature xsave disabled, no fxsr\n", "CPU: CPU feature sse disabled, no fxsr\n",
                          "x86/fpu: x87 FPU will use FSAVE\n", "Omvek: /init running", "Power down\n"],
                  absent=["invalid opcode", "Oops", "x86/fpu: Supporting XSAVE"]))
