// tmpfs from user mode: mount options (size=, nr_inodes=, mode=, uid=, gid=,
// huge=never) take effect and bad ones are refused; writing past the size
// limit stops with -ENOSPC and breaks nothing else; files are sparse (holes
// read as zeros and cost no blocks); fallocate preallocates and punches
// holes, as does MADV_REMOVE through a shared mapping; the inode limit
// refuses names; symbolic links short and long; a fault beyond the end of
// a mapped file is a bus error; shared anonymous memory is shared with a
// child.
#include "../lib/mm.h"

enum : long { NR_mount = 21, NR_umount2 = 52, NR_statfs64 = 268, NR_fallocate = 324 };
enum : long { ENOSPC = 28 };
enum : int { SIGBUS = 7 };
enum : long { MADV_REMOVE = 9 };

struct statfs64_rec {
	u32 type, bsize;
	u64 blocks, bfree, bavail, files, ffree;
	s32 fsid[2];
	u32 namelen, frsize, flags, spare[4];
} __attribute__((packed));
static_assert(sizeof(statfs64_rec) == 84);

static const char mnt[] = "/tmpfs-test";

static long mount_tmpfs(const char *opts)
{
	return sys(NR_mount, (long)"tmpfs", (long)mnt, (long)"tmpfs", 0, (long)opts);
}

static long umount() { return sys(NR_umount2, (long)mnt, 0); }

static long statfs_of(statfs64_rec *s) { return sys(NR_statfs64, (long)mnt, sizeof(*s), (long)s); }

static long fallocate(long fd, long mode, u64 off, u64 len)
{
	return sys(NR_fallocate, fd, mode, (long)(u32)off, (long)(u32)(off >> 32), (long)(u32)len,
		   (long)(u32)(len >> 32));
}

static u64 blocks_of(long fd)
{
	stat64 st = {};
	u_fstat64(fd, &st);
	return st.blocks;
}

static char page_buf[PAGE];

static bool all_bytes(const char *b, ulong n, char v)
{
	for (ulong i = 0; i < n; i++)
		if (b[i] != v)
			return false;
	return true;
}

static void options_take_effect(void)
{
	CHECK_EQ(mount_tmpfs("size=64k,nr_inodes=4,mode=0750,uid=5,gid=6,huge=never,inode32"), 0);
	stat64 st = {};
	CHECK_EQ(sys(NR_stat64, (long)mnt, (long)&st), 0);
	CHECK_EQ(st.mode, 040750);
	CHECK_EQ(st.uid, 5);
	CHECK_EQ(st.gid, 6);
	statfs64_rec s = {};
	CHECK_EQ(statfs_of(&s), 0);
	CHECK_EQ(s.type, 0x01021994);
	CHECK_EQ(s.bsize, PAGE);
	CHECK_EQ(s.blocks, 16);
	CHECK_EQ(s.bfree, 16);
	CHECK_EQ(s.files, 4);
	CHECK_EQ(s.ffree, 3);	// the root took one
	CHECK_EQ(s.namelen, 255);
	CHECK_EQ(umount(), 0);
	// 0 means unlimited: nothing to report.
	CHECK_EQ(mount_tmpfs("size=0,nr_inodes=0"), 0);
	CHECK_EQ(statfs_of(&s), 0);
	CHECK_EQ(s.blocks, 0);
	CHECK_EQ(s.files, 0);
	CHECK_EQ(umount(), 0);
}

static void bad_options(void)
{
	static const char *const bad[] = {
		"nr_inodes=4194304", "huge=always", "mpol=default", "inode64", "size=12q", "nr_blocks=2147483648",
	};
	for (const char *o : bad) {
		CHECK_EQ(mount_tmpfs(o), -EINVAL);
	}
	CHECK_EQ(mount_tmpfs("nr_inodes=4194303,size=50%"), 0);
	CHECK_EQ(umount(), 0);
}

static void size_limit(void)
{
	CHECK_EQ(mount_tmpfs("size=64k"), 0);
	long keep = u_open("/tmpfs-test/keep", O_RDWR | O_CREAT, 0600);
	CHECK_EQ(u_write(keep, "kept", 4), 4);
	long fd = u_open("/tmpfs-test/big", O_RDWR | O_CREAT, 0600);
	CHECK_EQ(fd >= 0, 1);
	for (ulong i = 0; i < PAGE; i++)
		page_buf[i] = 'x';
	// 15 pages left after "keep": the 16th write fails.
	long total = 0, r = 0;
	for (int i = 0; i < 20 && (r = u_write(fd, page_buf, PAGE)) > 0; i++)
		total += r;
	CHECK_EQ(total, 15 * PAGE);
	CHECK_EQ(r, -ENOSPC);
	CHECK_EQ(blocks_of(fd), 15 * 8);
	// Everything else still works.
	char b[4] = {};
	CHECK_EQ(u_pread(keep, b, 4, 0), 4);
	CHECK_EQ(b[0] == 'k' && b[3] == 't', 1);
	CHECK_EQ(u_pread(fd, page_buf, PAGE, 14 * PAGE), PAGE);
	CHECK_EQ(all_bytes(page_buf, PAGE, 'x'), 1);
	u_close(fd);
	u_close(keep);
	CHECK_EQ(sys(NR_unlink, (long)"/tmpfs-test/big"), 0);
	statfs64_rec s = {};
	CHECK_EQ(statfs_of(&s), 0);
	CHECK_EQ(s.bfree, 15);
	CHECK_EQ(umount(), 0);
}

static void sparse_files_and_fallocate(void)
{
	CHECK_EQ(mount_tmpfs("size=1m"), 0);
	long fd = u_open("/tmpfs-test/sparse", O_RDWR | O_CREAT, 0600);
	CHECK_EQ(u_ftruncate(fd, 256 * PAGE), 0);
	CHECK_EQ(blocks_of(fd), 0);
	CHECK_EQ(u_pread(fd, page_buf, PAGE, 100 * PAGE), PAGE);
	CHECK_EQ(all_bytes(page_buf, PAGE, 0), 1);
	CHECK_EQ(blocks_of(fd), 0);	// reading a hole allocates nothing
	CHECK_EQ(u_pwrite(fd, "y", 1, 128 * PAGE + 7), 1);
	CHECK_EQ(blocks_of(fd), 8);
	CHECK_EQ(u_pread(fd, page_buf, PAGE, 128 * PAGE), PAGE);
	CHECK_EQ(page_buf[7], 'y');
	CHECK_EQ(page_buf[6] == 0 && page_buf[8] == 0, 1);
	// Preallocation costs blocks and grows the file unless told not to.
	long g = u_open("/tmpfs-test/falloc", O_RDWR | O_CREAT, 0600);
	CHECK_EQ(fallocate(g, 0, 0, 4 * PAGE), 0);
	stat64 st = {};
	CHECK_EQ(u_fstat64(g, &st), 0);
	CHECK_EQ(st.size, 4 * PAGE);
	CHECK_EQ(st.blocks, 32);
	CHECK_EQ(fallocate(g, 1, 4 * PAGE, PAGE), 0);
	CHECK_EQ(u_fstat64(g, &st), 0);
	CHECK_EQ(st.size, 4 * PAGE);
	CHECK_EQ(st.blocks, 40);
	for (ulong i = 0; i < PAGE; i++)
		page_buf[i] = 'z';
	for (ulong p = 0; p < 4; p++)
		CHECK_EQ(u_pwrite(g, page_buf, PAGE, p * PAGE), PAGE);
	// Punching pages 1-2 and half of page 3 (size kept).
	CHECK_EQ(fallocate(g, 3, PAGE, 2 * PAGE + PAGE / 2), 0);
	CHECK_EQ(u_fstat64(g, &st), 0);
	CHECK_EQ(st.size, 4 * PAGE);
	CHECK_EQ(st.blocks, 24);
	CHECK_EQ(u_pread(g, page_buf, PAGE, PAGE), PAGE);
	CHECK_EQ(all_bytes(page_buf, PAGE, 0), 1);
	CHECK_EQ(u_pread(g, page_buf, PAGE, 3 * PAGE), PAGE);
	CHECK_EQ(all_bytes(page_buf, PAGE / 2, 0), 1);
	CHECK_EQ(all_bytes(page_buf + PAGE / 2, PAGE / 2, 'z'), 1);
	CHECK_EQ(u_pread(g, page_buf, PAGE, 0), PAGE);
	CHECK_EQ(all_bytes(page_buf, PAGE, 'z'), 1);
	// Punching without keeping the size, or an unknown mode.
	CHECK_EQ(fallocate(g, 2, 0, PAGE), -EOPNOTSUPP);
	// More than the instance holds fails at once.
	CHECK_EQ(fallocate(g, 0, 0, 300 * PAGE), -ENOSPC);
	u_close(g);
	u_close(fd);
	CHECK_EQ(umount(), 0);
}

static void remove_through_mapping(void)
{
	CHECK_EQ(mount_tmpfs("size=1m"), 0);
	long fd = u_open("/tmpfs-test/mapped", O_RDWR | O_CREAT, 0600);
	CHECK_EQ(u_ftruncate(fd, 3 * PAGE), 0);
	long a = (long)u_mmap(nullptr, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK_EQ(a > 0, 1);
	if (a > 0) {
		for (ulong p = 0; p < 3; p++)
			*(volatile u32 *)(a + p * PAGE) = 0xabc;
		CHECK_EQ(blocks_of(fd), 24);
		CHECK_EQ(u_madvise(a + PAGE, PAGE, MADV_REMOVE), 0);
		CHECK_EQ(blocks_of(fd), 16);
		CHECK_EQ(*(volatile u32 *)(a + PAGE), 0);
		CHECK_EQ(*(volatile u32 *)(a + 2 * PAGE), 0xabc);
		u32 v = 1;
		CHECK_EQ(u_pread(fd, &v, 4, PAGE), 4);
		CHECK_EQ(v, 0);
		CHECK_EQ(u_msync(a, 3 * PAGE, MS_SYNC), 0);
		CHECK_EQ(munmap(a, 3 * PAGE), 0);
	}
	u_close(fd);
	CHECK_EQ(umount(), 0);
}

static void inode_limit(void)
{
	CHECK_EQ(mount_tmpfs("nr_inodes=2"), 0);
	long fd = u_open("/tmpfs-test/one", O_RDWR | O_CREAT, 0600);
	CHECK_EQ(fd >= 0, 1);
	u_close(fd);
	CHECK_EQ(u_open("/tmpfs-test/two", O_RDWR | O_CREAT, 0600), -ENOSPC);
	CHECK_EQ(u_link("/tmpfs-test/one", "/tmpfs-test/again"), -ENOSPC);
	CHECK_EQ(sys(NR_mkdir, (long)"/tmpfs-test/dir", 0700), -ENOSPC);
	CHECK_EQ(sys(NR_unlink, (long)"/tmpfs-test/one"), 0);
	fd = u_open("/tmpfs-test/two", O_RDWR | O_CREAT, 0600);
	CHECK_EQ(fd >= 0, 1);
	u_close(fd);
	CHECK_EQ(umount(), 0);
}

static char long_target[4200];

static void symlinks(void)
{
	CHECK_EQ(mount_tmpfs(""), 0);
	static const ulong lengths[] = {1, 127, 128, 500, 4095};
	for (ulong len : lengths) {
		for (ulong i = 0; i < len; i++)
			long_target[i] = (char)('a' + i % 26);
		long_target[len] = 0;
		CHECK_EQ(u_symlink(long_target, "/tmpfs-test/link"), 0);
		static char back[4200];
		CHECK_EQ(sys(NR_readlink, (long)"/tmpfs-test/link", (long)back, sizeof(back)), (long)len);
		CHECK_EQ(back[0] == 'a' && back[len - 1] == long_target[len - 1], 1);
		CHECK_EQ(sys(NR_unlink, (long)"/tmpfs-test/link"), 0);
	}
	for (ulong i = 0; i < 4096; i++)
		long_target[i] = 'q';
	long_target[4096] = 0;
	CHECK_EQ(u_symlink(long_target, "/tmpfs-test/link"), -ENAMETOOLONG);
	CHECK_EQ(umount(), 0);
}

static ulong beyond_addr;

static int touch_beyond(ulong)
{
	return (int)*(volatile u32 *)beyond_addr;
}

static void fault_beyond_end(void)
{
	CHECK_EQ(mount_tmpfs(""), 0);
	long fd = u_open("/tmpfs-test/short", O_RDWR | O_CREAT, 0600);
	CHECK_EQ(u_ftruncate(fd, PAGE), 0);
	long a = (long)u_mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK_EQ(a > 0, 1);
	if (a > 0) {
		beyond_addr = a + PAGE;
		CHECK_EQ(*(volatile u32 *)a, 0);
		CHECK_EQ(in_child(touch_beyond, 0), killed_by(SIGBUS));
		CHECK_EQ(munmap(a, 2 * PAGE), 0);
	}
	u_close(fd);
	CHECK_EQ(umount(), 0);
}

static ulong shared_anon;

static int child_writes_shared(ulong)
{
	*(volatile u32 *)(shared_anon + PAGE) = 0x5151;
	return 0;
}

static void shared_anonymous(void)
{
	long a = mmap_anon(0, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED);
	CHECK_EQ(a > 0, 1);
	if (a <= 0)
		return;
	shared_anon = a;
	CHECK_EQ(*(volatile u32 *)(a + PAGE), 0);
	CHECK_EQ(in_child(child_writes_shared, 0), exited_with(0));
	CHECK_EQ(*(volatile u32 *)(a + PAGE), 0x5151);
	CHECK_EQ(munmap(a, 4 * PAGE), 0);
}

int main(int, char **)
{
	sys(NR_mkdir, (long)mnt, 0755);
	options_take_effect();
	bad_options();
	size_limit();
	sparse_files_and_fallocate();
	remove_through_mapping();
	inode_limit();
	symlinks();
	fault_beyond_end();
	shared_anonymous();
	return failures;
}
