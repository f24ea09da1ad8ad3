// Touches anonymous memory without end: with no swap the machine runs out
// and the out-of-memory killer must end this process. Started by the
// in-kernel OOM suite; exits 1 only if the address space runs out first.
#include "../lib/u.h"

int main(int, char **)
{
	const ulong chunk = 1ul << 20;
	for (;;) {
		long a = mmap_anon(0, chunk, PROT_READ | PROT_WRITE, MAP_PRIVATE);
		if (a < 0)
			return 1;
		for (ulong off = 0; off < chunk; off += PAGE)
			*(volatile u32 *)(a + off) = (u32)off | 1;
	}
}
