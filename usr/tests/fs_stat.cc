// The status of a file in the four layouts - oldest, 32-bit, stat64 and
// statx - by name, by descriptor and without following a symlink: the same
// facts in each, the 16-bit ids and sizes that do not fit, readlink, and
// the statx request checks.
#include "../lib/u.h"

namespace {

long old_stat_of(long nr, long arg, old_stat *st) { return sys(nr, arg, (long)st); }
long new_stat_of(long nr, long arg, new_stat *st) { return sys(nr, arg, (long)st); }

// What all four layouts must agree on.
struct facts {
	u64 ino;
	u32 mode, nlink, uid, gid;
	long long size;
	u32 mtime;
};

bool zero(const void *p, ulong n)
{
	const u8 *b = (const u8 *)p;
	for (ulong i = 0; i < n; i++)
		if (b[i])
			return false;
	return true;
}

// Checks every layout by name (nr_old/nr_new/nr_64 give follow or not) and,
// when fd >= 0, by descriptor against want.
void layouts_agree(const char *name, long fd, bool follow, const facts &want)
{
	old_stat o;
	new_stat n;
	stat64 w;
	statx x;
	for (int i = 0; i < 2; i++) {
		bool by_fd = i == 1;
		if (by_fd && fd < 0)
			continue;
		long arg = by_fd ? fd : (long)name;
		for (int k = 0; k < 32; k++)
			((u8 *)&o)[k] = 0xee;
		CHECK_EQ(old_stat_of(by_fd ? NR_oldfstat : follow ? NR_oldstat : NR_oldlstat, arg, &o), 0);
		CHECK_EQ(new_stat_of(by_fd ? NR_newfstat : follow ? NR_newstat : NR_newlstat, arg, &n), 0);
		CHECK_EQ(sys(by_fd ? NR_fstat64 : follow ? NR_stat64 : NR_lstat64, arg, (long)&w), 0);
		CHECK_EQ(by_fd ? u_statx(fd, "", AT_EMPTY_PATH, 0xfff, &x)
			       : u_statx(AT_FDCWD, name, follow ? 0L : (long)AT_SYMLINK_NOFOLLOW, 0xfff, &x),
			 0);
		CHECK_EQ(o.ino, want.ino);
		CHECK_EQ(n.ino, want.ino);
		CHECK_EQ(w.ino, want.ino);
		CHECK_EQ(w.ino32, want.ino);
		CHECK_EQ(x.ino, want.ino);
		CHECK_EQ(o.mode, want.mode);
		CHECK_EQ(n.mode, want.mode);
		CHECK_EQ(w.mode, want.mode);
		CHECK_EQ(x.mode, want.mode);
		CHECK_EQ(o.nlink, want.nlink);
		CHECK_EQ(n.nlink, want.nlink);
		CHECK_EQ(w.nlink, want.nlink);
		CHECK_EQ(x.nlink, want.nlink);
		CHECK_EQ(w.uid, want.uid);
		CHECK_EQ(x.gid, want.gid);
		CHECK_EQ(o.size, want.size);
		CHECK_EQ(n.size, want.size);
		CHECK_EQ(w.size, want.size);
		CHECK_EQ(x.size, want.size);
		CHECK_EQ(o.mtime, want.mtime);
		CHECK_EQ(n.mtime, want.mtime);
		CHECK_EQ(w.mtime, want.mtime);
		CHECK_EQ(x.mtime.sec, want.mtime);
		CHECK_EQ(n.mtime_nsec, x.mtime.nsec);
		CHECK_EQ(w.ctime_nsec, x.ctime.nsec);
		CHECK_EQ(n.blksize, x.blksize);
		CHECK_EQ(w.blocks, x.blocks);
		// Device encodings: the oldest keeps the low 16 bits of
		// major << 8 | minor, the others the 32-bit encoding.
		u32 mj = x.dev_major, mn = x.dev_minor;
		CHECK_EQ(o.dev, (unsigned short)((mj << 8) | mn));
		CHECK_EQ(n.dev, (mn & 0xff) | (mj << 8) | ((mn & ~0xffu) << 12));
		CHECK_EQ(w.dev, n.dev);
		CHECK_EQ(o.reserved, 0);
		CHECK_EQ(zero(n.reserved, sizeof(n.reserved)), 1);
		CHECK_EQ(w.pad0 | w.pad3, 0);
		// statx: the basic set and the mount id, never the change
		// cookie; bit 63 of the attributes clear; the tail zero.
		CHECK_EQ(x.mask & 0x7ff, 0x7ff);
		CHECK_EQ(x.mask & 0x1000, 0x1000);
		CHECK_EQ(x.mask & 0x40000000, 0);
		CHECK_EQ(x.attributes >> 63, 0);
		CHECK_EQ(zero(x.reserved, sizeof(x.reserved)), 1);
		CHECK_EQ(x.reserved0 | x.atime.reserved | x.mtime.reserved, 0);
	}
}

facts facts_of(const char *name)
{
	stat64 w;
	CHECK_EQ(u_lstat64(name, &w), 0);
	return {w.ino, w.mode, w.nlink, w.uid, w.gid, w.size, w.mtime};
}

void plain_file_and_link()
{
	long fd = u_open("/fss/f", O_CREAT | O_RDWR, 0640);
	CHECK_EQ(fd >= 0, 1);
	char data[100];
	for (int i = 0; i < 100; i++)
		data[i] = (char)i;
	CHECK_EQ(u_write(fd, data, 100), 100);
	CHECK_EQ(u_link("/fss/f", "/fss/g"), 0);
	facts f = facts_of("/fss/f");
	CHECK_EQ(f.mode, S_IFREG | 0640);
	CHECK_EQ(f.nlink, 2);
	CHECK_EQ(f.size, 100);
	stat64 w;
	CHECK_EQ(u_fstat64(fd, &w), 0);
	CHECK_EQ(w.blocks, 8); // one page in the cache
	layouts_agree("/fss/f", fd, true, f);

	// A symlink: lstat describes the link, stat the file it names.
	static const char body[] = "../fss/./f";
	CHECK_EQ(u_symlink(body, "/fss/l"), 0);
	facts l = facts_of("/fss/l");
	CHECK_EQ(l.mode, S_IFLNK | 0777);
	CHECK_EQ(l.size, (long long)sizeof(body) - 1);
	CHECK_EQ(l.ino != f.ino, 1);
	layouts_agree("/fss/l", -1, false, l);
	layouts_agree("/fss/l", -1, true, f);

	// readlink: the body without a NUL, cut to the buffer.
	char buf[32];
	for (int i = 0; i < 32; i++)
		buf[i] = 'z';
	CHECK_EQ(u_readlink("/fss/l", buf, sizeof(buf)), (long)sizeof(body) - 1);
	CHECK_EQ(u_same(buf, body, sizeof(body) - 1), 1);
	CHECK_EQ(buf[sizeof(body) - 1], 'z');
	CHECK_EQ(u_readlink("/fss/l", buf, 3), 3);
	CHECK_EQ(u_readlink("/fss/l", buf, 0), -EINVAL);
	CHECK_EQ(u_readlink("/fss/f", buf, sizeof(buf)), -EINVAL);
	CHECK_EQ(u_readlink("", buf, sizeof(buf)), -ENOENT);
	CHECK_EQ(u_readlink("/fss/none", buf, sizeof(buf)), -ENOENT);

	// A dangling link: lstat works, stat does not.
	CHECK_EQ(u_symlink("/fss/none", "/fss/dangling"), 0);
	CHECK_EQ(u_lstat64("/fss/dangling", &w), 0);
	CHECK_EQ(u_stat64("/fss/dangling", &w), -ENOENT);
	CHECK_EQ(u_open("/fss/l", O_RDONLY | O_NOFOLLOW), -ELOOP);
	u_close(fd);
	u_unlink("/fss/dangling");
	u_unlink("/fss/l");
	u_unlink("/fss/g");
}

// Ids and sizes the narrow layouts cannot hold.
void overflow_rules()
{
	old_stat o;
	new_stat n;
	stat64 w;
	statx x;
	CHECK_EQ(u_chown("/fss/f", 100000, 200000), 0);
	CHECK_EQ(sys(NR_oldstat, (long)"/fss/f", (long)&o), 0);
	CHECK_EQ(sys(NR_newstat, (long)"/fss/f", (long)&n), 0);
	CHECK_EQ(u_stat64("/fss/f", &w), 0);
	CHECK_EQ(u_statx(AT_FDCWD, "/fss/f", 0, 0x7ff, &x), 0);
	CHECK_EQ(o.uid, 65534);
	CHECK_EQ(o.gid, 65534);
	CHECK_EQ(n.uid, 65534);
	CHECK_EQ(n.gid, 65534);
	CHECK_EQ(w.uid, 100000);
	CHECK_EQ(w.gid, 200000);
	CHECK_EQ(x.uid, 100000);
	CHECK_EQ(x.gid, 200000);
	CHECK_EQ(u_chown("/fss/f", 0, 0), 0);

	// Sizes: 2 GiB - 1 fits everywhere, 2 GiB only in the wide layouts.
	long fd = u_open("/fss/f", O_RDWR | O_LARGEFILE);
	const struct {
		u64 size;
		long narrow;
	} sizes[] = {{0x7fffffffull, 0}, {0x80000000ull, -EOVERFLOW}, {0xc0000000ull, -EOVERFLOW},
		     {0x100000005ull, -EOVERFLOW}};
	for (const auto &s : sizes) {
		CHECK_EQ(u_ftruncate64(fd, s.size), 0);
		CHECK_EQ(sys(NR_oldstat, (long)"/fss/f", (long)&o), s.narrow);
		CHECK_EQ(sys(NR_newstat, (long)"/fss/f", (long)&n), s.narrow);
		CHECK_EQ(sys(NR_oldfstat, fd, (long)&o), s.narrow);
		CHECK_EQ(sys(NR_newfstat, fd, (long)&n), s.narrow);
		CHECK_EQ(u_fstat64(fd, &w), 0);
		CHECK_EQ(w.size, (long long)s.size);
		CHECK_EQ(w.blocks, 8); // sparse: still the one page written
		CHECK_EQ(u_statx(fd, "", AT_EMPTY_PATH, 0x200, &x), 0);
		CHECK_EQ(x.size, s.size);
		if (!s.narrow)
			CHECK_EQ(n.size, (u32)s.size);
	}
	CHECK_EQ(u_ftruncate(fd, 100), 0);
	u_close(fd);
}

void statx_requests()
{
	statx x;
	CHECK_EQ(u_statx(AT_FDCWD, "/fss/f", 0, 0x80000000u, &x), -EINVAL);
	CHECK_EQ(u_statx(AT_FDCWD, "/fss/f", 0x6000, 0x7ff, &x), -EINVAL);
	CHECK_EQ(u_statx(AT_FDCWD, "/fss/f", 0x1, 0x7ff, &x), -EINVAL);
	CHECK_EQ(u_statx(AT_FDCWD, "/fss/f", 0x2000, 0x7ff, &x), 0);
	CHECK_EQ(u_statx(AT_FDCWD, "/fss/f", 0, 0x40000000u, &x), 0);
	CHECK_EQ(x.mask & 0x40000000, 0);
	CHECK_EQ(u_statx(AT_FDCWD, "", 0, 0x7ff, &x), -ENOENT);
	CHECK_EQ(u_statx(AT_FDCWD, "/fss/f", 0, 0x7ff, (statx *)0xc0000000), -EFAULT);
	// The root of a mount says so.
	CHECK_EQ(u_statx(AT_FDCWD, "/", 0, 0x7ff, &x), 0);
	CHECK_EQ(x.attributes & 0x2000, 0x2000);
	CHECK_EQ(x.attributes_mask & 0x2000, 0x2000);
	u64 root_mount = x.mnt_id;
	CHECK_EQ(u_statx(AT_FDCWD, "/fss", 0, 0x7ff, &x), 0);
	CHECK_EQ(x.attributes & 0x2000, 0);
	CHECK_EQ(x.mask & 0x1000, 0x1000);
	CHECK_EQ(x.mnt_id, root_mount);
	// fstatat64 with an empty name and AT_EMPTY_PATH stats the
	// descriptor; without the flag the empty name is refused.
	stat64 a, b;
	long fd = u_open("/fss/f", O_RDONLY);
	CHECK_EQ(sys(NR_fstatat64, fd, (long)"", (long)&a, AT_EMPTY_PATH), 0);
	CHECK_EQ(u_stat64("/fss/f", &b), 0);
	CHECK_EQ(a.ino, b.ino);
	CHECK_EQ(sys(NR_fstatat64, fd, (long)"", (long)&a, 0), -ENOENT);
	CHECK_EQ(sys(NR_fstatat64, fd, (long)"x", (long)&a, 0), -ENOTDIR);
	CHECK_EQ(sys(NR_fstatat64, AT_FDCWD, (long)"/fss/f", (long)&a, 0x8), -EINVAL);
	CHECK_EQ(u_fstat64(99, &a), -EBADF);
	CHECK_EQ(u_stat64("/fss/f", (stat64 *)16), -EFAULT);
	u_close(fd);
}

} // namespace

int main(int, char **)
{
	CHECK_EQ(u_mkdir("/fss", 0755), 0);
	plain_file_and_link();
	overflow_rules();
	statx_requests();
	u_unlink("/fss/f");
	CHECK_EQ(u_rmdir("/fss"), 0);
	return failures;
}
