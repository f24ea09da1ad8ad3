// The paravirtual layer: operations a hypervisor guest replaces, and the
// code start-up patching writes at their call sites.
//
// stand-in(arch/x86/kernel): the paravirtual operation tables, their call sites
// and the per-type patch code; until guests are supported every site keeps the
// native instructions it was assembled with.
#include <omvek/kernel.h>
#include <omvek/string.h>
#include <asm/alternative.h>

// Sets the capability bits that select paravirtual variants of alternative
// sites; bare metal has none to set.
void paravirt_set_cap(void)
{
}

// Native code for every patch type is the site's own bytes: copy them, so
// that start-up patching leaves the site as it was.
unsigned int paravirt_patch(unsigned char type, void *buf, unsigned long addr, unsigned int len)
{
	memcpy(buf, (const void *)addr, len);
	return len;
}
