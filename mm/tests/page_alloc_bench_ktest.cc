// Cost of an order-0 allocation and free through the per-CPU lists and
// through the zone lock (caching switched off), in time stamp counter ticks
// per pair: instructions when QEMU runs with -icount shift=0. A benchmark,
// not a test.
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include "../internal.h"
#include <asm/msr.h>

namespace {

u64 cycles_per_pair(unsigned int pairs)
{
	u64 start = rdtsc();
	for (unsigned int i = 0; i < pairs; i++) {
		page *p = alloc_pages(GFP_KERNEL, 0);
		if (!p)
			return 0;
		__free_pages(p, 0);
	}
	return (rdtsc() - start) / pairs;
}

// Caching off for the scope, back on however the case leaves.
struct zone_pcp_off {
	zone *z;
	explicit zone_pcp_off(zone *zone) : z(zone) { zone_pcp_disable(z); }
	~zone_pcp_off() { zone_pcp_enable(z); }
};

void tc_benchmark(ktest *t)
{
	constexpr unsigned int pairs = 20000;
	zone *z = &NODE_DATA(0)->node_zones[ZONE_NORMAL];

	cycles_per_pair(100);
	u64 pcp = cycles_per_pair(pairs);
	u64 locked;
	{
		zone_pcp_off off(z);
		cycles_per_pair(100);
		locked = cycles_per_pair(pairs);
	}

	KEXPECT_TRUE(t, pcp && locked);
	ktest_bench_report(t, "order-0 allocate+free pair: %llu ticks through the per-CPU lists, %llu through the zone lock (%u pairs each)",
			   pcp, locked, pairs);
}

} // namespace

KTEST_SUITE(page_alloc_bench, KTEST_BENCH(tc_benchmark));
