// madvise and process_madvise: hints about how a range will be used, kept
// in region flags, and requests that act once on the pages of a range
// (read ahead, drop, free lazily, punch a hole, age, page out, fault in).
//
// stand-in(mm): swap-in of anonymous ranges and swap-cache reads of shared
// memory (no swap area hands out entries yet), and the lists that lazily
// freed, cold and paged-out pages move to: lazy freeing cleans the pages
// and cold or page-out advice only ages their entries, since reclaim
// discards nothing yet.
#include <omvek/kernel.h>
#include <omvek/capability.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/mm.h>
#include <omvek/mm_types.h>
#include <omvek/mman.h>
#include <omvek/mmu_notifier.h>
#include <omvek/pagemap.h>
#include <omvek/pagewalk.h>
#include <omvek/pid.h>
#include <omvek/printk.h>
#include <omvek/ptrace.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/security.h>
#include <omvek/slab.h>
#include <omvek/tlb_gather.h>
#include <omvek/uio.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/ptrace.h>

namespace {

constexpr int hwpoison_error = 133;

bool madvise_behavior_valid(int behavior)
{
	switch (behavior) {
	case ADVICE_NORMAL:
	case ADVICE_RANDOM:
	case ADVICE_SEQUENTIAL:
	case ADVICE_WILL_NEED:
	case ADVICE_DROP:
	case ADVICE_FREE:
	case ADVICE_REMOVE:
	case ADVICE_NO_FORK:
	case ADVICE_FORK:
	case ADVICE_NO_DUMP:
	case ADVICE_DUMP:
	case ADVICE_WIPE_ON_FORK:
	case ADVICE_KEEP_ON_FORK:
	case ADVICE_COLD:
	case ADVICE_PAGE_OUT:
	case ADVICE_POPULATE_READ:
	case ADVICE_POPULATE_WRITE:
	case ADVICE_DROP_LOCKED:
		return true;
	default:
		return false;
	}
}

bool madvise_need_mmap_write(int behavior)
{
	switch (behavior) {
	case ADVICE_REMOVE:
	case ADVICE_WILL_NEED:
	case ADVICE_DROP:
	case ADVICE_DROP_LOCKED:
	case ADVICE_COLD:
	case ADVICE_PAGE_OUT:
	case ADVICE_FREE:
	case ADVICE_POPULATE_READ:
	case ADVICE_POPULATE_WRITE:
		return false;
	default:
		return true;
	}
}

// Gives [start, end) of vma new_flags, merging or splitting.
int madvise_update_vma(vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end,
		       unsigned long new_flags)
{
	mm_struct *mm = vma->owner_mm;
	if (new_flags == vma->region_flags) {
		*prev = vma;
		return 0;
	}
	unsigned long pgoff = vma->page_offset + ((start - vma->region_start) >> PAGE_SHIFT);
	vm_area_struct *merged = vma_merge(mm, *prev, start, end, new_flags, vma->anon, vma->file, pgoff);
	if (merged) {
		vma = merged;
	} else {
		int err = 0;
		if (start != vma->region_start)
			err = split_vma(mm, vma, start, 1);
		if (!err && end != vma->region_end)
			err = split_vma(mm, vma, end, 0);
		if (err)
			return err == -ENOMEM ? -EAGAIN : err;
	}
	*prev = vma;
	vma->region_flags = new_flags;
	return 0;
}

long madvise_willneed(vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end)
{
	mm_struct *mm = vma->owner_mm;
	file *f = vma->file;
	*prev = vma;
	if (!f) {
		lru_add_drain_local();
		return 0;
	}
	// Reading ahead may sleep on I/O: not under mmap_lock.
	*prev = nullptr;
	get_file(f);
	unsigned long index = vma->page_offset + ((start - vma->region_start) >> PAGE_SHIFT);
	up_read(&mm->mmap_lock);
	if (f->mapping && f->mapping->ops && f->mapping->ops->read_folio) {
		readahead_request rac = readahead_request_for(f, f->mapping, index);
		force_page_cache_ra(&rac, (end - start) >> PAGE_SHIFT);
	}
	fput(f);
	down_read(&mm->mmap_lock);
	return 0;
}

// Lazy freeing: the range's private pages become clean, so that a page
// not written again may be discarded instead of saved.
void madvise_free_range(vm_area_struct *vma, tlb_gather *tlb, unsigned long addr, unsigned long end)
{
	mm_struct *mm = vma->owner_mm;
	while (addr < end) {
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
				if (!pg || !PageAnon(pg) || PageCompound(pg) || page_mapcount(pg) != 1)
					continue;
				ClearPageFlag(pg, PG_dirty);
				if (v & (_PAGE_ACCESSED | _PAGE_DIRTY)) {
					v = __atomic_exchange_n(p, 0ull, __ATOMIC_SEQ_CST);
					set_pte_atomic_pae(p, v & ~(u64)(_PAGE_ACCESSED | _PAGE_DIRTY));
					tlb_adjust_range(tlb, a, PAGE_SIZE);
					tlb->cleared_last = 1;
				}
			}
			pte_unmap_unlock(pte, ptl);
		}
		addr = next;
		cond_resched();
	}
}

long madvise_dontneed_free(vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end,
			   int behavior)
{
	*prev = vma;
	if (vma->region_flags & REGION_PFN_MAP)
		return -EINVAL;
	if ((vma->region_flags & REGION_LOCKED) && behavior != ADVICE_DROP_LOCKED)
		return -EINVAL;
	if (start >= end)
		return 0;
	if (behavior != ADVICE_FREE) {
		zap_page_range_single(vma, start, end - start);
		return 0;
	}
	if (!vma_is_anonymous(vma))
		return -EINVAL;
	start = max(start, vma->region_start);
	end = min(end, vma->region_end);
	if (start >= end)
		return -EINVAL;
	mm_struct *mm = vma->owner_mm;
	lru_add_drain_local();
	tlb_gather tlb;
	tlb_gather_mmu(&tlb, mm);
	mmu_notifier_range range = {mm, start, end, MMU_NOTIFIER_RANGE_BLOCKABLE, MN_CLEAR, nullptr};
	(void)mmu_notifier_invalidate_range_start(&range);
	madvise_free_range(vma, &tlb, start, end);
	mmu_notifier_invalidate_range_end(&range);
	tlb_finish_mmu(&tlb);
	return 0;
}

long madvise_remove(vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end)
{
	mm_struct *mm = vma->owner_mm;
	*prev = nullptr;
	if (vma->region_flags & REGION_LOCKED)
		return -EINVAL;
	file *f = vma->file;
	if (!f || !f->mapping || !f->mapping->owner_inode)
		return -EINVAL;
	if ((vma->region_flags & (REGION_SHARED | REGION_MAY_WRITE)) != (REGION_SHARED | REGION_MAY_WRITE))
		return -EACCES;
	loff_t offset = (loff_t)(start - vma->region_start) + ((loff_t)vma->page_offset << PAGE_SHIFT);
	get_file(f);
	up_read(&mm->mmap_lock);
	long err = vfs_fallocate(f, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, offset, end - start);
	fput(f);
	down_read(&mm->mmap_lock);
	return err;
}

// Cold and page-out advice age the range's exclusively mapped pages.
long madvise_cold_or_pageout(vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end)
{
	*prev = vma;
	if (vma->region_flags & (REGION_LOCKED | REGION_PFN_MAP | REGION_HUGE_TLB))
		return -EINVAL;
	mm_struct *mm = vma->owner_mm;
	lru_add_drain_local();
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
				if (!pg || PageCompound(pg) || page_mapcount(pg) != 1)
					continue;
				if (ptep_test_and_clear_young(vma, a, p))
					flush_tlb_page_mm(mm, a);
				folio *f = page_folio(pg);
				folio_clear_referenced(f);
				if (folio_test_active(f))
					folio_set_workingset(f);
			}
			pte_unmap_unlock(pte, ptl);
		}
		addr = next;
		cond_resched();
	}
	return 0;
}

long madvise_populate(vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end,
		      int behavior)
{
	*prev = vma;
	int err = faultin_page_range(vma->owner_mm, start, end, behavior == ADVICE_POPULATE_WRITE, nullptr);
	switch (err) {
	case 0:
	case -EINTR:
	case -EINVAL:
	case -EFAULT:
	case -ENOMEM:
	case -hwpoison_error:
		return err;
	default:
		pr_warn_once("%s: unhandled return value: %ld\n", "madvise_populate", (long)err);
		return -ENOMEM;
	}
}

long madvise_vma_behavior(vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end,
			  int behavior)
{
	unsigned long new_flags = vma->region_flags;
	switch (behavior) {
	case ADVICE_REMOVE:
		return madvise_remove(vma, prev, start, end);
	case ADVICE_WILL_NEED:
		return madvise_willneed(vma, prev, start, end);
	case ADVICE_COLD:
	case ADVICE_PAGE_OUT:
		return madvise_cold_or_pageout(vma, prev, start, end);
	case ADVICE_FREE:
	case ADVICE_DROP:
	case ADVICE_DROP_LOCKED:
		return madvise_dontneed_free(vma, prev, start, end, behavior);
	case ADVICE_POPULATE_READ:
	case ADVICE_POPULATE_WRITE:
		return madvise_populate(vma, prev, start, end, behavior);
	case ADVICE_NORMAL:
		new_flags &= ~(REGION_RAND_READ | REGION_SEQ_READ);
		break;
	case ADVICE_SEQUENTIAL:
		new_flags = (new_flags & ~REGION_RAND_READ) | REGION_SEQ_READ;
		break;
	case ADVICE_RANDOM:
		new_flags = (new_flags & ~REGION_SEQ_READ) | REGION_RAND_READ;
		break;
	case ADVICE_NO_FORK:
		new_flags |= REGION_NO_COPY;
		break;
	case ADVICE_FORK:
		if (vma->region_flags & REGION_IO)
			return -EINVAL;
		new_flags &= ~REGION_NO_COPY;
		break;
	case ADVICE_WIPE_ON_FORK:
		if (vma->file || (vma->region_flags & REGION_SHARED))
			return -EINVAL;
		new_flags |= REGION_WIPE_ON_FORK;
		break;
	case ADVICE_KEEP_ON_FORK:
		new_flags &= ~REGION_WIPE_ON_FORK;
		break;
	case ADVICE_NO_DUMP:
		new_flags |= REGION_NO_DUMP;
		break;
	case ADVICE_DUMP:
		if (vma->region_flags & REGION_SPECIAL)
			return -EINVAL;
		new_flags &= ~REGION_NO_DUMP;
		break;
	}
	return madvise_update_vma(vma, prev, start, end, new_flags);
}

} // namespace

int do_madvise(mm_struct *mm, unsigned long start, size_t len_in, int behavior)
{
	if (!madvise_behavior_valid(behavior))
		return -EINVAL;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	size_t len = PAGE_ALIGN(len_in);
	if (len_in && !len)
		return -EINVAL;
	unsigned long end = start + len;
	if (end < start)
		return -EINVAL;
	if (end == start)
		return 0;
	const bool write = madvise_need_mmap_write(behavior);
	if (write) {
		if (down_write_killable(&mm->mmap_lock))
			return -EINTR;
	} else {
		down_read(&mm->mmap_lock);
	}
	int unmapped_error = 0;
	long error = 0;
	vm_area_struct *prev;
	vm_area_struct *vma = find_vma_prev(mm, start, &prev);
	if (vma && start > vma->region_start)
		prev = vma;
	for (;;) {
		if (!vma) {
			error = -ENOMEM;
			break;
		}
		if (start < vma->region_start) {
			unmapped_error = -ENOMEM;
			start = vma->region_start;
			if (start >= end)
				break;
		}
		unsigned long tmp = min(vma->region_end, end);
		error = madvise_vma_behavior(vma, &prev, start, tmp, behavior);
		if (error)
			break;
		start = tmp;
		if (prev && start < prev->region_end)
			start = prev->region_end;
		if (start >= end)
			break;
		vma = prev ? vma_next_of(mm, prev) : find_vma(mm, start);
	}
	if (write)
		up_write(&mm->mmap_lock);
	else
		up_read(&mm->mmap_lock);
	return error ? (int)error : unmapped_error;
}

long __ia32_sys_madvise(entry_register_frame *regs)
{
	return do_madvise(current->mm, regs->bx, regs->cx, (int)regs->dx);
}

long __ia32_sys_process_madvise(entry_register_frame *regs)
{
	int pidfd = (int)regs->bx;
	const iovec __user *vec = (const iovec __user *)regs->cx;
	unsigned long vlen = regs->dx;
	int behavior = (int)regs->si;
	unsigned int flags = regs->di;
	if (flags)
		return -EINVAL;
	iovec iovstack[8];
	iovec *iov = iovstack;
	iov_iter iter;
	ssize_t ret = import_iovec(ITER_DEST, vec, vlen, 8, &iov, &iter);
	if (ret < 0)
		return ret;
	unsigned int f_flags;
	task_struct *task = pidfd_get_task(pidfd, &f_flags);
	if (IS_ERR(task)) {
		ret = PTR_ERR(task);
		goto free_iov;
	}
	if (behavior != ADVICE_WILL_NEED && behavior != ADVICE_COLD && behavior != ADVICE_PAGE_OUT) {
		ret = -EINVAL;
		goto release_task;
	}
	{
		mm_struct *mm = get_task_mm(task);
		if (!mm) {
			ret = -ESRCH;
			goto release_task;
		}
		if (!ptrace_may_access(task, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS)) {
			ret = -EACCES;
			mmput(mm);
			goto release_task;
		}
		if (!capable(CAP_SYS_NICE)) {
			ret = -EPERM;
			mmput(mm);
			goto release_task;
		}
		// The vector is in the stack array unless it needed a larger
		// one.
		const iovec *segs = iov ? iov : iovstack;
		size_t total = 0;
		int err = 0;
		for (unsigned long i = 0; i < vlen; i++) {
			err = do_madvise(mm, (unsigned long)segs[i].iov_base, segs[i].iov_len, behavior);
			if (err)
				break;
			total += segs[i].iov_len;
		}
		ret = total ? (ssize_t)total : err;
		mmput(mm);
	}
release_task:
	put_task_struct(task);
free_iov:
	kfree(iov);
	return ret;
}
