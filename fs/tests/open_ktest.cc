// In-kernel tests of the file system calls driven through their handlers:
// create, write, positioned reads and every seek, close; open-request
// validation and the openat2 resolution flags; links, dots, slashes and
// mounts met by open; permission checks against mode bits, owner, group
// and capabilities, and the protected rules; truncate, access, chdir,
// chroot, chmod and chown.
#include "vfs_fixture.h"
#include <omvek/kthread.h>
#include <omvek/stat.h>
#include <omvek/test_hooks.h>
#include <asm/msr.h>

namespace {

constexpr int SEEK_SET = 0, SEEK_CUR = 1, SEEK_END = 2, SEEK_DATA = 3, SEEK_HOLE = 4;

static_assert(O_DIRECTORY == 0x10000 && O_NOFOLLOW == 0x20000 && OPEN_DIRECT_IO == 0x4000 &&
	      OPEN_LARGE_FILE == 0x8000);

long do_open(vfs_fixture &fx, const char *name, unsigned int flags, umode_t mode = 0)
{
	return sys(__ia32_sys_open, fx.ustr(name), flags, mode);
}

long do_openat2(vfs_fixture &fx, int dfd, const char *name, u64 flags, u64 resolve, u64 mode = 0)
{
	openat2_request how = {flags, mode, resolve};
	return sys(__ia32_sys_openat2, (unsigned long)dfd, fx.ustr(name), fx.ucopy(&how, sizeof(how)),
		   sizeof(how));
}

long do_close(long fd) { return sys(__ia32_sys_close, (unsigned long)fd); }

// The entry an open descriptor stands on.
path opened_at(long fd)
{
	path p = {};
	file *f = fget_raw((unsigned int)fd);
	if (f) {
		p = f->path;
		fput(f);
	}
	return p;
}

// Opens, checks where the descriptor landed, closes.
bool opens_at(ktest *t, vfs_fixture &fx, const char *name, unsigned int flags, mount_handle *m,
	      dentry *d)
{
	long fd = do_open(fx, name, flags);
	if (!KEXPECT_TRUE(t, fd >= 0)) {
		ktest_fail(t, __FILE__, __LINE__, "open \"%s\" gave %ld", name, fd);
		return false;
	}
	path p = opened_at(fd);
	bool ok = KEXPECT_TRUE(t, p.mnt == m && p.dentry == d);
	if (!ok)
		ktest_fail(t, __FILE__, __LINE__, "open \"%s\" landed on %s", name,
			   p.dentry ? (const char *)p.dentry->name.name : "nothing");
	KEXPECT_EQ(t, do_close(fd), 0);
	return ok;
}

void tc_create_write_pread_seek_close(ktest *t)
{
	vfs_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	int releases = tfs_release_count;
	long fd = do_open(fx, "/d/new", O_CREAT | O_RDWR, 0666);
	KASSERT_TRUE(t, fd >= 0);
	path p = opened_at(fd);
	KASSERT_TRUE(t, p.dentry && p.dentry->inode);
	// The umask (022) takes the group and other write bits.
	KEXPECT_EQ(t, p.dentry->inode->i_mode, S_IFREG | 0644);
	unsigned long ubuf = fx.ustr("abcdef");
	KEXPECT_EQ(t, sys(__ia32_sys_write, fd, ubuf, 6), 6);
	KEXPECT_EQ(t, sys(__ia32_sys_lseek, fd, 0, SEEK_CUR), 6);

	unsigned long rbuf = fx.ualloc(16);
	KEXPECT_EQ(t, sys(__ia32_sys_pread64, fd, rbuf, 3, 2, 0), 3);
	KEXPECT_EQ(t, memcmp(fx.kaddr(rbuf), "cde", 3), 0);
	// A positioned read leaves the file position alone.
	KEXPECT_EQ(t, sys(__ia32_sys_lseek, fd, 0, SEEK_CUR), 6);
	KEXPECT_EQ(t, sys(__ia32_sys_pread64, fd, rbuf, 3, (unsigned long)-1, (unsigned long)-1),
		   -EINVAL);
	KEXPECT_EQ(t, sys(__ia32_sys_pwrite64, fd, ubuf, 2, 10, 0), 2);
	KEXPECT_EQ(t, p.dentry->inode->size, 12);

	struct seek_case {
		long offset;
		int whence;
		long result;
	};
	const seek_case seeks[] = {
		{1, SEEK_SET, 1},	 {2, SEEK_CUR, 3},	   {-1, SEEK_END, 11},
		{0, SEEK_DATA, 0},	 {12, SEEK_DATA, -ENXIO},  {0, SEEK_HOLE, 12},
		{12, SEEK_HOLE, -ENXIO}, {-20, SEEK_SET, -EINVAL}, {0, 5, -EINVAL},
	};
	for (const seek_case &c : seeks)
		if (!KEXPECT_EQ(t, sys(__ia32_sys_lseek, fd, (unsigned long)c.offset, c.whence),
				c.result))
			ktest_fail(t, __FILE__, __LINE__, "lseek %ld whence %d", c.offset, c.whence);

	KEXPECT_EQ(t, sys(__ia32_sys_lseek, fd, 1, SEEK_SET), 1);
	KEXPECT_EQ(t, sys(__ia32_sys_read, fd, rbuf, 2), 2);
	KEXPECT_EQ(t, memcmp(fx.kaddr(rbuf), "bc", 2), 0);
	KEXPECT_EQ(t, sys(__ia32_sys_lseek, fd, 0, SEEK_CUR), 3);

	// llseek takes the high half first and stores the 64-bit result.
	unsigned long res = fx.ualloc(8);
	KEXPECT_EQ(t, sys(__ia32_sys_llseek, fd, 1, 4, res, SEEK_SET), 0);
	KEXPECT_EQ(t, *(u64 *)fx.kaddr(res), 0x100000004ull);
	// Past 32 bits only llseek can report the position.
	KEXPECT_EQ(t, sys(__ia32_sys_lseek, fd, 0, SEEK_CUR), -EOVERFLOW);
	KEXPECT_EQ(t, sys(__ia32_sys_llseek, fd, 0, 0, res, 7), -EINVAL);

	KEXPECT_EQ(t, do_close(fd), 0);
	KEXPECT_EQ(t, tfs_release_count, releases + 1);
	KEXPECT_EQ(t, do_close(fd), -EBADF);

	// Exclusive creation of an existing name, then reading it back.
	KEXPECT_EQ(t, do_open(fx, "/d/new", O_CREAT | O_EXCL | O_RDWR, 0600), -EEXIST);
	fd = do_open(fx, "/d/new", O_RDONLY);
	KASSERT_TRUE(t, fd >= 0);
	KEXPECT_EQ(t, sys(__ia32_sys_read, fd, rbuf, 16), 12);
	KEXPECT_EQ(t, memcmp(fx.kaddr(rbuf), "abcdef\0\0\0\0ab", 12), 0);
	KEXPECT_EQ(t, sys(__ia32_sys_write, fd, ubuf, 1), -EBADF);
	KEXPECT_EQ(t, do_close(fd), 0);

	// creat truncates and opens for writing only.
	fd = sys(__ia32_sys_creat, fx.ustr("/d/new"), 0600);
	KASSERT_TRUE(t, fd >= 0);
	KEXPECT_EQ(t, p.dentry->inode->size, 0);
	KEXPECT_EQ(t, sys(__ia32_sys_read, fd, rbuf, 1), -EBADF);
	KEXPECT_EQ(t, sys(__ia32_sys_write, fd, ubuf, 1), 1);
	KEXPECT_EQ(t, do_close(fd), 0);
	// The open leaves no write or read access behind.
	KEXPECT_EQ(t, atomic_read(&p.dentry->inode->write_count), 0);
	KEXPECT_EQ(t, atomic_read(&p.dentry->inode->read_count), 0);
}

void tc_vectored_io_and_copies(ktest *t)
{
	vfs_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	long fd = do_open(fx, "/d/vec", O_CREAT | O_RDWR, 0644);
	KASSERT_TRUE(t, fd >= 0);
	iovec v[2] = {{(void __user *)fx.ustr("one"), 3}, {(void __user *)fx.ustr("two"), 3}};
	unsigned long uv = fx.ucopy(v, sizeof(v));
	KEXPECT_EQ(t, sys(__ia32_sys_writev, fd, uv, 2), 6);
	KEXPECT_EQ(t, sys(__ia32_sys_writev, fd, uv, 0), 0);
	KEXPECT_EQ(t, sys(__ia32_sys_writev, fd, uv, 1025), -EINVAL);
	unsigned long r1 = fx.ualloc(4), r2 = fx.ualloc(4);
	iovec rv[2] = {{(void __user *)r1, 2}, {(void __user *)r2, 4}};
	unsigned long urv = fx.ucopy(rv, sizeof(rv));
	KEXPECT_EQ(t, sys(__ia32_sys_preadv, fd, urv, 2, 0, 0), 6);
	KEXPECT_EQ(t, memcmp(fx.kaddr(r1), "on", 2), 0);
	KEXPECT_EQ(t, memcmp(fx.kaddr(r2), "etwo", 4), 0);
	// preadv2 at position -1 uses and moves the file position.
	KEXPECT_EQ(t, sys(__ia32_sys_lseek, fd, 3, SEEK_SET), 3);
	KEXPECT_EQ(t, sys(__ia32_sys_preadv2, fd, urv, 1, (unsigned long)-1, (unsigned long)-1, 0), 2);
	KEXPECT_EQ(t, sys(__ia32_sys_lseek, fd, 0, SEEK_CUR), 5);
	KEXPECT_EQ(t, sys(__ia32_sys_preadv2, fd, urv, 1, 0, 0, 0x20), -EOPNOTSUPP);
	KEXPECT_EQ(t, sys(__ia32_sys_preadv2, fd, urv, 1, 0, 0, 0x8), -EOPNOTSUPP);

	// Limits on counts and buffers.
	KEXPECT_EQ(t, sys(__ia32_sys_read, fd, r1, 0x90000000ul), -EINVAL);
	KEXPECT_EQ(t, sys(__ia32_sys_read, fd, 0xbffffff0ul, 0x20), -EFAULT);

	// copy_file_range: overlapping ranges of one file, flags, and a copy.
	unsigned long o_in = fx.ualloc(8), o_out = fx.ualloc(8);
	*(u64 *)fx.kaddr(o_in) = 0;
	*(u64 *)fx.kaddr(o_out) = 2;
	KEXPECT_EQ(t, sys(__ia32_sys_copy_file_range, fd, o_in, fd, o_out, 4, 0), -EINVAL);
	KEXPECT_EQ(t, sys(__ia32_sys_copy_file_range, fd, o_in, fd, o_out, 4, 1), -EINVAL);
	long fd2 = do_open(fx, "/d/copy", O_CREAT | O_RDWR, 0644);
	KASSERT_TRUE(t, fd2 >= 0);
	*(u64 *)fx.kaddr(o_out) = 0;
	KEXPECT_EQ(t, sys(__ia32_sys_copy_file_range, fd, o_in, fd2, o_out, 100, 0), 6);
	KEXPECT_EQ(t, *(u64 *)fx.kaddr(o_in), 6);
	KEXPECT_EQ(t, *(u64 *)fx.kaddr(o_out), 6);
	// Across file systems without a copy slot.
	long fz = do_open(fx, "/mnt/x/m2/z", O_RDWR);
	KASSERT_TRUE(t, fz >= 0);
	*(u64 *)fx.kaddr(o_in) = 0;
	*(u64 *)fx.kaddr(o_out) = 0;
	KEXPECT_EQ(t, sys(__ia32_sys_copy_file_range, fd, o_in, fz, o_out, 4, 0), -EXDEV);
	// sendfile with a 32-bit offset.
	unsigned long off32 = fx.ualloc(4);
	*(s32 *)fx.kaddr(off32) = 3;
	KEXPECT_EQ(t, sys(__ia32_sys_sendfile, fz, fd, off32, 3), 3);
	KEXPECT_EQ(t, *(s32 *)fx.kaddr(off32), 6);
	KEXPECT_EQ(t, fx.z->inode->size, 3);
	KEXPECT_EQ(t, do_close(fz), 0);
	KEXPECT_EQ(t, do_close(fd2), 0);
	KEXPECT_EQ(t, do_close(fd), 0);
}

void tc_open_requests_are_validated(ktest *t)
{
	vfs_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	// Legacy open drops unknown flags and an unneeded mode; openat2 refuses.
	long fd = do_open(fx, "/d/e/f", 0x80000000u | O_RDONLY, 0644);
	KEXPECT_TRUE(t, fd >= 0);
	KEXPECT_EQ(t, do_close(fd), 0);
	struct how_case {
		u64 flags, mode, resolve;
		long err;
	};
	const how_case cases[] = {
		{0x80000000u, 0, 0, -EINVAL},
		{1ull << 32, 0, 0, -EINVAL},
		{O_RDONLY, 0644, 0, -EINVAL},
		{O_CREAT | O_DIRECTORY, 0644, 0, -EINVAL},
		{O_CREAT | O_RDWR, 010000, 0, -EINVAL},
		{O_TMPFILE | O_RDONLY, 0600, 0, -EINVAL},
		{OPEN_TMPFILE_BIT | O_RDWR, 0600, 0, -EINVAL},
		{O_CREAT | O_RDWR, 0600, RSLV_CACHED, -EAGAIN},
		{O_RDONLY, 0, RSLV_BENEATH | RSLV_IN_ROOT, -EINVAL},
		{O_RDONLY, 0, 0x40, -EINVAL},
		{OPEN_PATH_ONLY | O_RDWR, 0, 0, -EINVAL},
	};
	for (const how_case &c : cases)
		if (!KEXPECT_EQ(t, do_openat2(fx, AT_FDCWD, "/d/e/f", c.flags, c.resolve, c.mode), c.err))
			ktest_fail(t, __FILE__, __LINE__, "flags %#llx mode %#llo resolve %#llx", c.flags,
				   c.mode, c.resolve);

	// The size of the request record.
	unsigned long name = fx.ustr("/d/e/f");
	unsigned long rec = fx.ualloc(40);
	KEXPECT_EQ(t, sys(__ia32_sys_openat2, (unsigned long)AT_FDCWD, name, rec, 23), -EINVAL);
	KEXPECT_EQ(t, sys(__ia32_sys_openat2, (unsigned long)AT_FDCWD, name, rec, 4097), -E2BIG);
	fx.kaddr(rec)[30] = 1;
	KEXPECT_EQ(t, sys(__ia32_sys_openat2, (unsigned long)AT_FDCWD, name, rec, 32), -E2BIG);
	fx.kaddr(rec)[30] = 0;
	fd = sys(__ia32_sys_openat2, (unsigned long)AT_FDCWD, name, rec, 32);
	KEXPECT_TRUE(t, fd >= 0);
	KEXPECT_EQ(t, do_close(fd), 0);
	KEXPECT_EQ(t, sys(__ia32_sys_openat2, (unsigned long)AT_FDCWD, name, 0x7000000ul, 24),
		   -EFAULT);
}

void tc_openat2_resolution_flags(ktest *t)
{
	vfs_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	long dfd = do_open(fx, "/d", OPEN_PATH_ONLY | O_DIRECTORY);
	KASSERT_TRUE(t, dfd >= 0);
	struct resolve_case {
		int dfd;
		const char *name;
		u64 resolve;
		long err;
		dentry *at;
	};
	const resolve_case cases[] = {
		{AT_FDCWD, "/mnt/x", RSLV_NO_XDEV, -EXDEV, nullptr},
		{AT_FDCWD, "/mnt/x", 0, 0, fx.x},
		{AT_FDCWD, "d/e/f", RSLV_NO_XDEV, 0, fx.f},
		{AT_FDCWD, "s0/e/f", RSLV_NO_SYMLINKS, -ELOOP, nullptr},
		{AT_FDCWD, "abs", RSLV_NO_SYMLINKS, -ELOOP, nullptr},
		{AT_FDCWD, "s0/e/f", 0, 0, fx.f},
		{AT_FDCWD, "magic/f", RSLV_NO_MAGICLINKS, -ELOOP, nullptr},
		{AT_FDCWD, "magic/f", 0, 0, fx.f},
		{(int)dfd, "e/f", RSLV_BENEATH, 0, fx.f},
		{(int)dfd, "e/../e/f", RSLV_BENEATH, 0, fx.f},
		{(int)dfd, "../d/e/f", RSLV_BENEATH, -EXDEV, nullptr},
		{(int)dfd, "/d/e/f", RSLV_BENEATH, -EXDEV, nullptr},
		{(int)dfd, "/e/f", RSLV_IN_ROOT, 0, fx.f},
		{(int)dfd, "../../e/f", RSLV_IN_ROOT, 0, fx.f},
		{(int)dfd, "/e/f", 0, -ENOENT, nullptr},
		{AT_FDCWD, "d/e/f", RSLV_CACHED, 0, fx.f},
		{AT_FDCWD, "d/e/nothere", RSLV_CACHED, -EAGAIN, nullptr},
		{-5, "e/f", 0, -EBADF, nullptr},
	};
	for (const resolve_case &c : cases) {
		long fd = do_openat2(fx, c.dfd, c.name, O_RDONLY, c.resolve);
		if (c.err) {
			if (!KEXPECT_EQ(t, fd, c.err))
				ktest_fail(t, __FILE__, __LINE__, "\"%s\" resolve %#llx", c.name,
					   c.resolve);
			if (fd >= 0)
				do_close(fd);
			continue;
		}
		if (!KEXPECT_TRUE(t, fd >= 0)) {
			ktest_fail(t, __FILE__, __LINE__, "\"%s\" resolve %#llx gave %ld", c.name,
				   c.resolve, fd);
			continue;
		}
		KEXPECT_TRUE(t, opened_at(fd).dentry == c.at);
		do_close(fd);
	}
	KEXPECT_EQ(t, do_close(dfd), 0);
}

void tc_links_dots_slashes_and_mounts(ktest *t)
{
	vfs_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	// Forty links resolve, the forty-first loops.
	opens_at(t, fx, "/s39/e/f", O_RDONLY, fx.A, fx.f);
	KEXPECT_EQ(t, do_open(fx, "/s40/e/f", O_RDONLY), -ELOOP);
	opens_at(t, fx, "/d/./e/../e/f", O_RDONLY, fx.A, fx.f);
	opens_at(t, fx, "/../../d/e/", O_RDONLY | O_DIRECTORY, fx.A, fx.e);
	opens_at(t, fx, "//d//e//f", O_RDONLY, fx.A, fx.f);
	opens_at(t, fx, "/abs/", O_RDONLY, fx.A, fx.e);
	// A path across two mounts, and back up.
	opens_at(t, fx, "/mnt/x/m2/z", O_RDONLY, fx.C, fx.z);
	opens_at(t, fx, "/mnt/x/m2/..", O_RDONLY, fx.B, fx.x);
	opens_at(t, fx, "/mnt/x/m2/../../..", O_RDONLY, fx.A, fx.A->root);
	// Opening a link itself is for path-only opens.
	path self = {};
	long fd = do_open(fx, "/abs", OPEN_PATH_ONLY | O_NOFOLLOW);
	KEXPECT_TRUE(t, fd >= 0);
	if (fd >= 0) {
		self = opened_at(fd);
		KEXPECT_TRUE(t, self.dentry && d_entry_type(self.dentry) == DENTRY_SYMLINK_TYPE);
		do_close(fd);
	}

	struct err_case {
		const char *name;
		unsigned int flags;
		long err;
	};
	const err_case cases[] = {
		{"/d/e/f/", O_RDONLY, -ENOTDIR},
		{"/d/e/f/.", O_RDONLY, -ENOTDIR},
		{"/d/e/f", O_RDONLY | O_DIRECTORY, -ENOTDIR},
		{"/d/e", O_WRONLY, -EISDIR},
		{"/d/e/f/", O_CREAT | O_RDWR, -EISDIR},
		{"/d/e/", O_CREAT | O_RDWR, -EISDIR},
		{"/d/nothere/", O_CREAT | O_RDWR, -EISDIR},
		{"/abs", O_RDONLY | O_NOFOLLOW, -ELOOP},
		{"/d/nothere", O_RDONLY, -ENOENT},
		{"/d/nothere/x", O_CREAT | O_RDWR, -ENOENT},
		{"", O_RDONLY, -ENOENT},
	};
	for (const err_case &c : cases)
		if (!KEXPECT_EQ(t, do_open(fx, c.name, c.flags, 0644), c.err))
			ktest_fail(t, __FILE__, __LINE__, "\"%s\" flags %#x", c.name, c.flags);
	// O_CREAT|O_EXCL never follows a final link, even to a missing name.
	KEXPECT_EQ(t, do_open(fx, "/abs", O_CREAT | O_EXCL | O_RDWR, 0644), -EEXIST);
}

void tc_name_lengths(ktest *t)
{
	vfs_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	// 4095 slashes and a NUL name the root; 4096 bytes without one are too
	// long. The name starts at the second page.
	unsigned long name = UBASE + 4096;
	memset(fx.kaddr(name), '/', 4096);
	fx.kaddr(name)[4095] = 0;
	long fd = sys(__ia32_sys_open, name, O_RDONLY | O_DIRECTORY);
	KEXPECT_TRUE(t, fd >= 0);
	if (fd >= 0) {
		KEXPECT_TRUE(t, opened_at(fd).dentry == fx.A->root);
		do_close(fd);
	}
	fx.kaddr(name)[4095] = '/';
	fx.kaddr(name + 4096)[0] = 0;
	KEXPECT_EQ(t, sys(__ia32_sys_open, name, O_RDONLY), -ENAMETOOLONG);
	KEXPECT_EQ(t, sys(__ia32_sys_open, 0xc0000000ul, O_RDONLY), -EFAULT);

	path_name *n = getname_kernel("/d/e");
	KASSERT_TRUE(t, !IS_ERR(n));
	KEXPECT_STREQ(t, n->text, "/d/e");
	KEXPECT_TRUE(t, n->user_ptr == nullptr);
	putname(n);
	char *big = (char *)kmalloc(4097, GFP_KERNEL);
	KASSERT_TRUE(t, big);
	memset(big, 'a', 4096);
	big[4096] = 0;
	KEXPECT_EQ(t, PTR_ERR(getname_kernel(big)), -ENAMETOOLONG);
	big[4095] = 0;
	n = getname_kernel(big);
	KEXPECT_TRUE(t, !IS_ERR(n) && strlen(n->text) == 4095);
	putname(n);
	kfree(big);
	int empty = 0;
	KEXPECT_EQ(t, PTR_ERR(getname_flags((const char __user *)fx.ustr(""), 0, &empty)), -ENOENT);
	KEXPECT_EQ(t, empty, 1);
	n = getname_uflags((const char __user *)fx.ustr(""), AT_EMPTY_OK);
	KEXPECT_TRUE(t, !IS_ERR(n));
	putname(n);
}

// ---- Permissions ------------------------------------------------------------------------

constexpr u64 CAP(int c) { return 1ull << c; }

void tc_permissions_follow_mode_owner_group_and_capabilities(ktest *t)
{
	vfs_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	inode *ino = fx.f->inode;
	struct perm_case {
		umode_t mode;
		kuid_t uid;
		kgid_t gid;
		u64 caps;
		unsigned int flags;
		long err;
	};
	// The file belongs to 1000:100.
	const perm_case cases[] = {
		// The owner's bits decide for the owner, even when others may read.
		{0077, 1000, 100, 0, O_RDONLY, -EACCES},
		{0077, 1000, 100, CAP(CAP_DAC_READ_SEARCH), O_RDONLY, 0},
		{0077, 1000, 100, CAP(CAP_DAC_READ_SEARCH), O_WRONLY, -EACCES},
		{0600, 1000, 100, 0, O_RDWR, 0},
		// A group member is judged by the group bits.
		{0640, 2000, 100, 0, O_RDONLY, 0},
		{0640, 2000, 100, 0, O_WRONLY, -EACCES},
		{0604, 2000, 100, 0, O_RDONLY, -EACCES},
		{0604, 2000, 200, 0, O_RDONLY, 0},
		{0606, 2000, 100, 0, O_RDWR, -EACCES},
		// Overrides.
		{0000, 2000, 200, CAP(CAP_DAC_OVERRIDE), O_RDWR, 0},
		{0000, 2000, 200, CAP(CAP_DAC_READ_SEARCH), O_RDONLY, 0},
		{0000, 2000, 200, CAP(CAP_DAC_READ_SEARCH), O_RDWR, -EACCES},
		{0000, 2000, 200, CAP(CAP_FOWNER), O_RDONLY, -EACCES},
		{0644, 2000, 200, 0, O_RDONLY | OPEN_NO_ATIME, -EPERM},
		{0644, 2000, 200, CAP(CAP_FOWNER), O_RDONLY | OPEN_NO_ATIME, 0},
	};
	for (const perm_case &c : cases) {
		fx.become_root();
		ino->i_mode = S_IFREG | c.mode;
		ino->owner_uid = 1000;
		ino->owner_gid = 100;
		fx.become(c.uid, c.gid, c.caps);
		long fd = do_open(fx, "/d/e/f", c.flags);
		fx.become_root();
		if (fd >= 0)
			do_close(fd);
		if (!KEXPECT_EQ(t, fd >= 0 ? 0 : fd, c.err))
			ktest_fail(t, __FILE__, __LINE__, "mode %04o caller %u:%u caps %#llx flags %#x",
				   c.mode, c.uid, c.gid, c.caps, c.flags);
	}

	// access: execute is refused without any execute bit even with the
	// override; a bad mode is refused; a caller that is not root loses
	// its capabilities for the check unless it asks for the effective ids.
	ino->i_mode = S_IFREG | 0644;
	fx.become(2000, 200, CAP(CAP_DAC_OVERRIDE));
	unsigned long name = fx.ustr("/d/e/f");
	unsigned long cwd = (unsigned long)AT_FDCWD;
	KEXPECT_EQ(t, sys(__ia32_sys_faccessat2, cwd, name, 1, AT_EACCESS), -EACCES);
	KEXPECT_EQ(t, sys(__ia32_sys_faccessat2, cwd, name, 2, AT_EACCESS), 0);
	KEXPECT_EQ(t, sys(__ia32_sys_access, name, 2), -EACCES);
	KEXPECT_EQ(t, sys(__ia32_sys_access, name, 8), -EINVAL);
	KEXPECT_EQ(t, sys(__ia32_sys_faccessat2, cwd, name, 0, 0x400), -EINVAL);
	ino->i_mode = S_IFREG | 0645;
	KEXPECT_EQ(t, sys(__ia32_sys_access, name, 1), 0);
	// access checks with the real ids.
	fx.become(2000, 200, 0);
	fx.my_cred.effective_uid = fx.my_cred.fs_uid = 1000;
	KEXPECT_EQ(t, sys(__ia32_sys_faccessat2, cwd, name, 2, AT_EACCESS), 0);
	KEXPECT_EQ(t, sys(__ia32_sys_access, name, 2), -EACCES);
	fx.become_root();

	// Search permission on the directories of the walk.
	fx.e->inode->i_mode = S_IFDIR | 0700;
	fx.become(2000, 200, 0);
	KEXPECT_EQ(t, do_open(fx, "/d/e/f", O_RDONLY), -EACCES);
	fx.become(2000, 200, CAP(CAP_DAC_READ_SEARCH));
	long fd = do_open(fx, "/d/e/f", O_RDONLY);
	KEXPECT_TRUE(t, fd >= 0);
	if (fd >= 0)
		do_close(fd);
	fx.become_root();
	fx.e->inode->i_mode = S_IFDIR | 0755;

	// Creating needs write permission on the directory; an existing name
	// opens without it.
	fx.become(2000, 200, 0);
	KEXPECT_EQ(t, do_open(fx, "/d/e/new", O_CREAT | O_RDWR, 0644), -EACCES);
	fd = do_open(fx, "/d/e/f", O_CREAT | O_RDONLY, 0644);
	KEXPECT_TRUE(t, fd >= 0);
	if (fd >= 0)
		do_close(fd);
	// A created file belongs to its creator.
	fd = do_open(fx, "/tmp/mine", O_CREAT | O_RDWR, 0600);
	KEXPECT_TRUE(t, fd >= 0);
	if (fd >= 0) {
		inode *mine = opened_at(fd).dentry->inode;
		KEXPECT_EQ(t, mine->owner_uid, 2000u);
		KEXPECT_EQ(t, mine->i_mode, S_IFREG | 0600);
		do_close(fd);
	}
	fx.become_root();
}

void tc_protected_rules_both_ways(ktest *t)
{
	vfs_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	ktest_restore<int> r1{&sysctl_protected_regular};
	ktest_restore<int> r2{&sysctl_protected_symlinks};
	ktest_restore<int> r3{&sysctl_protected_hardlinks};
	// The defaults are off.
	KEXPECT_EQ(t, sysctl_protected_regular, 0);
	KEXPECT_EQ(t, sysctl_protected_symlinks, 0);
	dentry *their_link = fx.add(fx.tmp, "link", S_IFLNK | 0777, "/d/e/f");
	KASSERT_TRUE(t, their_link);
	their_link->inode->owner_uid = 2000;

	struct rule_case {
		int regular, symlinks;
		umode_t tmp_mode;
		kuid_t caller;
		const char *name;
		unsigned int flags;
		long err;
	};
	const rule_case cases[] = {
		// An O_CREAT open of another user's file in a sticky directory.
		{0, 0, 01777, 1000, "/tmp/theirs", O_CREAT | O_RDWR, 0},
		{1, 0, 01777, 1000, "/tmp/theirs", O_CREAT | O_RDWR, -EACCES},
		{1, 0, 01777, 1000, "/tmp/theirs", O_RDWR, 0},
		{1, 0, 01777, 2000, "/tmp/theirs", O_CREAT | O_RDWR, 0},
		{1, 0, 01775, 1000, "/tmp/theirs", O_CREAT | O_RDONLY, 0},
		{2, 0, 01775, 1000, "/tmp/theirs", O_CREAT | O_RDONLY, -EACCES},
		{2, 0, 00777, 1000, "/tmp/theirs", O_CREAT | O_RDWR, 0},
		// Following another user's link in a sticky world-writable
		// directory owned by neither.
		{0, 0, 01777, 1000, "/tmp/link", O_RDONLY, 0},
		{0, 1, 01777, 1000, "/tmp/link", O_RDONLY, -EACCES},
		{0, 1, 01777, 2000, "/tmp/link", O_RDONLY, 0},
		{0, 1, 00777, 1000, "/tmp/link", O_RDONLY, 0},
		// Only a link ending the name is refused; the walk through it then
		// fails on the file it names.
		{0, 1, 01777, 1000, "/tmp/link/x", O_RDONLY, -ENOTDIR},
		{0, 1, 01777, 1000, "/tmp/link/", O_RDONLY, -EACCES},
	};
	for (const rule_case &c : cases) {
		sysctl_protected_regular = c.regular;
		sysctl_protected_symlinks = c.symlinks;
		fx.tmp->inode->i_mode = S_IFDIR | c.tmp_mode;
		fx.become(c.caller, c.caller, 0);
		long fd = do_open(fx, c.name, c.flags, 0644);
		fx.become_root();
		if (fd >= 0)
			do_close(fd);
		if (!KEXPECT_EQ(t, fd >= 0 ? 0 : fd, c.err))
			ktest_fail(t, __FILE__, __LINE__, "%s regular %d symlinks %d dir %04o caller %u",
				   c.name, c.regular, c.symlinks, c.tmp_mode, c.caller);
	}

	// Hard links: a set-uid file of another user is not a safe source.
	inode *ino = fx.f->inode;
	ino->owner_uid = 2000;
	ino->i_mode = S_IFREG | S_ISUID | 0666;
	path p = {fx.A, fx.f};
	fx.become(1000, 1000, 0);
	sysctl_protected_hardlinks = 0;
	KEXPECT_EQ(t, may_linkat(nullptr, &p), 0);
	sysctl_protected_hardlinks = 1;
	KEXPECT_EQ(t, may_linkat(nullptr, &p), -EPERM);
	ino->i_mode = S_IFREG | 0666;
	KEXPECT_EQ(t, may_linkat(nullptr, &p), 0);
	fx.become_root();
	// Sticky directories: only the owner of the entry or of the directory
	// may remove it.
	fx.tmp->inode->i_mode = S_IFDIR | 01777;
	fx.become(1000, 1000, 0);
	KEXPECT_TRUE(t, check_sticky(nullptr, fx.tmp->inode, fx.theirs->inode) != 0);
	KEXPECT_EQ(t, may_delete(nullptr, fx.tmp->inode, fx.theirs, false), -EPERM);
	fx.become(0, 0, 0);
	KEXPECT_EQ(t, check_sticky(nullptr, fx.tmp->inode, fx.theirs->inode), 0);
	fx.become_root();
}

// protected_fifos: an O_CREAT open of another user's FIFO in a sticky
// directory, at each value and directory mode. Whether the FIFO then opens
// is the pipe code's business; only the refusal is this rule's.
void tc_protected_fifos_both_ways(ktest *t)
{
	vfs_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	ktest_restore<int> r{&sysctl_protected_fifos};
	KEXPECT_EQ(t, sysctl_protected_fifos, 0);
	dentry *fifo = fx.add(fx.tmp, "fifo", S_IFIFO | 0666);
	KASSERT_TRUE(t, fifo);
	fifo->inode->owner_uid = 2000;
	struct fifo_case {
		int value;
		umode_t tmp_mode;
		kuid_t caller;
		unsigned int flags;
		bool refused;
	};
	const fifo_case cases[] = {
		{0, 01777, 1000, O_CREAT | O_RDONLY, false},
		{1, 01777, 1000, O_CREAT | O_RDONLY, true},
		{1, 01777, 1000, O_RDONLY, false},
		{1, 01777, 2000, O_CREAT | O_RDONLY, false},
		{1, 00777, 1000, O_CREAT | O_RDONLY, false},
		{1, 01775, 1000, O_CREAT | O_RDONLY, false},
		{2, 01775, 1000, O_CREAT | O_RDONLY, true},
		{2, 00775, 1000, O_CREAT | O_RDONLY, false},
	};
	for (const fifo_case &c : cases) {
		sysctl_protected_fifos = c.value;
		fx.tmp->inode->i_mode = S_IFDIR | c.tmp_mode;
		fx.become(c.caller, c.caller, 0);
		long fd = do_open(fx, "/tmp/fifo", c.flags | O_NONBLOCK, 0644);
		fx.become_root();
		if (fd >= 0)
			do_close(fd);
		if (!KEXPECT_EQ(t, fd == -EACCES, c.refused))
			ktest_fail(t, __FILE__, __LINE__, "fifos %d dir %04o caller %u: %ld", c.value,
				   c.tmp_mode, c.caller, fd);
	}
	fx.tmp->inode->i_mode = S_IFDIR | 01777;
}

// ---- Calls beside open --------------------------------------------------------------------------

void tc_truncate_chdir_chroot_chmod_chown(ktest *t)
{
	vfs_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	inode *ino = fx.f->inode;
	unsigned long name = fx.ustr("/d/e/f");
	KEXPECT_EQ(t, sys(__ia32_sys_truncate, name, 2), 0);
	KEXPECT_EQ(t, ino->size, 2);
	KEXPECT_EQ(t, sys(__ia32_sys_truncate, name, (unsigned long)-1), -EINVAL);
	KEXPECT_EQ(t, sys(__ia32_sys_truncate, fx.ustr("/d/e"), 0), -EISDIR);
	long fd = do_open(fx, "/d/e/f", O_RDWR);
	KASSERT_TRUE(t, fd >= 0);
	KEXPECT_EQ(t, sys(__ia32_sys_ftruncate, fd, 0x80000000ul), -EINVAL);
	KEXPECT_EQ(t, sys(__ia32_sys_ftruncate, fd, 7), 0);
	KEXPECT_EQ(t, ino->size, 7);
	KEXPECT_EQ(t, do_close(fd), 0);
	fd = do_open(fx, "/d/e/f", O_RDONLY | O_TRUNC);
	KEXPECT_TRUE(t, fd >= 0);
	KEXPECT_EQ(t, ino->size, 0);
	// fallocate: a read-only descriptor, then the mode rules before the
	// missing slot.
	KEXPECT_EQ(t, sys(__ia32_sys_fallocate, fd, 0, 0, 0, 10, 0), -EBADF);
	do_close(fd);
	fd = do_open(fx, "/d/e/f", O_RDWR);
	KASSERT_TRUE(t, fd >= 0);
	struct falloc_case {
		int mode;
		long offset, len;
		long err;
	};
	const falloc_case fallocs[] = {
		{0x3, 0, 10, -EOPNOTSUPP}, {0x2, 0, 10, -EOPNOTSUPP}, {0x9, 0, 10, -EINVAL},
		{0x80, 0, 10, -EOPNOTSUPP}, {0x12, 0, 10, -EOPNOTSUPP}, {0x41, 0, 10, -EOPNOTSUPP},
		{0x60, 0, 10, -EINVAL},	    {0, -1, 10, -EINVAL},	 {0, 0, 0, -EINVAL},
	};
	for (const falloc_case &c : fallocs)
		if (!KEXPECT_EQ(t, sys(__ia32_sys_fallocate, fd, (unsigned long)c.mode,
				       (unsigned long)c.offset, c.offset < 0 ? ~0ul : 0,
				       (unsigned long)c.len, 0),
				c.err))
			ktest_fail(t, __FILE__, __LINE__, "fallocate mode %#x", c.mode);
	do_close(fd);

	// chdir, fchdir (also through a path-only descriptor) and chroot.
	KEXPECT_EQ(t, sys(__ia32_sys_chdir, fx.ustr("/d")), 0);
	opens_at(t, fx, "e/f", O_RDONLY, fx.A, fx.f);
	KEXPECT_EQ(t, sys(__ia32_sys_chdir, name), -ENOTDIR);
	long dfd = do_open(fx, "/mnt/x", OPEN_PATH_ONLY | O_DIRECTORY);
	KASSERT_TRUE(t, dfd >= 0);
	KEXPECT_EQ(t, sys(__ia32_sys_fchdir, dfd), 0);
	opens_at(t, fx, "m2/z", O_RDONLY, fx.C, fx.z);
	do_close(dfd);
	fx.become(1000, 1000, 0);
	KEXPECT_EQ(t, sys(__ia32_sys_chroot, fx.ustr("/d")), -EPERM);
	fx.become_root();
	KASSERT_TRUE(t, fx.add(fx.d, "lnk", S_IFLNK | 0777, "e/f"));
	KEXPECT_EQ(t, sys(__ia32_sys_chroot, fx.ustr("/d")), 0);
	opens_at(t, fx, "/e/f", O_RDONLY, fx.A, fx.f);
	opens_at(t, fx, "/../e", O_RDONLY, fx.A, fx.e);

	// chmod and chown with their rules.
	ino->owner_uid = 1000;
	ino->owner_gid = 1000;
	ino->i_mode = S_IFREG | 0644;
	name = fx.ustr("/e/f");
	fx.become(1000, 1000, 0);
	KEXPECT_EQ(t, sys(__ia32_sys_chmod, name, 02755), 0);
	KEXPECT_EQ(t, ino->i_mode, S_IFREG | 02755);
	// chown to oneself needs nothing, and drops set-gid from a
	// group-executable file; to another user it needs the capability.
	KEXPECT_EQ(t, sys(__ia32_sys_chown, name, 1000, (unsigned long)-1), 0);
	KEXPECT_EQ(t, ino->i_mode, S_IFREG | 0755);
	KEXPECT_EQ(t, sys(__ia32_sys_chown, name, 2000, (unsigned long)-1), -EPERM);
	KEXPECT_EQ(t, sys(__ia32_sys_chown, name, (unsigned long)-1, 3000), -EPERM);
	fx.become(2000, 2000, 0);
	KEXPECT_EQ(t, sys(__ia32_sys_chmod, name, 0777), -EPERM);
	fx.become_root();
	KEXPECT_EQ(t, sys(__ia32_sys_chown, name, 2000, 2000), 0);
	KEXPECT_EQ(t, ino->owner_uid, 2000u);
	KEXPECT_EQ(t, ino->owner_gid, 2000u);
	KEXPECT_EQ(t, ino->i_mode & 07777, 0755);
	KEXPECT_EQ(t, sys(__ia32_sys_fchmodat2, (unsigned long)AT_FDCWD, name, 0600, 0x800), -EINVAL);
	// Symlinks have no mode to change.
	KEXPECT_EQ(t, sys(__ia32_sys_fchmodat2, (unsigned long)AT_FDCWD, fx.ustr("/lnk"), 0600,
			  AT_SYMLINK_NOFOLLOW),
		   -EOPNOTSUPP);
}

// ---- File status -------------------------------------------------------------------------------------

void tc_stat_layouts_and_their_overflow_rules(ktest *t)
{
	vfs_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	inode *ino = fx.f->inode;
	unsigned long name = fx.ustr("/d/e/f");
	unsigned long buf = fx.ualloc(256);
	auto old = (old_stat_layout *)fx.kaddr(buf);
	auto plain = (stat_layout *)fx.kaddr(buf);
	auto wide = (stat64_layout *)fx.kaddr(buf);
	auto sx = (statx_layout *)fx.kaddr(buf);

	ino->ino = 1234;
	KEXPECT_EQ(t, sys(__ia32_sys_stat, name, buf), 0);
	KEXPECT_EQ(t, old->st_ino, 1234);
	KEXPECT_EQ(t, old->st_size, 5u);
	KEXPECT_EQ(t, old->st_mode, S_IFREG | 0644);

	// An inode number past 16 bits only fits the wider layouts.
	ino->ino = 70000;
	KEXPECT_EQ(t, sys(__ia32_sys_stat, name, buf), -EOVERFLOW);
	KEXPECT_EQ(t, sys(__ia32_sys_newstat, name, buf), 0);
	KEXPECT_EQ(t, plain->st_ino, 70000u);
	KEXPECT_EQ(t, sys(__ia32_sys_stat64, name, buf), 0);
	KEXPECT_EQ(t, wide->st_ino, 70000u);
	// A 3 GiB size only fits stat64.
	ino->size = 3ll << 30;
	KEXPECT_EQ(t, sys(__ia32_sys_newstat, name, buf), -EOVERFLOW);
	KEXPECT_EQ(t, sys(__ia32_sys_stat64, name, buf), 0);
	KEXPECT_EQ(t, wide->st_size, 3ll << 30);
	ino->size = 5;
	// Owners past 16 bits show as the overflow id in the 16-bit layouts.
	ino->owner_uid = 100000;
	KEXPECT_EQ(t, sys(__ia32_sys_newstat, name, buf), 0);
	KEXPECT_EQ(t, plain->st_uid, 65534);
	KEXPECT_EQ(t, sys(__ia32_sys_stat64, name, buf), 0);
	KEXPECT_EQ(t, wide->st_uid, 100000u);
	ino->owner_uid = 0;

	// lstat reports the link, stat what it names.
	unsigned long abs = fx.ustr("/abs");
	KEXPECT_EQ(t, sys(__ia32_sys_lstat64, abs, buf), 0);
	KEXPECT_EQ(t, wide->st_mode & S_IFMT, S_IFLNK);
	KEXPECT_EQ(t, wide->st_size, 4);
	KEXPECT_EQ(t, sys(__ia32_sys_stat64, abs, buf), 0);
	KEXPECT_EQ(t, wide->st_mode & S_IFMT, S_IFDIR);
	// fstat of a descriptor, and fstatat64 of an empty name on a path-only
	// descriptor.
	long fd = do_open(fx, "/d/e/f", O_RDONLY);
	KASSERT_TRUE(t, fd >= 0);
	KEXPECT_EQ(t, sys(__ia32_sys_fstat64, fd, buf), 0);
	KEXPECT_EQ(t, wide->st_ino, 70000u);
	do_close(fd);
	fd = do_open(fx, "/d/e", OPEN_PATH_ONLY);
	KASSERT_TRUE(t, fd >= 0);
	KEXPECT_EQ(t, sys(__ia32_sys_fstatat64, fd, fx.ustr(""), buf, AT_EMPTY_OK), 0);
	KEXPECT_EQ(t, wide->st_mode & S_IFMT, S_IFDIR);
	do_close(fd);
	KEXPECT_EQ(t, sys(__ia32_sys_fstat64, 99, buf), -EBADF);

	// statx: refused masks and flags, the mount root and the mount id.
	unsigned long cwd = (unsigned long)AT_FDCWD;
	KEXPECT_EQ(t, sys(__ia32_sys_statx, cwd, name, 0, STATX_RESERVED, buf), -EINVAL);
	KEXPECT_EQ(t, sys(__ia32_sys_statx, cwd, name, AT_STATX_SYNC_TYPE, STATX_BASIC_STATS, buf),
		   -EINVAL);
	KEXPECT_EQ(t, sys(__ia32_sys_statx, cwd, fx.ustr("/mnt"), 0,
			  STATX_BASIC_STATS | STATX_CHANGE_COOKIE, buf),
		   0);
	KEXPECT_TRUE(t, sx->stx_attributes & STATX_ATTR_MOUNT_ROOT);
	KEXPECT_TRUE(t, sx->stx_mask & STATX_MNT_ID);
	KEXPECT_FALSE(t, sx->stx_mask & STATX_CHANGE_COOKIE);
	KEXPECT_EQ(t, sx->stx_mnt_id, (u64)real_mount(fx.B)->mount_id);
	KEXPECT_EQ(t, sys(__ia32_sys_statx, cwd, name, 0, STATX_BASIC_STATS, buf), 0);
	KEXPECT_FALSE(t, sx->stx_attributes & STATX_ATTR_MOUNT_ROOT);
	KEXPECT_EQ(t, sx->stx_ino, 70000u);
	KEXPECT_EQ(t, sx->stx_size, 5u);

	// readlink.
	KEXPECT_EQ(t, sys(__ia32_sys_readlink, abs, buf, 0), -EINVAL);
	KEXPECT_EQ(t, sys(__ia32_sys_readlink, name, buf, 64), -EINVAL);
	KEXPECT_EQ(t, sys(__ia32_sys_readlink, fx.ustr(""), buf, 64), -ENOENT);
	KEXPECT_EQ(t, sys(__ia32_sys_readlink, abs, buf, 64), 4);
	KEXPECT_EQ(t, memcmp(fx.kaddr(buf), "/d/e", 4), 0);
	KEXPECT_EQ(t, sys(__ia32_sys_readlink, abs, buf, 2), 2);

	// Byte usage carries and borrows through the 512-byte blocks.
	inode_set_bytes(ino, 0);
	inode_add_bytes(ino, 700);
	KEXPECT_EQ(t, ino->blocks, 1u);
	KEXPECT_EQ(t, ino->tail_bytes, 188);
	inode_sub_bytes(ino, 200);
	KEXPECT_EQ(t, ino->blocks, 0u);
	KEXPECT_EQ(t, ino->tail_bytes, 500);
	KEXPECT_EQ(t, inode_get_bytes(ino), 500);
}

// ---- Directory changes ------------------------------------------------------------------------

long call1(long (*fn)(entry_register_frame *), vfs_fixture &fx, const char *a, unsigned long b = 0,
	   unsigned long c = 0)
{
	return sys(fn, fx.ustr(a), b, c);
}

long call2(long (*fn)(entry_register_frame *), vfs_fixture &fx, const char *a, const char *b)
{
	return sys(fn, fx.ustr(a), fx.ustr(b));
}

dentry *lookup_at(const char *name)
{
	path p;
	if (kern_path(name, 0, &p))
		return nullptr;
	dentry *d = p.dentry;
	path_put(&p);
	return d;
}

void tc_directory_changes(ktest *t)
{
	vfs_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	// mkdir, with the umask, and its name rules.
	KEXPECT_EQ(t, call1(__ia32_sys_mkdir, fx, "/d/n", 0777), 0);
	dentry *n = lookup_at("/d/n");
	KASSERT_TRUE(t, n && n->inode);
	KEXPECT_EQ(t, n->inode->i_mode, S_IFDIR | 0755);
	KEXPECT_EQ(t, fx.d->inode->nlink, 3u);
	KEXPECT_EQ(t, call1(__ia32_sys_mkdir, fx, "/d/n", 0777), -EEXIST);
	KEXPECT_EQ(t, call1(__ia32_sys_mkdir, fx, "/d/n2/", 0777), 0);
	KEXPECT_EQ(t, call1(__ia32_sys_mkdir, fx, "/d/..", 0777), -EEXIST);
	KEXPECT_EQ(t, call1(__ia32_sys_mkdir, fx, "/d/nothere/x", 0777), -ENOENT);

	// rmdir.
	KEXPECT_EQ(t, call1(__ia32_sys_rmdir, fx, "/d/n2"), 0);
	KEXPECT_TRUE(t, lookup_at("/d/n2") == nullptr);
	KEXPECT_EQ(t, call1(__ia32_sys_rmdir, fx, "/d/e"), -ENOTEMPTY);
	KEXPECT_EQ(t, call1(__ia32_sys_rmdir, fx, "/d/n/.."), -ENOTEMPTY);
	KEXPECT_EQ(t, call1(__ia32_sys_rmdir, fx, "/d/n/."), -EINVAL);
	KEXPECT_EQ(t, call1(__ia32_sys_rmdir, fx, "/"), -EBUSY);
	KEXPECT_EQ(t, call1(__ia32_sys_rmdir, fx, "/d/e/f"), -ENOTDIR);
	KEXPECT_EQ(t, call1(__ia32_sys_rmdir, fx, "/mnt"), -EBUSY);

	// mknod: types, the capability for devices, whiteouts.
	KEXPECT_EQ(t, call1(__ia32_sys_mknod, fx, "/d/fifo", S_IFIFO | 0644), 0);
	KEXPECT_EQ(t, call1(__ia32_sys_mknod, fx, "/d/dir", S_IFDIR | 0755), -EPERM);
	KEXPECT_EQ(t, call1(__ia32_sys_mknod, fx, "/d/odd", 0xe000 | 0644), -EINVAL);
	KEXPECT_EQ(t, call1(__ia32_sys_mknod, fx, "/d/new/", S_IFREG | 0644), -ENOENT);
	KEXPECT_EQ(t, call1(__ia32_sys_mknod, fx, "/d/plain", 0644), 0);
	KEXPECT_EQ(t, lookup_at("/d/plain")->inode->i_mode, S_IFREG | 0644);
	fx.become(1000, 1000, 0);
	KEXPECT_EQ(t, call1(__ia32_sys_mknod, fx, "/tmp/null", S_IFCHR | 0666, 0x103), -EPERM);
	KEXPECT_EQ(t, call1(__ia32_sys_mknod, fx, "/tmp/wh", S_IFCHR | 0666, 0), 0);
	fx.become_root();
	KEXPECT_EQ(t, call1(__ia32_sys_mknod, fx, "/d/null", S_IFCHR | 0666, 0x103), 0);
	// The old encoding: major in bits 8-19, minor in 0-7 and 20-31.
	KEXPECT_EQ(t, lookup_at("/d/null")->inode->rdev, (1u << 20) | 3u);

	// symlink and readlink.
	KEXPECT_EQ(t, call2(__ia32_sys_symlink, fx, "e/f", "/d/sl"), 0);
	unsigned long buf = fx.ualloc(16);
	KEXPECT_EQ(t, sys(__ia32_sys_readlink, fx.ustr("/d/sl"), buf, 16), 3);
	KEXPECT_EQ(t, memcmp(fx.kaddr(buf), "e/f", 3), 0);
	opens_at(t, fx, "/d/sl", O_RDONLY, fx.A, fx.f);
	KEXPECT_EQ(t, call2(__ia32_sys_symlink, fx, "x", "/d/sl"), -EEXIST);

	// link and unlink with the link count.
	inode *fi = fx.f->inode;
	KEXPECT_EQ(t, call2(__ia32_sys_link, fx, "/d/e/f", "/d/hard"), 0);
	KEXPECT_EQ(t, fi->nlink, 2u);
	KEXPECT_EQ(t, call2(__ia32_sys_link, fx, "/d/e", "/d/edir"), -EPERM);
	KEXPECT_EQ(t, call2(__ia32_sys_link, fx, "/d/e/f", "/mnt/x/f"), -EXDEV);
	KEXPECT_EQ(t, call2(__ia32_sys_link, fx, "/d/e/f", "/d/hard"), -EEXIST);
	KEXPECT_EQ(t, call1(__ia32_sys_unlink, fx, "/d/hard"), 0);
	KEXPECT_EQ(t, fi->nlink, 1u);
	KEXPECT_TRUE(t, lookup_at("/d/hard") == nullptr);
	KEXPECT_EQ(t, call1(__ia32_sys_unlink, fx, "/d/e"), -EISDIR);
	KEXPECT_EQ(t, call1(__ia32_sys_unlink, fx, "/d/e/f/"), -ENOTDIR);
	KEXPECT_EQ(t, call1(__ia32_sys_unlink, fx, "/d/missing/"), -ENOENT);
	KEXPECT_EQ(t, call1(__ia32_sys_unlink, fx, "/d/missing"), -ENOENT);
	KEXPECT_EQ(t, sys(__ia32_sys_unlinkat, (unsigned long)AT_FDCWD, fx.ustr("/d/n"), 0x100),
		   -EINVAL);
	KEXPECT_EQ(t, sys(__ia32_sys_unlinkat, (unsigned long)AT_FDCWD, fx.ustr("/d/n"), AT_REMOVEDIR),
		   0);
	// Another user's file in a sticky directory stays.
	fx.become(1000, 1000, 0);
	KEXPECT_EQ(t, call1(__ia32_sys_unlink, fx, "/tmp/theirs"), -EPERM);
	KEXPECT_EQ(t, call1(__ia32_sys_unlink, fx, "/tmp/wh"), 0);
	fx.become_root();

	// rename and its rules.
	KEXPECT_EQ(t, call2(__ia32_sys_rename, fx, "/d/e/f", "/d/g"), 0);
	KEXPECT_TRUE(t, lookup_at("/d/e/f") == nullptr);
	KEXPECT_TRUE(t, lookup_at("/d/g") == fx.f);
	KEXPECT_EQ(t, call2(__ia32_sys_rename, fx, "/d/g/", "/d/h"), -ENOTDIR);
	KEXPECT_EQ(t, call2(__ia32_sys_rename, fx, "/d/g", "/d/h/"), -ENOTDIR);
	KEXPECT_EQ(t, call2(__ia32_sys_rename, fx, "/d", "/d/e/inside"), -EINVAL);
	KEXPECT_EQ(t, call2(__ia32_sys_rename, fx, "/d/e", "/d"), -ENOTEMPTY);
	KEXPECT_EQ(t, call2(__ia32_sys_rename, fx, "/d/g", "/mnt/g"), -EXDEV);
	KEXPECT_EQ(t, call2(__ia32_sys_rename, fx, "/d/nothere", "/d/h"), -ENOENT);
	unsigned long cwd = (unsigned long)AT_FDCWD;
	KEXPECT_EQ(t, sys(__ia32_sys_renameat2, cwd, fx.ustr("/d/g"), cwd, fx.ustr("/d/plain"), 1),
		   -EEXIST);
	KEXPECT_EQ(t, sys(__ia32_sys_renameat2, cwd, fx.ustr("/d/g"), cwd, fx.ustr("/d/h"), 2),
		   -ENOENT);
	KEXPECT_EQ(t, sys(__ia32_sys_renameat2, cwd, fx.ustr("/d/g"), cwd, fx.ustr("/d/h"), 3),
		   -EINVAL);
	// An exchange swaps the two names.
	dentry *plain = lookup_at("/d/plain");
	inode *plain_ino = plain->inode;
	KEXPECT_EQ(t, sys(__ia32_sys_renameat2, cwd, fx.ustr("/d/g"), cwd, fx.ustr("/d/plain"), 2), 0);
	KEXPECT_TRUE(t, lookup_at("/d/plain")->inode == fi);
	KEXPECT_TRUE(t, lookup_at("/d/g")->inode == plain_ino);
	// Replacing a name, and a rename onto a hard link of itself.
	KEXPECT_EQ(t, call2(__ia32_sys_rename, fx, "/d/g", "/d/plain"), 0);
	KEXPECT_TRUE(t, lookup_at("/d/plain")->inode == plain_ino);
	KEXPECT_EQ(t, call2(__ia32_sys_link, fx, "/d/plain", "/d/same"), 0);
	KEXPECT_EQ(t, call2(__ia32_sys_rename, fx, "/d/plain", "/d/same"), 0);
	KEXPECT_TRUE(t, lookup_at("/d/plain") != nullptr);
	// A directory moves between parents and keeps the link counts right.
	unsigned int d_links = fx.d->inode->nlink;
	KEXPECT_EQ(t, call2(__ia32_sys_rename, fx, "/d/e", "/tmp/e"), 0);
	KEXPECT_EQ(t, fx.d->inode->nlink, d_links - 1);
	KEXPECT_TRUE(t, lookup_at("/tmp/e") == fx.e);
}

void tc_unnamed_temporary_files(ktest *t)
{
	vfs_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	unsigned long cwd = (unsigned long)AT_FDCWD;
	long fd = do_open(fx, "/d", O_TMPFILE | O_RDWR, 0600);
	KASSERT_TRUE(t, fd >= 0);
	KEXPECT_EQ(t, sys(__ia32_sys_write, fd, fx.ustr("tmp"), 3), 3);
	// Only a caller that may search anything links by descriptor.
	fx.become(1000, 1000, 0);
	KEXPECT_EQ(t, sys(__ia32_sys_linkat, (unsigned long)fd, fx.ustr(""), cwd, fx.ustr("/tmp/named"),
			  AT_EMPTY_OK),
		   -ENOENT);
	fx.become_root();
	KEXPECT_EQ(t, sys(__ia32_sys_linkat, (unsigned long)fd, fx.ustr(""), cwd, fx.ustr("/d/named"),
			  AT_EMPTY_OK),
		   0);
	dentry *named = lookup_at("/d/named");
	KASSERT_TRUE(t, named && named->inode);
	KEXPECT_EQ(t, named->inode->size, 3);
	KEXPECT_EQ(t, named->inode->nlink, 1u);
	do_close(fd);
	// With O_EXCL it can never get a name.
	fd = do_open(fx, "/d", O_TMPFILE | O_EXCL | O_RDWR, 0600);
	KASSERT_TRUE(t, fd >= 0);
	KEXPECT_EQ(t, sys(__ia32_sys_linkat, (unsigned long)fd, fx.ustr(""), cwd, fx.ustr("/d/never"),
			  AT_EMPTY_OK),
		   -ENOENT);
	do_close(fd);
	KEXPECT_EQ(t, do_open(fx, "/d/e/f", O_TMPFILE | O_RDWR, 0600), -ENOTDIR);
}

// The narrow layouts refuse what does not fit them, each by its own limits
// (a link count past 16 bits too); stat64 and statx carry everything.
void tc_narrow_layouts_refuse_what_does_not_fit(ktest *t)
{
	vfs_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	inode *ino = fx.f->inode;
	ktest_restore<unsigned long> r1{&ino->ino};
	ktest_restore<decltype(ino->nlink)> r2{&ino->nlink};
	ktest_restore<loff_t> r3{&ino->size};
	unsigned long name = fx.ustr("/d/e/f");
	unsigned long buf = fx.ualloc(256);
	auto wide = (stat64_layout *)fx.kaddr(buf);
	auto sx = (statx_layout *)fx.kaddr(buf);
	struct fit_case {
		unsigned long ino;
		unsigned int nlink;
		loff_t size;
		long old_err, new_err;
	};
	const fit_case cases[] = {
		{0xffff, 0xffff, 0x7fffffff, 0, 0},
		{0x10000, 1, 5, -EOVERFLOW, 0},
		{5, 0x10000, 5, -EOVERFLOW, -EOVERFLOW},
		{5, 1, 0x80000000ll, -EOVERFLOW, -EOVERFLOW},
		{0xffffffff, 1, 5, -EOVERFLOW, 0},
	};
	for (const fit_case &c : cases) {
		ino->ino = c.ino;
		ino->nlink = c.nlink;
		ino->size = c.size;
		bool ok = KEXPECT_EQ(t, sys(__ia32_sys_stat, name, buf), c.old_err);
		ok &= KEXPECT_EQ(t, sys(__ia32_sys_newstat, name, buf), c.new_err);
		ok &= KEXPECT_EQ(t, sys(__ia32_sys_stat64, name, buf), 0);
		ok &= KEXPECT_EQ(t, wide->st_ino, c.ino) && KEXPECT_EQ(t, wide->st_nlink, c.nlink) &&
		      KEXPECT_EQ(t, wide->st_size, c.size) && KEXPECT_EQ(t, wide->st_ino32, (u32)c.ino);
		ok &= KEXPECT_EQ(t, sys(__ia32_sys_statx, (unsigned long)AT_FDCWD, name, 0, STATX_BASIC_STATS, buf), 0);
		ok &= KEXPECT_EQ(t, sx->stx_ino, c.ino) && KEXPECT_EQ(t, sx->stx_nlink, c.nlink);
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "ino %#lx nlink %#x size %#llx", c.ino, c.nlink, c.size);
	}
}

// ---- Directory reading ------------------------------------------------------------------------------

void tc_directory_listings(ktest *t)
{
	vfs_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	long fd = do_open(fx, "/d/e", O_RDONLY | O_DIRECTORY);
	KASSERT_TRUE(t, fd >= 0);
	unsigned long buf = fx.ualloc(256);
	const char *rec = fx.kaddr(buf);
	// ".", ".." and "f", 24 bytes each in the 64-bit layout.
	KEXPECT_EQ(t, sys(__ia32_sys_getdents64, fd, buf, 10), -EINVAL);
	KEXPECT_EQ(t, sys(__ia32_sys_getdents64, fd, buf, 24), 24);
	KEXPECT_STREQ(t, rec + 19, ".");
	KEXPECT_EQ(t, *(const u16 *)(rec + 16), 24);
	KEXPECT_EQ(t, (u8)rec[18], 4);
	KEXPECT_EQ(t, *(const s64 *)(rec + 8), 1);
	KEXPECT_EQ(t, sys(__ia32_sys_getdents64, fd, buf, 256), 48);
	KEXPECT_STREQ(t, rec + 19, "..");
	KEXPECT_STREQ(t, rec + 24 + 19, "f");
	KEXPECT_EQ(t, (u8)rec[24 + 18], 8);
	KEXPECT_EQ(t, *(const u64 *)(rec + 24), fx.f->inode->ino);
	KEXPECT_EQ(t, *(const s64 *)(rec + 24 + 8), 3);
	KEXPECT_EQ(t, sys(__ia32_sys_getdents64, fd, buf, 256), 0);
	// The 32-bit layout from the start: name length + 12 padded to 4, the
	// type in the last byte.
	KEXPECT_EQ(t, sys(__ia32_sys_lseek, fd, 0, 0), 0);
	KEXPECT_EQ(t, sys(__ia32_sys_getdents, fd, buf, 256), 3 * 16);
	KEXPECT_EQ(t, *(const u16 *)(rec + 8), 16);
	KEXPECT_EQ(t, *(const u16 *)(rec + 16 + 8), 16);
	KEXPECT_EQ(t, *(const u32 *)(rec + 32 + 4), 3u);
	KEXPECT_STREQ(t, rec + 32 + 10, "f");
	KEXPECT_EQ(t, (u8)rec[32 + 15], 8);
	// Positions carry on from the last record's next offset.
	KEXPECT_EQ(t, sys(__ia32_sys_lseek, fd, 2, 0), 2);
	KEXPECT_EQ(t, sys(__ia32_sys_getdents64, fd, buf, 256), 24);
	KEXPECT_STREQ(t, rec + 19, "f");
	// The oldest call returns one entry at a time.
	KEXPECT_EQ(t, sys(__ia32_sys_lseek, fd, 0, 0), 0);
	KEXPECT_EQ(t, sys(__ia32_sys_readdir, fd, buf, 1), 1);
	KEXPECT_STREQ(t, rec + 10, ".");
	KEXPECT_EQ(t, sys(__ia32_sys_readdir, fd, buf, 1), 1);
	KEXPECT_STREQ(t, rec + 10, "..");
	do_close(fd);

	long ffd = do_open(fx, "/d/e/f", O_RDONLY);
	KEXPECT_EQ(t, sys(__ia32_sys_getdents64, ffd, buf, 256), -ENOTDIR);
	do_close(ffd);
	// A removed directory that is still open lists nothing.
	KEXPECT_EQ(t, sys(__ia32_sys_mkdir, fx.ustr("/d/gone"), 0755), 0);
	fd = do_open(fx, "/d/gone", O_RDONLY | O_DIRECTORY);
	KASSERT_TRUE(t, fd >= 0);
	KEXPECT_EQ(t, sys(__ia32_sys_rmdir, fx.ustr("/d/gone")), 0);
	KEXPECT_EQ(t, sys(__ia32_sys_getdents64, fd, buf, 256), -ENOENT);
	do_close(fd);
	KEXPECT_EQ(t, verify_dirent_name("a/b", 3), -EIO);
	KEXPECT_EQ(t, verify_dirent_name("", 0), -EIO);
	KEXPECT_EQ(t, verify_dirent_name("ab", 2), 0);
}

// ---- Exclusive creation from two processors -------------------------------------------------------

struct race_state {
	path root;
	atomic_t round;
	atomic_t arrived;
	atomic_t wins;
	atomic_t exists;
	atomic_t other;
};

constexpr int RACE_ROUNDS = 20;

int race_fn(void *arg)
{
	race_state *rs = (race_state *)arg;
	for (int r = 0; r < RACE_ROUNDS; r++) {
		while (atomic_read(&rs->round) != r)
			cpu_relax();
		atomic_inc(&rs->arrived);
		while (atomic_read(&rs->arrived) < 2 * (r + 1))
			cpu_relax();
		char name[16];
		snprintf(name, sizeof(name), "race%d", r);
		file *f = file_open_root(&rs->root, name, O_CREAT | O_EXCL | O_RDWR, 0600);
		if (!IS_ERR(f)) {
			atomic_inc(&rs->wins);
			fput(f);
		} else if (PTR_ERR(f) == -EEXIST) {
			atomic_inc(&rs->exists);
		} else {
			atomic_inc(&rs->other);
		}
	}
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

void tc_exclusive_creation_has_one_winner(ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "one processor");
	vfs_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	race_state rs = {};
	rs.root = {fx.A, fx.d};
	task_struct *th[2];
	for (int i = 0; i < 2; i++) {
		th[i] = kthread_create_on_cpu(race_fn, &rs, (unsigned int)(i + 1) % num_online_cpus(),
					      "ktvfs_race/%u");
		KASSERT_TRUE(t, !IS_ERR(th[i]));
		wake_up_process(th[i]);
	}
	for (int r = 0; r < RACE_ROUNDS; r++) {
		atomic_set(&rs.round, r);
		while (atomic_read(&rs.wins) + atomic_read(&rs.exists) + atomic_read(&rs.other) <
		       2 * (r + 1))
			schedule_timeout_uninterruptible(1);
	}
	for (int i = 0; i < 2; i++)
		kthread_stop(th[i]);
	KEXPECT_EQ(t, atomic_read(&rs.wins), RACE_ROUNDS);
	KEXPECT_EQ(t, atomic_read(&rs.exists), RACE_ROUNDS);
	KEXPECT_EQ(t, atomic_read(&rs.other), 0);
}

// ---- Benchmarks --------------------------------------------------------------------------------------

void bench_open_close_cached_path(ktest *t)
{
	vfs_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	constexpr int rounds = 500;
	unsigned long name = fx.ustr("/d/e/f");
	unsigned long before = 0;
	if constexpr (test_hooks)
		before = namei_ref_walks;
	u64 start = rdtsc();
	for (int i = 0; i < rounds; i++) {
		long fd = sys(__ia32_sys_open, name, O_RDONLY);
		if (fd < 0)
			break;
		do_close(fd);
	}
	u64 total = rdtsc() - start;
	if constexpr (test_hooks)
		KEXPECT_EQ(t, namei_ref_walks, before);
	ktest_bench_report(t, "open+close of \"/d/e/f\" (cached, lockless): %llu instructions",
			   total / rounds);
}

void bench_one_byte_write(ktest *t)
{
	vfs_fixture fx(t);
	KASSERT_TRUE(t, fx.ok);
	long fd = do_open(fx, "/d/bench", O_CREAT | O_WRONLY, 0644);
	KASSERT_TRUE(t, fd >= 0);
	constexpr int rounds = 1000;
	unsigned long buf = fx.ustr("x");
	u64 start = rdtsc();
	for (int i = 0; i < rounds; i++)
		(void)sys(__ia32_sys_write, fd, buf, 1);
	u64 total = rdtsc() - start;
	KEXPECT_EQ(t, sys(__ia32_sys_lseek, fd, 0, SEEK_CUR), rounds);
	do_close(fd);
	ktest_bench_report(t, "1-byte write: %llu instructions", total / rounds);
}

} // namespace

KTEST_SUITE(vfs_open, KTEST_CASE(tc_create_write_pread_seek_close),
	    KTEST_CASE(tc_vectored_io_and_copies), KTEST_CASE(tc_open_requests_are_validated),
	    KTEST_CASE(tc_openat2_resolution_flags), KTEST_CASE(tc_links_dots_slashes_and_mounts),
	    KTEST_CASE(tc_name_lengths),
	    KTEST_CASE(tc_permissions_follow_mode_owner_group_and_capabilities),
	    KTEST_CASE(tc_protected_rules_both_ways),
	    KTEST_CASE(tc_protected_fifos_both_ways),
	    KTEST_CASE(tc_truncate_chdir_chroot_chmod_chown),
	    KTEST_CASE(tc_stat_layouts_and_their_overflow_rules),
	    KTEST_CASE(tc_narrow_layouts_refuse_what_does_not_fit),
	    KTEST_CASE(tc_directory_changes), KTEST_CASE(tc_unnamed_temporary_files),
	    KTEST_CASE(tc_directory_listings),
	    KTEST_CASE(tc_exclusive_creation_has_one_winner),
	    KTEST_BENCH(bench_open_close_cached_path), KTEST_BENCH(bench_one_byte_write));
