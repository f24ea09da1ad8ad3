// Single-stepping in user code: the trap flag set with POPF traps after the
// next instruction, which is SIGTRAP as a trace trap at the ip it stopped.
#include "../lib/u.h"

int main(int, char **)
{
	__asm__ __volatile__("pushfl\n\torl $0x100, (%%esp)\n\tpopfl\n\tnop\n\tnop" : : : "memory", "cc");
	return 99;
}
