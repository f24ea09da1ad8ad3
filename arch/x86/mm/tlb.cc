// Switching processors between address spaces and flushing TLBs, here and
// on the other processors that have an address space loaded.
//
// Without PCIDs a CR3 load drops every non-global translation, so an
// address space leaves no entries behind on a processor that switched away
// from it. A processor therefore marks itself in the address space's
// processor mask while it has it loaded and clears the mark when it loads
// another; a flush has to reach exactly the marked processors. The mask is
// exact at every switch, so it never needs trimming.
//
// Every flush request raises the address space's generation; a processor
// records the generation it has caught up to and skips requests it has
// already seen through a later full flush. A kernel thread keeps the
// previous user address space loaded (lazy TLB mode) and is left out of
// flushes that free no page tables: when it next runs that address space
// the generation tells it whether to flush, and a flush that frees page
// tables moves it to the kernel's own directory instead.
#include <omvek/kernel.h>
#include <omvek/errno.h>
#include <omvek/kstrtox.h>
#include <omvek/mm_types.h>
#include <omvek/mmu_notifier.h>
#include <omvek/percpu.h>
#include <omvek/preempt.h>
#include <omvek/irqflags.h>
#include <omvek/bug.h>
#include <omvek/sched.h>
#include <omvek/smp.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/uaccess.h>
#include <asm/atomic64_32.h>
#include <asm/irq.h>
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

// The slot record: which address space's translations this processor
// holds, and up to which generation of it.
struct tlb_context {
	u64 ctx_id;
	u64 tlb_gen;
};

struct tlb_state {
	// Null stands for init_mm, so the array needs no start-up code.
	mm_struct *loaded_mm;
	u16 loaded_mm_asid;
	// The last user address space run, with the task's speculation
	// wishes in the low bits.
	unsigned long last_user_mm_spec;
	tlb_context ctxs[1];
};

static DEFINE_PER_CPU(tlb_state, cpu_tlbstate);
// Read by other processors deciding whether to send a flush.
static DEFINE_PER_CPU(bool, cpu_tlbstate_is_lazy);
static DEFINE_PER_CPU(flush_tlb_info, flush_tlb_request);
static DEFINE_PER_CPU(tlb_flush_counts, tlb_flush_counters);

// Stored while CR3 changes: an NMI then treats user memory as unsafe.
static mm_struct *const loaded_mm_switching = (mm_struct *)1;

// Flushing more single pages than this costs more than reloading CR3.
long tlb_single_page_flush_ceiling = 33;

mm_struct *tlb_loaded_mm(unsigned int cpu)
{
	mm_struct *mm = READ_ONCE(per_cpu(cpu_tlbstate, cpu).loaded_mm);
	return mm ? mm : &init_mm;
}

mm_struct *this_cpu_loaded_mm(void)
{
	return tlb_loaded_mm(smp_processor_id());
}

bool tlb_cpu_is_lazy(unsigned int cpu)
{
	return READ_ONCE(per_cpu(cpu_tlbstate_is_lazy, cpu));
}

bool this_cpu_tlb_is_lazy(void)
{
	return tlb_cpu_is_lazy(smp_processor_id());
}

tlb_flush_counts tlb_flush_counts_of(unsigned int cpu)
{
	return per_cpu(tlb_flush_counters, cpu);
}

static void set_loaded_mm(mm_struct *mm)
{
	WRITE_ONCE(this_cpu_ptr_of(cpu_tlbstate)->loaded_mm, mm == &init_mm ? nullptr : mm);
}

void native_flush_tlb_one_user(unsigned long addr)
{
	native_invlpg(addr);
}

void native_flush_tlb_local(void)
{
	native_write_cr3(native_read_cr3());
}

unsigned long __get_current_cr3_fast(void)
{
	return __pa(this_cpu_loaded_mm()->page_dir);
}

// Loads next's directory and records what this processor now holds of it.
static void load_new_mm_cr3(mm_struct *next, u64 gen)
{
	// Under PAE the processor reads the four top-level entries at the load,
	// so the directory must be 32-byte aligned and below 4 GiB; every
	// directory comes from the direct map, which lies far below that.
	unsigned long pgd = (unsigned long)next->page_dir;
	BUG_ON(pgd & 31);
	tlb_context *ctx = &this_cpu_ptr_of(cpu_tlbstate)->ctxs[0];
	ctx->ctx_id = next->context_id;
	ctx->tlb_gen = gen;
	native_write_cr3(__pa(pgd));
	this_cpu_ptr_of(tlb_flush_counters)->all++;
}

void initialize_tlbstate_and_flush(void)
{
	WARN_ON(!irqs_disabled());
	tlb_state *s = this_cpu_ptr_of(cpu_tlbstate);
	mm_struct *mm = this_cpu_loaded_mm();
	WARN_ON(native_read_cr3() != __pa(mm->page_dir));
	s->last_user_mm_spec = 1;
	s->loaded_mm_asid = 0;
	load_new_mm_cr3(mm, (u64)atomic64_read(&mm->tlb_gen));
}

void switch_mm_irqs_off(mm_struct *prev, mm_struct *next, task_struct *task)
{
	(void)prev;
	WARN_ON_ONCE(!irqs_disabled());
	unsigned int cpu = smp_processor_id();
	tlb_state *s = this_cpu_ptr_of(cpu_tlbstate);
	mm_struct *real_prev = this_cpu_loaded_mm();
	bool was_lazy = this_cpu_tlb_is_lazy();
	if (was_lazy)
		WRITE_ONCE(*this_cpu_ptr_of(cpu_tlbstate_is_lazy), false);

	if (real_prev == next) {
		if (next != &init_mm && !cpumask_test_cpu(cpu, mm_cpumask(next))) {
			WARN_ON_ONCE(1);
			__atomic_fetch_or(&mm_cpumask(next)->bits[0], 1ul << cpu, __ATOMIC_SEQ_CST);
		}
		// A thread switch inside one process.
		if (!was_lazy)
			return;
		// Back from lazy mode: flushes were skipped meanwhile, and the
		// generation tells whether one of them counted.
		smp_mb();
		u64 next_gen = (u64)atomic64_read(&next->tlb_gen);
		if (s->ctxs[0].tlb_gen == next_gen)
			return;
		load_new_mm_cr3(next, next_gen);
		return;
	}

	// stand-in(arch/x86/kernel/cpu): the indirect-branch barrier and the
	// L1 data-cache flush on a change of user address space; only the
	// address space is recorded.
	if (task && task->mm)
		s->last_user_mm_spec = (unsigned long)next;

	WRITE_ONCE(s->loaded_mm, loaded_mm_switching);
	barrier();
	// Taking the mark before reading the generation: a flusher that
	// raises it later sends its flush here, one that raised it earlier
	// is caught up with by the load below.
	if (real_prev != &init_mm)
		__atomic_fetch_and(&mm_cpumask(real_prev)->bits[0], ~(1ul << cpu), __ATOMIC_SEQ_CST);
	if (next != &init_mm)
		__atomic_fetch_or(&mm_cpumask(next)->bits[0], 1ul << cpu, __ATOMIC_SEQ_CST);
	u64 next_gen = (u64)atomic64_read(&next->tlb_gen);
	s->loaded_mm_asid = 0;
	load_new_mm_cr3(next, next_gen);
	barrier();
	set_loaded_mm(next);
}

void switch_mm(mm_struct *prev, mm_struct *next, task_struct *task)
{
	unsigned long flags;
	local_irq_save(flags);
	switch_mm_irqs_off(prev, next, task);
	local_irq_restore(flags);
}

void enter_lazy_tlb(mm_struct *mm, task_struct *task)
{
	(void)mm;
	(void)task;
	if (this_cpu_loaded_mm() == &init_mm)
		return;
	WRITE_ONCE(*this_cpu_ptr_of(cpu_tlbstate_is_lazy), true);
}

void switch_mm_for_task(task_struct *prev, task_struct *next)
{
	(void)prev;
	if (next->mm)
		switch_mm_irqs_off(nullptr, next->mm, next);
	else
		enter_lazy_tlb(this_cpu_loaded_mm(), next);
}

void leave_mm(unsigned int cpu)
{
	(void)cpu;
	if (this_cpu_loaded_mm() == &init_mm)
		return;
	// Only a lazily kept address space may be left behind the back of
	// whoever uses it.
	WARN_ON(!this_cpu_tlb_is_lazy());
	unsigned long flags;
	local_irq_save(flags);
	switch_mm_irqs_off(nullptr, &init_mm, nullptr);
	local_irq_restore(flags);
}

static void leave_mm_if_loaded(void *info)
{
	if (this_cpu_loaded_mm() == (mm_struct *)info)
		switch_mm_irqs_off(nullptr, &init_mm, nullptr);
}

void tlb_drop_lazy_mm(mm_struct *mm)
{
	cpumask_t mask = *mm_cpumask(mm);
	if (!mask.bits[0])
		return;
	on_each_cpu_mask(&mask, leave_mm_if_loaded, mm, true);
}

static void flush_tlb_func(void *info)
{
	const flush_tlb_info *f = (const flush_tlb_info *)info;
	unsigned int cpu = smp_processor_id();
	mm_struct *loaded = this_cpu_loaded_mm();
	tlb_state *s = this_cpu_ptr_of(cpu_tlbstate);

	if (cpu != f->initiating_cpu) {
		this_cpu_ptr_of(irq_stat)->irq_tlb_count++;
		if (f->mm && f->mm != loaded)
			return;
	}
	if (loaded == &init_mm)
		return;
	// A lazy processor is asked only when page tables went away: the
	// kernel's own directory is cheaper than a careful flush.
	if (this_cpu_tlb_is_lazy()) {
		switch_mm_irqs_off(nullptr, &init_mm, nullptr);
		return;
	}
	u64 local_gen = s->ctxs[0].tlb_gen;
	if (f->new_tlb_gen && f->new_tlb_gen <= local_gen)
		return;
	u64 mm_gen = (u64)atomic64_read(&loaded->tlb_gen);
	if (mm_gen == local_gen)
		return;
	// Per-page invalidation is enough only when this request is the one
	// change this processor has not caught up with.
	tlb_flush_counts *c = this_cpu_ptr_of(tlb_flush_counters);
	if (f->end != TLB_FLUSH_ALL && f->new_tlb_gen == local_gen + 1 && f->new_tlb_gen == mm_gen) {
		for (unsigned long addr = f->start; addr < f->end && addr >= f->start;
		     addr += 1ul << f->stride_shift) {
			native_flush_tlb_one_user(addr);
			c->one++;
		}
	} else {
		native_flush_tlb_local();
		c->all++;
	}
	s->ctxs[0].tlb_gen = mm_gen;
}

static bool should_flush_tlb(int cpu, void *data)
{
	const flush_tlb_info *f = (const flush_tlb_info *)data;
	if (READ_ONCE(per_cpu(cpu_tlbstate_is_lazy, cpu)))
		return false;
	if (!f->mm)
		return true;
	mm_struct *loaded = READ_ONCE(per_cpu(cpu_tlbstate, cpu).loaded_mm);
	return loaded == f->mm || loaded == loaded_mm_switching || f->trim_cpumask;
}

void native_flush_tlb_multi(const cpumask *mask, const flush_tlb_info *info)
{
	// Freed page tables must not stay reachable through speculative
	// walks on lazy processors either.
	if (info->freed_tables)
		on_each_cpu_mask(mask, flush_tlb_func, (void *)info, true);
	else
		on_each_cpu_cond_mask(should_flush_tlb, flush_tlb_func, (void *)info, true, mask);
}

void flush_tlb_multi(const cpumask *mask, const flush_tlb_info *info)
{
	native_flush_tlb_multi(mask, info);
}

static bool other_cpu_in(const cpumask *mask, unsigned int cpu)
{
	return (mask->bits[0] & ~(1ul << cpu)) != 0;
}

void flush_tlb_mm_range(mm_struct *mm, unsigned long start, unsigned long end,
			unsigned int stride_shift, bool freed_tables)
{
	if (end != TLB_FLUSH_ALL && end <= start)
		return;
	// The kernel's own address space is shared by every processor.
	if (mm == &init_mm) {
		flush_tlb_kernel_range(start, end);
		return;
	}
	if (end == TLB_FLUSH_ALL ||
	    ((end - start) >> stride_shift) > (unsigned long)READ_ONCE(tlb_single_page_flush_ceiling)) {
		start = 0;
		end = TLB_FLUSH_ALL;
	}
	preempt_disable();
	unsigned int cpu = smp_processor_id();
	flush_tlb_info *f = this_cpu_ptr_of(flush_tlb_request);
	*f = {};
	f->mm = mm;
	f->start = start;
	f->end = end;
	f->stride_shift = stride_shift;
	f->freed_tables = freed_tables;
	f->initiating_cpu = cpu;
	f->new_tlb_gen = (u64)atomic64_inc_return(&mm->tlb_gen);
	cpumask_t mask = *mm_cpumask(mm);
	if (other_cpu_in(&mask, cpu)) {
		flush_tlb_multi(&mask, f);
	} else if (this_cpu_loaded_mm() == mm) {
		unsigned long flags;
		local_irq_save(flags);
		flush_tlb_func(f);
		local_irq_restore(flags);
	}
	preempt_enable();
	mmu_notifier_arch_invalidate_secondary_tlbs(mm, start, end);
}

static void do_flush_tlb_all(void *)
{
	this_cpu_ptr_of(tlb_flush_counters)->all++;
	__flush_tlb_all();
}

void flush_tlb_all(void)
{
	on_each_cpu(do_flush_tlb_all, nullptr, 1);
}

static void do_kernel_range_flush(void *info)
{
	const flush_tlb_info *f = (const flush_tlb_info *)info;
	tlb_flush_counts *c = this_cpu_ptr_of(tlb_flush_counters);
	for (unsigned long addr = f->start & PAGE_MASK; addr < f->end && addr >= (f->start & PAGE_MASK);
	     addr += PAGE_SIZE) {
		__flush_tlb_one_kernel(addr);
		c->one++;
	}
}

void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
	if (end == TLB_FLUSH_ALL ||
	    end - start > (unsigned long)READ_ONCE(tlb_single_page_flush_ceiling) << PAGE_SHIFT) {
		flush_tlb_all();
		return;
	}
	preempt_disable();
	flush_tlb_info *f = this_cpu_ptr_of(flush_tlb_request);
	*f = {};
	f->start = start;
	f->end = end;
	f->stride_shift = PAGE_SHIFT;
	f->initiating_cpu = smp_processor_id();
	cpumask_t online = cpumask_of_bits(cpu_online_bits);
	on_each_cpu_mask(&online, do_kernel_range_flush, f, true);
	preempt_enable();
}

void arch_tlbbatch_flush(arch_tlbflush_unmap_batch *batch)
{
	preempt_disable();
	unsigned int cpu = smp_processor_id();
	flush_tlb_info *f = this_cpu_ptr_of(flush_tlb_request);
	*f = {};
	f->end = TLB_FLUSH_ALL;
	f->stride_shift = PAGE_SHIFT;
	f->initiating_cpu = cpu;
	if (other_cpu_in(&batch->cpumask, cpu)) {
		flush_tlb_multi(&batch->cpumask, f);
	} else if (cpumask_test_cpu(cpu, &batch->cpumask)) {
		unsigned long flags;
		local_irq_save(flags);
		flush_tlb_func(f);
		local_irq_restore(flags);
	}
	cpumask_clear(&batch->cpumask);
	preempt_enable();
}

bool nmi_uaccess_okay(void)
{
	return this_cpu_loaded_mm() == current->mm;
}

// stand-in(fs/debugfs): the file "tlb_single_page_flush_ceiling" (mode
// 0600) in the "x86" directory; these are its read and write methods.
ssize_t tlbflush_read_file(char *buf, size_t count)
{
	return scnprintf(buf, count, "%ld\n", READ_ONCE(tlb_single_page_flush_ceiling));
}

ssize_t tlbflush_store(const char *buf, size_t count)
{
	char text[32];
	size_t len = min(count, sizeof(text) - 1);
	memcpy(text, buf, len);
	text[len] = '\0';
	long ceiling;
	if (kstrtol(text, 0, &ceiling) || ceiling < 0)
		return -EINVAL;
	WRITE_ONCE(tlb_single_page_flush_ceiling, ceiling);
	return (ssize_t)count;
}

ssize_t tlbflush_write_file(const char __user *buf, size_t count)
{
	char text[32];
	size_t len = min(count, sizeof(text) - 1);
	if (copy_from_user(text, buf, len))
		return -EFAULT;
	ssize_t ret = tlbflush_store(text, len);
	return ret < 0 ? ret : (ssize_t)count;
}
