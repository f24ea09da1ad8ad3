// Device interrupts around system sleep: the per-line suspend counters,
// suspending and resuming lines, wake-up sources that abort the sleep and
// are re-armed, kept-on lines and forced resume.
#include <omvek/errno.h>
#include <omvek/interrupt.h>
#include <omvek/irq.h>
#include <omvek/irqdesc.h>
#include <omvek/irqflags.h>
#include <omvek/ktest.h>
#include <omvek/rcupdate.h>

#include "../internals.h"

namespace {

unsigned int masks, unmasks, handled;

void pm_mask(irq_data *) { masks++; }
void pm_unmask(irq_data *) { unmasks++; }
int pm_set_type(irq_data *, unsigned int) { return 0; }

const irq_chip plain_chip = {
	.name = "pm-plain",
	.mask = pm_mask,
	.unmask = pm_unmask,
	.set_type = pm_set_type,
};

const irq_chip suspend_chip = {
	.name = "pm-susp",
	.mask = pm_mask,
	.unmask = pm_unmask,
	.set_type = pm_set_type,
	.flags = CHIPF_MASK_FOR_SUSPEND | CHIPF_ENABLE_WAKE_ON_SUSPEND,
};

irqreturn_t handler(int, void *)
{
	handled++;
	return IRQ_SERVED;
}

int cookie_a, cookie_b;

// A line of its own above every number the kernel hands out, freed again
// when the case ends, with the flag states the sleep steps read restored.
struct pm_line {
	unsigned int irq;
	irq_desc *desc = nullptr;
	void *cookies[2] = {};

	pm_line(unsigned int n, const irq_chip *chip) : irq(2200 + n)
	{
		masks = unmasks = handled = 0;
		irq_desc *d = alloc_desc(irq, -1, 0, nullptr, nullptr);
		if (!d)
			return;
		irq_lock_sparse();
		bool ok = !irq_insert_desc(irq, d);
		irq_unlock_sparse();
		if (!ok)
			return;
		desc = d;
		irq_set_chip_and_handler(irq, chip, handle_level_irq);
	}
	~pm_line()
	{
		if (!desc)
			return;
		desc->irq_common.state &= ~(IRQC_WAKE_SOURCE | IRQC_WAKE_ARMED | IRQC_KEPT_ON_SUSPEND);
		desc->core_state &= ~(IRQS_ASLEEP | IRQS_PENDING);
		for (void *c : cookies)
			if (c && irq_desc_has_action(desc))
				(void)free_irq(irq, c);
		irq_free_descs(irq, 1);
		rcu_barrier();
	}
	int request(unsigned long flags, void *cookie)
	{
		int ret = request_irq(irq, handler, IRQR_SHARED | IRQ_TYPE_LEVEL_HIGH | flags, "pm", cookie);
		if (!ret)
			cookies[cookie == &cookie_b] = cookie;
		return ret;
	}
	void fire()
	{
		unsigned long flags;
		local_irq_save(flags);
		desc->handle_irq(desc);
		local_irq_restore(flags);
	}
	bool asleep() const { return desc->core_state & IRQS_ASLEEP; }
	bool disabled() { return irqd_irq_disabled(&desc->irq_data); }
};

void action_counters(ktest *t)
{
	pm_line line(1, &plain_chip);
	KASSERT_TRUE(t, line.desc);
	KASSERT_EQ(t, line.request(IRQR_NOSUSPEND | IRQR_RESUME_ALWAYS, &cookie_a), 0);
	KEXPECT_EQ(t, line.desc->action_count, 1u);
	KEXPECT_EQ(t, line.desc->nosuspend_count, 1u);
	KEXPECT_EQ(t, line.desc->forceresume_count, 1u);
	KASSERT_EQ(t, line.request(IRQR_COND_SLEEP | IRQR_RESUME_ALWAYS, &cookie_b), 0);
	KEXPECT_EQ(t, line.desc->action_count, 2u);
	KEXPECT_EQ(t, line.desc->condsuspend_count, 1u);
	KEXPECT_EQ(t, line.desc->forceresume_count, 2u);
	(void)free_irq(line.irq, &cookie_a);
	line.cookies[0] = nullptr;
	KEXPECT_EQ(t, line.desc->action_count, 1u);
	KEXPECT_EQ(t, line.desc->nosuspend_count, 0u);
	KEXPECT_EQ(t, line.desc->condsuspend_count, 1u);
	KEXPECT_EQ(t, line.desc->forceresume_count, 1u);
}

void suspend_and_resume(ktest *t)
{
	pm_line plain(2, &plain_chip), masked(3, &suspend_chip), kept(4, &plain_chip);
	KASSERT_TRUE(t, plain.desc && masked.desc && kept.desc);
	KASSERT_EQ(t, plain.request(0, &cookie_a), 0);
	KASSERT_EQ(t, masked.request(0, &cookie_a), 0);
	KASSERT_EQ(t, kept.request(IRQR_NOSUSPEND, &cookie_a), 0);
	unsigned int masks_before = masks;

	suspend_device_irqs();
	KEXPECT_TRUE(t, plain.asleep());
	KEXPECT_TRUE(t, plain.disabled());
	KEXPECT_EQ(t, plain.desc->depth, 1u);
	KEXPECT_TRUE(t, masked.asleep());
	KEXPECT_TRUE(t, irqd_irq_masked(&masked.desc->irq_data));
	KEXPECT_TRUE(t, masks > masks_before);
	KEXPECT_FALSE(t, kept.asleep());
	KEXPECT_FALSE(t, kept.disabled());
	KEXPECT_EQ(t, kept.desc->depth, 0u);

	// An event on a suspended line is not handled.
	handled = 0;
	plain.fire();
	KEXPECT_EQ(t, handled, 0u);
	kept.fire();
	KEXPECT_EQ(t, handled, 1u);

	resume_device_irqs();
	pm_line *const lines[] = {&plain, &masked, &kept};
	for (pm_line *l : lines) {
		KEXPECT_FALSE(t, l->asleep());
		KEXPECT_FALSE(t, l->disabled());
		KEXPECT_EQ(t, l->desc->depth, 0u);
	}
}

void wake_source_aborts_and_rearms(ktest *t)
{
	pm_line line(5, &plain_chip);
	KASSERT_TRUE(t, line.desc);
	KASSERT_EQ(t, line.request(0, &cookie_a), 0);
	line.desc->irq_common.state |= IRQC_WAKE_SOURCE;

	suspend_device_irqs();
	KEXPECT_TRUE(t, line.desc->irq_common.state & IRQC_WAKE_ARMED);
	KEXPECT_FALSE(t, line.asleep());
	KEXPECT_FALSE(t, line.disabled());

	// The event ends the sleep: the line is left disabled and suspended.
	handled = 0;
	line.fire();
	KEXPECT_EQ(t, handled, 0u);
	KEXPECT_FALSE(t, line.desc->irq_common.state & IRQC_WAKE_ARMED);
	KEXPECT_TRUE(t, line.asleep());
	KEXPECT_TRUE(t, line.desc->core_state & IRQS_PENDING);
	KEXPECT_TRUE(t, line.disabled());
	KEXPECT_EQ(t, line.desc->depth, 1u);

	rearm_wake_irq(line.irq);
	KEXPECT_TRUE(t, line.desc->irq_common.state & IRQC_WAKE_ARMED);
	KEXPECT_FALSE(t, line.asleep());
	KEXPECT_EQ(t, line.desc->depth, 0u);

	resume_device_irqs();
	KEXPECT_FALSE(t, line.desc->irq_common.state & IRQC_WAKE_ARMED);
	KEXPECT_FALSE(t, line.disabled());
	KEXPECT_EQ(t, line.desc->depth, 0u);
	line.desc->core_state &= ~IRQS_PENDING;
}

void disabled_wake_source_kept_on(ktest *t)
{
	pm_line line(6, &suspend_chip);
	KASSERT_TRUE(t, line.desc);
	KASSERT_EQ(t, line.request(0, &cookie_a), 0);
	line.desc->irq_common.state |= IRQC_WAKE_SOURCE;
	disable_irq(line.irq);
	KASSERT_TRUE(t, line.disabled());

	suspend_device_irqs();
	KEXPECT_FALSE(t, line.disabled());
	KEXPECT_TRUE(t, line.desc->irq_common.state & IRQC_KEPT_ON_SUSPEND);
	resume_device_irqs();
	KEXPECT_TRUE(t, line.disabled());
	KEXPECT_FALSE(t, line.desc->irq_common.state & IRQC_KEPT_ON_SUSPEND);
	KEXPECT_EQ(t, line.desc->depth, 1u);
	enable_irq(line.irq);
}

void forced_resume_stays_balanced(ktest *t)
{
	pm_line line(7, &plain_chip);
	KASSERT_TRUE(t, line.desc);
	KASSERT_EQ(t, line.request(IRQR_NOSUSPEND | IRQR_RESUME_ALWAYS, &cookie_a), 0);
	suspend_device_irqs();
	KEXPECT_FALSE(t, line.asleep());
	unsigned int unmasks_before = unmasks;
	resume_device_irqs();
	KEXPECT_EQ(t, line.desc->depth, 0u);
	KEXPECT_FALSE(t, line.disabled());
	KEXPECT_FALSE(t, irqd_irq_masked(&line.desc->irq_data));
	KEXPECT_TRUE(t, unmasks > unmasks_before);
}

} // namespace

KTEST_SUITE(irq_pm,
	KTEST_CASE(action_counters),
	KTEST_CASE(suspend_and_resume),
	KTEST_CASE(wake_source_aborts_and_rearms),
	KTEST_CASE(disabled_wake_source_kept_on),
	KTEST_CASE(forced_resume_stays_balanced));
