// Flexible proportions. Declaring a period halves the global count (by an
// addition, so concurrent events survive); local records catch up lazily
// the next time they are touched.
#include <omvek/flex_proportions.h>
#include <omvek/percpu.h>
#include <omvek/irqflags.h>
#include <omvek/bitops.h>
#include <omvek/compiler.h>
#include <asm/vdso/processor.h>

int fprop_global_init(fprop_global *p, gfp_t gfp)
{
	p->period = 0;
	p->sequence = 0;
	return percpu_counter_init(&p->events, 1, gfp);
}

void fprop_global_destroy(fprop_global *p)
{
	percpu_counter_destroy(&p->events);
}

bool fprop_new_period(fprop_global *p, int periods)
{
	s64 events = percpu_counter_sum(&p->events);
	if (events <= 1)
		return false;
	unsigned long flags;
	local_irq_save(flags);
	WRITE_ONCE(p->sequence, p->sequence + 1);
	smp_wmb();
	if (periods < 64)
		events -= events >> periods;
	percpu_counter_add(&p->events, -events);
	p->period += (unsigned int)periods;
	smp_wmb();
	WRITE_ONCE(p->sequence, p->sequence + 1);
	local_irq_restore(flags);
	return true;
}

// Readers retry while a period is being declared.
static unsigned int read_seq_begin(fprop_global *p)
{
	unsigned int seq;
	while ((seq = READ_ONCE(p->sequence)) & 1)
		cpu_relax();
	smp_rmb();
	return seq;
}

static bool read_seq_retry(fprop_global *p, unsigned int seq)
{
	smp_rmb();
	return READ_ONCE(p->sequence) != seq;
}

// --- Plain local records ------------------------------------------------------

int fprop_local_init_single(fprop_local_single *pl)
{
	pl->events = 0;
	pl->period = 0;
	spin_lock_init(&pl->lock);
	return 0;
}

void fprop_local_destroy_single(fprop_local_single *pl)
{
}

static void fprop_reflect_period_single(fprop_global *p, fprop_local_single *pl)
{
	unsigned int period = READ_ONCE(p->period);
	if (pl->period == period)
		return;
	unsigned long flags;
	spin_lock_irqsave(&pl->lock, flags);
	if (pl->period >= period) {
		spin_unlock_irqrestore(&pl->lock, flags);
		return;
	}
	unsigned int d = period - pl->period;
	pl->events = d < 32 ? pl->events >> d : 0;
	pl->period = period;
	spin_unlock_irqrestore(&pl->lock, flags);
}

void __fprop_inc_single(fprop_global *p, fprop_local_single *pl)
{
	fprop_reflect_period_single(p, pl);
	pl->events++;
	percpu_counter_add(&p->events, 1);
}

// The denominator is never below the numerator and never 0.
static void fprop_settle(unsigned long *numerator, unsigned long *denominator, s64 num, s64 den)
{
	unsigned long n = num > 0 ? (unsigned long)num : 0;
	unsigned long d = den > 0 ? (unsigned long)den : 0;
	if (d <= n)
		d = n ? n : 1;
	*numerator = n;
	*denominator = d;
}

void fprop_fraction_single(fprop_global *p, fprop_local_single *pl, unsigned long *numerator,
			   unsigned long *denominator)
{
	unsigned int seq;
	s64 num, den;
	do {
		seq = read_seq_begin(p);
		fprop_reflect_period_single(p, pl);
		num = (s64)READ_ONCE(pl->events);
		den = percpu_counter_read_positive(&p->events);
	} while (read_seq_retry(p, seq));
	fprop_settle(numerator, denominator, num, den);
}

// --- Per-CPU local records -------------------------------------------------------

static s32 prop_local_batch(void)
{
	return 8 * (1 + ilog2(num_possible_cpus()));
}

int fprop_local_init_percpu(fprop_local_percpu *pl, gfp_t gfp)
{
	int err = percpu_counter_init(&pl->events, 0, gfp);
	if (err)
		return err;
	pl->period = 0;
	spin_lock_init(&pl->lock);
	return 0;
}

void fprop_local_destroy_percpu(fprop_local_percpu *pl)
{
	percpu_counter_destroy(&pl->events);
}

static void fprop_reflect_period_percpu(fprop_global *p, fprop_local_percpu *pl)
{
	unsigned int period = READ_ONCE(p->period);
	if (pl->period == period)
		return;
	unsigned long flags;
	spin_lock_irqsave(&pl->lock, flags);
	if (pl->period >= period) {
		spin_unlock_irqrestore(&pl->lock, flags);
		return;
	}
	unsigned int d = period - pl->period;
	if (d < 32) {
		s64 val = percpu_counter_read(&pl->events);
		if (val < (s64)num_possible_cpus() * prop_local_batch())
			val = percpu_counter_sum(&pl->events);
		percpu_counter_add_batch(&pl->events, -val + (val >> d), prop_local_batch());
	} else {
		percpu_counter_set(&pl->events, 0);
	}
	pl->period = period;
	spin_unlock_irqrestore(&pl->lock, flags);
}

void __fprop_add_percpu(fprop_global *p, fprop_local_percpu *pl, long nr)
{
	fprop_reflect_period_percpu(p, pl);
	percpu_counter_add_batch(&pl->events, nr, prop_local_batch());
	percpu_counter_add(&p->events, nr);
}

void fprop_fraction_percpu(fprop_global *p, fprop_local_percpu *pl, unsigned long *numerator,
			   unsigned long *denominator)
{
	unsigned int seq;
	s64 num, den;
	do {
		seq = read_seq_begin(p);
		fprop_reflect_period_percpu(p, pl);
		num = percpu_counter_read_positive(&pl->events);
		den = percpu_counter_read_positive(&p->events);
	} while (read_seq_retry(p, seq));
	fprop_settle(numerator, denominator, num, den);
}

void __fprop_add_percpu_max(fprop_global *p, fprop_local_percpu *pl, int max_frac, long nr)
{
	if (unlikely(max_frac < (int)FPROP_FRAC_BASE)) {
		unsigned long numerator, denominator;
		fprop_fraction_percpu(p, pl, &numerator, &denominator);
		s64 tmp = (s64)denominator * max_frac - ((s64)numerator << FPROP_FRAC_SHIFT);
		if (tmp < 0)
			return;
		s64 room = (s64)FPROP_FRAC_BASE - max_frac;
		if (tmp < (s64)nr * room)
			nr = (long)(((u64)tmp + (u64)room - 1) / (u64)room);
	}
	__fprop_add_percpu(p, pl, nr);
}
