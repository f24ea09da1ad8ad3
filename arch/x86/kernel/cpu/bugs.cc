// Speculative-execution weaknesses: which ones the processor has and how
// the kernel mitigates them.
//
// stand-in(arch/x86/kernel/cpu): the vulnerability tables with the bug
// enumeration, and the mitigation selection with its boot options and state
// lines; until they exist no bug bit is set here and nothing is mitigated.
#include "cpu.h"

void cpu_set_bug_bits(x86_cpu_record *c) {}

void cpu_select_mitigations(void) {}
