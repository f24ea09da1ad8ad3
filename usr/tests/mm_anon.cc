// Anonymous memory from user mode: fresh mappings read as zeroes and get
// private pages on write; after fork, parent and child see their own
// writes only; munmap of a middle piece leaves the two ends working and the
// hole faulting; MAP_FIXED replaces, MAP_FIXED_NOREPLACE refuses an
// occupied range, a free hint is taken; and the 3 GiB of user space run
// out with -ENOMEM.
#include "../lib/u.h"

static volatile u32 *word(ulong addr) { return (volatile u32 *)addr; }

static int touch(ulong addr)
{
	*word(addr) = 1;
	return 0;
}

static int read_back(ulong addr)
{
	return (int)*word(addr);
}

// The child writes its own value over the parent's and sees only its own,
// across a yield that lets the parent write too.
static int child_writes(ulong addr)
{
	if (*word(addr) != 0x1111)
		return 1;
	for (ulong i = 0; i < 4; i++)
		*word(addr + i * PAGE) = 0x2222 + (u32)i;
	sys_int80(NR_sched_yield_);
	for (ulong i = 0; i < 4; i++)
		if (*word(addr + i * PAGE) != 0x2222 + (u32)i)
			return 2;
	return 0;
}

static void zero_and_private(void)
{
	long a = mmap_anon(0, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	CHECK_EQ(a > 0, 1);
	if (a <= 0)
		return;
	ulong nonzero = 0;
	for (ulong off = 0; off < 4 * PAGE; off += 4)
		nonzero += *word(a + off) != 0;
	CHECK_EQ(nonzero, 0);
	for (ulong i = 0; i < 4; i++)
		*word(a + i * PAGE + 8) = 0xabc0 + (u32)i;
	for (ulong i = 0; i < 4; i++)
		CHECK_EQ(*word(a + i * PAGE + 8), 0xabc0 + i);
	CHECK_EQ(munmap(a, 4 * PAGE), 0);
}

static void fork_isolates(void)
{
	long a = mmap_anon(0, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	CHECK_EQ(a > 0, 1);
	if (a <= 0)
		return;
	*word(a) = 0x1111;
	long pid = fork();
	if (pid == 0)
		exit(child_writes(a));
	CHECK_EQ(pid > 0, 1);
	// The parent writes while the child runs: copy on write on both sides.
	for (ulong i = 1; i < 4; i++)
		*word(a + i * PAGE) = 0x3333 + (u32)i;
	CHECK_EQ(wait_for(pid), exited_with(0));
	CHECK_EQ(*word(a), 0x1111);
	for (ulong i = 1; i < 4; i++)
		CHECK_EQ(*word(a + i * PAGE), 0x3333 + i);
	CHECK_EQ(munmap(a, 4 * PAGE), 0);
}

static void munmap_splits(void)
{
	long a = mmap_anon(0, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	CHECK_EQ(a > 0, 1);
	if (a <= 0)
		return;
	for (ulong i = 0; i < 3; i++)
		*word(a + i * PAGE) = 7 + (u32)i;
	CHECK_EQ(munmap(a + PAGE, PAGE), 0);
	CHECK_EQ(in_child(touch, a + PAGE), killed_by(SIGSEGV));
	CHECK_EQ(in_child(read_back, a), exited_with(7));
	CHECK_EQ(in_child(read_back, a + 2 * PAGE), exited_with(9));
	// The two ends are separate regions now: the hole takes a mapping of
	// its own and neither end is touched by it.
	CHECK_EQ(mmap_anon(a + PAGE, PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED_NOREPLACE), a + PAGE);
	CHECK_EQ(*word(a + PAGE), 0);
	CHECK_EQ(*word(a), 7);
	CHECK_EQ(*word(a + 2 * PAGE), 9);
	CHECK_EQ(in_child(touch, a + PAGE), killed_by(SIGSEGV));	// read-only
	CHECK_EQ(munmap(a, 3 * PAGE), 0);
	CHECK_EQ(in_child(touch, a), killed_by(SIGSEGV));
}

static void fixed_and_hints(void)
{
	long a = mmap_anon(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	CHECK_EQ(a > 0, 1);
	if (a <= 0)
		return;
	*word(a) = 5;
	*word(a + PAGE) = 6;
	// MAP_FIXED_NOREPLACE refuses any overlap and leaves the contents.
	CHECK_EQ(mmap_anon(a + PAGE, 2 * PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED_NOREPLACE), -EEXIST);
	CHECK_EQ(*word(a + PAGE), 6);
	// MAP_FIXED replaces: the new page reads as zero.
	CHECK_EQ(mmap_anon(a + PAGE, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED), a + PAGE);
	CHECK_EQ(*word(a + PAGE), 0);
	CHECK_EQ(*word(a), 5);
	// A misaligned fixed address is refused.
	CHECK_EQ(mmap_anon(a + 12, PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED), -EINVAL);
	CHECK_EQ(munmap(a, 2 * PAGE), 0);
	// A free hint is taken as it is; an occupied one is not.
	ulong hint = 0x50000000;
	CHECK_EQ(mmap_anon(hint, PAGE, PROT_READ, MAP_PRIVATE), (long)hint);
	long other = mmap_anon(hint, PAGE, PROT_READ, MAP_PRIVATE);
	CHECK_EQ(other > 0 && other != (long)hint, 1);
	CHECK_EQ(munmap(hint, PAGE), 0);
	if (other > 0)
		CHECK_EQ(munmap(other, PAGE), 0);
}

static void user_space_runs_out(void)
{
	// More than all of user space at once.
	CHECK_EQ(mmap_anon(0, 0xc0000000ul, PROT_NONE, MAP_PRIVATE | MAP_NORESERVE), -ENOMEM);
	// Then fill it with reservations until none fits.
	static long got[64];
	static ulong sizes[64];
	ulong n = 0, total = 0;
	long last = 0;
	for (ulong chunk = 0x10000000; chunk >= 16 * PAGE && n < 64;) {
		last = mmap_anon(0, chunk, PROT_NONE, MAP_PRIVATE | MAP_NORESERVE);
		if (last < 0 && last > -4096) {
			CHECK_EQ(last, -ENOMEM);
			chunk /= 2;
			continue;
		}
		got[n] = last;
		sizes[n++] = chunk;
		total += chunk;
		if (total >= 0xc0000000ul)
			break;
	}
	CHECK_EQ(total < 0xc0000000ul, 1);
	CHECK_EQ(total > 0x80000000ul, 1);
	CHECK_EQ(mmap_anon(0, 0x10000000, PROT_NONE, MAP_PRIVATE | MAP_NORESERVE), -ENOMEM);
	// Unmapping gives the space back.
	for (ulong i = 0; i < n; i++)
		CHECK_EQ(munmap((ulong)got[i], sizes[i]), 0);
	long again = mmap_anon(0, 0x10000000, PROT_NONE, MAP_PRIVATE | MAP_NORESERVE);
	CHECK_EQ(again > 0, 1);
	if (again > 0)
		CHECK_EQ(munmap(again, 0x10000000), 0);
}

int main(int, char **)
{
	zero_and_private();
	fork_isolates();
	munmap_splits();
	fixed_and_hints();
	user_space_runs_out();
	return failures;
}
