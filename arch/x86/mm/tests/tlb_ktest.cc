// TLB flushes across processors, lazy TLB mode and the flush ceiling.
//
// The shootdown cases change an entry without flushing, so that a
// processor the flush misses keeps reading the old page through its
// cached translation.
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <omvek/delay.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/gfp.h>
#include <omvek/irqflags.h>
#include <omvek/kthread.h>
#include <omvek/mm.h>
#include <omvek/sched.h>
#include <omvek/smp.h>
#include <omvek/string.h>
#include <omvek/uaccess.h>
#include <omvek/vmalloc.h>
#include <asm/irq.h>
#include <asm/msr.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/set_memory.h>
#include <asm/tlbflush.h>
#include <asm/user_space.h>

namespace {

constexpr unsigned long user_addr = 0x40000000;
constexpr unsigned int max_cpus = NR_CPUS;

// Puts the ceiling back however a case ends.
struct ceiling_restore {
	long saved = tlb_single_page_flush_ceiling;
	~ceiling_restore() { tlb_single_page_flush_ceiling = saved; }
};

// A user address space with one page at user_addr holding 0xa, and a
// second page holding 0xb that the entry can be pointed at.
struct two_pages {
	user_space us = {};
	bool ok = false;
	u64 *pte = nullptr;
	u64 entry_a = 0;
	page *b = alloc_page(GFP_KERNEL | __GFP_ZERO);
	two_pages()
	{
		if (!b || user_space_init(&us))
			return;
		u32 *a = (u32 *)user_space_map(&us, user_addr);
		if (!a)
			return;
		*a = 0xa;
		*(u32 *)lowmem_page_address(b) = 0xb;
		unsigned int level;
		pte = lookup_address_in_pgd(us.mm.page_dir + (user_addr >> 30), user_addr, &level);
		if (!pte || level != PG_LEVEL_4K)
			return;
		entry_a = *pte;
		ok = true;
	}
	// Points the entry at page b, with no flush.
	void remap_to_b() { set_pte_atomic_pae(pte, (entry_a & ~PTE_PFN_MASK) | page_to_phys(b)); }
	~two_pages()
	{
		if (pte) {
			set_pte_atomic_pae(pte, entry_a);
			flush_tlb_mm_range(&us.mm, user_addr, user_addr + PAGE_SIZE, PAGE_SHIFT, false);
		}
		user_space_destroy(&us);
		if (b)
			__free_page(b);
	}
};

long read_user(void)
{
	u32 v = 0;
	return get_user(v, (u32 __user *)user_addr) ? -EFAULT : (long)v;
}

// One thread per other processor: load the address space, read, wait for
// the go, read again. With lazy set the thread holds the address space
// as a kernel thread does after a user task, and reads nothing.
struct reader_group {
	two_pages *tp;
	bool lazy;
	atomic_t ready;
	atomic_t done;
	int go;
	long first[max_cpus];
	long second[max_cpus];
	bool lazy_seen[max_cpus];
};

struct reader_arg {
	reader_group *g;
	unsigned int cpu;
};

int reader_fn(void *data)
{
	reader_arg *a = (reader_arg *)data;
	reader_group *g = a->g;
	mm_struct *mm = &g->tp->us.mm;
	unsigned long flags;
	local_irq_save(flags);
	if (!g->lazy)
		current->mm = mm;
	switch_mm_irqs_off(nullptr, mm, current);
	if (g->lazy)
		enter_lazy_tlb(mm, current);
	local_irq_restore(flags);
	if (!g->lazy)
		g->first[a->cpu] = read_user();
	atomic_inc(&g->ready);
	// Busy, so that the processor keeps the address space, but
	// preemptible: the test itself may come to run here.
	while (!READ_ONCE(g->go))
		cond_resched();
	if (!g->lazy)
		g->second[a->cpu] = read_user();
	g->lazy_seen[a->cpu] = this_cpu_tlb_is_lazy();
	local_irq_save(flags);
	current->mm = nullptr;
	switch_mm_irqs_off(nullptr, &init_mm, current);
	local_irq_restore(flags);
	atomic_inc(&g->done);
	while (!kthread_should_stop())
		schedule_timeout_uninterruptible(1);
	return 0;
}

bool wait_count(atomic_t *v, int n)
{
	for (int i = 0; i < 2000; i++) {
		if (atomic_read(v) >= n)
			return true;
		schedule_timeout_uninterruptible(1);
	}
	return false;
}

// Starts a reader on every other online processor (pinned there).
struct readers {
	reader_group g = {};
	reader_arg args[max_cpus] = {};
	task_struct *k[max_cpus] = {};
	unsigned int started = 0;
	unsigned int self = 0;
	readers(two_pages *tp, bool lazy)
	{
		g.tp = tp;
		g.lazy = lazy;
		self = smp_processor_id();
		for (unsigned int cpu = 0; cpu < max_cpus; cpu++) {
			if (cpu == self || !cpu_online(cpu))
				continue;
			args[cpu] = {&g, cpu};
			task_struct *t = kthread_create_on_cpu(reader_fn, &args[cpu], cpu, "tlb-reader/%u");
			if (IS_ERR(t))
				continue;
			k[cpu] = t;
			started++;
			wake_up_process(t);
		}
	}
	bool all_ready() { return wait_count(&g.ready, (int)started); }
	bool release()
	{
		WRITE_ONCE(g.go, 1);
		return wait_count(&g.done, (int)started);
	}
	~readers()
	{
		WRITE_ONCE(g.go, 1);
		for (unsigned int cpu = 0; cpu < max_cpus; cpu++)
			if (k[cpu])
				(void)kthread_stop(k[cpu]);
	}
};

// Map A, read it on every processor, point the entry at B, flush: every
// processor reads B.
void tc_user_shootdown(ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "one processor");
	two_pages tp;
	KASSERT_TRUE(t, tp.ok);
	user_space_load(&tp.us);
	KEXPECT_EQ(t, read_user(), 0xa);
	{
		readers r(&tp, false);
		KEXPECT_EQ(t, r.started, num_online_cpus() - 1);
		KASSERT_TRUE(t, r.all_ready());
		for (unsigned int cpu = 0; cpu < max_cpus; cpu++) {
			if (r.k[cpu]) {
				KEXPECT_EQ(t, r.g.first[cpu], 0xa);
				KEXPECT_TRUE(t, cpumask_test_cpu(cpu, mm_cpumask(&tp.us.mm)));
			}
		}
		tp.remap_to_b();
		flush_tlb_mm_range(&tp.us.mm, user_addr, user_addr + PAGE_SIZE, PAGE_SHIFT, false);
		KEXPECT_EQ(t, read_user(), 0xb);
		KASSERT_TRUE(t, r.release());
		for (unsigned int cpu = 0; cpu < max_cpus; cpu++)
			if (r.k[cpu])
				KEXPECT_EQ(t, r.g.second[cpu], 0xb);
	}
	user_space_unload(&tp.us);
	// The readers went back to the kernel's directory: only marks of
	// processors that have the address space loaded remain.
	KEXPECT_EQ(t, mm_cpumask(&tp.us.mm)->bits[0], 0ul);
}

// A lazy processor gets no flush for an unmap that freed no page tables,
// and leaves the address space when one frees them.
void tc_lazy_processor(ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "one processor");
	two_pages tp;
	KASSERT_TRUE(t, tp.ok);
	readers r(&tp, true);
	KASSERT_TRUE(t, r.all_ready());
	unsigned int received[max_cpus] = {};
	for (unsigned int cpu = 0; cpu < max_cpus; cpu++) {
		if (!r.k[cpu])
			continue;
		KEXPECT_TRUE(t, tlb_cpu_is_lazy(cpu));
		KEXPECT_EQ(t, tlb_loaded_mm(cpu), &tp.us.mm);
		received[cpu] = per_cpu(irq_stat, cpu).irq_tlb_count;
	}
	flush_tlb_mm_range(&tp.us.mm, user_addr, user_addr + PAGE_SIZE, PAGE_SHIFT, false);
	for (unsigned int cpu = 0; cpu < max_cpus; cpu++) {
		if (!r.k[cpu])
			continue;
		KEXPECT_EQ(t, per_cpu(irq_stat, cpu).irq_tlb_count, received[cpu]);
		KEXPECT_EQ(t, tlb_loaded_mm(cpu), &tp.us.mm);
	}
	flush_tlb_mm_range(&tp.us.mm, user_addr, user_addr + PAGE_SIZE, PAGE_SHIFT, true);
	for (unsigned int cpu = 0; cpu < max_cpus; cpu++) {
		if (!r.k[cpu])
			continue;
		KEXPECT_EQ(t, per_cpu(irq_stat, cpu).irq_tlb_count, received[cpu] + 1);
		KEXPECT_EQ(t, tlb_loaded_mm(cpu), &init_mm);
		KEXPECT_FALSE(t, tlb_cpu_is_lazy(cpu));
	}
	KEXPECT_EQ(t, mm_cpumask(&tp.us.mm)->bits[0], 0ul);
	KASSERT_TRUE(t, r.release());
	for (unsigned int cpu = 0; cpu < max_cpus; cpu++)
		if (r.k[cpu])
			KEXPECT_FALSE(t, r.g.lazy_seen[cpu]);
}

void read_kernel_word(void *info)
{
	u32 *vals = (u32 *)info;
	vals[smp_processor_id()] = READ_ONCE(*(volatile u32 *)vals[max_cpus]);
}

// The same for a kernel mapping, which every processor has.
void tc_kernel_shootdown(ktest *t)
{
	two_pages tp;
	KASSERT_TRUE(t, tp.ok);
	page *a = tp.us.pages[0];
	u32 *k = (u32 *)vmap(&a, 1, 0, __PAGE_KERNEL);
	KASSERT_TRUE(t, k != nullptr);
	unsigned int level;
	u64 *pte = lookup_address((unsigned long)k, &level);
	u64 saved = pte ? *pte : 0;
	u32 vals[max_cpus + 1] = {};
	vals[max_cpus] = (u32)(unsigned long)k;
	if (KEXPECT_TRUE(t, pte && level == PG_LEVEL_4K)) {
		on_each_cpu(read_kernel_word, vals, 1);
		for (unsigned int cpu = 0; cpu < max_cpus; cpu++)
			if (cpu_online(cpu))
				KEXPECT_EQ(t, vals[cpu], 0xau);
		set_pte_atomic_pae(pte, (saved & ~PTE_PFN_MASK) | page_to_phys(tp.b));
		flush_tlb_kernel_range((unsigned long)k, (unsigned long)k + PAGE_SIZE);
		on_each_cpu(read_kernel_word, vals, 1);
		for (unsigned int cpu = 0; cpu < max_cpus; cpu++)
			if (cpu_online(cpu))
				KEXPECT_EQ(t, vals[cpu], 0xbu);
		set_pte_atomic_pae(pte, saved);
		flush_tlb_kernel_range((unsigned long)k, (unsigned long)k + PAGE_SIZE);
	}
	vunmap(k);
}

// Flushes of this processor alone, with interrupts off so that nothing
// else counts meanwhile.
struct local_counts {
	unsigned long flags;
	tlb_flush_counts before;
	local_counts()
	{
		local_irq_save(flags);
		before = tlb_flush_counts_of(smp_processor_id());
	}
	unsigned long one() const { return tlb_flush_counts_of(smp_processor_id()).one - before.one; }
	unsigned long all() const { return tlb_flush_counts_of(smp_processor_id()).all - before.all; }
	~local_counts() { local_irq_restore(flags); }
};

// 33 pages go one by one, 34 flush everything; a ceiling of 0 makes every
// range a full flush; a thread switch in one process keeps CR3.
void tc_flush_ceiling(ktest *t)
{
	two_pages tp;
	KASSERT_TRUE(t, tp.ok);
	ceiling_restore restore;
	user_space_load(&tp.us);
	mm_struct *mm = &tp.us.mm;
	KASSERT_EQ(t, mm_cpumask(mm)->bits[0], 1ul << smp_processor_id());
	struct {
		long ceiling;
		unsigned long pages, one, all;
	} const cases[] = {
		{33, 1, 1, 0}, {33, 33, 33, 0}, {33, 34, 0, 1}, {0, 1, 0, 1}, {34, 34, 34, 0},
	};
	for (const auto &c : cases) {
		tlb_single_page_flush_ceiling = c.ceiling;
		local_counts n;
		flush_tlb_mm_range(mm, user_addr, user_addr + c.pages * PAGE_SIZE, PAGE_SHIFT, false);
		KEXPECT_EQ(t, n.one(), c.one);
		KEXPECT_EQ(t, n.all(), c.all);
	}
	{
		local_counts n;
		unsigned long cr3 = native_read_cr3();
		switch_mm_irqs_off(mm, mm, current);
		KEXPECT_EQ(t, n.all(), 0ul);
		KEXPECT_EQ(t, native_read_cr3(), cr3);
		KEXPECT_EQ(t, __get_current_cr3_fast(), cr3);
	}
	user_space_unload(&tp.us);
}

// The ceiling's file: any base, negative numbers and junk refused with the
// value kept, the whole write consumed.
void tc_ceiling_file(ktest *t)
{
	ceiling_restore restore;
	struct {
		const char *text;
		ssize_t ret;
		long value;
	} const cases[] = {
		{"40\n", 3, 40}, {"-1", -EINVAL, 40}, {"0x22", 4, 34}, {"010", 3, 8},
		{"many", -EINVAL, 8}, {"0", 1, 0},
	};
	for (const auto &c : cases) {
		KEXPECT_EQ(t, tlbflush_store(c.text, strlen(c.text)), c.ret);
		KEXPECT_EQ(t, tlb_single_page_flush_ceiling, c.value);
	}
	char buf[16];
	tlb_single_page_flush_ceiling = 33;
	KEXPECT_EQ(t, tlbflush_read_file(buf, sizeof(buf)), 3);
	KEXPECT_STREQ(t, buf, "33\n");
	// Only the first 31 characters count: 0...07 in octal, the x unread.
	char longer[32];
	memset(longer, '0', sizeof(longer));
	longer[30] = '7';
	longer[31] = 'x';
	KEXPECT_EQ(t, tlbflush_store(longer, sizeof(longer)), 32);
	KEXPECT_EQ(t, tlb_single_page_flush_ceiling, 7);
	tlb_single_page_flush_ceiling = 33;
	KEXPECT_EQ(t, tlbflush_write_file((const char __user *)nullptr, 4), -EFAULT);
	KEXPECT_EQ(t, tlb_single_page_flush_ceiling, 33);
}

void tc_bench_flush_range(ktest *t)
{
	two_pages tp;
	KASSERT_TRUE(t, tp.ok);
	user_space_load(&tp.us);
	static const unsigned long sizes[] = {1, 33, 34};
	for (unsigned long pages : sizes) {
		u64 best = ~0ull;
		for (int i = 0; i < 20; i++) {
			u64 a = rdtsc();
			flush_tlb_mm_range(&tp.us.mm, user_addr, user_addr + pages * PAGE_SIZE, PAGE_SHIFT, false);
			u64 d = rdtsc() - a;
			best = d < best ? d : best;
		}
		ktest_bench_report(t, "flush_tlb_mm_range of %lu pages: %llu instructions (best of 20)", pages,
				   (unsigned long long)best);
	}
	user_space_unload(&tp.us);
}

} // namespace

KTEST_SUITE(x86_tlb,
	    KTEST_CASE(tc_ceiling_file),
	    KTEST_CASE(tc_flush_ceiling),
	    KTEST_CASE(tc_user_shootdown),
	    KTEST_CASE(tc_lazy_processor),
	    KTEST_CASE(tc_kernel_shootdown),
	    KTEST_BENCH(tc_bench_flush_range));
