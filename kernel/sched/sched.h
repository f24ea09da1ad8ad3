// The scheduler's private records: run queues and their class queues.
#pragma once

#include <omvek/sched.h>

// The fair class's queue of one processor.
struct cfs_rq {
	unsigned int nr_running;
};

// One processor's run queue.
struct rq {
	unsigned int nr_running;
	cfs_rq cfs;
};
