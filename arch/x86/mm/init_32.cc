// The 32-bit PAE side of the memory layout: the kernel physical-mapping
// routine, the fixed-map entries, the low/high memory split and the
// hand-over of memory to the page allocator.
#include <omvek/kernel.h>
#include <omvek/init.h>
#include <omvek/memblock.h>
#include <omvek/mm.h>
#include <omvek/string.h>
#include <asm/e820.h>
#include <asm/fixmap.h>
#include <asm/pgtable.h>
#include <asm/pti.h>
#include <asm/page_32.h>
#include <asm/sections.h>
#include <asm/set_memory.h>
#include <asm/setup.h>
#include "mm_internal.h"

unsigned long max_low_pfn;
unsigned long max_pfn;
unsigned long min_low_pfn;
unsigned long highstart_pfn, highend_pfn;
void *high_memory;

// The kernel's code (and its start-up code) stays executable.
static bool is_kernel_text(unsigned long addr)
{
	return addr >= (unsigned long)_text && addr < (unsigned long)__init_end;
}

static pteval_t kernel_prot(pteval_t prot, unsigned long vaddr, unsigned long size)
{
	if (is_kernel_text(vaddr) || is_kernel_text(vaddr + size - 1) ||
	    (vaddr <= (unsigned long)_text && vaddr + size > (unsigned long)__init_end))
		prot &= ~_PAGE_NX;
	return prot & __default_kernel_pte_mask & __supported_pte_mask;
}

static u64 *one_page_table_init(u64 *pmd)
{
	if (!(*pmd & _PAGE_PRESENT)) {
		u64 *page_table = (u64 *)alloc_low_pages(1);
		set_pte_atomic_pae(pmd, (u64)__pa(page_table) | _KERNPG_TABLE);
		return page_table;
	}
	return (u64 *)__va((unsigned long)(*pmd & PTE_PFN_MASK));
}

// Maps [start, end) of low memory at PAGE_OFFSET: 2 MiB entries when the
// mask allows them, else 4 KiB entries in page tables (existing ones are
// reused). Returns the end address mapped.
unsigned long kernel_physical_mapping_init(unsigned long start, unsigned long end,
					   unsigned long page_size_mask, pteval_t prot)
{
	bool use_pse = page_size_mask & (1ul << PG_LEVEL_2M);
	unsigned long pa = start;

	while (pa < end) {
		unsigned long vaddr = pa + PAGE_OFFSET;
		// The direct map lies within the kernel quarter's one middle
		// directory.
		BUG_ON((vaddr >> PGDIR_SHIFT) != 3);
		u64 *pmd = &initial_pg_pmd[(vaddr >> PMD_SHIFT) & (PTRS_PER_PMD - 1)];
		unsigned long pmd_end = (pa & PMD_MASK) + PMD_SIZE;

		if (use_pse && IS_ALIGNED(pa, PMD_SIZE) && pmd_end <= end) {
			pteval_t p = kernel_prot(prot, vaddr, PMD_SIZE);
			set_pte_atomic_pae(pmd, (u64)pa | p | _PAGE_PSE);
			pa = pmd_end;
			continue;
		}
		// Already mapped as one 2 MiB page: same translation, keep it.
		if ((*pmd & _PAGE_PRESENT) && (*pmd & _PAGE_PSE)) {
			pa = min(pmd_end, end);
			continue;
		}
		u64 *pte = one_page_table_init(pmd);
		for (; pa < end && pa < pmd_end; pa += PAGE_SIZE) {
			unsigned long va = pa + PAGE_OFFSET;
			pteval_t p = kernel_prot(prot, va, PAGE_SIZE);
			set_pte_atomic_pae(&pte[(va >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)], (u64)pa | p);
		}
	}
	return end;
}

void set_fixmap_pte(unsigned long vaddr, pteval_t entry)
{
	u64 *pte = &pg_fixmap_pte[(vaddr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)];
	if (entry & _PAGE_PRESENT)
		entry &= __supported_pte_mask;
	set_pte_atomic_pae(pte, entry);
	__flush_tlb_one_kernel(vaddr);
}

// Low memory ends where the direct map must stop to leave room for the
// vmalloc area and the fixed maps; the rest is high memory.
void __init find_low_pfn_range(void)
{
	max_low_pfn = min(max_pfn, (unsigned long)MAXMEM_PFN);
	highstart_pfn = highend_pfn = max_pfn;
	if (max_pfn > max_low_pfn)
		highstart_pfn = max_low_pfn;
}

void __init initmem_init(void)
{
	high_memory = (void *)((unsigned long)__va(max_low_pfn * PAGE_SIZE - 1) + 1);
	memblock_set_node(0, PHYS_ADDR_MAX, &memblock.memory, 0);
}

// stand-in(mm): the persistent-kmap page tables; the fixed-map table was set up
// by the entry head.
void __init paging_init(void)
{
	__flush_tlb_all();
	zone_sizes_init();
}

// High memory goes to the page allocator one page at a time.
static void __init set_highmem_pages_init(void)
{
	u64 start, end, i;
	for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &start, &end, nullptr) {
		unsigned long start_pfn = clamp((unsigned long)PFN_UP(start), highstart_pfn, highend_pfn);
		unsigned long end_pfn = clamp((unsigned long)PFN_DOWN(end), highstart_pfn, highend_pfn);
		for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++)
			free_highmem_page(pfn_to_page(pfn));
	}
}

// The architecture's part of the memory core start-up: high memory first,
// then low memory through the start-up allocator's hand-over. The managed
// counts are reset before either, so that neither undoes the other.
void __init mem_init(void)
{
	BUG_ON(!mem_map);
	reset_all_zones_managed_pages();
	set_highmem_pages_init();
	memblock_free_all();
	after_bootmem = 1;
	pti_init();
}

// Data, bss and what follows the text up to the end of the init sections
// (rounded up to a whole 2 MiB) never run.
static void mark_nxdata_nx(void)
{
	unsigned long start = PAGE_ALIGN((unsigned long)_etext);
	unsigned long size = (((unsigned long)__init_end + PMD_SIZE) & PMD_MASK) - start;
	if (__supported_pte_mask & _PAGE_NX)
		pr_info("NX-protecting the kernel data: %luk\n", size >> 10);
	(void)set_memory_nx(start, (int)(size >> PAGE_SHIFT));
}

void mark_rodata_ro(void)
{
	unsigned long start = PAGE_ALIGN((unsigned long)_text);
	unsigned long size = (unsigned long)__end_rodata - start;
	// The last page of read-only data may be partly padding: it is
	// read-only all the same.
	(void)set_pages_ro(virt_to_page((void *)start), (int)(PAGE_ALIGN(size) >> PAGE_SHIFT));
	pr_info("Write protecting kernel text and read-only data: %luk\n", size >> 10);
	kernel_set_to_readonly = true;
	mark_nxdata_nx();
}
