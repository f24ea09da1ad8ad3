// Page directories of address spaces, single-entry operations, the
// protection table, fixed-address slots and the mmap layout.
#include <omvek/ktest.h>
#include <omvek/vmalloc.h>
#include <omvek/kernel.h>
#include <omvek/mm.h>
#include <omvek/mm_types.h>
#include <omvek/string.h>
#include <omvek/vmstat.h>
#include <asm/fixmap.h>
#include <asm/mmap.h>
#include <asm/pgalloc.h>
#include <asm/mtrr.h>
#include <asm/pgtable.h>

namespace {

// The node's page-table page count with every processor's pending delta.
long pagetable_pages(void)
{
	pglist_data *pg = &contig_page_data;
	long x = atomic_long_read(&pg->vm_stat[NR_PAGETABLE]);
	if (pg->per_cpu_nodestats)
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
			x += pg->per_cpu_nodestats[cpu].vm_node_stat_diff[NR_PAGETABLE];
	return x;
}

// A private address space whose directory is freed however the case ends.
struct private_mm {
	mm_struct mm = {};
	u64 *pgd = nullptr;
	private_mm() { mm.page_dir = nullptr; }
	~private_mm()
	{
		if (pgd)
			pgd_free(&mm, pgd);
	}
};

void tc_pgd_alloc_shares_kernel_quarter(ktest *t)
{
	long tables_before = pagetable_pages();
	{
		private_mm p;
		p.pgd = pgd_alloc(&p.mm);
		if (!KEXPECT_TRUE(t, p.pgd != nullptr))
			return;
		KEXPECT_EQ(t, (unsigned long)p.pgd & 31, 0);
		KEXPECT_EQ(t, p.pgd[3], initial_page_table[3]);
		u64 seen[3] = {};
		for (unsigned int i = 0; i < 3; i++) {
			u64 e = p.pgd[i];
			// The top level of PAE takes the present bit alone.
			KEXPECT_EQ(t, e & ~PTE_PFN_MASK, _PAGE_PRESENT);
			page *pmd = pfn_to_page((unsigned long)((e & PTE_PFN_MASK) >> PAGE_SHIFT));
			KEXPECT_TRUE(t, PageTable(pmd));
			KEXPECT_FALSE(t, page_is_highmem(pmd));
			const u64 *entries = (const u64 *)lowmem_page_address(pmd);
			bool zero = true;
			for (unsigned int j = 0; j < PTRS_PER_PMD; j++)
				zero &= entries[j] == 0;
			KEXPECT_TRUE(t, zero);
			for (unsigned int j = 0; j < i; j++)
				KEXPECT_NE(t, seen[j], e & PTE_PFN_MASK);
			seen[i] = e & PTE_PFN_MASK;
		}
		KEXPECT_EQ(t, atomic_long_read(&p.mm.page_table_bytes), 3 * PAGE_SIZE);
		KEXPECT_EQ(t, pagetable_pages(), tables_before + 3);
		pgd_free(&p.mm, p.pgd);
		p.pgd = nullptr;
		KEXPECT_EQ(t, atomic_long_read(&p.mm.page_table_bytes), 0);
	}
	KEXPECT_EQ(t, pagetable_pages(), tables_before);
}

void tc_pte_alloc_one_is_zeroed_table(ktest *t)
{
	mm_struct mm = {};
	long before = pagetable_pages();
	page *p = pte_alloc_one(&mm);
	if (!KEXPECT_TRUE(t, p != nullptr))
		return;
	KEXPECT_TRUE(t, PageTable(p));
	KEXPECT_EQ(t, pagetable_pages(), before + 1);
	pte_free(&mm, p);
	KEXPECT_EQ(t, pagetable_pages(), before);
}

void tc_protection_map(ktest *t)
{
	static const struct {
		unsigned long flags;
		pteval_t with_nx, without_nx;
	} cases[] = {
		{0x0, 0x120, 0x120},	{0x1, 0x25 | _PAGE_NX, 0x25},	{0x2, 0x25 | _PAGE_NX, 0x25},
		{0x3, 0x25 | _PAGE_NX, 0x25}, {0x4, 0x25, 0x25},	{0x5, 0x25, 0x25},
		{0x6, 0x25, 0x25},	{0x7, 0x25, 0x25},		{0x8, 0x120, 0x120},
		{0x9, 0x25 | _PAGE_NX, 0x25}, {0xa, 0x27 | _PAGE_NX, 0x27}, {0xb, 0x27 | _PAGE_NX, 0x27},
		{0xc, 0x25, 0x25},	{0xd, 0x25, 0x25},		{0xe, 0x27, 0x27},
		{0xf, 0x27, 0x27},
	};
	ktest_restore<pteval_t> mask(&__supported_pte_mask);
	for (const auto &c : cases) {
		__supported_pte_mask = mask.saved | _PAGE_NX;
		// Bits above the low four are not the table's business.
		KEXPECT_EQ(t, vm_get_page_prot(c.flags | 0x1000), c.with_nx);
		__supported_pte_mask = mask.saved & ~_PAGE_NX;
		KEXPECT_EQ(t, vm_get_page_prot(c.flags), c.without_nx);
	}
}

void tc_entry_bit_operations(ktest *t)
{
	static const struct {
		pteval_t in, want;
	} writes[] = {
		{0x25, 0x27},
		{0x25 | _PAGE_SAVED_DIRTY, 0x67},
		{0x65 | _PAGE_NX, 0x67 | _PAGE_NX},
	};
	for (const auto &c : writes) {
		KEXPECT_EQ(t, pte_mkwrite(c.in, nullptr), c.want);
		KEXPECT_EQ(t, pmd_mkwrite(c.in | _PAGE_PSE, nullptr), c.want | _PAGE_PSE);
	}

	static const struct {
		u64 in;
		int young;
		u64 after;
	} youngs[] = {
		{0x67 | _PAGE_NX, 1, 0x47 | _PAGE_NX},
		{0x45, 0, 0x45},
		{0x0, 0, 0x0},
	};
	for (const auto &c : youngs) {
		u64 e = c.in, m = c.in | _PAGE_PSE;
		KEXPECT_EQ(t, ptep_test_and_clear_young(nullptr, 0, &e), c.young);
		KEXPECT_EQ(t, e, c.after);
		KEXPECT_EQ(t, pmdp_test_and_clear_young(nullptr, 0, &m), c.young);
		KEXPECT_EQ(t, m, c.after | _PAGE_PSE);
	}

	// Stored only when it differs and the write is a dirtying one.
	u64 e = 0x25;
	KEXPECT_EQ(t, ptep_set_access_flags(nullptr, 0, &e, 0x67, 0), 1);
	KEXPECT_EQ(t, e, 0x25);
	KEXPECT_EQ(t, ptep_set_access_flags(nullptr, 0, &e, 0x67, 1), 1);
	KEXPECT_EQ(t, e, 0x67);
	KEXPECT_EQ(t, ptep_set_access_flags(nullptr, 0, &e, 0x67, 1), 0);
}

// Makes the memory-type registers unknown for a while: then no range is
// uniform.
struct mtrr_unknown {
	bool saved = mtrr_state_valid;
	mtrr_unknown() { mtrr_state_valid = false; }
	~mtrr_unknown() { mtrr_state_valid = saved; }
};

void tc_huge_entries(ktest *t)
{
	mtrr_unknown unknown;
	u64 pmd = 0;
	u64 mark = ktest_log_mark();
	KEXPECT_EQ(t, pmd_set_huge(&pmd, 0x200000, __PAGE_KERNEL), 0);
	KEXPECT_EQ(t, pmd, 0);
	KEXPECT_TRUE(t, ktest_log_has(mark, "pmd_set_huge: Cannot satisfy [mem 0x00200000-0x003fffff] "
					    "with a huge-page mapping due to MTRR override."));

	static const struct {
		u64 entry;
		int clear_huge, free_pte_page;
	} cases[] = {
		{0, 0, 1},
		{_PAGE_ACCESSED | _PAGE_DIRTY, 0, 1},
		{0x200000 | _PAGE_PSE | 0x63, 1, 0},
		{0x5000 | 0x63, 0, 0},
		{_PAGE_PROTNONE, 0, 0},
	};
	for (const auto &c : cases) {
		u64 e = c.entry;
		KEXPECT_EQ(t, pmd_free_pte_page(&e, 0), c.free_pte_page);
		KEXPECT_EQ(t, pmd_clear_huge(&e), c.clear_huge);
		KEXPECT_EQ(t, e, c.clear_huge ? 0 : c.entry);
		KEXPECT_EQ(t, pud_clear_huge(&e), 0);
	}
	u64 pud = 0x5000 | _PAGE_PRESENT;
	KEXPECT_EQ(t, pud_set_huge(&pud, 0x40000000, __PAGE_KERNEL), 0);
	KEXPECT_EQ(t, pud, 0x5000 | _PAGE_PRESENT);
}

void tc_protval_pat_bit_moves(ktest *t)
{
	KEXPECT_EQ(t, protval_4k_2_large(_PAGE_PAT | _PAGE_PCD | 0x3), _PAGE_PAT_LARGE | _PAGE_PCD | 0x3);
	KEXPECT_EQ(t, protval_large_2_4k(_PAGE_PAT_LARGE | _PAGE_PWT), _PAGE_PAT | _PAGE_PWT);
	KEXPECT_EQ(t, protval_large_2_4k(protval_4k_2_large(0x9b | _PAGE_NX)), 0x9b | _PAGE_NX);
}

// A fixed slot no processor here uses: the last kmap slot but one of the
// last processor.
struct borrowed_fixmap_slot {
	unsigned int idx = FIX_KMAP_END - 1;
	unsigned long vaddr = fix_to_virt(FIX_KMAP_END - 1);
	u64 *pte = &pg_fixmap_pte[(fix_to_virt(FIX_KMAP_END - 1) >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)];
	u64 saved = *pte;
	~borrowed_fixmap_slot() { set_pte_vaddr(vaddr, saved); }
};

void tc_fixmap_slot_maps_frame(ktest *t)
{
	page *p = alloc_page(GFP_KERNEL | __GFP_ZERO);
	if (!KEXPECT_TRUE(t, p != nullptr))
		return;
	{
		borrowed_fixmap_slot slot;
		int before = fixmaps_set;
		native_set_fixmap(slot.idx, page_to_phys(p), __PAGE_KERNEL);
		KEXPECT_EQ(t, fixmaps_set, before + 1);
		KEXPECT_EQ(t, *slot.pte & PTE_PFN_MASK, page_to_phys(p));
		KEXPECT_EQ(t, *slot.pte & ~PTE_PFN_MASK, __PAGE_KERNEL & __default_kernel_pte_mask &
								 __supported_pte_mask);
		*(volatile u32 *)slot.vaddr = 0x5a5aa5a5;
		KEXPECT_EQ(t, *(volatile u32 *)lowmem_page_address(p), 0x5a5aa5a5);

		// A not-present protection keeps the frame inverted.
		native_set_fixmap(slot.idx, page_to_phys(p), _PAGE_PROTNONE);
		KEXPECT_EQ(t, *slot.pte, (~page_to_phys(p) & PTE_PFN_MASK) | _PAGE_PROTNONE);
		__native_set_fixmap(slot.idx, 0);
		KEXPECT_EQ(t, *slot.pte, 0);

		// Entry-area entries are global where the processor allows it.
		cea_set_pte(slot.vaddr, page_to_phys(p), __PAGE_KERNEL_NOGLOBAL);
		KEXPECT_EQ(t, *slot.pte & _PAGE_GLOBAL, __supported_pte_mask & _PAGE_GLOBAL);
		KEXPECT_EQ(t, *(volatile u32 *)slot.vaddr, 0x5a5aa5a5);
	}
	__free_page(p);
}

void tc_mmap_base(ktest *t)
{
	static const struct {
		unsigned long stack_limit, rnd;
		bool randomize;
		unsigned long want;
	} cases[] = {
		{8ul << 20, 0, false, 0xb8000000},
		{256ul << 20, 0, false, 0xaff00000},
		{~0ul, 0, false, 0x20000000},
		{8ul << 20, 0x5000, true, 0xb7ffb000},
		{0x9f000000, 0, true, 0x20701000},
		{0xbff00000, 0, false, 0x20000000},
	};
	for (const auto &c : cases)
		KEXPECT_EQ(t, mmap_base_topdown(c.rnd, c.stack_limit, c.randomize), c.want);
	KEXPECT_EQ(t, task_size_32bit(), 0xc0000000);
	KEXPECT_EQ(t, task_size_64bit(1), 0xc0000000);
}

void tc_mmap_layout_choice(ktest *t)
{
	ktest_restore<int> legacy(&sysctl_legacy_va_layout);
	mm_struct mm = {};
	sysctl_legacy_va_layout = 0;
	arch_pick_mmap_layout(&mm, 8ul << 20);
	KEXPECT_EQ(t, mm.map_base, 0xb8000000);
	KEXPECT_EQ(t, mm.legacy_map_base, 0x40000000);
	sysctl_legacy_va_layout = 1;
	arch_pick_mmap_layout(&mm, 8ul << 20);
	KEXPECT_EQ(t, mm.map_base, 0x40000000);
	KEXPECT_EQ(t, arch_mmap_rnd(), 0);
}

void tc_mmap_address_hint(ktest *t)
{
	static const struct {
		unsigned long addr, len;
		bool valid;
	} cases[] = {
		{0x10000000, 0x1000, true},
		{0xbffff000, 0x1000, true},
		{0xbffff000, 0x2000, false},
		{0xc0000000, 0x1000, false},
		{0x0, 0xc0000000, true},
		{0x1000, 0xffffffff, false},
	};
	for (const auto &c : cases)
		KEXPECT_EQ(t, mmap_address_hint_valid(c.addr, c.len), c.valid);
}

void tc_virt_addr_valid(ktest *t)
{
	page *p = alloc_page(GFP_KERNEL);
	if (!KEXPECT_TRUE(t, p != nullptr))
		return;
	KEXPECT_TRUE(t, __virt_addr_valid((unsigned long)lowmem_page_address(p)));
	__free_page(p);
	KEXPECT_FALSE(t, __virt_addr_valid(0xbffff000));
	KEXPECT_FALSE(t, __virt_addr_valid(__FIXADDR_TOP - FIXADDR_SIZE));
	KEXPECT_FALSE(t, __virt_addr_valid(fix_to_virt(FIX_HOLE)));
	// A vmalloc address is never a direct-map one, even where its offset
	// would name a high-memory frame.
	void *v = vmalloc(PAGE_SIZE);
	if (!KEXPECT_TRUE(t, v != nullptr))
		return;
	KEXPECT_FALSE(t, __virt_addr_valid((unsigned long)v));
	KEXPECT_FALSE(t, __virt_addr_valid(VMALLOC_START));
	vfree(v);
}

} // namespace

KTEST_SUITE(x86_pgtable,
	    KTEST_CASE(tc_pgd_alloc_shares_kernel_quarter),
	    KTEST_CASE(tc_pte_alloc_one_is_zeroed_table),
	    KTEST_CASE(tc_protection_map),
	    KTEST_CASE(tc_entry_bit_operations),
	    KTEST_CASE(tc_huge_entries),
	    KTEST_CASE(tc_protval_pat_bit_moves),
	    KTEST_CASE(tc_fixmap_slot_maps_frame),
	    KTEST_CASE(tc_mmap_base),
	    KTEST_CASE(tc_mmap_layout_choice),
	    KTEST_CASE(tc_mmap_address_hint),
	    KTEST_CASE(tc_virt_addr_valid));
