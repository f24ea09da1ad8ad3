// The idle routine and the idle loop's hooks of this architecture.
#include <omvek/cpu.h>

// stand-in(arch/x86/kernel): the choice of idle routine (MWAIT, the AMD
// erratum work-around, "idle="); every processor halts.
void arch_cpu_idle(void)
{
	// STI's one-instruction shadow keeps an interrupt from slipping in
	// between enabling and halting.
	__asm__ __volatile__("sti; hlt" ::: "memory");
}

void arch_cpu_idle_enter(void) {}
