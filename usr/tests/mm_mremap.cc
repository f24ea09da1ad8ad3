// mremap from user mode: shrinking unmaps the tail; growing stays in place
// when the space above is free and moves (keeping every page's contents)
// when a neighbour is in the way and moving is allowed; MREMAP_FIXED moves
// to a chosen address, replacing what was there; MREMAP_DONTUNMAP moves the
// pages and leaves the old range mapped and empty; the argument errors; and
// a region split by mprotect cannot grow as a whole until it is merged.
#include "../lib/mm.h"

static volatile u32 *word(ulong addr) { return (volatile u32 *)addr; }

static void fill(ulong a, ulong pages, u32 seed)
{
	for (ulong i = 0; i < pages; i++)
		*word(a + i * PAGE + 4) = seed + (u32)i;
}

static ulong count_intact(ulong a, ulong pages, u32 seed)
{
	ulong n = 0;
	for (ulong i = 0; i < pages; i++)
		n += *word(a + i * PAGE + 4) == seed + (u32)i;
	return n;
}

static void shrink_and_grow_in_place(void)
{
	// Six pages of room, four of them mapped.
	long a = mmap_anon(0, 6 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	CHECK_EQ(a > 0, 1);
	if (a <= 0)
		return;
	CHECK_EQ(munmap(a + 4 * PAGE, 2 * PAGE), 0);
	fill(a, 4, 100);
	// The same length changes nothing.
	CHECK_EQ(u_mremap(a, 4 * PAGE, 4 * PAGE, 0), a);
	CHECK_EQ(count_intact(a, 4, 100), 4);
	// Shrinking unmaps the tail.
	CHECK_EQ(u_mremap(a, 4 * PAGE, 2 * PAGE, 0), a);
	CHECK_EQ(probe_read(a + 2 * PAGE), SEGV_MAPERR);
	CHECK_EQ(count_intact(a, 2, 100), 2);
	// Growing into the free space above keeps the address; the new part
	// reads as zero.
	CHECK_EQ(u_mremap(a, 2 * PAGE, 6 * PAGE, 0), a);
	CHECK_EQ(count_intact(a, 2, 100), 2);
	CHECK_EQ(*word(a + 5 * PAGE + 4), 0);
	*word(a + 5 * PAGE) = 1;
	CHECK_EQ(munmap(a, 6 * PAGE), 0);
}

static void move_when_blocked(void)
{
	long a = mmap_anon(0, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	CHECK_EQ(a > 0, 1);
	if (a <= 0)
		return;
	CHECK_EQ(munmap(a + 3 * PAGE, PAGE), 0);
	// A neighbour of different protection right above.
	CHECK_EQ(mmap_anon(a + 3 * PAGE, PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED_NOREPLACE), a + 3 * PAGE);
	fill(a, 3, 200);
	CHECK_EQ(u_mremap(a, 3 * PAGE, 5 * PAGE, 0), -ENOMEM);
	CHECK_EQ(count_intact(a, 3, 200), 3);
	long b = u_mremap(a, 3 * PAGE, 5 * PAGE, MREMAP_MAYMOVE);
	CHECK_EQ(b > 0 && b != a, 1);
	if (b <= 0)
		return;
	CHECK_EQ(count_intact(b, 3, 200), 3);
	CHECK_EQ(*word(b + 4 * PAGE), 0);
	*word(b + 4 * PAGE) = 9;
	// The old place is free; the neighbour is untouched.
	CHECK_EQ(probe_read(a), SEGV_MAPERR);
	CHECK_EQ(probe_read(a + 3 * PAGE), 0);
	CHECK_EQ(munmap(b, 5 * PAGE), 0);
	CHECK_EQ(munmap(a + 3 * PAGE, PAGE), 0);
}

static void move_fixed(void)
{
	long a = mmap_anon(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	long t = mmap_anon(0, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	CHECK_EQ(a > 0 && t > 0, 1);
	if (a <= 0 || t <= 0)
		return;
	fill(a, 2, 300);
	fill(t, 4, 900);
	// Overlapping source and target are refused.
	CHECK_EQ(u_mremap(a, 2 * PAGE, 2 * PAGE, MREMAP_MAYMOVE | MREMAP_FIXED, a + PAGE), -EINVAL);
	// FIXED without MAYMOVE, and an unaligned target.
	CHECK_EQ(u_mremap(a, 2 * PAGE, 2 * PAGE, MREMAP_FIXED, t), -EINVAL);
	CHECK_EQ(u_mremap(a, 2 * PAGE, 2 * PAGE, MREMAP_MAYMOVE | MREMAP_FIXED, t + 8), -EINVAL);
	// Onto the middle of another mapping: that part is replaced.
	CHECK_EQ(u_mremap(a, 2 * PAGE, 2 * PAGE, MREMAP_MAYMOVE | MREMAP_FIXED, t + PAGE), t + PAGE);
	CHECK_EQ(count_intact(t + PAGE, 2, 300), 2);
	CHECK_EQ(*word(t + 4), 900);
	CHECK_EQ(*word(t + 3 * PAGE + 4), 903);
	CHECK_EQ(probe_read(a), SEGV_MAPERR);
	CHECK_EQ(munmap(t, 4 * PAGE), 0);
}

static void dontunmap(void)
{
	long a = mmap_anon(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	CHECK_EQ(a > 0, 1);
	if (a <= 0)
		return;
	fill(a, 2, 400);
	CHECK_EQ(u_mremap(a, 2 * PAGE, 3 * PAGE, MREMAP_MAYMOVE | MREMAP_DONTUNMAP), -EINVAL);
	CHECK_EQ(u_mremap(a, 2 * PAGE, 2 * PAGE, MREMAP_DONTUNMAP), -EINVAL);
	long b = u_mremap(a, 2 * PAGE, 2 * PAGE, MREMAP_MAYMOVE | MREMAP_DONTUNMAP);
	CHECK_EQ(b > 0 && b != a, 1);
	if (b <= 0)
		return;
	CHECK_EQ(count_intact(b, 2, 400), 2);
	// The old range stays mapped, and empty: fresh zero pages.
	CHECK_EQ(probe_read(a), 0);
	CHECK_EQ(*word(a + 4), 0);
	CHECK_EQ(*word(a + PAGE + 4), 0);
	*word(a + 4) = 5;
	CHECK_EQ(*word(b + 4), 400);
	CHECK_EQ(munmap(a, 2 * PAGE), 0);
	CHECK_EQ(munmap(b, 2 * PAGE), 0);
}

struct error_case {
	const char *what;
	ulong addr_off, old_len, new_len, flags;
	long want;
};

static void argument_errors(void)
{
	long a = mmap_anon(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	CHECK_EQ(a > 0, 1);
	if (a <= 0)
		return;
	static const error_case cases[] = {
		{"unknown flag", 0, PAGE, PAGE, 8, -EINVAL},
		{"unaligned address", 4, PAGE, PAGE, 0, -EINVAL},
		{"new length 0", 0, PAGE, 0, 0, -EINVAL},
		{"nothing mapped", 8 * PAGE, PAGE, 2 * PAGE, 0, -EFAULT},
		{"past the region's end", 0, 3 * PAGE, 4 * PAGE, 0, -EFAULT},
		{"duplicating a private mapping", 0, 0, PAGE, MREMAP_MAYMOVE, -EINVAL},
	};
	for (const error_case &c : cases)
		CHECK_EQ(u_mremap(a + c.addr_off, c.old_len, c.new_len, c.flags), c.want);
	CHECK_EQ(munmap(a, 2 * PAGE), 0);
}

// mprotect splits a region; only the merged region grows as a whole.
static void split_regions_do_not_grow(void)
{
	long a = mmap_anon(0, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	CHECK_EQ(a > 0, 1);
	if (a <= 0)
		return;
	fill(a, 4, 500);
	CHECK_EQ(u_mprotect(a + PAGE, 2 * PAGE, PROT_READ), 0);
	CHECK_EQ(u_mremap(a, 4 * PAGE, 5 * PAGE, MREMAP_MAYMOVE), -EFAULT);
	CHECK_EQ(u_mprotect(a + PAGE, 2 * PAGE, PROT_READ | PROT_WRITE), 0);
	long b = u_mremap(a, 4 * PAGE, 5 * PAGE, MREMAP_MAYMOVE);
	CHECK_EQ(b > 0, 1);
	if (b <= 0)
		return;
	CHECK_EQ(count_intact(b, 4, 500), 4);
	CHECK_EQ(munmap(b, 5 * PAGE), 0);
}

// A moved page that a forked child still shares stays copy-on-write.
static void move_keeps_cow(void)
{
	long a = mmap_anon(0, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	CHECK_EQ(a > 0, 1);
	if (a <= 0)
		return;
	*word(a) = 0x4242;
	long pid = fork();
	if (pid == 0) {
		nanosleep_ms(50);
		exit(*word(a) == 0x4242 ? 0 : 1);
	}
	long t = mmap_anon(0, PAGE, PROT_READ, MAP_PRIVATE);
	long b = u_mremap(a, PAGE, PAGE, MREMAP_MAYMOVE | MREMAP_FIXED, t);
	CHECK_EQ(b == t && b > 0, 1);
	if (b > 0) {
		*word(b) = 0x1111;
		CHECK_EQ(*word(b), 0x1111);
	}
	CHECK_EQ(wait_for(pid), exited_with(0));
	if (b > 0)
		CHECK_EQ(munmap(b, PAGE), 0);
}

int main(int, char **)
{
	mm_probe::install();
	shrink_and_grow_in_place();
	move_when_blocked();
	move_fixed();
	dontunmap();
	argument_errors();
	split_regions_do_not_grow();
	move_keeps_cow();
	return failures;
}
