// Running minimum or maximum of a measurement over a sliding time window,
// in constant space: the best, second-best and third-best samples of
// successive sub-windows are kept. Times are in the caller's unit and may
// wrap; only differences are compared.
#pragma once

#include <omvek/types.h>

struct minmax_sample {
	u32 t; // time the sample was taken
	u32 v; // its value
};
static_assert(sizeof(minmax_sample) == 8);

struct minmax {
	minmax_sample s[3]; // best, second best, third best
};
static_assert(sizeof(minmax) == 24);

static inline u32 minmax_get(const minmax *m) { return m->s[0].v; }

// Forgets everything: the one sample becomes best, second and third.
static inline u32 minmax_reset(minmax *m, u32 t, u32 meas)
{
	minmax_sample val = {t, meas};

	m->s[2] = m->s[1] = m->s[0] = val;
	return m->s[0].v;
}

// Adds a sample and returns the maximum over the last win time units.
u32 minmax_running_max(minmax *m, u32 win, u32 t, u32 meas);
// Adds a sample and returns the minimum over the last win time units.
u32 minmax_running_min(minmax *m, u32 win, u32 t, u32 meas);
