// Files on the boot root (ramfs) through the VFS entry points: a size cut
// through notify_change drops the cached bytes past the new end, so the
// file grown again reads zeroes there.
#include <omvek/ktest.h>
#include <omvek/err.h>
#include <omvek/fcntl.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/init_syscalls.h>
#include <omvek/mount.h>
#include <omvek/string.h>

namespace {

void tc_truncate_then_grow_reads_zeroes(ktest *t)
{
	file *f = filp_open("/ktest-truncate", O_RDWR | O_CREAT | O_TRUNC, 0600);
	KASSERT_TRUE(t, !IS_ERR(f));
	char buf[100];
	memset(buf, 'x', sizeof(buf));
	loff_t pos = 0;
	KEXPECT_EQ(t, kernel_write(f, buf, sizeof(buf), &pos), (ssize_t)sizeof(buf));
	inode *ino = file_inode(f);
	KEXPECT_EQ(t, do_truncate(f->path.mnt->idmap, f->path.dentry, 10, 0, f), 0);
	KEXPECT_EQ(t, i_size_read(ino), (loff_t)10);
	pos = 50;
	KEXPECT_EQ(t, kernel_write(f, "y", 1, &pos), (ssize_t)1);
	memset(buf, 'q', sizeof(buf));
	pos = 0;
	KEXPECT_EQ(t, kernel_read(f, buf, sizeof(buf), &pos), (ssize_t)51);
	bool kept = true, zeroes = true;
	for (int i = 0; i < 10; i++)
		kept &= buf[i] == 'x';
	for (int i = 10; i < 50; i++)
		zeroes &= buf[i] == 0;
	KEXPECT_TRUE(t, kept);
	KEXPECT_TRUE(t, zeroes);
	KEXPECT_EQ(t, buf[50], 'y');
	fput(f);
	KEXPECT_EQ(t, init_unlink("/ktest-truncate"), 0);
}

} // namespace

KTEST_SUITE(rootfs, KTEST_CASE(tc_truncate_then_grow_reads_zeroes));
