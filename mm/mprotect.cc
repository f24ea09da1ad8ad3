// Changing the protection of mapped ranges: mprotect, the region fix-up it
// shares with program execution, and the rewrite of page-table entries to a
// region's new protection.
#include <omvek/kernel.h>
#include <omvek/errno.h>
#include <omvek/mm.h>
#include <omvek/mm_types.h>
#include <omvek/mman.h>
#include <omvek/mmu_notifier.h>
#include <omvek/pagewalk.h>
#include <omvek/personality.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/swapops.h>
#include <omvek/tlb_gather.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>

// Software bit 9 marks an entry without a page record; it travels with the
// frame like the cache bits.
static constexpr u64 pte_special_bit = 0x200ull;
// What a protection change keeps of an entry: the frame, caching, the
// accessed and dirty state and the software bits that describe the frame.
static constexpr u64 pte_keep_mask = PTE_PFN_MASK | _PAGE_CACHE_MASK | pte_special_bit | _PAGE_ACCESSED |
				     _PAGE_DIRTY | _PAGE_SAVED_DIRTY;
// Bits whose change leaves a stale translation that still grants too much
// (or caches the wrong way); the accessed and software bits do not count.
static constexpr u64 pte_flush_bits = _PAGE_RW | _PAGE_USER | _PAGE_PWT | _PAGE_PCD | _PAGE_PSE | _PAGE_GLOBAL |
				      _PAGE_NX;

static bool entry_present(u64 v) { return v & (_PAGE_PRESENT | _PAGE_PROTNONE); }
static bool entry_none(u64 v) { return !(v & ~(u64)(_PAGE_ACCESSED | _PAGE_DIRTY)); }

bool can_change_pte_writable(vm_area_struct *vma, unsigned long addr, u64 pte)
{
	if (WARN_ON_ONCE(!(vma->region_flags & REGION_WRITE)))
		return false;
	if (!(vma->region_flags & REGION_SHARED)) {
		// Only a page this mapping owns alone may skip copy-on-write.
		page *p = vm_normal_page(vma, addr, pte);
		return p && PageAnon(p) && PageFlag(p, PG_mappedtodisk);
	}
	// A clean shared page must fault so that the file hears of the write.
	return pte & (_PAGE_DIRTY | _PAGE_SAVED_DIRTY);
}

// Whether replacing old by new leaves a translation that must be flushed.
static bool entry_change_needs_flush(u64 old, u64 nw)
{
	if (!(old & _PAGE_PRESENT))
		return false;
	if ((old ^ nw) & PTE_PFN_MASK)
		return true;
	if ((old & ~nw) & (_PAGE_PRESENT | _PAGE_DIRTY))
		return true;
	return (old ^ nw) & pte_flush_bits;
}

static unsigned long change_pte_range(tlb_gather *tlb, vm_area_struct *vma, u64 *pmd, unsigned long addr,
				      unsigned long end, u64 newprot, unsigned long cp_flags)
{
	mm_struct *mm = vma->owner_mm;
	spinlock_t *ptl;
	u64 *start_pte = __pte_offset_map_lock(mm, pmd, addr, &ptl);
	if (!start_pte)
		return 0;
	unsigned long pages = 0;
	u64 *ptep = start_pte;
	for (; addr < end; addr += PAGE_SIZE, ptep++) {
		u64 old = READ_ONCE(*ptep);
		if (entry_none(old))
			continue;
		if (entry_present(old)) {
			// Exchange so that an accessed or dirty bit the
			// processor sets meanwhile is not lost.
			old = __atomic_exchange_n(ptep, 0ull, __ATOMIC_SEQ_CST);
			u64 nw = (old & pte_keep_mask) | (newprot & ~pte_keep_mask);
			if ((cp_flags & MM_CP_TRY_CHANGE_WRITABLE) && !(nw & _PAGE_RW) &&
			    can_change_pte_writable(vma, addr, nw))
				nw = pte_mkwrite(nw, vma);
			set_pte_atomic_pae(ptep, nw);
			if (entry_change_needs_flush(old, nw)) {
				tlb_adjust_range(tlb, addr, PAGE_SIZE);
				tlb->cleared_last = 1;
			}
			pages++;
			continue;
		}
		if (!is_swap_pte(old)) {
			WARN_ONCE(1, "mprotect: bad entry %016llx at %lx\n", old, addr);
			continue;
		}
		swap_entry e = pte_to_swp_entry(old);
		if (is_writable_migration_entry(e)) {
			page *p = pfn_to_page(swp_offset_pfn(e));
			swap_entry r = PageAnon(p) ? make_readable_exclusive_migration_entry(swp_offset_pfn(e))
						   : make_readable_migration_entry(swp_offset_pfn(e));
			set_pte_atomic_pae(ptep, swp_entry_to_pte(r));
			pages++;
		}
	}
	pte_unmap_unlock(start_pte, ptl);
	return pages;
}

unsigned long change_protection(tlb_gather *tlb, vm_area_struct *vma, unsigned long start, unsigned long end,
				unsigned long cp_flags)
{
	mm_struct *mm = vma->owner_mm;
	u64 newprot = READ_ONCE(vma->page_prot);
	unsigned long pages = 0;
	BUG_ON(start >= end);
	unsigned long addr = start;
	while (addr < end) {
		unsigned long slot_end = (addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);
		if (!slot_end || slot_end > end)
			slot_end = end;
		u64 top = mm->page_dir[pgd_index(addr)];
		if (!(top & _PAGE_PRESENT)) {
			addr = slot_end;
			continue;
		}
		bool opened = false;
		mmu_notifier_range range = {mm, 0, slot_end, MMU_NOTIFIER_RANGE_BLOCKABLE, MN_PROTECT_REGION,
					    nullptr};
		while (addr < slot_end) {
			unsigned long next = (addr + PMD_SIZE) & PMD_MASK;
			if (!next || next > slot_end)
				next = slot_end;
			u64 *pmd = mm_find_pmd(mm, addr);
			if (pmd && READ_ONCE(*pmd)) {
				if (!opened) {
					range.start = addr;
					(void)mmu_notifier_invalidate_range_start(&range);
					opened = true;
				}
				pages += change_pte_range(tlb, vma, pmd, addr, next, newprot, cp_flags);
			}
			addr = next;
			cond_resched();
		}
		if (opened)
			mmu_notifier_invalidate_range_end(&range);
	}
	return pages;
}

int mprotect_fixup(tlb_gather *tlb, vm_area_struct *vma, vm_area_struct **pprev, unsigned long start,
		   unsigned long end, unsigned long newflags)
{
	mm_struct *mm = vma->owner_mm;
	unsigned long oldflags = vma->region_flags;
	long nrpages = (long)((end - start) >> PAGE_SHIFT);
	unsigned long charged = 0;

	if (newflags == oldflags) {
		*pprev = vma;
		return 0;
	}
	if (newflags & REGION_WRITE) {
		if (!may_expand_vm(mm, newflags, nrpages) && may_expand_vm(mm, oldflags, nrpages))
			return -ENOMEM;
		if (!(oldflags & (REGION_ACCOUNTED | REGION_WRITE | REGION_HUGE_TLB | REGION_SHARED |
				  REGION_NO_RESERVE))) {
			if (__vm_enough_memory(mm, nrpages, true))
				return -ENOMEM;
			charged = nrpages;
			newflags |= REGION_ACCOUNTED;
		}
	} else if ((oldflags & REGION_ACCOUNTED) && vma_is_anonymous(vma) && !vma->anon) {
		// A private region that was never written holds no page to
		// back: while it cannot be written it need not be charged.
		newflags &= ~REGION_ACCOUNTED;
	}

	unsigned long pgoff = vma->page_offset + ((start - vma->region_start) >> PAGE_SHIFT);
	vm_area_struct *merged = vma_merge(mm, *pprev, start, end, newflags, vma->anon, vma->file, pgoff);
	if (merged) {
		vma = merged;
		*pprev = vma;
	} else {
		*pprev = vma;
		int err = 0;
		if (start != vma->region_start)
			err = split_vma(mm, vma, start, 1);
		if (!err && end != vma->region_end)
			err = split_vma(mm, vma, end, 0);
		if (err) {
			if (charged)
				vm_unacct_memory(charged);
			return err;
		}
	}

	vma->region_flags = newflags;
	// Entries may be made writable during the walk where a write would
	// not need a fault anyway: private writable regions, and shared ones
	// whose file hears of writes through faults (dirty entries only).
	unsigned long cp_flags = 0;
	if ((newflags & REGION_SHARED) ? vma_wants_writenotify(vma) : (newflags & REGION_WRITE))
		cp_flags = MM_CP_TRY_CHANGE_WRITABLE;
	vma_set_page_prot(vma);
	(void)change_protection(tlb, vma, start, end, cp_flags);

	if ((oldflags & REGION_ACCOUNTED) && !(newflags & REGION_ACCOUNTED))
		vm_unacct_memory(nrpages);
	// Copy-on-write of a locked private range happens now, not at the
	// first write.
	if ((oldflags & (REGION_WRITE | REGION_SHARED | REGION_LOCKED)) == REGION_LOCKED &&
	    (newflags & REGION_WRITE))
		(void)populate_vma_page_range(vma, start, end, nullptr);
	vm_stat_account(mm, oldflags, -nrpages);
	vm_stat_account(mm, newflags, nrpages);
	return 0;
}

int do_mprotect_pkey(unsigned long start, size_t len, unsigned long prot, int pkey)
{
	(void)pkey;
	mm_struct *mm = current->mm;
	const unsigned long grows = prot & (PROT_EXTEND_DOWN | PROT_EXTEND_UP);
	if (grows == (PROT_EXTEND_DOWN | PROT_EXTEND_UP))
		return -EINVAL;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (!len)
		return 0;
	len = PAGE_ALIGN(len);
	unsigned long end = start + len;
	if (end <= start)
		return -ENOMEM;
	prot &= ~grows;
	if (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC | PROT_ATOMIC))
		return -EINVAL;
	prot &= PROT_READ | PROT_WRITE | PROT_EXEC;
	const bool rier = (current->personality & READ_IMPLIES_EXEC) && (prot & PROT_READ);

	if (!mm)
		return -ENOMEM;
	if (down_write_killable(&mm->mmap_lock))
		return -EINTR;
	int error = -ENOMEM;
	unsigned long nstart, tmp = 0;
	vm_area_struct *prev = nullptr;
	vm_area_struct *vma = find_vma_intersection(mm, start, end);
	if (!vma)
		goto out;
	if (grows & PROT_EXTEND_DOWN) {
		if (vma->region_start >= end)
			goto out;
		start = vma->region_start;
		error = -EINVAL;
		if (!(vma->region_flags & REGION_GROWS_DOWN))
			goto out;
	} else {
		if (vma->region_start > start)
			goto out;
		if (grows & PROT_EXTEND_UP) {
			error = -EINVAL;
			goto out;
		}
	}
	prev = start > vma->region_start ? vma : vma_prev_of(mm, vma);

	{
		tlb_gather tlb;
		tlb_gather_mmu(&tlb, mm);
		error = 0;
		nstart = start;
		tmp = vma->region_start;
		while (vma && vma->region_start < end) {
			if (vma->region_start != tmp) {
				error = -ENOMEM;
				break;
			}
			unsigned long p = prot;
			if (rier && (vma->region_flags & REGION_MAY_EXEC))
				p |= PROT_EXEC;
			unsigned long newflags = (vma->region_flags & ~REGION_ACCESS_FLAGS) | (p & 7);
			if (newflags & ~(newflags >> 4) & 7) {
				error = -EACCES;
				break;
			}
			if ((mm->mm_flags & (1ul << MMF_HAS_MDWE)) && (newflags & REGION_EXEC) &&
			    ((newflags & REGION_WRITE) || !(vma->region_flags & REGION_EXEC))) {
				error = -EACCES;
				break;
			}
			tmp = min(vma->region_end, end);
			if (vma->ops && vma->ops->mprotect) {
				error = vma->ops->mprotect(vma, nstart, tmp, newflags);
				if (error)
					break;
			}
			error = mprotect_fixup(&tlb, vma, &prev, nstart, tmp, newflags);
			if (error)
				break;
			// A merge may have swallowed the next region too: go on
			// after whatever now holds the range.
			nstart = tmp = max(tmp, prev->region_end);
			vma = vma_next_of(mm, prev);
		}
		tlb_finish_mmu(&tlb);
	}
	if (!error && tmp < end)
		error = -ENOMEM;
out:
	up_write(&mm->mmap_lock);
	return error;
}

long __ia32_sys_mprotect(entry_register_frame *regs)
{
	return do_mprotect_pkey(regs->bx, regs->cx, regs->dx, -1);
}
