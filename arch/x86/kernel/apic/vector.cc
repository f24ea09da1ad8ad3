// The vector domain: the root of every interrupt hierarchy.
#include <asm/apic.h>
#include <asm/hw_irq.h>
#include <omvek/irq.h>
#include <omvek/irqdomain.h>
#include <omvek/string.h>

// stand-in(arch/x86/kernel/apic): the vector domain with its matrix,
// per-CPU vector tables and moves; until it exists there is no root domain.
irq_domain *x86_vector_domain;

void init_irq_alloc_info(irq_alloc_info *info, const cpumask *mask)
{
	memset(info, 0, sizeof(*info));
	info->mask = mask;
}

void copy_irq_alloc_info(irq_alloc_info *dst, const irq_alloc_info *src)
{
	if (src)
		*dst = *src;
	else
		memset(dst, 0, sizeof(*dst));
}

// stand-in(arch/x86/kernel/apic): see above; no interrupt has a root level.
irq_cfg *irqd_cfg(irq_data *irq_data)
{
	(void)irq_data;
	return nullptr;
}

// stand-in(arch/x86/kernel/apic): see above; deferred moves come with it.
void apic_ack_irq(irq_data *data)
{
	(void)data;
	apic_eoi();
}

// stand-in(arch/x86/kernel/apic): see above.
void apic_ack_edge(irq_data *data)
{
	apic_ack_irq(data);
}

// stand-in(arch/x86/kernel/apic): see above; nothing moves.
void irq_complete_move(irq_cfg *cfg)
{
	(void)cfg;
}

// stand-in(arch/x86/kernel/apic): see above; there is no matrix to update.
void lapic_assign_legacy_vector(unsigned int isairq, bool replace)
{
	(void)isairq;
	(void)replace;
}
