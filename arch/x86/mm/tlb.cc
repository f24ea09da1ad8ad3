// Switching this processor between address spaces and flushing its TLB.
//
// stand-in(arch/x86/mm): the per-processor lazy-TLB state (the borrowed user
// address space kept loaded by kernel threads, address-space generations and
// PCIDs) and remote flushes; they come with the scheduler and the second
// processor. Until then the only address spaces are the kernel's and the
// private ones of kernel services, and switching is a plain CR3 load.
#include <omvek/kernel.h>
#include <omvek/mm_types.h>
#include <omvek/percpu.h>
#include <omvek/irqflags.h>
#include <omvek/bug.h>
#include <asm/page_32.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/tlbflush.h>

mm_struct init_mm = {
	.pgd = initial_page_table,
	.page_table_lock = __SPIN_LOCK_UNLOCKED(init_mm.page_table_lock),
};

// Null stands for init_mm, so the array needs no start-up code.
static DEFINE_PER_CPU(mm_struct *, loaded_mm);

// Flushing more single pages than this costs more than reloading CR3.
static constexpr unsigned long single_page_flush_ceiling = 33;

mm_struct *this_cpu_loaded_mm(void)
{
	mm_struct *mm = this_cpu_read(loaded_mm);
	return mm ? mm : &init_mm;
}

void switch_mm_irqs_off(mm_struct *prev, mm_struct *next, task_struct *task)
{
	(void)prev;
	(void)task;
	WARN_ON_ONCE(!irqs_disabled());
	if (next == this_cpu_loaded_mm())
		return;
	// Under PAE the processor reads the four top-level entries at the load,
	// so the directory must be 32-byte aligned and below 4 GiB; every
	// directory comes from the direct map, which lies far below that.
	unsigned long pgd = (unsigned long)next->pgd;
	BUG_ON(pgd & 31);
	// Kernel entries are global and survive the load; the other address
	// space's non-global entries are dropped by it.
	native_write_cr3(__pa(pgd));
	this_cpu_ptr_of(loaded_mm)[0] = next == &init_mm ? nullptr : next;
}

void leave_mm(unsigned int cpu)
{
	(void)cpu;
	// stand-in(arch/x86/mm): the lazy-TLB mode in which a kernel thread
	// keeps the previous task's address space loaded; nothing is ever
	// borrowed yet, so there is nothing to leave.
}

void flush_tlb_mm_range(mm_struct *mm, unsigned long start, unsigned long end,
				   unsigned int stride_shift, bool freed_tables)
{
	// An address space that is not loaded here holds no translations here:
	// without PCIDs the CR3 load that switched away from it dropped them.
	// stand-in(arch/x86/mm): the remote processors that have it loaded.
	if (mm != this_cpu_loaded_mm() || end <= start)
		return;
	unsigned long stride = 1ul << stride_shift;
	unsigned long flags;
	local_irq_save(flags);
	if (freed_tables || (end - start) / stride > single_page_flush_ceiling) {
		native_write_cr3(__pa(mm->pgd));
	} else {
		for (unsigned long addr = start; addr < end && addr >= start; addr += stride)
			native_invlpg(addr);
	}
	local_irq_restore(flags);
}
