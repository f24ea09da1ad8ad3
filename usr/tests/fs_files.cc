// Files and directories by name: create, write and read back, the umask,
// rename in its replacing, refusing and exchanging forms, link counts of
// files and directories, the dot and slash rules of rmdir, unlink and
// mknod, truncation by name and by descriptor, and device nodes.
#include "../lib/u.h"

namespace {

void put_file(const char *name, const char *text)
{
	long fd = u_open(name, O_CREAT | O_WRONLY | O_TRUNC, 0644);
	CHECK_EQ(fd >= 0, 1);
	CHECK_EQ(u_write(fd, text, u_strlen(text)), (long)u_strlen(text));
	u_close(fd);
}

// The file's content equals text.
bool holds(const char *name, const char *text)
{
	char buf[64];
	long fd = u_open(name, O_RDONLY);
	if (fd < 0)
		return false;
	long n = u_read(fd, buf, sizeof(buf));
	u_close(fd);
	return n == (long)u_strlen(text) && u_same(buf, text, (ulong)n);
}

u64 ino_of(const char *name)
{
	stat64 st;
	return u_lstat64(name, &st) ? 0 : st.ino;
}

void create_write_read()
{
	long fd = u_open("/fsf/a", O_CREAT | O_EXCL | O_RDWR, 0644);
	CHECK_EQ(fd >= 0, 1);
	CHECK_EQ(u_write(fd, "hello, world", 12), 12);
	CHECK_EQ(u_lseek(fd, 7, SEEK_SET), 7);
	char buf[16] = {};
	CHECK_EQ(u_read(fd, buf, sizeof(buf)), 5);
	CHECK_EQ(u_same(buf, "world", 5), 1);
	CHECK_EQ(u_read(fd, buf, sizeof(buf)), 0);
	CHECK_EQ(u_lseek(fd, 0, SEEK_END), 12);
	CHECK_EQ(u_close(fd), 0);
	CHECK_EQ(u_open("/fsf/a", O_CREAT | O_EXCL | O_RDWR, 0644), -EEXIST);
	// O_APPEND writes land at the end whatever the position.
	fd = u_open("/fsf/a", O_WRONLY | O_APPEND);
	CHECK_EQ(u_lseek(fd, 0, SEEK_SET), 0);
	CHECK_EQ(u_write(fd, "!", 1), 1);
	u_close(fd);
	CHECK_EQ(holds("/fsf/a", "hello, world!"), 1);
	// Creating under a file or in a missing directory.
	CHECK_EQ(u_open("/fsf/a/x", O_CREAT | O_RDWR, 0644), -ENOTDIR);
	CHECK_EQ(u_open("/fsf/none/x", O_CREAT | O_RDWR, 0644), -ENOENT);
	CHECK_EQ(u_open("/fsf", O_RDWR), -EISDIR);
	CHECK_EQ(u_open("/fsf/a", O_RDONLY | O_DIRECTORY), -ENOTDIR);
	CHECK_EQ(u_read(77, buf, 1), -EBADF);
}

void umask_applies()
{
	long old = u_umask(077);
	CHECK_EQ(old, 022);
	CHECK_EQ(u_umask(0777 | 07000), 077);
	CHECK_EQ(u_umask(077), 0777);
	long fd = u_open("/fsf/masked", O_CREAT | O_RDWR, 0666);
	u_close(fd);
	CHECK_EQ(u_mkdir("/fsf/maskdir", 0777), 0);
	stat64 st;
	CHECK_EQ(u_stat64("/fsf/masked", &st), 0);
	CHECK_EQ(st.mode, S_IFREG | 0600);
	CHECK_EQ(u_stat64("/fsf/maskdir", &st), 0);
	CHECK_EQ(st.mode, S_IFDIR | 0700);
	CHECK_EQ(u_umask(old), 077);
	// chmod is not masked.
	CHECK_EQ(u_chmod("/fsf/masked", 0666), 0);
	CHECK_EQ(u_stat64("/fsf/masked", &st), 0);
	CHECK_EQ(st.mode, S_IFREG | 0666);
	u_unlink("/fsf/masked");
	u_rmdir("/fsf/maskdir");
}

struct rename_case {
	const char *from, *to;
	long flags;
	long err;
};

void renames()
{
	// A fixture: files f1 f2, hard link h of f1, directories e (empty),
	// n (holding n/x), n/sub.
	put_file("/fsf/f1", "one");
	put_file("/fsf/f2", "two");
	CHECK_EQ(u_link("/fsf/f1", "/fsf/h"), 0);
	CHECK_EQ(u_mkdir("/fsf/e", 0755), 0);
	CHECK_EQ(u_mkdir("/fsf/n", 0755), 0);
	CHECK_EQ(u_mkdir("/fsf/n/sub", 0755), 0);
	put_file("/fsf/n/x", "x");

	// Renames that must be refused, and leave everything in place.
	const rename_case refused[] = {
		{"/fsf/e", "/fsf/n", 0, -ENOTEMPTY},	// directory onto a non-empty one
		{"/fsf/e", "/fsf/f1", 0, -ENOTDIR},	// directory onto a file
		{"/fsf/f1", "/fsf/e", 0, -EISDIR},	// file onto a directory
		{"/fsf/n", "/fsf/n/sub/in", 0, -EINVAL}, // into itself
		{"/fsf/n/sub", "/fsf/n", 0, -ENOTEMPTY}, // onto its own ancestor
		{"/fsf/n/sub", "/fsf/n", RENAME_EXCHANGE, -EINVAL},
		{"/fsf/missing", "/fsf/m2", 0, -ENOENT},
		{"/fsf/f1", "/fsf/f2", RENAME_NOREPLACE, -EEXIST},
		{"/fsf/f1", "/fsf/none", RENAME_EXCHANGE, -ENOENT},
		{"/fsf/f1", "/fsf/f2", RENAME_EXCHANGE | RENAME_NOREPLACE, -EINVAL},
		{"/fsf/f1", "/fsf/f2", 8, -EINVAL},
		{"/fsf/f1/", "/fsf/f9", 0, -ENOTDIR},	// a file named with a slash
		{"/fsf/f1", "/fsf/f9/", 0, -ENOTDIR},
		{"/fsf/n/..", "/fsf/q", 0, -EBUSY},
		{"/fsf/f1", "/fsf/.", 0, -EBUSY},
		{"/fsf/f1", "/fsf/..", RENAME_NOREPLACE, -EEXIST},
		{"/fsf/f1", "/proc-none/x", 0, -ENOENT},
	};
	for (ulong i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		const rename_case &c = refused[i];
		long r = c.flags ? u_renameat2(c.from, c.to, c.flags) : u_rename(c.from, c.to);
		if (r != c.err) {
			put("rename ");
			put(c.from);
			put(" -> ");
			put(c.to);
			put(": ");
		}
		CHECK_EQ(r, c.err);
	}
	CHECK_EQ(holds("/fsf/f1", "one"), 1);
	CHECK_EQ(holds("/fsf/f2", "two"), 1);
	CHECK_EQ(holds("/fsf/n/x", "x"), 1);

	// Onto a hard link of the same inode: nothing changes.
	CHECK_EQ(u_rename("/fsf/f1", "/fsf/h"), 0);
	CHECK_EQ(holds("/fsf/f1", "one") && holds("/fsf/h", "one"), 1);
	CHECK_EQ(u_nlink_of("/fsf/f1"), 2);

	// Over an existing file: the target's old inode loses its name.
	u64 f2 = ino_of("/fsf/f2"), h = ino_of("/fsf/h");
	long keep = u_open("/fsf/f2", O_RDONLY);
	CHECK_EQ(u_rename("/fsf/h", "/fsf/f2"), 0);
	CHECK_EQ(ino_of("/fsf/f2"), h);
	CHECK_EQ(u_nlink_of("/fsf/h"), -ENOENT);
	CHECK_EQ(holds("/fsf/f2", "one"), 1);
	CHECK_EQ(u_nlink_of("/fsf/f1"), 2);
	stat64 st;
	CHECK_EQ(u_fstat64(keep, &st), 0);
	CHECK_EQ(st.ino, f2);
	CHECK_EQ(st.nlink, 0);
	char buf[8];
	CHECK_EQ(u_read(keep, buf, sizeof(buf)), 3);
	CHECK_EQ(u_same(buf, "two", 3), 1);
	u_close(keep);

	// Exchange swaps two names, a file and a directory too.
	put_file("/fsf/f3", "three");
	CHECK_EQ(u_renameat2("/fsf/f2", "/fsf/f3", RENAME_EXCHANGE), 0);
	CHECK_EQ(holds("/fsf/f2", "three") && holds("/fsf/f3", "one"), 1);
	long before = u_nlink_of("/fsf");
	CHECK_EQ(u_renameat2("/fsf/f3", "/fsf/n/sub", RENAME_EXCHANGE), 0);
	CHECK_EQ(holds("/fsf/n/sub", "one"), 1);
	CHECK_EQ(u_lstat64("/fsf/f3", &st), 0);
	CHECK_EQ(st.mode & S_IFMT, S_IFDIR);
	// The directory moved up: one more link for /fsf, one less for n.
	CHECK_EQ(u_nlink_of("/fsf"), before + 1);
	CHECK_EQ(u_nlink_of("/fsf/n"), 2);
	CHECK_EQ(u_renameat2("/fsf/f3", "/fsf/n/sub", RENAME_EXCHANGE), 0);
	CHECK_EQ(u_nlink_of("/fsf"), before);
	CHECK_EQ(u_nlink_of("/fsf/n"), 3);

	// A directory onto an empty one, and across directories; a
	// directory may be named with a trailing slash.
	CHECK_EQ(u_rename("/fsf/n/sub/", "/fsf/e/"), 0);
	CHECK_EQ(u_nlink_of("/fsf/n"), 2);
	CHECK_EQ(u_nlink_of("/fsf"), before);
	CHECK_EQ(u_nlink_of("/fsf/e"), 2);
	CHECK_EQ(u_rename("/fsf/e", "/fsf/n/e2"), 0);
	CHECK_EQ(u_nlink_of("/fsf/n"), 3);
	CHECK_EQ(u_nlink_of("/fsf"), before - 1);

	CHECK_EQ(u_unlink("/fsf/f1"), 0);
	CHECK_EQ(u_unlink("/fsf/f2"), 0);
	CHECK_EQ(u_unlink("/fsf/f3"), 0);
	u_unlink("/fsf/n/x");
	u_rmdir("/fsf/n/e2");
	CHECK_EQ(u_rmdir("/fsf/n"), 0);
}

void links_and_removal()
{
	long root_links = u_nlink_of("/fsf");
	put_file("/fsf/l", "L");
	CHECK_EQ(u_nlink_of("/fsf/l"), 1);
	CHECK_EQ(u_link("/fsf/l", "/fsf/l2"), 0);
	CHECK_EQ(u_link("/fsf/l", "/fsf/l3"), 0);
	CHECK_EQ(u_nlink_of("/fsf/l"), 3);
	CHECK_EQ(u_link("/fsf/l", "/fsf/l2"), -EEXIST);
	CHECK_EQ(u_unlink("/fsf/l2"), 0);
	CHECK_EQ(u_nlink_of("/fsf/l3"), 2);
	CHECK_EQ(u_nlink_of("/fsf"), root_links);
	// Directories: two links, and one more in the parent per child.
	CHECK_EQ(u_mkdir("/fsf/d", 0755), 0);
	CHECK_EQ(u_mkdir("/fsf/d", 0755), -EEXIST);
	CHECK_EQ(u_nlink_of("/fsf/d"), 2);
	CHECK_EQ(u_nlink_of("/fsf"), root_links + 1);
	CHECK_EQ(u_mkdir("/fsf/d/s/", 0755), 0);
	CHECK_EQ(u_nlink_of("/fsf/d"), 3);
	CHECK_EQ(u_link("/fsf/d", "/fsf/dl"), -EPERM);
	CHECK_EQ(u_rmdir("/fsf/d"), -ENOTEMPTY);
	CHECK_EQ(u_unlink("/fsf/d"), -EISDIR);
	CHECK_EQ(u_rmdir("/fsf/l"), -ENOTDIR);
	CHECK_EQ(u_rmdir("/fsf/d/s/.."), -ENOTEMPTY);
	CHECK_EQ(u_rmdir("/fsf/d/s/."), -EINVAL);
	CHECK_EQ(u_rmdir("/"), -EBUSY);
	CHECK_EQ(u_unlink("/fsf/l/"), -ENOTDIR);
	CHECK_EQ(u_unlink("/fsf/nothing/"), -ENOENT);
	CHECK_EQ(u_mknod("/fsf/node/", S_IFREG | 0644, 0), -ENOENT);
	CHECK_EQ(u_mknod("/fsf/node", S_IFDIR | 0755, 0), -EPERM);
	CHECK_EQ(u_mknod("/fsf/node", 0x3000 | 0644, 0), -EINVAL);
	// A directory that is removed while open lists nothing more.
	long fd = u_open("/fsf/d/s", O_RDONLY | O_DIRECTORY);
	CHECK_EQ(u_rmdir("/fsf/d/s"), 0);
	char dbuf[64];
	CHECK_EQ(u_getdents64(fd, dbuf, sizeof(dbuf)), -ENOENT);
	CHECK_EQ(u_open("/fsf/d/s/new", O_CREAT | O_RDWR, 0644), -ENOENT);
	u_close(fd);
	CHECK_EQ(u_nlink_of("/fsf/d"), 2);
	CHECK_EQ(u_rmdir("/fsf/d"), 0);
	CHECK_EQ(u_nlink_of("/fsf"), root_links);
	// The last name goes, an open descriptor keeps the data.
	fd = u_open("/fsf/l3", O_RDONLY);
	CHECK_EQ(u_unlink("/fsf/l"), 0);
	CHECK_EQ(u_unlink("/fsf/l3"), 0);
	char c = 0;
	CHECK_EQ(u_read(fd, &c, 1), 1);
	CHECK_EQ(c, 'L');
	u_close(fd);
}

void truncation()
{
	put_file("/fsf/t", "0123456789");
	long fd = u_open("/fsf/t", O_RDWR);
	CHECK_EQ(u_ftruncate(fd, 4), 0);
	CHECK_EQ(u_size_of("/fsf/t"), 4);
	// Growing reads back zeroes, also in the part cut off before.
	CHECK_EQ(u_ftruncate(fd, 9000), 0);
	CHECK_EQ(u_size_of("/fsf/t"), 9000);
	char buf[16];
	CHECK_EQ(u_pread(fd, buf, 8, 2), 8);
	CHECK_EQ(u_same(buf, "23\0\0\0\0\0\0", 8), 1);
	CHECK_EQ(u_pread(fd, buf, 16, 8995), 5);
	CHECK_EQ(u_same(buf, "\0\0\0\0\0", 5), 1);
	CHECK_EQ(u_truncate("/fsf/t", 2), 0);
	CHECK_EQ(u_size_of("/fsf/t"), 2);
	CHECK_EQ(u_read(fd, buf, 16), 2);
	CHECK_EQ(u_truncate("/fsf/t", -1), -EINVAL);
	CHECK_EQ(u_ftruncate(fd, -1), -EINVAL);
	CHECK_EQ(u_truncate("/fsf", 0), -EISDIR);
	CHECK_EQ(u_truncate("/fsf/none", 0), -ENOENT);
	u_close(fd);
	fd = u_open("/fsf/t", O_RDONLY);
	CHECK_EQ(u_ftruncate(fd, 0), -EINVAL);
	u_close(fd);
	// Without OPEN_LARGE_FILE the 32-bit call stops at 2 GiB.
	fd = u_open("/fsf/t", O_RDWR);
	CHECK_EQ(u_ftruncate64(fd, 0x80000000ull), -EINVAL);
	u_close(fd);
	fd = u_open("/fsf/t", O_RDWR | O_LARGEFILE);
	CHECK_EQ(u_ftruncate64(fd, 0x80000000ull), 0);
	CHECK_EQ(u_size_of("/fsf/t"), 0x80000000ll);
	CHECK_EQ(u_ftruncate(fd, 0), 0);
	u_close(fd);
	// O_TRUNC empties at open.
	put_file("/fsf/t", "abc");
	fd = u_open("/fsf/t", O_WRONLY | O_TRUNC);
	CHECK_EQ(u_size_of("/fsf/t"), 0);
	u_close(fd);
	u_unlink("/fsf/t");
}

// The old device-number encoding of mknod: major in bits 8 to 19, minor in
// bits 0 to 7 and 20 to 31.
constexpr long old_dev(u32 major, u32 minor) { return (long)((minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12)); }

void device_nodes()
{
	CHECK_EQ(u_mknod("/fsf/null", S_IFCHR | 0666, old_dev(1, 3)), 0);
	CHECK_EQ(u_mknod("/fsf/wide", S_IFCHR | 0600, old_dev(5, 0x123)), 0);
	CHECK_EQ(u_mknod("/fsf/null", S_IFCHR | 0666, old_dev(1, 3)), -EEXIST);
	stat64 st;
	CHECK_EQ(u_stat64("/fsf/null", &st), 0);
	CHECK_EQ(st.mode, S_IFCHR | 0644); // the umask applies
	CHECK_EQ(st.rdev, 0x103);
	CHECK_EQ(st.size, 0);
	CHECK_EQ(u_stat64("/fsf/wide", &st), 0);
	CHECK_EQ(st.rdev, old_dev(5, 0x123));
	statx sx;
	CHECK_EQ(u_statx(AT_FDCWD, "/fsf/wide", 0, 0x7ff, &sx), 0);
	CHECK_EQ(sx.rdev_major, 5);
	CHECK_EQ(sx.rdev_minor, 0x123);
	// A FIFO and a plain file through mknod; mode 0 means a regular file.
	CHECK_EQ(u_mknod("/fsf/fifo", S_IFIFO | 0644, 0), 0);
	CHECK_EQ(u_stat64("/fsf/fifo", &st), 0);
	CHECK_EQ(st.mode, S_IFIFO | 0644);
	CHECK_EQ(u_mknod("/fsf/plain", 0644, 0), 0);
	CHECK_EQ(u_stat64("/fsf/plain", &st), 0);
	CHECK_EQ(st.mode, S_IFREG | 0644);
	u_unlink("/fsf/null");
	u_unlink("/fsf/wide");
	u_unlink("/fsf/fifo");
	u_unlink("/fsf/plain");
}

} // namespace

int main(int, char **)
{
	CHECK_EQ(u_mkdir("/fsf", 0755), 0);
	create_write_read();
	umask_applies();
	renames();
	links_and_removal();
	truncation();
	device_nodes();
	u_unlink("/fsf/a");
	CHECK_EQ(u_rmdir("/fsf"), 0);
	return failures;
}
