// statfs and its relatives on the root (ramfs as "rootfs") and on a ramfs
// mounted with mount(2): the magic number and sizes, the flags word from
// the mount, the two layouts, and the refusals.
#include "../lib/u.h"

enum : long { NR_mount = 21, NR_umount2 = 52,
	NR_ustat = 62, NR_statfs = 99, NR_fstatfs = 100, NR_statfs64 = 268, NR_fstatfs64 = 269,
};


struct statfs32 {
	u32 type, bsize, blocks, bfree, bavail, files, ffree;
	s32 fsid[2];
	u32 namelen, frsize, flags, spare[4];
};
static_assert(sizeof(statfs32) == 64);

struct statfs64 {
	u32 type, bsize;
	u32 blocks[2], bfree[2], bavail[2], files[2], ffree[2];
	s32 fsid[2];
	u32 namelen, frsize, flags, spare[4];
};
static_assert(sizeof(statfs64) == 84);

static const u32 RAMFS_MAGIC = 0x858458f6;

int main(int, char **)
{
	statfs32 s = {};
	CHECK_EQ(sys(NR_statfs, (long)"/", (long)&s), 0);
	CHECK_EQ(s.type, RAMFS_MAGIC);
	CHECK_EQ(s.bsize, 4096);
	CHECK_EQ(s.frsize, 4096);
	CHECK_EQ(s.namelen, 255);
	CHECK_EQ(s.blocks, 0);
	CHECK_EQ(s.flags, 0x20);

	const char *dir = "/statfs-test";
	CHECK_EQ(sys(NR_mkdir, (long)dir, 0755), 0);
	CHECK_EQ(sys(NR_mount, (long)"none", (long)dir, (long)"ramfs", 0x2 | 0x8, (long)"mode=700"), 0);
	statfs64 w = {};
	CHECK_EQ(sys(NR_statfs64, (long)dir, sizeof(w), (long)&w), 0);
	CHECK_EQ(w.type, RAMFS_MAGIC);
	CHECK_EQ(w.bsize, 4096);
	// Valid, nosuid and noexec as asked, relative access times by default.
	CHECK_EQ(w.flags, 0x20 | 0x2 | 0x8 | 0x1000);
	CHECK_EQ(sys(NR_statfs64, (long)dir, 88, (long)&w), -EINVAL);

	long fd = sys(NR_open, (long)dir, 0);
	CHECK_EQ(fd >= 0, true);
	statfs32 f = {};
	CHECK_EQ(sys(NR_fstatfs, fd, (long)&f), 0);
	CHECK_EQ(f.flags, 0x20 | 0x2 | 0x8 | 0x1000);
	CHECK_EQ(sys(NR_fstatfs64, fd, 84, (long)&w), 0);
	CHECK_EQ(w.namelen, 255);
	CHECK_EQ(sys(NR_close, fd), 0);

	CHECK_EQ(sys(NR_fstatfs, 1000, (long)&f), -EBADF);
	CHECK_EQ(sys(NR_fstatfs64, fd, 84, (long)&w), -EBADF);
	CHECK_EQ(sys(NR_statfs, (long)"/statfs-test/none", (long)&s), -ENOENT);
	CHECK_EQ(sys(NR_statfs, (long)"/", 16), -EFAULT);
	CHECK_EQ(sys(NR_statfs, 16, (long)&s), -EFAULT);
	char u[20];
	CHECK_EQ(sys(NR_ustat, 0xfff00, (long)u), -EINVAL);

	CHECK_EQ(sys(NR_umount2, (long)dir, 0), 0);
	CHECK_EQ(sys(NR_rmdir, (long)dir), 0);
	return failures;
}
