// Backtraces of other processors through non-maskable interrupts.
#pragma once

#include <omvek/types.h>

struct entry_register_frame;

// Prints the stacks of the processors in mask (a processor bit mask),
// except exclude_cpu (-1: none): this processor's directly, the others'
// through raise, which sends them an NMI; waits up to 10 seconds for
// them. Returns at once while another backtrace runs.
void nmi_trigger_cpumask_backtrace(const unsigned long *mask, int exclude_cpu,
				   void (*raise)(unsigned long *mask));
// Called from a processor's NMI handler (regs) or directly (null): prints
// its stack if it was asked to; true when it was.
bool nmi_cpu_backtrace(entry_register_frame *regs);

// While non-zero, NMIs are ignored; stop_nmi and restart_nmi raise and
// lower it around start-up code patching.
extern int nmi_ignore_depth;
void stop_nmi(void);
void restart_nmi(void);
