// Building and removing user mappings: mmap, munmap, brk, the free-range
// search and stack growth.
//
// stand-in(fs): file mappings check the file's mode and mmap slot only
// (shmem's slot applies file seals); swap files, no-exec mounts and the
// writable-mapping count of other files come with their owners.
#include <omvek/kernel.h>
#include <omvek/errno.h>
#include <omvek/err.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/mm.h>
#include <omvek/personality.h>
#include <omvek/rmap.h>
#include <omvek/mm_types.h>
#include <omvek/mman.h>
#include <omvek/mmu_notifier.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/shmem_fs.h>
#include <omvek/sched/signal.h>
#include <omvek/security.h>
#include <omvek/syscalls.h>
#include <omvek/tlb_gather.h>
#include <omvek/uaccess.h>
#include <asm/mmap.h>
#include <asm/ptrace.h>
#include <asm/pgtable.h>

int sysctl_max_map_count = 65530;
unsigned long mmap_min_addr = 4096;

static constexpr unsigned long task_size = TASK_SIZE_MAX;

// The start of a region counting the guard gap below a stack.
static unsigned long vm_start_gap(const vm_area_struct *vma)
{
	unsigned long start = vma->region_start;
	if (vma->region_flags & REGION_GROWS_DOWN)
		start = start > stack_guard_gap ? start - stack_guard_gap : 0;
	return start;
}

static mm_struct *current_mm(void) { return current->mm; }

// ---------------------------------------------------------------------------
// The free-range search.

static unsigned long unmapped_area(mm_struct *mm, const unmapped_area_request *info)
{
	unsigned long length = info->length + info->align_mask;
	if (length < info->length)
		return -ENOMEM;
	unsigned long low = max(info->low_limit, mmap_min_addr);
	unsigned long high = info->high_limit;
	for (;;) {
		if (high <= low || high - low < length)
			return -ENOMEM;
		MA_STATE(mas, &mm->region_tree, 0, 0);
		if (mas_empty_area(&mas, low, high - 1, length))
			return -ENOMEM;
		unsigned long gap = mas.index;
		gap += (info->align_offset - gap) & info->align_mask;
		vm_area_struct *above = find_vma(mm, gap);
		if (above && (above->region_flags & REGION_GROWS_DOWN) &&
		    vm_start_gap(above) < gap + length - 1) {
			low = above->region_end;
			continue;
		}
		vm_area_struct *below = gap ? (vm_area_struct *)mt_prev(&mm->region_tree, gap, 0) : nullptr;
		if (below && below->region_end > gap) {
			low = below->region_end;
			continue;
		}
		return gap;
	}
}

static unsigned long unmapped_area_topdown(mm_struct *mm, const unmapped_area_request *info)
{
	unsigned long length = info->length + info->align_mask;
	if (length < info->length)
		return -ENOMEM;
	unsigned long low = max(info->low_limit, mmap_min_addr);
	unsigned long high = info->high_limit;
	for (;;) {
		// A stack whose guard reaches below address 0 would set the
		// limit to 0; the search stays inside user space.
		if (high <= low || high - low < length)
			return -ENOMEM;
		MA_STATE(mas, &mm->region_tree, 0, 0);
		if (mas_empty_area_rev(&mas, low, high - 1, length))
			return -ENOMEM;
		unsigned long gap_end = mas.last;
		unsigned long gap = gap_end + 1 - info->length;
		gap -= (gap - info->align_offset) & info->align_mask;
		vm_area_struct *above = find_vma(mm, gap);
		if (above && (above->region_flags & REGION_GROWS_DOWN) && vm_start_gap(above) <= gap_end) {
			high = vm_start_gap(above);
			continue;
		}
		vm_area_struct *below = gap ? (vm_area_struct *)mt_prev(&mm->region_tree, gap, 0) : nullptr;
		if (below && below->region_end > gap) {
			high = below->region_start;
			continue;
		}
		return gap;
	}
}

unsigned long vm_unmapped_area(const unmapped_area_request *info)
{
	mm_struct *mm = current_mm();
	if (info->flags & VM_UNMAPPED_AREA_TOPDOWN)
		return unmapped_area_topdown(mm, info);
	return unmapped_area(mm, info);
}

// The rules both searchers share: a fixed address as it is, a usable hint
// as it is; 0 when the search must run.
static unsigned long hint_or_fixed(mm_struct *mm, unsigned long addr, unsigned long len,
				   unsigned long flags, bool *done)
{
	*done = true;
	if (len > task_size - mmap_min_addr)
		return -ENOMEM;
	if (flags & MAP_FIXED)
		return addr;
	if (addr) {
		addr = PAGE_ALIGN(addr);
		vm_area_struct *prev;
		vm_area_struct *vma = find_vma_prev(mm, addr, &prev);
		if (task_size - len >= addr && addr >= mmap_min_addr &&
		    (!vma || addr + len <= vm_start_gap(vma)) && (!prev || addr >= prev->region_end))
			return addr;
	}
	*done = false;
	return 0;
}

unsigned long arch_get_unmapped_area(file *f, unsigned long addr, unsigned long len,
				     unsigned long pgoff, unsigned long flags)
{
	(void)f;
	(void)pgoff;
	mm_struct *mm = current_mm();
	bool done;
	unsigned long r = hint_or_fixed(mm, addr, len, flags, &done);
	if (done)
		return r;
	unmapped_area_request info = {0, len, mm->map_base, task_size, 0, 0};
	return vm_unmapped_area(&info);
}

unsigned long arch_get_unmapped_area_topdown(file *f, unsigned long addr, unsigned long len,
					     unsigned long pgoff, unsigned long flags)
{
	(void)f;
	(void)pgoff;
	mm_struct *mm = current_mm();
	bool done;
	unsigned long r = hint_or_fixed(mm, addr, len, flags, &done);
	if (done)
		return r;
	unmapped_area_request info = {VM_UNMAPPED_AREA_TOPDOWN, len, PAGE_SIZE, mm->map_base, 0, 0};
	r = vm_unmapped_area(&info);
	if (!IS_ERR_VALUE(r))
		return r;
	info = {0, len, task_size / 3, task_size, 0, 0};
	return vm_unmapped_area(&info);
}

unsigned long get_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
				unsigned long flags)
{
	if (len > task_size)
		return -ENOMEM;
	// A fixed address is returned as given: one off a page boundary must
	// be refused here, before it can come back looking like an error.
	if ((flags & MAP_FIXED) && (addr & ~PAGE_MASK))
		return -EINVAL;
	mm_struct *mm = current_mm();
	unsigned long (*fn)(file *, unsigned long, unsigned long, unsigned long, unsigned long) =
		mm->get_area_fn ? mm->get_area_fn : arch_get_unmapped_area_topdown;
	if (f && f->ops && f->ops->get_unmapped_area)
		fn = f->ops->get_unmapped_area;
	else if (!f && (flags & MAP_SHARED))
		pgoff = 0;
	addr = fn(f, addr, len, pgoff, flags);
	if (IS_ERR_VALUE(addr))
		return addr;
	if (addr > task_size - len)
		return -ENOMEM;
	if (addr & ~PAGE_MASK)
		return -EINVAL;
	// Low pages are where a stray kernel null pointer lands: mapping them
	// takes raw I/O rights.
	int err = cap_mmap_addr(addr);
	if (err)
		return err;
	return addr;
}

// ---------------------------------------------------------------------------
// munmap.

[[nodiscard]] static int tree_clear(mm_struct *mm, unsigned long start, unsigned long end)
{
	return mtree_store_range(&mm->region_tree, start, end - 1, nullptr, GFP_KERNEL);
}

static void remove_detached(mm_struct *mm, maple_tree *detached, unsigned long count)
{
	unsigned long accounted = 0;
	for (unsigned long i = 0; i < count; i++) {
		vm_area_struct *vma = (vm_area_struct *)mtree_load(detached, i);
		if (mm->total_pages > mm->vm_high_water)
			mm->vm_high_water = mm->total_pages;
		if (vma->region_flags & REGION_ACCOUNTED)
			accounted += vma_pages(vma);
		vm_stat_account(mm, vma->region_flags, -(long)vma_pages(vma));
		if (vma->ops && vma->ops->close)
			vma->ops->close(vma);
		vma->ops = &empty_region_ops;
		unlink_file_vma(vma);
		if (vma->file)
			fput(vma->file);
		unlink_anon_vmas(vma);
		vm_area_free(vma);
	}
	if (accounted)
		vm_unacct_memory(accounted);
}

static unsigned long rss_now(mm_struct *mm)
{
	long r = mm_counter_read(mm, MM_FILEPAGES) + mm_counter_read(mm, MM_ANONPAGES) +
		 mm_counter_read(mm, MM_SHMEMPAGES);
	return r > 0 ? r : 0;
}

// Unmaps [start, start + len); with downgrade the write lock becomes a read
// lock once the regions are out of the tree, and is released at the end.
static int do_vmi_munmap(mm_struct *mm, unsigned long start, size_t len, bool downgrade)
{
	if ((start & ~PAGE_MASK) || start > task_size || len > task_size - start)
		return -EINVAL;
	unsigned long end = start + PAGE_ALIGN(len);
	if (end == start)
		return -EINVAL;
	vm_area_struct *vma = find_vma_intersection(mm, start, end);
	if (!vma) {
		if (downgrade)
			up_write(&mm->mmap_lock);
		return 0;
	}
	int err;
	if (vma->region_start < start) {
		if (end < vma->region_end && mm->region_count >= sysctl_max_map_count)
			return -ENOMEM;
		err = __split_vma(mm, vma, start, 1);
		if (err)
			return err;
	}
	maple_tree detached;
	mt_init(&detached);
	unsigned long count = 0, locked = 0;
	err = 0;
	for (vm_area_struct *next = vma; next && next->region_start < end;) {
		if (next->region_end > end) {
			err = __split_vma(mm, next, end, 0);
			if (err)
				break;
		}
		err = mtree_store(&detached, count, next, GFP_KERNEL);
		if (err)
			break;
		count++;
		if (next->region_flags & REGION_LOCKED)
			locked += vma_pages(next);
		u32 index = next->region_end;
		next = (vm_area_struct *)mt_find(&mm->region_tree, &index, end - 1);
	}
	if (!err && tree_clear(mm, start, end))
		err = -ENOMEM;
	if (err) {
		mtree_destroy(&detached);
		return err;
	}
	mm->locked_pages -= locked;
	mm->region_count -= count;
	if (downgrade)
		downgrade_write(&mm->mmap_lock);

	vm_area_struct *prev = (vm_area_struct *)mt_prev(&mm->region_tree, start, 0);
	vm_area_struct *after = find_vma(mm, end);
	lru_add_drain_local();
	tlb_gather tlb;
	tlb_gather_mmu(&tlb, mm);
	unsigned long rss = rss_now(mm);
	if (rss > mm->rss_high_water)
		mm->rss_high_water = rss;
	mmu_notifier_range range = {mm, start, end, MMU_NOTIFIER_RANGE_BLOCKABLE, MN_UNMAP, nullptr};
	(void)mmu_notifier_invalidate_range_start(&range);
	for (unsigned long i = 0; i < count; i++) {
		vm_area_struct *d = (vm_area_struct *)mtree_load(&detached, i);
		unmap_page_range(&tlb, d, d->region_start, d->region_end);
	}
	mmu_notifier_invalidate_range_end(&range);
	// Out of their files' trees before their tables go: truncation walks
	// those trees without mmap_lock.
	for (unsigned long i = 0; i < count; i++)
		unlink_file_vma((vm_area_struct *)mtree_load(&detached, i));
	free_pgd_range(&tlb, start, end, prev ? prev->region_end : 0, after ? after->region_start : 0);
	tlb_finish_mmu(&tlb);
	remove_detached(mm, &detached, count);
	mtree_destroy(&detached);
	if (downgrade)
		up_read(&mm->mmap_lock);
	return 0;
}

int do_munmap(mm_struct *mm, unsigned long start, size_t len)
{
	return do_vmi_munmap(mm, start, len, false);
}

static int __vm_munmap(unsigned long start, size_t len, bool unlock)
{
	mm_struct *mm = current_mm();
	if (!mm)
		return -EINVAL;
	if (down_write_killable(&mm->mmap_lock))
		return -EINTR;
	int ret = do_vmi_munmap(mm, start, len, unlock);
	// The downgrading path released the lock itself, except on errors
	// raised before the tree changed.
	if (!unlock || ret)
		up_write(&mm->mmap_lock);
	return ret;
}

int vm_munmap(unsigned long start, size_t len)
{
	return __vm_munmap(start, len, false);
}

// ---------------------------------------------------------------------------
// mmap.

unsigned long mmap_region(file *f, unsigned long addr, unsigned long len, unsigned long vm_flags,
			  unsigned long pgoff)
{
	mm_struct *mm = current_mm();
	unsigned long pages = len >> PAGE_SHIFT;
	if ((mm->mm_flags & (1ul << MMF_HAS_MDWE)) &&
	    (vm_flags & (REGION_WRITE | REGION_EXEC)) == (REGION_WRITE | REGION_EXEC))
		return -EACCES;
	if (!may_expand_vm(mm, vm_flags, pages)) {
		unsigned long overlap = 0;
		u32 index = addr;
		vm_area_struct *v;
		while ((v = (vm_area_struct *)mt_find(&mm->region_tree, &index, addr + len - 1)) != nullptr)
			overlap += (min(v->region_end, addr + len) - max(v->region_start, addr)) >> PAGE_SHIFT;
		if (!may_expand_vm(mm, vm_flags, pages - overlap))
			return -ENOMEM;
	}
	if (do_vmi_munmap(mm, addr, len, false))
		return -ENOMEM;
	if ((vm_flags & (REGION_NO_RESERVE | REGION_SHARED | REGION_WRITE)) == REGION_WRITE) {
		if (__vm_enough_memory(mm, pages, true))
			return -ENOMEM;
		vm_flags |= REGION_ACCOUNTED;
	}
	vm_area_struct *prev;
	vm_area_struct *next = find_vma_prev(mm, addr, &prev);
	vm_area_struct *vma = nullptr;

	if (!(vm_flags & REGION_SPECIAL)) {
		vm_area_struct *target = nullptr;
		unsigned long mstart = addr, mend = addr + len, moff = pgoff;
		if (next && next->region_start == addr + len && !next->anon && next->file == f &&
		    next->region_flags == vm_flags && !(next->ops && next->ops->close) &&
		    next->page_offset == pgoff + pages) {
			target = next;
			mend = next->region_end;
			moff = next->page_offset - pages;
		}
		if (prev && prev->region_end == addr && prev->file == f && prev->region_flags == vm_flags &&
		    prev->page_offset + vma_pages(prev) == pgoff &&
		    (prev->anon == (target ? target->anon : nullptr) ||
		     ((!prev->anon || !target || !target->anon) && anon_vma_single_link(prev)))) {
			target = prev;
			mstart = prev->region_start;
			moff = prev->page_offset;
		}
		if (target && !vma_expand(mm, target, mstart, mend, moff, target == prev ? next : nullptr)) {
			vma = target;
			goto done;
		}
	}

	vma = vm_area_alloc(mm);
	if (!vma)
		goto unacct;
	vma->region_start = addr;
	vma->region_end = addr + len;
	vma->region_flags = vm_flags;
	vma->page_prot = vm_get_page_prot(vm_flags);
	vma->page_offset = pgoff;
	if (f) {
		vma->file = get_file(f);
		int err = f->ops->mmap(f, vma);
		if (err) {
			vma->ops = &empty_region_ops;
			fput(vma->file);
			vma->file = nullptr;
			zap_page_range_single(vma, vma->region_start, vma->region_end - vma->region_start);
			vm_area_free(vma);
			if (vm_flags & REGION_ACCOUNTED)
				vm_unacct_memory(pages);
			return err;
		}
		WARN_ON_ONCE(vma->region_start != addr);
		vm_flags = vma->region_flags;
	} else if (vm_flags & REGION_SHARED) {
		int err = shmem_zero_setup(vma);
		if (err) {
			vm_area_free(vma);
			if (vm_flags & REGION_ACCOUNTED)
				vm_unacct_memory(pages);
			return err;
		}
	} else {
		vma->ops = nullptr;
	}
	if (vma_link(mm, vma)) {
		if (vma->file)
			fput(vma->file);
		vm_area_free(vma);
		goto unacct;
	}
done:
	vm_stat_account(mm, vm_flags, pages);
	if (vm_flags & REGION_LOCKED) {
		if (vm_flags & REGION_SPECIAL)
			vma->region_flags &= ~REGION_LOCKED_MASK;
		else
			mm->locked_pages += pages;
	}
	vma_set_page_prot(vma);
	return addr;
unacct:
	if (vm_flags & REGION_ACCOUNTED)
		vm_unacct_memory(pages);
	return -ENOMEM;
}

unsigned long do_mmap(file *f, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flags, unsigned long vm_flags, unsigned long pgoff,
		      unsigned long *populate)
{
	mm_struct *mm = current_mm();
	*populate = 0;
	if (!len)
		return -EINVAL;
	// Programs built without an executable-stack note expect what they
	// can read to be executable, as on processors without the NX bit.
	if ((prot & PROT_READ) && (current->personality & READ_IMPLIES_EXEC))
		prot |= PROT_EXEC;
	if (flags & MAP_FIXED_NOCLOBBER)
		flags |= MAP_FIXED;
	if (!(flags & MAP_FIXED)) {
		addr &= PAGE_MASK;
		if (addr && addr < mmap_min_addr)
			addr = PAGE_ALIGN(mmap_min_addr);
	}
	len = PAGE_ALIGN(len);
	if (!len)
		return -ENOMEM;
	if (pgoff + (len >> PAGE_SHIFT) < pgoff)
		return -EOVERFLOW;
	if (mm->region_count > sysctl_max_map_count)
		return -ENOMEM;
	addr = get_unmapped_area(f, addr, len, pgoff, flags);
	if (IS_ERR_VALUE(addr))
		return addr;
	if ((flags & MAP_FIXED_NOCLOBBER) && find_vma_intersection(mm, addr, addr + len))
		return -EEXIST;
	vm_flags |= (prot & REGION_ACCESS_FLAGS) | mm->default_region_flags | REGION_MAY_READ |
		    REGION_MAY_WRITE | REGION_MAY_EXEC;
	if (flags & MAP_GROWS_DOWN)
		vm_flags |= REGION_GROWS_DOWN;
	if (flags & MAP_LOCK)
		vm_flags |= REGION_LOCKED;
	if (flags & MAP_SYNC_FAULTS)
		vm_flags |= REGION_SYNC;
	if ((flags & MAP_LOCK) && !can_do_mlock())
		return -EPERM;
	if ((vm_flags & REGION_LOCKED) && !mlock_future_ok(mm, vm_flags, len))
		return -EAGAIN;

	if (f) {
		if (!f->ops || !f->ops->mmap)
			return -ENODEV;
		switch (flags & MAP_TYPE) {
		case MAP_SHARED:
			flags &= LEGACY_MAP_FLAGS;
			[[fallthrough]];
		case MAP_SHARED_CHECKED:
			if (flags & ~(LEGACY_MAP_FLAGS | f->ops->mmap_supported_flags))
				return -EOPNOTSUPP;
			if ((prot & PROT_WRITE) && !(f->mode_bits & FILE_MODE_WRITE))
				return -EACCES;
			vm_flags |= REGION_SHARED | REGION_MAY_SHARE;
			if (!(f->mode_bits & FILE_MODE_WRITE))
				vm_flags &= ~(REGION_MAY_WRITE | REGION_SHARED);
			[[fallthrough]];
		case MAP_PRIVATE:
			if (!(f->mode_bits & FILE_MODE_READ))
				return -EACCES;
			if (vm_flags & REGION_GROWS_DOWN)
				return -EINVAL;
			break;
		default:
			return -EINVAL;
		}
	} else {
		switch (flags & MAP_TYPE) {
		case MAP_SHARED:
			if (vm_flags & REGION_GROWS_DOWN)
				return -EINVAL;
			pgoff = 0;
			vm_flags |= REGION_SHARED | REGION_MAY_SHARE;
			break;
		case MAP_PRIVATE:
			pgoff = addr >> PAGE_SHIFT;
			break;
		default:
			return -EINVAL;
		}
	}
	if ((flags & MAP_NO_RESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER)
		vm_flags |= REGION_NO_RESERVE;
	addr = mmap_region(f, addr, len, vm_flags, pgoff);
	if (!IS_ERR_VALUE(addr) && ((vm_flags & REGION_LOCKED) ||
				    (flags & (MAP_PREFAULT | MAP_NO_BLOCK)) == MAP_PREFAULT))
		*populate = len;
	return addr;
}

// Faults [start, start + len) in as population does (regions locked on
// fault are left alone); errors are ignored. Called with the lock held for
// reading.
static void populate_range(mm_struct *mm, unsigned long start, unsigned long len)
{
	unsigned long end = start + len;
	for (vm_area_struct *vma = find_vma_intersection(mm, start, end); vma && vma->region_start < end;
	     vma = vma_next_of(mm, vma)) {
		if (vma->region_flags & (REGION_IO | REGION_PFN_MAP))
			continue;
		(void)populate_vma_page_range(vma, max(start, vma->region_start), min(end, vma->region_end), nullptr);
	}
}

unsigned long vm_mmap_pgoff(file *f, unsigned long addr, unsigned long len, unsigned long prot,
			    unsigned long flag, unsigned long pgoff)
{
	mm_struct *mm = current_mm();
	if (!mm)
		return -ENOMEM;
	unsigned long populate;
	if (down_write_killable(&mm->mmap_lock))
		return -EINTR;
	unsigned long ret = do_mmap(f, addr, len, prot, flag, 0, pgoff, &populate);
	if (populate && !IS_ERR_VALUE(ret)) {
		downgrade_write(&mm->mmap_lock);
		populate_range(mm, ret, populate);
		up_read(&mm->mmap_lock);
	} else {
		up_write(&mm->mmap_lock);
	}
	return ret;
}

long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		     unsigned long fd, unsigned long pgoff)
{
	file *f = nullptr;
	if (!(flags & MAP_ANONYMOUS)) {
		f = fget((unsigned int)fd);
		if (!f)
			return -EBADF;
	}
	long ret;
	if (flags & MAP_HUGE_PAGES)
		ret = -EINVAL;
	else
		ret = (long)vm_mmap_pgoff(f, addr, len, prot, flags, pgoff);
	if (f)
		fput(f);
	return ret;
}

long __ia32_sys_mmap_pgoff(entry_register_frame *regs)
{
	return ksys_mmap_pgoff(regs->bx, regs->cx, regs->dx, regs->si, regs->di, regs->bp);
}

long __ia32_sys_old_mmap(entry_register_frame *regs)
{
	u32 a[6];
	if (copy_from_user(a, (const void __user *)regs->bx, sizeof(a)))
		return -EFAULT;
	if (a[5] & ~PAGE_MASK)
		return -EINVAL;
	return ksys_mmap_pgoff(a[0], a[1], a[2], a[3], a[4], a[5] >> PAGE_SHIFT);
}

long __ia32_sys_munmap(entry_register_frame *regs)
{
	return __vm_munmap(regs->bx, regs->cx, true);
}

// ---------------------------------------------------------------------------
// brk.

static int check_brk_limits(mm_struct *mm, unsigned long addr, unsigned long len)
{
	unsigned long mapped = get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED);
	if (IS_ERR_VALUE(mapped))
		return (int)mapped;
	return mlock_future_ok(mm, mm->default_region_flags, len) ? 0 : -EAGAIN;
}

static int do_brk_flags(mm_struct *mm, vm_area_struct *vma, unsigned long addr, unsigned long len,
			unsigned long flags)
{
	unsigned long pages = len >> PAGE_SHIFT;
	flags |= REGION_READ | REGION_WRITE | REGION_MAY_READ | REGION_MAY_WRITE | REGION_MAY_EXEC |
		 REGION_ACCOUNTED | mm->default_region_flags;
	if (current->personality & READ_IMPLIES_EXEC)
		flags |= REGION_EXEC;
	if (!may_expand_vm(mm, flags, pages) || mm->region_count > sysctl_max_map_count)
		return -ENOMEM;
	if (__vm_enough_memory(mm, pages, true))
		return -ENOMEM;
	if (vma && vma->region_end == addr && vma->region_flags == flags && !vma->file &&
	    vma_is_anonymous(vma) && vma->page_offset + vma_pages(vma) == addr >> PAGE_SHIFT &&
	    anon_vma_single_link(vma) == !!vma->anon) {
		if (vma_expand(mm, vma, vma->region_start, addr + len, vma->page_offset, nullptr)) {
			vm_unacct_memory(pages);
			return -ENOMEM;
		}
	} else {
		vm_area_struct *n = vm_area_alloc(mm);
		if (!n) {
			vm_unacct_memory(pages);
			return -ENOMEM;
		}
		n->ops = nullptr;
		n->region_start = addr;
		n->region_end = addr + len;
		n->page_offset = addr >> PAGE_SHIFT;
		n->region_flags = flags;
		n->page_prot = vm_get_page_prot(flags);
		if (vma_link(mm, n)) {
			vm_area_free(n);
			vm_unacct_memory(pages);
			return -ENOMEM;
		}
	}
	mm->total_pages += pages;
	mm->data_pages += pages;
	if (flags & REGION_LOCKED)
		mm->locked_pages += pages;
	return 0;
}

static bool rlimit_data_exceeded(mm_struct *mm, unsigned long brk)
{
	unsigned long limit = current->signal ? task_rlimit(current, RLIMIT_DATA) : RLIM_INFINITY;
	return limit < RLIM_INFINITY &&
	       (brk - mm->heap_start) + (mm->data_end - mm->data_start) > limit;
}

unsigned long sys_brk_for(unsigned long brk)
{
	mm_struct *mm = current_mm();
	if (!mm)
		return 0;
	if (down_write_killable(&mm->mmap_lock))
		return -EINTR;
	unsigned long origbrk = mm->heap_end;
	if (brk < mm->heap_start)
		goto out;
	if (rlimit_data_exceeded(mm, brk))
		goto out;
	{
		unsigned long newbrk = PAGE_ALIGN(brk);
		unsigned long oldbrk = PAGE_ALIGN(mm->heap_end);
		if (oldbrk == newbrk) {
			mm->heap_end = brk;
			goto success;
		}
		if (brk <= mm->heap_end) {
			vm_area_struct *v = find_vma_intersection(mm, newbrk, oldbrk);
			if (!v || v->region_start >= oldbrk)
				goto out;
			mm->heap_end = brk;
			if (do_vmi_munmap(mm, newbrk, oldbrk - newbrk, true)) {
				mm->heap_end = origbrk;
				goto out;
			}
			return brk;
		}
		if (check_brk_limits(mm, oldbrk, newbrk - oldbrk))
			goto out;
		vm_area_struct *next = find_vma(mm, oldbrk);
		if (next && newbrk + PAGE_SIZE > vm_start_gap(next))
			goto out;
		vm_area_struct *brkvma = oldbrk ? (vm_area_struct *)mt_prev(&mm->region_tree, oldbrk, mm->heap_start)
						: nullptr;
		if (brkvma && brkvma->region_end > oldbrk)
			brkvma = nullptr;
		if (do_brk_flags(mm, brkvma, oldbrk, newbrk - oldbrk, 0))
			goto out;
		mm->heap_end = brk;
	}
success:
	up_write(&mm->mmap_lock);
	return brk;
out:
	up_write(&mm->mmap_lock);
	return origbrk;
}

long __ia32_sys_brk(entry_register_frame *regs)
{
	return (long)sys_brk_for(regs->bx);
}

int vm_brk_flags(unsigned long addr, unsigned long request, unsigned long flags)
{
	mm_struct *mm = current_mm();
	unsigned long len = PAGE_ALIGN(request);
	if (len < request)
		return -ENOMEM;
	if (!len)
		return 0;
	if (flags & ~REGION_EXEC)
		return -EINVAL;
	if (down_write_killable(&mm->mmap_lock))
		return -EINTR;
	int ret = check_brk_limits(mm, addr, len);
	if (!ret)
		ret = do_vmi_munmap(mm, addr, len, false);
	if (!ret) {
		vm_area_struct *prev = addr ? (vm_area_struct *)mt_prev(&mm->region_tree, addr, 0) : nullptr;
		ret = do_brk_flags(mm, prev, addr, len, flags);
	}
	bool populate = !ret && (mm->default_region_flags & REGION_LOCKED);
	up_write(&mm->mmap_lock);
	if (populate) {
		down_read(&mm->mmap_lock);
		populate_range(mm, addr, len);
		up_read(&mm->mmap_lock);
	}
	return ret;
}

int vm_brk(unsigned long addr, unsigned long len)
{
	return vm_brk_flags(addr, len, 0);
}

// ---------------------------------------------------------------------------
// Stack growth.

int expand_downwards(vm_area_struct *vma, unsigned long address)
{
	mm_struct *mm = vma->owner_mm;
	if (!(vma->region_flags & REGION_GROWS_DOWN))
		return -EFAULT;
	address &= PAGE_MASK;
	if (address < mmap_min_addr)
		return -EPERM;
	vm_area_struct *prev = vma_prev_of(mm, vma);
	if (prev && !(prev->region_flags & REGION_GROWS_DOWN) && (prev->region_flags & REGION_ACCESS_FLAGS) &&
	    address - prev->region_end < stack_guard_gap)
		return -ENOMEM;
	if (anon_vma_prepare(vma))
		return -ENOMEM;
	if (address >= vma->region_start)
		return 0;
	unsigned long grow = (vma->region_start - address) >> PAGE_SHIFT;
	if (grow > vma->page_offset)
		return -ENOMEM;
	unsigned long size = vma->region_end - address;
	unsigned long stack_limit = current->signal ? task_rlimit(current, RLIMIT_STACK) : RLIM_INFINITY;
	if (!may_expand_vm(mm, vma->region_flags, grow) || size > stack_limit ||
	    !mlock_future_ok(mm, vma->region_flags, grow << PAGE_SHIFT))
		return -ENOMEM;
	if ((vma->region_flags & REGION_ACCOUNTED) && __vm_enough_memory(mm, grow, true))
		return -ENOMEM;
	// Store first: only a successful store changes the region. The whole
	// new range goes in as one entry, so walks see the region once.
	if (mtree_store_range(&mm->region_tree, address, vma->region_end - 1, vma, GFP_KERNEL)) {
		if (vma->region_flags & REGION_ACCOUNTED)
			vm_unacct_memory(grow);
		return -ENOMEM;
	}
	vma_rmap_unlink(vma, nullptr);
	{
		spin_lock_guard g(&mm->table_lock);
		if (vma->region_flags & REGION_LOCKED)
			mm->locked_pages += grow;
		vm_stat_account(mm, vma->region_flags, grow);
		vma->region_start = address;
		vma->page_offset -= grow;
	}
	vma_rmap_relink(vma, nullptr);
	return 0;
}

int expand_stack_locked(vm_area_struct *vma, unsigned long address)
{
	if (!(vma->region_flags & REGION_GROWS_DOWN))
		return -EINVAL;
	return expand_downwards(vma, address);
}

vm_area_struct *find_extend_vma_locked(mm_struct *mm, unsigned long addr)
{
	addr &= PAGE_MASK;
	vm_area_struct *vma = find_vma(mm, addr);
	if (!vma)
		return nullptr;
	if (vma->region_start <= addr)
		return vma;
	if (!(vma->region_flags & REGION_GROWS_DOWN))
		return nullptr;
	unsigned long start = vma->region_start;
	if (expand_downwards(vma, addr))
		return nullptr;
	if (vma->region_flags & REGION_LOCKED)
		populate_range(mm, addr, start - addr);
	return vma;
}

vm_area_struct *expand_stack(mm_struct *mm, unsigned long addr)
{
	up_read(&mm->mmap_lock);
	if (down_write_killable(&mm->mmap_lock))
		return nullptr;
	addr &= PAGE_MASK;
	vm_area_struct *vma = find_vma(mm, addr);
	if (vma && vma->region_start <= addr)
		goto success;
	if (vma && !expand_stack_locked(vma, addr))
		goto success;
	up_write(&mm->mmap_lock);
	return nullptr;
success:
	downgrade_write(&mm->mmap_lock);
	return vma;
}
