// Read and write paths: seeking and its library of seek routines, read and
// write with their positioned and vectored forms, the kernel's own
// transfers, sendfile and copy_file_range, and the write limits file
// systems check. No data moves here: that is each file's slots.
#include "internal.h"
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/fdtable.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/fsnotify.h>
#include <omvek/kernel.h>
#include <omvek/namei.h>
#include <omvek/printk.h>
#include <omvek/ratelimit.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/slab.h>
#include <omvek/syscalls.h>
#include <omvek/uaccess.h>
#include <omvek/uio.h>
#include <asm/ptrace.h>

namespace {

constexpr int SEEK_SET = 0;
constexpr int SEEK_CUR = 1;
constexpr int SEEK_END = 2;
constexpr int SEEK_DATA = 3;
constexpr int SEEK_HOLE = 4;
constexpr int SEEK_MAX = SEEK_HOLE;

// Per-call flags of preadv2 and pwritev2.
constexpr int PRW_HIPRI = 0x1;
constexpr int PRW_SYNC = 0x4;
constexpr int PRW_NOWAIT = 0x8;
constexpr int PRW_ALL = 0x1f;

constexpr loff_t OFFSET_MAX = 0x7fffffffffffffffll;
constexpr unsigned long USER_TOP = 0xc0000000ul;

bool user_range_ok(const void __user *buf, size_t count)
{
	return count <= USER_TOP && (unsigned long)buf <= USER_TOP - count;
}

bool unsigned_offsets(const file *f) { return f->mode_bits & FILE_MODE_UNSIGNED_OFFSET; }

// The position a transfer works on: none for a stream.
loff_t *file_ppos(file *f) { return (f->mode_bits & FILE_MODE_STREAM) ? nullptr : &f->position; }

} // namespace

// ---- Seeking -------------------------------------------------------------------------

loff_t vfs_setpos(file *f, loff_t offset, loff_t maxsize)
{
	if (offset < 0 && !unsigned_offsets(f))
		return -EINVAL;
	if (offset > maxsize)
		return -EINVAL;
	if (offset != f->position) {
		f->position = offset;
		f->pos_version = 0;
	}
	return offset;
}

loff_t generic_file_llseek_size(file *f, loff_t offset, int whence, loff_t maxsize, loff_t eof)
{
	switch (whence) {
	case SEEK_END:
		offset += eof;
		break;
	case SEEK_CUR: {
		// A zero move only reports: no lock, no store.
		if (offset == 0)
			return f->position;
		spin_lock_guard g(&f->state_lock);
		offset = f->position + offset;
		if (offset < 0 && !unsigned_offsets(f))
			return -EINVAL;
		if (offset > maxsize)
			return -EINVAL;
		if (offset != f->position) {
			f->position = offset;
			f->pos_version = 0;
		}
		return offset;
	}
	case SEEK_DATA:
		if ((u64)offset >= (u64)eof)
			return -ENXIO;
		break;
	case SEEK_HOLE:
		if ((u64)offset >= (u64)eof)
			return -ENXIO;
		offset = eof;
		break;
	default:
		break;
	}
	return vfs_setpos(f, offset, maxsize);
}

loff_t generic_file_llseek(file *f, loff_t offset, int whence)
{
	inode *ino = f->mapping ? f->mapping->owner_inode : file_inode(f);
	if (!ino)
		ino = file_inode(f);
	return generic_file_llseek_size(f, offset, whence, ino->sb->s_maxbytes, READ_ONCE(ino->size));
}

loff_t fixed_size_llseek(file *f, loff_t offset, int whence, loff_t size)
{
	if (whence > SEEK_END)
		return -EINVAL;
	return generic_file_llseek_size(f, offset, whence, size, size);
}

loff_t no_seek_end_llseek(file *f, loff_t offset, int whence)
{
	if (whence > SEEK_CUR)
		return -EINVAL;
	return generic_file_llseek_size(f, offset, whence, OFFSET_MAX, 0);
}

loff_t no_seek_end_llseek_size(file *f, loff_t offset, int whence, loff_t size)
{
	if (whence > SEEK_CUR)
		return -EINVAL;
	return generic_file_llseek_size(f, offset, whence, size, 0);
}

loff_t noop_llseek(file *f, loff_t, int) { return f->position; }

loff_t default_llseek(file *f, loff_t offset, int whence)
{
	inode *ino = file_inode(f);
	loff_t retval;
	inode_lock(ino);
	switch (whence) {
	case SEEK_END:
		offset += ino->size;
		break;
	case SEEK_CUR:
		if (offset == 0) {
			retval = f->position;
			goto out;
		}
		offset += f->position;
		break;
	case SEEK_DATA:
		if (offset >= ino->size) {
			retval = -ENXIO;
			goto out;
		}
		break;
	case SEEK_HOLE:
		if (offset >= ino->size) {
			retval = -ENXIO;
			goto out;
		}
		offset = ino->size;
		break;
	default:
		break;
	}
	retval = -EINVAL;
	if (offset >= 0 || unsigned_offsets(f)) {
		if (offset != f->position) {
			f->position = offset;
			f->pos_version = 0;
		}
		retval = offset;
	}
out:
	inode_unlock(ino);
	return retval;
}

loff_t vfs_llseek(file *f, loff_t offset, int whence)
{
	if (!(f->mode_bits & FILE_MODE_SEEK))
		return -ESPIPE;
	return f->ops->llseek(f, offset, whence);
}

// ---- Checks -------------------------------------------------------------------------

int rw_verify_area(int, file *f, const loff_t *ppos, size_t count)
{
	if (unlikely((ssize_t)count < 0))
		return -EINVAL;
	if (ppos) {
		loff_t pos = *ppos;
		if (unlikely(pos < 0)) {
			if (!unsigned_offsets(f))
				return -EINVAL;
			if (count >= (u64)-pos)
				return -EOVERFLOW;
		} else if (unlikely((loff_t)(pos + count) < 0)) {
			if (!unsigned_offsets(f))
				return -EINVAL;
		}
	}
	return 0;
}

int generic_write_check_limits(file *f, loff_t pos, loff_t *count)
{
	inode *ino = file_inode(f);
	loff_t max_size = ino->sb->s_maxbytes;
	unsigned long limit = task_rlimit(current, RLIMIT_FSIZE);
	if (limit != RLIM_INFINITY) {
		if ((u64)pos >= limit) {
			send_sig(SIGXFSZ, current, 0);
			return -EFBIG;
		}
		*count = min(*count, (loff_t)(limit - (u64)pos));
	}
	if (!(f->status_flags & OPEN_LARGE_FILE))
		max_size = 0x7fffffff;
	if (unlikely(pos >= max_size))
		return -EFBIG;
	*count = min(*count, max_size - pos);
	return 0;
}

int generic_write_checks_count(kiocb *iocb, loff_t *count)
{
	file *f = iocb->req_file;
	inode *ino = file_inode(f);
	if (ino->attr_flags & S_SWAPFILE)
		return -ETXTBSY;
	if (!*count)
		return 0;
	if (iocb->req_flags & KIO_APPEND)
		iocb->req_pos = READ_ONCE(ino->size);
	if ((iocb->req_flags & KIO_NOWAIT) && !(iocb->req_flags & KIO_DIRECT) &&
	    !(f->mode_bits & FILE_MODE_BUF_WASYNC))
		return -EINVAL;
	return generic_write_check_limits(f, iocb->req_pos, count);
}

ssize_t generic_write_checks(kiocb *iocb, iov_iter *from)
{
	loff_t count = (loff_t)iov_iter_count(from);
	int err = generic_write_checks_count(iocb, &count);
	if (err)
		return err;
	iov_iter_truncate(from, (u64)count);
	return (ssize_t)iov_iter_count(from);
}

int generic_file_rw_checks(file *in, file *out)
{
	inode *ii = file_inode(in), *io = file_inode(out);
	if (S_ISDIR(ii->i_mode) || S_ISDIR(io->i_mode))
		return -EISDIR;
	if (!S_ISREG(ii->i_mode) || !S_ISREG(io->i_mode))
		return -EINVAL;
	if (!(in->mode_bits & FILE_MODE_READ) || !(out->mode_bits & FILE_MODE_WRITE))
		return -EBADF;
	if (out->status_flags & O_APPEND)
		return -EBADF;
	return 0;
}

// ---- Reading and writing ---------------------------------------------------------------

namespace {

ssize_t new_sync_read(file *f, char __user *buf, size_t len, loff_t *ppos)
{
	kiocb k;
	iov_iter iter;
	init_sync_kiocb(&k, f);
	k.req_pos = ppos ? *ppos : 0;
	iov_iter_ubuf(&iter, ITER_DEST, buf, len);
	ssize_t ret = f->ops->read_iter(&k, &iter);
	if (ppos)
		*ppos = k.req_pos;
	return ret;
}

ssize_t new_sync_write(file *f, const char __user *buf, size_t len, loff_t *ppos)
{
	kiocb k;
	iov_iter iter;
	init_sync_kiocb(&k, f);
	k.req_pos = ppos ? *ppos : 0;
	iov_iter_ubuf(&iter, ITER_SOURCE, (void __user *)buf, len);
	ssize_t ret = f->ops->write_iter(&k, &iter);
	if (ret > 0 && ppos)
		*ppos = k.req_pos;
	return ret;
}

void warn_unsupported(file *f, const char *op)
{
	static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
	if (__ratelimit(&rs))
		pr_warn("kernel %s not supported for file %pD4 (pid: %d comm: %.20s)\n", op, f,
			current->pid, current->comm);
}

} // namespace

ssize_t vfs_read(file *f, char __user *buf, size_t count, loff_t *pos)
{
	if (!(f->mode_bits & FILE_MODE_READ))
		return -EBADF;
	if (!(f->mode_bits & FILE_MODE_CAN_READ))
		return -EINVAL;
	if (unlikely(!user_range_ok(buf, count)))
		return -EFAULT;
	ssize_t ret = rw_verify_area(0, f, pos, count);
	if (ret)
		return ret;
	if (count > MAX_RW_COUNT)
		count = MAX_RW_COUNT;
	if (f->ops->read)
		ret = f->ops->read(f, buf, count, pos);
	else if (f->ops->read_iter)
		ret = new_sync_read(f, buf, count, pos);
	else
		ret = -EINVAL;
	if (ret > 0)
		fsnotify_file_read(f);
	return ret;
}

ssize_t vfs_write(file *f, const char __user *buf, size_t count, loff_t *pos)
{
	if (!(f->mode_bits & FILE_MODE_WRITE))
		return -EBADF;
	if (!(f->mode_bits & FILE_MODE_CAN_WRITE))
		return -EINVAL;
	if (unlikely(!user_range_ok(buf, count)))
		return -EFAULT;
	ssize_t ret = rw_verify_area(1, f, pos, count);
	if (ret)
		return ret;
	if (count > MAX_RW_COUNT)
		count = MAX_RW_COUNT;
	inode *ino = file_inode(f);
	bool reg = S_ISREG(ino->i_mode);
	if (reg)
		sb_start_write(ino->sb);
	if (f->ops->write)
		ret = f->ops->write(f, buf, count, pos);
	else if (f->ops->write_iter)
		ret = new_sync_write(f, buf, count, pos);
	else
		ret = -EINVAL;
	if (ret > 0)
		fsnotify_file_written(f);
	if (reg)
		sb_end_write(ino->sb);
	return ret;
}

ssize_t __kernel_read(file *f, void *buf, size_t count, loff_t *pos)
{
	if (WARN_ON_ONCE(!(f->mode_bits & FILE_MODE_READ)))
		return -EINVAL;
	if (!(f->mode_bits & FILE_MODE_CAN_READ))
		return -EINVAL;
	if (f->ops->read || !f->ops->read_iter) {
		warn_unsupported(f, "read");
		return -EINVAL;
	}
	kvec iov = {buf, min(count, MAX_RW_COUNT)};
	kiocb k;
	iov_iter iter;
	init_sync_kiocb(&k, f);
	k.req_pos = pos ? *pos : 0;
	iov_iter_kvec(&iter, ITER_DEST, &iov, 1, iov.iov_len);
	ssize_t ret = f->ops->read_iter(&k, &iter);
	if (ret > 0 && pos)
		*pos = k.req_pos;
	if (ret > 0)
		fsnotify_file_read(f);
	return ret;
}

ssize_t kernel_read(file *f, void *buf, size_t count, loff_t *pos)
{
	int err = rw_verify_area(0, f, pos, count);
	if (err)
		return err;
	return __kernel_read(f, buf, count, pos);
}

namespace {

ssize_t __kernel_write_iter(file *f, iov_iter *from, loff_t *pos)
{
	if (WARN_ON_ONCE(!(f->mode_bits & FILE_MODE_WRITE)))
		return -EBADF;
	if (!(f->mode_bits & FILE_MODE_CAN_WRITE))
		return -EINVAL;
	if (f->ops->write || !f->ops->write_iter) {
		warn_unsupported(f, "write");
		return -EINVAL;
	}
	kiocb k;
	init_sync_kiocb(&k, f);
	k.req_pos = pos ? *pos : 0;
	ssize_t ret = f->ops->write_iter(&k, from);
	if (ret > 0 && pos)
		*pos = k.req_pos;
	if (ret > 0)
		fsnotify_file_written(f);
	return ret;
}

} // namespace

ssize_t __kernel_write(file *f, const void *buf, size_t count, loff_t *pos)
{
	kvec iov = {(void *)buf, min(count, MAX_RW_COUNT)};
	iov_iter iter;
	iov_iter_kvec(&iter, ITER_SOURCE, &iov, 1, iov.iov_len);
	return __kernel_write_iter(f, &iter, pos);
}

ssize_t kernel_write(file *f, const void *buf, size_t count, loff_t *pos)
{
	int err = rw_verify_area(1, f, pos, count);
	if (err)
		return err;
	inode *ino = file_inode(f);
	bool reg = S_ISREG(ino->i_mode);
	if (reg)
		sb_start_write(ino->sb);
	ssize_t ret = __kernel_write(f, buf, count, pos);
	if (reg)
		sb_end_write(ino->sb);
	return ret;
}

// ---- Vectored transfers -------------------------------------------------------------------

namespace {

ssize_t do_iter_readv_writev(file *f, iov_iter *iter, loff_t *ppos, int type, int flags)
{
	kiocb k;
	init_sync_kiocb(&k, f);
	if (flags) {
		if (flags & ~PRW_ALL)
			return -EOPNOTSUPP;
		if ((flags & PRW_NOWAIT) && !(f->mode_bits & FILE_MODE_NOWAIT))
			return -EOPNOTSUPP;
		unsigned int kf = (unsigned int)flags;
		if (flags & PRW_NOWAIT)
			kf |= KIO_NOIO;
		if (flags & PRW_SYNC)
			kf |= KIO_DSYNC;
		k.req_flags |= kf;
	}
	k.req_pos = ppos ? *ppos : 0;
	ssize_t ret = type == ITER_SOURCE ? f->ops->write_iter(&k, iter) : f->ops->read_iter(&k, iter);
	if (ppos)
		*ppos = k.req_pos;
	return ret;
}

ssize_t do_loop_readv_writev(file *f, iov_iter *iter, loff_t *ppos, int type, int flags)
{
	if (flags & ~PRW_HIPRI)
		return -EOPNOTSUPP;
	ssize_t total = 0;
	while (iov_iter_count(iter)) {
		size_t seg = iov_iter_single_seg_count(iter);
		char __user *base = iter_is_ubuf(iter) ? (char __user *)iter->ubuf
						       : (char __user *)iter->iov->iov_base;
		base += iter->seg_offset;
		ssize_t n = type == ITER_SOURCE ? f->ops->write(f, base, seg, ppos)
						: f->ops->read(f, base, seg, ppos);
		if (n < 0) {
			if (!total)
				total = n;
			break;
		}
		total += n;
		if ((size_t)n != seg)
			break;
		iov_iter_advance(iter, (size_t)n);
	}
	return total;
}

namespace {

// A vectored transfer in either direction (ITER_DEST reads, ITER_SOURCE
// writes): the file's iterator method when it has one, else a loop of
// plain calls.
ssize_t do_iter_transfer(file *f, iov_iter *iter, loff_t *pos, int dir, int flags)
{
	const bool reading = dir == ITER_DEST;
	if (!(f->mode_bits & (reading ? FILE_MODE_READ : FILE_MODE_WRITE)))
		return -EBADF;
	if (!(f->mode_bits & (reading ? FILE_MODE_CAN_READ : FILE_MODE_CAN_WRITE)))
		return -EINVAL;
	size_t tot_len = iov_iter_count(iter);
	if (!tot_len)
		return 0;
	ssize_t ret = rw_verify_area(reading ? 0 : 1, f, pos, tot_len);
	if (ret < 0)
		return ret;
	if (reading ? f->ops->read_iter != nullptr : f->ops->write_iter != nullptr)
		return do_iter_readv_writev(f, iter, pos, dir, flags);
	return do_loop_readv_writev(f, iter, pos, dir, flags);
}

} // namespace

ssize_t do_iter_read(file *f, iov_iter *iter, loff_t *pos, int flags)
{
	return do_iter_transfer(f, iter, pos, ITER_DEST, flags);
}

ssize_t do_iter_write(file *f, iov_iter *iter, loff_t *pos, int flags)
{
	return do_iter_transfer(f, iter, pos, ITER_SOURCE, flags);
}

ssize_t vfs_readv(file *f, const iovec __user *vec, unsigned long vlen, loff_t *pos, int flags)
{
	iovec fast[UIO_FASTIOV];
	iovec *iov = fast;
	iov_iter iter;
	ssize_t ret = import_iovec(ITER_DEST, vec, (unsigned int)vlen, UIO_FASTIOV, &iov, &iter);
	if (ret >= 0) {
		ret = do_iter_read(f, &iter, pos, flags);
		if (iov != fast)
			kfree(iov);
	}
	return ret;
}

ssize_t vfs_writev(file *f, const iovec __user *vec, unsigned long vlen, loff_t *pos, int flags)
{
	iovec fast[UIO_FASTIOV];
	iovec *iov = fast;
	iov_iter iter;
	ssize_t ret = import_iovec(ITER_SOURCE, vec, (unsigned int)vlen, UIO_FASTIOV, &iov, &iter);
	if (ret >= 0) {
		inode *ino = file_inode(f);
		bool reg = S_ISREG(ino->i_mode);
		if (reg)
			sb_start_write(ino->sb);
		ret = do_iter_write(f, &iter, pos, flags);
		if (reg)
			sb_end_write(ino->sb);
		if (iov != fast)
			kfree(iov);
	}
	return ret;
}

} // namespace

ssize_t vfs_iter_read(file *f, iov_iter *iter, loff_t *ppos, int flags)
{
	if (!f->ops->read_iter)
		return -EINVAL;
	return do_iter_read(f, iter, ppos, flags);
}

ssize_t vfs_iter_write(file *f, iov_iter *iter, loff_t *ppos, int flags)
{
	if (!f->ops->write_iter)
		return -EINVAL;
	return do_iter_write(f, iter, ppos, flags);
}

// ---- Copies ---------------------------------------------------------------------------------

namespace {

// stand-in(fs): splice; a direct copy between two files goes through a
// kernel bounce buffer, a page at a time.
ssize_t copy_through_buffer(file *in, loff_t *in_pos, file *out, loff_t *out_pos, size_t len)
{
	constexpr size_t CHUNK = 4096;
	void *buf = kmalloc(CHUNK, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	ssize_t total = 0;
	while ((size_t)total < len) {
		size_t want = min(len - (size_t)total, CHUNK);
		loff_t rpos = *in_pos;
		ssize_t n = in->ops->read_iter ? __kernel_read(in, buf, want, &rpos) : -EINVAL;
		if (n <= 0) {
			if (!total)
				total = n;
			break;
		}
		loff_t wpos = *out_pos;
		ssize_t w = __kernel_write(out, buf, (size_t)n, &wpos);
		if (w <= 0) {
			if (!total)
				total = w;
			break;
		}
		*in_pos += w;
		*out_pos = wpos;
		total += w;
		if (w < n)
			break;
	}
	kfree(buf);
	return total;
}

long do_sendfile(int out_fd, int in_fd, loff_t *ppos, size_t count, loff_t max)
{
	fd_ref in_ref = fdget((unsigned int)in_fd);
	if (fd_empty(in_ref))
		return -EBADF;
	file *in = fd_file(in_ref);
	long ret = -EBADF;
	loff_t pos, out_pos;
	fd_ref out_ref = {};
	file *out;
	if (!(in->mode_bits & FILE_MODE_READ))
		goto fput_in;
	if (!ppos) {
		pos = in->position;
	} else {
		pos = *ppos;
		ret = -ESPIPE;
		if (!(in->mode_bits & FILE_MODE_PREAD))
			goto fput_in;
	}
	ret = rw_verify_area(0, in, &pos, count);
	if (ret < 0)
		goto fput_in;
	if (count > MAX_RW_COUNT)
		count = MAX_RW_COUNT;

	ret = -EBADF;
	out_ref = fdget((unsigned int)out_fd);
	if (fd_empty(out_ref))
		goto fput_in;
	out = fd_file(out_ref);
	if (!(out->mode_bits & FILE_MODE_WRITE))
		goto fput_out;
	out_pos = out->position;
	if (!max)
		max = min(file_inode(in)->sb->s_maxbytes, file_inode(out)->sb->s_maxbytes);
	if (unlikely(pos + (loff_t)count > max)) {
		ret = -EOVERFLOW;
		if (pos >= max)
			goto fput_out;
		count = (size_t)(max - pos);
	}
	ret = rw_verify_area(1, out, &out_pos, count);
	if (ret < 0)
		goto fput_out;
	{
		inode *oi = file_inode(out);
		sb_start_write(oi->sb);
		ret = copy_through_buffer(in, &pos, out, &out_pos, count);
		sb_end_write(oi->sb);
	}
	if (ret > 0) {
		out->position = out_pos;
		if (ppos)
			*ppos = pos;
		else
			in->position = pos;
	}
	if (pos > max)
		ret = -EOVERFLOW;
fput_out:
	fdput(out_ref);
fput_in:
	fdput(in_ref);
	return ret;
}

} // namespace

ssize_t vfs_copy_file_range(file *in, loff_t pos_in, file *out, loff_t pos_out, size_t len,
			    unsigned int flags)
{
	if (flags & ~1u)
		return -EINVAL;
	ssize_t ret = generic_file_rw_checks(in, out);
	if (ret)
		return ret;
	inode *ii = file_inode(in), *io = file_inode(out);
	if (!(flags & 1)) {
		if (out->ops->copy_file_range) {
			if (in->ops->copy_file_range != out->ops->copy_file_range)
				return -EXDEV;
		} else if (ii->sb != io->sb) {
			return -EXDEV;
		}
	}
	if (io->attr_flags & S_IMMUTABLE)
		return -EPERM;
	if ((ii->attr_flags | io->attr_flags) & S_SWAPFILE)
		return -ETXTBSY;
	loff_t end;
	if (__builtin_add_overflow(pos_in, (loff_t)len, &end) ||
	    __builtin_add_overflow(pos_out, (loff_t)len, &end))
		return -EOVERFLOW;
	loff_t size_in = READ_ONCE(ii->size);
	loff_t count = pos_in >= size_in ? 0 : min((loff_t)len, size_in - pos_in);
	int err = generic_write_check_limits(out, pos_out, &count);
	if (err)
		return err;
	if (ii == io && pos_in + count > pos_out && pos_out + count > pos_in)
		return -EINVAL;
	ret = rw_verify_area(0, in, &pos_in, (size_t)count);
	if (!ret)
		ret = rw_verify_area(1, out, &pos_out, (size_t)count);
	if (ret)
		return ret;
	if (!count)
		return 0;
	sb_start_write(io->sb);
	if (!(flags & 1) && out->ops->copy_file_range) {
		ret = out->ops->copy_file_range(in, pos_in, out, pos_out, (size_t)count, 0);
	} else {
		ret = 0;
		if (!(flags & 1) && in->ops->remap_file_range && ii->sb == io->sb)
			ret = in->ops->remap_file_range(in, pos_in, out, pos_out,
							min(count, (loff_t)MAX_RW_COUNT), 0x2);
		if (ret <= 0)
			ret = copy_through_buffer(in, &pos_in, out, &pos_out,
						  min((size_t)count, MAX_RW_COUNT));
	}
	sb_end_write(io->sb);
	return ret;
}

// ---- System calls -----------------------------------------------------------------------------

namespace {

loff_t pos_from(unsigned long lo, unsigned long hi) { return (loff_t)((u64)hi << 32 | lo); }

long ksys_read(unsigned int fd, char __user *buf, size_t count)
{
	fd_ref fr = fdget_pos(fd);
	if (fd_empty(fr))
		return -EBADF;
	file *f = fd_file(fr);
	loff_t pos, *ppos = file_ppos(f);
	if (ppos) {
		pos = *ppos;
		ppos = &pos;
	}
	ssize_t ret = vfs_read(f, buf, count, ppos);
	if (ret >= 0 && ppos)
		f->position = pos;
	fdput_pos(fr);
	return ret;
}

long ksys_write(unsigned int fd, const char __user *buf, size_t count)
{
	fd_ref fr = fdget_pos(fd);
	if (fd_empty(fr))
		return -EBADF;
	file *f = fd_file(fr);
	loff_t pos, *ppos = file_ppos(f);
	if (ppos) {
		pos = *ppos;
		ppos = &pos;
	}
	ssize_t ret = vfs_write(f, buf, count, ppos);
	if (ret >= 0 && ppos)
		f->position = pos;
	fdput_pos(fr);
	return ret;
}

long ksys_pread64(unsigned int fd, char __user *buf, size_t count, loff_t pos)
{
	if (pos < 0)
		return -EINVAL;
	fd_ref fr = fdget(fd);
	if (fd_empty(fr))
		return -EBADF;
	file *f = fd_file(fr);
	ssize_t ret = -ESPIPE;
	if (f->mode_bits & FILE_MODE_PREAD)
		ret = vfs_read(f, buf, count, &pos);
	fdput(fr);
	return ret;
}

long ksys_pwrite64(unsigned int fd, const char __user *buf, size_t count, loff_t pos)
{
	if (pos < 0)
		return -EINVAL;
	fd_ref fr = fdget(fd);
	if (fd_empty(fr))
		return -EBADF;
	file *f = fd_file(fr);
	ssize_t ret = -ESPIPE;
	if (f->mode_bits & FILE_MODE_PWRITE)
		ret = vfs_write(f, buf, count, &pos);
	fdput(fr);
	return ret;
}

long do_readv_writev(unsigned long fd, const iovec __user *vec, unsigned long vlen, int flags,
		     bool write)
{
	fd_ref fr = fdget_pos((unsigned int)fd);
	if (fd_empty(fr))
		return -EBADF;
	file *f = fd_file(fr);
	loff_t pos, *ppos = file_ppos(f);
	if (ppos) {
		pos = *ppos;
		ppos = &pos;
	}
	ssize_t ret = write ? vfs_writev(f, vec, vlen, ppos, flags) : vfs_readv(f, vec, vlen, ppos, flags);
	if (ret >= 0 && ppos)
		f->position = pos;
	fdput_pos(fr);
	return ret;
}

long do_preadv_pwritev(unsigned long fd, const iovec __user *vec, unsigned long vlen, loff_t pos,
		       int flags, bool write)
{
	if (pos < 0)
		return -EINVAL;
	fd_ref fr = fdget((unsigned int)fd);
	if (fd_empty(fr))
		return -EBADF;
	file *f = fd_file(fr);
	ssize_t ret = -ESPIPE;
	if (f->mode_bits & (write ? FILE_MODE_PWRITE : FILE_MODE_PREAD))
		ret = write ? vfs_writev(f, vec, vlen, &pos, flags) : vfs_readv(f, vec, vlen, &pos, flags);
	fdput(fr);
	return ret;
}

const iovec __user *uvec(unsigned long v) { return (const iovec __user *)v; }

} // namespace

long __ia32_sys_read(entry_register_frame *regs)
{
	return ksys_read((unsigned int)regs->bx, (char __user *)regs->cx, regs->dx);
}

long __ia32_sys_write(entry_register_frame *regs)
{
	return ksys_write((unsigned int)regs->bx, (const char __user *)regs->cx, regs->dx);
}

long __ia32_sys_pread64(entry_register_frame *regs)
{
	return ksys_pread64((unsigned int)regs->bx, (char __user *)regs->cx, regs->dx,
			    pos_from(regs->si, regs->di));
}

long __ia32_sys_pwrite64(entry_register_frame *regs)
{
	return ksys_pwrite64((unsigned int)regs->bx, (const char __user *)regs->cx, regs->dx,
			     pos_from(regs->si, regs->di));
}

long __ia32_sys_readv(entry_register_frame *regs)
{
	return do_readv_writev(regs->bx, uvec(regs->cx), regs->dx, 0, false);
}

long __ia32_sys_writev(entry_register_frame *regs)
{
	return do_readv_writev(regs->bx, uvec(regs->cx), regs->dx, 0, true);
}

long __ia32_sys_preadv(entry_register_frame *regs)
{
	return do_preadv_pwritev(regs->bx, uvec(regs->cx), regs->dx, pos_from(regs->si, regs->di), 0,
				 false);
}

long __ia32_sys_pwritev(entry_register_frame *regs)
{
	return do_preadv_pwritev(regs->bx, uvec(regs->cx), regs->dx, pos_from(regs->si, regs->di), 0,
				 true);
}

long __ia32_sys_preadv2(entry_register_frame *regs)
{
	loff_t pos = pos_from(regs->si, regs->di);
	if (pos == -1)
		return do_readv_writev(regs->bx, uvec(regs->cx), regs->dx, (int)regs->bp, false);
	return do_preadv_pwritev(regs->bx, uvec(regs->cx), regs->dx, pos, (int)regs->bp, false);
}

long __ia32_sys_pwritev2(entry_register_frame *regs)
{
	loff_t pos = pos_from(regs->si, regs->di);
	if (pos == -1)
		return do_readv_writev(regs->bx, uvec(regs->cx), regs->dx, (int)regs->bp, true);
	return do_preadv_pwritev(regs->bx, uvec(regs->cx), regs->dx, pos, (int)regs->bp, true);
}

long __ia32_sys_lseek(entry_register_frame *regs)
{
	int whence = (int)regs->dx;
	if ((unsigned int)whence > SEEK_MAX)
		return -EINVAL;
	fd_ref fr = fdget_pos((unsigned int)regs->bx);
	if (fd_empty(fr))
		return -EBADF;
	loff_t res = vfs_llseek(fd_file(fr), (loff_t)(long)regs->cx, whence);
	fdput_pos(fr);
	if (res >= 0 && res != (loff_t)(long)res)
		return -EOVERFLOW;
	return (long)res;
}

// llseek passes the high half of the offset first.
long __ia32_sys_llseek(entry_register_frame *regs)
{
	unsigned int whence = (unsigned int)regs->di;
	if (whence > SEEK_MAX)
		return -EINVAL;
	fd_ref fr = fdget_pos((unsigned int)regs->bx);
	if (fd_empty(fr))
		return -EBADF;
	loff_t offset = pos_from(regs->dx, regs->cx);
	loff_t res = vfs_llseek(fd_file(fr), offset, (int)whence);
	long ret = (long)res;
	if (res >= 0) {
		ret = 0;
		if (copy_to_user((loff_t __user *)regs->si, &res, sizeof(res)))
			ret = -EFAULT;
	}
	fdput_pos(fr);
	return ret;
}

long __ia32_sys_sendfile(entry_register_frame *regs)
{
	s32 __user *offset = (s32 __user *)regs->dx;
	if (offset) {
		s32 off;
		if (get_user(off, offset))
			return -EFAULT;
		loff_t pos = off;
		long ret = do_sendfile((int)regs->bx, (int)regs->cx, &pos, regs->si, 0x7fffffff);
		if (put_user((s32)pos, offset))
			return -EFAULT;
		return ret;
	}
	return do_sendfile((int)regs->bx, (int)regs->cx, nullptr, regs->si, 0);
}

long __ia32_sys_sendfile64(entry_register_frame *regs)
{
	loff_t __user *offset = (loff_t __user *)regs->dx;
	if (offset) {
		loff_t pos;
		if (copy_from_user(&pos, offset, sizeof(pos)))
			return -EFAULT;
		long ret = do_sendfile((int)regs->bx, (int)regs->cx, &pos, regs->si, 0);
		if (copy_to_user(offset, &pos, sizeof(pos)))
			return -EFAULT;
		return ret;
	}
	return do_sendfile((int)regs->bx, (int)regs->cx, nullptr, regs->si, 0);
}

long __ia32_sys_copy_file_range(entry_register_frame *regs)
{
	loff_t __user *off_in = (loff_t __user *)regs->cx;
	loff_t __user *off_out = (loff_t __user *)regs->si;
	size_t len = regs->di;
	unsigned int flags = (unsigned int)regs->bp;
	fd_ref in_ref = fdget((unsigned int)regs->bx);
	if (fd_empty(in_ref))
		return -EBADF;
	long ret = -EBADF;
	fd_ref out_ref = fdget((unsigned int)regs->dx);
	if (!fd_empty(out_ref)) {
		file *in = fd_file(in_ref), *out = fd_file(out_ref);
		loff_t pos_in = in->position, pos_out = out->position;
		ret = -EFAULT;
		if ((off_in && copy_from_user(&pos_in, off_in, sizeof(pos_in))) ||
		    (off_out && copy_from_user(&pos_out, off_out, sizeof(pos_out))))
			goto out;
		ret = -EINVAL;
		if (flags)
			goto out;
		ret = vfs_copy_file_range(in, pos_in, out, pos_out, len, 0);
		if (ret > 0) {
			pos_in += ret;
			pos_out += ret;
			if (off_in) {
				if (copy_to_user(off_in, &pos_in, sizeof(pos_in)))
					ret = -EFAULT;
			} else {
				in->position = pos_in;
			}
			if (off_out) {
				if (copy_to_user(off_out, &pos_out, sizeof(pos_out)))
					ret = -EFAULT;
			} else {
				out->position = pos_out;
			}
		}
out:
		fdput(out_ref);
	}
	fdput(in_ref);
	return ret;
}
