// The scheduler's private records: run queues and their class queues.
#pragma once

#include <omvek/sched.h>
#include <omvek/spinlock.h>

struct rq;

// A fair run queue: one is the root of every processor's run queue, others
// belong to task groups. Guarded by the owning run queue's lock, except
// `removed`, which remote processors fill under its own lock.
struct cfs_rq {
	// Sum of the queued entities' weights, the running one included.
	load_weight load;
	// Entities queued directly here; tasks here and below.
	unsigned int nr_running;
	unsigned int h_nr_running;
	unsigned int idle_nr_running;
	unsigned int idle_h_nr_running;

	// Sum over the timeline of (vruntime - min_vruntime) * weight, and the
	// sum of those weights: the weighted average virtual runtime without a
	// division per update.
	s64 avg_vruntime;
	u64 avg_load;

	u64 min_vruntime;

	// Entities ordered by vruntime; the running entity is never in it.
	rbtree_root_cached tasks_timeline;

	sched_entity *curr;
	sched_entity *next;

	pelt_avg avg;
	// Copy of avg.last_update_time written after it, for readers on
	// other processors that cannot read 64 bits at once.
	u64 last_update_time_copy;
	struct {
		spinlock_t lock;
		int nr;
		unsigned long load_avg;
		unsigned long util_avg;
		unsigned long runnable_avg;
	} removed;
	unsigned long tg_load_avg_contrib;
	long propagate;
	long prop_runnable_sum;

	unsigned long h_load;
	u64 last_h_load_update;
	sched_entity *h_load_next;

	struct rq *rq;
	int idle;
	int on_list;
	list_head leaf_cfs_rq_list;
};

// Enqueue, dequeue and wake flags the fair class reads.
#define ENQUEUE_WAKEUP 0x01
#define ENQUEUE_RESTORE 0x02
#define ENQUEUE_MOVE 0x04
#define ENQUEUE_MIGRATED 0x40
#define ENQUEUE_INITIAL 0x80
#define DEQUEUE_SLEEP 0x01
#define DEQUEUE_SAVE 0x02
#define DEQUEUE_MOVE 0x04

#define SCHED_NORMAL 0
#define SCHED_BATCH 3
#define SCHED_IDLE 5

struct rq_flags;

// The fair class (fair.cc). Every operation expects the run-queue lock of
// the queue's processor held with interrupts off.
extern u64 sysctl_sched_base_slice;
extern unsigned int sysctl_sched_child_runs_first;
void update_sysctl(void);
void init_sched_fair_class(void);
void init_cfs_rq(cfs_rq *cfs_rq);
u64 avg_vruntime(cfs_rq *cfs_rq);
int entity_eligible(cfs_rq *cfs_rq, sched_entity *se);
void update_min_vruntime(cfs_rq *cfs_rq);
void place_entity(cfs_rq *cfs_rq, sched_entity *se, int flags);
void reweight_task(task_struct *p, const load_weight *lw);
void enqueue_task_fair(rq *rq, task_struct *p, int flags);
void dequeue_task_fair(rq *rq, task_struct *p, int flags);
void yield_task_fair(rq *rq);
bool yield_to_task_fair(rq *rq, task_struct *p);
void check_preempt_wakeup_fair(rq *rq, task_struct *p, int wake_flags);
task_struct *pick_next_task_fair(rq *rq, task_struct *prev, rq_flags *rf);
task_struct *__pick_next_task_fair(rq *rq);
void put_prev_task_fair(rq *rq, task_struct *prev);
void set_next_task_fair(rq *rq, task_struct *p, bool first);
int balance_fair(rq *rq, task_struct *prev, rq_flags *rf);
int select_task_rq_fair(task_struct *p, int prev_cpu, int wake_flags);
task_struct *pick_task_fair(rq *rq);
void migrate_task_rq_fair(task_struct *p, int new_cpu);
void rq_online_fair(rq *rq);
void rq_offline_fair(rq *rq);
void task_tick_fair(rq *rq, task_struct *curr, int queued);
void task_fork_fair(task_struct *p);
void task_dead_fair(task_struct *p);
void switched_from_fair(rq *rq, task_struct *p);
void switched_to_fair(rq *rq, task_struct *p);
void prio_changed_fair(rq *rq, task_struct *p, int oldprio);
unsigned int get_rr_interval_fair(rq *rq, task_struct *task);
void update_curr_fair(rq *rq);
void task_change_group_fair(task_struct *p);

// One processor's run queue.
struct rq {
	unsigned int nr_running;
	cfs_rq cfs;
};

// stand-in(kernel/sched): the run queue's task and load-tracking clocks and
// its rescheduling request, which the core's clock update and need-resched
// signal provide.
u64 rq_clock_task(rq *rq);
u64 rq_clock_pelt(rq *rq);
void resched_curr(rq *rq);
