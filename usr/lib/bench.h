// Timing for the user benchmarks. Under -icount shift=0 the time-stamp
// counter counts instructions, so a difference of two reads is an
// instruction count.
#pragma once

#include "u.h"

static inline u64 rdtsc(void)
{
	u32 lo, hi;
	__asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
	return (u64)hi << 32 | lo;
}

// The fewest counts one call took over rounds calls: the others include
// interrupts and first-touch faults.
template <typename F> static u64 best_of(int rounds, F call)
{
	u64 best = ~0ull;
	for (int i = 0; i < rounds; i++) {
		u64 start = rdtsc();
		call();
		u64 d = rdtsc() - start;
		if (d < best)
			best = d;
	}
	return best;
}
