// A privileged instruction in user mode: a general-protection fault and a
// plain SIGSEGV.
#include "../lib/u.h"

int main(int, char **)
{
	__asm__ __volatile__("hlt");
	return 99;
}
