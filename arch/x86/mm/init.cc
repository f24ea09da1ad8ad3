// The direct map of low memory: [0, max_low_pfn) mapped at PAGE_OFFSET with
// 2 MiB pages where possible, built top-down so that page tables for each
// new range come from memory mapped before. Also the zone limits.
//
// stand-in(arch/x86/mm): page-table isolation (its boot-time choice and
// set-up).
#include <omvek/kernel.h>
#include <omvek/init.h>
#include <omvek/memblock.h>
#include <omvek/mm.h>
#include <omvek/string.h>
#include <asm/cpufeature.h>
#include <asm/cpuid.h>
#include <asm/e820.h>
#include <asm/pgtable.h>
#include <asm/page_32.h>
#include <asm/processor.h>
#include <asm/pti.h>
#include <asm/sections.h>
#include <asm/set_memory.h>
#include <asm/setup.h>
#include "mm_internal.h"

#define NR_RANGE_MR 3

pteval_t __supported_pte_mask = ~_PAGE_NX;
pteval_t __default_kernel_pte_mask = ~0ull;
unsigned long min_pfn_mapped;
unsigned long max_low_pfn_mapped;
int after_bootmem;

// Sizes the processor and command line allow for the direct map.
static unsigned long page_size_mask;
static bool direct_gbpages;

// The early page-table buffer, in frames.
static unsigned long pgt_buf_start, pgt_buf_end, pgt_buf_top;
static bool can_use_brk_pgt = true;

// Mapped frame ranges, merged and sorted.
struct pfn_range {
	unsigned long start, end;
};
static pfn_range pfn_mapped[E820_MAX_ENTRIES];
static int nr_pfn_mapped;

struct map_range {
	unsigned long start;
	unsigned long end;
	unsigned long page_size_mask;
};

static int __init parse_direct_gbpages_on(char *arg)
{
	direct_gbpages = true;
	return 0;
}
early_param("gbpages", parse_direct_gbpages_on);

static int __init parse_direct_gbpages_off(char *arg)
{
	direct_gbpages = false;
	return 0;
}
early_param("nogbpages", parse_direct_gbpages_off);

// Sets CR4 bits here and in the image used to start other processors.
static void cr4_set_bits_and_update_boot(unsigned long mask)
{
	mmu_cr4_features |= mask;
	cr4_shadow |= mask;
	native_write_cr4(native_read_cr4() | mask);
}

void __flush_tlb_one_kernel(unsigned long addr)
{
	native_invlpg(addr);
}

// Global entries survive a CR3 reload: toggle PGE to drop them too.
void __flush_tlb_all(void)
{
	unsigned long cr4 = native_read_cr4();
	if (cr4 & X86_CR4_PGE) {
		native_write_cr4(cr4 & ~X86_CR4_PGE);
		native_write_cr4(cr4);
	} else {
		native_write_cr3(native_read_cr3());
	}
}

static void __init probe_page_size_mask(void)
{
	u32 a, b, c, d;
	bool pse = head_x86_capability0 & (1u << 3);
	bool pge = head_x86_capability0 & (1u << 13);
	bool gbpages = false;

	// No-execute is usable when the entry head turned it on.
	cpuid(0x80000000, &a, &b, &c, &d);
	if (a > 0x80000000 && a <= 0x8000ffff) {
		u32 max_ext = a;
		cpuid(0x80000001, &a, &b, &c, &d);
		if (d & (1u << 20))
			__supported_pte_mask |= _PAGE_NX;
		gbpages = max_ext >= 0x80000001 && (d & (1u << 26));
	}

	if (pse) {
		page_size_mask |= 1ul << PG_LEVEL_2M;
		cr4_set_bits_and_update_boot(X86_CR4_PSE);
	}
	__supported_pte_mask &= ~_PAGE_GLOBAL;
	if (pge) {
		cr4_set_bits_and_update_boot(X86_CR4_PGE);
		__supported_pte_mask |= _PAGE_GLOBAL;
	}
	__default_kernel_pte_mask = __supported_pte_mask;
	// Under isolation no kernel entry may outlive the switch to the user
	// view.
	if (boot_cpu_has(cap_pti))
		__default_kernel_pte_mask &= ~_PAGE_GLOBAL;

	if (direct_gbpages && gbpages) {
		pr_info("Using GB pages for direct mapping\n");
		page_size_mask |= 1ul << PG_LEVEL_1G;
	} else {
		direct_gbpages = false;
	}
}

static int __init save_mr(map_range *mr, int nr_range, unsigned long start_pfn,
			  unsigned long end_pfn, unsigned long mask)
{
	if (start_pfn < end_pfn) {
		BUG_ON(nr_range >= NR_RANGE_MR);
		mr[nr_range].start = start_pfn << PAGE_SHIFT;
		mr[nr_range].end = end_pfn << PAGE_SHIFT;
		mr[nr_range].page_size_mask = mask;
		nr_range++;
	}
	return nr_range;
}

// Before the page allocator is up, 4 KiB ranges whose surrounding 2 MiB
// is all low memory get 2 MiB pages as well.
static void __init adjust_range_page_size_mask(map_range *mr, int nr_range)
{
	for (int i = 0; i < nr_range; i++) {
		if ((page_size_mask & (1ul << PG_LEVEL_2M)) &&
		    !(mr[i].page_size_mask & (1ul << PG_LEVEL_2M))) {
			unsigned long start = round_down(mr[i].start, PMD_SIZE);
			unsigned long end = round_up(mr[i].end, PMD_SIZE);
			if ((end >> PAGE_SHIFT) > max_low_pfn)
				continue;
			if (memblock_is_region_memory(start, end - start))
				mr[i].page_size_mask |= 1ul << PG_LEVEL_2M;
		}
		if ((page_size_mask & (1ul << PG_LEVEL_1G)) &&
		    !(mr[i].page_size_mask & (1ul << PG_LEVEL_1G))) {
			u64 start = round_down((u64)mr[i].start, (u64)PUD_SIZE);
			u64 end = round_up((u64)mr[i].end, (u64)PUD_SIZE);
			if (memblock_is_region_memory(start, end - start))
				mr[i].page_size_mask |= 1ul << PG_LEVEL_1G;
		}
	}
}

// A 4 KiB head up to the first 2 MiB boundary (from frame 0 the head runs
// to 2 MiB), a 2 MiB middle, and a 4 KiB tail; neighbours with equal
// masks merge.
static int __init split_mem_range(map_range *mr, unsigned long start, unsigned long end)
{
	int nr_range = 0;
	unsigned long limit_pfn = PFN_DOWN(end);
	unsigned long pfn = PFN_DOWN(start), start_pfn = pfn, end_pfn;
	const unsigned long pmd_pfns = PFN_DOWN(PMD_SIZE);

	end_pfn = pfn == 0 ? pmd_pfns : round_up(pfn, pmd_pfns);
	if (end_pfn > limit_pfn)
		end_pfn = limit_pfn;
	if (start_pfn < end_pfn) {
		nr_range = save_mr(mr, nr_range, start_pfn, end_pfn, 0);
		pfn = end_pfn;
	}

	start_pfn = round_up(pfn, pmd_pfns);
	end_pfn = round_down(limit_pfn, pmd_pfns);
	if (start_pfn < end_pfn) {
		nr_range = save_mr(mr, nr_range, start_pfn, end_pfn,
				   page_size_mask & (1ul << PG_LEVEL_2M));
		pfn = end_pfn;
	}

	nr_range = save_mr(mr, nr_range, pfn, limit_pfn, 0);

	if (!after_bootmem)
		adjust_range_page_size_mask(mr, nr_range);

	for (int i = 0; nr_range > 1 && i < nr_range - 1; i++) {
		if (mr[i].end != mr[i + 1].start || mr[i].page_size_mask != mr[i + 1].page_size_mask)
			continue;
		unsigned long old_start = mr[i].start;
		mr[i].end = mr[i + 1].end;
		memmove(&mr[i + 1], &mr[i + 2], (nr_range - 2 - i) * sizeof(mr[0]));
		mr[i--].start = old_start;
		nr_range--;
	}
	return nr_range;
}

static void add_pfn_range_mapped(unsigned long start_pfn, unsigned long end_pfn)
{
	// Merge into an overlapping or touching range, else insert sorted.
	int i;
	for (i = 0; i < nr_pfn_mapped; i++) {
		if (end_pfn < pfn_mapped[i].start || start_pfn > pfn_mapped[i].end)
			continue;
		pfn_mapped[i].start = min(pfn_mapped[i].start, start_pfn);
		pfn_mapped[i].end = max(pfn_mapped[i].end, end_pfn);
		break;
	}
	if (i == nr_pfn_mapped) {
		if (nr_pfn_mapped < E820_MAX_ENTRIES)
			pfn_mapped[nr_pfn_mapped++] = {start_pfn, end_pfn};
	}
	// Re-sort and merge neighbours that now touch.
	for (int a = 1; a < nr_pfn_mapped; a++) {
		pfn_range key = pfn_mapped[a];
		int b = a;
		while (b > 0 && pfn_mapped[b - 1].start > key.start) {
			pfn_mapped[b] = pfn_mapped[b - 1];
			b--;
		}
		pfn_mapped[b] = key;
	}
	for (int a = 0; a + 1 < nr_pfn_mapped;) {
		if (pfn_mapped[a].end >= pfn_mapped[a + 1].start) {
			pfn_mapped[a].end = max(pfn_mapped[a].end, pfn_mapped[a + 1].end);
			memmove(&pfn_mapped[a + 1], &pfn_mapped[a + 2],
				(nr_pfn_mapped - a - 2) * sizeof(pfn_mapped[0]));
			nr_pfn_mapped--;
		} else {
			a++;
		}
	}

	max_pfn_mapped = max(max_pfn_mapped, end_pfn);
	if (start_pfn < (1ul << (32 - PAGE_SHIFT)))
		max_low_pfn_mapped = max(max_low_pfn_mapped, min(end_pfn, 1ul << (32 - PAGE_SHIFT)));
}

bool pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn)
{
	for (int i = 0; i < nr_pfn_mapped; i++)
		if (start_pfn >= pfn_mapped[i].start && end_pfn <= pfn_mapped[i].end)
			return true;
	return false;
}

// Maps [start, end) into the direct map; returns the last mapped frame.
unsigned long init_memory_mapping(unsigned long start, unsigned long end, pteval_t prot)
{
	map_range mr[NR_RANGE_MR];
	unsigned long ret = 0;
	memset(mr, 0, sizeof(mr));
	int nr_range = split_mem_range(mr, start, end);
	for (int i = 0; i < nr_range; i++)
		ret = kernel_physical_mapping_init(mr[i].start, mr[i].end, mr[i].page_size_mask, prot);
	add_pfn_range_mapped(start >> PAGE_SHIFT, ret >> PAGE_SHIFT);
	return ret >> PAGE_SHIFT;
}

// count zeroed, physically contiguous pages for page tables: from the page
// allocator once it is up, before that from the early buffer, or from
// memory that is already mapped.
void *alloc_low_pages(unsigned int num)
{
	unsigned long pfn;

	if (after_bootmem) {
		unsigned int order = get_order((unsigned long)num << PAGE_SHIFT);
		return (void *)__get_free_pages(GFP_ATOMIC | __GFP_ZERO, order);
	}
	if ((pgt_buf_end + num) > pgt_buf_top || !can_use_brk_pgt) {
		u64 ret = memblock_phys_alloc_range(PAGE_SIZE * num, PAGE_SIZE,
						    (u64)min_pfn_mapped << PAGE_SHIFT,
						    (u64)max_pfn_mapped << PAGE_SHIFT);
		if (!ret && can_use_brk_pgt) {
			void *brk = extend_brk(PAGE_SIZE * num, PAGE_SIZE);
			if (brk)
				ret = __pa(brk);
		}
		if (!ret)
			panic("alloc_low_pages: can not alloc memory");
		pfn = ret >> PAGE_SHIFT;
	} else {
		pfn = pgt_buf_end;
		pgt_buf_end += num;
	}
	for (unsigned int i = 0; i < num; i++)
		memset(__va((pfn + i) << PAGE_SHIFT), 0, PAGE_SIZE);
	return __va(pfn << PAGE_SHIFT);
}

// Six pages of the break area for the first page tables of the direct map.
void __init early_alloc_pgt_buf(void)
{
	unsigned long tables = 6 * PAGE_SIZE;
	void *base = extend_brk(tables, PAGE_SIZE);
	if (!base)
		panic("alloc_low_pages: can not alloc memory");
	pgt_buf_start = __pa(base) >> PAGE_SHIFT;
	pgt_buf_end = pgt_buf_start;
	pgt_buf_top = pgt_buf_start + (tables >> PAGE_SHIFT);
}

// Maps the memory parts of [r_start, r_end); returns the bytes mapped.
static unsigned long __init init_range_memory_mapping(unsigned long r_start, unsigned long r_end)
{
	unsigned long start_pfn, end_pfn;
	unsigned long mapped_ram_size = 0;
	int i;
	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, nullptr) {
		u64 start = clamp(PFN_PHYS(start_pfn), (u64)r_start, (u64)r_end);
		u64 end = clamp(PFN_PHYS(end_pfn), (u64)r_start, (u64)r_end);
		if (start >= end)
			continue;
		// The buffer cannot hold the tables that map the buffer itself.
		can_use_brk_pgt = max(start, (u64)pgt_buf_end << PAGE_SHIFT) >=
				  min(end, (u64)pgt_buf_top << PAGE_SHIFT);
		init_memory_mapping(start, end, __PAGE_KERNEL);
		mapped_ram_size += end - start;
		can_use_brk_pgt = true;
	}
	return mapped_ram_size;
}

static unsigned long __init get_new_step_size(unsigned long step_size)
{
	// One page of page tables maps 2 MiB (a page table's worth) times 512;
	// the step grows by 256 to stay on the safe side.
	return step_size << 8;
}

// Top down from the highest free 2 MiB block below map_end, so that each
// step's page tables fit in what was mapped before.
static void __init memory_map_top_down(unsigned long map_start, unsigned long map_end)
{
	unsigned long real_end, last_start, start;
	unsigned long step_size;
	unsigned long mapped_ram_size = 0;

	u64 addr = memblock_phys_alloc_range(PMD_SIZE, PMD_SIZE, map_start, map_end);
	if (addr)
		memblock_phys_free(addr, PMD_SIZE);
	real_end = addr + PMD_SIZE;
	if (!addr) {
		pr_warn("Failed to release memory for alloc_low_pages()");
		real_end = max(map_start, round_down(map_end, PMD_SIZE));
	}

	step_size = PMD_SIZE;
	max_pfn_mapped = 0;
	min_pfn_mapped = real_end >> PAGE_SHIFT;
	last_start = real_end;

	while (last_start > map_start) {
		if (last_start > step_size) {
			start = round_down(last_start - 1, step_size);
			if (start < map_start)
				start = map_start;
		} else {
			start = map_start;
		}
		mapped_ram_size += init_range_memory_mapping(start, last_start);
		last_start = start;
		min_pfn_mapped = last_start >> PAGE_SHIFT;
		if (mapped_ram_size >= step_size)
			step_size = get_new_step_size(step_size);
	}
	if (real_end < map_end)
		init_range_memory_mapping(real_end, map_end);
}

static void __init memory_map_bottom_up(unsigned long map_start, unsigned long map_end)
{
	unsigned long next, start;
	unsigned long mapped_ram_size = 0;
	unsigned long step_size = PMD_SIZE;

	start = map_start;
	min_pfn_mapped = start >> PAGE_SHIFT;
	while (start < map_end) {
		if (step_size && map_end - start > step_size) {
			next = round_up(start + 1, step_size);
			if (next > map_end)
				next = map_end;
		} else {
			next = map_end;
		}
		mapped_ram_size += init_range_memory_mapping(start, next);
		start = next;
		if (mapped_ram_size >= step_size)
			step_size = get_new_step_size(step_size);
	}
}

// Builds the direct map of low memory and switches to the kernel's page
// directory.
u64 head_identity_entry;

void __init init_mem_mapping(void)
{
	pti_check_boottime_disable();
	probe_page_size_mask();

	unsigned long end = max_low_pfn << PAGE_SHIFT;
	init_memory_mapping(0, ISA_END_ADDRESS, __PAGE_KERNEL);

	if (memblock.bottom_up) {
		unsigned long kernel_end = __pa(_end);
		memory_map_bottom_up(kernel_end, end);
		memory_map_bottom_up(ISA_END_ADDRESS, kernel_end);
	} else {
		memory_map_top_down(ISA_END_ADDRESS, end);
	}

	// The entry head let the first quarter of the address space share the
	// kernel's middle directory, so that the code could run at its physical
	// address while paging came on. From here on nothing runs there (the
	// processors that start later bring their own trampoline directory),
	// and left in place it would show every kernel mapping a second time at
	// a user address: a null pointer would read physical memory instead of
	// faulting. The kernel's directory is the one in use; loading it again
	// takes the changed top-level entry and drops what the remapping left
	// stale.
	head_identity_entry = initial_page_table[0];
	initial_page_table[0] = 0;
	native_write_cr3(__pa(initial_page_table));
	__flush_tlb_all();
	direct_map_count_init();
	// stand-in(arch/x86/kernel): the hypervisor platform's direct-map hook.
}

// One past the highest frame of each zone.
void __init zone_sizes_init(void)
{
	unsigned long max_zone_pfns[MAX_NR_ZONES] = {};
	max_zone_pfns[ZONE_DMA] = min(4096ul, max_low_pfn);
	max_zone_pfns[ZONE_NORMAL] = max_low_pfn;
	max_zone_pfns[ZONE_HIGHMEM] = max_pfn;
	free_area_init(max_zone_pfns);
}

// Freed memory is filled with int3, so that a stray jump into it traps.
static constexpr int poison_free_initmem = 0xcc;

void free_init_pages(const char *what, unsigned long begin, unsigned long end)
{
	unsigned long begin_aligned = PAGE_ALIGN(begin), end_aligned = end & PAGE_MASK;
	if (WARN_ON(begin_aligned != begin || end_aligned != end)) {
		begin = begin_aligned;
		end = end_aligned;
	}
	if (begin >= end)
		return;
	// The pages may have been executable or read-only kernel image.
	int pages = (int)((end - begin) >> PAGE_SHIFT);
	(void)set_memory_nx(begin, pages);
	(void)set_memory_rw(begin, pages);
	free_reserved_area((void *)begin, (void *)end, poison_free_initmem, what);
}

void free_kernel_image_pages(const char *what, void *begin, void *end)
{
	BUG_ON(!IS_ALIGNED((unsigned long)begin, PAGE_SIZE) || !IS_ALIGNED((unsigned long)end, PAGE_SIZE));
	free_init_pages(what, (unsigned long)begin, (unsigned long)end);
}

// stand-in(arch/x86/kernel): moving the firmware memory map's tables out of
// the init sections; they live in permanent data here.
void free_initmem(void)
{
	free_kernel_image_pages("unused kernel image (initmem)", __init_begin, __init_end);
}
