// The architecture's side of the generic interrupt core.
#define pr_fmt(fmt) fmt
#include <asm/irq.h>

#include <omvek/printk.h>
#include <omvek/ratelimit.h>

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
