// Population counts without the processor's population-count instruction:
// the parallel bit count, with no table and no loop.
#include <omvek/bitops.h>

// Number of set bits in w (0 to 32).
unsigned int __sw_hweight32(unsigned int w)
{
	w -= (w >> 1) & 0x55555555;
	w = (w & 0x33333333) + ((w >> 2) & 0x33333333);
	w = (w + (w >> 4)) & 0x0f0f0f0f;
	return (w * 0x01010101) >> 24;
}

// Number of set bits in w (0 to 64).
unsigned long __sw_hweight64(u64 w)
{
	return __sw_hweight32((u32)w) + __sw_hweight32((u32)(w >> 32));
}
