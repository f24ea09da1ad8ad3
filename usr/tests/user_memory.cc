// Several copies run at once, more than there are processors: each fills
// its memory with a pattern of its own and keeps checking it while it
// yields and while the tick preempts it. A switch that left another
// process's address space loaded, or restored another's registers, breaks
// a pattern or a sum.
#include "../lib/u.h"

enum : long { NR_sched_yield = 158 };

static u32 area[2048];

int main(int, char **)
{
	u32 pid = (u32)sys_int80(NR_getpid);
	for (u32 round = 0; round < 64; round++) {
		u32 seed = pid * 0x9e3779b9u + round;
		for (u32 i = 0; i < 2048; i++)
			area[i] = seed ^ i;
		sys(NR_sched_yield);
		// A stretch of work long enough for the tick to interrupt it.
		u32 sum = 0;
		for (u32 i = 0; i < 100000; i++)
			sum += i ^ seed;
		u32 want = 0;
		for (u32 i = 0; i < 100000; i++)
			want += i ^ seed;
		CHECK_EQ(sum, want);
		sys_int80(NR_sched_yield);
		int bad = 0;
		for (u32 i = 0; i < 2048; i++)
			bad += area[i] != (seed ^ i);
		CHECK_EQ(bad, 0);
		if (failures)
			break;
	}
	CHECK_EQ(sys(NR_getpid), (long)pid);
	return failures;
}
