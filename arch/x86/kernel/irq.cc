// The architecture's side of the generic interrupt core.
#define pr_fmt(fmt) fmt
#include <asm/irq.h>

#include <omvek/errno.h>
#include <omvek/interrupt.h>
#include <omvek/irqdesc.h>
#include <omvek/printk.h>
#include <omvek/ratelimit.h>
#include <omvek/slab.h>

// stand-in(arch/x86/kernel/apic): the vector space, the local APIC and the
// legacy controllers are set up here once they exist; until then only the
// sixteen legacy descriptors are preallocated and nothing else is done.
int arch_probe_nr_irqs(void)
{
	return NR_IRQS_LEGACY;
}

int arch_early_irq_init(void)
{
	return 0;
}

// stand-in(arch/x86/kernel/apic): the end-of-interrupt to the local APIC
// follows the message once the local APIC exists.
void ack_bad_irq(unsigned int irq)
{
	static DEFINE_RATELIMIT_STATE(rs, 5 * 100, 10);
	if (__ratelimit(&rs))
		pr_err("unexpected IRQ trap at vector %02x\n", irq);
}

static bool irq_range_free(unsigned int start, unsigned int cnt)
{
	for (unsigned int i = 0; i < cnt; i++)
		if (irq_to_desc(start + i))
			return false;
	return true;
}

int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, module *owner,
		      const irq_vector_affinity *affinity)
{
	if (!cnt)
		return -EINVAL;
	if (irq >= 0) {
		if ((unsigned int)irq < from)
			return -EINVAL;
		from = irq;
	} else {
		from = arch_dynirq_lower_bound(from);
	}
	if (affinity)
		for (unsigned int i = 0; i < cnt; i++)
			if (cpumask_weight(&affinity[i].mask) == 0)
				return -EINVAL;

	irq_lock_sparse();
	unsigned int start = from;
	if (irq >= 0) {
		if (!irq_range_free(start, cnt)) {
			irq_unlock_sparse();
			return -EEXIST;
		}
		if ((u64)start + cnt > 0x7fffffffu) {
			irq_unlock_sparse();
			return -ENOMEM;
		}
	} else {
		int found = irq_find_free_area(from, cnt);
		if (found < 0) {
			irq_unlock_sparse();
			return found;
		}
		start = (unsigned int)found;
	}
	for (unsigned int i = 0; i < cnt; i++) {
		u32 bits = 0;
		const cpumask *mask = nullptr;
		if (affinity) {
			bits = IRQC_AFFINITY_GIVEN;
			if (affinity[i].kernel_managed)
				bits |= IRQC_MANAGED | IRQC_MANAGED_DOWN;
			mask = &affinity[i].mask;
		}
		irq_desc *desc = alloc_desc(start + i, node, bits, mask, owner);
		if (!desc || irq_insert_desc(start + i, desc)) {
			kfree(desc ? desc->per_cpu_counts : nullptr);
			kfree(desc);
			irq_unlock_sparse();
			if (i)
				irq_free_descs(start, i);
			return -ENOMEM;
		}
		// stand-in(fs/sysfs): the descriptor joins /sys/kernel/irq and
		// gets IRQS_IN_SYSFS once that directory exists.
	}
	irq_unlock_sparse();
	return start;
}
