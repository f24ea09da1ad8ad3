// Seeking and the write limits: lseek's whence values with data and hole,
// its 32-bit result limit beside llseek's 64-bit one, the 2 GiB limit of a
// file opened without OPEN_LARGE_FILE, O_APPEND for positioned writes,
// vectored reads and writes, and the name rules of open: a trailing slash,
// O_CREAT through a dangling symlink, O_EXCL never following, link loops.
#include "../lib/u.h"

namespace {

enum : long { NR_llseek = 140, NR_readv = 145, NR_writev = 146, NR_creat = 8, NR_access = 33 };
enum : long { ENXIO = 6, EFBIG = 27 };

long llseek(long fd, long long off, long long *result, long whence)
{
	return sys(NR_llseek, fd, (long)(u32)((u64)off >> 32), (long)(u32)off, (long)result, whence);
}

struct seek_case {
	long off, whence, want, pos_after;
};

void seeking()
{
	long fd = u_open("/fsk/s", O_CREAT | O_RDWR, 0644);
	CHECK_EQ(u_write(fd, "0123456789", 10), 10);
	// Each row from position 4.
	const seek_case cases[] = {
		{3, SEEK_SET, 3, 3},      {-1, SEEK_SET, -EINVAL, 4}, {2, SEEK_CUR, 6, 6},
		{-5, SEEK_CUR, -EINVAL, 4}, {0, SEEK_CUR, 4, 4},      {-3, SEEK_END, 7, 7},
		{5, SEEK_END, 15, 15},    {-11, SEEK_END, -EINVAL, 4}, {2, 3, 2, 2},
		{10, 3, -ENXIO, 4},       {2, 4, 10, 10},             {10, 4, -ENXIO, 4},
		{0, 5, -EINVAL, 4},
	};
	for (const seek_case &c : cases) {
		CHECK_EQ(u_lseek(fd, 4, SEEK_SET), 4);
		long r = u_lseek(fd, c.off, c.whence);
		if (r != c.want) {
			put("lseek ");
			put_num(c.off);
			put(" whence ");
			put_num(c.whence);
			put(": ");
		}
		CHECK_EQ(r, c.want);
		CHECK_EQ(u_lseek(fd, 0, SEEK_CUR), c.pos_after);
	}
	// Beyond the end a read gives 0 and a write leaves a hole of zeroes.
	CHECK_EQ(u_lseek(fd, 20, SEEK_SET), 20);
	char b[32];
	CHECK_EQ(u_read(fd, b, sizeof(b)), 0);
	CHECK_EQ(u_write(fd, "z", 1), 1);
	CHECK_EQ(u_pread(fd, b, sizeof(b), 8), 13);
	CHECK_EQ(u_same(b, "89\0\0\0\0\0\0\0\0\0\0z", 13), 1);

	// A 3 GiB position: lseek cannot report it, llseek can.
	u_close(fd);
	fd = u_open("/fsk/s", O_RDWR | O_LARGEFILE);
	CHECK_EQ(u_ftruncate64(fd, 0xc0000000ull), 0);
	long long at = -1;
	CHECK_EQ(u_lseek(fd, 0, SEEK_END), -EOVERFLOW);
	CHECK_EQ(llseek(fd, 0, &at, SEEK_END), 0);
	CHECK_EQ(at == 0xc0000000ll, 1);
	CHECK_EQ(llseek(fd, 0x100000000ll, &at, SEEK_SET), 0);
	CHECK_EQ(at == 0x100000000ll, 1);
	CHECK_EQ(u_write(fd, "w", 1), 1);
	CHECK_EQ(u_size_of("/fsk/s") == 0x100000001ll, 1);
	CHECK_EQ(llseek(fd, 0, &at, 7), -EINVAL);
	CHECK_EQ(llseek(fd, 0, (long long *)16, SEEK_SET), -EFAULT);
	CHECK_EQ(llseek(fd, -1, &at, SEEK_SET), -EINVAL);
	CHECK_EQ(u_ftruncate(fd, 0), 0);
	u_close(fd);
	// Directories seek too; other whence values are refused.
	fd = u_open("/fsk", O_RDONLY | O_DIRECTORY);
	CHECK_EQ(u_lseek(fd, 1, SEEK_SET), 1);
	CHECK_EQ(u_lseek(fd, 0, SEEK_END), -EINVAL);
	u_close(fd);
}

void write_limits()
{
	// Without OPEN_LARGE_FILE a write stops at 2 GiB - 1.
	long fd = u_open("/fsk/big", O_CREAT | O_RDWR, 0644);
	CHECK_EQ(u_pwrite(fd, "abcd", 4, 0x7ffffffe), 1);
	CHECK_EQ(u_pwrite(fd, "abcd", 4, 0x7fffffff), -EFBIG);
	CHECK_EQ(u_size_of("/fsk/big"), 0x7fffffffll);
	u_close(fd);
	fd = u_open("/fsk/big", O_RDWR | O_LARGEFILE);
	CHECK_EQ(u_pwrite(fd, "abcd", 4, 0x7fffffff), 4);
	CHECK_EQ(u_size_of("/fsk/big"), 0x80000003ll);
	char b[8];
	CHECK_EQ(u_pread(fd, b, 8, 0x7ffffffe), 5);
	CHECK_EQ(u_same(b, "aabcd", 5), 1);
	CHECK_EQ(u_ftruncate(fd, 0), 0);
	u_close(fd);
	CHECK_EQ(u_unlink("/fsk/big"), 0);

	// O_APPEND moves every write to the end, a positioned one too.
	fd = u_open("/fsk/app", O_CREAT | O_RDWR | O_APPEND, 0644);
	CHECK_EQ(u_write(fd, "one", 3), 3);
	CHECK_EQ(u_pwrite(fd, "two", 3, 0), 3);
	CHECK_EQ(u_pread(fd, b, 8, 0), 6);
	CHECK_EQ(u_same(b, "onetwo", 6), 1);
	// The count's top bit set is refused (where the range itself lies in
	// user space); a zero count writes nothing.
	static char low[4];
	CHECK_EQ((ulong)low < 0x40000000, 1);
	CHECK_EQ(u_write(fd, low, 0x80000000ul), -EINVAL);
	CHECK_EQ(u_write(fd, b, 0x80000000ul), -EFAULT);
	CHECK_EQ(u_write(fd, b, 0), 0);
	CHECK_EQ(u_write(fd, (void *)0xbffffff0, 0x20), -EFAULT);
	u_close(fd);

	// Vectors: gathered writes and scattered reads, in order.
	struct iovec {
		const void *base;
		ulong len;
	};
	fd = u_open("/fsk/app", O_RDWR | O_TRUNC);
	const iovec out[] = {{"ab", 2}, {"", 0}, {"cde", 3}, {"f", 1}};
	CHECK_EQ(sys(NR_writev, fd, (long)out, 4), 6);
	char x[2], y[3], z[4];
	const iovec in[] = {{x, 2}, {y, 3}, {z, 4}};
	CHECK_EQ(u_lseek(fd, 0, SEEK_SET), 0);
	CHECK_EQ(sys(NR_readv, fd, (long)in, 3), 6);
	CHECK_EQ(u_same(x, "ab", 2) && u_same(y, "cde", 3) && z[0] == 'f', 1);
	CHECK_EQ(sys(NR_readv, fd, (long)in, 1025), -EINVAL);
	const iovec bad[] = {{x, 2}, {(void *)0xbffffff0, 0x20}};
	CHECK_EQ(sys(NR_writev, fd, (long)bad, 2), -EFAULT);
	u_close(fd);
	CHECK_EQ(u_unlink("/fsk/app"), 0);
}

void name_rules()
{
	long fd = sys(NR_creat, (long)"/fsk/c", 0640);
	CHECK_EQ(fd >= 0, 1);
	CHECK_EQ(u_write(fd, "c", 1), 1);
	char b[4];
	CHECK_EQ(u_read(fd, b, 1), -EBADF); // creat opens write-only
	u_close(fd);
	stat64 st;
	CHECK_EQ(u_stat64("/fsk/c/", &st), -ENOTDIR);
	CHECK_EQ(u_open("/fsk/c/", O_RDONLY), -ENOTDIR);
	CHECK_EQ(u_open("/fsk/new/", O_CREAT | O_RDWR, 0644), -EISDIR);
	CHECK_EQ(u_stat64("/fsk/./c", &st), 0);
	CHECK_EQ(u_stat64("/fsk/../fsk//c", &st), 0);
	CHECK_EQ(u_stat64("/../../fsk/c", &st), 0);
	// O_CREAT through a dangling symlink creates its target; with O_EXCL
	// the link itself counts as existing.
	CHECK_EQ(u_symlink("target", "/fsk/dl"), 0);
	CHECK_EQ(u_open("/fsk/dl", O_CREAT | O_EXCL | O_RDWR, 0644), -EEXIST);
	fd = u_open("/fsk/dl", O_CREAT | O_RDWR, 0644);
	CHECK_EQ(fd >= 0, 1);
	u_close(fd);
	CHECK_EQ(u_stat64("/fsk/target", &st), 0);
	CHECK_EQ(st.mode & S_IFMT, S_IFREG);
	CHECK_EQ(u_open("/fsk/dl", O_RDONLY | O_NOFOLLOW), -ELOOP);
	// A loop of two links, and a chain longer than 40.
	CHECK_EQ(u_symlink("l2", "/fsk/l1"), 0);
	CHECK_EQ(u_symlink("l1", "/fsk/l2"), 0);
	CHECK_EQ(u_stat64("/fsk/l1", &st), -ELOOP);
	CHECK_EQ(u_lstat64("/fsk/l1", &st), 0);
	char name[16] = "/fsk/k00", body[8] = "k00";
	for (int i = 0; i < 42; i++) {
		name[6] = body[1] = (char)('0' + (i + 1) / 10);
		name[7] = body[2] = (char)('0' + (i + 1) % 10);
		char from[16] = "/fsk/k00";
		from[6] = (char)('0' + i / 10);
		from[7] = (char)('0' + i % 10);
		CHECK_EQ(u_symlink(body, from), 0);
	}
	fd = u_open("/fsk/k42", O_CREAT | O_RDWR, 0644);
	u_close(fd);
	CHECK_EQ(u_stat64("/fsk/k02", &st), 0);	// 40 links to follow
	CHECK_EQ(u_stat64("/fsk/k01", &st), -ELOOP); // 41
	// Names of 255 bytes are fine, 256 are too long.
	char longname[300] = "/fsk/";
	for (int i = 5; i < 5 + 256; i++)
		longname[i] = 'n';
	longname[5 + 256] = 0;
	CHECK_EQ(u_open(longname, O_CREAT | O_RDWR, 0644), -ENAMETOOLONG);
	longname[5 + 255] = 0;
	fd = u_open(longname, O_CREAT | O_RDWR, 0644);
	CHECK_EQ(fd >= 0, 1);
	u_close(fd);
	CHECK_EQ(u_unlink(longname), 0);
	// access: the mode bits as the real ids see them; 8 is no mode.
	CHECK_EQ(sys(NR_access, (long)"/fsk/c", 8), -EINVAL);
	CHECK_EQ(sys(NR_access, (long)"/fsk/c", 6), 0);
	CHECK_EQ(sys(NR_access, (long)"/fsk/c", 1), -EACCES); // no execute bit at all
	CHECK_EQ(sys(NR_access, (long)"/fsk/none", 0), -ENOENT);
	// mkdir keeps the sticky bit and drops set-uid/set-gid asked for.
	long old = u_umask(0);
	CHECK_EQ(u_mkdir("/fsk/sd", 07777), 0);
	CHECK_EQ(u_stat64("/fsk/sd", &st), 0);
	CHECK_EQ(st.mode, S_IFDIR | 01777);
	u_umask(old);

	const char *const names[] = {"/fsk/c", "/fsk/dl", "/fsk/target", "/fsk/l1", "/fsk/l2"};
	for (const char *n : names)
		CHECK_EQ(u_unlink(n), 0);
	for (int i = 0; i <= 42; i++) {
		name[6] = (char)('0' + i / 10);
		name[7] = (char)('0' + i % 10);
		CHECK_EQ(u_unlink(name), 0);
	}
	CHECK_EQ(u_rmdir("/fsk/sd"), 0);
}

} // namespace

int main(int, char **)
{
	CHECK_EQ(u_mkdir("/fsk", 0755), 0);
	seeking();
	write_limits();
	name_rules();
	CHECK_EQ(u_unlink("/fsk/s"), 0);
	CHECK_EQ(u_rmdir("/fsk"), 0);
	return failures;
}
