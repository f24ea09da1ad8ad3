// Cost of an order-0 allocation and free through the per-CPU lists and
// through the zone lock (caching switched off), in TSC cycles per pair:
// there is no clock yet to turn them into pairs per second. Reported in
// the log of the test build; not a timed test.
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

void tc_benchmark(ktest *t)
{
	constexpr unsigned int pairs = 20000;
	zone *z = &NODE_DATA(0)->node_zones[ZONE_NORMAL];

	cycles_per_pair(100);
	u64 pcp = cycles_per_pair(pairs);
	zone_pcp_disable(z);
	cycles_per_pair(100);
	u64 locked = cycles_per_pair(pairs);
	zone_pcp_enable(z);

	pr_info("page_alloc benchmark: order-0 allocate+free pair: %llu TSC cycles through the per-CPU lists, %llu TSC cycles through the zone lock (%u pairs each; cycles, not time: no clock yet)\n",
		pcp, locked, pairs);
	KEXPECT_TRUE(t, pcp && locked);
}

} // namespace

KTEST_SUITE(page_alloc_bench, KTEST_CASE(tc_benchmark));
