// The scheduler's private records: run queues, their class queues and the
// scheduling-class tables.
#pragma once

#include <omvek/sched.h>
#include <omvek/atomic.h>
#include <omvek/percpu.h>
#include <omvek/irqflags.h>
#include <omvek/sched/entity.h>
#include <omvek/bug.h>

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

// The real-time class's queue of one processor.
struct rt_rq {
	list_head queue;
	unsigned int rt_nr_running;
};

// The deadline class's queue of one processor.
struct dl_rq {
	unsigned int dl_nr_running;
};

// A deferred call a class queues on a run queue while it holds the lock.
struct balance_callback {
	balance_callback *next;
	void (*func)(rq *rq);
};

// One processor's run queue.
struct rq {
	// Scheduler core.
	spinlock_t __lock;
	unsigned int nr_running;
	unsigned int ttwu_pending;	// remote wake-ups queued, not yet enqueued
	u64 nr_switches;
	cfs_rq cfs;
	rt_rq rt;
	dl_rq dl;
	unsigned int nr_uninterruptible;
	task_struct *curr;
	task_struct *idle;
	task_struct *stop;
	unsigned int clock_update_flags;	// RQCF_*
	u64 clock_ns;
	u64 task_clock_ns;
	u64 clock_pelt;
	u32 lost_idle_time;
	u64 clock_pelt_idle;
	u64 clock_pelt_idle_copy;
	u64 clock_idle;
	u64 clock_idle_copy;
	atomic_t nr_iowait;
	unsigned long cpu_capacity;
	struct balance_callback *balance_callback;
	int cpu;
	int online;
	u64 idle_stamp;
	u64 avg_idle;
	unsigned long wake_stamp;
	u64 wake_avg_idle;
	u64 max_idle_balance_cost;
};

#define RQCF_REQ_SKIP 0x01u
#define RQCF_ACT_SKIP 0x02u
#define RQCF_UPDATED 0x04u

// Enqueue, dequeue and wake flags.
#define ENQUEUE_WAKEUP 0x01
#define ENQUEUE_RESTORE 0x02
#define ENQUEUE_MOVE 0x04
#define ENQUEUE_NOCLOCK 0x08
#define ENQUEUE_HEAD 0x10
#define ENQUEUE_REPLENISH 0x20
#define ENQUEUE_MIGRATED 0x40
#define ENQUEUE_INITIAL 0x80
#define DEQUEUE_SLEEP 0x01
#define DEQUEUE_SAVE 0x02
#define DEQUEUE_MOVE 0x04
#define DEQUEUE_NOCLOCK 0x08
#define WF_EXEC 0x02
#define WF_FORK 0x04
#define WF_TTWU 0x08
#define WF_SYNC 0x10
#define WF_MIGRATED 0x20
#define WF_CURRENT_CPU 0x40

// The fixed migration cost the idle averages are bounded by.
#define SYSCTL_SCHED_MIGRATION_COST 500000ull

// A lock cookie: the interrupt state saved by task_rq_lock.
struct rq_flags {
	unsigned long flags;
};

// An affinity change, built on the caller's stack.
#define SCA_CHECK 0x01		 // refuse tasks marked no affinity changes
#define SCA_MIGRATE_DISABLE 0x02 // only the effective mask changes
#define SCA_MIGRATE_ENABLE 0x04
#define SCA_USER 0x08		 // a request from user space
struct affinity_request {
	const unsigned long *new_mask;
	unsigned int flags;
};

// A scheduling class: one constant table per class, the five laid out back
// to back from the highest priority down, so that comparing two classes is
// comparing their addresses.
struct sched_class_table {
	void (*enqueue_task)(rq *rq, task_struct *p, int flags);
	void (*dequeue_task)(rq *rq, task_struct *p, int flags);
	void (*yield_task)(rq *rq);
	bool (*yield_to_task)(rq *rq, task_struct *p);
	void (*wakeup_preempt)(rq *rq, task_struct *p, int flags);
	task_struct *(*pick_next_task)(rq *rq);
	void (*put_prev_task)(rq *rq, task_struct *p);
	void (*set_next_task)(rq *rq, task_struct *p, bool first);
	int (*balance)(rq *rq, task_struct *prev, rq_flags *rf);
	int (*select_task_rq)(task_struct *p, int cpu, int flags);
	task_struct *(*pick_task)(rq *rq);
	void (*migrate_task_rq)(task_struct *p, int new_cpu);
	void (*task_woken)(rq *rq, task_struct *p);
	void (*set_cpus_allowed)(task_struct *p, affinity_request *ctx);
	void (*rq_online)(rq *rq);
	void (*rq_offline)(rq *rq);
	rq *(*find_lock_rq)(task_struct *p, rq *rq);
	void (*task_tick)(rq *rq, task_struct *p, int queued);
	void (*task_fork)(task_struct *p);
	void (*task_dead)(task_struct *p);
	void (*switched_from)(rq *rq, task_struct *p);
	void (*switched_to)(rq *rq, task_struct *p);
	void (*prio_changed)(rq *rq, task_struct *p, int oldprio);
	unsigned int (*get_rr_interval)(rq *rq, task_struct *p);
	void (*update_curr)(rq *rq);
	void (*task_change_group)(task_struct *p);
};
static_assert(sizeof(sched_class_table) == 26 * sizeof(void *));

// Each table goes into its own section; the linker script lays them out in
// priority order between __sched_class_highest and __sched_class_lowest.
#define DEFINE_SCHED_CLASS(name) \
	const sched_class_table name##_class __aligned(4) __used __section(".sched_class." #name)

extern const sched_class_table stop_class;
extern const sched_class_table deadline_class;
extern const sched_class_table realtime_class;
extern const sched_class_table fair_class;
extern const sched_class_table idle_class;
extern "C" const sched_class_table __sched_class_highest[];
extern "C" const sched_class_table __sched_class_lowest[];

// Higher priority is a lower address.
static inline bool sched_class_above(const sched_class_table *a, const sched_class_table *b)
{
	return a < b;
}
#define for_each_class(class) \
	for (const sched_class_table *class = __sched_class_highest; class < __sched_class_lowest; class++)

DECLARE_PER_CPU(rq, runqueues);

#define cpu_rq(cpu) (&per_cpu(runqueues, (cpu)))
#define this_rq() this_cpu_ptr_of(runqueues)
#define task_rq(p) cpu_rq(task_cpu(p))

static inline bool task_on_rq_queued(const task_struct *p) { return READ_ONCE(p->queue_state) == TASK_ON_RQ_QUEUED; }
static inline bool task_on_rq_migrating(const task_struct *p) { return READ_ONCE(p->queue_state) == TASK_ON_RQ_MIGRATING; }
static inline bool sched_task_on_rq(const task_struct *p) { return task_on_rq_queued(p); }
static inline bool task_current(const rq *rq, const task_struct *p) { return rq->curr == p; }

static inline void raw_spin_rq_lock(rq *rq) { spin_lock(&rq->__lock); }
static inline void raw_spin_rq_unlock(rq *rq) { spin_unlock(&rq->__lock); }
static inline void raw_spin_rq_lock_nested(rq *rq, int subclass) { spin_lock(&rq->__lock); }
static inline bool raw_spin_rq_trylock(rq *rq) { return spin_trylock(&rq->__lock); }
static inline void raw_spin_rq_lock_irq(rq *rq) { spin_lock_irq(&rq->__lock); }
static inline void raw_spin_rq_unlock_irq(rq *rq) { spin_unlock_irq(&rq->__lock); }

// Scoped run-queue lock with interrupts saved and disabled.
struct rq_lock_irqsave_guard {
	rq *r;
	unsigned long flags;
	explicit rq_lock_irqsave_guard(rq *rq) : r(rq) { flags = _raw_spin_lock_irqsave(&rq->__lock); }
	~rq_lock_irqsave_guard() { _raw_spin_unlock_irqrestore(&r->__lock, flags); }
	rq_lock_irqsave_guard(const rq_lock_irqsave_guard &) = delete;
	rq_lock_irqsave_guard &operator=(const rq_lock_irqsave_guard &) = delete;
};

void update_rq_clock(rq *rq);
void resched_curr(rq *rq);
void resched_cpu(int cpu);
void activate_task(rq *rq, task_struct *p, int flags);
void deactivate_task(rq *rq, task_struct *p, int flags);
void wakeup_preempt(rq *rq, task_struct *p, int flags);
void set_load_weight(task_struct *p, bool update);
void double_rq_lock(rq *rq1, rq *rq2);
void double_rq_unlock(rq *rq1, rq *rq2);
rq *__task_rq_lock(task_struct *p, rq_flags *rf);
rq *task_rq_lock(task_struct *p, rq_flags *rf);
void task_rq_unlock(rq *rq, task_struct *p, rq_flags *rf);
void call_trace_sched_update_nr_running(rq *rq, int count);
void set_task_cpu(task_struct *p, unsigned int cpu);
void __set_task_cpu(task_struct *p, unsigned int cpu);
void init_idle(task_struct *idle, int cpu);
void sched_set_stop_task(int cpu, task_struct *stop);
// CPU hot-plug states of the scheduler (hotplug.cc).
int sched_cpu_activate(unsigned int cpu);
int sched_cpu_deactivate(unsigned int cpu);
int sched_cpu_starting(unsigned int cpu);
int sched_cpu_dying(unsigned int cpu);
int select_fallback_rq(int cpu, task_struct *p);
void set_cpus_allowed_common(task_struct *p, affinity_request *ctx);
void sched_ttwu_pending(void *arg);
bool cpus_share_cache(int this_cpu, int that_cpu);
void put_prev_task(rq *rq, task_struct *prev);
void set_next_task(rq *rq, task_struct *next);
void __balance_callbacks(rq *rq);

static inline void add_nr_running(rq *rq, unsigned int count)
{
	rq->nr_running += count;
	call_trace_sched_update_nr_running(rq, (int)count);
}
static inline void sub_nr_running(rq *rq, unsigned int count)
{
	rq->nr_running -= count;
	call_trace_sched_update_nr_running(rq, -(int)count);
}

// Load weights by nice value: sched_prio_to_weight and sched_prio_to_wmult
// in <omvek/sched/entity.h>.

// The run queue's clocks as the classes read them.
static inline u64 rq_clock(rq *rq) { return rq->clock_ns; }
static inline u64 rq_clock_task(rq *rq) { return rq->task_clock_ns; }
static inline u64 rq_clock_pelt(rq *rq) { return rq->clock_pelt - rq->lost_idle_time; }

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
// Charges the running task of another class; returns the raw delta.
s64 update_curr_common(rq *rq);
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
// Wait-bit hash table start-up.
void wait_bit_init(void);
