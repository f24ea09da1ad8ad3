// Access advice on open files (fadvise) and the readahead system call.
#include <omvek/backing-dev.h>
#include <omvek/errno.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/mm.h>
#include <omvek/pagemap.h>
#include <omvek/spinlock.h>
#include <omvek/writeback.h>
#include <asm/ptrace.h>

namespace {

// The backing device's readahead size.
unsigned int device_ra_pages(inode *)
{
	// stand-in(mm): the backing device's "read_ahead_kb" comes with
	// backing devices; every device reads ahead the default.
	return DEFAULT_READAHEAD_PAGES;
}

void set_mode_bits(file *f, unsigned int set, unsigned int clear)
{
	spin_lock_guard g(&f->state_lock);
	f->mode_bits = (f->mode_bits & ~clear) | set;
}

// Drops the clean, unmapped whole pages of [offset, end]; partial pages at
// either edge may hold data someone still wants and stay.
void drop_clean_pages(file *f, address_space *mapping, loff_t offset, loff_t end)
{
	unsigned long first = (unsigned long)((offset + PAGE_SIZE - 1) >> PAGE_SHIFT);
	unsigned long last = (unsigned long)(end >> PAGE_SHIFT);
	if ((end & (PAGE_SIZE - 1)) != PAGE_SIZE - 1 && end != i_size_read(f->inode) - 1) {
		if (!last)
			return;
		last--;
	}
	if (last < first)
		return;
	// Folios still parked in a per-CPU batch hold a reference that makes
	// them look busy: empty every batch first.
	lru_add_drain_all();
	invalidate_mapping_pages(mapping, first, last);
}

} // namespace

int generic_fadvise(file *f, loff_t offset, loff_t len, int advice)
{
	inode *ino = f->inode;
	if (S_ISFIFO(ino->i_mode))
		return -ESPIPE;
	address_space *mapping = f->mapping;
	if (!mapping || len < 0)
		return -EINVAL;
	if (inode_to_bdi(ino) == &noop_backing_dev_info) {
		// Nothing is cached or read ahead: the advice is accepted and
		// has no effect.
		return advice >= POSIX_FADV_NORMAL && advice <= POSIX_FADV_NOREUSE ? 0 : -EINVAL;
	}
	u64 end_sum = (u64)offset + (u64)len - 1;
	loff_t end = (!len || end_sum > (u64)LLONG_MAX || (u64)offset + (u64)len < (u64)offset) ? LLONG_MAX
												 : (loff_t)end_sum;
	switch (advice) {
	case POSIX_FADV_NORMAL:
		f->ra_state.max_pages = device_ra_pages(ino);
		set_mode_bits(f, 0, FILE_RANDOM | FILE_NOREUSE);
		return 0;
	case POSIX_FADV_RANDOM:
		set_mode_bits(f, FILE_RANDOM, 0);
		return 0;
	case POSIX_FADV_SEQUENTIAL:
		f->ra_state.max_pages = device_ra_pages(ino) * 2;
		set_mode_bits(f, 0, FILE_RANDOM);
		return 0;
	case POSIX_FADV_WILLNEED: {
		unsigned long start_index = (unsigned long)(offset >> PAGE_SHIFT);
		unsigned long end_index = (unsigned long)(end >> PAGE_SHIFT);
		unsigned long nr = end_index - start_index + 1;
		if (!nr)
			nr = ~0ul;
		readahead_request rac = readahead_request_for(f, mapping, start_index);
		force_page_cache_ra(&rac, nr);
		return 0;
	}
	case POSIX_FADV_DONTNEED:
		// Best effort: dirty pages written now may be dropped below.
		(void)__filemap_fdatawrite_range(mapping, offset, end, WRITEBACK_ASYNC);
		drop_clean_pages(f, mapping, offset, end);
		return 0;
	case POSIX_FADV_NOREUSE:
		set_mode_bits(f, FILE_NOREUSE, 0);
		return 0;
	default:
		return -EINVAL;
	}
}

int vfs_fadvise(file *f, loff_t offset, loff_t len, int advice)
{
	if (f->ops && f->ops->fadvise)
		return f->ops->fadvise(f, offset, len, advice);
	return generic_fadvise(f, offset, len, advice);
}

int ksys_fadvise64_64(int fd, loff_t offset, loff_t len, int advice)
{
	fd_ref ref = fdget((unsigned int)fd);
	if (fd_empty(ref))
		return -EBADF;
	int ret = vfs_fadvise(fd_file(ref), offset, len, advice);
	fdput(ref);
	return ret;
}

long ksys_readahead(int fd, loff_t offset, size_t count)
{
	fd_ref ref = fdget((unsigned int)fd);
	if (fd_empty(ref))
		return -EBADF;
	file *f = fd_file(ref);
	long ret = -EBADF;
	if (f->mode_bits & FILE_MODE_READ) {
		ret = -EINVAL;
		umode_t mode = f->inode->i_mode;
		if (f->mapping && f->mapping->ops && (S_ISREG(mode) || S_ISBLK(mode)))
			ret = vfs_fadvise(f, offset, (loff_t)count, POSIX_FADV_WILLNEED);
	}
	fdput(ref);
	return ret;
}

static loff_t arg64(unsigned long lo, unsigned long hi) { return (loff_t)(((u64)hi << 32) | (u32)lo); }

long __ia32_sys_ia32_readahead(entry_register_frame *regs)
{
	return ksys_readahead((int)regs->bx, arg64(regs->cx, regs->dx), (size_t)regs->si);
}

long __ia32_sys_ia32_fadvise64(entry_register_frame *regs)
{
	// The length is an unsigned 32-bit value.
	return ksys_fadvise64_64((int)regs->bx, arg64(regs->cx, regs->dx), (loff_t)(u32)regs->si, (int)regs->di);
}

long __ia32_sys_ia32_fadvise64_64(entry_register_frame *regs)
{
	return ksys_fadvise64_64((int)regs->bx, arg64(regs->cx, regs->dx), arg64(regs->si, regs->di),
				 (int)regs->bp);
}
