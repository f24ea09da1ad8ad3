// A breakpoint instruction: SIGTRAP sent as a kernel signal, no address.
#include "../lib/u.h"

int main(int, char **)
{
	__asm__ __volatile__("int3");
	return 99;
}
