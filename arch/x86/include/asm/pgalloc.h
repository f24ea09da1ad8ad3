// Page-table pages of an address space: the 32-byte page directory, its
// three user middle directories and the page tables below them.
#pragma once

#include <omvek/types.h>
#include <omvek/gfp.h>
#include <asm/pgtable.h>

struct mm_struct;
struct page;

// The allocation flags of user page tables: high memory unless the
// "userpte=nohigh" option was given.
extern gfp_t __userpte_alloc_gfp;

// Creates the page-directory cache; start-up, once the slab allocator runs.
void pgtable_cache_init(void);
// A new directory with its three user middle directories present and the
// kernel quarter shared with the reference directory; null without memory.
u64 *pgd_alloc(mm_struct *mm);
// Frees the directory and its user middle directories (not the page tables
// below them, which the caller has freed).
void pgd_free(mm_struct *mm, u64 *pgd);
// Stores a middle directory in a top entry (present bit only: the PAE top
// level takes no other attributes) and flushes mm's TLB, since the
// processor re-reads the top entries only on a CR3 load.
void pud_populate(mm_struct *mm, u64 *pudp, u64 *pmd);
// A zeroed, accounted page table, or null.
page *pte_alloc_one(mm_struct *mm);
void pte_free(mm_struct *mm, page *pte_page);
// A zeroed kernel page table in low memory, or null.
u64 *pte_alloc_one_kernel(mm_struct *mm);
void pte_free_kernel(mm_struct *mm, u64 *pte);
// Links a page table into a middle entry with the user table bits.
void pmd_populate(mm_struct *mm, u64 *pmdp, page *pte_page);
void pmd_populate_kernel(mm_struct *mm, u64 *pmdp, u64 *pte);
// Page-table page construction: the page type and the node's count.
void pagetable_ctor(page *p);
void pagetable_dtor(page *p);
