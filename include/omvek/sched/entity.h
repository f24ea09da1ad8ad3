// The fair class's schedulable entity, its load weight and its decaying
// load averages, with the pure arithmetic on weights that the class and its
// tests share.
//
// An entity is either a task (embedded in task_struct) or a task group's
// representative on one processor. Every field is guarded by the run-queue
// lock of the processor whose fair queue the entity is on.
#pragma once

#include <omvek/compiler.h>
#include <omvek/list.h>
#include <omvek/rbtree.h>
#include <omvek/types.h>

struct cfs_rq;

// A weight and its lazily computed inverse (0 = not computed yet).
struct load_weight {
	unsigned long weight;
	u32 inv_weight;
};
static_assert(sizeof(load_weight) == 8);

// The estimate of a task's utilisation at wake-up: the value stored at the
// last sleep (bit 31 marks it unchanged since) and a slow moving average.
struct util_est {
	unsigned int enqueued;
	unsigned int ewma;
} __aligned(8);

#define UTIL_AVG_UNCHANGED 0x80000000u

// Geometrically decaying sums and averages of load, runnable and running
// time; time is counted in units of 1024 ns and periods of 1024 units.
struct pelt_avg {
	// 0: not attached to any queue.
	u64 last_update_time;
	u64 load_sum;
	u64 runnable_sum;
	u32 util_sum;
	// Units already counted in the unfinished period (0..1023).
	u32 period_contrib;
	unsigned long load_avg;
	unsigned long runnable_avg;
	unsigned long util_avg;
	struct util_est util_est;
};
static_assert(offsetof(pelt_avg, util_est) % 8 == 0);
using sched_avg = pelt_avg;

struct sched_entity_record {
	load_weight load;
	rbtree_node run_node;
	// Virtual deadline and the smallest deadline of this node's subtree.
	u64 deadline;
	u64 min_deadline;

	// Membership of the processor's list of queued fair tasks.
	list_head group_node;
	// 1 while queued; the running entity stays queued.
	unsigned int on_rq;

	// Task-clock time the current run began (0: migrated, cache-cold).
	u64 exec_start;
	u64 sum_exec_runtime;
	u64 prev_sum_exec_runtime;
	u64 vruntime;
	// Lag saved between dequeue and the next enqueue; while running, a
	// copy of the deadline taken at pick time (the run-to-parity mark).
	s64 lag;
	u64 slice;

	u64 nr_migrations;

	int depth;
	sched_entity_record *parent;
	// The queue this entity is queued on, and for a group entity the
	// group's own queue (null for a task).
	struct cfs_rq *cfs_rq;
	struct cfs_rq *my_q;
	// Group: tasks queued below it; task: equal to on_rq.
	unsigned long runnable_weight;

	pelt_avg avg;
};
using sched_entity = sched_entity_record;

// Weight of a nice-0 task; virtual time advances at the rate of real time
// for an entity of this weight.
#define NICE_0_LOAD 1024ul
#define WEIGHT_IDLEPRIO 3u
#define WMULT_IDLEPRIO 0x55555555u
#define WMULT_CONST 0xffffffffu
#define WMULT_SHIFT 32

// Nice -20..19 to weight; each step is about 1.25 times the next, so one nice
// level moves about 10 % of the processor between two busy tasks.
inline constexpr unsigned int sched_prio_to_weight[40] = {
	/* -20 */ 88761, 71755, 56483, 46273, 36291,
	/* -15 */ 29154, 23254, 18705, 14949, 11916,
	/* -10 */ 9548,  7620,  6100,  4904,  3906,
	/*  -5 */ 3121,  2501,  1991,  1586,  1277,
	/*   0 */ 1024,  820,   655,   526,   423,
	/*   5 */ 335,   272,   215,   172,   137,
	/*  10 */ 110,   87,    70,    56,    45,
	/*  15 */ 36,    29,    23,    18,    15,
};

// 2^32 / weight, rounded to nearest, so that division by a weight is a
// multiplication.
inline constexpr u32 sched_prio_to_wmult[40] = {
	/* -20 */ 48388,     59856,     76040,     92818,     118348,
	/* -15 */ 147320,    184698,    229616,    287308,    360437,
	/* -10 */ 449829,    563644,    704093,    875809,    1099582,
	/*  -5 */ 1376151,   1717300,   2157191,   2708050,   3363326,
	/*   0 */ 4194304,   5237765,   6557202,   8165337,   10153587,
	/*   5 */ 12820798,  15790321,  19976592,  24970740,  31350126,
	/*  10 */ 39045157,  49367440,  61356676,  76695844,  95443717,
	/*  15 */ 119304647, 148102320, 186737708, 238609294, 286331153,
};

// (a * mul) >> shift without losing the high word of a; shift <= 32.
static inline u64 sched_mul_u64_u32_shr(u64 a, u32 mul, unsigned int shift)
{
	u32 ah = (u32)(a >> 32), al = (u32)a;
	u64 ret = ((u64)al * mul) >> shift;
	if (ah)
		ret += ((u64)ah * mul) << (32 - shift);
	return ret;
}

static inline void update_load_set(load_weight *lw, unsigned long w)
{
	lw->weight = w;
	lw->inv_weight = 0;
}

static inline void update_load_add(load_weight *lw, unsigned long inc)
{
	lw->weight += inc;
	lw->inv_weight = 0;
}

static inline void update_load_sub(load_weight *lw, unsigned long dec)
{
	lw->weight -= dec;
	lw->inv_weight = 0;
}

// Fills in the inverse on first use after a weight change.
static inline void __update_inv_weight(load_weight *lw)
{
	if (likely(lw->inv_weight))
		return;
	lw->inv_weight = lw->weight ? (u32)(WMULT_CONST / lw->weight) : WMULT_CONST;
}

// delta * weight / lw->weight by multiplication with the inverse: the
// factor weight * inverse is cut down to 32 bits and the final shift
// lowered by as much, so one 64x32 multiply does.
static inline u64 __calc_delta(u64 delta, unsigned long weight, load_weight *lw)
{
	u64 fact = weight;
	unsigned int shift = WMULT_SHIFT;

	__update_inv_weight(lw);
	fact = (u64)(u32)fact * lw->inv_weight;
	u32 fact_hi = (u32)(fact >> 32);
	if (fact_hi) {
		int fs = 32 - __builtin_clz(fact_hi);
		shift -= fs;
		fact >>= fs;
	}
	return sched_mul_u64_u32_shr(delta, (u32)fact, shift);
}

// Real nanoseconds to the entity's virtual nanoseconds.
static inline u64 calc_delta_fair(u64 delta, sched_entity *se)
{
	if (unlikely(se->load.weight != NICE_0_LOAD))
		delta = __calc_delta(delta, NICE_0_LOAD, &se->load);
	return delta;
}
