// Callback-driven walks over the page tables of an address range.
#pragma once

#include <omvek/types.h>
#include <omvek/spinlock.h>

struct mm_struct;
struct vm_area_struct;
struct page_walk;

enum page_walk_lock {
	PGWALK_RDLOCK = 0,
	PGWALK_WRLOCK = 1,
	PGWALK_WRLOCK_VERIFY = 2,
};

// Callbacks; absent slots are null. A nonzero result stops the walk and is
// returned, except from region_test (positive: skip the region).
struct page_walk_ops {
	int (*pgd_entry)(u64 *pgd, unsigned long addr, unsigned long next, page_walk *walk);
	int (*fold_entry)(u64 *pgd, unsigned long addr, unsigned long next, page_walk *walk);
	int (*pud_entry)(u64 *pgd, unsigned long addr, unsigned long next, page_walk *walk);
	int (*pmd_entry)(u64 *pmd, unsigned long addr, unsigned long next, page_walk *walk);
	int (*pte_entry)(u64 *pte, unsigned long addr, unsigned long next, page_walk *walk);
	int (*hole)(unsigned long addr, unsigned long next, int depth, page_walk *walk);
	int (*huge_entry)(u64 *pte, unsigned long hmask, unsigned long addr, unsigned long next,
			  page_walk *walk);
	int (*region_test)(unsigned long addr, unsigned long next, page_walk *walk);
	int (*before_region)(unsigned long addr, unsigned long next, page_walk *walk);
	void (*after_region)(page_walk *walk);
	page_walk_lock lock_mode;
};

// What an upper or middle callback asks the walker to do next.
enum page_walk_action {
	WALK_SUBTREE = 0,
	WALK_CONTINUE = 1,
	WALK_AGAIN = 2,
};

struct page_walk {
	const page_walk_ops *ops;
	mm_struct *mm;
	u64 *pgd;
	vm_area_struct *vma;
	page_walk_action action;
	bool no_region;
	void *private_data;
};

[[nodiscard]] int walk_page_range(mm_struct *mm, unsigned long start, unsigned long end,
				  const page_walk_ops *ops, void *private_data);
[[nodiscard]] int walk_page_range_vma(vm_area_struct *vma, unsigned long start, unsigned long end,
				      const page_walk_ops *ops, void *private_data);
[[nodiscard]] int walk_page_vma(vm_area_struct *vma, const page_walk_ops *ops, void *private_data);
[[nodiscard]] int walk_kernel_page_table_range(unsigned long start, unsigned long end,
					       const page_walk_ops *ops, u64 *pgd, void *private_data);
[[nodiscard]] int walk_page_range_debug(mm_struct *mm, unsigned long start, unsigned long end,
					const page_walk_ops *ops, u64 *pgd, void *private_data);

// The last-level entry for addr under the middle entry pmd, mapped through
// a local mapping (release with pte_unmap), or null when the middle entry is
// empty or malformed (then reported and cleared). The value read is stored
// in *pmdvalp when given.
u64 *__pte_offset_map(u64 *pmd, unsigned long addr, u64 *pmdvalp);
// The same; the table's lock is reported, not taken.
u64 *pte_offset_map_nolock(mm_struct *mm, u64 *pmd, unsigned long addr, spinlock_t **ptlp);
// The same with the table's lock held (pte_unmap_unlock releases both).
u64 *__pte_offset_map_lock(mm_struct *mm, u64 *pmd, unsigned long addr, spinlock_t **ptlp);
void pte_unmap(u64 *pte);
void pte_unmap_unlock(u64 *pte, spinlock_t *ptl);
// Clears the entry and flushes its translation where it may be cached; the
// old value.
u64 ptep_clear_flush(vm_area_struct *vma, unsigned long address, u64 *ptep);
void pmd_clear_bad(u64 *pmd);
void pgd_clear_bad(u64 *pgd);
