// Switching processors between address spaces and flushing TLBs, here and
// on the other processors that have an address space loaded.
//
// Without PCIDs a CR3 load drops every non-global translation, so an
// address space leaves no entries behind on a processor that switched away
// from it. A processor therefore marks itself in the address space's
// processor mask while it has it loaded and clears the mark when it loads
// another; a flush has to reach exactly the marked processors.
//
// stand-in(arch/x86/mm): lazy TLB (a kernel thread keeping the previous
// user address space loaded), PCIDs and TLB generations; kernel threads
// load the kernel's own directory instead.
#include <omvek/kernel.h>
#include <omvek/mm_types.h>
#include <omvek/percpu.h>
#include <omvek/irqflags.h>
#include <omvek/bug.h>
#include <omvek/sched.h>
#include <omvek/smp.h>
#include <asm/page_32.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/tlbflush.h>

mm_struct init_mm = {
	.hold_count = {1},
	.region_tree = MTREE_INIT(init_mm.region_tree, MT_TRACK_GAPS | MT_RCU | MT_LOCK_EXTERNAL),
	.user_top = 0xc0000000ul,
	.page_dir = initial_page_table,
	.user_count = {1},
	.table_lock = __SPIN_LOCK_UNLOCKED(init_mm.table_lock),
	.mmap_lock = __RWSEM_INITIALIZER(init_mm.mmap_lock),
	.swap_mm_link = LIST_HEAD_INIT(init_mm.swap_mm_link),
	.layout_lock = __SPIN_LOCK_UNLOCKED(init_mm.layout_lock),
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
	mm_struct *cur = this_cpu_loaded_mm();
	if (next == cur)
		return;
	// Under PAE the processor reads the four top-level entries at the load,
	// so the directory must be 32-byte aligned and below 4 GiB; every
	// directory comes from the direct map, which lies far below that.
	unsigned long pgd = (unsigned long)next->page_dir;
	BUG_ON(pgd & 31);
	unsigned int cpu = smp_processor_id();
	// Mark before the load: a flusher that changes next's entries after
	// this point sends its flush here, and one that changed them before
	// made its change visible to the walk the load starts.
	if (next != &init_mm)
		__atomic_fetch_or(&mm_cpumask(next)->bits[0], 1ul << cpu, __ATOMIC_SEQ_CST);
	// Kernel entries are global and survive the load; the other address
	// space's non-global entries are dropped by it.
	native_write_cr3(__pa(pgd));
	if (cur != &init_mm)
		__atomic_fetch_and(&mm_cpumask(cur)->bits[0], ~(1ul << cpu), __ATOMIC_SEQ_CST);
	this_cpu_ptr_of(loaded_mm)[0] = next == &init_mm ? nullptr : next;
}

void switch_mm_for_task(task_struct *prev, task_struct *next)
{
	(void)prev;
	mm_struct *mm = next->mm ? next->mm : &init_mm;
	switch_mm_irqs_off(nullptr, mm, next);
}

void leave_mm(unsigned int cpu)
{
	(void)cpu;
	unsigned long flags;
	local_irq_save(flags);
	switch_mm_irqs_off(nullptr, &init_mm, current);
	local_irq_restore(flags);
}

struct flush_request {
	mm_struct *mm;
	unsigned long start, end;
	unsigned int stride_shift;
	bool freed_tables;
};

// Flushes this processor's translations of the request, if it still has
// the address space loaded.
static void flush_tlb_local(const flush_request *f)
{
	if (f->mm != this_cpu_loaded_mm())
		return;
	unsigned long stride = 1ul << f->stride_shift;
	if (f->freed_tables || f->end - f->start > single_page_flush_ceiling * stride ||
	    f->end < f->start) {
		native_write_cr3(__pa(f->mm->page_dir));
		return;
	}
	for (unsigned long addr = f->start; addr < f->end && addr >= f->start; addr += stride)
		native_invlpg(addr);
}

static void flush_tlb_func(void *info)
{
	flush_tlb_local((const flush_request *)info);
}

void flush_tlb_mm_range(mm_struct *mm, unsigned long start, unsigned long end,
			unsigned int stride_shift, bool freed_tables)
{
	if (end <= start)
		return;
	// A whole-space request ends at the top of the address range.
	if (end - start > (1ul << 30) * 3)
		freed_tables = true;
	flush_request f = {mm, start, end, stride_shift, freed_tables};
	if (mm == &init_mm) {
		unsigned long flags;
		local_irq_save(flags);
		flush_tlb_local(&f);
		local_irq_restore(flags);
		return;
	}
	// Every processor marked in the mask, this one included when it has
	// the address space loaded; each checks again that it still has.
	cpumask_t mask = *mm_cpumask(mm);
	if (mask.bits[0])
		on_each_cpu_mask(&mask, flush_tlb_func, &f, true);
}

bool nmi_uaccess_okay(void)
{
	return this_cpu_loaded_mm() == current->mm;
}
