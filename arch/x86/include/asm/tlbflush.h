// Address-space switches and TLB flushes, on this processor and across
// processors.
#pragma once

#include <omvek/types.h>
#include <omvek/cpumask.h>
#include <omvek/mm_types.h>

struct task_struct;

// A request's end that means the whole address space.
#define TLB_FLUSH_ALL (~0ul)

// One flush request (one per processor, reused).
struct flush_tlb_info {
	mm_struct *mm;			// null for kernel flushes
	unsigned long start, end;	// end TLB_FLUSH_ALL: everything
	u64 new_tlb_gen;		// 0: none
	unsigned int initiating_cpu;
	u8 stride_shift;		// 12 for 4 KiB pages, 21 for 2 MiB
	bool freed_tables;
	bool trim_cpumask;
};

// The processors that may hold translations of a batch of unmaps.
struct arch_tlbflush_unmap_batch {
	cpumask_t cpumask;
};

// Local flushes of a processor since start-up: single translations and
// whole-TLB flushes (CR3 loads included).
struct tlb_flush_counts {
	unsigned long one;
	unsigned long all;
};

// Ranges of more pages than this are flushed whole.
extern long tlb_single_page_flush_ceiling;

// Loads next's page directory on this processor (interrupts off); prev is
// what the caller believes is loaded, task the task that will run.
void switch_mm_irqs_off(mm_struct *prev, mm_struct *next, task_struct *task);
// The same with interrupts disabled around it.
void switch_mm(mm_struct *prev, mm_struct *next, task_struct *task);
// A kernel thread runs next: keep the loaded address space, lazily.
void enter_lazy_tlb(mm_struct *mm, task_struct *task);
// Drops a lazily kept user address space for the kernel's own.
void leave_mm(unsigned int cpu);
// Moves every processor that still has mm loaded (lazily) to the kernel's
// own directory; before mm's directory goes.
void tlb_drop_lazy_mm(mm_struct *mm);
// At processor start-up: load the kernel's directory and its generation.
void initialize_tlbstate_and_flush(void);
// Flushes [start, end) of mm from the TLB in steps of 1 << stride_shift.
void flush_tlb_mm_range(mm_struct *mm, unsigned long start, unsigned long end,
			unsigned int stride_shift, bool freed_tables);
// Flushes a range of kernel addresses on every online processor.
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
// Flushes everything, global entries included, on every online processor.
void flush_tlb_all(void);
// Flushes the processors of the batch and empties it.
void arch_tlbbatch_flush(arch_tlbflush_unmap_batch *batch);
void flush_tlb_multi(const cpumask *mask, const flush_tlb_info *info);
void native_flush_tlb_multi(const cpumask *mask, const flush_tlb_info *info);
void native_flush_tlb_one_user(unsigned long addr);
// Reloads CR3: every non-global translation goes.
void native_flush_tlb_local(void);
// The CR3 value of the loaded address space.
unsigned long __get_current_cr3_fast(void);
// The address space loaded on this processor.
mm_struct *this_cpu_loaded_mm(void);
// Whether this processor keeps a user address space for a kernel thread.
bool this_cpu_tlb_is_lazy(void);
// The same two of any processor, as other processors see them.
mm_struct *tlb_loaded_mm(unsigned int cpu);
bool tlb_cpu_is_lazy(unsigned int cpu);
tlb_flush_counts tlb_flush_counts_of(unsigned int cpu);
// Whether user memory may be touched from an NMI: only while the loaded
// address space is the current task's (not in the middle of a switch).
bool nmi_uaccess_okay(void);
// Loads the address space next runs on (kernel threads keep the loaded
// one lazily); the context switch calls it with interrupts off.
void switch_mm_for_task(task_struct *prev, task_struct *next);
// The ceiling's file: "%ld\n" on reading; a write takes an integer in any
// base (at most 31 characters), refuses a negative one with -EINVAL and
// consumes the whole count. tlbflush_store is the write on kernel memory.
ssize_t tlbflush_read_file(char *buf, size_t count);
ssize_t tlbflush_write_file(const char __user *buf, size_t count);
ssize_t tlbflush_store(const char *buf, size_t count);

static inline void flush_tlb_mm(mm_struct *mm)
{
	flush_tlb_mm_range(mm, 0, TLB_FLUSH_ALL, 12, true);
}
static inline void flush_tlb_page_mm(mm_struct *mm, unsigned long addr)
{
	flush_tlb_mm_range(mm, addr, addr + 4096, 12, false);
}
