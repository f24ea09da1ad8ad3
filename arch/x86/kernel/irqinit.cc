// The interrupt set-up of start-up: the boot CPU's legacy vectors and IRQ
// stacks, the gates of every external vector and the system vectors in
// the vector matrix.
#include <asm/hw_irq.h>

#include <omvek/bug.h>
#include <omvek/init.h>
#include <omvek/irqdesc.h>
#include <asm/i8259.h>
#include <asm/irq.h>

void __init native_init_IRQ(void)
{
	// stand-in(arch/x86/kernel): the legacy controller's pre-vector set-up
	// (init_ISA_irqs: the 8259 programmed and the chip of the sixteen
	// legacy lines) runs first once the 8259 driver exists, and the
	// cascade line is requested once it routes interrupts.
	idt_setup_apic_and_irq_gates();
	lapic_assign_system_vectors();
}

void __init init_IRQ(void)
{
	// The legacy lines sit at 0x30 + irq on CPU 0. With the 8259 that
	// stays so; an IO-APIC may later free and reuse these vectors.
	for (unsigned int i = 0; i < (unsigned int)nr_legacy_irqs(); i++)
		per_cpu(vector_desc_table, 0)[ISA_IRQ_VECTOR(i)] = irq_to_desc(i);
	BUG_ON(irq_init_percpu_irqstack(smp_processor_id()));
	native_init_IRQ();
}
