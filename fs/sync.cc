// The sync family: push dirty data and metadata of everything, of one
// file system, of one file or of a byte range of one file to storage.
//
// stand-in(block): a file system's own device is not flushed by syncfs
// until super blocks hold their block device; laptop mode is never on.
#include <omvek/writeback.h>
#include <omvek/blkdev.h>
#include <omvek/dcache.h>
#include <omvek/errno.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/pagemap.h>
#include <omvek/printk.h>
#include <omvek/rwsem.h>
#include <omvek/slab.h>
#include <omvek/syscalls.h>
#include <omvek/workqueue.h>
#include <asm/ptrace.h>

// The page cache of a 32-bit index with 4096-byte pages ends here.
constexpr loff_t SYNC_RANGE_LIMIT = 1ll << 44;
constexpr loff_t LLONG_MAX_OFF = 0x7fffffffffffffffll;

int sync_filesystem(superblock *sb)
{
	WARN_ON(!rwsem_is_locked(&sb->s_umount));
	if (sb_rdonly(sb))
		return 0;

	writeback_inodes_sb(sb, REASON_SYNC);
	if (sb->s_ops && sb->s_ops->sync_fs) {
		int ret = sb->s_ops->sync_fs(sb, 0);
		if (ret)
			return ret;
	}
	sync_inodes_sb(sb);
	if (sb->s_ops && sb->s_ops->sync_fs) {
		int ret = sb->s_ops->sync_fs(sb, 1);
		if (ret)
			return ret;
	}
	return 0;
}

static void sync_inodes_one_sb(superblock *sb, void *)
{
	if (!sb_rdonly(sb))
		sync_inodes_sb(sb);
}

static void sync_fs_one_sb(superblock *sb, void *arg)
{
	if (!sb_rdonly(sb) && !(sb->s_iflags & SB_I_SKIP_SYNC) && sb->s_ops && sb->s_ops->sync_fs)
		(void)sb->s_ops->sync_fs(sb, *(int *)arg);
}

void ksys_sync(void)
{
	int nowait = 0, wait = 1;
	wakeup_flusher_threads(REASON_SYNC);
	iterate_supers(sync_inodes_one_sb, nullptr);
	iterate_supers(sync_fs_one_sb, &nowait);
	iterate_supers(sync_fs_one_sb, &wait);
	sync_bdevs(false);
	sync_bdevs(true);
}

long __ia32_sys_sync(entry_register_frame *)
{
	ksys_sync();
	return 0;
}

static void do_sync_work(work_struct *work)
{
	int nowait = 0;
	// The second round catches what was locked during the first.
	for (int round = 0; round < 2; round++) {
		iterate_supers(sync_inodes_one_sb, &nowait);
		iterate_supers(sync_fs_one_sb, &nowait);
	}
	printk("Emergency Sync complete\n");
	kfree(work);
}

void emergency_sync(void)
{
	work_struct *work = (work_struct *)kmalloc(sizeof(*work), GFP_ATOMIC);
	if (work) {
		INIT_WORK(work, do_sync_work);
		schedule_work(work);
	}
}

long __ia32_sys_syncfs(entry_register_frame *regs)
{
	fd_ref f = fdget((unsigned int)regs->bx);
	if (fd_empty(f))
		return -EBADF;
	file *filp = fd_file(f);
	superblock *sb = filp->path.dentry->super;

	down_read(&sb->s_umount);
	int ret = sync_filesystem(sb);
	up_read(&sb->s_umount);

	int ret2;
	{
		spin_lock_guard g(&filp->state_lock);
		ret2 = errseq_check_and_advance(&sb->s_error_seq, &filp->sb_err_seen);
	}
	fdput(f);
	return ret ? ret : ret2;
}

int vfs_fsync_range(file *f, loff_t start, loff_t end, int datasync)
{
	inode *ino = f->mapping ? f->mapping->owner_inode : file_inode(f);
	if (!f->ops || !f->ops->fsync)
		return -EINVAL;
	if (!datasync && ino && (ino->state & I_DIRTY_TIME))
		mark_inode_dirty_sync(ino);
	return f->ops->fsync(f, start, end, datasync);
}

int vfs_fsync(file *f, int datasync)
{
	return vfs_fsync_range(f, 0, LLONG_MAX_OFF, datasync);
}

static long do_fsync(unsigned int fd, int datasync)
{
	fd_ref f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	int ret = vfs_fsync(fd_file(f), datasync);
	fdput(f);
	return ret;
}

long __ia32_sys_fsync(entry_register_frame *regs)
{
	return do_fsync((unsigned int)regs->bx, 0);
}

long __ia32_sys_fdatasync(entry_register_frame *regs)
{
	return do_fsync((unsigned int)regs->bx, 1);
}

int sync_file_range(file *f, loff_t offset, loff_t nbytes, unsigned int flags)
{
	int ret;
	loff_t endbyte;

	if (flags & ~(SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER))
		return -EINVAL;
	if (offset < 0)
		return -EINVAL;
	if (__builtin_add_overflow(offset, nbytes, &endbyte) || endbyte < 0)
		return -EINVAL;
	if (offset >= SYNC_RANGE_LIMIT)
		return 0;
	if (nbytes == 0 || endbyte >= SYNC_RANGE_LIMIT)
		endbyte = LLONG_MAX_OFF;
	else
		endbyte--; // inclusive

	umode_t mode = file_inode(f)->i_mode;
	if (!S_ISREG(mode) && !S_ISDIR(mode) && !S_ISBLK(mode) && !S_ISLNK(mode))
		return -ESPIPE;

	address_space *mapping = f->mapping;
	ret = 0;
	if (flags & SYNC_FILE_RANGE_WAIT_BEFORE) {
		ret = file_fdatawait_range(f, offset, endbyte);
		if (ret < 0)
			return ret;
	}
	if (flags & SYNC_FILE_RANGE_WRITE) {
		writeback_sync_modes mode_w = WRITEBACK_ASYNC;
		if ((flags & SYNC_FILE_RANGE_WRITE_AND_WAIT) == SYNC_FILE_RANGE_WRITE_AND_WAIT)
			mode_w = WRITEBACK_INTEGRITY;
		ret = __filemap_fdatawrite_range(mapping, offset, endbyte, mode_w);
		if (ret < 0)
			return ret;
	}
	if (flags & SYNC_FILE_RANGE_WAIT_AFTER)
		ret = file_fdatawait_range(f, offset, endbyte);
	return ret;
}

int ksys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags)
{
	fd_ref f = fdget((unsigned int)fd);
	if (fd_empty(f))
		return -EBADF;
	int ret = sync_file_range(fd_file(f), offset, nbytes, flags);
	fdput(f);
	return ret;
}

long __ia32_sys_ia32_sync_file_range(entry_register_frame *regs)
{
	loff_t offset = (loff_t)((u64)regs->dx << 32 | regs->cx);
	loff_t nbytes = (loff_t)((u64)regs->di << 32 | regs->si);
	return ksys_sync_file_range((int)regs->bx, offset, nbytes, (unsigned int)regs->bp);
}
