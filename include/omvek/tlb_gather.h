// Batching of TLB flushes and page frees while page-table entries are
// removed: a page handed to a gather stays allocated until the flush that
// follows the removal of its entries.
#pragma once

#include <omvek/types.h>

struct mm_struct;
struct page;
struct vm_area_struct;

struct gather_batch {
	gather_batch *next;
	unsigned int used;
	unsigned int capacity;
	// capacity slots follow: page pointers with mark bits
};
static_assert(sizeof(gather_batch) == 12);
static inline unsigned long *batch_slots(gather_batch *b) { return (unsigned long *)(b + 1); }

// Mark bits of a gathered page pointer.
#define TLB_PAGE_RMAP_PENDING 0x1ul	// reverse mapping removed after the flush
#define TLB_PAGE_TABLE 0x2ul		// a page-table page

#define TLB_LOCAL_SLOTS 8
#define TLB_BATCH_SLOTS ((4096 - 12) / 4)
#define TLB_MAX_BATCHES (10000 / TLB_BATCH_SLOTS)
static_assert(TLB_BATCH_SLOTS == 1021 && TLB_MAX_BATCHES == 9);

struct tlb_gather {
	mm_struct *mm;
	void *table_batch;
	unsigned long start;
	unsigned long end;
	unsigned int whole_mm : 1;
	unsigned int flush_all : 1;
	unsigned int tables_freed : 1;
	unsigned int rmaps_pending : 1;
	unsigned int cleared_last : 1;
	unsigned int cleared_mid : 1;
	unsigned int cleared_top : 1;
	unsigned int cleared_fold : 1;
	unsigned int area_exec : 1;
	unsigned int area_huge : 1;
	unsigned int area_pfn : 1;
	unsigned int batch_count;
	gather_batch *active;
	gather_batch local;
	unsigned long local_slots[TLB_LOCAL_SLOTS];
};

void tlb_gather_mmu(tlb_gather *tlb, mm_struct *mm);
void tlb_gather_mmu_fullmm(tlb_gather *tlb, mm_struct *mm);
void tlb_gather_mmu_vma(tlb_gather *tlb, vm_area_struct *vma);
void tlb_finish_mmu(tlb_gather *tlb);
// Queues a page (with mark bits); true when the gather is full and must be
// flushed now.
bool __tlb_remove_page_size(tlb_gather *tlb, unsigned long encoded, unsigned int size);
void tlb_flush_mmu(tlb_gather *tlb);
void tlb_flush_mmu_tlbonly(tlb_gather *tlb);
void tlb_flush_rmaps(tlb_gather *tlb, vm_area_struct *vma);
void tlb_batch_pages_flush(tlb_gather *tlb);
void tlb_start_vma(tlb_gather *tlb, vm_area_struct *vma);
static inline void tlb_adjust_range(tlb_gather *tlb, unsigned long addr, unsigned long size)
{
	if (addr < tlb->start)
		tlb->start = addr;
	if (addr + size > tlb->end)
		tlb->end = addr + size;
}
// Hands a page-table page to the gather; freed after the flush.
void tlb_remove_table_page(tlb_gather *tlb, page *table);
