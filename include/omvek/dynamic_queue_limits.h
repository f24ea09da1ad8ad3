// Dynamic queue limits: how much a producer may have outstanding in a
// hardware queue. Enough that the hardware never runs dry between two
// completion interrupts, no more, so that waiting happens in the software
// queue where scheduling and fairness apply. The limit rises when the queue
// ran empty while held back and falls slowly after a whole hold time of
// slack.
//
// One producer and one completion handler may run at the same time; each
// writes only its own fields, which sit on separate cache lines. Callers
// serialise producers among themselves and completions among themselves.
#pragma once

#include <omvek/types.h>
#include <omvek/compiler.h>

#define DQL_MAX_OBJECT (0x0fffffffu)
#define DQL_MAX_LIMIT ((0x7fffffffu) - DQL_MAX_OBJECT)

struct dql {
	// Written by the producer.
	unsigned int total_queued;	// objects (bytes) ever queued
	unsigned int adjusted_limit;	// limit + total_completed
	unsigned int last_queued_count; // size of the last queuing

	// Written by the completion path, on a line of their own.
	alignas(128) unsigned int limit;
	unsigned int total_completed;
	unsigned int prev_over_limit;	     // excess at the previous completion
	unsigned int prev_total_queued;	     // total_queued at the previous completion
	unsigned int prev_last_queued_count; // last_queued_count at the previous completion
	unsigned int smallest_slack;	     // in this hold period; all ones = none
	unsigned long hold_start;	     // tick the hold period began

	// Tunables.
	unsigned int limit_max;
	unsigned int limit_min;
	unsigned int hold_time; // ticks
};
static_assert(offsetof(dql, limit) == 128);

// Accounts count objects handed to the hardware.
static inline void dql_queued(dql *d, unsigned int count)
{
	d->last_queued_count = count;
	// Ordered before the producer's next read of adjusted_limit.
	barrier();
	d->total_queued += count;
}

// Room left below the limit; negative when the producer should stop.
static inline int dql_avail(const dql *d)
{
	return READ_ONCE(d->adjusted_limit) - READ_ONCE(d->total_queued);
}

// Accounts count completed objects and adapts the limit.
void dql_completed(dql *d, unsigned int count);
// Back to the minimum limit with every counter cleared.
void dql_reset(dql *d);
// Default tunables with the given hold time (ticks), then a reset.
void dql_init(dql *d, unsigned int hold_time);
