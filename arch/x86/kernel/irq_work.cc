// The irq_work self-interrupt: vector 0xF6 sent through the local APIC.
#include <omvek/irq_work.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/irq_vectors.h>

bool arch_irq_work_has_interrupt(void)
{
	return boot_cpu_has(cap_apic) && !apic_is_disabled;
}

void arch_irq_work_raise(void)
{
	if (!arch_irq_work_has_interrupt())
		return;
	__apic_send_IPI_self(IRQ_WORK_VECTOR);
	apic_wait_icr_idle();
}
