// An undefined instruction in user code: SIGILL, illegal operand, at its
// address (user code is never looked up as a kernel warning site).
#include "../lib/u.h"

int main(int, char **)
{
	__asm__ __volatile__("ud2");
	return 99;
}
