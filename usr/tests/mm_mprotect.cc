// mprotect from user mode: reads, writes and execution follow the new
// protection page by page (probed through SIGSEGV: SEGV_ACCERR on a mapped
// page, SEGV_MAPERR on a hole); a change in the middle of a mapping splits
// it and the reverse change merges it back, also into a following region
// that already has the new protection; PROT_GROWSDOWN reaches down to
// the start of a grows-down mapping; the argument errors; and a page shared
// copy-on-write with a child stays shared when mprotect makes it writable
// again.
#include "../lib/mm.h"

static volatile u32 *word(ulong addr) { return (volatile u32 *)addr; }

struct access_case {
	const char *what;
	ulong prot;
	int read, write;	// expected probe results
};

static void access_follows_protection(void)
{
	static const access_case cases[] = {
		{"none", PROT_NONE, SEGV_ACCERR, SEGV_ACCERR},
		{"read", PROT_READ, 0, SEGV_ACCERR},
		{"read-write", PROT_READ | PROT_WRITE, 0, 0},
		{"write only (implies read)", PROT_WRITE, 0, 0},
		{"read again", PROT_READ, 0, SEGV_ACCERR},
	};
	long a = mmap_anon(0, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	CHECK_EQ(a > 0, 1);
	if (a <= 0)
		return;
	*word(a) = 0x5a5a;
	for (const access_case &c : cases) {
		CHECK_EQ(u_mprotect(a, PAGE, c.prot), 0);
		CHECK_EQ(probe_read(a), c.read);
		CHECK_EQ(probe_write(a, 0x5a5a), c.write);
	}
	// The contents survive every change.
	CHECK_EQ(u_mprotect(a, PAGE, PROT_READ), 0);
	CHECK_EQ(*word(a), 0x5a5a);
	CHECK_EQ(munmap(a, PAGE), 0);
	CHECK_EQ(probe_read(a), SEGV_MAPERR);
}

static void exec_follows_protection(void)
{
	long a = mmap_anon(0, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	CHECK_EQ(a > 0, 1);
	if (a <= 0)
		return;
	*(volatile u8 *)a = 0xc3;	// ret
	CHECK_EQ(u_mprotect(a, PAGE, PROT_READ | PROT_EXEC), 0);
	CHECK_EQ(probe_exec(a), 0);
	CHECK_EQ(probe_write(a, 0xc3), SEGV_ACCERR);
	if (have_nx()) {
		CHECK_EQ(u_mprotect(a, PAGE, PROT_READ), 0);
		CHECK_EQ(probe_exec(a), SEGV_ACCERR);
		CHECK_EQ(u_mprotect(a, PAGE, PROT_READ | PROT_EXEC), 0);
		CHECK_EQ(probe_exec(a), 0);
	}
	CHECK_EQ(munmap(a, PAGE), 0);
}

// Four pages; the middle two become read-only, then writable again.
static void split_and_merge(void)
{
	long a = mmap_anon(0, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	CHECK_EQ(a > 0, 1);
	if (a <= 0)
		return;
	for (ulong i = 0; i < 4; i++)
		*word(a + i * PAGE) = 10 + (u32)i;
	CHECK_EQ(u_mprotect(a + PAGE, 2 * PAGE, PROT_READ), 0);
	static const int want_write[4] = {0, SEGV_ACCERR, SEGV_ACCERR, 0};
	for (ulong i = 0; i < 4; i++) {
		CHECK_EQ(probe_write(a + i * PAGE, 10 + (u32)i), want_write[i]);
		CHECK_EQ(*word(a + i * PAGE), 10 + i);
	}
	CHECK_EQ(u_mprotect(a + PAGE, 2 * PAGE, PROT_READ | PROT_WRITE), 0);
	for (ulong i = 0; i < 4; i++)
		CHECK_EQ(probe_write(a + i * PAGE, 10 + (u32)i), 0);
	for (ulong i = 0; i < 4; i++)
		CHECK_EQ(*word(a + i * PAGE), 10 + i);
	CHECK_EQ(munmap(a, 4 * PAGE), 0);
}

// The upper half already has the new protection: changing the whole range
// merges the lower half into it, and the call still covers all of it.
static void merge_with_the_next_region(void)
{
	long a = mmap_anon(0, 8 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	CHECK_EQ(a > 0, 1);
	if (a <= 0)
		return;
	CHECK_EQ(u_mprotect(a + 4 * PAGE, 4 * PAGE, PROT_READ), 0);
	CHECK_EQ(u_mprotect(a, 8 * PAGE, PROT_READ), 0);
	for (ulong i = 0; i < 8; i++)
		CHECK_EQ(probe_write(a + i * PAGE, 0), SEGV_ACCERR);
	CHECK_EQ(munmap(a, 8 * PAGE), 0);
}

static void grows_down(void)
{
	long a = mmap_anon(0, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_GROWSDOWN);
	CHECK_EQ(a > 0, 1);
	if (a <= 0)
		return;
	for (ulong i = 0; i < 4; i++)
		*word(a + i * PAGE) = 1;
	// From the third page down to the region's start.
	CHECK_EQ(u_mprotect(a + 2 * PAGE, PAGE, PROT_READ | PROT_GROWSDOWN), 0);
	static const int want_write[4] = {SEGV_ACCERR, SEGV_ACCERR, SEGV_ACCERR, 0};
	for (ulong i = 0; i < 4; i++)
		CHECK_EQ(probe_write(a + i * PAGE, 1), want_write[i]);
	CHECK_EQ(munmap(a, 4 * PAGE), 0);
	// A plain mapping does not grow down; growing up never exists.
	long b = mmap_anon(0, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	CHECK_EQ(u_mprotect(b, PAGE, PROT_READ | PROT_GROWSDOWN), -EINVAL);
	CHECK_EQ(u_mprotect(b, PAGE, PROT_READ | PROT_GROWSUP), -EINVAL);
	CHECK_EQ(probe_write(b, 0), 0);
	CHECK_EQ(munmap(b, PAGE), 0);
}

struct error_case {
	const char *what;
	ulong start_off;	// from the mapping's start
	ulong len;
	ulong prot;
	long want;
};

// A mapping of three pages with the middle one unmapped.
static void argument_errors(void)
{
	long a = mmap_anon(0, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	CHECK_EQ(a > 0, 1);
	if (a <= 0)
		return;
	CHECK_EQ(munmap(a + PAGE, PAGE), 0);
	static const error_case cases[] = {
		{"unaligned start", 12, PAGE, PROT_READ, -EINVAL},
		{"unknown bit", 0, PAGE, 0x10, -EINVAL},
		{"both extend bits", 0, PAGE, PROT_READ | PROT_GROWSDOWN | PROT_GROWSUP, -EINVAL},
		{"length 0 on a hole", PAGE, 0, PROT_READ, 0},
		{"the hole", PAGE, PAGE, PROT_READ, -ENOMEM},
		{"wrapping", 0, 0u - 0x1000u, PROT_READ, -ENOMEM},
	};
	for (const error_case &c : cases)
		CHECK_EQ(u_mprotect(a + c.start_off, c.len, c.prot), c.want);
	// A range across the hole changes the part before it and fails.
	CHECK_EQ(u_mprotect(a, 3 * PAGE, PROT_READ), -ENOMEM);
	CHECK_EQ(probe_write(a, 0), SEGV_ACCERR);
	CHECK_EQ(probe_write(a + 2 * PAGE, 0), 0);
	CHECK_EQ(probe_read(a + PAGE), SEGV_MAPERR);
	CHECK_EQ(munmap(a, 3 * PAGE), 0);
	// Nothing mapped at all.
	CHECK_EQ(u_mprotect(a, PAGE, PROT_READ), -ENOMEM);
}

// A file opened read-only and mapped shared may never become writable.
static void shared_read_only_file(void)
{
	long fd = u_open("/init", O_RDONLY);
	CHECK_EQ(fd >= 0, 1);
	if (fd < 0)
		return;
	long a = (long)u_mmap(nullptr, PAGE, PROT_READ, MAP_SHARED, fd, 0);
	CHECK_EQ(a > 0, 1);
	if (a > 0) {
		CHECK_EQ(u_mprotect(a, PAGE, PROT_READ | PROT_WRITE), -EACCES);
		CHECK_EQ(probe_write(a, *word(a)), SEGV_ACCERR);
		CHECK_EQ(munmap(a, PAGE), 0);
	}
	sys(NR_close, fd);
}

static ulong shared_page;

static int child_sees_original(ulong)
{
	sys_int80(NR_sched_yield_);
	return *word(shared_page) == 0x1234 ? 0 : 1;
}

// After fork the page is shared copy-on-write; read-only and back to
// writable must not let the parent's next write reach the child's copy.
static void cow_survives_mprotect(void)
{
	long a = mmap_anon(0, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	CHECK_EQ(a > 0, 1);
	if (a <= 0)
		return;
	shared_page = a;
	*word(a) = 0x1234;
	long pid = fork();
	if (pid == 0) {
		// Wait for the parent's write, then look.
		nanosleep_ms(50);
		exit(child_sees_original(0));
	}
	CHECK_EQ(u_mprotect(a, PAGE, PROT_READ), 0);
	CHECK_EQ(u_mprotect(a, PAGE, PROT_READ | PROT_WRITE), 0);
	*word(a) = 0x9999;
	CHECK_EQ(wait_for(pid), exited_with(0));
	CHECK_EQ(*word(a), 0x9999);
	// A page this process owns alone is made writable at once and works.
	CHECK_EQ(u_mprotect(a, PAGE, PROT_READ), 0);
	CHECK_EQ(u_mprotect(a, PAGE, PROT_READ | PROT_WRITE), 0);
	*word(a) = 0x7777;
	CHECK_EQ(*word(a), 0x7777);
	CHECK_EQ(munmap(a, PAGE), 0);
}

// A program without an executable-stack note runs with read-implies-exec:
// what it maps or grows readable is executable too.
static int readable_is_executable(ulong)
{
	if (sys_int80(136, 0x0400000) < 0)	// personality
		return 90;
	int bad = 0;
	long a = mmap_anon(0, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	if (a <= 0)
		return 91;
	*(volatile u8 *)a = 0xc3;	// ret
	if (probe_exec(a) != 0)
		bad |= 1;
	long brk0 = sys_int80(45, 0);
	long brk1 = sys_int80(45, brk0 + 2 * PAGE);
	ulong page = ((ulong)brk0 + PAGE - 1) & ~(ulong)(PAGE - 1);
	if (brk1 < brk0 + 2 * (long)PAGE)
		return 92;
	*(volatile u8 *)page = 0xc3;
	if (probe_exec(page) != 0)
		bad |= 2;
	return bad;
}

static void read_implies_exec(void)
{
	if (!have_nx())
		return;
	CHECK_EQ(in_child(readable_is_executable, 0), exited_with(0));
}

int main(int, char **)
{
	mm_probe::install();
	access_follows_protection();
	exec_follows_protection();
	split_and_merge();
	merge_with_the_next_region();
	grows_down();
	argument_errors();
	shared_read_only_file();
	cow_survives_mprotect();
	read_implies_exec();
	return failures;
}
