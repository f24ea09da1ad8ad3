// Most of the machine's free memory in use at once: worker processes (each
// below the 3 GiB of user space) fill their share page by page with words
// naming the worker and the page, report ready, and once all hold their
// share they read every page back. A page table or a page that two
// mappings reach through one truncated frame number shows up as another
// page's word.
#include "../lib/u.h"

namespace {

struct sysinfo_rec {
	s32 uptime;
	u32 loads[3];
	u32 totalram, freeram, sharedram, bufferram;
	u32 totalswap, freeswap;
	unsigned short procs;
	unsigned short pad;
	u32 totalhigh, freehigh;
	u32 mem_unit;
	char reserved[8];
};
static_assert(sizeof(sysinfo_rec) == 64);
static_assert(__builtin_offsetof(sysinfo_rec, mem_unit) == 52);

// A worker's share never exceeds this: its stack, the program and the
// kernel's own allocations need the rest of the address space.
constexpr ulong share_limit = 2048ul << 20;
// Of the free memory, what the workers take; the rest keeps the kernel
// out of its last reserves.
constexpr ulong use_per_mille = 850;
constexpr int max_workers = 8;

u32 word_of(ulong worker, ulong page) { return (u32)(worker << 24) ^ (u32)page ^ 0x5a000000u; }

// Fills, reports on `ready`, waits on `go`, reads back: the number of
// pages whose words are wrong.
int worker(ulong worker_index, ulong pages, int ready, int go)
{
	long a = mmap_anon(0, pages * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	if (a <= 0)
		return 100;
	for (ulong i = 0; i < pages; i++) {
		volatile u32 *p = (volatile u32 *)(a + i * PAGE);
		p[0] = word_of(worker_index, i);
		p[PAGE / 4 - 1] = ~word_of(worker_index, i);
	}
	char c = 'r';
	if (u_write(ready, &c, 1) != 1)
		return 101;
	if (u_read(go, &c, 1) != 1)
		return 102;
	ulong bad = 0;
	for (ulong i = 0; i < pages; i++) {
		volatile u32 *p = (volatile u32 *)(a + i * PAGE);
		bad += p[0] != word_of(worker_index, i) || p[PAGE / 4 - 1] != ~word_of(worker_index, i);
	}
	return bad > 99 ? 99 : (int)bad;
}

} // namespace

int main(int, char **)
{
	sysinfo_rec info;
	CHECK_EQ(sys(NR_sysinfo, (long)&info), 0);
	// The unit is a page, or a byte while the totals fit 32 bits.
	ulong free_pages = info.mem_unit >= PAGE ? info.freeram * (info.mem_unit / PAGE)
						 : info.freeram / (PAGE / info.mem_unit);
	ulong want = free_pages / 1000 * use_per_mille;
	ulong share_pages = share_limit / PAGE;
	int workers = (int)((want + share_pages - 1) / share_pages);
	if (workers < 1)
		workers = 1;
	if (workers > max_workers)
		workers = max_workers;
	ulong pages = want / (ulong)workers;
	put("mm_most_memory: ");
	put_num((long)(want >> 8));
	put(" MiB of ");
	put_num((long)(free_pages >> 8));
	put(" MiB free in ");
	put_num(workers);
	put(" workers\n");

	int ready[2], go[2];
	CHECK_EQ(u_pipe2(ready, 0), 0);
	CHECK_EQ(u_pipe2(go, 0), 0);
	long pids[max_workers];
	int started = 0;
	for (int w = 0; w < workers; w++) {
		long pid = fork();
		if (pid == 0)
			exit(worker((ulong)w, pages, ready[1], go[0]));
		CHECK_EQ(pid > 0, 1);
		if (pid <= 0)
			break;
		pids[started++] = pid;
	}
	// All shares are filled before any is read back.
	char c;
	for (int w = 0; w < started; w++)
		CHECK_EQ(u_read(ready[0], &c, 1), 1);
	for (int w = 0; w < started; w++)
		CHECK_EQ(u_write(go[1], "g", 1), 1);
	for (int w = 0; w < started; w++)
		CHECK_EQ(wait_for(pids[w]), 0);
	return failures;
}
