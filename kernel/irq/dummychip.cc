// The two placeholder chips: "none" for lines without a controller yet,
// and "dummy" for lines that need no controller work at all.
#include "internals.h"

#include <asm/irq.h>

static unsigned int noop_ret(irq_data *data)
{
	(void)data;
	return 0;
}

static void noop(irq_data *data)
{
	(void)data;
}

// An event on a line without a chip: tell the architecture.
static void ack_bad(irq_data *data)
{
	irq_desc *desc = irq_to_desc(data->irq);
	irq_dump_bad(data->irq, desc);
	ack_bad_irq(data->irq);
}

const irq_chip none_chip = {
	.name = "none",
	.startup = noop_ret,
	.shutdown = noop,
	.enable = noop,
	.disable = noop,
	.ack = ack_bad,
	.flags = CHIPF_NO_SET_WAKE,
};

const irq_chip dummy_irq_chip = {
	.name = "dummy",
	.startup = noop_ret,
	.shutdown = noop,
	.enable = noop,
	.disable = noop,
	.ack = noop,
	.mask = noop,
	.unmask = noop,
	.flags = CHIPF_NO_SET_WAKE,
};
