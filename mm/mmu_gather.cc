// The TLB gather: pages and page tables whose entries were removed wait
// here until the TLB flush that makes them unreachable.
//
// stand-in(mm): page-table pages go through the page batch after the flush;
// the RCU table batch is used only by platforms whose lockless walkers need
// it, and this one's do not walk user tables without the table lock.
#include <omvek/kernel.h>
#include <omvek/mm.h>
#include <omvek/mm_types.h>
#include <omvek/tlb_gather.h>
#include <omvek/sched.h>
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>

static_assert(offsetof(tlb_gather, local_slots) == offsetof(tlb_gather, local) + sizeof(gather_batch));

static void gather_init(tlb_gather *tlb, mm_struct *mm, bool fullmm)
{
	tlb->mm = mm;
	tlb->whole_mm = fullmm;
	tlb->flush_all = 0;
	tlb->tables_freed = 0;
	tlb->rmaps_pending = 0;
	tlb->cleared_last = tlb->cleared_mid = tlb->cleared_top = tlb->cleared_fold = 0;
	tlb->local.next = nullptr;
	tlb->local.used = 0;
	tlb->local.capacity = TLB_LOCAL_SLOTS;
	tlb->active = &tlb->local;
	tlb->batch_count = 0;
	tlb->table_batch = nullptr;
	if (fullmm) {
		tlb->start = tlb->end = 0xfffffffful;
	} else {
		tlb->start = 0xc0000000ul;
		tlb->end = 0;
	}
	atomic_inc(&mm->pending_flushes);
}

void tlb_gather_mmu(tlb_gather *tlb, mm_struct *mm)
{
	tlb->area_exec = tlb->area_huge = tlb->area_pfn = 0;
	gather_init(tlb, mm, false);
}

void tlb_gather_mmu_fullmm(tlb_gather *tlb, mm_struct *mm)
{
	tlb->area_exec = tlb->area_huge = tlb->area_pfn = 0;
	gather_init(tlb, mm, true);
}

void tlb_start_vma(tlb_gather *tlb, vm_area_struct *vma)
{
	if (tlb->whole_mm)
		return;
	tlb->area_exec = !!(vma->region_flags & REGION_EXEC);
	tlb->area_huge = 0;
	tlb->area_pfn = !!(vma->region_flags & (REGION_PFN_MAP | REGION_MIXED_MAP));
}

void tlb_gather_mmu_vma(tlb_gather *tlb, vm_area_struct *vma)
{
	tlb_gather_mmu(tlb, vma->owner_mm);
	tlb->area_exec = !!(vma->region_flags & REGION_EXEC);
	tlb->area_huge = 0;
	tlb->area_pfn = !!(vma->region_flags & (REGION_PFN_MAP | REGION_MIXED_MAP));
}

static void reset_range(tlb_gather *tlb)
{
	if (tlb->whole_mm) {
		tlb->start = tlb->end = 0xfffffffful;
	} else {
		tlb->start = 0xc0000000ul;
		tlb->end = 0;
	}
}

void tlb_flush_mmu_tlbonly(tlb_gather *tlb)
{
	if (!(tlb->tables_freed || tlb->cleared_last || tlb->cleared_mid || tlb->cleared_top ||
	      tlb->cleared_fold))
		return;
	unsigned long start = tlb->start, end = tlb->end;
	if (tlb->whole_mm || tlb->flush_all) {
		start = 0;
		end = 0xfffffffful;
	}
	unsigned int stride = 12;
	if (tlb->cleared_last)
		stride = 12;
	else if (tlb->cleared_mid)
		stride = 21;
	else if (tlb->cleared_top || tlb->cleared_fold)
		stride = 30;
	if (end > start)
		flush_tlb_mm_range(tlb->mm, start, end, stride, tlb->tables_freed);
	tlb->tables_freed = 0;
	tlb->cleared_last = tlb->cleared_mid = tlb->cleared_top = tlb->cleared_fold = 0;
	tlb->flush_all = 0;
	reset_range(tlb);
}

bool __tlb_remove_page_size(tlb_gather *tlb, unsigned long encoded, unsigned int size)
{
	(void)size;
	gather_batch *b = tlb->active;
	batch_slots(b)[b->used++] = encoded;
	if (b->used < b->capacity)
		return false;
	if (tlb->rmaps_pending && b != &tlb->local)
		return true;
	if (b->next) {
		tlb->active = b->next;
		return false;
	}
	if (tlb->batch_count == TLB_MAX_BATCHES)
		return true;
	gather_batch *nb = (gather_batch *)__get_free_page(GFP_NOWAIT | __GFP_NOWARN);
	if (!nb)
		return true;
	nb->next = nullptr;
	nb->used = 0;
	nb->capacity = TLB_BATCH_SLOTS;
	b->next = nb;
	tlb->active = nb;
	tlb->batch_count++;
	return false;
}

void tlb_remove_table_page(tlb_gather *tlb, page *table)
{
	tlb->tables_freed = 1;
	if (__tlb_remove_page_size(tlb, (unsigned long)table | TLB_PAGE_TABLE, PAGE_SIZE)) {
		// Full: the flush frees everything gathered so far, this table
		// included.
		tlb_flush_mmu(tlb);
	}
}

static void rmaps_of_batch(gather_batch *b, vm_area_struct *vma)
{
	unsigned long *slots = batch_slots(b);
	for (unsigned int i = 0; i < b->used; i++) {
		if (!(slots[i] & TLB_PAGE_RMAP_PENDING))
			continue;
		page_remove_rmap((page *)(slots[i] & ~3ul), vma);
		slots[i] &= ~TLB_PAGE_RMAP_PENDING;
	}
}

void tlb_flush_rmaps(tlb_gather *tlb, vm_area_struct *vma)
{
	if (!tlb->rmaps_pending)
		return;
	rmaps_of_batch(&tlb->local, vma);
	if (tlb->active != &tlb->local)
		rmaps_of_batch(tlb->active, vma);
	tlb->rmaps_pending = 0;
}

void tlb_batch_pages_flush(tlb_gather *tlb)
{
	for (gather_batch *b = &tlb->local; b; b = b->next) {
		unsigned long *slots = batch_slots(b);
		unsigned int done = 0;
		while (done < b->used) {
			unsigned int chunk = min(b->used - done, 512u);
			for (unsigned int i = done; i < done + chunk; i++) {
				page *p = (page *)(slots[i] & ~3ul);
				if (slots[i] & TLB_PAGE_TABLE) {
					pagetable_dtor(p);
					__free_page(p);
				} else {
					// stand-in(mm): the swap cache; a page is
					// released by dropping its reference.
					__free_page(p);
				}
			}
			done += chunk;
			cond_resched();
		}
		b->used = 0;
	}
	tlb->active = &tlb->local;
}

void tlb_flush_mmu(tlb_gather *tlb)
{
	tlb_flush_mmu_tlbonly(tlb);
	tlb_batch_pages_flush(tlb);
}

void tlb_finish_mmu(tlb_gather *tlb)
{
	if (atomic_read(&tlb->mm->pending_flushes) > 1) {
		// Another gather on this address space is open: entries it
		// cleared may still be cached here.
		tlb->whole_mm = 1;
		tlb->tables_freed = 1;
		tlb->flush_all = 0;
		tlb->cleared_last = tlb->cleared_mid = tlb->cleared_top = tlb->cleared_fold = 0;
		tlb->start = 0;
		tlb->end = 0xfffffffful;
	}
	tlb_flush_mmu(tlb);
	gather_batch *b = tlb->local.next;
	while (b) {
		gather_batch *next = b->next;
		free_page((unsigned long)b);
		b = next;
	}
	tlb->local.next = nullptr;
	tlb->batch_count = 0;
	atomic_dec(&tlb->mm->pending_flushes);
}
