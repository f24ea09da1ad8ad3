// The memory devices of major 1: null, zero, full and port, the empty
// minors (no /dev/mem), seeks that always land at 0, zero reads in page
// steps, ENOSPC from full, and the raw-I/O capability the port node needs.
#include "../lib/u.h"
#include "../lib/random.h"

namespace {

const char dir[] = "/dev_mem";

struct node {
	const char *path;
	long minor;
} const nodes[] = {
	{"/dev_mem/null", 3}, {"/dev_mem/port", 4}, {"/dev_mem/zero", 5}, {"/dev_mem/full", 7},
	{"/dev_mem/random", 8}, {"/dev_mem/urandom", 9},
	{"/dev_mem/m1", 1}, {"/dev_mem/m2", 2}, {"/dev_mem/m6", 6}, {"/dev_mem/m10", 10},
	{"/dev_mem/m12", 12}, {"/dev_mem/m255", 255},
};

long open_ok(const char *path, long flags)
{
	long fd = u_open(path, flags);
	CHECK_EQ(fd >= 0, true);
	return fd;
}

// Only the rows with a device open; /dev/mem and /dev/kmem stay absent.
void empty_minors(void)
{
	for (auto &n : nodes) {
		bool empty = n.minor == 1 || n.minor == 2 || n.minor == 6 || n.minor >= 10;
		long fd = u_open(n.path, O_RDONLY);
		if (empty) {
			CHECK_EQ(fd, -ENXIO);
		} else {
			CHECK_EQ(fd >= 0, true);
			u_close(fd);
		}
	}
}

void null_zero_full(void)
{
	static u8 buf[10000];
	long fd = open_ok("/dev_mem/null", O_RDWR);
	CHECK_EQ(u_read(fd, buf, sizeof(buf)), 0);
	CHECK_EQ(u_write(fd, buf, 10), 10);
	u_close(fd);

	// Zeros over a poisoned buffer, across page steps.
	for (auto &b : buf)
		b = 0xaa;
	fd = open_ok("/dev_mem/zero", O_RDWR);
	CHECK_EQ(u_read(fd, buf, sizeof(buf)), (long)sizeof(buf));
	int nonzero = 0;
	for (u8 b : buf)
		nonzero += b != 0;
	CHECK_EQ(nonzero, 0);
	CHECK_EQ(u_write(fd, buf, 10), 10);
	CHECK_EQ(u_read(fd, (void *)0xc1000000ul, 10), -EFAULT);
	u_close(fd);

	fd = open_ok("/dev_mem/full", O_RDWR);
	CHECK_EQ(u_write(fd, buf, 10), -ENOSPC);
	buf[0] = buf[9] = 0x55;
	CHECK_EQ(u_read(fd, buf, 10), 10);
	CHECK_EQ(buf[0] | buf[9], 0);
	u_close(fd);

	// Nothing to seek in: every origin lands at 0.
	const char *const sinks[] = {"/dev_mem/null", "/dev_mem/zero", "/dev_mem/full"};
	for (const char *p : sinks) {
		fd = open_ok(p, O_RDONLY);
		const long whences[] = {SEEK_SET, SEEK_CUR, SEEK_END};
		for (long w : whences)
			CHECK_EQ(u_lseek(fd, 1234, w), 0);
		u_close(fd);
	}
}

// A private mapping of zero is ordinary zero-filled, writable memory.
void zero_private_mapping(void)
{
	long fd = open_ok("/dev_mem/zero", O_RDWR);
	u8 *p = (u8 *)u_mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	CHECK_EQ((long)p > 0, true);
	if ((long)p > 0) {
		CHECK_EQ(p[0] | p[PAGE + 17], 0);
		p[5] = 9;
		CHECK_EQ(p[5], 9);
		u_munmap(p, 2 * PAGE);
	}
	u_close(fd);
}

// Reads stop at the last port; only absolute and relative seeks exist.
void port_as_root(void)
{
	u8 buf[4];
	long fd = open_ok("/dev_mem/port", O_RDWR);
	CHECK_EQ(u_lseek(fd, 65535, SEEK_SET), 65535);
	CHECK_EQ(u_read(fd, buf, 4), 1);
	CHECK_EQ(u_lseek(fd, 0, SEEK_CUR), 65536);
	CHECK_EQ(u_read(fd, buf, 4), 0);
	CHECK_EQ(u_lseek(fd, 0, SEEK_END), -EINVAL);
	CHECK_EQ(u_lseek(fd, -2, SEEK_CUR), 65534);
	CHECK_EQ(u_read(fd, (void *)0xc1000000ul, 1), -EFAULT);
	u_close(fd);
}

int port_as_user(ulong)
{
	failures = 0;	// the child judges only its own checks
	CHECK_EQ(u_become(1000), 0);
	CHECK_EQ(u_open("/dev_mem/port", O_RDONLY), -EPERM);
	CHECK_EQ(u_open("/dev_mem/port", O_WRONLY), -EPERM);
	// The sinks and sources are open to everyone.
	long fd = open_ok("/dev_mem/null", O_RDWR);
	u_close(fd);
	return failures;
}

} // namespace

int main(int, char **)
{
	u_mkdir(dir, 0755);
	for (auto &n : nodes) {
		u_unlink(n.path);
		CHECK_EQ(u_mknod(n.path, S_IFCHR | 0666, u_mkdev(1, n.minor)), 0);
		CHECK_EQ(u_chmod(n.path, 0666), 0);
	}
	empty_minors();
	null_zero_full();
	zero_private_mapping();
	port_as_root();
	CHECK_EQ(in_child(port_as_user, 0), exited_with(0));
	for (auto &n : nodes)
		CHECK_EQ(u_unlink(n.path), 0);
	CHECK_EQ(u_rmdir(dir), 0);
	return failures;
}
