// PAE page tables: three levels of 8-byte entries. The top level has 4
// entries (address bits 31-30), each pointing at a middle directory of 512
// entries (bits 29-21) whose entries point at page tables (bits 20-12) or
// map 2 MiB themselves.
#pragma once

#include <omvek/types.h>
#include <omvek/compiler.h>
#include <omvek/spinlock.h>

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
#define PUD_MASK (~(PUD_SIZE - 1))

static inline unsigned int pgd_index(unsigned long addr) { return addr >> PGDIR_SHIFT; }
static inline unsigned int pmd_index(unsigned long addr) { return (addr >> PMD_SHIFT) & (PTRS_PER_PMD - 1); }
static inline unsigned int pte_index(unsigned long addr) { return (addr >> 12) & (PTRS_PER_PTE - 1); }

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
// A 4 KiB entry's PAT bit sits where a middle entry keeps its large-page
// bit; a 2 MiB entry moves it to bit 12.
#define _PAGE_PAT 0x080ull
#define _PAGE_PAT_LARGE 0x1000ull
// Software bit 10: in a leaf entry the dirty bit saved while the entry is
// write-protected; in a top-level entry "no user-view shadow".
#define _PAGE_SAVED_DIRTY 0x400ull
#define _PAGE_NOPTISHADOW 0x400ull
#define _PAGE_NX (1ull << 63)
// The bits that select a memory type in a 4 KiB entry and a 2 MiB entry.
#define _PAGE_CACHE_MASK (_PAGE_PWT | _PAGE_PCD | _PAGE_PAT)
#define _PAGE_LARGE_CACHE_MASK (_PAGE_PWT | _PAGE_PCD | _PAGE_PAT_LARGE)

// Physical frame bits of an entry (36-bit physical addresses).
#define PTE_PFN_MASK 0x0000000ffffff000ull
#define PMD_PFN_MASK_2M 0x0000000fffe00000ull

#define _KERNPG_TABLE (_PAGE_PRESENT | _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY)
#define __PAGE_KERNEL_EXEC (_PAGE_PRESENT | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED | _PAGE_GLOBAL)
#define __PAGE_KERNEL (__PAGE_KERNEL_EXEC | _PAGE_NX)
// Temporary mappings change often: never global.
#define __PAGE_KERNEL_NOGLOBAL (__PAGE_KERNEL & ~_PAGE_GLOBAL)

// Levels of a mapping (also the page-size allowance bits of the direct
// map): 4 KiB entries, 2 MiB entries, 1 GiB, and a lookup that stopped at
// the top level.
enum pg_level {
	PG_LEVEL_NONE,
	PG_LEVEL_4K,
	PG_LEVEL_2M,
	PG_LEVEL_1G,
	PG_LEVEL_PGD,
	PG_LEVEL_NUM,
};

// The kernel's reference page directory and its middle directory for the
// kernel quarter (also the identity quarter while the head runs).
extern u64 initial_page_table[];
// The entry the head gave the first quarter (its identity view), kept after
// start-up removes it from the directory.
extern u64 head_identity_entry;
extern u64 initial_pg_pmd[];
extern u64 pg_fixmap_pte[];
// Entry bits the processor supports (no NX without the feature) and the
// default mask applied to kernel entries.
extern pteval_t __supported_pte_mask;
extern pteval_t __default_kernel_pte_mask;
extern unsigned long mmu_cr4_features;
// Guards the construction of page directories and the splitting of kernel
// large pages; taken inside the page-attribute lock.
extern spinlock_t pgd_lock;

// Stores a fixed-map entry and flushes its translation; 0 unmaps.
void set_fixmap_pte(unsigned long vaddr, pteval_t entry);
void __flush_tlb_one_kernel(unsigned long addr);
void __flush_tlb_all(void);
unsigned long init_memory_mapping(unsigned long start, unsigned long end, pteval_t prot);
bool pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn);
void *alloc_low_pages(unsigned int num);
void init_mem_mapping(void);
void early_alloc_pgt_buf(void);
// Makes [begin, end) writable and non-executable and frees it to the page
// allocator poisoned, logging "Freeing <what> memory"; unaligned ends are
// warned about and rounded inwards.
void free_init_pages(const char *what, unsigned long begin, unsigned long end);
// The same for a page-aligned part of the kernel image.
void free_kernel_image_pages(const char *what, void *begin, void *end);
// Frees the init sections; start-up ends with it.
void free_initmem(void);
// Makes kernel text and read-only data read-only and the data
// non-executable.
void mark_rodata_ro(void);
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

// Moves the PAT bit between the 4 KiB position (bit 7) and the 2 MiB
// position (bit 12); the large-page bit itself is the caller's business.
static inline pteval_t protval_4k_2_large(pteval_t v)
{
	return (v & ~(_PAGE_PAT | _PAGE_PAT_LARGE)) | ((v & _PAGE_PAT) << 5);
}
static inline pteval_t protval_large_2_4k(pteval_t v)
{
	return (v & ~(_PAGE_PAT | _PAGE_PAT_LARGE)) | ((v & _PAGE_PAT_LARGE) >> 5);
}

struct mm_struct;
struct vm_area_struct;

// Entry operations memory management needs on user page tables.

// Stores entry when it differs from *ptep and dirty is set; returns whether
// it differs. No flush: a stale translation only causes a spurious fault.
int ptep_set_access_flags(vm_area_struct *vma, unsigned long address, u64 *ptep, pteval_t entry,
			  int dirty);
// Clears the accessed bit with a locked operation; returns its old value.
int ptep_test_and_clear_young(vm_area_struct *vma, unsigned long addr, u64 *ptep);
int ptep_clear_flush_young(vm_area_struct *vma, unsigned long address, u64 *ptep);
int pmdp_test_and_clear_young(vm_area_struct *vma, unsigned long addr, u64 *pmdp);
// Writable, with a saved-dirty bit turned back into dirty.
pteval_t pte_mkwrite(pteval_t pte, vm_area_struct *vma);
pmdval_t pmd_mkwrite(pmdval_t pmd, vm_area_struct *vma);
static inline void arch_check_zapped_pte(vm_area_struct *vma, pteval_t pte) {}
static inline void arch_check_zapped_pmd(vm_area_struct *vma, pmdval_t pmd) {}

// 2 MiB kernel mappings: 1 when stored or cleared, 0 when refused.
int pmd_set_huge(u64 *pmd, u64 addr, pteval_t prot);
int pud_set_huge(u64 *pud, u64 addr, pteval_t prot);
int pmd_clear_huge(u64 *pmd);
int pud_clear_huge(u64 *pud);
int pmd_free_pte_page(u64 *pmd, unsigned long addr);

// The entry bits for VMA flags read 1, write 2, execute 4, shared 8.
extern const pteval_t protection_map[16];
pteval_t vm_get_page_prot(unsigned long vm_flags);
static inline void add_encrypt_protection_map(void) {}

bool __virt_addr_valid(unsigned long x);

// Stores a kernel page-table entry for vaddr in the reference directory
// (whose upper levels must exist) and flushes that address.
void set_pte_vaddr(unsigned long vaddr, pteval_t pteval);
// Fixed-address slots: 0 up to FIXADDR_SLOTS - 1.
#define FIXADDR_SLOTS 1025
// The permanent slots occupy this much below __FIXADDR_TOP.
#define FIXADDR_SIZE 0x85000ul
extern int fixmaps_set;
void __native_set_fixmap(unsigned int idx, pteval_t pte);
void native_set_fixmap(unsigned int idx, u64 phys, pteval_t prot);
// An entry of the per-processor entry area: global where supported.
void cea_set_pte(unsigned long cea_vaddr, u64 pa, pteval_t prot);

// Swap entries in non-present PAE entries: the area index in bits 59-63
// and the complement of the offset in bits 9-58, so that the frame bits of
// a non-present entry never name cacheable memory. Bit 0 (present) and bit
// 8 (no-access) are clear; bit 7 marks a page this mapping owned
// exclusively and is not part of the entry.
#define SWP_TYPE_BITS 5
#define SWP_OFFSET_FIRST_BIT 9
#define SWP_OFFSET_SHIFT (SWP_OFFSET_FIRST_BIT + SWP_TYPE_BITS)
#define _PAGE_SWP_EXCLUSIVE 0x080ull

static constexpr pteval_t __swp_pteval_entry(unsigned long type, unsigned long offset)
{
	return (~(pteval_t)offset << SWP_OFFSET_SHIFT >> SWP_TYPE_BITS) | ((pteval_t)type << (64 - SWP_TYPE_BITS));
}
static constexpr unsigned long __pteval_swp_type(pteval_t v) { return (unsigned long)(v >> (64 - SWP_TYPE_BITS)); }
static constexpr unsigned long __pteval_swp_offset(pteval_t v)
{
	return (unsigned long)(~v << SWP_TYPE_BITS >> SWP_OFFSET_SHIFT);
}
static_assert(__pteval_swp_type(__swp_pteval_entry(31, 5)) == 31);
static_assert(__pteval_swp_offset(__swp_pteval_entry(31, 5)) == 5);
static_assert((__swp_pteval_entry(0, 0) & 0x1ff) == 0);
