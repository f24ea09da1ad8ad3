// The fair class's per-entity records.
//
// stand-in(kernel/sched): the fair entity's timeline, virtual time and load
// averages; only the load weight exists so far.
#pragma once

#include <omvek/types.h>

struct load_weight {
	unsigned long weight;
	u32 inv_weight;
};

struct sched_entity {
	load_weight load;
	unsigned int on_rq;
};
