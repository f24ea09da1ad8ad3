// Address-space switches and TLB flushes of this processor.
#pragma once

#include <omvek/types.h>
#include <omvek/mm_types.h>

struct task_struct;

// Loads next's page directory on this processor (interrupts off); prev is
// what the caller believes is loaded, task the task that will run.
void switch_mm_irqs_off(mm_struct *prev, mm_struct *next, task_struct *task);
// Drops a borrowed (lazily kept) user address space for the kernel's own.
void leave_mm(unsigned int cpu);
// Flushes [start, end) of mm from the TLB in steps of 1 << stride_shift.
void flush_tlb_mm_range(mm_struct *mm, unsigned long start, unsigned long end,
			unsigned int stride_shift, bool freed_tables);
// The address space loaded on this processor.
mm_struct *this_cpu_loaded_mm(void);
