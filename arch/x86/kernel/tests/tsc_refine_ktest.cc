// The one-second refinement of the TSC rate, run as delayed work after the
// clock-source initcall: afterwards "tsc" is registered and "tsc-early" is
// gone.
#include <omvek/ktest.h>
#include <omvek/clocksource.h>
#include <omvek/delay.h>
#include <omvek/irqflags.h>
#include <omvek/string.h>
#include <asm/tsc.h>

namespace {

struct irqs_on {
	unsigned long flags;
	irqs_on()
	{
		local_irq_save(flags);
		local_irq_enable();
	}
	~irqs_on() { local_irq_restore(flags); }
	irqs_on(const irqs_on &) = delete;
	irqs_on &operator=(const irqs_on &) = delete;
};

bool current_is(const char *name)
{
	clocksource *cs = clocksource_current();
	return cs && !strcmp(cs->name, name);
}

void tc_refined_tsc_replaces_the_early_one(ktest *t)
{
	if (check_tsc_unstable())
		KTEST_SKIP(t, "the TSC is unstable");
	irqs_on on;
	// The job measures for one second after start-up; allow three.
	for (int i = 0; i < 30 && !current_is("tsc"); i++)
		msleep(100);
	KEXPECT_TRUE(t, current_is("tsc"));
	KEXPECT_TRUE(t, tsc_khz != 0);
}

} // namespace

KTEST_SUITE(tsc_refine, KTEST_CASE(tc_refined_tsc_replaces_the_early_one));
