// An integer division by zero: SIGFPE, integer divide, at the instruction.
#include "../lib/u.h"

int main(int, char **)
{
	__asm__ __volatile__("movl $1, %%eax\n\txorl %%edx, %%edx\n\txorl %%ecx, %%ecx\n\tdivl %%ecx"
			     : : : "eax", "ecx", "edx");
	return 99;
}
