// The legacy 8259 interrupt controller pair.
#include <asm/i8259.h>

// stand-in(arch/x86/kernel): the controller driver with its probe
// and the null controller of machines without one; every PC this kernel
// runs on so far has the pair.
int nr_legacy_irqs(void)
{
	return 16;
}
