// Hosted stand-in for the page allocator's whole-block entry points:
// page-aligned blocks from the C library, filled with a poison pattern
// unless zeroing was asked for.
#include "host_pages.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <omvek/gfp.h>

namespace {
std::atomic<long> live{0};
std::atomic<unsigned long> calls{0};
std::atomic<long> fail_countdown{-1};
}

namespace host {
long live_pages() { return live; }
unsigned long page_alloc_calls() { return calls; }
void fail_page_alloc_after(long n) { fail_countdown = n; }
void reset_page_stats()
{
	calls = 0;
	fail_countdown = -1;
}
} // namespace host

unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
	calls++;
	long c = fail_countdown.load();
	if (c >= 0) {
		fail_countdown = c - 1;
		if (c == 0)
			return 0;
	}
	size_t size = (size_t)4096 << order;
	void *p = std::aligned_alloc(4096, size);
	if (!p)
		return 0;
	std::memset(p, (gfp & __GFP_ZERO) ? 0 : 0x5a, size);
	live++;
	return (unsigned long)p;
}

unsigned long get_zeroed_page(gfp_t gfp)
{
	return __get_free_pages(gfp | __GFP_ZERO, 0);
}

void free_pages(unsigned long addr, unsigned int order)
{
	if (!addr)
		return;
	live--;
	std::free((void *)addr);
}
