// Start-up of the timer hardware: the global clock-event device and its
// legacy interrupt, the boot processor's interrupt mode, the TSC's late pass
// and the boot processor's APIC timer.
#include <omvek/time.h>
#include <omvek/clockchips.h>
#include <omvek/init.h>
#include <omvek/interrupt.h>
#include <omvek/printk.h>
#include <asm/apic.h>
#include <asm/hpet.h>
#include <asm/i8253.h>
#include <asm/time.h>
#include <asm/tsc.h>

clockevents_device *global_clock_event;

// The legacy timer interrupt (IRQ 0): the global clock-event device's tick.
irqreturn_t timer_interrupt(int irq, void *dev_id)
{
	(void)irq;
	(void)dev_id;
	clockevents_device *evt = global_clock_event;
	if (evt && evt->event_handler)
		evt->event_handler(evt);
	return IRQ_SERVED;
}

static void __init setup_default_timer_irq(void)
{
	unsigned long flags = IRQR_NOBALANCE | IRQR_TIMER;
	if (request_irq(0, timer_interrupt, flags, "timer", nullptr))
		pr_info("Failed to register legacy timer interrupt\n");
}

// The platform timer: the PIT ticks until each processor's APIC timer takes
// over the tick, and keeps ticking where there is none ("nolapic").
static void __init hpet_time_init(void)
{
	(void)hpet_enable();
	// stand-in(arch/x86/kernel): the HPET's clock-event device, which
	// would be the global clock event on machines that have one; the
	// PIT serves meanwhile.
	clockevent_i8253_init(true);
	global_clock_event = &i8253_clockevent;
	(void)clocksource_i8253_init();
	setup_default_timer_irq();
}

void __init time_init(void)
{
	// The interrupt controllers first, so that IRQ 0 is routed by the
	// one that ends up in charge of it.
	apic_intr_mode_init();
	hpet_time_init();
	tsc_init();
	// stand-in(arch/x86/kernel): the SMP preparation of process 1, which
	// sets up the boot processor's per-CPU clock-event device; it runs
	// here, once the TSC rate is known, so that the APIC timer can be
	// calibrated against the TSC with interrupts off.
	if (!apic_is_disabled)
		setup_boot_APIC_clock();
}
