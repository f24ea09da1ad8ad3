// Character major 1, "mem": one open routine picks the node's operations by
// minor number from a fixed table. There is deliberately no /dev/mem or
// /dev/kmem: minors 1 and 2 stay empty rows.
//
// The terminal core is started by its own initialisation call instead of
// from here.
#include <omvek/capability.h>
#include <omvek/cdev.h>
#include <omvek/device.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/mm.h>
#include <omvek/mman.h>
#include <omvek/pipe_fs_i.h>
#include <omvek/printk.h>
#include <omvek/random.h>
#include <omvek/sched.h>
#include <omvek/splice.h>
#include <omvek/syslog.h>
#include <omvek/uaccess.h>
#include <omvek/uio.h>
#include <omvek/usercopy.h>
#include <asm/io.h>

namespace {

constexpr unsigned int mem_major = 1;

// ---- null ------------------------------------------------------------------

ssize_t read_null(file *, char *, size_t, loff_t *)
{
	return 0;
}

ssize_t write_null(file *, const char *, size_t count, loff_t *)
{
	return (ssize_t)count;
}

ssize_t read_iter_null(kiocb *, iov_iter *)
{
	return 0;
}

ssize_t write_iter_null(kiocb *, iov_iter *from)
{
	size_t count = iov_iter_count(from);
	iov_iter_advance(from, count);
	return (ssize_t)count;
}

int pipe_to_null(pipe_info *, pipe_buf *buf, splice_request *)
{
	return (int)buf->len;
}

ssize_t splice_write_null(pipe_info *pipe, file *out, loff_t *ppos, size_t len, unsigned int flags)
{
	return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_null);
}

int uring_cmd_null(void *, unsigned int)
{
	return 0;
}

// Nothing to seek in: every seek lands at 0.
loff_t null_lseek(file *filp, loff_t, int)
{
	filp->position = 0;
	return 0;
}

// ---- zero and full ---------------------------------------------------------

ssize_t read_iter_zero(kiocb *iocb, iov_iter *iter)
{
	size_t written = 0;

	while (iov_iter_count(iter)) {
		size_t chunk = iov_iter_count(iter), n;
		if (chunk > PAGE_SIZE)
			chunk = PAGE_SIZE;
		n = iov_iter_zero(chunk, iter);
		if (!n && iov_iter_count(iter))
			return written ? (ssize_t)written : -EFAULT;
		written += n;
		// Large reads stay interruptible and do not hog the processor.
		if (signal_pending(current))
			return written ? (ssize_t)written : -ERESTARTSYS;
		if (!need_resched())
			continue;
		if (iocb->req_flags & KIO_NOWAIT)
			return written ? (ssize_t)written : -EAGAIN;
		cond_resched();
	}
	return (ssize_t)written;
}

ssize_t read_zero(file *, char *buf, size_t count, loff_t *)
{
	size_t cleared = 0;

	while (count) {
		size_t chunk = count < PAGE_SIZE ? count : PAGE_SIZE;
		size_t left = clear_user(buf + cleared, chunk);
		if (left) {
			cleared += chunk - left;
			if (!cleared)
				return -EFAULT;
			break;
		}
		cleared += chunk;
		count -= chunk;
		if (signal_pending(current))
			break;
		cond_resched();
	}
	return (ssize_t)cleared;
}

int mmap_zero(file *, vm_area_struct *vma)
{
	if (vma->region_flags & REGION_SHARED) {
		// stand-in(mm): shmem_zero_setup; a shared mapping of zero has no
		// shared-memory object behind it yet, as for shared anonymous
		// mappings.
		vma->ops = &empty_region_ops;
		return 0;
	}
	// A private mapping of zeros is simply anonymous memory.
	vma->ops = nullptr;
	return 0;
}

ssize_t write_full(file *, const char *, size_t, loff_t *)
{
	return -ENOSPC;
}

// ---- port ------------------------------------------------------------------

constexpr loff_t port_limit = 65536;

int open_port(inode *, file *)
{
	return capable(CAP_SYS_RAWIO) ? 0 : -EPERM;
}

ssize_t read_port(file *, char *buf, size_t count, loff_t *ppos)
{
	loff_t i = *ppos;
	char *tmp = buf;

	if (!access_ok(buf, count))
		return -EFAULT;
	while (count-- > 0 && i < port_limit) {
		if (__put_user((char)inb((u16)i), tmp) < 0)
			return -EFAULT;
		i++;
		tmp++;
	}
	*ppos = i;
	return tmp - buf;
}

ssize_t write_port(file *, const char *buf, size_t count, loff_t *ppos)
{
	loff_t i = *ppos;
	const char *tmp = buf;

	if (!access_ok(buf, count))
		return -EFAULT;
	while (count-- > 0 && i < port_limit) {
		char c;
		if (__get_user(c, tmp)) {
			if (tmp > buf)
				break;
			return -EFAULT;
		}
		outb((u8)c, (u16)i);
		i++;
		tmp++;
	}
	*ppos = i;
	return tmp - buf;
}

// Positions near 2^64 would read as negative error returns: refused.
loff_t memory_lseek(file *filp, loff_t offset, int orig)
{
	loff_t ret;

	inode_lock(file_inode(filp));
	switch (orig) {
	case 1:	// from the current position
		offset += filp->position;
		[[fallthrough]];
	case 0:	// absolute
		if ((unsigned long long)offset >= -(unsigned long long)MAX_ERRNO) {
			ret = -EOVERFLOW;
			break;
		}
		filp->position = offset;
		ret = filp->position;
		break;
	default:
		ret = -EINVAL;
	}
	inode_unlock(file_inode(filp));
	return ret;
}

const file_ops_table null_fops = {
	.llseek = null_lseek,
	.read = read_null,
	.write = write_null,
	.read_iter = read_iter_null,
	.write_iter = write_iter_null,
	.splice_write = splice_write_null,
	.uring_cmd = uring_cmd_null,
};

const file_ops_table zero_fops = {
	.llseek = null_lseek,
	.read = read_zero,
	.write = write_null,
	.read_iter = read_iter_zero,
	.write_iter = write_iter_null,
	.mmap = mmap_zero,
};

const file_ops_table full_fops = {
	.llseek = null_lseek,
	.write = write_full,
	.read_iter = read_iter_zero,
};

const file_ops_table port_fops = {
	.llseek = memory_lseek,
	.read = read_port,
	.write = write_port,
	.open = open_port,
};

// One row: the node's name, its operations, the open-mode bits every file
// of it gets, and the permission mode of its node (0: the default).
struct memdev_entry {
	const char *name;
	const file_ops_table *fops;
	unsigned int fmode;
	umode_t mode;
};

constexpr memdev_entry empty_row = {nullptr, nullptr, 0, 0};
constexpr memdev_entry devlist[12] = {
	empty_row,
	empty_row,	// no /dev/mem
	empty_row,	// no /dev/kmem
	{"null", &null_fops, FILE_MODE_NOWAIT, 0666},
	{"port", &port_fops, 0, 0},
	{"zero", &zero_fops, FILE_MODE_NOWAIT, 0666},
	empty_row,
	{"full", &full_fops, 0, 0666},
	{"random", &random_fops, FILE_MODE_NOWAIT, 0666},
	{"urandom", &urandom_fops, FILE_MODE_NOWAIT, 0666},
	empty_row,
	{"kmsg", &devkmsg_file_ops, 0, 0644},
};

} // namespace

static int memory_open(inode *ino, file *filp)
{
	unsigned int minor = MINOR(ino->rdev);

	if (minor >= ARRAY_SIZE(devlist) || !devlist[minor].fops)
		return -ENXIO;
	const memdev_entry &dev = devlist[minor];
	filp->ops = dev.fops;
	filp->mode_bits |= dev.fmode;
	if (dev.fops->open)
		return dev.fops->open(ino, filp);
	return 0;
}

static const file_ops_table memory_fops = {
	.llseek = noop_llseek,
	.open = memory_open,
};

// The node's mode from the row; the name stays.
static char *mem_devnode(const device *dev, umode_t *mode)
{
	if (mode && devlist[MINOR(dev->devt)].mode)
		*mode = devlist[MINOR(dev->devt)].mode;
	return nullptr;
}

static const device_class mem_class = {
	.name = "mem",
	.devnode = mem_devnode,
};

static int __init chr_dev_init(void)
{
	if (__register_chrdev(mem_major, 0, 256, "mem", &memory_fops))
		printk("unable to get major %d for memory devs\n", mem_major);
	int err = class_register(&mem_class);
	if (err)
		return err;
	for (unsigned int minor = 1; minor < ARRAY_SIZE(devlist); minor++) {
		if (!devlist[minor].name)
			continue;
		// A node that cannot be made leaves the others usable.
		(void)device_create(&mem_class, nullptr, MKDEV(mem_major, minor), nullptr, "%s", devlist[minor].name);
	}
	return 0;
}
fs_initcall(chr_dev_init);
