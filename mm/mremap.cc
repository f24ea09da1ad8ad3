// mremap: growing, shrinking and moving mappings. A move never copies page
// contents: the page-table entries travel to the new place and the old range
// is unmapped afterwards.
#include <omvek/kernel.h>
#include <omvek/errno.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/mm.h>
#include <omvek/mm_types.h>
#include <omvek/mman.h>
#include <omvek/mmu_notifier.h>
#include <omvek/pagewalk.h>
#include <omvek/printk.h>
#include <omvek/rmap.h>
#include <omvek/sched.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/tlbflush.h>

static constexpr unsigned long user_top = 0xc0000000ul;

static bool entry_none(u64 v) { return !(v & ~(u64)(_PAGE_ACCESSED | _PAGE_DIRTY)); }

// The next boundary of size above addr, capped at end (and at the top of
// the address space).
static unsigned long extent_end(unsigned long addr, unsigned long end, unsigned long size)
{
	unsigned long next = (addr + size) & ~(size - 1);
	return (!next || next > end) ? end : next;
}

// Moves the entries of [old_addr, old_end) (inside one middle table) to
// new_addr onwards. The rmap locks make reverse-map walkers see the old
// entry, the new one or both.
static void move_ptes(vm_area_struct *vma, u64 *old_pmd, unsigned long old_addr, unsigned long old_end,
		      u64 *new_pmd, unsigned long new_addr, bool need_rmap_locks)
{
	mm_struct *mm = vma->owner_mm;
	address_space *mapping = vma->file ? vma->file->mapping : nullptr;
	if (need_rmap_locks) {
		if (mapping)
			i_mmap_lock_write(mapping);
		if (vma->anon)
			anon_vma_lock_write(vma->anon);
	}
	spinlock_t *old_ptl, *new_ptl;
	u64 *old_pte = __pte_offset_map_lock(mm, old_pmd, old_addr, &old_ptl);
	u64 *new_pte = old_pte ? pte_offset_map_nolock(mm, new_pmd, new_addr, &new_ptl) : nullptr;
	if (new_pte && new_ptl != old_ptl)
		spin_lock(new_ptl);
	bool flush = false;
	if (new_pte) {
		u64 *src = old_pte, *dst = new_pte;
		for (unsigned long a = old_addr; a < old_end; a += PAGE_SIZE, src++, dst++) {
			if (entry_none(READ_ONCE(*src)))
				continue;
			u64 v = __atomic_exchange_n(src, 0ull, __ATOMIC_SEQ_CST);
			if (v & (_PAGE_PRESENT | _PAGE_PROTNONE))
				flush = true;
			set_pte_atomic_pae(dst, v);
		}
		if (flush)
			flush_tlb_mm_range(mm, old_addr, old_end, PAGE_SHIFT, false);
		if (new_ptl != old_ptl)
			spin_unlock(new_ptl);
		pte_unmap(new_pte);
	}
	if (old_pte)
		pte_unmap_unlock(old_pte, old_ptl);
	if (need_rmap_locks) {
		if (vma->anon)
			anon_vma_unlock_write(vma->anon);
		if (mapping)
			i_mmap_unlock_write(mapping);
	}
}

unsigned long move_page_tables(vm_area_struct *vma, unsigned long old_addr, vm_area_struct *new_vma,
			       unsigned long new_addr, unsigned long len, bool need_rmap_locks)
{
	(void)new_vma;
	if (!len)
		return 0;
	mm_struct *mm = vma->owner_mm;
	const unsigned long old_end = old_addr + len;
	const unsigned long old_start = old_addr;
	mmu_notifier_range range = {mm, old_addr, old_end, MMU_NOTIFIER_RANGE_BLOCKABLE, MN_UNMAP, nullptr};
	(void)mmu_notifier_invalidate_range_start(&range);
	for (; old_addr < old_end;) {
		cond_resched();
		// One step stays inside one middle table on both sides.
		unsigned long next = extent_end(old_addr, old_end, PMD_SIZE);
		unsigned long step = next - old_addr;
		unsigned long new_next = extent_end(new_addr, new_addr + step, PMD_SIZE);
		step = min(step, new_next - new_addr);
		u64 *old_pmd = mm_find_pmd(mm, old_addr);
		if (!old_pmd || !READ_ONCE(*old_pmd)) {
			old_addr += step;
			new_addr += step;
			continue;
		}
		u64 *new_pmd = mm_find_pmd(mm, new_addr);
		if (!new_pmd)
			break;
		if (!READ_ONCE(*new_pmd) && __pte_alloc(mm, new_pmd))
			break;
		move_ptes(vma, old_pmd, old_addr, old_addr + step, new_pmd, new_addr, need_rmap_locks);
		old_addr += step;
		new_addr += step;
	}
	mmu_notifier_invalidate_range_end(&range);
	return old_addr - old_start;
}

vm_area_struct *copy_vma(vm_area_struct **vmap, unsigned long addr, unsigned long len, unsigned long pgoff,
			 bool *need_rmap_locks)
{
	vm_area_struct *vma = *vmap;
	mm_struct *mm = vma->owner_mm;
	// No page exists yet: the offset may follow the new address, which
	// makes a merge there likely.
	if (vma_is_anonymous(vma) && !vma->anon)
		pgoff = addr >> PAGE_SHIFT;
	vm_area_struct *prev;
	vm_area_struct *next = find_vma_prev(mm, addr, &prev);
	if (next && next->region_start < addr + len)
		return nullptr;
	vm_area_struct *merged = vma_merge(mm, prev, addr, addr + len, vma->region_flags, vma->anon, vma->file, pgoff);
	if (merged) {
		if (merged->region_start <= vma->region_start && vma->region_start < merged->region_end)
			*vmap = vma = merged;
		*need_rmap_locks = merged->page_offset <= vma->page_offset;
		return merged;
	}
	vm_area_struct *nv = vm_area_dup(vma);
	if (!nv)
		return nullptr;
	nv->region_start = addr;
	nv->region_end = addr + len;
	nv->page_offset = pgoff;
	if (vma->anon && anon_vma_clone(nv, vma)) {
		vm_area_free(nv);
		return nullptr;
	}
	if (nv->file)
		get_file(nv->file);
	if (nv->ops && nv->ops->open)
		nv->ops->open(nv);
	if (vma_link(mm, nv)) {
		if (nv->ops && nv->ops->close)
			nv->ops->close(nv);
		if (nv->file)
			fput(nv->file);
		if (nv->anon)
			unlink_anon_vmas(nv);
		vm_area_free(nv);
		return nullptr;
	}
	*need_rmap_locks = false;
	return nv;
}

namespace {

struct remap_request {
	unsigned long addr, old_len, new_len, flags, new_addr;
	bool locked;		// the result is a locked region that grew
};

unsigned long move_vma(vm_area_struct *vma, remap_request *r, unsigned long old_addr, unsigned long old_len,
		       unsigned long new_len, unsigned long new_addr)
{
	mm_struct *mm = vma->owner_mm;
	const bool keep_old = r->flags & REMAP_KEEP_OLD;
	if (mm->region_count >= sysctl_max_map_count - 3)
		return -ENOMEM;
	unsigned long to_account = keep_old ? new_len : new_len - old_len;
	if (vma->ops && vma->ops->may_split) {
		int err = 0;
		if (vma->region_start != old_addr)
			err = vma->ops->may_split(vma, old_addr);
		if (!err && vma->region_end != old_addr + old_len)
			err = vma->ops->may_split(vma, old_addr + old_len);
		if (err)
			return err;
	}
	const unsigned long flags = vma->region_flags;
	if ((flags & REGION_ACCOUNTED) && __vm_enough_memory(mm, to_account >> PAGE_SHIFT, true))
		return -ENOMEM;
	bool need_rmap_locks = false;
	unsigned long pgoff = vma->page_offset + ((old_addr - vma->region_start) >> PAGE_SHIFT);
	vm_area_struct *new_vma = copy_vma(&vma, new_addr, new_len, pgoff, &need_rmap_locks);
	if (!new_vma) {
		if (flags & REGION_ACCOUNTED)
			vm_unacct_memory(to_account >> PAGE_SHIFT);
		return -ENOMEM;
	}
	unsigned long moved = move_page_tables(vma, old_addr, new_vma, new_addr, old_len, need_rmap_locks);
	long err = 0;
	if (moved < old_len)
		err = -ENOMEM;
	else if (vma->ops && vma->ops->mremap)
		err = vma->ops->mremap(new_vma);
	unsigned long result = new_addr;
	if (err) {
		// Everything goes back; the target is what gets unmapped.
		(void)move_page_tables(new_vma, new_addr, vma, old_addr, moved, true);
		vma = new_vma;
		old_len = new_len;
		old_addr = new_addr;
		result = (unsigned long)err;
	}
	// The charge moves with the pages: the unmap must not give it back.
	unsigned long account_start = 0, account_end = 0;
	bool concealed = false;
	if ((vma->region_flags & REGION_ACCOUNTED) && !keep_old) {
		vma->region_flags &= ~REGION_ACCOUNTED;
		concealed = true;
		if (vma->region_start < old_addr)
			account_start = vma->region_start;
		if (vma->region_end > old_addr + old_len)
			account_end = vma->region_end;
	}
	unsigned long high_water = mm->vm_high_water;
	vm_stat_account(mm, vma->region_flags, new_len >> PAGE_SHIFT);
	if (keep_old && !err) {
		vma->region_flags &= ~REGION_LOCKED_MASK;
		if (new_vma != vma && vma->region_start == old_addr && vma->region_end == old_addr + old_len)
			unlink_anon_vmas(vma);
		return new_addr;
	}
	if (do_munmap(mm, old_addr, old_len) < 0) {
		// The old pages stay mapped: their charge stays too.
		if (concealed)
			vm_acct_memory(old_len >> PAGE_SHIFT);
		account_start = account_end = 0;
	}
	if (flags & REGION_LOCKED) {
		mm->locked_pages += new_len >> PAGE_SHIFT;
		r->locked = true;
	}
	mm->vm_high_water = high_water;
	if (account_start) {
		vm_area_struct *below = vma_lookup(mm, account_start);
		if (below)
			below->region_flags |= REGION_ACCOUNTED;
	}
	if (account_end) {
		vm_area_struct *above = vma_lookup(mm, old_addr + old_len);
		if (above)
			above->region_flags |= REGION_ACCOUNTED;
	}
	return result;
}

// The region at addr when [addr, addr + old_len) may become new_len long,
// or an error pointer.
vm_area_struct *vma_to_resize(mm_struct *mm, unsigned long addr, unsigned long old_len, unsigned long new_len,
			      unsigned long flags)
{
	vm_area_struct *vma = vma_lookup(mm, addr);
	if (!vma)
		return (vm_area_struct *)ERR_PTR(-EFAULT);
	if (!old_len && !(vma->region_flags & (REGION_SHARED | REGION_MAY_SHARE))) {
		pr_warn_once("%s (%d): attempted to duplicate a private mapping with mremap.  This is not supported.\n",
			     current->comm, current->pid);
		return (vm_area_struct *)ERR_PTR(-EINVAL);
	}
	if ((flags & REMAP_KEEP_OLD) && (vma->region_flags & (REGION_NO_EXPAND | REGION_PFN_MAP)))
		return (vm_area_struct *)ERR_PTR(-EINVAL);
	if (old_len > vma->region_end - addr)
		return (vm_area_struct *)ERR_PTR(-EFAULT);
	if (new_len == old_len)
		return vma;
	unsigned long pgoff = (addr - vma->region_start) >> PAGE_SHIFT;
	pgoff += vma->page_offset;
	if (pgoff + (new_len >> PAGE_SHIFT) < pgoff)
		return (vm_area_struct *)ERR_PTR(-EINVAL);
	if (vma->region_flags & (REGION_NO_EXPAND | REGION_PFN_MAP))
		return (vm_area_struct *)ERR_PTR(-EFAULT);
	if (!mlock_future_ok(mm, vma->region_flags, new_len - old_len))
		return (vm_area_struct *)ERR_PTR(-EAGAIN);
	if (!may_expand_vm(mm, vma->region_flags, (new_len - old_len) >> PAGE_SHIFT))
		return (vm_area_struct *)ERR_PTR(-ENOMEM);
	return vma;
}

unsigned long mremap_to(mm_struct *mm, remap_request *r)
{
	unsigned long addr = r->addr, old_len = r->old_len, new_len = r->new_len, new_addr = r->new_addr;
	if ((new_addr & ~PAGE_MASK) || new_len > user_top || new_addr > user_top - new_len)
		return -EINVAL;
	// Overlapping ranges.
	if (addr + old_len > new_addr && new_addr + new_len > addr)
		return -EINVAL;
	if ((unsigned long)mm->region_count + 2 >= (unsigned long)sysctl_max_map_count - 3)
		return -ENOMEM;
	int err;
	if (r->flags & REMAP_FIXED) {
		err = do_munmap(mm, new_addr, new_len);
		if (err)
			return err;
	}
	if (old_len > new_len) {
		err = do_munmap(mm, addr + new_len, old_len - new_len);
		if (err)
			return err;
		old_len = new_len;
	}
	vm_area_struct *vma = vma_to_resize(mm, addr, old_len, new_len, r->flags);
	if (IS_ERR(vma))
		return PTR_ERR(vma);
	if ((r->flags & REMAP_KEEP_OLD) && !may_expand_vm(mm, vma->region_flags, old_len >> PAGE_SHIFT))
		return -ENOMEM;
	unsigned long map_flags = (r->flags & REMAP_FIXED) ? MAP_FIXED : 0;
	if (vma->region_flags & REGION_MAY_SHARE)
		map_flags |= MAP_SHARED;
	unsigned long pgoff = vma->page_offset + ((addr - vma->region_start) >> PAGE_SHIFT);
	unsigned long ret = get_unmapped_area(vma->file, new_addr, new_len, pgoff, map_flags);
	if (IS_ERR_VALUE(ret))
		return ret;
	return move_vma(vma, r, addr, old_len, new_len, ret);
}

// Whether vma can grow in place by delta bytes.
bool vma_expandable(mm_struct *mm, vm_area_struct *vma, unsigned long delta)
{
	unsigned long end = vma->region_end + delta;
	if (end < vma->region_end)
		return false;
	if (find_vma_intersection(mm, vma->region_end, end))
		return false;
	return !IS_ERR_VALUE(get_unmapped_area(nullptr, vma->region_start, end - vma->region_start, 0, MAP_FIXED));
}

} // namespace

unsigned long do_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
			unsigned long new_addr)
{
	mm_struct *mm = current->mm;
	if (flags & ~(REMAP_MAY_MOVE | REMAP_FIXED | REMAP_KEEP_OLD))
		return -EINVAL;
	if ((flags & REMAP_FIXED) && !(flags & REMAP_MAY_MOVE))
		return -EINVAL;
	if ((flags & REMAP_KEEP_OLD) && (!(flags & REMAP_MAY_MOVE) || old_len != new_len))
		return -EINVAL;
	if (addr & ~PAGE_MASK)
		return -EINVAL;
	old_len = PAGE_ALIGN(old_len);
	new_len = PAGE_ALIGN(new_len);
	if (!new_len)
		return -EINVAL;
	if (!mm)
		return -EFAULT;
	if (down_write_killable(&mm->mmap_lock))
		return -EINTR;
	remap_request r = {addr, old_len, new_len, flags, new_addr, false};
	unsigned long ret;
	vm_area_struct *vma = vma_lookup(mm, addr);
	if (!vma) {
		ret = -EFAULT;
		goto out;
	}
	if (flags & (REMAP_FIXED | REMAP_KEEP_OLD)) {
		ret = mremap_to(mm, &r);
		new_addr = ret;
		goto out;
	}
	if (old_len >= new_len) {
		ret = addr;
		if (old_len > new_len) {
			int err = do_munmap(mm, addr + new_len, old_len - new_len);
			if (err)
				ret = err;
		}
		goto out;
	}
	vma = vma_to_resize(mm, addr, old_len, new_len, flags);
	if (IS_ERR(vma)) {
		ret = PTR_ERR(vma);
		goto out;
	}
	if (old_len == vma->region_end - addr && vma_expandable(mm, vma, new_len - old_len)) {
		unsigned long delta = new_len - old_len;
		long pages = (long)(delta >> PAGE_SHIFT);
		if ((vma->region_flags & REGION_ACCOUNTED) && __vm_enough_memory(mm, pages, true)) {
			ret = -ENOMEM;
			goto out;
		}
		unsigned long end = vma->region_end;
		unsigned long pgoff = vma->page_offset + vma_pages(vma);
		unsigned long vflags = vma->region_flags;
		vm_area_struct *grown = vma_merge(mm, vma, end, end + delta, vflags, vma->anon, vma->file, pgoff);
		if (!grown) {
			if (vflags & REGION_ACCOUNTED)
				vm_unacct_memory(pages);
			ret = -ENOMEM;
			goto out;
		}
		vm_stat_account(mm, vflags, pages);
		if (vflags & REGION_LOCKED) {
			mm->locked_pages += pages;
			r.locked = true;
		}
		ret = addr;
		new_addr = addr;
		goto out;
	}
	ret = -ENOMEM;
	if (flags & REMAP_MAY_MOVE) {
		unsigned long map_flags = (vma->region_flags & REGION_MAY_SHARE) ? MAP_SHARED : 0;
		unsigned long pgoff = vma->page_offset + ((addr - vma->region_start) >> PAGE_SHIFT);
		new_addr = get_unmapped_area(vma->file, 0, new_len, pgoff, map_flags);
		if (IS_ERR_VALUE(new_addr)) {
			ret = new_addr;
			goto out;
		}
		ret = move_vma(vma, &r, addr, old_len, new_len, new_addr);
	}
out:
	up_write(&mm->mmap_lock);
	if (r.locked && !IS_ERR_VALUE(ret) && new_len > old_len)
		mm_populate(ret + old_len, new_len - old_len);
	return ret;
}

long __ia32_sys_mremap(entry_register_frame *regs)
{
	return (long)do_mremap(regs->bx, regs->cx, regs->dx, regs->si, regs->di);
}
