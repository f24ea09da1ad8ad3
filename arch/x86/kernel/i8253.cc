// Channel 0 of the 8253/8254 interval timer: the "pit" clock-event device
// (periodic at HZ, or one-shot) and the last-resort "pit" clock source.
#include <asm/i8253.h>
#include <asm/io.h>
#include <omvek/clockchips.h>
#include <omvek/clocksource.h>
#include <omvek/irqflags.h>
#include <omvek/jiffies.h>
#include <omvek/smp.h>

#define PIT_MODE 0x43
#define PIT_CH0 0x40

DEFINE_SPINLOCK(i8253_lock);

// Every port write is followed by the platform's short I/O delay.
static void pit_outb(u8 v, u16 port)
{
	outb(v, port);
	outb(0, 0x80);
}

static void pit_program_periodic(void)
{
	pit_outb(0x34, PIT_MODE);	// channel 0, low then high byte, rate generator
	pit_outb(PIT_LATCH & 0xff, PIT_CH0);
	pit_outb(PIT_LATCH >> 8, PIT_CH0);
}

static int pit_set_periodic(clockevents_device *)
{
	spin_lock_irqsave_guard g(&i8253_lock);
	pit_program_periodic();
	return 0;
}

static int pit_set_oneshot(clockevents_device *)
{
	spin_lock_irqsave_guard g(&i8253_lock);
	pit_outb(0x38, PIT_MODE);	// software-triggered strobe
	return 0;
}

static int pit_next_event(unsigned long delta, clockevents_device *)
{
	spin_lock_irqsave_guard g(&i8253_lock);
	pit_outb(delta & 0xff, PIT_CH0);
	pit_outb((delta >> 8) & 0xff, PIT_CH0);
	return 0;
}

void clockevent_i8253_disable(void)
{
	spin_lock_irqsave_guard g(&i8253_lock);
	// Mode 0 with a zero count: the output stays low, no more edges.
	pit_outb(0x30, PIT_MODE);
	pit_outb(0, PIT_CH0);
	pit_outb(0, PIT_CH0);
	pit_outb(0x30, PIT_MODE);
}

static int pit_shutdown(clockevents_device *evt)
{
	if (!clockevent_state_oneshot(evt) && !clockevent_state_periodic(evt))
		return 0;
	clockevent_i8253_disable();
	return 0;
}

clockevents_device i8253_clockevent = {
	.features = CLOCK_EVT_FEAT_PERIODIC,
	.set_state_periodic = pit_set_periodic,
	.set_state_shutdown = pit_shutdown,
	.name = "pit",
	.irq = 0,
};

void clockevent_i8253_init(bool oneshot)
{
	if (oneshot) {
		i8253_clockevent.features |= CLOCK_EVT_FEAT_ONESHOT;
		i8253_clockevent.set_state_oneshot = pit_set_oneshot;
		i8253_clockevent.set_next_event = pit_next_event;
	}
	i8253_clockevent.cpumask = cpumask_of_cpu(smp_processor_id());
	clockevents_config_and_register(&i8253_clockevent, PIT_CLOCK_RATE, 0xf, 0x7fff);
}

// --- Clock source ------------------------------------------------------------

static u32 pit_old_count;
static unsigned long pit_old_jiffies;

u64 i8253_read(void)
{
	spin_lock_irqsave_guard g(&i8253_lock);
	// jiffies first: a tick between the two reads then shows as a count
	// that has wrapped within the old tick, which the check below keeps
	// monotonic.
	unsigned long jifs = jiffies;
	pit_outb(0x00, PIT_MODE);	// latch channel 0
	u32 count = inb(PIT_CH0);
	count |= (u32)inb(PIT_CH0) << 8;
	if (count > PIT_LATCH) {
		pit_program_periodic();
		count = PIT_LATCH - 1;
	}
	if (count > pit_old_count && jifs == pit_old_jiffies)
		count = pit_old_count;
	pit_old_count = count;
	pit_old_jiffies = jifs;
	return (u64)jifs * PIT_LATCH + (PIT_LATCH - 1 - count);
}

static u64 i8253_cs_read(clocksource *)
{
	return i8253_read();
}

static clocksource i8253_cs = {
	.read = i8253_cs_read,
	.mask = CLOCKSOURCE_MASK(32),
	.name = "pit",
	.rating = 110,
};

int clocksource_i8253_init(void)
{
	return __clocksource_register_scale(&i8253_cs, 1, PIT_CLOCK_RATE);
}
