// Changing attributes of kernel mappings: splitting a 2 MiB direct-map
// entry for one page, cache attributes with their reservations, aliases
// through another mapping, static protections and the lookups.
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <omvek/errno.h>
#include <omvek/mm.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <asm/fixmap.h>
#include <asm/pat.h>
#include <asm/pgtable.h>
#include <asm/sections.h>
#include <asm/set_memory.h>
#include <asm/tlbflush.h>

namespace {

// Low-memory pages held for a case; every page is made writable,
// write-back and present again and freed when the case ends.
struct held_pages {
	page *pages[16] = {};
	unsigned int n = 0;
	// 2 MiB blocks (order 9, so aligned to 2 MiB) searched for one still
	// mapped with a single large entry.
	page *blocks[8] = {};
	unsigned int nblocks = 0;
	static constexpr unsigned int block_order = PMD_SHIFT - PAGE_SHIFT;

	page *get(void)
	{
		if (n == ARRAY_SIZE(pages))
			return nullptr;
		page *p = alloc_page(GFP_KERNEL);
		if (p)
			pages[n++] = p;
		return p;
	}
	// A page in the middle of a direct-map range mapped by one 2 MiB
	// entry, or null.
	page *get_in_large_mapping(void)
	{
		while (nblocks < ARRAY_SIZE(blocks)) {
			page *b = alloc_pages(GFP_KERNEL, block_order);
			if (!b)
				return nullptr;
			blocks[nblocks++] = b;
			unsigned int level;
			if (lookup_address((unsigned long)lowmem_page_address(b), &level) && level == PG_LEVEL_2M)
				return b + 37;
		}
		return nullptr;
	}
	~held_pages()
	{
		while (nblocks) {
			page *b = blocks[--nblocks];
			(void)set_memory_rw((unsigned long)lowmem_page_address(b), 1 << block_order);
			__free_pages(b, block_order);
		}
		while (n) {
			page *p = pages[--n];
			unsigned long va = (unsigned long)lowmem_page_address(p);
			(void)set_direct_map_default_noflush(p);
			__flush_tlb_one_kernel(va);
			(void)set_memory_rw(va, 1);
			(void)_set_memory_wb(va, 1);
			(void)memtype_free(page_to_phys(p), page_to_phys(p) + PAGE_SIZE);
			__free_page(p);
		}
	}
};

void tc_one_page_splits_large_mapping(ktest *t)
{
	held_pages held;
	page *p = held.get_in_large_mapping();
	if (!p)
		KTEST_SKIP(t, "no page of the direct map is mapped with 2 MiB entries");
	unsigned long va = (unsigned long)lowmem_page_address(p);
	unsigned int level;
	u64 *pmd = lookup_pmd_address(va);
	u64 large = *pmd;
	unsigned long k4 = direct_pages_count[PG_LEVEL_4K], m2 = direct_pages_count[PG_LEVEL_2M];

	KEXPECT_EQ(t, set_memory_ro(va, 1), 0);
	u64 *pte = lookup_address(va, &level);
	KASSERT_EQ(t, level, PG_LEVEL_4K);
	KEXPECT_EQ(t, *pmd & ~PTE_PFN_MASK, _KERNPG_TABLE);
	KEXPECT_EQ(t, direct_pages_count[PG_LEVEL_2M], m2 - 1);
	KEXPECT_EQ(t, direct_pages_count[PG_LEVEL_4K], k4 + 512);

	// Every small entry carries the large one's frame and attributes
	// (PAT bit moved, large-page bit gone); only the changed page differs.
	const u64 *table = pte - pte_index(va);
	u64 first_phys = large & PMD_PFN_MASK_2M;
	pteval_t prot = protval_large_2_4k(large & ~PTE_PFN_MASK);
	unsigned int bad = 0;
	for (unsigned int i = 0; i < PTRS_PER_PTE; i++) {
		pteval_t want = prot;
		if (i == pte_index(va))
			want &= ~(_PAGE_RW | _PAGE_DIRTY);
		bad += table[i] != (first_phys + i * PAGE_SIZE) + want;
	}
	KEXPECT_EQ(t, bad, 0);
	KEXPECT_EQ(t, slow_virt_to_phys((void *)(va + 0x123)), page_to_phys(p) + 0x123);

	// Back to writable: the entry equals its neighbours again, and the
	// mapping stays split.
	KEXPECT_EQ(t, set_memory_rw(va, 1), 0);
	KEXPECT_EQ(t, *pte & ~PTE_PFN_MASK, (prot & ~_PAGE_DIRTY) | _PAGE_RW);
	KEXPECT_EQ(t, direct_pages_count[PG_LEVEL_2M], m2 - 1);
}

// A forced split keeps every attribute; the memory report follows the
// counters.
void tc_forced_split_and_report(ktest *t)
{
	held_pages held;
	page *p = held.get_in_large_mapping();
	if (!p)
		KTEST_SKIP(t, "no page of the direct map is mapped with 2 MiB entries");
	unsigned long va = (unsigned long)lowmem_page_address(p);
	u64 large = *lookup_pmd_address(va);
	KEXPECT_EQ(t, set_memory_4k(va, 1), 0);
	unsigned int level;
	u64 *pte = lookup_address(va, &level);
	KASSERT_EQ(t, level, PG_LEVEL_4K);
	KEXPECT_EQ(t, *pte, page_to_phys(p) | protval_large_2_4k(large & ~PTE_PFN_MASK));

	char buf[160], want[96];
	arch_report_meminfo(buf, sizeof(buf));
	snprintf(want, sizeof(want), "DirectMap4k:    %8lu kB\nDirectMap2M:    %8lu kB\n",
		 direct_pages_count[PG_LEVEL_4K] * 4, direct_pages_count[PG_LEVEL_2M] * 2048);
	KEXPECT_STREQ(t, buf, want);
}

void tc_cache_attributes(ktest *t)
{
	if (!pat_enabled())
		KTEST_SKIP(t, "PAT is disabled");
	held_pages held;
	page *p = held.get();
	if (!KEXPECT_TRUE(t, p != nullptr))
		return;
	unsigned long va = (unsigned long)lowmem_page_address(p);
	static const struct {
		int (*set)(unsigned long, int);
		page_cache_mode mode;
	} cases[] = {
		{set_memory_uc, _PAGE_CACHE_MODE_UC_MINUS},
		{set_memory_wc, _PAGE_CACHE_MODE_WC},
	};
	for (const auto &c : cases) {
		KEXPECT_EQ(t, c.set(va, 1), 0);
		unsigned int level;
		u64 *pte = lookup_address(va, &level);
		KASSERT_EQ(t, level, PG_LEVEL_4K);
		KEXPECT_EQ(t, *pte & _PAGE_CACHE_MASK, cachemode2protval(c.mode));
		KEXPECT_EQ(t, lookup_memtype(page_to_phys(p)), c.mode);
		// A RAM page holds one reservation at a time.
		KEXPECT_EQ(t, set_memory_uc(va, 1), -EBUSY);
		KEXPECT_EQ(t, set_memory_wb(va, 1), 0);
		KEXPECT_EQ(t, *pte & _PAGE_CACHE_MASK, 0);
		KEXPECT_EQ(t, lookup_memtype(page_to_phys(p)), _PAGE_CACHE_MODE_WB);
	}

	page *arr[2] = {held.get(), held.get()};
	if (!KEXPECT_TRUE(t, arr[0] && arr[1]))
		return;
	KEXPECT_EQ(t, set_pages_array_wc(arr, 2), 0);
	for (page *q : arr) {
		unsigned int level;
		u64 *pte = lookup_address((unsigned long)lowmem_page_address(q), &level);
		KEXPECT_EQ(t, *pte & _PAGE_CACHE_MASK, cachemode2protval(_PAGE_CACHE_MODE_WC));
	}
	KEXPECT_EQ(t, set_pages_array_wb(arr, 2), 0);
	for (page *q : arr) {
		unsigned int level;
		u64 *pte = lookup_address((unsigned long)lowmem_page_address(q), &level);
		KEXPECT_EQ(t, *pte & _PAGE_CACHE_MASK, 0);
		KEXPECT_EQ(t, lookup_memtype(page_to_phys(q)), _PAGE_CACHE_MODE_WB);
	}
}

void tc_unaligned_start_and_presence(ktest *t)
{
	held_pages held;
	page *p = held.get();
	if (!KEXPECT_TRUE(t, p != nullptr))
		return;
	unsigned long va = (unsigned long)lowmem_page_address(p);
	u64 mark = ktest_log_mark();
	KEXPECT_EQ(t, set_memory_ro(va + 0x234, 1), 0);
	// Warned once per boot: only the first such request says so.
	KEXPECT_TRUE(t, ktest_log_count(mark, "WARNING") <= 1);
	unsigned int level;
	u64 *pte = lookup_address(va, &level);
	KEXPECT_EQ(t, *pte & _PAGE_RW, 0);
	KEXPECT_EQ(t, set_memory_rw(va, 1), 0);
	KEXPECT_EQ(t, *pte & _PAGE_RW, _PAGE_RW);

	KEXPECT_TRUE(t, kernel_page_present(p));
	KEXPECT_EQ(t, set_direct_map_invalid_noflush(p), 0);
	__flush_tlb_one_kernel(va);
	KEXPECT_FALSE(t, kernel_page_present(p));
	// Not present: global is gone (bit 8 would mean "protection none").
	KEXPECT_EQ(t, *pte & (_PAGE_PRESENT | _PAGE_RW | _PAGE_GLOBAL), 0);
	KEXPECT_EQ(t, set_direct_map_default_noflush(p), 0);
	__flush_tlb_one_kernel(va);
	KEXPECT_TRUE(t, kernel_page_present(p));
	KEXPECT_EQ(t, *pte & PTE_PFN_MASK, page_to_phys(p));
}

// A page mapped at a spare fixed slot as well as in the direct map.
struct aliased_page {
	unsigned long vaddr = fix_to_virt(FIX_KMAP_END - 2);
	u64 saved;
	aliased_page(page *p)
	{
		unsigned int level;
		saved = *lookup_address(vaddr, &level);
		native_set_fixmap(FIX_KMAP_END - 2, page_to_phys(p), __PAGE_KERNEL);
	}
	~aliased_page() { set_pte_vaddr(vaddr, saved); }
};

void tc_alias_follows_other_mapping(ktest *t)
{
	held_pages held;
	page *p = held.get();
	if (!KEXPECT_TRUE(t, p != nullptr))
		return;
	unsigned long direct = (unsigned long)lowmem_page_address(p);
	unsigned int level;
	aliased_page alias(p);
	u64 *fix = lookup_address(alias.vaddr, &level);
	u64 *dir = lookup_address(direct, &level);

	KEXPECT_EQ(t, set_memory_ro(alias.vaddr, 1), 0);
	KEXPECT_EQ(t, *fix & _PAGE_RW, 0);
	KEXPECT_EQ(t, *dir & _PAGE_RW, 0);
	KEXPECT_EQ(t, set_memory_rw(alias.vaddr, 1), 0);
	KEXPECT_EQ(t, *fix & _PAGE_RW, _PAGE_RW);
	KEXPECT_EQ(t, *dir & _PAGE_RW, _PAGE_RW);

	if (!(__supported_pte_mask & _PAGE_NX)) {
		// Without no-execute support the request changes nothing.
		u64 before = *fix;
		KEXPECT_EQ(t, set_memory_x(alias.vaddr, 1), 0);
		KEXPECT_EQ(t, *fix, before);
		return;
	}
	// The direct map keeps its own no-execute setting.
	u64 dir_nx = *dir & _PAGE_NX;
	KEXPECT_EQ(t, set_memory_x(alias.vaddr, 1), 0);
	KEXPECT_EQ(t, *fix & _PAGE_NX, 0);
	KEXPECT_EQ(t, *dir & _PAGE_NX, dir_nx);
}

void tc_static_protections(ktest *t)
{
	unsigned long text = PAGE_ALIGN((unsigned long)_stext);
	unsigned int level;
	u64 *e = lookup_address(text, &level);
	KASSERT_TRUE(t, e != nullptr);
	if (__supported_pte_mask & _PAGE_NX) {
		u64 before = *e;
		u64 mark = ktest_log_mark();
		KEXPECT_EQ(t, set_memory_nx(text, 1), 0);
		e = lookup_address(text, &level);
		KEXPECT_EQ(t, *e & _PAGE_NX, before & _PAGE_NX);
		KEXPECT_TRUE(t, ktest_log_has(mark, "Text NX"));
	} else {
		KEXPECT_EQ(t, set_memory_nx(text, 1), 0);
	}

	// Read-only data, once the kernel is read-only, stays read-only.
	unsigned long ro = PAGE_ALIGN((unsigned long)__start_rodata);
	if (ro + PAGE_SIZE > (unsigned long)__end_rodata)
		KTEST_SKIP(t, "no whole page of read-only data");
	int ro_pages = (int)(((unsigned long)__end_rodata - ro) >> PAGE_SHIFT);
	struct rodata_guard {
		unsigned long start;
		int pages;
		~rodata_guard()
		{
			kernel_set_to_readonly = false;
			(void)set_memory_rw(start, pages);
		}
	} guard{ro, ro_pages};
	KEXPECT_EQ(t, set_memory_ro(ro, 1), 0);
	kernel_set_to_readonly = true;
	u64 mark = ktest_log_mark();
	KEXPECT_EQ(t, set_memory_rw(ro, 1), 0);
	e = lookup_address(ro, &level);
	KEXPECT_EQ(t, *e & _PAGE_RW, 0);
	KEXPECT_TRUE(t, ktest_log_has(mark, "Rodata RO"));
}

void tc_lookups(ktest *t)
{
	unsigned int level;
	KEXPECT_TRUE(t, lookup_address(0x40001000, &level) == nullptr);
	KEXPECT_EQ(t, level, PG_LEVEL_PGD);
	KEXPECT_TRUE(t, lookup_pmd_address(0x40001000) == nullptr);
	unsigned long data = (unsigned long)_sdata;
	KEXPECT_TRUE(t, lookup_address(data, &level) != nullptr);
	KEXPECT_TRUE(t, level == PG_LEVEL_4K || level == PG_LEVEL_2M);
	KEXPECT_EQ(t, slow_virt_to_phys((void *)data), __pa(data));
	KEXPECT_EQ(t, set_memory_encrypted(data & ~(PAGE_SIZE - 1), 1), 0);
}

unsigned long full_flushes(void)
{
	unsigned long n = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu)
		n += tlb_flush_counts_of(cpu).all;
	return n;
}

// An attribute change flushes page by page up to the ceiling that range
// flushes use, and everything above it.
void tc_flush_follows_the_shared_ceiling(ktest *t)
{
	held_pages h;
	page *p = h.get();
	KASSERT_TRUE(t, p);
	unsigned long va = (unsigned long)lowmem_page_address(p);
	// Split any large mapping first, so that the case counts flushes
	// only.
	KASSERT_EQ(t, set_memory_ro(va, 1), 0);
	KASSERT_EQ(t, set_memory_rw(va, 1), 0);
	long saved = tlb_single_page_flush_ceiling;
	static const struct {
		long ceiling;
		bool full;
	} cases[] = {{33, false}, {0, true}, {1, false}};
	for (const auto &c : cases) {
		tlb_single_page_flush_ceiling = c.ceiling;
		unsigned long before = full_flushes();
		KEXPECT_EQ(t, set_memory_ro(va, 1), 0);
		KEXPECT_EQ(t, set_memory_rw(va, 1), 0);
		if (!KEXPECT_EQ(t, full_flushes() > before, c.full))
			ktest_fail(t, __FILE__, __LINE__, "ceiling %ld", c.ceiling);
	}
	tlb_single_page_flush_ceiling = saved;
}

} // namespace

KTEST_SUITE(x86_set_memory,
	    KTEST_CASE(tc_one_page_splits_large_mapping),
	    KTEST_CASE(tc_forced_split_and_report),
	    KTEST_CASE(tc_cache_attributes),
	    KTEST_CASE(tc_unaligned_start_and_presence),
	    KTEST_CASE(tc_alias_follows_other_mapping),
	    KTEST_CASE(tc_static_protections),
	    KTEST_CASE(tc_lookups),
	    KTEST_CASE(tc_flush_follows_the_shared_ceiling));
