// Workqueues: functions run later in process context by shared pools of
// "kworker" threads. Callers embed a work item in their own object.
//
// Lock order: the pool mutex before a workqueue's mutex before a pool's
// spinlock; the attach mutex before a pool's spinlock; a pool's spinlock
// before the mayday lock.
#pragma once

#include <omvek/compiler.h>
#include <omvek/atomic.h>
#include <omvek/list.h>
#include <omvek/cpumask.h>
#include <omvek/timer.h>
#include <omvek/rcupdate.h>
#include <stdarg.h>

struct work_struct;
struct task_struct;
typedef void (*work_func_t)(work_struct *work);

struct work_struct {
	atomic_t data;		// the data word below
	list_head entry;
	work_func_t func;
};
typedef work_struct work_item;

// The data word. Queued (bit 2 set): pool-workqueue pointer in bits 8-31.
// Off queue: the id of the pool the item last ran on in bits 5-31.
#define WORK_STRUCT_PENDING_BIT 0
#define WORK_STRUCT_INACTIVE_BIT 1
#define WORK_STRUCT_PWQ_BIT 2
#define WORK_STRUCT_LINKED_BIT 3
#define WORK_STRUCT_PENDING 0x1u
#define WORK_STRUCT_INACTIVE 0x2u
#define WORK_STRUCT_PWQ 0x4u
#define WORK_STRUCT_LINKED 0x8u
#define WORK_STRUCT_COLOR_SHIFT 4
#define WORK_NR_COLORS 16
#define WORK_STRUCT_FLAG_BITS 8
#define WORK_OFFQ_CANCELING 0x10u
#define WORK_OFFQ_POOL_SHIFT 5
#define WORK_OFFQ_POOL_NONE 0x7ffffffu
#define WORK_STRUCT_NO_POOL 0xffffffe0u
static_assert(WORK_STRUCT_NO_POOL == WORK_OFFQ_POOL_NONE << WORK_OFFQ_POOL_SHIFT);

// The any-processor value: the number of possible processors.
#define WORK_CPU_UNBOUND 4

// alloc_workqueue flags.
#define WQ_UNBOUND 0x2u
#define WQ_FREEZABLE 0x4u
#define WQ_MEM_RECLAIM 0x8u
#define WQ_HIGHPRI 0x10u
#define WQ_CPU_INTENSIVE 0x20u
#define WQ_SYSFS 0x40u
#define WQ_POWER_EFFICIENT 0x80u
#define __WQ_DESTROYING 0x8000u
#define __WQ_DRAINING 0x10000u
#define __WQ_ORDERED 0x20000u
#define __WQ_LEGACY 0x40000u
#define __WQ_ORDERED_EXPLICIT 0x80000u

#define WQ_MAX_ACTIVE 512
#define WQ_UNBOUND_MAX_ACTIVE WQ_MAX_ACTIVE
#define WQ_DFL_ACTIVE (WQ_MAX_ACTIVE / 2)
#define WQ_NAME_LEN 24

struct workqueue_struct;

// Affinity scopes of unbound workqueues: the groups of processors (pods)
// whose pools serve a processor's items. A pool's copy holds WQ_AFFN_NONE.
enum wq_affn_scope {
	WQ_AFFN_DFL = 0,	// the system default ("workqueue.default_affinity_scope")
	WQ_AFFN_CPU = 1,
	WQ_AFFN_SMT = 2,
	WQ_AFFN_CACHE = 3,
	WQ_AFFN_NUMA = 4,
	WQ_AFFN_SYSTEM = 5,
	WQ_AFFN_NR_TYPES = 6,
	WQ_AFFN_NONE = 6,
};

// What an unbound pool is keyed by (nice, masks, strictness); scope and
// ordered only say how a workqueue's pool-workqueues are built.
struct workqueue_attrs {
	int nice;
	struct cpumask cpumask;
	struct cpumask __pod_cpumask;		// the pod part of cpumask a pool serves
	bool affn_strict;		// workers stay inside the pod mask
	int affn_scope;
	bool ordered;
};

struct delayed_work {
	work_struct work;
	timer_list timer;		// function: delayed_work_timer_fn
	workqueue_struct *wq;		// where the timer queues it
	int cpu;
};

struct rcu_work {
	work_struct work;
	rcu_head rcu;
	workqueue_struct *wq;
};

struct execute_work {
	work_struct work;
};

extern workqueue_struct *system_wq;
extern workqueue_struct *system_percpu_wq;
extern workqueue_struct *system_highpri_wq;
extern workqueue_struct *system_long_wq;
extern workqueue_struct *system_unbound_wq;
extern workqueue_struct *system_dfl_wq;
extern workqueue_struct *system_freezable_wq;
extern workqueue_struct *system_power_efficient_wq;
extern workqueue_struct *system_freezable_power_efficient_wq;

static inline void INIT_WORK(work_struct *work, work_func_t func)
{
	atomic_set(&work->data, (int)WORK_STRUCT_NO_POOL);
	INIT_LIST_HEAD(&work->entry);
	work->func = func;
}

void delayed_work_timer_fn(timer_list *t);

static inline void INIT_DELAYED_WORK(delayed_work *dwork, work_func_t func)
{
	INIT_WORK(&dwork->work, func);
	timer_setup(&dwork->timer, delayed_work_timer_fn, TIMER_FLAG_IRQSAFE);
	dwork->wq = nullptr;
	dwork->cpu = 0;
}

// A delayed item whose timer does not wake an idle CPU: it runs at that
// CPU's next tick.
static inline void INIT_DEFERRABLE_WORK(delayed_work *dwork, work_func_t func)
{
	INIT_WORK(&dwork->work, func);
	timer_setup(&dwork->timer, delayed_work_timer_fn, TIMER_FLAG_IRQSAFE | TIMER_FLAG_DEFERRABLE);
	dwork->wq = nullptr;
	dwork->cpu = 0;
}

static inline void INIT_RCU_WORK(rcu_work *rwork, work_func_t func)
{
	INIT_WORK(&rwork->work, func);
	rwork->wq = nullptr;
}

static inline delayed_work *to_delayed_work(work_struct *work)
{
	return container_of(work, delayed_work, work);
}

static inline rcu_work *to_rcu_work(work_struct *work)
{
	return container_of(work, rcu_work, work);
}

static inline bool work_pending(const work_struct *work)
{
	return atomic_read(&work->data) & WORK_STRUCT_PENDING;
}

static inline bool delayed_work_pending(const delayed_work *w)
{
	return work_pending(&w->work);
}

// Creates a workqueue; null when memory is short. max_active 0 is the
// default; values outside 1..512 are clamped with a warning.
__printf(1, 4) workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...);
#define alloc_ordered_workqueue(fmt, flags, ...) \
	alloc_workqueue(fmt, WQ_UNBOUND | __WQ_ORDERED | __WQ_ORDERED_EXPLICIT | (flags), 1, ##__VA_ARGS__)
// Drains and frees wq; a workqueue still busy afterwards is reported and
// left allocated.
void destroy_workqueue(workqueue_struct *wq);

// True when queued, false when the item was already pending.
bool queue_work_on(int cpu, workqueue_struct *wq, work_struct *work);
bool queue_work_node(int node, workqueue_struct *wq, work_struct *work);
bool queue_delayed_work_on(int cpu, workqueue_struct *wq, delayed_work *work, unsigned long delay);
// Re-arms whether pending or not; true when it was pending.
bool mod_delayed_work_on(int cpu, workqueue_struct *wq, delayed_work *dwork, unsigned long delay);
bool queue_rcu_work(workqueue_struct *wq, rcu_work *rwork);

void __flush_workqueue(workqueue_struct *wq);
#define flush_workqueue(wq) __flush_workqueue(wq)
void drain_workqueue(workqueue_struct *wq);
// True when it waited for the item's last queueing to finish.
bool flush_work(work_struct *work);
bool flush_delayed_work(delayed_work *dwork);
bool flush_rcu_work(rcu_work *rwork);
bool cancel_work(work_struct *work);
bool cancel_work_sync(work_struct *work);
bool cancel_delayed_work(delayed_work *dwork);
bool cancel_delayed_work_sync(delayed_work *dwork);

void workqueue_set_max_active(workqueue_struct *wq, int max_active);
// A zeroed set with every possible processor and the default scope; null
// without memory. Freeing null is allowed.
workqueue_attrs *alloc_workqueue_attrs(void);
void free_workqueue_attrs(workqueue_attrs *attrs);
// Gives an unbound workqueue new pool-workqueues for attrs (the old ones
// drain and go). The caller holds the CPU hot-plug read lock. 0, -EINVAL
// or -ENOMEM (the old configuration stays).
[[nodiscard]] int apply_workqueue_attrs(workqueue_struct *wq, const workqueue_attrs *attrs);
// Restricts every unbound worker to mask (within the possible processors);
// -EINVAL when that leaves none, -ENOMEM with nothing changed.
[[nodiscard]] int workqueue_set_unbound_cpumask(const cpumask *mask);
// Text of the workqueue bus's "cpumask" file ("%*pb\n"; buf holds a page)
// and its write: a CPU bitmap, refused with the parse or set error.
ssize_t wq_unbound_cpumask_show(char *buf);
ssize_t wq_unbound_cpumask_store(const char *buf, size_t count);
bool workqueue_congested(int cpu, workqueue_struct *wq);
// Bit 0: pending; bit 1: running.
#define WORK_BUSY_PENDING 1u
#define WORK_BUSY_RUNNING 2u
unsigned int work_busy(work_struct *work);
work_struct *current_work(void);
bool current_is_workqueue_rescuer(void);
__printf(1, 2) void set_worker_desc(const char *fmt, ...);
// Stack dumps: "Workqueue: <name> <function>" and the description when it
// differs from the name, for a worker task; nothing for other tasks.
void print_worker_info(const char *log_lvl, task_struct *task);
// The task's name, for a worker attached to a pool followed by "+desc"
// while it runs an item or "-desc" between items.
void wq_worker_comm(char *buf, size_t size, task_struct *task);
work_func_t wq_worker_last_func(task_struct *task);

long work_on_cpu_key(int cpu, long (*fn)(void *), void *arg, void *key);
long work_on_cpu_safe_key(int cpu, long (*fn)(void *), void *arg, void *key);
#define work_on_cpu(cpu, fn, arg) work_on_cpu_key(cpu, fn, arg, nullptr)
#define work_on_cpu_safe(cpu, fn, arg) work_on_cpu_safe_key(cpu, fn, arg, nullptr)
[[nodiscard]] int schedule_on_each_cpu(work_func_t func);
int execute_in_process_context(work_func_t fn, execute_work *ew);
void __warn_flushing_systemwide_wq(void);

// The freezer: freezable workqueues hold new items back from the start
// of a freeze until the thaw; busy tells whether any of their items still
// run.
void freeze_workqueues_begin(void);
[[nodiscard]] bool freeze_workqueues_busy(void);
void thaw_workqueues(void);

// Diagnostics: the busy workqueues and pools (also a single workqueue's
// busy pool-workqueues), logged at info level.
void show_all_workqueues(void);
void show_one_workqueue(workqueue_struct *wq);

// The scheduler's hooks for tasks with PF_WQ_WORKER.
void wq_worker_sleeping(task_struct *task);
void wq_worker_running(task_struct *task);
void wq_worker_tick(task_struct *task);

// Start-up: queueing works after the first, workers run after the second.
void workqueue_init_early(void);
void workqueue_init(void);
// Once the processor topology is known: the pods of every affinity scope.
void workqueue_init_topology(void);
// CPU hot-plug: the first workers of a CPU's pools, binding them to it once
// it is up, and releasing them before it goes down.
int workqueue_prepare_cpu(unsigned int cpu);
int workqueue_online_cpu(unsigned int cpu);
int workqueue_offline_cpu(unsigned int cpu);

// Test builds: when set, every attempt to create a worker fails.
extern bool wq_worker_create_fail;
// Test builds: between hold and release (they nest) pools neither create
// nor cull workers, so counts of tasks, stacks and memory stay put; pools
// that wanted a worker meanwhile get one at the last release.
extern int wq_worker_churn_held;
void wq_hold_worker_churn(void);
void wq_release_worker_churn(void);

static inline bool queue_work(workqueue_struct *wq, work_struct *work)
{
	return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}

static inline bool queue_delayed_work(workqueue_struct *wq, delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}

static inline bool mod_delayed_work(workqueue_struct *wq, delayed_work *dwork, unsigned long delay)
{
	return mod_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}

// Queues work on the system work queue; false when it was already pending.
static inline bool schedule_work(work_struct *work)
{
	return queue_work(system_wq, work);
}

static inline bool schedule_work_on(int cpu, work_struct *work)
{
	return queue_work_on(cpu, system_wq, work);
}

static inline bool schedule_delayed_work(delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work(system_wq, dwork, delay);
}

static inline bool schedule_delayed_work_on(int cpu, delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(cpu, system_wq, dwork, delay);
}
