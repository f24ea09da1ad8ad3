// mlock, mlock2, munlock, mlockall and munlockall, mincore and msync from
// user mode: locking faults a range in (mincore shows it resident) unless
// it defers to the first fault; MCL_FUTURE locks later mappings and
// munlockall ends it; RLIMIT_MEMLOCK binds a task without the lock-memory
// capability (-EPERM at 0, -ENOMEM over it, pages already locked not
// counted twice); mincore tells touched from never-touched anonymous pages,
// reports cached file pages and the vDSO as resident; msync writes a shared
// file mapping back and refuses bad arguments.
#include "../lib/mm.h"

enum : int { RLIMIT_MEMLOCK = 8 };

static volatile u32 *word(ulong addr) { return (volatile u32 *)addr; }

static u8 vec[64];

// The residency bytes of n pages from a, as one number: bit i for page i.
static long resident(ulong a, ulong n)
{
	for (ulong i = 0; i < n; i++)
		vec[i] = 0xee;
	long r = u_mincore(a, n * PAGE, vec);
	if (r)
		return r;
	long bits = 0;
	for (ulong i = 0; i < n; i++) {
		if (vec[i] > 1)
			return -1000;	// a byte left unwritten or garbage
		bits |= (long)vec[i] << i;
	}
	return bits;
}

static void mincore_anonymous(void)
{
	long a = mmap_anon(0, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	CHECK_EQ(a > 0, 1);
	if (a <= 0)
		return;
	CHECK_EQ(resident(a, 4), 0);
	*word(a + PAGE) = 1;
	*word(a + 3 * PAGE) = 1;
	CHECK_EQ(resident(a, 4), 0b1010);
	// A length that is not a whole page still reports its last page.
	CHECK_EQ(u_mincore(a + 3 * PAGE, 10, vec), 0);
	CHECK_EQ(vec[0], 1);
	CHECK_EQ(u_mincore(a + 12, PAGE, vec), -EINVAL);
	CHECK_EQ(u_mincore(a, PAGE, (u8 *)0xc0001000), -EFAULT);
	CHECK_EQ(u_mincore(0xbffff000, 2 * PAGE, vec), -ENOMEM);
	CHECK_EQ(munmap(a, 4 * PAGE), 0);
	CHECK_EQ(u_mincore(a, PAGE, vec), -ENOMEM);
}

static void mincore_files_and_vdso(void)
{
	// The initial RAM file system keeps every file in the page cache:
	// resident before anything is mapped.
	long fd = u_open("/init", O_RDONLY);
	CHECK_EQ(fd >= 0, 1);
	if (fd >= 0) {
		long a = (long)u_mmap(nullptr, 2 * PAGE, PROT_READ, MAP_SHARED, fd, 0);
		CHECK_EQ(a > 0, 1);
		if (a > 0) {
			CHECK_EQ(resident(a, 2), 0b11);
			CHECK_EQ(munmap(a, 2 * PAGE), 0);
		}
		u_close(fd);
	}
	// A special mapping is never inspected: all ones.
	if (vdso_base)
		CHECK_EQ(resident(vdso_base, 1), 1);
}

static void mlock_faults_in(void)
{
	long a = mmap_anon(0, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	CHECK_EQ(a > 0, 1);
	if (a <= 0)
		return;
	// Unaligned start and length cover every page they touch.
	CHECK_EQ(u_mlock(a + 100, 2 * PAGE), 0);
	CHECK_EQ(resident(a, 4), 0b0111);
	CHECK_EQ(u_munlock(a, 4 * PAGE), 0);
	// Deferred locking faults nothing in; a touch makes the page resident.
	CHECK_EQ(u_mlock2(a + 3 * PAGE, PAGE, MLOCK_ONFAULT), 0);
	CHECK_EQ(resident(a + 3 * PAGE, 1), 0);
	*word(a + 3 * PAGE) = 7;
	CHECK_EQ(resident(a + 3 * PAGE, 1), 1);
	CHECK_EQ(u_mlock2(a, PAGE, 2), -EINVAL);

	// A hole: the part before it is done, the call fails.
	CHECK_EQ(munmap(a + 2 * PAGE, PAGE), 0);
	CHECK_EQ(u_mlock(a, 4 * PAGE), -ENOMEM);
	CHECK_EQ(u_munlock(a, 4 * PAGE), -ENOMEM);
	CHECK_EQ(munmap(a, 4 * PAGE), 0);
	// An inaccessible region cannot be faulted in.
	long n = mmap_anon(0, PAGE, PROT_NONE, MAP_PRIVATE);
	CHECK_EQ(u_mlock(n, PAGE), -ENOMEM);
	CHECK_EQ(munmap(n, PAGE), 0);
}

// The upper half is locked already: locking all of it merges the lower half
// into the upper one, and the call still covers the whole range.
static void lock_merges_with_the_next_region(void)
{
	long a = mmap_anon(0, 8 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	CHECK_EQ(a > 0, 1);
	if (a <= 0)
		return;
	CHECK_EQ(u_mlock(a + 4 * PAGE, 4 * PAGE), 0);
	CHECK_EQ(u_mlock(a, 8 * PAGE), 0);
	CHECK_EQ(resident(a, 8), 0xff);
	CHECK_EQ(u_munlock(a, 8 * PAGE), 0);
	CHECK_EQ(munmap(a, 8 * PAGE), 0);
}

static void mlockall_future(void)
{
	static const ulong bad[] = {0, MCL_ONFAULT, 8, MCL_CURRENT | 8};
	for (ulong f : bad)
		CHECK_EQ(u_mlockall(f), -EINVAL);
	CHECK_EQ(u_mlockall(MCL_FUTURE), 0);
	long a = mmap_anon(0, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	CHECK_EQ(resident(a, 3), 0b111);
	CHECK_EQ(u_munlockall(), 0);
	long b = mmap_anon(0, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	CHECK_EQ(resident(b, 3), 0);
	// Locked-on-fault future mappings stay empty until touched.
	CHECK_EQ(u_mlockall(MCL_FUTURE | MCL_ONFAULT), 0);
	long c = mmap_anon(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	CHECK_EQ(resident(c, 2), 0);
	CHECK_EQ(u_munlockall(), 0);
	CHECK_EQ(munmap(a, 3 * PAGE), 0);
	CHECK_EQ(munmap(b, 3 * PAGE), 0);
	CHECK_EQ(munmap(c, 2 * PAGE), 0);
}

// Without the lock-memory capability (a non-root user), the limit binds.
static int limit_binds(ulong)
{
	if (u_setresuid(1000, 1000, 1000))
		return 90;
	int bad = 0;
	rlimit_rec zero = {0, 2 * PAGE};
	if (u_setrlimit(RLIMIT_MEMLOCK, &zero))
		return 91;
	long a = mmap_anon(0, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	if (u_mlock(a, PAGE) != -EPERM)
		bad |= 1;
	if (u_mlockall(MCL_CURRENT) != -EPERM)
		bad |= 2;
	if (mmap_anon(0, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_LOCKED) != -EPERM)
		bad |= 512;
	rlimit_rec two = {2 * PAGE, 2 * PAGE};
	if (u_setrlimit(RLIMIT_MEMLOCK, &two))
		return 92;
	if (u_mlock(a, 3 * PAGE) != -ENOMEM)
		bad |= 4;
	if (mmap_anon(0, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_LOCKED) != -EAGAIN)
		bad |= 1024;
	if (u_mlock(a, 2 * PAGE) != 0)
		bad |= 8;
	// Already locked pages are not counted again.
	if (u_mlock(a, 2 * PAGE) != 0)
		bad |= 16;
	if (u_mlock(a + 2 * PAGE, PAGE) != -ENOMEM)
		bad |= 32;
	if (u_munlock(a, 2 * PAGE) != 0 || u_mlock(a + 2 * PAGE, 2 * PAGE) != 0)
		bad |= 64;
	if (u_mlockall(MCL_CURRENT) != -ENOMEM)
		bad |= 128;
	// Growing a locked mapping past the limit.
	if (u_mremap(a + 2 * PAGE, 2 * PAGE, 3 * PAGE, MREMAP_MAYMOVE) != -EAGAIN)
		bad |= 256;
	return bad;
}

static void memlock_limit(void)
{
	CHECK_EQ(in_child(limit_binds, 0), exited_with(0));
}

static void msync_calls(void)
{
	const char *path = "/msync-file";
	long fd = u_open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK_EQ(fd >= 0, 1);
	if (fd < 0)
		return;
	CHECK_EQ(u_ftruncate(fd, 2 * PAGE), 0);
	long a = (long)u_mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK_EQ(a > 0, 1);
	if (a > 0) {
		*word(a + PAGE + 8) = 0x600d;
		CHECK_EQ(u_msync(a, 2 * PAGE, MS_SYNC), 0);
		u32 v = 0;
		CHECK_EQ(u_pread(fd, &v, 4, PAGE + 8), 4);
		CHECK_EQ(v, 0x600d);
		CHECK_EQ(u_msync(a, 2 * PAGE, MS_ASYNC), 0);
		CHECK_EQ(u_msync(a, 2 * PAGE, MS_ASYNC | MS_SYNC), -EINVAL);
		CHECK_EQ(u_msync(a, 2 * PAGE, 8), -EINVAL);
		CHECK_EQ(u_msync(a + 4, PAGE, MS_SYNC), -EINVAL);
		CHECK_EQ(u_msync(a, 0, MS_SYNC), 0);
		// Invalidating a locked range is refused.
		CHECK_EQ(u_mlock(a, PAGE), 0);
		CHECK_EQ(u_msync(a, PAGE, MS_INVALIDATE), -EBUSY);
		CHECK_EQ(u_munlock(a, PAGE), 0);
		CHECK_EQ(munmap(a, 2 * PAGE), 0);
		// A hole: MS_ASYNC fails at once, MS_SYNC after the mapped part.
		CHECK_EQ(u_msync(a, PAGE, MS_ASYNC), -ENOMEM);
		CHECK_EQ(u_msync(a, PAGE, MS_SYNC), -ENOMEM);
	}
	u_close(fd);
	sys(NR_unlink, (long)path);
}

int main(int, char **)
{
	mincore_anonymous();
	mincore_files_and_vdso();
	mlock_faults_in();
	lock_merges_with_the_next_region();
	mlockall_future();
	memlock_limit();
	msync_calls();
	return failures;
}
