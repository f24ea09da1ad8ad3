// The processor's interrupt flag (EFLAGS.IF), saved, cleared and restored.
#include <omvek/irqflags.h>

#define X86_EFLAGS_IF 0x200u

// Returns the flags as they were and leaves interrupts disabled.
unsigned long arch_local_irq_save(void)
{
	unsigned long flags;
	__asm__ __volatile__("pushfl; popl %0; cli" : "=r"(flags) : : "memory");
	return flags;
}

// Puts the interrupt flag back as arch_local_irq_save found it.
void arch_local_irq_restore(unsigned long flags)
{
	if (flags & X86_EFLAGS_IF)
		__asm__ __volatile__("sti" : : : "memory");
	else
		__asm__ __volatile__("cli" : : : "memory");
}

void arch_local_irq_disable(void)
{
	__asm__ __volatile__("cli" : : : "memory");
}

void arch_local_irq_enable(void)
{
	__asm__ __volatile__("sti" : : : "memory");
}

bool arch_irqs_disabled(void)
{
	unsigned long flags;
	__asm__ __volatile__("pushfl; popl %0" : "=r"(flags) : : "memory");
	return !(flags & X86_EFLAGS_IF);
}
