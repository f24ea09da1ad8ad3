// madvise and process_madvise from user mode: MADV_DONTNEED gives
// anonymous pages back as zeros (refused on locked memory, where only
// MADV_DONTNEED_LOCKED drops); MADV_FREE keeps data written afterwards;
// MADV_WILLNEED and the populate advice (mincore shows the pages resident);
// fork advice (WIPEONFORK, DONTFORK); a range across a hole is advised
// around it and fails with -ENOMEM; unknown and unbuilt advice is -EINVAL;
// process_madvise takes only the remote-safe advice and needs the
// capability to raise scheduling priority.
#include "../lib/mm.h"

enum : long {
	MADV_NORMAL = 0, MADV_RANDOM = 1, MADV_SEQUENTIAL = 2, MADV_WILLNEED = 3, MADV_DONTNEED = 4,
	MADV_FREE = 8, MADV_REMOVE = 9, MADV_DONTFORK = 10, MADV_DOFORK = 11, MADV_WIPEONFORK = 18,
	MADV_COLD = 20, MADV_PAGEOUT = 21, MADV_POPULATE_READ = 22, MADV_POPULATE_WRITE = 23,
	MADV_DONTNEED_LOCKED = 24,
};

static volatile u32 *word(ulong addr) { return (volatile u32 *)addr; }

static void fill(ulong a, ulong pages, u32 v)
{
	for (ulong i = 0; i < pages; i++)
		*word(a + i * PAGE) = v;
}

static ulong count_value(ulong a, ulong pages, u32 v)
{
	ulong n = 0;
	for (ulong i = 0; i < pages; i++)
		n += *word(a + i * PAGE) == v;
	return n;
}

static void dontneed_zero_fills(void)
{
	long a = mmap_anon(0, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	CHECK_EQ(a > 0, 1);
	if (a <= 0)
		return;
	fill(a, 4, 0x77);
	CHECK_EQ(u_madvise(a + PAGE, 2 * PAGE, MADV_DONTNEED), 0);
	CHECK_EQ(*word(a), 0x77);
	CHECK_EQ(count_value(a + PAGE, 2, 0), 2);
	CHECK_EQ(*word(a + 3 * PAGE), 0x77);
	// Locked memory is dropped only by the locked variant.
	CHECK_EQ(u_mlock(a, PAGE), 0);
	CHECK_EQ(u_madvise(a, PAGE, MADV_DONTNEED), -EINVAL);
	CHECK_EQ(*word(a), 0x77);
	CHECK_EQ(u_madvise(a, PAGE, MADV_DONTNEED_LOCKED), 0);
	CHECK_EQ(*word(a), 0);
	CHECK_EQ(munmap(a, 4 * PAGE), 0);
}

static void free_keeps_later_writes(void)
{
	long a = mmap_anon(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	CHECK_EQ(a > 0, 1);
	if (a <= 0)
		return;
	fill(a, 2, 0x55);
	CHECK_EQ(u_madvise(a, 2 * PAGE, MADV_FREE), 0);
	// Either the old data or zeros, never anything else.
	u32 v = *word(a + PAGE);
	CHECK_EQ(v == 0x55 || v == 0, 1);
	*word(a) = 0x66;
	CHECK_EQ(*word(a), 0x66);
	CHECK_EQ(munmap(a, 2 * PAGE), 0);
	// Only anonymous memory is freed lazily.
	long fd = u_open("/init", O_RDONLY);
	long f = (long)u_mmap(nullptr, PAGE, PROT_READ, MAP_PRIVATE, fd, 0);
	CHECK_EQ(u_madvise(f, PAGE, MADV_FREE), -EINVAL);
	CHECK_EQ(u_madvise(f, PAGE, MADV_WILLNEED), 0);
	CHECK_EQ(u_madvise(f, PAGE, MADV_REMOVE), -EACCES);
	CHECK_EQ(munmap(f, PAGE), 0);
	u_close(fd);
}

static void populate_and_willneed(void)
{
	static u8 vec[4];
	long a = mmap_anon(0, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	CHECK_EQ(a > 0, 1);
	if (a <= 0)
		return;
	CHECK_EQ(u_madvise(a, 4 * PAGE, MADV_WILLNEED), 0);
	CHECK_EQ(u_madvise(a, 2 * PAGE, MADV_POPULATE_WRITE), 0);
	CHECK_EQ(u_mincore(a, 4 * PAGE, vec), 0);
	CHECK_EQ(vec[0] + vec[1] * 2 + vec[2] * 4 + vec[3] * 8, 3);
	CHECK_EQ(u_madvise(a + 2 * PAGE, 2 * PAGE, MADV_POPULATE_READ), 0);
	CHECK_EQ(munmap(a, 4 * PAGE), 0);
	// Not even readable: the population cannot happen.
	long n = mmap_anon(0, PAGE, PROT_NONE, MAP_PRIVATE);
	CHECK_EQ(u_madvise(n, PAGE, MADV_POPULATE_READ), -EINVAL);
	CHECK_EQ(munmap(n, PAGE), 0);
	// Read-only: no population for writing.
	long r = mmap_anon(0, PAGE, PROT_READ, MAP_PRIVATE);
	CHECK_EQ(u_madvise(r, PAGE, MADV_POPULATE_WRITE), -EINVAL);
	CHECK_EQ(u_madvise(r, PAGE, MADV_POPULATE_READ), 0);
	CHECK_EQ(munmap(r, PAGE), 0);
}

static ulong shared_addr;

static int child_reads(ulong off)
{
	return (int)*word(shared_addr + off);
}

static int child_probes(ulong)
{
	mm_probe::install();
	return probe_read(shared_addr);
}

static void fork_advice(void)
{
	long a = mmap_anon(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	CHECK_EQ(a > 0, 1);
	if (a <= 0)
		return;
	shared_addr = a;
	fill(a, 2, 9);
	CHECK_EQ(u_madvise(a, PAGE, MADV_WIPEONFORK), 0);
	CHECK_EQ(in_child(child_reads, 0), exited_with(0));
	CHECK_EQ(in_child(child_reads, PAGE), exited_with(9));
	CHECK_EQ(*word(a), 9);
	CHECK_EQ(u_madvise(a, 2 * PAGE, MADV_DONTFORK), 0);
	CHECK_EQ(in_child(child_probes, 0), exited_with(SEGV_MAPERR));
	CHECK_EQ(u_madvise(a, 2 * PAGE, MADV_DOFORK), 0);
	CHECK_EQ(in_child(child_probes, 0), exited_with(0));
	CHECK_EQ(munmap(a, 2 * PAGE), 0);
	// Wiping on fork needs private anonymous memory.
	long fd = u_open("/init", O_RDONLY);
	long f = (long)u_mmap(nullptr, PAGE, PROT_READ, MAP_PRIVATE, fd, 0);
	CHECK_EQ(u_madvise(f, PAGE, MADV_WIPEONFORK), -EINVAL);
	CHECK_EQ(munmap(f, PAGE), 0);
	u_close(fd);
}

static void holes_and_errors(void)
{
	long a = mmap_anon(0, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	CHECK_EQ(a > 0, 1);
	if (a <= 0)
		return;
	fill(a, 3, 4);
	CHECK_EQ(munmap(a + PAGE, PAGE), 0);
	CHECK_EQ(u_madvise(a, 3 * PAGE, MADV_DONTNEED), -ENOMEM);
	CHECK_EQ(*word(a), 0);
	CHECK_EQ(*word(a + 2 * PAGE), 0);
	// Flag advice splits and merges like mprotect.
	CHECK_EQ(u_madvise(a, PAGE, MADV_SEQUENTIAL), 0);
	CHECK_EQ(u_madvise(a, PAGE, MADV_NORMAL), 0);
	static const long bad[] = {5, 6, 7, 12, 13, 14, 15, 25, 100, 101, 1000, -1};
	for (long adv : bad)
		CHECK_EQ(u_madvise(a, PAGE, adv), -EINVAL);
	CHECK_EQ(u_madvise(a + 8, PAGE, MADV_NORMAL), -EINVAL);
	CHECK_EQ(u_madvise(a + PAGE, 0, MADV_DONTNEED), 0);
	CHECK_EQ(u_madvise(a, PAGE, MADV_REMOVE), -EINVAL);
	CHECK_EQ(munmap(a, 3 * PAGE), 0);
	CHECK_EQ(u_madvise(a, PAGE, MADV_RANDOM), -ENOMEM);
}

struct iovec_rec {
	ulong base, len;
};

static long process_madvise(long pidfd, const iovec_rec *v, ulong n, long advice, ulong flags = 0)
{
	return sys(NR_process_madvise, pidfd, (long)v, (long)n, advice, (long)flags);
}

// Even on its own address space.
static int unprivileged_process_madvise(ulong)
{
	if (u_setresuid(1000, 1000, 1000))
		return 90;
	long pidfd = sys(NR_pidfd_open, getpid(), 0);
	if (pidfd < 0)
		return 91;
	iovec_rec v = {shared_addr, PAGE};
	return process_madvise(pidfd, &v, 1, MADV_COLD) == -EPERM ? 0 : 1;
}

static void remote_advice(void)
{
	long a = mmap_anon(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	CHECK_EQ(a > 0, 1);
	if (a <= 0)
		return;
	shared_addr = a;
	fill(a, 2, 3);
	long pidfd = sys(NR_pidfd_open, getpid(), 0);
	CHECK_EQ(pidfd >= 0, 1);
	iovec_rec v[2] = {{(ulong)a, PAGE}, {(ulong)a + PAGE, PAGE}};
	CHECK_EQ(process_madvise(pidfd, v, 2, MADV_COLD), 2 * PAGE);
	CHECK_EQ(process_madvise(pidfd, v, 2, MADV_PAGEOUT), 2 * PAGE);
	CHECK_EQ(process_madvise(pidfd, v, 2, MADV_WILLNEED), 2 * PAGE);
	CHECK_EQ(process_madvise(pidfd, v, 2, MADV_DONTNEED), -EINVAL);
	CHECK_EQ(process_madvise(pidfd, v, 2, MADV_COLD, 1), -EINVAL);
	CHECK_EQ(count_value(a, 2, 3), 2);
	CHECK_EQ(in_child(unprivileged_process_madvise, 0), exited_with(0));
	u_close(pidfd);
	CHECK_EQ(munmap(a, 2 * PAGE), 0);
}

int main(int, char **)
{
	dontneed_zero_fills();
	free_keeps_later_writes();
	populate_and_willneed();
	fork_advice();
	holes_and_errors();
	remote_advice();
	return failures;
}
