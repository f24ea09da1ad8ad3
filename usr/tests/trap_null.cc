// A read through a null pointer: SIGSEGV for an unmapped address at 0.
#include "../lib/u.h"

int main(int, char **)
{
	int v;
	__asm__ __volatile__("movl 0, %0" : "=r"(v));
	return v;
}
