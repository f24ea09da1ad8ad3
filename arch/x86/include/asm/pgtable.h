// PAE page tables: three levels of 8-byte entries. The top level has 4
// entries (address bits 31-30), each pointing at a middle directory of 512
// entries (bits 29-21) whose entries point at page tables (bits 20-12) or
// map 2 MiB themselves.
#pragma once

#include <omvek/types.h>
#include <omvek/compiler.h>

typedef u64 pteval_t;
typedef u64 pmdval_t;
typedef u64 pgdval_t;

#define PTRS_PER_PGD 4
#define PTRS_PER_PMD 512
#define PTRS_PER_PTE 512
#define PMD_SHIFT 21
#define PMD_SIZE (1ul << PMD_SHIFT)
#define PMD_MASK (~(PMD_SIZE - 1))
#define PGDIR_SHIFT 30
#define PGDIR_SIZE (1ul << PGDIR_SHIFT)
#define PUD_SIZE (1ul << 30)

#define _PAGE_BIT_PRESENT 0
#define _PAGE_BIT_PSE 7
#define _PAGE_BIT_GLOBAL 8
#define _PAGE_BIT_NX 63

#define _PAGE_PRESENT 0x001ull
#define _PAGE_RW 0x002ull
#define _PAGE_USER 0x004ull
#define _PAGE_PWT 0x008ull
#define _PAGE_PCD 0x010ull
#define _PAGE_ACCESSED 0x020ull
#define _PAGE_DIRTY 0x040ull
#define _PAGE_PSE 0x080ull
#define _PAGE_GLOBAL 0x100ull
#define _PAGE_PROTNONE 0x100ull
#define _PAGE_NX (1ull << 63)

// Physical frame bits of an entry (36-bit physical addresses).
#define PTE_PFN_MASK 0x0000000ffffff000ull
#define PMD_PFN_MASK_2M 0x0000000fffe00000ull

#define _KERNPG_TABLE (_PAGE_PRESENT | _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY)
#define __PAGE_KERNEL_EXEC (_PAGE_PRESENT | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED | _PAGE_GLOBAL)
#define __PAGE_KERNEL (__PAGE_KERNEL_EXEC | _PAGE_NX)
// Temporary mappings change often: never global.
#define __PAGE_KERNEL_NOGLOBAL (__PAGE_KERNEL & ~_PAGE_GLOBAL)

// Page-size allowances of the direct map.
#define PG_LEVEL_2M 2
#define PG_LEVEL_1G 3

// The kernel's reference page directory and its middle directory for the
// kernel quarter (also the identity quarter at start-up).
extern u64 initial_page_table[];
extern u64 initial_pg_pmd[];
extern u64 pg_fixmap_pte[];
// Entry bits the processor supports (no NX without the feature) and the
// default mask applied to kernel entries.
extern pteval_t __supported_pte_mask;
extern pteval_t __default_kernel_pte_mask;
extern unsigned long mmu_cr4_features;

// Stores a fixed-map entry and flushes its translation; 0 unmaps.
void set_fixmap_pte(unsigned long vaddr, pteval_t entry);
void __flush_tlb_one_kernel(unsigned long addr);
void __flush_tlb_all(void);
unsigned long init_memory_mapping(unsigned long start, unsigned long end, pteval_t prot);
bool pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn);
void *alloc_low_pages(unsigned int num);
void init_mem_mapping(void);
void early_alloc_pgt_buf(void);
unsigned long kernel_physical_mapping_init(unsigned long start, unsigned long end,
					   unsigned long page_size_mask, pteval_t prot);

// PAE entries are two words: make the present bit the last thing written
// on set and the first thing cleared on clear.
static inline void set_pte_atomic_pae(volatile u64 *ptep, u64 val)
{
	volatile u32 *w = (volatile u32 *)ptep;
	if (val & _PAGE_PRESENT) {
		w[1] = (u32)(val >> 32);
		barrier();
		w[0] = (u32)val;
	} else {
		w[0] = (u32)val;
		barrier();
		w[1] = (u32)(val >> 32);
	}
}
