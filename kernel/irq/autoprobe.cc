// Auto-probing, for legacy drivers that do not know their line: start
// every unused line, let the device fire, and see which line saw it.
#include "internals.h"

#include <omvek/delay.h>
#include <omvek/mutex.h>

static DEFINE_MUTEX(probing_active);

// The lines fire while the prober sleeps.
static void probe_wait(unsigned int msecs)
{
	msleep(msecs);
}

static bool probe_candidate(irq_desc *desc)
{
	return desc && !desc->action && !(desc->settings & IRQ_NOPROBE);
}

// Calls fn, under the descriptor lock, on every line that may be probed,
// checking again once locked since a driver may have claimed it meanwhile.
template <typename Fn>
static void for_each_probe_candidate(Fn fn)
{
	for (int i = nr_irqs - 1; i >= 0; i--) {
		irq_desc *desc = irq_to_desc(i);
		if (!probe_candidate(desc))
			continue;
		desc_lock_guard g(desc);
		if (!probe_candidate(desc))
			continue;
		fn(desc);
	}
}

// Calls fn(irq, desc), under the descriptor lock, on every line the
// running probe started.
template <typename Fn>
static void for_each_probed_line(Fn fn)
{
	for (int i = 0; i < nr_irqs; i++) {
		irq_desc *desc = irq_to_desc(i);
		if (!desc)
			continue;
		desc_lock_guard g(desc);
		if (!(desc->core_state & IRQS_AUTODETECT))
			continue;
		fn(i, desc);
	}
}

unsigned long probe_irq_on(void)
{
	unsigned long mask = 0;

	// stand-in(kernel): asynchronous start-up work is waited for
	// here once it exists.
	mutex_lock(&probing_active);

	// Tell the chips what is coming and start the lines; some of them
	// fire at once, which the wait lets settle.
	for_each_probe_candidate([](irq_desc *desc) {
		if (desc->irq_data.chip->set_type)
			desc->irq_data.chip->set_type(&desc->irq_data, IRQ_TYPE_PROBE);
		irq_activate_and_startup(desc, false);
	});
	probe_wait(20);

	for_each_probe_candidate([](irq_desc *desc) {
		desc->core_state |= IRQS_AUTODETECT | IRQS_WAITING;
		if (irq_activate_and_startup(desc, false))
			desc->core_state |= IRQS_PENDING;
	});
	probe_wait(100);

	for_each_probed_line([&](int i, irq_desc *desc) {
		if (!(desc->core_state & IRQS_WAITING)) {
			// It fired before the device was asked to: spurious.
			desc->core_state &= ~IRQS_AUTODETECT;
			irq_shutdown_and_deactivate(desc);
		} else if (i < 32) {
			mask |= 1ul << i;
		}
	});
	return mask;
}

// Ends a probe: every probed line is shut down again. Returns the lines
// below limit that fired, as a mask, and through first/count the first
// one that fired and how many did.
static unsigned int probe_finish(unsigned int limit, int *first, int *count)
{
	unsigned int mask = 0;
	*first = 0;
	*count = 0;
	for_each_probed_line([&](int i, irq_desc *desc) {
		if (!(desc->core_state & IRQS_WAITING)) {
			if (!*count)
				*first = i;
			(*count)++;
			if ((unsigned int)i < limit)
				mask |= 1u << i;
		}
		desc->core_state &= ~IRQS_AUTODETECT;
		irq_shutdown_and_deactivate(desc);
	});
	mutex_unlock(&probing_active);
	return mask;
}

int probe_irq_off(unsigned long val)
{
	(void)val;
	int first, count;
	probe_finish(0, &first, &count);
	if (count > 1)
		return -first;
	return first;
}

unsigned int probe_irq_mask(unsigned long val)
{
	int first, count;
	return probe_finish(16, &first, &count) & val;
}
