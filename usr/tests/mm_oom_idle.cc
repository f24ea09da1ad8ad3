// Holds 64 touched anonymous pages and sleeps until killed: a small,
// steady process for the in-kernel OOM suite to weigh and choose.
#include "../lib/u.h"

int main(int, char **)
{
	const ulong len = 64 * PAGE;
	long a = mmap_anon(0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	if (a < 0)
		return 1;
	for (ulong off = 0; off < len; off += PAGE)
		*(volatile u32 *)(a + off) = 1;
	for (;;)
		nanosleep_ms(1000);
}
