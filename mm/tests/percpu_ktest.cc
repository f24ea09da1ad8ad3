// The per-CPU allocator: placement and zeroing on every CPU, the exact
// size kept by the boundary map, the refused requests, atomic requests that
// only use populated pages and the balance work that refills them, and
// surplus chunks given back.
#include <omvek/ktest.h>
#include <omvek/gfp.h>
#include <omvek/percpu.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <asm/msr.h>

#include "../percpu-internal.h"

namespace {

pcpu_stats_view stats()
{
	pcpu_stats_view v = {};
	pcpu_stats(&v);
	return v;
}

bool all_bytes(const void *p, size_t n, u8 val)
{
	const u8 *b = (const u8 *)p;
	for (size_t i = 0; i < n; i++)
		if (b[i] != val)
			return false;
	return true;
}

// Many sizes and alignments side by side: every copy starts zeroed and
// aligned, each CPU's copy is its own, and writing all of them clobbers
// nothing else. Freeing everything leaves at most one spare free chunk.
void tc_sizes_alignments_and_copies(ktest *t)
{
	struct req {
		size_t size, align;
	};
	static const req reqs[] = {{1, 1},    {3, 2},	 {4, 4},     {8, 8},	  {60, 16},    {100, 64},
				   {1000, 4}, {4096, 4096}, {10000, 32}, {32768, 4}, {24, 1024}, {200, 128}};
	constexpr int ROUNDS = 6;
	constexpr int N = ROUNDS * (int)(sizeof(reqs) / sizeof(reqs[0]));
	int chunks0 = stats().nr_chunks;
	KEXPECT_EQ(t, pcpu_verify_hints(), 0);
	void **ptrs = (void **)kcalloc(N, sizeof(void *), GFP_KERNEL);
	KASSERT_TRUE(t, ptrs != nullptr);
	bool zeroed = true, aligned = true;
	for (int i = 0; i < N; i++) {
		const req &r = reqs[i % (N / ROUNDS)];
		ptrs[i] = __alloc_percpu(r.size, r.align);
		if (!ptrs[i])
			continue;
		size_t want = r.align < 4 ? 4 : r.align;
		aligned &= ((unsigned long)ptrs[i] & (want - 1)) == 0;
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
			u8 *c = per_cpu_ptr((u8 *)ptrs[i], cpu);
			zeroed &= all_bytes(c, r.size, 0);
			memset(c, (int)(0x10 * cpu + (i & 0xf)), r.size);
		}
	}
	for (int i = 0; i < N; i++)
		KEXPECT_TRUE(t, ptrs[i] != nullptr);
	KEXPECT_EQ(t, pcpu_verify_hints(), 0);
	KEXPECT_TRUE(t, zeroed);
	KEXPECT_TRUE(t, aligned);
	KEXPECT_TRUE(t, (unsigned long)per_cpu_ptr((u8 *)ptrs[0], 1) - (unsigned long)ptrs[0] >= 32768u);
	// More than one chunk's worth was asked for.
	KEXPECT_TRUE(t, stats().nr_chunks > chunks0);
	bool intact = true;
	for (int i = 0; i < N; i++) {
		const req &r = reqs[i % (N / ROUNDS)];
		for (unsigned int cpu = 0; ptrs[i] && cpu < NR_CPUS; cpu++)
			intact &= all_bytes(per_cpu_ptr((u8 *)ptrs[i], cpu), r.size, (u8)(0x10 * cpu + (i & 0xf)));
	}
	KEXPECT_TRUE(t, intact);
	for (int i = 0; i < N; i++)
		free_percpu(ptrs[i]);
	kfree(ptrs);
	KEXPECT_EQ(t, pcpu_verify_hints(), 0);
	// One run sets mostly empty chunks aside and takes back their pages,
	// the next gives back all entirely free chunks but one.
	pcpu_run_balance_work();
	pcpu_run_balance_work();
	KEXPECT_TRUE(t, stats().nr_chunks <= chunks0 + 1);
}

// The boundary map alone says how much an area holds: a 1-byte request
// takes 4 bytes at a 4-byte boundary and freeing gives back exactly that.
void tc_reserved_area_sizes(ktest *t)
{
	int free0 = stats().reserved_free_bytes;
	void *a = __alloc_reserved_percpu(1, 1);
	void *b = __alloc_reserved_percpu(10, 8);
	KASSERT_TRUE(t, a && b);
	KEXPECT_EQ(t, (unsigned long)a & 3, 0ul);
	KEXPECT_EQ(t, (unsigned long)b & 7, 0ul);
	KEXPECT_EQ(t, stats().reserved_free_bytes, free0 - 4 - 12);
	free_percpu(a);
	KEXPECT_EQ(t, stats().reserved_free_bytes, free0 - 12);
	free_percpu(b);
	KEXPECT_EQ(t, stats().reserved_free_bytes, free0);
	// Freeing the later of two neighbours first leaves the earlier one's
	// end mark, which is also the later one's start, in place.
	void *c = __alloc_reserved_percpu(8, 4);
	void *d = __alloc_reserved_percpu(8, 4);
	void *e = __alloc_reserved_percpu(8, 4);
	KASSERT_TRUE(t, c && d && e);
	KEXPECT_TRUE(t, (char *)d == (char *)c + 8 && (char *)e == (char *)d + 8);
	free_percpu(d);
	free_percpu(c);
	KEXPECT_EQ(t, stats().reserved_free_bytes, free0 - 8);
	free_percpu(e);
	KEXPECT_EQ(t, stats().reserved_free_bytes, free0);
	KEXPECT_EQ(t, pcpu_verify_hints(), 0);
	// The reserved region is small: a request larger than it fails there.
	u64 mark = ktest_log_mark();
	KEXPECT_TRUE(t, __alloc_reserved_percpu(16384, 4) == nullptr);
	KEXPECT_TRUE(t, ktest_log_has(mark, "alloc from reserved chunk failed"));
}

void tc_illegal_requests(ktest *t)
{
	struct row {
		size_t size, align;
		const char *msg;
	};
	static const row rows[] = {
		{0, 4, "illegal size (0) or align (4) for percpu allocation"},
		{32769, 4, "illegal size (32772) or align (4) for percpu allocation"},
		{8, 8192, "illegal size (8) or align (8192) for percpu allocation"},
		{8, 12, "illegal size (8) or align (12) for percpu allocation"},
	};
	for (const row &r : rows) {
		u64 mark = ktest_log_mark();
		KEXPECT_TRUE(t, __alloc_percpu(r.size, r.align) == nullptr);
		KEXPECT_TRUE(t, ktest_log_has(mark, r.msg));
	}
	u64 mark = ktest_log_mark();
	KEXPECT_TRUE(t, __alloc_percpu_gfp(0, 4, GFP_KERNEL | __GFP_NOWARN) == nullptr);
	KEXPECT_FALSE(t, ktest_log_has(mark, "illegal size"));
	void *big = __alloc_percpu(32768, 4096);
	KEXPECT_TRUE(t, big != nullptr);
	free_percpu(big);
}

// Atomic requests never populate: once the populated pages are used up
// they fail, and the balance work populates four pages for the next ones.
void tc_atomic_requests_use_populated_pages(ktest *t)
{
	constexpr int MAX = 64;
	void *held[MAX] = {};
	int n = 0;
	u64 mark = ktest_log_mark();
	while (n < MAX) {
		void *p = __alloc_percpu_gfp(4096, 4096, GFP_ATOMIC);
		if (!p)
			break;
		held[n++] = p;
	}
	KEXPECT_TRUE(t, n < MAX);
	KEXPECT_TRUE(t, ktest_log_has(mark, "atomic alloc failed, no space left"));
	pcpu_run_balance_work();
	KEXPECT_TRUE(t, stats().nr_empty_pop_pages >= 4);
	void *again = __alloc_percpu_gfp(4096, 4096, GFP_ATOMIC);
	KEXPECT_TRUE(t, again != nullptr);
	free_percpu(again);
	for (int i = 0; i < n; i++)
		free_percpu(held[i]);
	pcpu_run_balance_work();
}

// The hints follow every allocation and free: after each step of a
// pseudo-random mix of sizes (some spanning pages) and alignments, freed in
// scattered order, every block's first free bit, edge runs and largest run
// equal its bitmap's, every hint lies on free bits and the counts of empty
// populated pages are right. Everything freed, the chunks are whole again.
void tc_hints_follow_the_bitmap(ktest *t)
{
	struct req {
		size_t size, align;
	};
	static const req reqs[] = {{4, 4},     {8, 8},	  {12, 4},     {100, 64},  {1000, 4}, {6000, 8},
				   {4096, 4096}, {40, 1024}, {2052, 4}, {16, 16}, {9000, 256}, {4, 2048}};
	constexpr int N = 160;
	void **ptrs = (void **)kcalloc(N, sizeof(void *), GFP_KERNEL);
	KASSERT_TRUE(t, ptrs != nullptr);
	u32 seed = 0x2545f491;
	auto rnd = [&seed]() {
		seed = seed * 1103515245u + 12345u;
		return seed >> 8;
	};
	int bad = pcpu_verify_hints(), failed = 0, steps = 0;
	for (int round = 0; round < 4; round++) {
		for (int i = 0; i < N; i++) {
			if (ptrs[i] || rnd() % 4 == 0)
				continue;
			const req &r = reqs[rnd() % (sizeof(reqs) / sizeof(reqs[0]))];
			ptrs[i] = __alloc_percpu(r.size, r.align);
			failed += !ptrs[i];
			bad += pcpu_verify_hints();
			steps++;
		}
		for (int i = 0; i < N; i++) {
			int k = (int)(rnd() % N);
			if (!ptrs[k] || rnd() % 2)
				continue;
			free_percpu(ptrs[k]);
			ptrs[k] = nullptr;
			bad += pcpu_verify_hints();
			steps++;
		}
	}
	for (int i = 0; i < N; i++) {
		free_percpu(ptrs[i]);
		ptrs[i] = nullptr;
		bad += pcpu_verify_hints();
	}
	kfree(ptrs);
	KEXPECT_TRUE(t, steps > 400);
	KEXPECT_EQ(t, failed, 0);
	KEXPECT_EQ(t, bad, 0);
	pcpu_run_balance_work();
	KEXPECT_EQ(t, pcpu_verify_hints(), 0);
}

void tc_bench_alloc_free(ktest *t)
{
	u64 best = ~0ull;
	for (int i = 0; i < 50; i++) {
		u64 a = rdtsc();
		void *p = __alloc_percpu(8, 8);
		free_percpu(p);
		u64 d = rdtsc() - a;
		best = d < best ? d : best;
	}
	ktest_bench_report(t, "alloc_percpu+free_percpu of 8 bytes: %llu instructions (best of 50)",
			   (unsigned long long)best);
}

} // namespace

KTEST_SUITE(percpu, KTEST_CASE(tc_sizes_alignments_and_copies), KTEST_CASE(tc_reserved_area_sizes),
	    KTEST_CASE(tc_illegal_requests), KTEST_CASE(tc_atomic_requests_use_populated_pages),
	    KTEST_CASE(tc_hints_follow_the_bitmap),
	    KTEST_BENCH(tc_bench_alloc_free));
