// In-kernel tests of the sync family on a file of the boot root: what
// fsync does with lazily dirtied timestamps, files that cannot be synced
// and the range call's file-type rule.
#include <omvek/ktest.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/init_syscalls.h>
#include <omvek/syscalls.h>
#include <asm/ptrace.h>
#include <omvek/writeback.h>

namespace {

const char test_path[] = "/wback_sync_test";

// An open scratch file, removed afterwards.
struct scratch_file {
	file *f;
	scratch_file() : f(filp_open(test_path, O_CREAT | O_RDWR | O_TRUNC, 0644)) {}
	~scratch_file()
	{
		if (!IS_ERR(f))
			(void)filp_close(f, nullptr);
		(void)init_unlink(test_path);
	}
};

// fdatasync leaves timestamp-only dirtiness alone; fsync turns it into a
// metadata write first.
void fsync_turns_dirty_time_into_sync(ktest *t)
{
	scratch_file s;
	KASSERT_TRUE(t, !IS_ERR(s.f));
	inode *ino = file_inode(s.f);
	__mark_inode_dirty(ino, (int)I_DIRTY_TIME);
	KEXPECT_EQ(t, ino->state & I_DIRTY_ALL, I_DIRTY_TIME);
	KEXPECT_EQ(t, vfs_fsync(s.f, 1), 0);
	KEXPECT_EQ(t, ino->state & I_DIRTY_ALL, I_DIRTY_TIME);
	KEXPECT_EQ(t, vfs_fsync(s.f, 0), 0);
	KEXPECT_EQ(t, ino->state & I_DIRTY_ALL, I_DIRTY_SYNC);
	spin_lock(&ino->state_lock);
	ino->state &= ~I_DIRTY_ALL;
	spin_unlock(&ino->state_lock);
}

// A file whose operations have no fsync slot cannot be synced; only
// regular files, directories, block devices and links take a range sync.
void unsyncable_files(ktest *t)
{
	scratch_file s;
	KASSERT_TRUE(t, !IS_ERR(s.f));
	static const file_ops_table no_fsync = {};
	const file_ops_table *saved_ops = s.f->ops;
	s.f->ops = &no_fsync;
	KEXPECT_EQ(t, vfs_fsync(s.f, 0), -EINVAL);
	KEXPECT_EQ(t, vfs_fsync_range(s.f, 0, 10, 1), -EINVAL);
	s.f->ops = saved_ops;

	struct row {
		umode_t type;
		int want;
	};
	static const row rows[] = {
		{S_IFREG, 0}, {S_IFDIR, 0}, {S_IFLNK, 0},	      {S_IFBLK, 0},
		{S_IFIFO, -ESPIPE}, {S_IFCHR, -ESPIPE}, {S_IFSOCK, -ESPIPE},
	};
	inode *ino = file_inode(s.f);
	umode_t saved_mode = ino->i_mode;
	for (const row &r : rows) {
		ino->i_mode = (umode_t)(r.type | 0644);
		KEXPECT_EQ(t, sync_file_range(s.f, 0, 4096, SYNC_FILE_RANGE_WRITE), r.want);
	}
	ino->i_mode = saved_mode;
	// The flag and range checks come before the type rule.
	ino->i_mode = S_IFIFO | 0644;
	KEXPECT_EQ(t, sync_file_range(s.f, 0, 1, 0x8), -EINVAL);
	KEXPECT_EQ(t, sync_file_range(s.f, 1ll << 44, 1, SYNC_FILE_RANGE_WRITE), 0);
	ino->i_mode = saved_mode;
}

// syncfs reports a write-back error of the file system once per open file:
// the error recorded after the file was opened, then 0.
void syncfs_reports_error_once(ktest *t)
{
	scratch_file s;
	KASSERT_TRUE(t, !IS_ERR(s.f));
	superblock *sb = file_inode(s.f)->sb;
	int fd = get_unused_fd_flags(0);
	KASSERT_TRUE(t, fd >= 0);
	fd_install((unsigned int)fd, get_file(s.f));
	entry_register_frame regs = {};
	regs.bx = (unsigned long)fd;

	KEXPECT_EQ(t, __ia32_sys_syncfs(&regs), 0);
	errseq_t saved = sb->s_error_seq;
	(void)errseq_set(&sb->s_error_seq, -EIO);
	KEXPECT_EQ(t, __ia32_sys_syncfs(&regs), -EIO);
	KEXPECT_EQ(t, __ia32_sys_syncfs(&regs), 0);
	sb->s_error_seq = saved;

	KEXPECT_EQ(t, close_fd((unsigned int)fd), 0);
	KEXPECT_EQ(t, __ia32_sys_syncfs(&regs), -EBADF);
}

} // namespace

KTEST_SUITE(sync_calls, KTEST_CASE(fsync_turns_dirty_time_into_sync), KTEST_CASE(unsyncable_files),
	    KTEST_CASE(syncfs_reports_error_once));
