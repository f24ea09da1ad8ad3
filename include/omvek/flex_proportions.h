// Flexible proportions: the share of recent events that belongs to each of
// several event types, with older events aging away one period at a time.
#pragma once

#include <omvek/percpu_counter.h>
#include <omvek/spinlock.h>
#include <omvek/gfp.h>

#define FPROP_FRAC_SHIFT 10
#define FPROP_FRAC_BASE (1ul << FPROP_FRAC_SHIFT)

struct fprop_global {
	percpu_counter events;		// starts at 1: a period never has none
	unsigned int period;
	unsigned int sequence;		// odd while a period is being declared
};

struct fprop_local_single {
	unsigned long events;
	unsigned int period;
	spinlock_t lock;
};

struct fprop_local_percpu {
	percpu_counter events;
	unsigned int period;
	spinlock_t lock;
};

[[nodiscard]] int fprop_global_init(fprop_global *p, gfp_t gfp);
void fprop_global_destroy(fprop_global *p);
// Declares periods new periods; false when there was nothing to age.
// Callers serialise it.
bool fprop_new_period(fprop_global *p, int periods);

int fprop_local_init_single(fprop_local_single *pl);
void fprop_local_destroy_single(fprop_local_single *pl);
void __fprop_inc_single(fprop_global *p, fprop_local_single *pl);
void fprop_fraction_single(fprop_global *p, fprop_local_single *pl, unsigned long *numerator,
			   unsigned long *denominator);

[[nodiscard]] int fprop_local_init_percpu(fprop_local_percpu *pl, gfp_t gfp);
void fprop_local_destroy_percpu(fprop_local_percpu *pl);
void __fprop_add_percpu(fprop_global *p, fprop_local_percpu *pl, long nr);
void __fprop_add_percpu_max(fprop_global *p, fprop_local_percpu *pl, int max_frac, long nr);
void fprop_fraction_percpu(fprop_global *p, fprop_local_percpu *pl, unsigned long *numerator,
			   unsigned long *denominator);
