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
// Whether user memory may be touched from an NMI: only while the loaded
// address space is the current task's (not in the middle of a switch).
bool nmi_uaccess_okay(void);
// Loads the address space next runs on (the kernel's for kernel threads);
// the context switch calls it with interrupts off.
void switch_mm_for_task(task_struct *prev, task_struct *next);
static inline void flush_tlb_mm(mm_struct *mm)
{
	flush_tlb_mm_range(mm, 0, ~0ul, 12, true);
}
static inline void flush_tlb_page_mm(mm_struct *mm, unsigned long addr)
{
	flush_tlb_mm_range(mm, addr, addr + 4096, 12, false);
}
