// Locking memory: mlock, mlock2, munlock, mlockall and munlockall mark
// regions locked, keep the locked-page count against RLIMIT_MEMLOCK and
// move the pages they map to the unevictable list and back.
//
// stand-in(mm): the per-CPU mlock batch and the per-folio mlock count; a
// folio moves between the lists at once, and unlocking clears its mlocked
// flag even when another locked region still maps it (reclaim's reverse
// walk finds that region and leaves the page mapped).
#include <omvek/kernel.h>
#include <omvek/capability.h>
#include <omvek/errno.h>
#include <omvek/mm.h>
#include <omvek/mm_types.h>
#include <omvek/mman.h>
#include <omvek/pagemap.h>
#include <omvek/pagewalk.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/spinlock.h>
#include <omvek/user_namespace.h>
#include <omvek/vmstat.h>
#include <asm/mmap.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>

bool can_do_mlock(void)
{
	if (task_rlimit(current, RLIMIT_MEMLOCK) != 0)
		return true;
	return capable(CAP_IPC_LOCK);
}

// Moves an LRU folio to the list its state asks for now.
static void folio_relist(folio *f, bool lock)
{
	if (!folio_isolate_lru(f))
		return;
	long nr = folio_nr_pages(f);
	if (lock) {
		folio_clear_active(f);
		if (!folio_test_set_unevictable(f))
			__count_vm_events(UNEVICTABLE_PGCULLED, nr);
	} else if (folio_evictable(f) && folio_test_clear_unevictable(f)) {
		__count_vm_events(UNEVICTABLE_PGRESCUED, nr);
	}
	folio_putback_lru(f);
}

void mlock_folio(folio *f)
{
	if (!folio_test_set_mlocked(f)) {
		long nr = folio_nr_pages(f);
		mod_zone_page_state(page_zone(f), NR_MLOCK, nr);
		__count_vm_events(UNEVICTABLE_PGMLOCKED, nr);
	}
	folio_relist(f, true);
}

void mlock_new_folio(folio *f)
{
	long nr = folio_nr_pages(f);
	if (!folio_test_set_mlocked(f))
		mod_zone_page_state(page_zone(f), NR_MLOCK, nr);
	__count_vm_events(UNEVICTABLE_PGMLOCKED, nr);
}

void munlock_folio(folio *f)
{
	if (folio_test_clear_mlocked(f)) {
		long nr = folio_nr_pages(f);
		mod_zone_page_state(page_zone(f), NR_MLOCK, -nr);
		__count_vm_events(folio_test_lru(f) || !folio_test_unevictable(f) ? UNEVICTABLE_PGMUNLOCKED
										   : UNEVICTABLE_PGSTRANDED,
				  nr);
	}
	folio_relist(f, false);
}

// Locks or unlocks every small folio mapped in [start, end) of vma, as
// its new flags say. mmap_lock is held for writing.
static void mlock_vma_pages_range(vm_area_struct *vma, unsigned long start, unsigned long end)
{
	mm_struct *mm = vma->owner_mm;
	const bool lock = vma->region_flags & REGION_LOCKED;
	for (unsigned long addr = start; addr < end;) {
		unsigned long next = (addr + PMD_SIZE) & PMD_MASK;
		if (!next || next > end)
			next = end;
		u64 *pmd = mm_find_pmd(mm, addr);
		spinlock_t *ptl;
		u64 *pte = pmd && READ_ONCE(*pmd) ? __pte_offset_map_lock(mm, pmd, addr, &ptl) : nullptr;
		if (pte) {
			u64 *p = pte;
			for (unsigned long a = addr; a < next; a += PAGE_SIZE, p++) {
				u64 v = READ_ONCE(*p);
				if (!(v & _PAGE_PRESENT))
					continue;
				page *pg = vm_normal_page(vma, a, v);
				if (!pg || PageCompound(pg))
					continue;
				if (lock)
					mlock_folio(page_folio(pg));
				else
					munlock_folio(page_folio(pg));
			}
			pte_unmap_unlock(pte, ptl);
		}
		addr = next;
		cond_resched();
	}
}

// Gives [start, end) of vma the lock flags of newflags, splitting or
// merging. Special regions are never locked nor counted.
static int mlock_fixup(vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end,
		       unsigned long newflags)
{
	mm_struct *mm = vma->owner_mm;
	unsigned long oldflags = vma->region_flags;
	if (newflags == oldflags || (oldflags & REGION_SPECIAL)) {
		*prev = vma;
		return 0;
	}
	unsigned long pgoff = vma->page_offset + ((start - vma->region_start) >> PAGE_SHIFT);
	vm_area_struct *merged = vma_merge(mm, *prev, start, end, newflags, vma->anon, vma->file, pgoff);
	if (merged) {
		vma = merged;
	} else {
		int err = 0;
		if (start != vma->region_start)
			err = split_vma(mm, vma, start, 1);
		if (!err && end != vma->region_end)
			err = split_vma(mm, vma, end, 0);
		if (err)
			return err;
	}
	*prev = vma;
	long nr = (long)((end - start) >> PAGE_SHIFT);
	const bool was_locked = oldflags & REGION_LOCKED, locks = newflags & REGION_LOCKED;
	if (!was_locked && locks)
		mm->locked_pages += nr;
	else if (was_locked && !locks)
		mm->locked_pages -= nr;
	if (was_locked && locks) {
		// Only the fault-deferral bit changes.
		vma->region_flags = newflags;
		return 0;
	}
	// While the walk runs, reverse-map walkers skip the region (it looks
	// special) so that no page is locked twice.
	vma->region_flags = locks ? newflags | REGION_IO : newflags;
	lru_add_drain_local();
	mlock_vma_pages_range(vma, start, end);
	lru_add_drain_local();
	vma->region_flags = newflags;
	return 0;
}

static int apply_vma_lock_flags(unsigned long start, size_t len, unsigned long flags)
{
	mm_struct *mm = current->mm;
	unsigned long end = start + len;
	if (end < start)
		return -EINVAL;
	if (end == start)
		return 0;
	vm_area_struct *vma = vma_lookup(mm, start);
	if (!vma)
		return -ENOMEM;
	vm_area_struct *prev = start > vma->region_start ? vma : vma_prev_of(mm, vma);
	unsigned long nstart = start, tmp = vma->region_start;
	while (vma && vma->region_start < end) {
		if (vma->region_start != tmp)
			return -ENOMEM;
		unsigned long newflags = (vma->region_flags & ~REGION_LOCKED_MASK) | flags;
		tmp = min(vma->region_end, end);
		int err = mlock_fixup(vma, &prev, nstart, tmp, newflags);
		if (err)
			return err;
		// A merge may have swallowed the next region too.
		nstart = tmp = max(tmp, prev->region_end);
		vma = vma_next_of(mm, prev);
	}
	return tmp < end ? -ENOMEM : 0;
}

// The pages of [start, start + len) that already lie in locked regions.
static unsigned long count_mm_mlocked_page_nr(mm_struct *mm, unsigned long start, size_t len)
{
	unsigned long end = start + len < start ? 0xfffffffful : start + len;
	unsigned long count = 0;
	for (vm_area_struct *vma = find_vma_intersection(mm, start, end); vma && vma->region_start < end;
	     vma = vma_next_of(mm, vma)) {
		if (!(vma->region_flags & REGION_LOCKED))
			continue;
		count += min(end, vma->region_end) - max(start, vma->region_start);
	}
	return count >> PAGE_SHIFT;
}

static int do_mlock(unsigned long start, size_t len, unsigned long flags)
{
	if (!can_do_mlock())
		return -EPERM;
	mm_struct *mm = current->mm;
	len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
	start &= PAGE_MASK;
	unsigned long limit = task_rlimit(current, RLIMIT_MEMLOCK) >> PAGE_SHIFT;
	unsigned long locked = len >> PAGE_SHIFT;
	if (down_write_killable(&mm->mmap_lock))
		return -EINTR;
	locked += mm->locked_pages;
	if (locked > limit && !capable(CAP_IPC_LOCK))
		locked -= count_mm_mlocked_page_nr(mm, start, len);
	int err = -ENOMEM;
	if (locked <= limit || capable(CAP_IPC_LOCK))
		err = apply_vma_lock_flags(start, len, flags);
	up_write(&mm->mmap_lock);
	if (err)
		return err;
	err = __mm_populate(start, len, false);
	if (err == -EFAULT)
		return -ENOMEM;
	if (err == -ENOMEM)
		return -EAGAIN;
	return err;
}

static int apply_mlockall_flags(unsigned long flags)
{
	mm_struct *mm = current->mm;
	mm->default_region_flags &= ~REGION_LOCKED_MASK;
	if (flags & MCL_FUTURE) {
		mm->default_region_flags |= REGION_LOCKED;
		if (flags & MCL_ON_FAULT)
			mm->default_region_flags |= REGION_LOCK_ON_FAULT;
		if (!(flags & MCL_CURRENT))
			return 0;
	}
	unsigned long to_add = 0;
	if (flags & MCL_CURRENT) {
		to_add = REGION_LOCKED;
		if (flags & MCL_ON_FAULT)
			to_add |= REGION_LOCK_ON_FAULT;
	}
	vm_area_struct *prev = nullptr;
	for (vm_area_struct *vma = find_vma(mm, 0); vma; vma = vma_next_of(mm, prev)) {
		unsigned long newflags = (vma->region_flags & ~REGION_LOCKED_MASK) | to_add;
		if (mlock_fixup(vma, &prev, vma->region_start, vma->region_end, newflags))
			prev = vma;
		cond_resched();
	}
	return 0;
}

long __ia32_sys_mlock(entry_register_frame *regs)
{
	return do_mlock(regs->bx, regs->cx, REGION_LOCKED);
}

long __ia32_sys_mlock2(entry_register_frame *regs)
{
	unsigned long flags = regs->dx;
	if (flags & ~MLOCK_DEFER)
		return -EINVAL;
	unsigned long vm_flags = REGION_LOCKED;
	if (flags & MLOCK_DEFER)
		vm_flags |= REGION_LOCK_ON_FAULT;
	return do_mlock(regs->bx, regs->cx, vm_flags);
}

long __ia32_sys_munlock(entry_register_frame *regs)
{
	unsigned long start = regs->bx;
	size_t len = PAGE_ALIGN(regs->cx + (start & ~PAGE_MASK));
	start &= PAGE_MASK;
	mm_struct *mm = current->mm;
	if (down_write_killable(&mm->mmap_lock))
		return -EINTR;
	int ret = apply_vma_lock_flags(start, len, 0);
	up_write(&mm->mmap_lock);
	return ret;
}

long __ia32_sys_mlockall(entry_register_frame *regs)
{
	unsigned long flags = regs->bx;
	if (!flags || (flags & ~(MCL_CURRENT | MCL_FUTURE | MCL_ON_FAULT)) || flags == MCL_ON_FAULT)
		return -EINVAL;
	if (!can_do_mlock())
		return -EPERM;
	mm_struct *mm = current->mm;
	unsigned long limit = task_rlimit(current, RLIMIT_MEMLOCK) >> PAGE_SHIFT;
	if (down_write_killable(&mm->mmap_lock))
		return -EINTR;
	int ret = -ENOMEM;
	if (!(flags & MCL_CURRENT) || mm->total_pages <= limit || capable(CAP_IPC_LOCK))
		ret = apply_mlockall_flags(flags);
	up_write(&mm->mmap_lock);
	if (!ret && (flags & MCL_CURRENT))
		mm_populate(0, TASK_SIZE_MAX);
	return ret;
}

long __ia32_sys_munlockall(entry_register_frame *regs)
{
	(void)regs;
	mm_struct *mm = current->mm;
	if (down_write_killable(&mm->mmap_lock))
		return -EINTR;
	int ret = apply_mlockall_flags(0);
	up_write(&mm->mmap_lock);
	return ret;
}

// Serialises the per-user locked shared-memory counts.
static DEFINE_SPINLOCK(shmlock_user_lock);

bool user_shm_lock(size_t size, ucounts *counts)
{
	unsigned long locked = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unsigned long lock_limit = task_rlimit(current, RLIMIT_MEMLOCK);
	if (lock_limit != RLIM_INFINITY)
		lock_limit >>= PAGE_SHIFT;
	spin_lock_guard g(&shmlock_user_lock);
	long memlock = inc_rlimit_ucounts(counts, UCOUNT_RLIMIT_MEMLOCK, (long)locked);
	if ((memlock == 0x7fffffff || (unsigned long)memlock > lock_limit) && !capable(CAP_IPC_LOCK)) {
		(void)dec_rlimit_ucounts(counts, UCOUNT_RLIMIT_MEMLOCK, (long)locked);
		return false;
	}
	if (!get_ucounts(counts)) {
		(void)dec_rlimit_ucounts(counts, UCOUNT_RLIMIT_MEMLOCK, (long)locked);
		return false;
	}
	return true;
}

void user_shm_unlock(size_t size, ucounts *counts)
{
	unsigned long locked = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
	{
		spin_lock_guard g(&shmlock_user_lock);
		(void)dec_rlimit_ucounts(counts, UCOUNT_RLIMIT_MEMLOCK, (long)locked);
	}
	put_ucounts(counts);
}
