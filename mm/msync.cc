// msync: writing shared file mappings of a range back to their files.
#include <omvek/kernel.h>
#include <omvek/errno.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/mm.h>
#include <omvek/mm_types.h>
#include <omvek/mman.h>
#include <omvek/sched.h>
#include <omvek/writeback.h>
#include <asm/ptrace.h>

static long do_msync(unsigned long start, size_t len, unsigned long flags)
{
	if (flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC))
		return -EINVAL;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if ((flags & MS_ASYNC) && (flags & MS_SYNC))
		return -EINVAL;
	len = PAGE_ALIGN(len);
	unsigned long end = start + len;
	if (end < start)
		return -ENOMEM;
	if (end == start)
		return 0;
	mm_struct *mm = current->mm;
	long error = -EINVAL, unmapped_error = 0;
	down_read(&mm->mmap_lock);
	vm_area_struct *vma = find_vma(mm, start);
	for (;;) {
		error = -ENOMEM;
		if (!vma)
			goto out_unlock;
		if (start < vma->region_start) {
			if (flags == MS_ASYNC)
				goto out_unlock;
			start = vma->region_start;
			if (start >= end)
				goto out_unlock;
			unmapped_error = -ENOMEM;
		}
		error = -EBUSY;
		if ((flags & MS_INVALIDATE) && (vma->region_flags & REGION_LOCKED))
			goto out_unlock;
		file *f = vma->file;
		loff_t fstart = ((loff_t)vma->page_offset << PAGE_SHIFT) + (start - vma->region_start);
		loff_t fend = fstart + (min(end, vma->region_end) - start) - 1;
		start = vma->region_end;
		if ((flags & MS_SYNC) && f && (vma->region_flags & REGION_SHARED)) {
			get_file(f);
			up_read(&mm->mmap_lock);
			error = vfs_fsync_range(f, fstart, fend, 1);
			fput(f);
			if (error || start >= end)
				goto out;
			down_read(&mm->mmap_lock);
			vma = find_vma(mm, start);
		} else {
			error = 0;
			if (start >= end)
				goto out_unlock;
			vma = vma_next_of(mm, vma);
		}
	}
out_unlock:
	up_read(&mm->mmap_lock);
out:
	return error ? error : unmapped_error;
}

long __ia32_sys_msync(entry_register_frame *regs)
{
	return do_msync(regs->bx, regs->cx, regs->dx);
}
