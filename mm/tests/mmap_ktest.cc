// Address spaces: the region tree's merge cases and splits, mmap, munmap,
// brk and stack growth, page faults through the user-copy routines (zero
// page, private pages, copy on write after a copy of the address space),
// and teardown back to the free-page count the test started from.
//
// Each case builds a fresh address space and makes the test task use it
// (its page tables loaded, current->mm pointing at it); user accesses then
// fault into the page-fault handler like those of a process.
#include <omvek/kernel.h>
#include <omvek/errno.h>
#include <omvek/err.h>
#include <omvek/irqflags.h>
#include <omvek/ktest.h>
#include <omvek/mm.h>
#include <omvek/mm_types.h>
#include <omvek/mman.h>
#include <omvek/rcupdate.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/uaccess.h>
#include <omvek/vmstat.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/processor.h>
#include <asm/msr.h>
#include <asm/mmap.h>
#include <omvek/gfp.h>
#include <omvek/string.h>
#include <omvek/kthread.h>
#include <omvek/pagewalk.h>
#include <omvek/mmu_notifier.h>
#include <omvek/delay.h>
#include <omvek/percpu.h>

namespace {

constexpr unsigned long P = PAGE_SIZE;

// A fresh address space used by the test task for the fixture's lifetime.
struct test_mm {
	mm_struct *mm = nullptr;
	mm_struct *saved = nullptr;
	bool used = false;

	test_mm() { mm = mm_alloc(); }
	~test_mm()
	{
		unuse();
		if (mm)
			mmput(mm);
	}
	void use(mm_struct *m = nullptr)
	{
		if (!m)
			m = mm;
		unsigned long flags;
		local_irq_save(flags);
		if (!used)
			saved = current->mm;
		current->mm = m;
		current->active_mm = m;
		switch_mm_irqs_off(nullptr, m, current);
		local_irq_restore(flags);
		used = true;
	}
	void unuse()
	{
		if (!used)
			return;
		unsigned long flags;
		local_irq_save(flags);
		current->mm = saved;
		current->active_mm = saved;
		switch_mm_irqs_off(nullptr, saved ? saved : &init_mm, current);
		local_irq_restore(flags);
		used = false;
	}
};

unsigned long mmap_anon(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags)
{
	return vm_mmap_pgoff(nullptr, addr, len, prot, flags | MAP_ANONYMOUS, 0);
}

// The last-level entry mapping addr in mm, or 0.
u64 entry_of(mm_struct *mm, unsigned long addr)
{
	u64 top = mm->page_dir[addr >> 30];
	if (!(top & _PAGE_PRESENT))
		return 0;
	u64 pmd = ((u64 *)__va((unsigned long)(top & PTE_PFN_MASK)))[(addr >> 21) & 511];
	if (!pmd)
		return 0;
	u64 *table = (u64 *)kmap_local_page(pfn_to_page((unsigned long)((pmd & PTE_PFN_MASK) >> 12)));
	u64 e = table[(addr >> 12) & 511];
	kunmap_local(table);
	return e;
}

// The frame of the page table that maps addr, or 0.
unsigned long table_pfn_of(mm_struct *mm, unsigned long addr)
{
	u64 top = mm->page_dir[addr >> 30];
	u64 pmd = ((u64 *)__va((unsigned long)(top & PTE_PFN_MASK)))[(addr >> 21) & 511];
	return (unsigned long)((pmd & PTE_PFN_MASK) >> 12);
}

unsigned long pfn_of(mm_struct *mm, unsigned long addr)
{
	return (unsigned long)((entry_of(mm, addr) & PTE_PFN_MASK) >> 12);
}

int read_u32(unsigned long addr, u32 *v)
{
	return get_user(*v, (u32 __user *)addr);
}

int write_u32(unsigned long addr, u32 v)
{
	return put_user(v, (u32 __user *)addr);
}

// ---------------------------------------------------------------------------
// The merge cases of the region tree.

constexpr unsigned long F = REGION_READ | REGION_WRITE | REGION_MAY_READ | REGION_MAY_WRITE;
constexpr unsigned long G = REGION_READ | REGION_MAY_READ;
constexpr unsigned long base = 0x20000000;

struct span {
	unsigned long start, end;	// in pages from base
	unsigned long flags;
};

void noop_close(vm_area_struct *) {}
const vm_ops_table closing_ops = {.close = noop_close};

vm_area_struct *add_region(mm_struct *mm, const span &s, const vm_ops_table *ops)
{
	vm_area_struct *v = vm_area_alloc(mm);
	if (!v)
		return nullptr;
	v->region_start = base + s.start * P;
	v->region_end = base + s.end * P;
	v->region_flags = s.flags;
	v->page_prot = vm_get_page_prot(s.flags);
	v->page_offset = v->region_start >> PAGE_SHIFT;
	v->ops = ops;
	if (vma_link(mm, v)) {
		vm_area_free(v);
		return nullptr;
	}
	vm_stat_account(mm, s.flags, vma_pages(v));
	return v;
}

struct merge_case {
	const char *name;
	span before[3];
	unsigned int nbefore;
	int prev;		// index of prev in before[], or -1
	unsigned long addr, end;	// the range, in pages
	bool curr_closes;	// the region in the middle has a close hook
	int survivor;		// index of the expected survivor, -1: no merge
	span after[3];
	unsigned int nafter;
};

const merge_case merge_cases[] = {
	{"case 1: prev and next join", {{0, 2, F}, {3, 5, F}}, 2, 0, 2, 3, false, 0, {{0, 5, F}}, 1},
	{"case 2: prev grows", {{0, 2, F}}, 1, 0, 2, 3, false, 0, {{0, 3, F}}, 1},
	{"case 3: next grows down", {{3, 5, F}}, 1, -1, 2, 3, false, 0, {{2, 5, F}}, 1},
	{"case 4: next takes prev's tail", {{0, 3, G}, {3, 5, F}}, 2, 0, 2, 3, false, 1,
	 {{0, 2, G}, {2, 5, F}}, 2},
	{"case 5: prev takes curr's head", {{0, 2, F}, {2, 4, G}}, 2, 0, 2, 3, false, 0,
	 {{0, 3, F}, {3, 4, G}}, 2},
	{"case 6: curr replaced, all join", {{0, 2, F}, {2, 3, G}, {3, 5, F}}, 3, 0, 2, 3, false, 0,
	 {{0, 5, F}}, 1},
	{"case 7: prev swallows curr", {{0, 2, F}, {2, 3, G}}, 2, 0, 2, 3, false, 0, {{0, 3, F}}, 1},
	{"case 7 refused: curr has a close hook", {{0, 2, F}, {2, 3, G}}, 2, 0, 2, 3, true, -1,
	 {{0, 2, F}, {2, 3, G}}, 2},
	{"case 8: next swallows curr", {{2, 3, G}, {3, 5, F}}, 2, -1, 2, 3, false, 1, {{2, 5, F}}, 1},
	{"different flags: nothing", {{0, 2, G}}, 1, 0, 2, 3, false, -1, {{0, 2, G}}, 1},
};

void merge_cases_follow_the_table(ktest *t)
{
	for (const merge_case &c : merge_cases) {
		test_mm m;
		KASSERT_TRUE(t, m.mm);
		down_write(&m.mm->mmap_lock);
		vm_area_struct *regions[3] = {};
		for (unsigned int i = 0; i < c.nbefore; i++) {
			bool middle = c.before[i].start == c.addr && c.before[i].end >= c.end;
			regions[i] = add_region(m.mm, c.before[i], c.curr_closes && middle ? &closing_ops : nullptr);
		}
		vm_area_struct *prev = c.prev >= 0 ? regions[c.prev] : nullptr;
		vm_area_struct *got = vma_merge(m.mm, prev, base + c.addr * P, base + c.end * P, F, nullptr,
						nullptr, (base >> PAGE_SHIFT) + c.addr);
		vm_area_struct *want = c.survivor >= 0 ? regions[c.survivor] : nullptr;
		if (!KEXPECT_TRUE(t, got == want))
			ktest_fail(t, __FILE__, __LINE__, "%s: wrong survivor", c.name);
		KEXPECT_EQ(t, m.mm->region_count, (int)c.nafter);
		u32 index = 0;
		unsigned int n = 0;
		vm_area_struct *v;
		while ((v = (vm_area_struct *)mt_find(&m.mm->region_tree, &index, 0xffffffffu)) != nullptr) {
			if (n < c.nafter) {
				bool ok = v->region_start == base + c.after[n].start * P &&
					  v->region_end == base + c.after[n].end * P &&
					  v->region_flags == c.after[n].flags &&
					  v->page_offset == v->region_start >> PAGE_SHIFT;
				if (!KEXPECT_TRUE(t, ok))
					ktest_fail(t, __FILE__, __LINE__, "%s: region %u is [%lx, %lx)", c.name, n,
						   v->region_start, v->region_end);
			}
			n++;
		}
		KEXPECT_EQ(t, n, c.nafter);
		up_write(&m.mm->mmap_lock);
	}
}

// A split leaves two regions whose page offsets still line up; a special
// mapping refuses to be split.
void split_and_special_mappings(ktest *t)
{
	test_mm m;
	KASSERT_TRUE(t, m.mm);
	down_write(&m.mm->mmap_lock);
	vm_area_struct *v = add_region(m.mm, {0, 4, F}, nullptr);
	KASSERT_TRUE(t, v);
	KEXPECT_EQ(t, split_vma(m.mm, v, base + P, 1), 0);
	vm_area_struct *low = vma_lookup(m.mm, base);
	KASSERT_TRUE(t, low && low != v);
	KEXPECT_EQ(t, low->region_end, base + P);
	KEXPECT_EQ(t, v->region_start, base + P);
	KEXPECT_EQ(t, v->page_offset, (base + P) >> PAGE_SHIFT);
	KEXPECT_EQ(t, m.mm->region_count, 2);
	{
		ktest_restore<int> limit(&sysctl_max_map_count, 2);
		KEXPECT_EQ(t, split_vma(m.mm, v, base + 2 * P, 0), -ENOMEM);
	}

	static page *pages[2];
	static const special_mapping spec = {"[test]", pages, nullptr, nullptr};
	vm_area_struct *s = _install_special_mapping(m.mm, base + 8 * P, 2 * P, REGION_READ, &spec);
	KASSERT_TRUE(t, !IS_ERR(s));
	KEXPECT_TRUE(t, vma_is_special_mapping(s, &spec));
	KEXPECT_TRUE(t, s->region_flags & REGION_NO_EXPAND);
	KEXPECT_EQ(t, split_vma(m.mm, s, base + 9 * P, 0), -EINVAL);
	KEXPECT_EQ(t, m.mm->region_count, 3);
	up_write(&m.mm->mmap_lock);
}

// ---------------------------------------------------------------------------
// mmap, munmap, brk, stack growth.

void mmap_choices_and_errors(ktest *t)
{
	test_mm m;
	KASSERT_TRUE(t, m.mm);
	m.use();
	unsigned long rw = PROT_READ | PROT_WRITE;
	unsigned long a = mmap_anon(0, P, rw, MAP_PRIVATE);
	KEXPECT_TRUE(t, !IS_ERR_VALUE(a) && a < m.mm->map_base && a >= P);
	// A second mapping with the same flags lands below and joins it.
	unsigned long b = mmap_anon(0, P, rw, MAP_PRIVATE);
	KEXPECT_EQ(t, b, a - P);
	KEXPECT_EQ(t, m.mm->region_count, 1);
	// Different protection: its own region.
	unsigned long c = mmap_anon(0, P, PROT_READ, MAP_PRIVATE);
	KEXPECT_EQ(t, c, b - P);
	KEXPECT_EQ(t, m.mm->region_count, 2);
	// A usable hint is taken; one below the minimum is moved up to it.
	KEXPECT_EQ(t, mmap_anon(0x30000000, P, rw, MAP_PRIVATE), 0x30000000ul);
	{
		ktest_restore<unsigned long> min_addr(&mmap_min_addr, 0x10000);
		KEXPECT_EQ(t, mmap_anon(0x3000, P, PROT_READ, MAP_PRIVATE), 0x10000ul);
	}
	// Fixed mappings replace; the no-clobber form refuses.
	KEXPECT_EQ(t, (long)mmap_anon(0x30000000, P, PROT_READ, MAP_PRIVATE | MAP_FIXED_NOCLOBBER), -EEXIST);
	KEXPECT_EQ(t, mmap_anon(0x30000000, P, PROT_READ, MAP_PRIVATE | MAP_FIXED), 0x30000000ul);
	KEXPECT_EQ(t, vma_lookup(m.mm, 0x30000000)->region_flags & REGION_ACCESS_FLAGS, REGION_READ);
	KEXPECT_EQ(t, mmap_anon(0x30002000, P, rw, MAP_PRIVATE | MAP_FIXED_NOCLOBBER), 0x30002000ul);
	// Bad lengths, offsets and types.
	KEXPECT_EQ(t, (long)mmap_anon(0, 0, rw, MAP_PRIVATE), -EINVAL);
	KEXPECT_EQ(t, (long)mmap_anon(0, 0xfffff001, rw, MAP_PRIVATE), -ENOMEM);
	KEXPECT_EQ(t, (long)vm_mmap_pgoff(nullptr, 0, 4 * P, rw, MAP_SHARED_CHECKED | MAP_ANONYMOUS, 0),
		   -EINVAL);
	KEXPECT_EQ(t, ksys_mmap_pgoff(0, P, rw, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGE_PAGES, -1ul, 0),
		   -EINVAL);
	// Exhausting user space.
	KEXPECT_EQ(t, (long)mmap_anon(0, 0xb0000000, PROT_NONE, MAP_PRIVATE | MAP_NO_RESERVE), -ENOMEM);
	KEXPECT_EQ(t, (long)mmap_anon(0xbffff000, 2 * P, rw, MAP_PRIVATE | MAP_FIXED), -ENOMEM);
}

void munmap_splits_and_empties(ktest *t)
{
	test_mm m;
	KASSERT_TRUE(t, m.mm);
	m.use();
	unsigned long a = mmap_anon(0x40000000, 3 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED);
	KASSERT_EQ(t, a, 0x40000000ul);
	for (unsigned int i = 0; i < 3; i++)
		KEXPECT_EQ(t, write_u32(a + i * P, 0x100 + i), 0);
	KEXPECT_EQ(t, mm_counter_read(m.mm, MM_ANONPAGES), 3);
	KEXPECT_EQ(t, vm_munmap(a + P, P), 0);
	KEXPECT_EQ(t, m.mm->region_count, 2);
	KEXPECT_EQ(t, m.mm->total_pages, 2ul);
	KEXPECT_EQ(t, mm_counter_read(m.mm, MM_ANONPAGES), 2);
	u32 v = 0;
	KEXPECT_EQ(t, read_u32(a + P, &v), -EFAULT);
	KEXPECT_EQ(t, read_u32(a + 2 * P, &v), 0);
	KEXPECT_EQ(t, v, 0x102u);
	vm_area_struct *low = vma_lookup(m.mm, a), *high = vma_lookup(m.mm, a + 2 * P);
	KASSERT_TRUE(t, low && high && low != high);
	KEXPECT_EQ(t, high->page_offset, (a + 2 * P) >> PAGE_SHIFT);
	// A middle split at the region limit fails; the ends still go.
	unsigned long b = mmap_anon(0x50000000, 3 * P, PROT_READ, MAP_PRIVATE | MAP_FIXED);
	KASSERT_EQ(t, b, 0x50000000ul);
	{
		ktest_restore<int> limit(&sysctl_max_map_count, m.mm->region_count);
		KEXPECT_EQ(t, vm_munmap(b + P, P), -ENOMEM);
		KEXPECT_EQ(t, vm_munmap(b, P), 0);
	}
	KEXPECT_EQ(t, vm_munmap(b + 1, P), -EINVAL);
	KEXPECT_EQ(t, vm_munmap(0, 0xc0000000), 0);
	KEXPECT_EQ(t, m.mm->region_count, 0);
	KEXPECT_EQ(t, mm_counter_read(m.mm, MM_ANONPAGES), 0);
	KEXPECT_EQ(t, m.mm->total_pages, 0ul);
}

void brk_grows_and_shrinks(ktest *t)
{
	test_mm m;
	KASSERT_TRUE(t, m.mm);
	m.use();
	constexpr unsigned long start = 0x08100000;
	m.mm->heap_start = m.mm->heap_end = start;
	KEXPECT_EQ(t, sys_brk_for(start - P), start);	// below the start
	KEXPECT_EQ(t, sys_brk_for(start + 3 * P + 5), start + 3 * P + 5);
	KEXPECT_EQ(t, write_u32(start + 3 * P, 7), 0);
	KEXPECT_EQ(t, m.mm->region_count, 1);
	KEXPECT_EQ(t, sys_brk_for(start + 5 * P), start + 5 * P);
	KEXPECT_EQ(t, m.mm->region_count, 1);	// the heap region grew
	KEXPECT_EQ(t, m.mm->data_pages, 5ul);
	KEXPECT_EQ(t, sys_brk_for(start + P), start + P);
	u32 v;
	KEXPECT_EQ(t, read_u32(start + 3 * P, &v), -EFAULT);
	KEXPECT_EQ(t, read_u32(start, &v), 0);
	KEXPECT_EQ(t, m.mm->total_pages, 1ul);
	// The break may not come closer than a page to the next region.
	KEXPECT_EQ(t, mmap_anon(start + 8 * P, P, PROT_READ, MAP_PRIVATE | MAP_FIXED), start + 8 * P);
	KEXPECT_EQ(t, sys_brk_for(start + 7 * P + 1), start + P);
	KEXPECT_EQ(t, sys_brk_for(start + 7 * P), start + 7 * P);
}

void stack_grows_within_limits(ktest *t)
{
	test_mm m;
	KASSERT_TRUE(t, m.mm);
	m.use();
	constexpr unsigned long top = 0x70000000;
	unsigned long s = mmap_anon(top - P, P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | MAP_GROWS_DOWN);
	KASSERT_EQ(t, s, top - P);
	vm_area_struct *stack = vma_lookup(m.mm, s);
	KASSERT_TRUE(t, stack);
	KEXPECT_EQ(t, write_u32(top - 3 * P, 1), 0);
	KEXPECT_EQ(t, stack->region_start, top - 3 * P);
	KEXPECT_EQ(t, m.mm->stack_pages, 3ul);
	{
		// Past the stack limit the access fails.
		ktest_restore<unsigned long> lim(&current->signal->rlim[RLIMIT_STACK].rlim_cur, 16 * P);
		KEXPECT_EQ(t, write_u32(top - 17 * P, 1), -EFAULT);
		KEXPECT_EQ(t, write_u32(top - 16 * P, 1), 0);
	}
	// Not into the guard gap above a readable region.
	constexpr unsigned long below = top - 0x200000;
	KASSERT_EQ(t, mmap_anon(below - P, P, PROT_READ, MAP_PRIVATE | MAP_FIXED), below - P);
	KEXPECT_EQ(t, write_u32(below + 0x80000, 1), -EFAULT);
	KEXPECT_EQ(t, write_u32(below + stack_guard_gap, 1), 0);
	// A region without access bits keeps no gap.
	KEXPECT_EQ(t, mmap_anon(below - P, P, PROT_NONE, MAP_PRIVATE | MAP_FIXED), below - P);
	KEXPECT_EQ(t, write_u32(below + P, 1), 0);
	KEXPECT_EQ(t, stack->region_start, below + P);
}

// ---------------------------------------------------------------------------
// Faults and copy on write.

void zero_page_then_private_page(ktest *t)
{
	test_mm m;
	KASSERT_TRUE(t, m.mm);
	m.use();
	unsigned long a = mmap_anon(0, 2 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	KASSERT_TRUE(t, !IS_ERR_VALUE(a));
	u32 v = 1;
	KEXPECT_EQ(t, read_u32(a + 8, &v), 0);
	KEXPECT_EQ(t, v, 0u);
	KEXPECT_EQ(t, pfn_of(m.mm, a), zero_pfn);
	KEXPECT_FALSE(t, entry_of(m.mm, a) & _PAGE_RW);
	KEXPECT_EQ(t, mm_counter_read(m.mm, MM_ANONPAGES), 0);
	KEXPECT_EQ(t, write_u32(a + 8, 42), 0);
	KEXPECT_NE(t, pfn_of(m.mm, a), zero_pfn);
	KEXPECT_TRUE(t, entry_of(m.mm, a) & _PAGE_RW);
	KEXPECT_EQ(t, mm_counter_read(m.mm, MM_ANONPAGES), 1);
	KEXPECT_EQ(t, read_u32(a + 8, &v), 0);
	KEXPECT_EQ(t, v, 42u);
	// With high memory, the page and its page table live there.
	if (managed_zone(&contig_page_data.node_zones[ZONE_HIGHMEM])) {
		KEXPECT_TRUE(t, page_is_highmem(pfn_to_page(pfn_of(m.mm, a))));
		KEXPECT_TRUE(t, page_is_highmem(pfn_to_page(table_pfn_of(m.mm, a))));
	}
	// A read-only region refuses writes; an unmapped address faults.
	unsigned long r = mmap_anon(0, P, PROT_READ, MAP_PRIVATE);
	KEXPECT_EQ(t, write_u32(r, 1), -EFAULT);
	KEXPECT_EQ(t, read_u32(r, &v), 0);
	KEXPECT_EQ(t, read_u32(0x1000, &v), -EFAULT);
	// Page tables below the kernel: the user copy of a page-aligned block.
	char buf[64];
	memset(buf, 'x', sizeof(buf));
	KEXPECT_EQ(t, copy_to_user((void __user *)(a + P - 32), buf, sizeof(buf)), 0ul);
	KEXPECT_EQ(t, mm_counter_read(m.mm, MM_ANONPAGES), 2);
}

void copy_on_write_isolates_parent_and_child(ktest *t)
{
	test_mm m;
	KASSERT_TRUE(t, m.mm);
	m.use();
	unsigned long a = mmap_anon(0, 3 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	KASSERT_TRUE(t, !IS_ERR_VALUE(a));
	KEXPECT_EQ(t, write_u32(a, 1), 0);
	KEXPECT_EQ(t, write_u32(a + P, 2), 0);
	unsigned long parent_pfn = pfn_of(m.mm, a);

	down_read(&m.mm->mmap_lock);
	up_read(&m.mm->mmap_lock);
	mm_struct *child = dup_mm(current, m.mm);
	KASSERT_TRUE(t, child);
	// Both map the same page, read-only now.
	KEXPECT_EQ(t, pfn_of(child, a), parent_pfn);
	KEXPECT_FALSE(t, entry_of(m.mm, a) & _PAGE_RW);
	KEXPECT_FALSE(t, entry_of(child, a) & _PAGE_RW);
	KEXPECT_EQ(t, page_mapcount(pfn_to_page(parent_pfn)), 2);
	KEXPECT_EQ(t, mm_counter_read(child, MM_ANONPAGES), 2);
	KEXPECT_EQ(t, child->region_count, m.mm->region_count);

	m.use(child);
	u32 v = 0;
	KEXPECT_EQ(t, read_u32(a, &v), 0);
	KEXPECT_EQ(t, v, 1u);
	KEXPECT_EQ(t, write_u32(a, 10), 0);
	KEXPECT_NE(t, pfn_of(child, a), parent_pfn);
	m.use(m.mm);
	KEXPECT_EQ(t, read_u32(a, &v), 0);
	KEXPECT_EQ(t, v, 1u);
	// The child has its own copy now: the parent's write reuses its page.
	KEXPECT_EQ(t, write_u32(a, 11), 0);
	KEXPECT_EQ(t, pfn_of(m.mm, a), parent_pfn);
	// The second page is still shared: the parent copies it.
	KEXPECT_EQ(t, write_u32(a + P, 20), 0);
	m.use(child);
	KEXPECT_EQ(t, read_u32(a + P, &v), 0);
	KEXPECT_EQ(t, v, 2u);
	KEXPECT_EQ(t, read_u32(a, &v), 0);
	KEXPECT_EQ(t, v, 10u);
	m.use(m.mm);
	mmput(child);
	KEXPECT_EQ(t, read_u32(a + P, &v), 0);
	KEXPECT_EQ(t, v, 20u);
}

// Builds, faults, copies and tears down address spaces; afterwards every
// page is back.
void teardown_returns_every_page(ktest *t)
{
	auto scenario = [](ktest *t) {
		test_mm m;
		KASSERT_TRUE(t, m.mm);
		m.use();
		unsigned long a = mmap_anon(0, 64 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE);
		KASSERT_TRUE(t, !IS_ERR_VALUE(a));
		// Spread over two page tables.
		unsigned long far = mmap_anon(0x10000000, 8 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED);
		KASSERT_EQ(t, far, 0x10000000ul);
		for (unsigned long i = 0; i < 64; i++)
			KEXPECT_EQ(t, write_u32(a + i * P, (u32)i), 0);
		u32 v;
		for (unsigned long i = 0; i < 8; i++)
			KEXPECT_EQ(t, i & 1 ? write_u32(far + i * P, 1) : read_u32(far + i * P, &v), 0);
		mm_struct *child = dup_mm(current, m.mm);
		KASSERT_TRUE(t, child);
		m.use(child);
		for (unsigned long i = 0; i < 64; i += 2)
			KEXPECT_EQ(t, write_u32(a + i * P, 1), 0);
		m.use(m.mm);
		KEXPECT_EQ(t, vm_munmap(a + 16 * P, 16 * P), 0);
		mmput(child);
	};
	// User pages and page tables come from high memory when there is
	// some, and nothing else allocates there: its count must come back
	// exactly. Without it they share the low zones with the slab caches,
	// which may keep a page more for another processor.
	zone *high = &contig_page_data.node_zones[ZONE_HIGHMEM];
	bool has_high = managed_zone(high);
	auto settle = [&] {
		synchronize_rcu();
		rcu_barrier();
		drain_all_pages(nullptr);
		return has_high ? zone_page_state_snapshot(high, NR_FREE_PAGES)
				: global_zone_page_state(NR_FREE_PAGES);
	};
	scenario(t);	// fills the slab caches
	unsigned long before = settle();
	scenario(t);
	unsigned long after = settle();
	if (has_high)
		KEXPECT_EQ(t, after, before);
	else
		KEXPECT_TRUE(t, after + 4 >= before);
}


// A thread on another processor that keeps reading one user address of an
// address space it shares with the test: after the test changes the entry
// (copy on write, munmap) it must see the change, which takes a TLB flush
// on its processor.
struct remote_reader {
	mm_struct *mm;
	unsigned long addr;
	atomic_t reads;
	long last;
};

int remote_reader_fn(void *data)
{
	remote_reader *r = (remote_reader *)data;
	unsigned long flags;
	local_irq_save(flags);
	current->mm = current->active_mm = r->mm;
	switch_mm_irqs_off(nullptr, r->mm, current);
	local_irq_restore(flags);
	while (!kthread_should_stop()) {
		u32 v = 0;
		long res = get_user(v, (u32 __user *)r->addr) ? -EFAULT : (long)v;
		WRITE_ONCE(r->last, res);
		atomic_inc(&r->reads);
		cond_resched();
	}
	local_irq_save(flags);
	current->mm = current->active_mm = nullptr;
	switch_mm_irqs_off(nullptr, &init_mm, current);
	local_irq_restore(flags);
	return 0;
}

// Waits until the reader has read twice more; false when it stalls.
bool reads_advance(remote_reader *r)
{
	int start = atomic_read(&r->reads);
	for (int i = 0; i < 1000; i++) {
		if (atomic_read(&r->reads) >= start + 2)
			return true;
		schedule_timeout_uninterruptible(1);
	}
	return false;
}

void other_processors_see_changes(ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "one processor");
	test_mm m;
	KASSERT_TRUE(t, m.mm);
	m.use();
	unsigned long a = mmap_anon(0, P, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	KASSERT_TRUE(t, !IS_ERR_VALUE(a));
	KASSERT_EQ(t, write_u32(a, 1), 0);
	remote_reader r = {m.mm, a, {0}, 0};
	unsigned int cpu = (smp_processor_id() + 1) % num_online_cpus();
	task_struct *k = kthread_create_on_cpu(remote_reader_fn, &r, cpu, "mm-reader/%u");
	KASSERT_TRUE(t, !IS_ERR(k));
	wake_up_process(k);
	KEXPECT_TRUE(t, reads_advance(&r));
	KEXPECT_EQ(t, READ_ONCE(r.last), 1);
	KEXPECT_TRUE(t, cpumask_test_cpu(cpu, mm_cpumask(m.mm)));
	// Copy on write replaces the page under the reader.
	mm_struct *child = dup_mm(current, m.mm);
	KEXPECT_TRUE(t, child);
	KEXPECT_EQ(t, write_u32(a, 2), 0);
	KEXPECT_TRUE(t, reads_advance(&r));
	KEXPECT_EQ(t, READ_ONCE(r.last), 2);
	if (child)
		mmput(child);
	// munmap takes it away.
	KEXPECT_EQ(t, vm_munmap(a, P), 0);
	KEXPECT_TRUE(t, reads_advance(&r));
	KEXPECT_EQ(t, READ_ONCE(r.last), -EFAULT);
	KEXPECT_EQ(t, kthread_stop(k), 0);
}

// Pages of a special mapping come from its array; past its end the fault
// gets no page.
void special_mapping_faults_from_its_pages(ktest *t)
{
	test_mm m;
	KASSERT_TRUE(t, m.mm);
	page *p = alloc_page(GFP_KERNEL | __GFP_ZERO);
	KASSERT_TRUE(t, p);
	*(u32 *)page_address(p) = 0x5eed;
	page *pages[2] = {p, nullptr};
	special_mapping spec = {"[test]", pages, nullptr, nullptr};
	m.use();
	down_write(&m.mm->mmap_lock);
	vm_area_struct *v = _install_special_mapping(m.mm, 0x60000000, 2 * P, REGION_READ | REGION_MAY_READ, &spec);
	up_write(&m.mm->mmap_lock);
	KEXPECT_TRUE(t, !IS_ERR(v));
	u32 val = 0;
	KEXPECT_EQ(t, read_u32(0x60000000, &val), 0);
	KEXPECT_EQ(t, val, 0x5eedu);
	KEXPECT_EQ(t, mm_counter_read(m.mm, MM_FILEPAGES), 1);
	KEXPECT_EQ(t, read_u32(0x60000000 + P, &val), -EFAULT);
	KEXPECT_EQ(t, write_u32(0x60000000, 1), -EFAULT);
	m.unuse();
	mmput(m.mm);
	m.mm = nullptr;
	// The mapping's reference is gone; only the test's own is left.
	KEXPECT_EQ(t, page_ref_count(p), 1);
	__free_page(p);
}


// ---------------------------------------------------------------------------
// The page-table walker.

struct walk_record {
	unsigned int entries, present, holes, empty_tables;
	unsigned long hole_bytes;
	int stop_at;	// pte_entry returns 7 at this present entry (0: never)
};

int count_pte(u64 *pte, unsigned long addr, unsigned long next, page_walk *walk)
{
	walk_record *r = (walk_record *)walk->private_data;
	r->entries++;
	if (*pte & _PAGE_PRESENT) {
		r->present++;
		if ((int)r->present == r->stop_at)
			return 7;
	}
	return 0;
}

int count_hole(unsigned long addr, unsigned long next, int depth, page_walk *walk)
{
	walk_record *r = (walk_record *)walk->private_data;
	if (depth == -1) {
		r->holes++;
		r->hole_bytes += next - addr;
	} else {
		r->empty_tables++;
	}
	return 0;
}

const page_walk_ops counting_ops = {.pte_entry = count_pte, .hole = count_hole};

void walker_visits_regions_and_holes(ktest *t)
{
	test_mm m;
	KASSERT_TRUE(t, m.mm);
	m.use();
	constexpr unsigned long a = 0x30000000, b = 0x30010000;
	KASSERT_EQ(t, mmap_anon(a, 4 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED), a);
	KASSERT_EQ(t, mmap_anon(b, P, PROT_READ, MAP_PRIVATE | MAP_FIXED), b);
	KEXPECT_EQ(t, write_u32(a, 1), 0);
	KEXPECT_EQ(t, write_u32(a + 2 * P, 1), 0);
	// A region whose middle entry is empty: a hole of depth 3.
	KASSERT_EQ(t, mmap_anon(0x30400000, P, PROT_READ, MAP_PRIVATE | MAP_FIXED), 0x30400000ul);

	walk_record r = {};
	down_read(&m.mm->mmap_lock);
	int err = walk_page_range(m.mm, a - P, 0x30401000, &counting_ops, &r);
	up_read(&m.mm->mmap_lock);
	KEXPECT_EQ(t, err, 0);
	KEXPECT_EQ(t, r.entries, 5u);	// four in the first region, one in the second
	KEXPECT_EQ(t, r.present, 2u);
	KEXPECT_EQ(t, r.holes, 3u);	// before, between, and up to the third region
	KEXPECT_EQ(t, r.hole_bytes, P + (b - a - 4 * P) + (0x30400000 - b - P));
	KEXPECT_EQ(t, r.empty_tables, 1u);

	walk_record stop = {};
	stop.stop_at = 2;
	down_read(&m.mm->mmap_lock);
	KEXPECT_EQ(t, walk_page_range(m.mm, a, b + P, &counting_ops, &stop), 7);
	KEXPECT_EQ(t, walk_page_range(m.mm, b, a, &counting_ops, &stop), -EINVAL);
	vm_area_struct *v = vma_lookup(m.mm, a);
	KEXPECT_EQ(t, walk_page_range_vma(v, a, a + 8 * P, &counting_ops, &stop), -EINVAL);
	walk_record whole = {};
	KEXPECT_EQ(t, walk_page_vma(v, &counting_ops, &whole), 0);
	KEXPECT_EQ(t, whole.entries, 4u);
	up_read(&m.mm->mmap_lock);
	KEXPECT_EQ(t, stop.present, 2u);
}


// A thread that owns an address space gives it back when it exits: the
// mappings are torn down and only the record's holders keep it.
int fault_then_exit(void *data)
{
	mm_struct *mm = (mm_struct *)data;
	unsigned long flags;
	local_irq_save(flags);
	current->mm = current->active_mm = mm;
	switch_mm_irqs_off(nullptr, mm, current);
	local_irq_restore(flags);
	return write_u32(0x30000000, 1);
}

void exit_releases_the_address_space(ktest *t)
{
	mm_struct *mm = mm_alloc();
	KASSERT_TRUE(t, mm);
	mmgrab(mm);
	{
		test_mm m;
		m.use(mm);
		KEXPECT_EQ(t, mmap_anon(0x30000000, P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED),
			   0x30000000ul);
		m.unuse();
	}
	// The thread takes over the only user reference.
	task_struct *k = kthread_create(fault_then_exit, mm, "mm-exit");
	if (!KEXPECT_TRUE(t, !IS_ERR(k))) {
		mmput(mm);
		mmdrop(mm);
		return;
	}
	wake_up_process(k);
	for (int i = 0; i < 1000 && atomic_read(&mm->hold_count) > 1; i++)
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(t, atomic_read(&mm->hold_count), 1);
	KEXPECT_EQ(t, atomic_read(&mm->user_count), 0);
	KEXPECT_EQ(t, mm->region_count, 0);
	KEXPECT_TRUE(t, mm->mm_flags & (1ul << MMF_OOM_SKIP));
	KEXPECT_EQ(t, mm_counter_read(mm, MM_ANONPAGES), 0);
	KEXPECT_FALSE(t, cpumask_test_cpu(0, mm_cpumask(mm)) || mm_cpumask(mm)->bits[0]);
	mmdrop(mm);
}


// The reverse map finds the page in the parent and in the copy of its
// address space and removes both entries.
void reverse_map_unmaps_every_mapping(ktest *t)
{
	test_mm m;
	KASSERT_TRUE(t, m.mm);
	m.use();
	unsigned long a = mmap_anon(0x30000000, 4 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED);
	KASSERT_EQ(t, a, 0x30000000ul);
	KEXPECT_EQ(t, write_u32(a + P, 9), 0);
	mm_struct *child = dup_mm(current, m.mm);
	KASSERT_TRUE(t, child);
	// A split after the fork leaves the page in a region of its own.
	down_write(&m.mm->mmap_lock);
	KEXPECT_EQ(t, split_vma(m.mm, vma_lookup(m.mm, a), a + P, 1), 0);
	up_write(&m.mm->mmap_lock);
	page *p = pfn_to_page(pfn_of(m.mm, a + P));
	KEXPECT_EQ(t, pfn_of(child, a + P), page_to_pfn(p));
	KEXPECT_EQ(t, page_mapcount(p), 2);
	get_page(p);
	KEXPECT_TRUE(t, try_to_unmap(p));
	KEXPECT_EQ(t, page_mapcount(p), 0);
	KEXPECT_EQ(t, entry_of(m.mm, a + P), 0ull);
	KEXPECT_EQ(t, entry_of(child, a + P), 0ull);
	KEXPECT_EQ(t, page_ref_count(p), 1);
	KEXPECT_EQ(t, mm_counter_read(m.mm, MM_ANONPAGES), 0);
	KEXPECT_EQ(t, mm_counter_read(child, MM_ANONPAGES), 0);
	__free_page(p);
	// The next access faults a fresh page in.
	u32 v = 1;
	KEXPECT_EQ(t, read_u32(a + P, &v), 0);
	KEXPECT_EQ(t, v, 0u);
	mmput(child);
}


// A registered notifier hears every invalidation, the new entry of a copy
// on write, and the release at exit.
struct notifier_log {
	mmu_notifier sub;
	unsigned int starts, ends, changes, releases;
	unsigned long last_start, last_end;
	mmu_notifier_event last_event;
};

int log_start(mmu_notifier *sub, const mmu_notifier_range *range)
{
	notifier_log *l = container_of(sub, notifier_log, sub);
	l->starts++;
	l->last_start = range->start;
	l->last_end = range->end;
	l->last_event = range->event;
	return 0;
}

void log_end(mmu_notifier *sub, const mmu_notifier_range *range)
{
	container_of(sub, notifier_log, sub)->ends++;
}

void log_change(mmu_notifier *sub, mm_struct *mm, unsigned long address, u64 pte)
{
	container_of(sub, notifier_log, sub)->changes++;
}

void log_release(mmu_notifier *sub, mm_struct *mm)
{
	container_of(sub, notifier_log, sub)->releases++;
}

const mmu_notifier_ops logging_ops = {
	.release = log_release,
	.change_pte = log_change,
	.invalidate_range_start = log_start,
	.invalidate_range_end = log_end,
};

void notifiers_hear_changes(ktest *t)
{
	test_mm m;
	KASSERT_TRUE(t, m.mm);
	m.use();
	notifier_log log = {};
	log.sub.ops = &logging_ops;
	KASSERT_EQ(t, mmu_notifier_register(&log.sub, m.mm), 0);
	unsigned long a = mmap_anon(0x30000000, 2 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED);
	KASSERT_EQ(t, a, 0x30000000ul);
	u32 v;
	KEXPECT_EQ(t, read_u32(a, &v), 0);
	KEXPECT_EQ(t, write_u32(a, 1), 0);	// replaces the zero page
	KEXPECT_EQ(t, log.changes, 1u);
	KEXPECT_EQ(t, log.last_start, a);
	KEXPECT_EQ(t, log.last_end, a + P);
	KEXPECT_EQ(t, log.last_event, MN_CLEAR);
	KEXPECT_EQ(t, vm_munmap(a, 2 * P), 0);
	KEXPECT_EQ(t, log.last_start, a);
	KEXPECT_EQ(t, log.last_end, a + 2 * P);
	KEXPECT_EQ(t, log.last_event, MN_UNMAP);
	KEXPECT_EQ(t, log.starts, log.ends);
	m.unuse();
	mmput(m.mm);
	m.mm = nullptr;
	KEXPECT_EQ(t, log.releases, 1u);
	KEXPECT_EQ(t, log.starts, log.ends);
	// The notifier's hold on the record outlived the address space.
	mmdrop(log.sub.mm);
}


// Taking the pages behind user addresses faults them in as needed; a write
// through the page is what the user address reads.
void user_pages_are_taken_and_faulted_in(ktest *t)
{
	test_mm m;
	KASSERT_TRUE(t, m.mm);
	m.use();
	unsigned long a = mmap_anon(0x30000000, 2 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED);
	KASSERT_EQ(t, a, 0x30000000ul);
	unsigned long r = mmap_anon(0x30002000, P, PROT_READ, MAP_PRIVATE | MAP_FIXED);
	KASSERT_EQ(t, r, 0x30002000ul);
	KEXPECT_EQ(t, write_u32(a, 3), 0);
	page *pages[3] = {};
	int n = get_user_pages_fast(a, 3, FOLL_WRITE, pages);
	KEXPECT_EQ(t, n, 2);	// the third page is read-only
	if (n == 2) {
		KEXPECT_EQ(t, page_to_pfn(pages[0]), pfn_of(m.mm, a));
		u32 *k = (u32 *)kmap_local_page(pages[1]);
		*k = 0xabcd;
		kunmap_local(k);
		u32 v = 0;
		KEXPECT_EQ(t, read_u32(a + P, &v), 0);
		KEXPECT_EQ(t, v, 0xabcdu);
		__free_page(pages[0]);
		__free_page(pages[1]);
	}
	KEXPECT_EQ(t, get_user_pages_fast(r, 1, FOLL_WRITE, pages), -EFAULT);
	KEXPECT_EQ(t, get_user_pages_fast(r, 1, 0, pages), 1);
	KEXPECT_EQ(t, page_to_pfn(pages[0]), zero_pfn);
	__free_page(pages[0]);
	KEXPECT_EQ(t, get_user_pages_fast(0x30003000, 1, 0, pages), -EFAULT);
}

// ---------------------------------------------------------------------------
// Benchmarks.

inline u64 ticks() { return rdtsc(); }

void bench_faults_and_mmap(ktest *t)
{
	test_mm m;
	KASSERT_TRUE(t, m.mm);
	m.use();
	constexpr unsigned int n = 64;
	unsigned long a = mmap_anon(0, n * P, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	KASSERT_TRUE(t, !IS_ERR_VALUE(a));
	u64 fresh = 0;
	for (unsigned int i = 0; i < n; i++) {
		u64 s = ticks();
		KEXPECT_EQ(t, write_u32(a + i * P, i), 0);
		fresh += ticks() - s;
	}
	mm_struct *child = dup_mm(current, m.mm);
	KASSERT_TRUE(t, child);
	u64 cow = 0;
	for (unsigned int i = 0; i < n; i++) {
		u64 s = ticks();
		KEXPECT_EQ(t, write_u32(a + i * P, i + 1), 0);
		cow += ticks() - s;
	}
	mmput(child);
	u64 mm_pair = 0;
	for (unsigned int i = 0; i < n; i++) {
		u64 s = ticks();
		unsigned long b = mmap_anon(0, P, PROT_READ, MAP_PRIVATE);
		int r = vm_munmap(b, P);
		mm_pair += ticks() - s;
		KEXPECT_EQ(t, r, 0);
	}
	ktest_bench_report(t, "anonymous fault %llu, copy-on-write fault %llu, mmap+munmap of a page %llu (mean of %u)",
			   fresh / n, cow / n, mm_pair / n, n);
}

} // namespace

KTEST_SUITE(mmap, KTEST_CASE(merge_cases_follow_the_table), KTEST_CASE(split_and_special_mappings),
	    KTEST_CASE(mmap_choices_and_errors), KTEST_CASE(munmap_splits_and_empties),
	    KTEST_CASE(brk_grows_and_shrinks), KTEST_CASE(stack_grows_within_limits),
	    KTEST_CASE(zero_page_then_private_page), KTEST_CASE(copy_on_write_isolates_parent_and_child),
	    KTEST_CASE(teardown_returns_every_page), KTEST_CASE(other_processors_see_changes),
	    KTEST_CASE(special_mapping_faults_from_its_pages), KTEST_CASE(walker_visits_regions_and_holes),
	    KTEST_CASE(exit_releases_the_address_space), KTEST_CASE(reverse_map_unmaps_every_mapping),
	    KTEST_CASE(notifiers_hear_changes), KTEST_CASE(user_pages_are_taken_and_faulted_in),
	    KTEST_BENCH(bench_faults_and_mmap));
