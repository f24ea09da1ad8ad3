// Directory reading: the generic loop over a directory's entries and the
// three record layouts of readdir, getdents and getdents64.
#include "internal.h"
#include <omvek/fsnotify.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/fdtable.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/kernel.h>
#include <omvek/namei.h>
#include <omvek/rwsem.h>
#include <omvek/sched.h>
#include <omvek/string.h>
#include <omvek/syscalls.h>
#include <omvek/uaccess.h>
#include <asm/ptrace.h>

int iterate_dir(file *f, dir_reader *ctx)
{
	inode *ino = file_inode(f);
	if (!f->ops->iterate_shared)
		return -ENOTDIR;
	int res = down_read_killable(&ino->i_rwsem);
	if (res)
		return res;
	res = -ENOENT;
	if (!(ino->attr_flags & S_DEAD)) {
		ctx->pos = f->position;
		res = f->ops->iterate_shared(f, ctx);
		f->position = ctx->pos;
		fsnotify_file_read(f);
		// stand-in(fs): the access time comes with timestamps.
	}
	up_read(&ino->i_rwsem);
	return res;
}

int verify_dirent_name(const char *name, int len)
{
	if (len <= 0 || len >= PATH_MAX)
		return -EIO;
	if (memchr(name, '/', (size_t)len))
		return -EIO;
	return 0;
}

namespace {

constexpr unsigned long USER_TOP = 0xc0000000ul;

bool user_ok(unsigned long a, size_t n) { return n <= USER_TOP && a <= USER_TOP - n; }

// The old one-entry layout.
struct old_dir_record {
	u32 d_ino;
	u32 d_offset;
	u16 d_namlen;
	char d_name[1];
} __attribute__((packed));
static_assert(offsetof(old_dir_record, d_name) == 10);

struct dir_record {
	u32 d_ino;
	u32 d_off;
	u16 d_reclen;
	char d_name[1];
} __attribute__((packed));
static_assert(offsetof(dir_record, d_name) == 10);

struct dir_record64 {
	u64 d_ino;
	s64 d_off;
	u16 d_reclen;
	u8 d_type;
	char d_name[1];
} __attribute__((packed));
static_assert(offsetof(dir_record64, d_name) == 19);

struct readdir_state {
	dir_reader ctx;
	unsigned long dirent;
	int result;
};

struct getdents_state {
	dir_reader ctx;
	unsigned long current_dir;
	int prev_reclen;
	int count;
	int error;
};

bool put(unsigned long a, const void *src, size_t n) { return !copy_to_user((void __user *)a, src, n); }

bool fillonedir(dir_reader *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned int)
{
	auto *buf = container_of(ctx, readdir_state, ctx);
	if (buf->result)
		return false;
	buf->result = verify_dirent_name(name, namlen);
	if (buf->result < 0)
		return false;
	if (ino > 0xffffffffull) {
		buf->result = -EOVERFLOW;
		return false;
	}
	buf->result++;
	unsigned long d = buf->dirent;
	u32 ino32 = (u32)ino, off32 = (u32)offset;
	u16 len16 = (u16)namlen;
	char nul = 0;
	if (!user_ok(d, 10 + (size_t)namlen + 1) || !put(d, &ino32, 4) || !put(d + 4, &off32, 4) ||
	    !put(d + 8, &len16, 2) || !put(d + 10, name, (size_t)namlen) ||
	    !put(d + 10 + (unsigned long)namlen, &nul, 1)) {
		buf->result = -EFAULT;
		return false;
	}
	return true;
}

template <bool wide>
bool filldir_common(dir_reader *ctx, const char *name, int namlen, loff_t offset, u64 ino,
		    unsigned int d_type)
{
	auto *buf = container_of(ctx, getdents_state, ctx);
	int reclen = wide ? (int)ALIGN(19u + (unsigned int)namlen + 1, 8u)
			  : (int)ALIGN(10u + (unsigned int)namlen + 2, 4u);
	int prev_reclen;
	buf->error = verify_dirent_name(name, namlen);
	if (unlikely(buf->error))
		return false;
	buf->error = -EINVAL;
	if (reclen > buf->count)
		return false;
	if (!wide && ino > 0xffffffffull) {
		buf->error = -EOVERFLOW;
		return false;
	}
	prev_reclen = buf->prev_reclen;
	if (prev_reclen && signal_pending(current))
		return false;
	unsigned long dirent = buf->current_dir;
	unsigned long prev = dirent - (unsigned long)prev_reclen;
	if (!user_ok(prev, (size_t)(reclen + prev_reclen)))
		goto efault;
	if (wide) {
		s64 off = offset;
		u64 ino64 = ino;
		u16 rl = (u16)reclen;
		u8 type = (u8)d_type;
		char nul = 0;
		if (!put(prev + 8, &off, 8) || !put(dirent, &ino64, 8) || !put(dirent + 16, &rl, 2) ||
		    !put(dirent + 18, &type, 1) || !put(dirent + 19, name, (size_t)namlen) ||
		    !put(dirent + 19 + (unsigned long)namlen, &nul, 1))
			goto efault;
	} else {
		u32 off = (u32)offset, ino32 = (u32)ino;
		u16 rl = (u16)reclen;
		u8 type = (u8)d_type;
		char nul = 0;
		if (!put(prev + 4, &off, 4) || !put(dirent, &ino32, 4) || !put(dirent + 8, &rl, 2) ||
		    !put(dirent + (unsigned long)reclen - 1, &type, 1) ||
		    !put(dirent + 10, name, (size_t)namlen) ||
		    !put(dirent + 10 + (unsigned long)namlen, &nul, 1))
			goto efault;
	}
	buf->prev_reclen = reclen;
	buf->current_dir = dirent + (unsigned long)reclen;
	buf->count -= reclen;
	return true;
efault:
	buf->error = -EFAULT;
	return false;
}

bool filldir(dir_reader *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned int t)
{
	return filldir_common<false>(ctx, name, namlen, offset, ino, t);
}

bool filldir64(dir_reader *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned int t)
{
	return filldir_common<true>(ctx, name, namlen, offset, ino, t);
}

template <bool wide>
long do_getdents(unsigned int fd, unsigned long dirent, unsigned int count)
{
	fd_ref f = fdget_pos(fd);
	if (fd_empty(f))
		return -EBADF;
	getdents_state buf = {};
	buf.ctx.emit = wide ? filldir64 : filldir;
	buf.current_dir = dirent;
	int initial = (int)min(count, (unsigned int)MAX_RW_COUNT);
	buf.count = initial;
	buf.error = 0;
	long error = iterate_dir(fd_file(f), &buf.ctx);
	if (error >= 0)
		error = buf.error;
	if (buf.prev_reclen) {
		unsigned long last = buf.current_dir - (unsigned long)buf.prev_reclen;
		bool ok;
		if (wide) {
			s64 d_off = buf.ctx.pos;
			ok = put(last + 8, &d_off, 8);
		} else {
			u32 d_off = (u32)buf.ctx.pos;
			ok = put(last + 4, &d_off, 4);
		}
		error = ok ? (long)(initial - buf.count) : -EFAULT;
	}
	fdput_pos(f);
	return error;
}

} // namespace

long __ia32_sys_readdir(entry_register_frame *regs)
{
	fd_ref f = fdget_pos((unsigned int)regs->bx);
	if (fd_empty(f))
		return -EBADF;
	readdir_state buf = {};
	buf.ctx.emit = fillonedir;
	buf.dirent = regs->cx;
	long error = iterate_dir(fd_file(f), &buf.ctx);
	if (buf.result)
		error = buf.result;
	fdput_pos(f);
	return error;
}

long __ia32_sys_getdents(entry_register_frame *regs)
{
	return do_getdents<false>((unsigned int)regs->bx, regs->cx, (unsigned int)regs->dx);
}

long __ia32_sys_getdents64(entry_register_frame *regs)
{
	return do_getdents<true>((unsigned int)regs->bx, regs->cx, (unsigned int)regs->dx);
}
