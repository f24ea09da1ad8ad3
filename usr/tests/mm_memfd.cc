// memfd_create and file seals from user mode: a memfd is a growable file
// shared through mappings; without MFD_ALLOW_SEALING no seal can be added;
// F_SEAL_SHRINK, F_SEAL_GROW and F_SEAL_WRITE refuse what they name
// (F_SEAL_WRITE also while a writable shared mapping exists, and every
// writable shared mapping afterwards); F_SEAL_SEAL ends sealing;
// MFD_NOEXEC_SEAL drops the execute bits for good; and the flag and name
// errors.
#include "../lib/mm.h"

enum : long { NR_fcntl64 = 221 };
enum : ulong { MFD_CLOEXEC = 1, MFD_ALLOW_SEALING = 2, MFD_HUGETLB = 4, MFD_NOEXEC_SEAL = 8, MFD_EXEC = 0x10 };
enum : long { F_ADD_SEALS = 1033, F_GET_SEALS = 1034 };
enum : long { F_SEAL_SEAL = 1, F_SEAL_SHRINK = 2, F_SEAL_GROW = 4, F_SEAL_WRITE = 8, F_SEAL_FUTURE_WRITE = 0x10,
	      F_SEAL_EXEC = 0x20 };

static long fcntl(long fd, long cmd, long arg = 0) { return sys(NR_fcntl64, fd, cmd, arg); }

static void basic_file(void)
{
	long fd = u_memfd_create("basic", MFD_CLOEXEC | MFD_EXEC);
	CHECK_EQ(fd >= 0, 1);
	if (fd < 0)
		return;
	CHECK_EQ(u_write(fd, "hello", 5), 5);
	CHECK_EQ(u_ftruncate(fd, 2 * PAGE), 0);
	long a = (long)u_mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK_EQ(a > 0, 1);
	if (a > 0) {
		CHECK_EQ(*(volatile char *)(a + 4), 'o');
		*(volatile u32 *)(a + PAGE) = 0x77;
		u32 v = 0;
		CHECK_EQ(u_pread(fd, &v, 4, PAGE), 4);
		CHECK_EQ(v, 0x77);
		CHECK_EQ(munmap(a, 2 * PAGE), 0);
	}
	// Not sealable: only the seal-seal bit shows, nothing may be added.
	CHECK_EQ(fcntl(fd, F_GET_SEALS), F_SEAL_SEAL);
	CHECK_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK), -EPERM);
	u_close(fd);
}

static void shrink_grow_seal(void)
{
	long fd = u_memfd_create("sizes", MFD_ALLOW_SEALING | MFD_EXEC);
	CHECK_EQ(fd >= 0, 1);
	if (fd < 0)
		return;
	CHECK_EQ(fcntl(fd, F_GET_SEALS), 0);
	CHECK_EQ(u_ftruncate(fd, 4 * PAGE), 0);
	CHECK_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK), 0);
	CHECK_EQ(u_ftruncate(fd, 2 * PAGE), -EPERM);
	CHECK_EQ(u_ftruncate(fd, 8 * PAGE), 0);
	CHECK_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_GROW), 0);
	CHECK_EQ(u_ftruncate(fd, 9 * PAGE), -EPERM);
	CHECK_EQ(u_pwrite(fd, "x", 1, 8 * PAGE), -EPERM);	// would grow
	CHECK_EQ(u_pwrite(fd, "x", 1, 8 * PAGE - 1), 1);	// inside
	CHECK_EQ(u_ftruncate(fd, 8 * PAGE), 0);		// unchanged size
	CHECK_EQ(fcntl(fd, F_ADD_SEALS, 0x40), -EINVAL);
	CHECK_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL), 0);
	CHECK_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), -EPERM);
	CHECK_EQ(fcntl(fd, F_GET_SEALS), F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW);
	u_close(fd);
}

static void write_seal(void)
{
	long fd = u_memfd_create("writes", MFD_ALLOW_SEALING | MFD_EXEC);
	CHECK_EQ(fd >= 0, 1);
	if (fd < 0)
		return;
	CHECK_EQ(u_ftruncate(fd, PAGE), 0);
	long a = (long)u_mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK_EQ(a > 0, 1);
	// A writable shared mapping exists: refused.
	CHECK_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), -EBUSY);
	CHECK_EQ(munmap(a, PAGE), 0);
	// A private or read-only mapping does not count.
	long p = (long)u_mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	CHECK_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), 0);
	CHECK_EQ(u_write(fd, "x", 1), -EPERM);
	CHECK_EQ(u_mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), (void *)-EPERM);
	long r = (long)u_mmap(nullptr, PAGE, PROT_READ, MAP_SHARED, fd, 0);
	CHECK_EQ(r > 0, 1);
	// ... and can never become writable.
	CHECK_EQ(u_mprotect(r, PAGE, PROT_READ | PROT_WRITE), -EACCES);
	CHECK_EQ(munmap(r, PAGE), 0);
	CHECK_EQ(munmap(p, PAGE), 0);
	u_close(fd);
}

// Writable shared mappings are counted through fork, splits and moves; once
// the last one is gone the write seal goes on.
static void mapping_count_balances(void)
{
	long fd = u_memfd_create("count", MFD_ALLOW_SEALING | MFD_EXEC);
	CHECK_EQ(fd >= 0, 1);
	if (fd < 0)
		return;
	CHECK_EQ(u_ftruncate(fd, 4 * PAGE), 0);
	long a = (long)u_mmap(nullptr, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK_EQ(a > 0, 1);
	long pid = fork();
	if (pid == 0)
		exit(0);
	CHECK_EQ(wait_for(pid), exited_with(0));
	CHECK_EQ(u_mprotect(a + PAGE, PAGE, PROT_READ), 0);
	long b = u_mremap(a + 2 * PAGE, 2 * PAGE, 2 * PAGE, MREMAP_MAYMOVE | MREMAP_DONTUNMAP);
	CHECK_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), -EBUSY);
	CHECK_EQ(munmap(a, 4 * PAGE), 0);
	if (b > 0)
		CHECK_EQ(munmap(b, 2 * PAGE), 0);
	CHECK_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), 0);
	u_close(fd);
}

static void exec_seals(void)
{
	long fd = u_memfd_create("noexec", MFD_NOEXEC_SEAL);
	CHECK_EQ(fd >= 0, 1);
	stat64 st = {};
	CHECK_EQ(u_fstat64(fd, &st), 0);
	CHECK_EQ(st.mode & 0111, 0);
	CHECK_EQ(fcntl(fd, F_GET_SEALS), F_SEAL_EXEC);
	CHECK_EQ(sys(NR_fchmod, fd, 0777), -EPERM);
	CHECK_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK), 0);
	u_close(fd);
	// Sealing exec changes of an executable file seals every write too.
	fd = u_memfd_create("exec", MFD_ALLOW_SEALING | MFD_EXEC);
	CHECK_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_EXEC), 0);
	CHECK_EQ(fcntl(fd, F_GET_SEALS), 0x3e);
	u_close(fd);
	// Only shmem files have seals: a pipe has none.
	int p[2] = {-1, -1};
	CHECK_EQ(sys(NR_pipe, (long)p), 0);
	CHECK_EQ(fcntl(p[0], F_GET_SEALS), -EINVAL);
	CHECK_EQ(fcntl(p[1], F_ADD_SEALS, F_SEAL_SEAL), -EINVAL);
	u_close(p[0]);
	u_close(p[1]);
}

static char long_name[300];

static void creation_errors(void)
{
	CHECK_EQ(u_memfd_create("x", 0x20), -EINVAL);
	CHECK_EQ(u_memfd_create("x", MFD_EXEC | MFD_NOEXEC_SEAL), -EINVAL);
	CHECK_EQ(u_memfd_create("x", MFD_HUGETLB | 0x20), -EINVAL);
	CHECK_EQ(u_memfd_create("x", MFD_HUGETLB), -ENOSYS);
	CHECK_EQ(u_memfd_create((const char *)0xc0000000, 0), -EFAULT);
	for (int i = 0; i < 249; i++)
		long_name[i] = 'n';
	long fd = u_memfd_create(long_name, MFD_EXEC);
	CHECK_EQ(fd >= 0, 1);
	u_close(fd);
	long_name[249] = 'n';
	CHECK_EQ(u_memfd_create(long_name, MFD_EXEC), -EINVAL);
}

int main(int, char **)
{
	basic_file();
	shrink_grow_seal();
	write_seal();
	mapping_count_balances();
	exec_seals();
	creation_errors();
	return failures;
}
