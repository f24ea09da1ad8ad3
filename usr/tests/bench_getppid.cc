// The null system call, getppid, through INT 0x80 and through the vDSO's
// trampoline (SYSENTER). Under -icount shift=0 the time-stamp counter
// counts instructions, so the figures are instruction counts per call.
#include "../lib/u.h"
#include "../lib/bench.h"

int main(int, char **)
{
	u64 int80 = best_of(200, [] { sys_int80(NR_getppid); });
	u64 fast = vsyscall_entry ? best_of(200, [] { sys_vsys(NR_getppid); }) : 0;
	put("BENCH user.getppid: INT 0x80 ");
	put_num((long)int80);
	put(" instructions, SYSENTER ");
	put_num((long)fast);
	put(" instructions (best of 200 calls each)\n");
	return 0;
}
