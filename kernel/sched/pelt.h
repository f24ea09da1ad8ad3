// Per-entity load tracking: decaying load, runnable and utilisation sums of
// fair entities and fair queues.
//
// Time is counted in units of 1024 ns and periods of 1024 units; a period's
// contribution is worth half after 32 periods (y^32 = 1/2). Everything here
// runs under the owning run queue's lock except remove_entity_load_avg,
// which takes only the queue's removed-load lock.
#pragma once

#include <omvek/sched/entity.h>
#include <omvek/types.h>

struct cfs_rq;
struct task_struct;

// Units per period and the half-life in periods.
#define PELT_PERIOD 1024u
#define LOAD_AVG_PERIOD 32u
// The limit of a sum that is always running, and the divider's least value.
#define LOAD_AVG_MAX 47742u
#define PELT_MIN_DIVIDER (LOAD_AVG_MAX - 1024u)
// Anything older than this many periods has decayed to nothing.
#define LOAD_AVG_MAX_N (LOAD_AVG_PERIOD * 63u)
// 1 % of the capacity scale: utilisation estimates ignore smaller moves.
#define UTIL_EST_MARGIN 10u
#define SCHED_CAPACITY_SCALE 1024u

// y^n scaled by 2^32 - 1, y = 2^(-1/32); entry 0 is 2^32 - 1.
inline constexpr u32 runnable_avg_yN_inv[LOAD_AVG_PERIOD] = {
	0xffffffff, 0xfa83b2da, 0xf5257d14, 0xefe4b99a, 0xeac0c6e6, 0xe5b906e6, 0xe0ccdeeb, 0xdbfbb796,
	0xd744fcc9, 0xd2a81d91, 0xce248c14, 0xc9b9bd85, 0xc5672a10, 0xc12c4cc9, 0xbd08a39e, 0xb8fbaf46,
	0xb504f333, 0xb123f581, 0xad583ee9, 0xa9a15ab4, 0xa5fed6a9, 0xa2704302, 0x9ef5325f, 0x9b8d39b9,
	0x9837f050, 0x94f4efa8, 0x91c3d373, 0x8ea4398a, 0x8b95c1e3, 0x88980e80, 0x85aac367, 0x82cd8698,
};

// Flags of update_load_avg.
#define UPDATE_TG 0x1
#define SKIP_AGE_LOAD 0x2
#define DO_ATTACH 0x4
#define DO_DETACH 0x8

// v decayed by n periods: v * y^n.
u64 decay_load(u64 val, u64 n);

// Accumulates the units since the last update into sa with the given
// inputs; returns 1 when a period boundary was crossed (the averages are
// then due), else 0. now is in nanoseconds of the owner's PELT clock.
int ___update_load_sum(u64 now, pelt_avg *sa, unsigned long load, unsigned long runnable, int running);
// Recomputes sa's averages from its sums; load is the weight of the load
// average (1 for queues, whose sum is already weighted).
void ___update_load_avg(pelt_avg *sa, unsigned long load);

// The divider that turns sa's sums into averages.
static inline u32 get_pelt_divider(const pelt_avg *sa)
{
	return PELT_MIN_DIVIDER + sa->period_contrib;
}

int __update_load_avg_blocked_se(u64 now, sched_entity *se);
int __update_load_avg_se(u64 now, cfs_rq *cfs_rq, sched_entity *se);
int __update_load_avg_cfs_rq(u64 now, cfs_rq *cfs_rq);

// The fair queue's view of the PELT clock.
u64 cfs_rq_clock_pelt(cfs_rq *cfs_rq);
// The queue's last update, read consistently from another processor.
u64 cfs_rq_last_update_time(cfs_rq *cfs_rq);

void update_load_avg(cfs_rq *cfs_rq, sched_entity *se, int flags);
void attach_entity_load_avg(cfs_rq *cfs_rq, sched_entity *se);
void detach_entity_load_avg(cfs_rq *cfs_rq, sched_entity *se);
void remove_entity_load_avg(sched_entity *se);
void attach_entity_cfs_rq(sched_entity *se);
void detach_entity_cfs_rq(sched_entity *se);
void init_entity_runnable_average(sched_entity *se);
void post_init_entity_util_avg(task_struct *p);
void set_task_rq_fair(sched_entity *se, cfs_rq *prev, cfs_rq *next);
// The task's load as seen at the root of its processor.
unsigned long task_h_load(task_struct *p);

// Utilisation estimate of tasks on their processor's root queue.
void util_est_enqueue(cfs_rq *cfs_rq, task_struct *p);
void util_est_dequeue(cfs_rq *cfs_rq, task_struct *p);
void util_est_update(cfs_rq *cfs_rq, task_struct *p, bool task_sleep);
