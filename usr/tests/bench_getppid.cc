// The null system call, getppid, through INT 0x80 and through the vDSO's
// trampoline (SYSENTER). Under -icount shift=0 the time-stamp counter
// counts instructions, so the figures are instruction counts per call.
#include "../lib/u.h"

static inline u64 rdtsc(void)
{
	u32 lo, hi;
	__asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
	return (u64)hi << 32 | lo;
}

template <typename F> static u64 best_of(F call)
{
	u64 best = ~0ull;
	for (int i = 0; i < 200; i++) {
		u64 start = rdtsc();
		call();
		u64 d = rdtsc() - start;
		if (d < best)
			best = d;
	}
	return best;
}

int main(int, char **)
{
	u64 int80 = best_of([] { sys_int80(NR_getppid); });
	u64 fast = vsyscall_entry ? best_of([] { sys_vsys(NR_getppid); }) : 0;
	put("BENCH user.getppid: INT 0x80 ");
	put_num((long)int80);
	put(" instructions, SYSENTER ");
	put_num((long)fast);
	put(" instructions (best of 200 calls each)\n");
	return 0;
}
