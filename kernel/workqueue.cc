// Workqueues. Work items are queued on pool-workqueues (one per workqueue
// and pool), whose pools of "kworker" threads run them. Per-CPU pools keep
// about one worker running: the scheduler tells us when a worker blocks, and
// an idle worker is woken then. A worker that finds work and no idle
// colleague becomes the pool's manager and creates another; when creation
// fails, the mayday timer calls the rescuers of WQ_MEM_RECLAIM workqueues.
#include <omvek/workqueue.h>
#include <omvek/kthread.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/slab.h>
#include <omvek/idr.h>
#include <omvek/mutex.h>
#include <omvek/spinlock.h>
#include <omvek/completion.h>
#include <omvek/wait.h>
#include <omvek/jiffies.h>
#include <omvek/bitops.h>
#include <omvek/bug.h>
#include <omvek/printk.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/string_helpers.h>
#include <omvek/cpumask.h>
#include <omvek/device.h>
#include <omvek/topology.h>
#include <omvek/preempt.h>
#include <omvek/irqflags.h>
#include <omvek/rculist.h>
#include <omvek/cpu.h>
#include <omvek/cpuhotplug.h>
#include <omvek/moduleparam.h>
#include <omvek/errno.h>
#include <omvek/err.h>
#include <omvek/init.h>
#include <omvek/test_hooks.h>
#include <omvek/jhash.h>
#include <omvek/bitmap.h>
#include <omvek/uaccess.h>
#include <asm/delay.h>
#include "sched/sched.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "workqueue."

namespace {

// Worker flags. A worker with any of WORKER_NOT_RUNNING does not count in
// its pool's running count.
constexpr unsigned int WORKER_DIE = 0x2;
constexpr unsigned int WORKER_IDLE = 0x4;
constexpr unsigned int WORKER_PREP = 0x8;
constexpr unsigned int WORKER_CPU_INTENSIVE = 0x40;
constexpr unsigned int WORKER_UNBOUND = 0x80;
constexpr unsigned int WORKER_REBOUND = 0x100;
constexpr unsigned int WORKER_NOT_RUNNING = WORKER_PREP | WORKER_CPU_INTENSIVE | WORKER_UNBOUND | WORKER_REBOUND;
static_assert(WORKER_NOT_RUNNING == 0x1c8);

// Pool flags.
constexpr unsigned int POOL_MANAGER_ACTIVE = 0x1;
constexpr unsigned int POOL_DISASSOCIATED = 0x4;

constexpr int NR_STD_WORKER_POOLS = 2;
constexpr int BUSY_WORKER_HASH_ORDER = 6;
constexpr unsigned long IDLE_WORKER_TIMEOUT = 300 * HZ;
constexpr unsigned long MAYDAY_INITIAL_TIMEOUT = 2;
constexpr unsigned long MAYDAY_INTERVAL = HZ / 10;
constexpr long CREATE_COOLDOWN = HZ;
constexpr int RESCUER_NICE_LEVEL = -20;
constexpr int HIGHPRI_NICE_LEVEL = -20;
constexpr int WORKER_DESC_LEN = 32;
constexpr int WORKER_ID_LEN = 23;
constexpr int RESCUER_BATCH = 16;

enum pool_workqueue_stats {
	PWQ_STAT_STARTED,
	PWQ_STAT_COMPLETED,
	PWQ_STAT_CPU_TIME,
	PWQ_STAT_CPU_INTENSIVE,
	PWQ_STAT_CM_WAKEUP,
	PWQ_STAT_REPATRIATED,
	PWQ_STAT_MAYDAY,
	PWQ_STAT_RESCUED,
	PWQ_NR_STATS,
};

} // namespace

struct worker;

// All fields under lock unless noted.
struct worker_pool {
	spinlock_t lock;
	int cpu;			// -1 for unbound pools
	int node;
	int id;
	unsigned int flags;
	unsigned long watchdog_ts;
	int nr_running;			// also changed on the pool's CPU by the scheduler hooks
	list_head worklist;
	int nr_workers;
	int nr_idle;
	list_head idle_list;
	timer_list idle_timer;
	work_struct idle_cull_work;
	timer_list mayday_timer;
	hlist_head busy_hash[1 << BUSY_WORKER_HASH_ORDER];
	worker *manager;
	list_head workers;		// under the attach mutex
	list_head dying_workers;
	completion *detach_completion;
	ida worker_ida;
	workqueue_attrs *attrs;
	hlist_node hash_node;
	int refcnt;
	rcu_head rcu;
};

struct pool_workqueue {
	worker_pool *pool;
	workqueue_struct *wq;
	int work_color;
	int flush_color;
	int refcnt;			// under the pool lock
	int nr_in_flight[WORK_NR_COLORS];
	int nr_active;
	int max_active;
	list_head inactive_works;
	list_head pwqs_node;		// under the workqueue mutex
	list_head mayday_node;		// under the mayday lock
	work_struct mayday_cursor;
	u64 stats[PWQ_NR_STATS];
	kthread_work release_work;
	rcu_head rcu;
} __attribute__((aligned(1 << WORK_STRUCT_FLAG_BITS)));
static_assert(alignof(pool_workqueue) == 256);

struct wq_flusher {
	list_head list;
	int flush_color;
	completion done;
};

struct workqueue_struct {
	list_head pwqs;			// under mutex
	list_head list;			// under the pool mutex
	struct mutex mutex;
	int work_color;
	int flush_color;
	atomic_t nr_pwqs_to_flush;
	wq_flusher *first_flusher;
	list_head flusher_queue;
	list_head flusher_overflow;
	list_head maydays;		// under the mayday lock
	worker *rescuer;
	int nr_drainers;
	int saved_max_active;
	workqueue_attrs *unbound_attrs;
	pool_workqueue *dfl_pwq;
	void *wq_dev;
	char name[WQ_NAME_LEN];
	rcu_head rcu;
	unsigned int flags;
	pool_workqueue *cpu_pwq[NR_CPUS];
};

struct worker {
	list_head entry;		// idle list
	hlist_node hentry;		// busy hash
	work_struct *current_work;
	work_func_t current_func;
	pool_workqueue *current_pwq;
	u64 current_at;
	int current_color;
	int sleeping;
	work_func_t last_func;
	list_head scheduled;
	task_struct *task;
	worker_pool *pool;
	list_head node;			// pool's workers, under the attach mutex
	unsigned long last_active;
	unsigned int flags;
	int id;
	char desc[WORKER_DESC_LEN];
	workqueue_struct *rescue_wq;
};

namespace {

DEFINE_MUTEX(wq_pool_mutex);
DEFINE_MUTEX(wq_pool_attach_mutex);
DEFINE_SPINLOCK(wq_mayday_lock);
LIST_HEAD(workqueues);
idr worker_pool_idr;
worker_pool cpu_worker_pools[NR_CPUS][NR_STD_WORKER_POOLS];
// Unbound pools, keyed by their attributes; under the pool mutex.
constexpr int UNBOUND_POOL_HASH_ORDER = 6;
hlist_head unbound_pool_hash[1 << UNBOUND_POOL_HASH_ORDER];
// The standard attributes of unbound and of ordered workqueues, per
// priority.
workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS];
// wq_update_pod's buffer: hot-plug exclusion and the pool mutex guard it.
workqueue_attrs *wq_update_pod_attrs_buf;
// Pool destroyers wait here for a pool's manager to finish.
DECLARE_WAIT_QUEUE_HEAD(wq_manager_wait);

// The pods of one affinity scope: their processors and node, and the pod
// of each processor.
struct wq_pod_type {
	int nr_pods;
	unsigned long pod_cpus[NR_CPUS];
	int pod_node[NR_CPUS];
	int cpu_pod[NR_CPUS];
};
wq_pod_type wq_pod_types[WQ_AFFN_NR_TYPES];
int wq_affn_dfl = WQ_AFFN_CACHE;
constexpr const char *wq_affn_names[WQ_AFFN_NR_TYPES] = {"default", "cpu", "smt", "cache", "numa", "system"};
int wq_rr_cpu_last[NR_CPUS];
unsigned long wq_unbound_cpumask;
bool wq_online;
bool workqueue_freezing;	// under the pool mutex
kmem_cache *pwq_cache;
kthread_worker *pwq_release_worker;
const int std_nice[NR_STD_WORKER_POOLS] = {0, HIGHPRI_NICE_LEVEL};

bool wq_power_efficient = true;
bool wq_debug_force_rr_cpu;
unsigned int wq_cpu_intensive_thresh_us = 0xffffffffu;

DECLARE_WAIT_QUEUE_HEAD(wq_cancel_waitq);

} // namespace

module_param_named(power_efficient, wq_power_efficient, bool, 0444);
module_param_named(debug_force_rr_cpu, wq_debug_force_rr_cpu, bool, 0644);
module_param_named(cpu_intensive_thresh_us, wq_cpu_intensive_thresh_us, uint, 0644);

workqueue_struct *system_wq;
workqueue_struct *system_percpu_wq;
workqueue_struct *system_highpri_wq;
workqueue_struct *system_long_wq;
workqueue_struct *system_unbound_wq;
workqueue_struct *system_dfl_wq;
workqueue_struct *system_freezable_wq;
workqueue_struct *system_power_efficient_wq;
workqueue_struct *system_freezable_power_efficient_wq;

#ifdef OMVEK_TEST_HOOKS
bool wq_worker_create_fail;
int wq_worker_churn_held;
#endif

// Test builds: while a census of tasks and memory runs, pools neither add
// nor cull workers.
static bool worker_churn_held(void)
{
	if constexpr (test_hooks)
		return READ_ONCE(wq_worker_churn_held) > 0;
	return false;
}

// --- The data word ------------------------------------------------------------

static unsigned long *work_data_bits(work_struct *work)
{
	static_assert(sizeof(atomic_t) == sizeof(unsigned long));
	return (unsigned long *)&work->data;
}

static unsigned long work_data(work_struct *work)
{
	return (unsigned long)(unsigned int)atomic_read(&work->data);
}

static void set_work_data(work_struct *work, unsigned long data)
{
	atomic_set(&work->data, (int)data);
}

static int get_work_color(unsigned long data)
{
	return (int)((data >> WORK_STRUCT_COLOR_SHIFT) & (WORK_NR_COLORS - 1));
}

static int work_next_color(int color)
{
	return (color + 1) % WORK_NR_COLORS;
}

static void set_work_pwq(work_struct *work, pool_workqueue *pwq, unsigned long extra)
{
	set_work_data(work, (unsigned long)pwq | WORK_STRUCT_PENDING | WORK_STRUCT_PWQ | extra);
}

static void set_work_pool_and_keep_pending(work_struct *work, int pool_id)
{
	set_work_data(work, ((unsigned long)pool_id << WORK_OFFQ_POOL_SHIFT) | WORK_STRUCT_PENDING);
}

static void set_work_pool_and_clear_pending(work_struct *work, int pool_id)
{
	// The store that clears pending must be seen before the item's
	// function can look at anything the queuer set up.
	smp_wmb();
	set_work_data(work, (unsigned long)pool_id << WORK_OFFQ_POOL_SHIFT);
	smp_mb();
}

static pool_workqueue *get_work_pwq(work_struct *work)
{
	unsigned long data = work_data(work);
	if (data & WORK_STRUCT_PWQ)
		return (pool_workqueue *)(data & ~((1ul << WORK_STRUCT_FLAG_BITS) - 1));
	return nullptr;
}

static int get_work_pool_id(work_struct *work)
{
	unsigned long data = work_data(work);
	if (data & WORK_STRUCT_PWQ)
		return ((pool_workqueue *)(data & ~((1ul << WORK_STRUCT_FLAG_BITS) - 1)))->pool->id;
	return (int)(data >> WORK_OFFQ_POOL_SHIFT);
}

// The pool the item was last queued on or ran on; RCU read side held.
static worker_pool *get_work_pool(work_struct *work)
{
	unsigned long data = work_data(work);
	if (data & WORK_STRUCT_PWQ)
		return ((pool_workqueue *)(data & ~((1ul << WORK_STRUCT_FLAG_BITS) - 1)))->pool;
	unsigned long pool_id = data >> WORK_OFFQ_POOL_SHIFT;
	if (pool_id == WORK_OFFQ_POOL_NONE)
		return nullptr;
	return (worker_pool *)idr_find(&worker_pool_idr, pool_id);
}

static void mark_work_canceling(work_struct *work)
{
	unsigned long pool_id = (unsigned long)get_work_pool_id(work);
	set_work_data(work, (pool_id << WORK_OFFQ_POOL_SHIFT) | WORK_OFFQ_CANCELING | WORK_STRUCT_PENDING);
}

static bool work_is_canceling(work_struct *work)
{
	unsigned long data = work_data(work);
	return !(data & WORK_STRUCT_PWQ) && (data & WORK_OFFQ_CANCELING);
}

static void clear_work_data(work_struct *work)
{
	smp_wmb();
	set_work_data(work, WORK_STRUCT_NO_POOL);
}

// --- Pool state -----------------------------------------------------------------

static bool need_more_worker(worker_pool *pool)
{
	return !list_empty(&pool->worklist) && !pool->nr_running;
}

static bool may_start_working(worker_pool *pool)
{
	return pool->nr_idle;
}

static bool keep_working(worker_pool *pool)
{
	return !list_empty(&pool->worklist) && pool->nr_running <= 1;
}

static bool need_to_create_worker(worker_pool *pool)
{
	return need_more_worker(pool) && !may_start_working(pool);
}

static bool too_many_workers(worker_pool *pool)
{
	bool managing = pool->flags & POOL_MANAGER_ACTIVE;
	int nr_idle = pool->nr_idle + managing;
	int nr_busy = pool->nr_workers - nr_idle;
	return nr_idle > 2 && (nr_idle - 2) * 4 >= nr_busy;
}

static void worker_set_flags(worker *worker, unsigned int flags)
{
	worker_pool *pool = worker->pool;
	if ((flags & WORKER_NOT_RUNNING) && !(worker->flags & WORKER_NOT_RUNNING))
		pool->nr_running--;
	worker->flags |= flags;
}

static void worker_clr_flags(worker *worker, unsigned int flags)
{
	worker_pool *pool = worker->pool;
	unsigned int oflags = worker->flags;
	worker->flags &= ~flags;
	if ((flags & WORKER_NOT_RUNNING) && (oflags & WORKER_NOT_RUNNING) &&
	    !(worker->flags & WORKER_NOT_RUNNING))
		pool->nr_running++;
}

static worker *first_idle_worker(worker_pool *pool)
{
	if (list_empty(&pool->idle_list))
		return nullptr;
	return list_first_entry(&pool->idle_list, worker, entry);
}

// Wakes an idle worker when work waits and nobody runs; pool lock held.
static bool kick_pool(worker_pool *pool)
{
	worker *w = first_idle_worker(pool);
	if (!need_more_worker(pool) || !w)
		return false;
	// A non-strict unbound pool's workers may have drifted out of its pod;
	// the one woken is sent back into it, spreading over its processors.
	unsigned long pod = pool->attrs->__pod_cpumask.bits[0];
	int wake_cpu = w->task->wake_target;
	if (!pool->attrs->affn_strict && !(wake_cpu >= 0 && wake_cpu < NR_CPUS && ((pod >> wake_cpu) & 1))) {
		unsigned long mask = pod & cpu_online_bits;
		if (mask) {
			static int rotor;
			int c = rotor;
			do
				c = (c + 1) % NR_CPUS;
			while (!((mask >> c) & 1));
			rotor = c;
			w->task->wake_target = c;
			work_struct *first = list_first_entry(&pool->worklist, work_struct, entry);
			if (pool_workqueue *pwq = get_work_pwq(first))
				pwq->stats[PWQ_STAT_REPATRIATED]++;
		}
	}
	wake_up_process(w->task);
	return true;
}

static void worker_enter_idle(worker *worker)
{
	worker_pool *pool = worker->pool;
	if (WARN_ON_ONCE(worker->flags & WORKER_IDLE) || WARN_ON_ONCE(!list_empty(&worker->entry)))
		return;
	worker->flags |= WORKER_IDLE;
	pool->nr_idle++;
	worker->last_active = jiffies;
	list_add(&worker->entry, &pool->idle_list);
	if (too_many_workers(pool) && !timer_pending(&pool->idle_timer))
		mod_timer(&pool->idle_timer, jiffies + IDLE_WORKER_TIMEOUT);
	WARN_ON_ONCE(pool->nr_workers == pool->nr_idle && pool->nr_running);
}

static void worker_leave_idle(worker *worker)
{
	worker_pool *pool = worker->pool;
	if (WARN_ON_ONCE(!(worker->flags & WORKER_IDLE)))
		return;
	worker_clr_flags(worker, WORKER_IDLE);
	pool->nr_idle--;
	list_del_init(&worker->entry);
}

static unsigned int busy_hash_index(work_struct *work)
{
	return (unsigned int)(((unsigned long)work * 0x61c88647u) >> (32 - BUSY_WORKER_HASH_ORDER));
}

// The worker of pool running work with the same function; pool lock held.
static worker *find_worker_executing_work(worker_pool *pool, work_struct *work)
{
	hlist_node *n;
	for (n = pool->busy_hash[busy_hash_index(work)].first; n; n = n->next) {
		worker *w = container_of(n, worker, hentry);
		if (w->current_work == work && w->current_func == work->func)
			return w;
	}
	return nullptr;
}

// Moves work and the barriers linked behind it to head; *nextp becomes the
// item after the last one moved.
static void move_linked_works(work_struct *work, list_head *head, work_struct **nextp)
{
	list_head *pos = &work->entry;
	for (;;) {
		work_struct *cur = list_entry(pos, work_struct, entry);
		list_head *next = pos->next;
		list_move_tail(pos, head);
		pos = next;
		if (!(work_data(cur) & WORK_STRUCT_LINKED))
			break;
	}
	if (nextp)
		*nextp = list_entry(pos, work_struct, entry);
}

static void mayday_cursor_func(work_struct *work)
{
	// Never runs: the cursor only marks a position.
	BUG();
}

// Hands work to worker, or to the worker already running it; true when
// worker got it. Pool lock held.
static bool assign_work(work_struct *work, worker *worker, work_struct **nextp)
{
	worker_pool *pool = worker->pool;
	if (unlikely(work->func == mayday_cursor_func)) {
		WARN_ON_ONCE(worker->rescue_wq);
		if (nextp)
			*nextp = list_entry(work->entry.next, work_struct, entry);
		list_del_init(&work->entry);
		return false;
	}
	struct worker *collision = find_worker_executing_work(pool, work);
	if (unlikely(collision)) {
		move_linked_works(work, &collision->scheduled, nextp);
		return false;
	}
	move_linked_works(work, &worker->scheduled, nextp);
	return true;
}

// --- Pool-workqueue references and activation ---------------------------------------

static void get_pwq(pool_workqueue *pwq)
{
	WARN_ON_ONCE(pwq->refcnt <= 0);
	pwq->refcnt++;
}

// Pool lock held; the last reference queues the release.
static void put_pwq(pool_workqueue *pwq)
{
	if (--pwq->refcnt)
		return;
	kthread_queue_work(pwq_release_worker, &pwq->release_work);
}

static void put_pwq_unlocked(pool_workqueue *pwq)
{
	if (pwq) {
		spin_lock_irq(&pwq->pool->lock);
		put_pwq(pwq);
		spin_unlock_irq(&pwq->pool->lock);
	}
}

static void pwq_activate_work(pool_workqueue *pwq, work_struct *work)
{
	worker_pool *pool = pwq->pool;
	if (list_empty(&pool->worklist))
		pool->watchdog_ts = jiffies;
	move_linked_works(work, &pool->worklist, nullptr);
	clear_bit(WORK_STRUCT_INACTIVE_BIT, work_data_bits(work));
	pwq->nr_active++;
}

static void pwq_activate_first_inactive(pool_workqueue *pwq)
{
	work_struct *work = list_first_entry(&pwq->inactive_works, work_struct, entry);
	pwq_activate_work(pwq, work);
}

// An item of pwq finished or was taken off; data is its data word as it
// was queued. Pool lock held.
static void pwq_dec_nr_in_flight(pool_workqueue *pwq, unsigned long data)
{
	int color = get_work_color(data);
	if (!(data & WORK_STRUCT_INACTIVE)) {
		pwq->nr_active--;
		if (!list_empty(&pwq->inactive_works) && pwq->nr_active < pwq->max_active) {
			pwq_activate_first_inactive(pwq);
			kick_pool(pwq->pool);
		}
	}
	pwq->nr_in_flight[color]--;
	if (pwq->flush_color == color && !pwq->nr_in_flight[color]) {
		pwq->flush_color = -1;
		if (atomic_dec_and_test(&pwq->wq->nr_pwqs_to_flush))
			complete(&pwq->wq->first_flusher->done);
	}
	put_pwq(pwq);
}

// --- Queueing -----------------------------------------------------------------------

static void insert_work(pool_workqueue *pwq, work_struct *work, list_head *head, unsigned long extra)
{
	WARN_ON_ONCE(!(work_data(work) & WORK_STRUCT_PENDING));
	set_work_pwq(work, pwq, extra);
	list_add_tail(&work->entry, head);
	get_pwq(pwq);
}

static worker *current_wq_worker(void)
{
	if (!in_task() || !(current->flags & PF_WQ_WORKER))
		return nullptr;
	return (worker *)kthread_data(current);
}

// True when the caller is a worker running an item of wq.
static bool is_chained_work(workqueue_struct *wq)
{
	worker *w = current_wq_worker();
	return w && w->current_pwq && w->current_pwq->wq == wq;
}

static int wq_select_unbound_cpu(int cpu)
{
	if (cpu >= 0 && ((wq_unbound_cpumask >> cpu) & 1) && !wq_debug_force_rr_cpu)
		return cpu;
	if (wq_debug_force_rr_cpu)
		pr_warn_once("workqueue: round-robin CPU selection forced, expect performance impact\n");
	unsigned long mask = wq_unbound_cpumask & cpu_online_bits;
	if (!mask)
		return cpu;
	int last = wq_rr_cpu_last[smp_processor_id()];
	int next = -1;
	for (int c = last + 1; c < NR_CPUS; c++)
		if ((mask >> c) & 1) {
			next = c;
			break;
		}
	if (next < 0)
		next = __builtin_ctzl(mask);
	wq_rr_cpu_last[smp_processor_id()] = next;
	return next;
}

// Interrupts off, pending owned by the caller.
static void __queue_work(int cpu, workqueue_struct *wq, work_struct *work)
{
	unsigned int req_cpu = (unsigned int)cpu;
	if (unlikely(wq->flags & (__WQ_DESTROYING | __WQ_DRAINING)) && WARN_ON_ONCE(!is_chained_work(wq)))
		return;
	rcu_read_lock();
retry:
	if (req_cpu == WORK_CPU_UNBOUND) {
		if (wq->flags & WQ_UNBOUND)
			cpu = wq_select_unbound_cpu((int)raw_smp_processor_id());
		else
			cpu = (int)raw_smp_processor_id();
	}
	pool_workqueue *pwq = wq->cpu_pwq[cpu];
	worker_pool *pool = pwq->pool;

	// An item still running on its last pool is queued there again, so
	// that it never runs twice at once.
	worker_pool *last_pool = get_work_pool(work);
	if (last_pool && last_pool != pool) {
		spin_lock(&last_pool->lock);
		worker *w = find_worker_executing_work(last_pool, work);
		if (w && w->current_pwq->wq == wq) {
			pwq = w->current_pwq;
			pool = pwq->pool;
			WARN_ON_ONCE(pool != last_pool);
		} else {
			spin_unlock(&last_pool->lock);
			spin_lock(&pool->lock);
		}
	} else {
		spin_lock(&pool->lock);
	}

	if (unlikely(!pwq->refcnt)) {
		// An unbound pool-workqueue is being replaced: the new one is
		// installed before the old one's last reference goes.
		if (wq->flags & WQ_UNBOUND) {
			spin_unlock(&pool->lock);
			cpu_relax();
			goto retry;
		}
		WARN_ONCE(1, "workqueue: per-cpu pwq for %s on cpu%d has 0 refcnt", wq->name, cpu);
	}

	if (WARN_ON(!list_empty(&work->entry))) {
		spin_unlock(&pool->lock);
		rcu_read_unlock();
		return;
	}

	pwq->nr_in_flight[pwq->work_color]++;
	unsigned long work_flags = (unsigned long)pwq->work_color << WORK_STRUCT_COLOR_SHIFT;
	if (likely(pwq->nr_active < pwq->max_active)) {
		if (list_empty(&pool->worklist))
			pool->watchdog_ts = jiffies;
		pwq->nr_active++;
		insert_work(pwq, work, &pool->worklist, work_flags);
		kick_pool(pool);
	} else {
		work_flags |= WORK_STRUCT_INACTIVE;
		insert_work(pwq, work, &pwq->inactive_works, work_flags);
	}
	spin_unlock(&pool->lock);
	rcu_read_unlock();
}

bool queue_work_on(int cpu, workqueue_struct *wq, work_struct *work)
{
	bool ret = false;
	unsigned long flags;
	local_irq_save(flags);
	if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work))) {
		__queue_work(cpu, wq, work);
		ret = true;
	}
	local_irq_restore(flags);
	return ret;
}

bool queue_work_node(int node, workqueue_struct *wq, work_struct *work)
{
	WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND));
	bool ret = false;
	unsigned long flags;
	local_irq_save(flags);
	if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work))) {
		int cpu = node == 0 ? (int)raw_smp_processor_id() : WORK_CPU_UNBOUND;
		__queue_work(cpu, wq, work);
		ret = true;
	}
	local_irq_restore(flags);
	return ret;
}

void delayed_work_timer_fn(timer_list *t)
{
	delayed_work *dwork = from_timer(dwork, t, timer);
	unsigned long flags;
	local_irq_save(flags);
	__queue_work(dwork->cpu, dwork->wq, &dwork->work);
	local_irq_restore(flags);
}

// Interrupts off, pending owned.
static void __queue_delayed_work(int cpu, workqueue_struct *wq, delayed_work *dwork, unsigned long delay)
{
	timer_list *timer = &dwork->timer;
	work_struct *work = &dwork->work;
	WARN_ON_ONCE(!wq);
	WARN_ON_ONCE(timer->function != delayed_work_timer_fn);
	WARN_ON_ONCE(timer_pending(timer));
	WARN_ON_ONCE(!list_empty(&work->entry));
	if (!delay) {
		__queue_work(cpu, wq, &dwork->work);
		return;
	}
	dwork->wq = wq;
	dwork->cpu = cpu;
	timer->expires = jiffies + delay;
	if (cpu == WORK_CPU_UNBOUND)
		add_timer(timer);
	else
		add_timer_on(timer, cpu);
}

bool queue_delayed_work_on(int cpu, workqueue_struct *wq, delayed_work *dwork, unsigned long delay)
{
	bool ret = false;
	unsigned long flags;
	local_irq_save(flags);
	if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(&dwork->work))) {
		__queue_delayed_work(cpu, wq, dwork, delay);
		ret = true;
	}
	local_irq_restore(flags);
	return ret;
}

static void rcu_work_rcufn(rcu_head *rcu)
{
	rcu_work *rwork = container_of(rcu, rcu_work, rcu);
	unsigned long flags;
	local_irq_save(flags);
	__queue_work(WORK_CPU_UNBOUND, rwork->wq, &rwork->work);
	local_irq_restore(flags);
}

bool queue_rcu_work(workqueue_struct *wq, rcu_work *rwork)
{
	if (test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(&rwork->work)))
		return false;
	rwork->wq = wq;
	call_rcu(&rwork->rcu, rcu_work_rcufn);
	return true;
}

// --- Workers --------------------------------------------------------------------------

static worker *alloc_worker(int node)
{
	auto *w = (worker *)kzalloc(sizeof(worker), GFP_KERNEL);
	if (!w)
		return nullptr;
	INIT_LIST_HEAD(&w->entry);
	INIT_LIST_HEAD(&w->scheduled);
	INIT_LIST_HEAD(&w->node);
	w->current_color = 0x7fffffff;
	w->flags = WORKER_PREP;
	return w;
}

static unsigned long pool_allowed_cpus(worker_pool *pool)
{
	if (pool->cpu < 0 && pool->attrs->affn_strict)
		return pool->attrs->__pod_cpumask.bits[0];
	return pool->attrs->cpumask.bits[0];
}

static void wq_set_allowed_cpus(task_struct *p, unsigned long mask);

// A rescuer serves pools of any CPU, so it moves onto the pool's CPUs
// before running the pool's items. A mask without an active CPU is refused
// and the old one kept, as for any affinity change.
static void rescuer_move_to_pool(worker *rescuer, worker_pool *pool)
{
	unsigned long mask = pool_allowed_cpus(pool);
	if (!(mask & cpu_active_bits))
		return;
	wq_set_allowed_cpus(rescuer->task, mask);
}

static void worker_attach_to_pool(worker *worker, worker_pool *pool)
{
	mutex_lock(&wq_pool_attach_mutex);
	if (pool->flags & POOL_DISASSOCIATED)
		worker->flags |= WORKER_UNBOUND;
	else
		kthread_set_per_cpu(worker->task, pool->cpu);
	if (worker->rescue_wq)
		rescuer_move_to_pool(worker, pool);
	list_add_tail(&worker->node, &pool->workers);
	worker->pool = pool;
	mutex_unlock(&wq_pool_attach_mutex);
}

static void worker_detach_from_pool(worker *worker)
{
	worker_pool *pool = worker->pool;
	completion *detach_completion = nullptr;
	mutex_lock(&wq_pool_attach_mutex);
	kthread_set_per_cpu(worker->task, -1);
	list_del(&worker->node);
	worker->pool = nullptr;
	if (list_empty(&pool->workers) && list_empty(&pool->dying_workers))
		detach_completion = pool->detach_completion;
	mutex_unlock(&wq_pool_attach_mutex);
	worker->flags &= ~(WORKER_UNBOUND | WORKER_REBOUND);
	if (detach_completion)
		complete(detach_completion);
}

static int worker_thread(void *__worker);

static worker *create_worker(worker_pool *pool)
{
	if constexpr (test_hooks)
		if (wq_worker_create_fail)
			return nullptr;
	int id = ida_alloc(&pool->worker_ida, GFP_KERNEL);
	if (id < 0) {
		pr_err_once("workqueue: Failed to allocate a worker ID: %pe\n", ERR_PTR(id));
		return nullptr;
	}
	worker *w = alloc_worker(pool->node);
	if (!w) {
		pr_err_once("workqueue: Failed to allocate a worker\n");
		ida_free(&pool->worker_ida, (unsigned int)id);
		return nullptr;
	}
	w->id = id;
	char id_buf[WORKER_ID_LEN];
	if (pool->cpu >= 0)
		snprintf(id_buf, sizeof(id_buf), "%d:%d%s", pool->cpu, id, pool->attrs->nice < 0 ? "H" : "");
	else
		snprintf(id_buf, sizeof(id_buf), "u%d:%d", pool->id, id);
	w->task = kthread_create_on_node(worker_thread, w, pool->node, "kworker/%s", id_buf);
	if (IS_ERR(w->task)) {
		if (PTR_ERR(w->task) == -EINTR)
			pr_err("workqueue: Interrupted when creating a worker thread \"kworker/%s\"\n", id_buf);
		else
			pr_err_once("workqueue: Failed to create a worker thread: %pe", w->task);
		ida_free(&pool->worker_ida, (unsigned int)id);
		kfree(w);
		return nullptr;
	}
	set_user_nice(w->task, pool->attrs->nice);
	cpumask allowed = cpumask_of_bits(pool_allowed_cpus(pool));
	kthread_bind_mask(w->task, &allowed);
	worker_attach_to_pool(w, pool);
	spin_lock_irq(&pool->lock);
	w->pool->nr_workers++;
	worker_enter_idle(w);
	kick_pool(pool);
	wake_up_process(w->task);
	spin_unlock_irq(&pool->lock);
	return w;
}

// Takes an idle worker out of service; pool lock held.
static void set_worker_dying(worker *worker, list_head *list)
{
	worker_pool *pool = worker->pool;
	if (WARN_ON(worker->current_work) || WARN_ON(!list_empty(&worker->scheduled)) ||
	    WARN_ON(!(worker->flags & WORKER_IDLE)))
		return;
	pool->nr_workers--;
	pool->nr_idle--;
	worker->flags |= WORKER_DIE;
	list_move(&worker->entry, list);
	list_move(&worker->node, &pool->dying_workers);
}

static void unbind_worker(worker *worker)
{
	kthread_set_per_cpu(worker->task, -1);
	unsigned long mask = wq_unbound_cpumask & cpu_active_bits ? wq_unbound_cpumask : cpu_possible_bits;
	wq_set_allowed_cpus(worker->task, mask);
}

static void wake_dying_workers(list_head *cull_list)
{
	worker *w, *tmp;
	list_for_each_entry_safe(w, tmp, cull_list, entry) {
		list_del_init(&w->entry);
		unbind_worker(w);
		wake_up_process(w->task);
	}
}

// How long a held cull is put off before it looks again.
#define CHURN_HELD_RETRY (HZ / 10)

static void idle_worker_timeout(timer_list *t)
{
	worker_pool *pool = from_timer(pool, t, idle_timer);
	if (work_pending(&pool->idle_cull_work))
		return;
	if (worker_churn_held()) {
		mod_timer(&pool->idle_timer, jiffies + CHURN_HELD_RETRY);
		return;
	}
	bool do_cull = false;
	{
		spin_lock_irqsave_guard g(&pool->lock);
		if (too_many_workers(pool)) {
			worker *w = list_last_entry(&pool->idle_list, worker, entry);
			unsigned long expires = w->last_active + IDLE_WORKER_TIMEOUT;
			do_cull = !time_before(jiffies, expires);
			if (!do_cull)
				mod_timer(&pool->idle_timer, expires);
		}
	}
	if (do_cull)
		queue_work(system_unbound_wq, &pool->idle_cull_work);
}

static void idle_cull_fn(work_struct *work)
{
	worker_pool *pool = container_of(work, worker_pool, idle_cull_work);
	LIST_HEAD(cull_list);
	mutex_lock(&wq_pool_attach_mutex);
	spin_lock_irq(&pool->lock);
	if (worker_churn_held())
		mod_timer(&pool->idle_timer, jiffies + CHURN_HELD_RETRY);
	while (!worker_churn_held() && too_many_workers(pool)) {
		worker *w = list_last_entry(&pool->idle_list, worker, entry);
		unsigned long expires = w->last_active + IDLE_WORKER_TIMEOUT;
		if (time_before(jiffies, expires)) {
			mod_timer(&pool->idle_timer, expires);
			break;
		}
		set_worker_dying(w, &cull_list);
	}
	spin_unlock_irq(&pool->lock);
	wake_dying_workers(&cull_list);
	mutex_unlock(&wq_pool_attach_mutex);
}

// Mayday lock held.
static void send_mayday(work_struct *work)
{
	pool_workqueue *pwq = get_work_pwq(work);
	if (!pwq)
		return;
	workqueue_struct *wq = pwq->wq;
	if (!wq->rescuer)
		return;
	if (list_empty(&pwq->mayday_node)) {
		get_pwq(pwq);
		list_add_tail(&pwq->mayday_node, &wq->maydays);
		wake_up_process(wq->rescuer->task);
		pwq->stats[PWQ_STAT_MAYDAY]++;
	}
}

static void pool_mayday_timeout(timer_list *t)
{
	worker_pool *pool = from_timer(pool, t, mayday_timer);
	{
		spin_lock_irqsave_guard g(&pool->lock);
		spin_lock(&wq_mayday_lock);
		if (need_to_create_worker(pool)) {
			work_struct *work;
			list_for_each_entry(work, &pool->worklist, entry)
				send_mayday(work);
		}
		spin_unlock(&wq_mayday_lock);
	}
	mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INTERVAL);
}

// Creates workers while work waits with nobody to run it. Pool lock held
// on entry and exit; dropped meanwhile.
static void maybe_create_worker(worker_pool *pool)
{
restart:
	spin_unlock_irq(&pool->lock);
	mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INITIAL_TIMEOUT);
	for (;;) {
		if (create_worker(pool) || !need_to_create_worker(pool))
			break;
		schedule_timeout_interruptible(CREATE_COOLDOWN);
		if (!need_to_create_worker(pool))
			break;
	}
	timer_delete_sync(&pool->mayday_timer);
	spin_lock_irq(&pool->lock);
	if (need_to_create_worker(pool))
		goto restart;
}

// Pool lock held; false when another worker already manages the pool.
static bool manage_workers(worker *worker)
{
	worker_pool *pool = worker->pool;
	if (pool->flags & POOL_MANAGER_ACTIVE)
		return false;
	// A held pool goes on with the workers it has, as when another
	// worker manages it.
	if (worker_churn_held())
		return false;
	pool->flags |= POOL_MANAGER_ACTIVE;
	pool->manager = worker;
	maybe_create_worker(pool);
	pool->manager = nullptr;
	pool->flags &= ~POOL_MANAGER_ACTIVE;
	wake_up(&wq_manager_wait);
	return true;
}

static void process_one_work(worker *worker, work_struct *work)
{
	pool_workqueue *pwq = get_work_pwq(work);
	worker_pool *pool = worker->pool;
	unsigned long data = work_data(work);

	WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && (int)raw_smp_processor_id() != pool->cpu);
	hlist_add_head(&worker->hentry, &pool->busy_hash[busy_hash_index(work)]);
	worker->current_work = work;
	worker->current_func = work->func;
	worker->current_pwq = pwq;
	worker->current_at = worker->task->se.sum_exec_runtime;
	worker->current_color = get_work_color(data);
	strscpy(worker->desc, pwq->wq->name, WORKER_DESC_LEN);
	list_del_init(&work->entry);
	if (unlikely(pwq->wq->flags & WQ_CPU_INTENSIVE))
		worker_set_flags(worker, WORKER_CPU_INTENSIVE);
	kick_pool(pool);
	WARN_ON_ONCE(!(data & WORK_STRUCT_PENDING));
	set_work_pool_and_clear_pending(work, pool->id);
	pwq->stats[PWQ_STAT_STARTED]++;
	spin_unlock_irq(&pool->lock);

	worker->current_func(work);

	pwq->stats[PWQ_STAT_COMPLETED]++;
	unsigned int pc = preempt_count_raw() & 0x7fffffffu;
	if (unlikely(pc)) {
		pr_err("BUG: workqueue leaked atomic, lock or RCU: %s[%d]\n"
		       "     preempt=0x%08x lock=%d->%d RCU=%d->%d workfn=%ps\n",
		       current->comm, current->pid, pc, 0, 0, 0, 0, worker->current_func);
		dump_stack();
	}
	cond_resched();
	spin_lock_irq(&pool->lock);
	worker_clr_flags(worker, WORKER_CPU_INTENSIVE);
	worker->last_func = worker->current_func;
	hlist_del_init(&worker->hentry);
	worker->current_work = nullptr;
	worker->current_func = nullptr;
	worker->current_pwq = nullptr;
	worker->current_color = 0x7fffffff;
	pwq_dec_nr_in_flight(pwq, data);
}

static void process_scheduled_works(worker *worker)
{
	worker->pool->watchdog_ts = jiffies;
	while (!list_empty(&worker->scheduled)) {
		work_struct *work = list_first_entry(&worker->scheduled, work_struct, entry);
		process_one_work(worker, work);
	}
}

static void set_pf_worker(bool val)
{
	mutex_lock(&wq_pool_attach_mutex);
	if (val)
		current->flags |= PF_WQ_WORKER;
	else
		current->flags &= ~PF_WQ_WORKER;
	mutex_unlock(&wq_pool_attach_mutex);
}

static int worker_thread(void *__worker)
{
	worker *w = (worker *)__worker;
	worker_pool *pool = w->pool;
	set_pf_worker(true);
	for (;;) {
		spin_lock_irq(&pool->lock);
		if (unlikely(w->flags & WORKER_DIE)) {
			spin_unlock_irq(&pool->lock);
			set_pf_worker(false);
			{
				spin_lock_guard g(&current->alloc_lock);
				strscpy_pad(current->comm, "kworker/dying", sizeof(current->comm));
			}
			ida_free(&pool->worker_ida, (unsigned int)w->id);
			worker_detach_from_pool(w);
			WARN_ON_ONCE(!list_empty(&w->entry));
			kfree(w);
			return 0;
		}
		worker_leave_idle(w);
		for (;;) {
			if (!need_more_worker(pool))
				break;
			if (unlikely(!may_start_working(pool)) && manage_workers(w))
				continue;
			WARN_ON_ONCE(!list_empty(&w->scheduled));
			worker_clr_flags(w, WORKER_PREP | WORKER_REBOUND);
			do {
				work_struct *work = list_first_entry(&pool->worklist, work_struct, entry);
				if (assign_work(work, w, nullptr))
					process_scheduled_works(w);
			} while (keep_working(pool));
			worker_set_flags(w, WORKER_PREP);
			break;
		}
		worker_enter_idle(w);
		__set_current_state(TASK_IDLE);
		spin_unlock_irq(&pool->lock);
		schedule();
	}
}

static int rescuer_thread(void *__rescuer)
{
	worker *rescuer = (worker *)__rescuer;
	workqueue_struct *wq = rescuer->rescue_wq;
	set_user_nice(current, RESCUER_NICE_LEVEL);
	set_pf_worker(true);
	for (;;) {
		set_current_state(TASK_IDLE);
		bool should_stop = kthread_should_stop();
		spin_lock_irq(&wq_mayday_lock);
		while (!list_empty(&wq->maydays)) {
			pool_workqueue *pwq = list_first_entry(&wq->maydays, pool_workqueue, mayday_node);
			worker_pool *pool = pwq->pool;
			__set_current_state(TASK_RUNNING);
			list_del_init(&pwq->mayday_node);
			spin_unlock_irq(&wq_mayday_lock);

			worker_attach_to_pool(rescuer, pool);
			spin_lock_irq(&pool->lock);
			WARN_ON_ONCE(!list_empty(&rescuer->scheduled));
			int count = 0;
			while (pwq->nr_active && need_to_create_worker(pool)) {
				bool found = false;
				list_head *pos = pool->worklist.next;
				while (pos != &pool->worklist) {
					work_struct *work = list_entry(pos, work_struct, entry);
					work_struct *n = nullptr;
					if (get_work_pwq(work) == pwq && work->func != mayday_cursor_func &&
					    assign_work(work, rescuer, &n)) {
						found = true;
						break;
					}
					pos = n ? &n->entry : pos->next;
				}
				if (!found)
					break;
				pwq->stats[PWQ_STAT_RESCUED]++;
				process_scheduled_works(rescuer);
				if (++count > RESCUER_BATCH && pwq->nr_active && need_to_create_worker(pool)) {
					spin_lock(&wq_mayday_lock);
					bool others = !list_empty(&wq->maydays);
					if (others && wq->rescuer && list_empty(&pwq->mayday_node)) {
						get_pwq(pwq);
						list_add_tail(&pwq->mayday_node, &wq->maydays);
					}
					spin_unlock(&wq_mayday_lock);
					if (others)
						break;
				}
			}
			put_pwq(pwq);
			kick_pool(pool);
			spin_unlock_irq(&pool->lock);
			worker_detach_from_pool(rescuer);
			spin_lock_irq(&wq_mayday_lock);
		}
		spin_unlock_irq(&wq_mayday_lock);
		if (should_stop) {
			__set_current_state(TASK_RUNNING);
			set_pf_worker(false);
			return 0;
		}
		WARN_ON_ONCE(!(rescuer->flags & WORKER_NOT_RUNNING));
		schedule();
	}
}

static int init_rescuer(workqueue_struct *wq)
{
	if (!(wq->flags & WQ_MEM_RECLAIM))
		return 0;
	worker *rescuer = alloc_worker(NUMA_NO_NODE);
	if (!rescuer) {
		pr_err("workqueue: Failed to allocate a rescuer for wq \"%s\"\n", wq->name);
		return -ENOMEM;
	}
	rescuer->rescue_wq = wq;
	rescuer->task = kthread_create_on_node(rescuer_thread, rescuer, NUMA_NO_NODE, "kworker/R-%s", wq->name);
	if (IS_ERR(rescuer->task)) {
		int ret = (int)PTR_ERR(rescuer->task);
		pr_err("workqueue: Failed to create a rescuer kthread for wq \"%s\": %pe", wq->name,
		       rescuer->task);
		kfree(rescuer);
		return ret;
	}
	wq->rescuer = rescuer;
	cpumask all = cpumask_of_bits(cpu_possible_bits);
	kthread_bind_mask(rescuer->task, &all);
	wake_up_process(rescuer->task);
	return 0;
}

// --- Scheduler hooks -------------------------------------------------------------------

void wq_worker_running(task_struct *task)
{
	worker *w = (worker *)kthread_data(task);
	if (!READ_ONCE(w->sleeping))
		return;
	// The running count is only changed on the pool's CPU with interrupts
	// off or under the pool lock.
	unsigned long flags;
	local_irq_save(flags);
	if (!(w->flags & WORKER_NOT_RUNNING))
		w->pool->nr_running++;
	local_irq_restore(flags);
	w->current_at = task->se.sum_exec_runtime;
	WRITE_ONCE(w->sleeping, 0);
}

void wq_worker_sleeping(task_struct *task)
{
	worker *w = (worker *)kthread_data(task);
	if (w->flags & WORKER_NOT_RUNNING)
		return;
	if (WARN_ON_ONCE(READ_ONCE(w->sleeping)))
		return;
	WRITE_ONCE(w->sleeping, 1);
	worker_pool *pool = w->pool;
	spin_lock_irq(&pool->lock);
	if (w->flags & WORKER_NOT_RUNNING) {
		spin_unlock_irq(&pool->lock);
		return;
	}
	pool->nr_running--;
	if (kick_pool(pool) && w->current_pwq)
		w->current_pwq->stats[PWQ_STAT_CM_WAKEUP]++;
	spin_unlock_irq(&pool->lock);
}

void wq_worker_tick(task_struct *task)
{
	worker *w = (worker *)kthread_data(task);
	pool_workqueue *pwq = w->current_pwq;
	if (!pwq)
		return;
	pwq->stats[PWQ_STAT_CPU_TIME] += 1000000 / HZ;
	if (!wq_cpu_intensive_thresh_us || wq_cpu_intensive_thresh_us == 0xffffffffu)
		return;
	if ((w->flags & WORKER_NOT_RUNNING) || READ_ONCE(w->sleeping))
		return;
	if (task->se.sum_exec_runtime - w->current_at < (u64)wq_cpu_intensive_thresh_us * 1000)
		return;
	worker_pool *pool = w->pool;
	spin_lock(&pool->lock);
	worker_set_flags(w, WORKER_CPU_INTENSIVE);
	pwq->stats[PWQ_STAT_CPU_INTENSIVE]++;
	if (kick_pool(pool))
		pwq->stats[PWQ_STAT_CM_WAKEUP]++;
	spin_unlock(&pool->lock);
}

work_func_t wq_worker_last_func(task_struct *task)
{
	return ((worker *)kthread_data(task))->last_func;
}

work_struct *current_work(void)
{
	worker *w = current_wq_worker();
	return w ? w->current_work : nullptr;
}

bool current_is_workqueue_rescuer(void)
{
	worker *w = current_wq_worker();
	return w && w->rescue_wq;
}

void set_worker_desc(const char *fmt, ...)
{
	worker *w = current_wq_worker();
	if (!w)
		return;
	va_list args;
	va_start(args, fmt);
	vsnprintf(w->desc, sizeof(w->desc), fmt, args);
	va_end(args);
}

// For stack dumps: what the worker runs. The task may be changing its item
// while it is looked at, so every read of its records may fail and is
// taken as nothing.
void print_worker_info(const char *log_lvl, task_struct *task)
{
	if (!(task->flags & PF_WQ_WORKER))
		return;
	worker *w = (worker *)kthread_probe_data(task);
	work_func_t fn = nullptr;
	pool_workqueue *pwq = nullptr;
	workqueue_struct *wq = nullptr;
	char name[WQ_NAME_LEN] = {};
	char desc[WORKER_DESC_LEN] = {};
	if (w) {
		(void)copy_from_kernel_nofault(&fn, &w->current_func, sizeof(fn));
		(void)copy_from_kernel_nofault(&pwq, &w->current_pwq, sizeof(pwq));
		(void)copy_from_kernel_nofault(desc, w->desc, sizeof(desc) - 1);
	}
	if (pwq)
		(void)copy_from_kernel_nofault(&wq, &pwq->wq, sizeof(wq));
	if (wq)
		(void)copy_from_kernel_nofault(name, wq->name, sizeof(name) - 1);
	if (!fn && !name[0] && !desc[0])
		return;
	printk("%sWorkqueue: %s %ps", log_lvl, name, (void *)fn);
	if (strcmp(name, desc))
		pr_cont(" (%s)", desc);
	pr_cont("\n");
}

// The full name of a task: a worker's description follows, "+" while it
// runs an item and "-" between items.
void wq_worker_comm(char *buf, size_t size, task_struct *task)
{
	ssize_t off = strscpy(buf, task->comm, size);
	if (off < 0)
		return;
	mutex_guard g(&wq_pool_attach_mutex);
	if (!(task->flags & PF_WQ_WORKER))
		return;
	worker *w = (worker *)kthread_data(task);
	worker_pool *pool = w->pool;
	if (!pool)
		return;
	spin_lock_irqsave_guard pg(&pool->lock);
	if (w->desc[0])
		scnprintf(buf + off, size - (size_t)off, "%c%s", w->current_work ? '+' : '-', w->desc);
}

unsigned int work_busy(work_struct *work)
{
	unsigned int ret = 0;
	if (work_pending(work))
		ret |= WORK_BUSY_PENDING;
	rcu_read_lock();
	worker_pool *pool = get_work_pool(work);
	if (pool) {
		spin_lock_irqsave_guard g(&pool->lock);
		if (find_worker_executing_work(pool, work))
			ret |= WORK_BUSY_RUNNING;
	}
	rcu_read_unlock();
	return ret;
}

bool workqueue_congested(int cpu, workqueue_struct *wq)
{
	preempt_disable();
	if (cpu == WORK_CPU_UNBOUND)
		cpu = (int)smp_processor_id();
	pool_workqueue *pwq = wq->cpu_pwq[cpu];
	bool ret = !list_empty(&pwq->inactive_works);
	preempt_enable();
	return ret;
}

// --- Flushing and cancelling -------------------------------------------------------------

namespace {
struct wq_barrier {
	work_struct work;
	completion done;
	task_struct *task;
};
} // namespace

static void wq_barrier_func(work_struct *work)
{
	complete(&container_of(work, wq_barrier, work)->done);
}

// Queues barr right behind target (or at the head of the scheduled list of
// the worker running it). Pool lock held.
static void insert_wq_barrier(pool_workqueue *pwq, wq_barrier *barr, work_struct *target, worker *worker)
{
	INIT_WORK(&barr->work, wq_barrier_func);
	set_work_data(&barr->work, WORK_STRUCT_NO_POOL | WORK_STRUCT_PENDING);
	init_completion(&barr->done);
	barr->task = current;
	unsigned long work_flags = WORK_STRUCT_INACTIVE;
	list_head *head;
	int work_color;
	if (worker) {
		head = worker->scheduled.next;
		work_color = worker->current_color;
	} else {
		head = target->entry.next;
		work_flags |= work_data(target) & WORK_STRUCT_LINKED;
		work_color = get_work_color(work_data(target));
		set_bit(WORK_STRUCT_LINKED_BIT, work_data_bits(target));
	}
	pwq->nr_in_flight[work_color]++;
	work_flags |= (unsigned long)work_color << WORK_STRUCT_COLOR_SHIFT;
	insert_work(pwq, &barr->work, head, work_flags);
}

static void check_flush_dependency(workqueue_struct *target_wq, work_func_t target_func, bool from_cancel)
{
	if (from_cancel || (target_wq->flags & WQ_MEM_RECLAIM))
		return;
	worker *w = current_wq_worker();
	if (w && w->current_pwq && (w->current_pwq->wq->flags & (WQ_MEM_RECLAIM | __WQ_LEGACY)) == WQ_MEM_RECLAIM)
		WARN_ONCE(true, "workqueue: WQ_MEM_RECLAIM %s:%ps is flushing !WQ_MEM_RECLAIM %s:%ps",
			  w->current_pwq->wq->name, w->current_func, target_wq->name, target_func);
}

static bool __flush_work(work_struct *work, bool from_cancel)
{
	if (WARN_ON(!wq_online))
		return false;
	if (WARN_ON(!work->func))
		return false;
	wq_barrier barr;
	rcu_read_lock();
	worker_pool *pool = get_work_pool(work);
	if (!pool) {
		rcu_read_unlock();
		return false;
	}
	spin_lock_irq(&pool->lock);
	pool_workqueue *pwq = get_work_pwq(work);
	worker *w = nullptr;
	if (pwq) {
		if (unlikely(pwq->pool != pool))
			goto already_gone;
	} else {
		w = find_worker_executing_work(pool, work);
		if (!w)
			goto already_gone;
		pwq = w->current_pwq;
	}
	check_flush_dependency(pwq->wq, work->func, from_cancel);
	insert_wq_barrier(pwq, &barr, work, w);
	spin_unlock_irq(&pool->lock);
	rcu_read_unlock();
	wait_for_completion(&barr.done);
	return true;
already_gone:
	spin_unlock_irq(&pool->lock);
	rcu_read_unlock();
	return false;
}

bool flush_work(work_struct *work)
{
	return __flush_work(work, false);
}

bool flush_delayed_work(delayed_work *dwork)
{
	local_irq_disable();
	if (timer_delete(&dwork->timer))
		__queue_work(dwork->cpu, dwork->wq, &dwork->work);
	local_irq_enable();
	return flush_work(&dwork->work);
}

bool flush_rcu_work(rcu_work *rwork)
{
	if (test_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(&rwork->work))) {
		rcu_barrier();
		flush_work(&rwork->work);
		return true;
	}
	return flush_work(&rwork->work);
}

// Steals pending from a queued or timed item: 1 when it was pending and is
// now owned, 0 when it was idle and is now owned (interrupts stay off in
// both cases), -EAGAIN to retry, -ENOENT when someone else cancels it.
static int try_to_grab_pending(work_struct *work, bool is_dwork, unsigned long *flags)
{
	local_irq_save(*flags);
	if (is_dwork) {
		delayed_work *dwork = to_delayed_work(work);
		if (likely(timer_delete(&dwork->timer)))
			return 1;
	}
	if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work)))
		return 0;
	rcu_read_lock();
	worker_pool *pool = get_work_pool(work);
	if (pool) {
		spin_lock(&pool->lock);
		pool_workqueue *pwq = get_work_pwq(work);
		if (pwq && pwq->pool == pool) {
			if (work_data(work) & WORK_STRUCT_INACTIVE)
				pwq_activate_work(pwq, work);
			list_del_init(&work->entry);
			pwq_dec_nr_in_flight(pwq, work_data(work));
			set_work_pool_and_keep_pending(work, pool->id);
			spin_unlock(&pool->lock);
			rcu_read_unlock();
			return 1;
		}
		spin_unlock(&pool->lock);
	}
	rcu_read_unlock();
	local_irq_restore(*flags);
	if (work_is_canceling(work))
		return -ENOENT;
	cpu_relax();
	return -EAGAIN;
}

bool mod_delayed_work_on(int cpu, workqueue_struct *wq, delayed_work *dwork, unsigned long delay)
{
	unsigned long flags;
	int ret;
	do {
		ret = try_to_grab_pending(&dwork->work, true, &flags);
	} while (unlikely(ret == -EAGAIN));
	if (likely(ret >= 0)) {
		__queue_delayed_work(cpu, wq, dwork, delay);
		local_irq_restore(flags);
	}
	return ret > 0;
}

static bool __cancel_work(work_struct *work, bool is_dwork)
{
	unsigned long flags;
	int ret;
	do {
		ret = try_to_grab_pending(work, is_dwork, &flags);
	} while (unlikely(ret == -EAGAIN));
	if (unlikely(ret < 0))
		return false;
	set_work_pool_and_clear_pending(work, get_work_pool_id(work));
	local_irq_restore(flags);
	return ret;
}

bool cancel_work(work_struct *work)
{
	return __cancel_work(work, false);
}

bool cancel_delayed_work(delayed_work *dwork)
{
	return __cancel_work(&dwork->work, true);
}

namespace {
struct cwt_wait {
	wait_entry wait;
	work_struct *work;
};
} // namespace

static int cwt_wakefn(wait_entry *wait, unsigned int mode, int sync, void *key)
{
	cwt_wait *cwait = container_of(wait, cwt_wait, wait);
	if (cwait->work != key)
		return 0;
	return autoremove_wake_function(wait, mode, sync, key);
}

static bool __cancel_work_timer(work_struct *work, bool is_dwork)
{
	unsigned long flags;
	int ret;
	do {
		ret = try_to_grab_pending(work, is_dwork, &flags);
		if (unlikely(ret == -ENOENT)) {
			// Another task cancels it: sleep until it is done.
			cwt_wait cwait;
			init_wait_entry(&cwait.wait, 0);
			cwait.wait.func = cwt_wakefn;
			cwait.work = work;
			prepare_to_wait_exclusive(&wq_cancel_waitq, &cwait.wait, TASK_UNINTERRUPTIBLE);
			if (work_is_canceling(work))
				schedule();
			finish_wait(&wq_cancel_waitq, &cwait.wait);
		}
	} while (unlikely(ret < 0));
	mark_work_canceling(work);
	local_irq_restore(flags);
	if (wq_online)
		__flush_work(work, true);
	WARN_ON_ONCE(!(work_data(work) & WORK_STRUCT_PENDING));
	clear_work_data(work);
	smp_mb();
	if (waitqueue_active(&wq_cancel_waitq))
		__wake_up(&wq_cancel_waitq, TASK_NORMAL, 1, work);
	return ret;
}

bool cancel_work_sync(work_struct *work)
{
	return __cancel_work_timer(work, false);
}

bool cancel_delayed_work_sync(delayed_work *dwork)
{
	return __cancel_work_timer(&dwork->work, true);
}

// Sets up pwqs for a flush of flush_color (when >= 0) and moves them to
// work_color (when >= 0). True when some pwq has items of flush_color in
// flight; otherwise the first flusher is completed here. Workqueue mutex held.
static bool flush_workqueue_prep_pwqs(workqueue_struct *wq, int flush_color, int work_color)
{
	bool wait = false;
	if (flush_color >= 0) {
		WARN_ON_ONCE(atomic_read(&wq->nr_pwqs_to_flush));
		atomic_set(&wq->nr_pwqs_to_flush, 1);
	}
	pool_workqueue *pwq;
	list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
		worker_pool *pool = pwq->pool;
		spin_lock_irq(&pool->lock);
		if (flush_color >= 0) {
			WARN_ON_ONCE(pwq->flush_color != -1);
			if (pwq->nr_in_flight[flush_color]) {
				pwq->flush_color = flush_color;
				atomic_inc(&wq->nr_pwqs_to_flush);
				wait = true;
			}
		}
		if (work_color >= 0) {
			WARN_ON_ONCE(work_color != work_next_color(pwq->work_color));
			pwq->work_color = work_color;
		}
		spin_unlock_irq(&pool->lock);
	}
	if (flush_color >= 0 && atomic_dec_and_test(&wq->nr_pwqs_to_flush))
		complete(&wq->first_flusher->done);
	return wait;
}

// Each flusher takes the current work colour and waits until every item of
// that colour has run. Only the first flusher watches the pwqs; when its
// colour is done it completes the queued flushers of that colour and hands
// the role to the next one. With all sixteen colours taken, flushers wait
// on the overflow list until the cascade gives them a colour.
void __flush_workqueue(workqueue_struct *wq)
{
	if (WARN_ON(!wq_online))
		return;
	wq_flusher this_flusher;
	INIT_LIST_HEAD(&this_flusher.list);
	this_flusher.flush_color = -1;
	init_completion(&this_flusher.done);

	mutex_lock(&wq->mutex);
	int next_color = work_next_color(wq->work_color);
	if (next_color != wq->flush_color) {
		WARN_ON_ONCE(!list_empty(&wq->flusher_overflow));
		this_flusher.flush_color = wq->work_color;
		wq->work_color = next_color;
		if (!wq->first_flusher) {
			WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);
			wq->first_flusher = &this_flusher;
			if (!flush_workqueue_prep_pwqs(wq, wq->flush_color, wq->work_color)) {
				// Nothing of this colour in flight: done already.
				wq->flush_color = next_color;
				wq->first_flusher = nullptr;
				mutex_unlock(&wq->mutex);
				return;
			}
		} else {
			WARN_ON_ONCE(wq->flush_color == this_flusher.flush_color);
			list_add_tail(&this_flusher.list, &wq->flusher_queue);
			flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
		}
	} else {
		list_add_tail(&this_flusher.list, &wq->flusher_overflow);
	}
	check_flush_dependency(wq, nullptr, false);
	mutex_unlock(&wq->mutex);

	wait_for_completion(&this_flusher.done);

	if (READ_ONCE(wq->first_flusher) != &this_flusher)
		return;
	mutex_guard g(&wq->mutex);
	if (wq->first_flusher != &this_flusher)
		return;
	WRITE_ONCE(wq->first_flusher, nullptr);
	WARN_ON_ONCE(!list_empty(&this_flusher.list));
	WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);

	for (;;) {
		wq_flusher *next, *tmp;
		list_for_each_entry_safe(next, tmp, &wq->flusher_queue, list) {
			if (next->flush_color != wq->flush_color)
				break;
			list_del_init(&next->list);
			complete(&next->done);
		}
		WARN_ON_ONCE(!list_empty(&wq->flusher_overflow) &&
			     wq->flush_color != work_next_color(wq->work_color));
		wq->flush_color = work_next_color(wq->flush_color);

		if (!list_empty(&wq->flusher_overflow)) {
			list_for_each_entry(tmp, &wq->flusher_overflow, list)
				tmp->flush_color = wq->work_color;
			wq->work_color = work_next_color(wq->work_color);
			list_splice_tail_init(&wq->flusher_overflow, &wq->flusher_queue);
			flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
		}
		if (list_empty(&wq->flusher_queue)) {
			WARN_ON_ONCE(wq->flush_color != wq->work_color);
			break;
		}
		next = list_first_entry(&wq->flusher_queue, wq_flusher, list);
		WARN_ON_ONCE(wq->flush_color == wq->work_color);
		WARN_ON_ONCE(wq->flush_color != next->flush_color);
		list_del_init(&next->list);
		wq->first_flusher = next;
		if (flush_workqueue_prep_pwqs(wq, wq->flush_color, -1))
			break;
		// That colour had nothing in flight and next is complete already.
		wq->first_flusher = nullptr;
	}
}

void drain_workqueue(workqueue_struct *wq)
{
	unsigned int flush_cnt = 0;
	mutex_lock(&wq->mutex);
	if (!wq->nr_drainers++)
		wq->flags |= __WQ_DRAINING;
	mutex_unlock(&wq->mutex);
reflush:
	__flush_workqueue(wq);
	mutex_lock(&wq->mutex);
	pool_workqueue *pwq;
	list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
		bool drained;
		spin_lock_irq(&pwq->pool->lock);
		drained = !pwq->nr_active && list_empty(&pwq->inactive_works);
		spin_unlock_irq(&pwq->pool->lock);
		if (drained)
			continue;
		if (++flush_cnt == 10 || (flush_cnt % 100 == 0 && flush_cnt <= 1000))
			pr_warn("workqueue %s: %s() isn't complete after %u tries\n", wq->name, __func__, flush_cnt);
		mutex_unlock(&wq->mutex);
		goto reflush;
	}
	if (!--wq->nr_drainers)
		wq->flags &= ~__WQ_DRAINING;
	mutex_unlock(&wq->mutex);
}

void __warn_flushing_systemwide_wq(void)
{
	pr_warn("WARNING: Flushing system-wide workqueues will be prohibited in near future.\n");
	dump_stack();
}

namespace {
struct work_for_cpu {
	work_struct work;
	long (*fn)(void *);
	void *arg;
	long ret;
};
} // namespace

static void work_for_cpu_fn(work_struct *work)
{
	work_for_cpu *wfc = container_of(work, work_for_cpu, work);
	wfc->ret = wfc->fn(wfc->arg);
}

long work_on_cpu_key(int cpu, long (*fn)(void *), void *arg, void *key)
{
	work_for_cpu wfc = {};
	wfc.fn = fn;
	wfc.arg = arg;
	INIT_WORK(&wfc.work, work_for_cpu_fn);
	queue_work_on(cpu, system_percpu_wq, &wfc.work);
	flush_work(&wfc.work);
	return wfc.ret;
}

long work_on_cpu_safe_key(int cpu, long (*fn)(void *), void *arg, void *key)
{
	long ret = -ENODEV;
	cpus_read_lock();
	if (cpu_online((unsigned int)cpu))
		ret = work_on_cpu_key(cpu, fn, arg, key);
	cpus_read_unlock();
	return ret;
}

int schedule_on_each_cpu(work_func_t func)
{
	auto *works = (work_struct *)kcalloc(NR_CPUS, sizeof(work_struct), GFP_KERNEL);
	if (!works)
		return -ENOMEM;
	unsigned int cpu;
	cpus_read_lock();
	for_each_online_cpu(cpu) {
		INIT_WORK(&works[cpu], func);
		queue_work_on((int)cpu, system_percpu_wq, &works[cpu]);
	}
	for_each_online_cpu(cpu)
		flush_work(&works[cpu]);
	cpus_read_unlock();
	kfree(works);
	return 0;
}

int execute_in_process_context(work_func_t fn, execute_work *ew)
{
	if (!in_interrupt()) {
		fn(&ew->work);
		return 0;
	}
	INIT_WORK(&ew->work, fn);
	queue_work(system_percpu_wq, &ew->work);
	return 1;
}

// --- Diagnostics ----------------------------------------------------------------------------

namespace {
// A run of consecutive items with one function, printed as one entry.
struct pr_cont_work_run {
	bool comma;
	work_func_t func;
	long ctr;
};
} // namespace

// Ends the current run when func differs (a null func only ends it) and
// starts a new one with func.
static void pr_cont_work_flush(bool comma, work_func_t func, pr_cont_work_run *run)
{
	if (run->ctr) {
		if (func == run->func) {
			run->ctr++;
			return;
		}
		if (run->ctr == 1)
			pr_cont("%s %ps", run->comma ? "," : "", run->func);
		else
			pr_cont("%s %ld*%ps", run->comma ? "," : "", run->ctr, run->func);
		run->ctr = 0;
	}
	if (!func)
		return;
	run->comma = comma;
	run->func = func;
	run->ctr = 1;
}

static void pr_cont_work(bool comma, work_struct *work, pr_cont_work_run *run)
{
	if (work->func == wq_barrier_func) {
		wq_barrier *barr = container_of(work, wq_barrier, work);
		pr_cont_work_flush(comma, nullptr, run);
		pr_cont("%s BAR(%d)", comma ? "," : "", barr->task->pid);
	} else {
		pr_cont_work_flush(comma, work->func, run);
	}
}

// Prints the items of list that belong to pwq (all of them when pwq is
// null), linked items without a separator.
static void pr_cont_work_list(list_head *list, pool_workqueue *pwq, bool *comma, pr_cont_work_run *run)
{
	work_struct *work;
	list_for_each_entry(work, list, entry) {
		if (pwq && get_work_pwq(work) != pwq)
			continue;
		pr_cont_work(*comma, work, run);
		*comma = !(work_data(work) & WORK_STRUCT_LINKED);
	}
}

static void pr_cont_pool_info(worker_pool *pool)
{
	pr_cont(" cpus=%*pbl", NR_CPUS, pool->attrs->cpumask.bits);
	if (pool->node != NUMA_NO_NODE)
		pr_cont(" node=%d", pool->node);
	pr_cont(" flags=0x%x nice=%d", pool->flags, pool->attrs->nice);
}

// Pool lock held.
static void show_pwq(pool_workqueue *pwq)
{
	worker_pool *pool = pwq->pool;
	pr_info("  pwq %d:", pool->id);
	pr_cont_pool_info(pool);
	pr_cont(" active=%d/%d refcnt=%d%s\n", pwq->nr_active, pwq->max_active, pwq->refcnt,
		!list_empty(&pwq->mayday_node) ? " MAYDAY" : "");

	bool has_in_flight = false;
	for (auto &bucket : pool->busy_hash)
		for (hlist_node *n = bucket.first; n; n = n->next)
			if (container_of(n, worker, hentry)->current_pwq == pwq)
				has_in_flight = true;
	if (has_in_flight) {
		bool comma = false;
		pr_info("    in-flight:");
		for (auto &bucket : pool->busy_hash)
			for (hlist_node *n = bucket.first; n; n = n->next) {
				worker *w = container_of(n, worker, hentry);
				if (w->current_pwq != pwq)
					continue;
				pr_cont("%s %d%s:%ps", comma ? "," : "", w->task->pid,
					w->rescue_wq ? "(RESCUER)" : "", w->current_func);
				pr_cont_work_run run = {};
				bool inner = false;
				pr_cont_work_list(&w->scheduled, nullptr, &inner, &run);
				pr_cont_work_flush(false, nullptr, &run);
				comma = true;
			}
		pr_cont("\n");
	}

	bool has_pending = false;
	work_struct *work;
	list_for_each_entry(work, &pool->worklist, entry)
		if (get_work_pwq(work) == pwq)
			has_pending = true;
	if (has_pending) {
		bool comma = false;
		pr_cont_work_run run = {};
		pr_info("    pending:");
		pr_cont_work_list(&pool->worklist, pwq, &comma, &run);
		pr_cont_work_flush(false, nullptr, &run);
		pr_cont("\n");
	}
	if (!list_empty(&pwq->inactive_works)) {
		bool comma = false;
		pr_cont_work_run run = {};
		pr_info("    inactive:");
		pr_cont_work_list(&pwq->inactive_works, nullptr, &comma, &run);
		pr_cont_work_flush(false, nullptr, &run);
		pr_cont("\n");
	}
}

static bool pwq_has_items(pool_workqueue *pwq)
{
	return pwq->nr_active || !list_empty(&pwq->inactive_works);
}

void show_one_workqueue(workqueue_struct *wq)
{
	bool idle = true;
	pool_workqueue *pwq;
	rcu_read_lock();
	list_for_each_entry_rcu(pwq, &wq->pwqs, pwqs_node)
		if (pwq_has_items(pwq))
			idle = false;
	if (!idle) {
		pr_info("workqueue %s: flags=0x%x\n", wq->name, wq->flags);
		list_for_each_entry_rcu(pwq, &wq->pwqs, pwqs_node) {
			spin_lock_irqsave_guard g(&pwq->pool->lock);
			if (pwq_has_items(pwq))
				show_pwq(pwq);
		}
	}
	rcu_read_unlock();
}

static void show_one_worker_pool(worker_pool *pool)
{
	spin_lock_irqsave_guard g(&pool->lock);
	if (pool->nr_workers == pool->nr_idle)
		return;
	unsigned long hung = 0;
	if (!list_empty(&pool->worklist))
		hung = (jiffies - pool->watchdog_ts) / HZ;
	pr_info("pool %d:", pool->id);
	pr_cont_pool_info(pool);
	pr_cont(" hung=%lus workers=%d", hung, pool->nr_workers);
	if (pool->manager)
		pr_cont(" manager: %d", pool->manager->task->pid);
	bool first = true;
	worker *w;
	list_for_each_entry(w, &pool->idle_list, entry) {
		pr_cont(" %s%d", first ? "idle: " : "", w->task->pid);
		first = false;
	}
	pr_cont("\n");
}

void show_all_workqueues(void)
{
	pr_info("Showing busy workqueues and worker pools:\n");
	rcu_read_lock();
	workqueue_struct *wq;
	list_for_each_entry_rcu(wq, &workqueues, list)
		show_one_workqueue(wq);
	rcu_read_unlock();
	int id;
	void *entry;
	idr_for_each_entry(&worker_pool_idr, entry, id)
		show_one_worker_pool((worker_pool *)entry);
}

#ifdef OMVEK_TEST_HOOKS
void wq_hold_worker_churn(void)
{
	mutex_guard g(&wq_pool_mutex);
	WRITE_ONCE(wq_worker_churn_held, wq_worker_churn_held + 1);
}

// Pools that wanted a worker while held get it now: their items may be
// waiting for one.
void wq_release_worker_churn(void)
{
	mutex_guard g(&wq_pool_mutex);
	WRITE_ONCE(wq_worker_churn_held, wq_worker_churn_held - 1);
	if (wq_worker_churn_held)
		return;
	int id;
	void *entry;
	idr_for_each_entry(&worker_pool_idr, entry, id) {
		worker_pool *pool = (worker_pool *)entry;
		bool needed;
		{
			spin_lock_irqsave_guard pg(&pool->lock);
			needed = need_to_create_worker(pool) && !(pool->flags & POOL_MANAGER_ACTIVE);
		}
		if (needed)
			(void)create_worker(pool);
	}
}
#endif

// --- Creating and destroying workqueues ---------------------------------------------------

static void rcu_free_pwq(rcu_head *rcu)
{
	kmem_cache_free(pwq_cache, container_of(rcu, pool_workqueue, rcu));
}

static void rcu_free_wq(rcu_head *rcu)
{
	workqueue_struct *wq = container_of(rcu, workqueue_struct, rcu);
	kfree(wq->unbound_attrs);
	kfree(wq->rescuer);
	kfree(wq);
}

static void put_unbound_pool(worker_pool *pool);

static void pwq_release_workfn(kthread_work *work)
{
	pool_workqueue *pwq = container_of(work, pool_workqueue, release_work);
	workqueue_struct *wq = pwq->wq;
	bool is_last = false;
	if (!list_empty(&pwq->pwqs_node)) {
		mutex_lock(&wq->mutex);
		list_del_rcu(&pwq->pwqs_node);
		is_last = list_empty(&wq->pwqs);
		mutex_unlock(&wq->mutex);
	}
	if (wq->flags & WQ_UNBOUND) {
		mutex_guard g(&wq_pool_mutex);
		put_unbound_pool(pwq->pool);
	}
	call_rcu(&pwq->rcu, rcu_free_pwq);
	if (is_last)
		call_rcu(&wq->rcu, rcu_free_wq);
}

static void init_pwq(pool_workqueue *pwq, workqueue_struct *wq, worker_pool *pool)
{
	memset(pwq, 0, sizeof(*pwq));
	pwq->pool = pool;
	pwq->wq = wq;
	pwq->flush_color = -1;
	pwq->refcnt = 1;
	INIT_LIST_HEAD(&pwq->inactive_works);
	INIT_LIST_HEAD(&pwq->pwqs_node);
	INIT_LIST_HEAD(&pwq->mayday_node);
	INIT_WORK(&pwq->mayday_cursor, mayday_cursor_func);
	set_work_data(&pwq->mayday_cursor, (unsigned long)pwq | WORK_STRUCT_PENDING | WORK_STRUCT_INACTIVE |
						    WORK_STRUCT_PWQ);
	kthread_init_work(&pwq->release_work, pwq_release_workfn);
}

// While the system freezes, freezable workqueues start nothing new: their
// pool-workqueues get max_active 0, so items wait on the inactive lists.
// Workqueue mutex held.
static void pwq_adjust_max_active(pool_workqueue *pwq)
{
	workqueue_struct *wq = pwq->wq;
	bool freezable = wq->flags & WQ_FREEZABLE;
	if (!freezable && pwq->max_active == wq->saved_max_active)
		return;
	spin_lock_irqsave_guard g(&pwq->pool->lock);
	if (!freezable || !READ_ONCE(workqueue_freezing)) {
		pwq->max_active = wq->saved_max_active;
		while (!list_empty(&pwq->inactive_works) && pwq->nr_active < pwq->max_active)
			pwq_activate_first_inactive(pwq);
		kick_pool(pwq->pool);
	} else {
		pwq->max_active = 0;
	}
}

// Pool mutex held.
static void adjust_all_pwqs(void)
{
	workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list) {
		mutex_guard g(&wq->mutex);
		pool_workqueue *pwq;
		list_for_each_entry(pwq, &wq->pwqs, pwqs_node)
			pwq_adjust_max_active(pwq);
	}
}

void freeze_workqueues_begin(void)
{
	mutex_guard g(&wq_pool_mutex);
	WARN_ON_ONCE(workqueue_freezing);
	WRITE_ONCE(workqueue_freezing, true);
	adjust_all_pwqs();
}

bool freeze_workqueues_busy(void)
{
	mutex_guard g(&wq_pool_mutex);
	WARN_ON_ONCE(!workqueue_freezing);
	bool busy = false;
	workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list) {
		if (!(wq->flags & WQ_FREEZABLE))
			continue;
		rcu_read_lock();
		pool_workqueue *pwq;
		list_for_each_entry_rcu(pwq, &wq->pwqs, pwqs_node) {
			WARN_ON_ONCE(pwq->nr_active < 0);
			if (pwq->nr_active)
				busy = true;
		}
		rcu_read_unlock();
	}
	return busy;
}

void thaw_workqueues(void)
{
	mutex_guard g(&wq_pool_mutex);
	if (!workqueue_freezing)
		return;
	WRITE_ONCE(workqueue_freezing, false);
	adjust_all_pwqs();
}

// Workqueue mutex held.
static void link_pwq(pool_workqueue *pwq)
{
	workqueue_struct *wq = pwq->wq;
	if (!list_empty(&pwq->pwqs_node))
		return;
	pwq->work_color = wq->work_color;
	pwq_adjust_max_active(pwq);
	list_add_rcu(&pwq->pwqs_node, &wq->pwqs);
}

// --- Unbound pools, attributes and pods ------------------------------------------------------

workqueue_attrs *alloc_workqueue_attrs(void)
{
	auto *attrs = (workqueue_attrs *)kzalloc(sizeof(workqueue_attrs), GFP_KERNEL);
	if (!attrs)
		return nullptr;
	attrs->cpumask = cpumask_of_bits(cpu_possible_bits);
	attrs->affn_scope = WQ_AFFN_DFL;
	return attrs;
}

void free_workqueue_attrs(workqueue_attrs *attrs)
{
	kfree(attrs);
}

static void copy_workqueue_attrs(workqueue_attrs *to, const workqueue_attrs *from)
{
	*to = *from;
}

// Pools are shared by workqueues whatever their scope and ordering.
static void wqattrs_clear_for_pool(workqueue_attrs *attrs)
{
	attrs->affn_scope = WQ_AFFN_NONE;
	attrs->ordered = false;
}

static u32 wqattrs_hash(const workqueue_attrs *attrs)
{
	u32 hash = 0;
	hash = jhash_1word((u32)attrs->nice, hash);
	hash = jhash(&attrs->cpumask.bits, sizeof(attrs->cpumask.bits), hash);
	hash = jhash(&attrs->__pod_cpumask.bits, sizeof(attrs->__pod_cpumask.bits), hash);
	hash = jhash_1word((u32)attrs->affn_strict, hash);
	return (hash * 0x61c88647u) >> (32 - UNBOUND_POOL_HASH_ORDER);
}

static bool wqattrs_equal(const workqueue_attrs *a, const workqueue_attrs *b)
{
	return a->nice == b->nice && a->cpumask.bits[0] == b->cpumask.bits[0] &&
	       a->__pod_cpumask.bits[0] == b->__pod_cpumask.bits[0] && a->affn_strict == b->affn_strict;
}

// The attribute mask within the unbound mask, or all of it when nothing
// of the attribute mask is left.
static void wqattrs_actualize_cpumask(workqueue_attrs *attrs, unsigned long unbound_cpumask)
{
	attrs->cpumask.bits[0] &= unbound_cpumask;
	if (!attrs->cpumask.bits[0])
		attrs->cpumask.bits[0] = unbound_cpumask;
}

static const wq_pod_type *wqattrs_pod_type(const workqueue_attrs *attrs)
{
	int scope = attrs->affn_scope;
	if (scope == WQ_AFFN_DFL)
		scope = wq_affn_dfl;
	else if (scope == WQ_AFFN_NONE) {
		WARN_ON_ONCE(1);
		scope = WQ_AFFN_SYSTEM;
	}
	// Before the topology is known only the system type has pods.
	if (!wq_pod_types[scope].nr_pods)
		scope = WQ_AFFN_SYSTEM;
	return &wq_pod_types[scope];
}

// The part of attrs' mask a pool-workqueue for cpu serves: the processors
// of cpu's pod, preferring those that are online (without cpu_going_down).
static void wq_calc_pod_cpumask(workqueue_attrs *attrs, int cpu, int cpu_going_down)
{
	const wq_pod_type *pt = wqattrs_pod_type(attrs);
	int pod = pt->cpu_pod[cpu];
	unsigned long mask = pt->pod_cpus[pod] & attrs->cpumask.bits[0] & cpu_online_bits;
	if (cpu_going_down >= 0)
		mask &= ~(1ul << cpu_going_down);
	if (!mask) {
		attrs->__pod_cpumask = attrs->cpumask;
		return;
	}
	attrs->__pod_cpumask.bits[0] = attrs->cpumask.bits[0] & pt->pod_cpus[pod];
	if (!attrs->__pod_cpumask.bits[0])
		pr_warn_once("WARNING: workqueue cpumask: online intersect > possible intersect\n");
}

static void rcu_free_pool(rcu_head *rcu)
{
	worker_pool *pool = container_of(rcu, worker_pool, rcu);
	ida_destroy(&pool->worker_ida);
	free_workqueue_attrs(pool->attrs);
	kfree(pool);
}

// Drops a reference; the last one retires the pool's workers and frees it.
// Pool mutex held.
static void put_unbound_pool(worker_pool *pool)
{
	if (--pool->refcnt)
		return;
	if (WARN_ON(pool->cpu >= 0) || WARN_ON(!list_empty(&pool->worklist)))
		return;
	if (pool->id >= 0)
		idr_remove(&worker_pool_idr, pool->id);
	hlist_del_init(&pool->hash_node);

	// Become the manager, so that no worker is being created meanwhile.
	for (;;) {
		wait_event(wq_manager_wait, !(READ_ONCE(pool->flags) & POOL_MANAGER_ACTIVE));
		mutex_lock(&wq_pool_attach_mutex);
		spin_lock_irq(&pool->lock);
		if (!(pool->flags & POOL_MANAGER_ACTIVE)) {
			pool->flags |= POOL_MANAGER_ACTIVE;
			break;
		}
		spin_unlock_irq(&pool->lock);
		mutex_unlock(&wq_pool_attach_mutex);
	}
	LIST_HEAD(cull_list);
	worker *w;
	while ((w = first_idle_worker(pool)))
		set_worker_dying(w, &cull_list);
	WARN_ON(pool->nr_workers || pool->nr_idle);
	spin_unlock_irq(&pool->lock);
	wake_dying_workers(&cull_list);
	completion detach_completion;
	init_completion(&detach_completion);
	if (!list_empty(&pool->workers) || !list_empty(&pool->dying_workers))
		pool->detach_completion = &detach_completion;
	mutex_unlock(&wq_pool_attach_mutex);
	if (pool->detach_completion)
		wait_for_completion(pool->detach_completion);

	timer_delete_sync(&pool->idle_timer);
	cancel_work_sync(&pool->idle_cull_work);
	timer_delete_sync(&pool->mayday_timer);
	call_rcu(&pool->rcu, rcu_free_pool);
}

static int init_worker_pool(worker_pool *pool);
static int worker_pool_assign_id(worker_pool *pool);

// The pool for attrs, shared when one exists; null without memory. Pool
// mutex held.
static worker_pool *get_unbound_pool(const workqueue_attrs *attrs)
{
	u32 hash = wqattrs_hash(attrs);
	for (hlist_node *n = unbound_pool_hash[hash].first; n; n = n->next) {
		worker_pool *pool = container_of(n, worker_pool, hash_node);
		if (wqattrs_equal(pool->attrs, attrs)) {
			pool->refcnt++;
			return pool;
		}
	}
	int node = NUMA_NO_NODE;
	const wq_pod_type *pt = &wq_pod_types[WQ_AFFN_NUMA];
	for (int pod = 0; pod < pt->nr_pods; pod++)
		if ((attrs->__pod_cpumask.bits[0] & ~pt->pod_cpus[pod]) == 0) {
			node = pt->pod_node[pod];
			break;
		}
	auto *pool = (worker_pool *)kzalloc(sizeof(worker_pool), GFP_KERNEL);
	if (!pool)
		return nullptr;
	INIT_HLIST_NODE(&pool->hash_node);
	if (init_worker_pool(pool)) {
		kfree(pool);
		return nullptr;
	}
	pool->node = node;
	copy_workqueue_attrs(pool->attrs, attrs);
	wqattrs_clear_for_pool(pool->attrs);
	if (worker_pool_assign_id(pool) || (wq_online && !create_worker(pool))) {
		put_unbound_pool(pool);
		return nullptr;
	}
	hlist_add_head(&pool->hash_node, &unbound_pool_hash[hash]);
	return pool;
}

static void init_pwq(pool_workqueue *pwq, workqueue_struct *wq, worker_pool *pool);

// A new pool-workqueue of wq on the pool for attrs. Pool mutex held.
static pool_workqueue *alloc_unbound_pwq(workqueue_struct *wq, const workqueue_attrs *attrs)
{
	worker_pool *pool = get_unbound_pool(attrs);
	if (!pool)
		return nullptr;
	auto *pwq = (pool_workqueue *)kmem_cache_alloc(pwq_cache, GFP_KERNEL);
	if (!pwq) {
		put_unbound_pool(pool);
		return nullptr;
	}
	init_pwq(pwq, wq, pool);
	return pwq;
}

// Frees a pool-workqueue nobody has used yet: it was never linked or
// queued on, so its last reference needs no release worker.
static void free_unused_pwq(pool_workqueue *pwq)
{
	if (!pwq)
		return;
	if (--pwq->refcnt)
		return;
	if (pwq->wq->flags & WQ_UNBOUND)
		put_unbound_pool(pwq->pool);
	kmem_cache_free(pwq_cache, pwq);
}

namespace {
// The new pool-workqueues of one workqueue between preparing and
// committing them; afterwards it holds the old ones to drop.
struct apply_wqattrs_ctx {
	workqueue_struct *wq;
	workqueue_attrs *attrs;
	list_head list;
	pool_workqueue *dfl_pwq;
	pool_workqueue *pwq_tbl[NR_CPUS];
};
} // namespace

static void apply_wqattrs_cleanup(apply_wqattrs_ctx *ctx, bool committed)
{
	if (!ctx)
		return;
	// Committed: the old ones, which may have items; otherwise the new,
	// unused ones.
	for (auto *pwq : ctx->pwq_tbl)
		committed ? put_pwq_unlocked(pwq) : free_unused_pwq(pwq);
	committed ? put_pwq_unlocked(ctx->dfl_pwq) : free_unused_pwq(ctx->dfl_pwq);
	free_workqueue_attrs(ctx->attrs);
	kfree(ctx);
}

// Pool mutex held.
static apply_wqattrs_ctx *apply_wqattrs_prepare(workqueue_struct *wq, const workqueue_attrs *attrs,
						unsigned long unbound_cpumask)
{
	if (WARN_ON(attrs->affn_scope < 0 || attrs->affn_scope >= WQ_AFFN_NR_TYPES))
		return (apply_wqattrs_ctx *)ERR_PTR(-EINVAL);
	auto *ctx = (apply_wqattrs_ctx *)kzalloc(sizeof(apply_wqattrs_ctx), GFP_KERNEL);
	workqueue_attrs *new_attrs = alloc_workqueue_attrs();
	if (!ctx || !new_attrs)
		goto out_free;

	copy_workqueue_attrs(new_attrs, attrs);
	wqattrs_actualize_cpumask(new_attrs, unbound_cpumask);
	new_attrs->__pod_cpumask = new_attrs->cpumask;
	ctx->dfl_pwq = alloc_unbound_pwq(wq, new_attrs);
	if (!ctx->dfl_pwq)
		goto out_free;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		if (new_attrs->ordered) {
			ctx->pwq_tbl[cpu] = ctx->dfl_pwq;
			ctx->dfl_pwq->refcnt++;
		} else {
			wq_calc_pod_cpumask(new_attrs, (int)cpu, -1);
			ctx->pwq_tbl[cpu] = alloc_unbound_pwq(wq, new_attrs);
			if (!ctx->pwq_tbl[cpu])
				goto out_free;
		}
	}
	// What the workqueue keeps is what the caller asked for, within the
	// possible processors.
	copy_workqueue_attrs(new_attrs, attrs);
	new_attrs->cpumask.bits[0] &= cpu_possible_bits;
	new_attrs->__pod_cpumask = new_attrs->cpumask;
	ctx->attrs = new_attrs;
	ctx->wq = wq;
	INIT_LIST_HEAD(&ctx->list);
	return ctx;

out_free:
	free_workqueue_attrs(new_attrs);
	apply_wqattrs_cleanup(ctx, false);
	return (apply_wqattrs_ctx *)ERR_PTR(-ENOMEM);
}

static void link_pwq(pool_workqueue *pwq);

// Installs pwq for cpu and returns the one it replaces. Workqueue mutex held.
static pool_workqueue *install_unbound_pwq(workqueue_struct *wq, int cpu, pool_workqueue *pwq)
{
	link_pwq(pwq);
	pool_workqueue *old = wq->cpu_pwq[cpu];
	rcu_assign_pointer(wq->cpu_pwq[cpu], pwq);
	return old;
}

static void apply_wqattrs_commit(apply_wqattrs_ctx *ctx)
{
	workqueue_struct *wq = ctx->wq;
	mutex_guard g(&wq->mutex);
	copy_workqueue_attrs(wq->unbound_attrs, ctx->attrs);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		ctx->pwq_tbl[cpu] = install_unbound_pwq(wq, (int)cpu, ctx->pwq_tbl[cpu]);
	link_pwq(ctx->dfl_pwq);
	pool_workqueue *old = wq->dfl_pwq;
	wq->dfl_pwq = ctx->dfl_pwq;
	ctx->dfl_pwq = old;
}

// Pool mutex held (and the CPU hot-plug read lock).
static int apply_workqueue_attrs_locked(workqueue_struct *wq, const workqueue_attrs *attrs)
{
	if (WARN_ON(!(wq->flags & WQ_UNBOUND)))
		return -EINVAL;
	if (!list_empty(&wq->pwqs)) {
		if (WARN_ON(wq->flags & __WQ_ORDERED_EXPLICIT))
			return -EINVAL;
		wq->flags &= ~__WQ_ORDERED;
	}
	apply_wqattrs_ctx *ctx = apply_wqattrs_prepare(wq, attrs, wq_unbound_cpumask);
	if (IS_ERR(ctx))
		return (int)PTR_ERR(ctx);
	apply_wqattrs_commit(ctx);
	apply_wqattrs_cleanup(ctx, true);
	return 0;
}

int apply_workqueue_attrs(workqueue_struct *wq, const workqueue_attrs *attrs)
{
	mutex_guard g(&wq_pool_mutex);
	return apply_workqueue_attrs_locked(wq, attrs);
}

// Rebuilds every unbound, non-ordered workqueue within a new unbound mask:
// all are prepared first, and only when every preparation succeeded are
// they committed. Pool mutex held.
static int workqueue_apply_unbound_cpumask(unsigned long unbound_cpumask)
{
	LIST_HEAD(ctxs);
	int ret = 0;
	workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list) {
		if (!(wq->flags & WQ_UNBOUND) || (wq->flags & __WQ_DESTROYING) || wq->unbound_attrs->ordered)
			continue;
		apply_wqattrs_ctx *ctx = apply_wqattrs_prepare(wq, wq->unbound_attrs, unbound_cpumask);
		if (IS_ERR(ctx)) {
			ret = (int)PTR_ERR(ctx);
			break;
		}
		list_add_tail(&ctx->list, &ctxs);
	}
	apply_wqattrs_ctx *ctx, *n;
	list_for_each_entry_safe(ctx, n, &ctxs, list) {
		if (!ret)
			apply_wqattrs_commit(ctx);
		apply_wqattrs_cleanup(ctx, !ret);
	}
	if (!ret) {
		mutex_guard g(&wq_pool_attach_mutex);
		wq_unbound_cpumask = unbound_cpumask;
	}
	return ret;
}

int workqueue_set_unbound_cpumask(const cpumask *mask)
{
	unsigned long bits = mask->bits[0] & cpu_possible_bits;
	if (!bits)
		return -EINVAL;
	int ret = 0;
	cpus_read_lock();
	{
		mutex_guard g(&wq_pool_mutex);
		if (bits != wq_unbound_cpumask)
			ret = workqueue_apply_unbound_cpumask(bits);
	}
	cpus_read_unlock();
	return ret;
}

// /sys/devices/virtual/workqueue/cpumask (mode 0644): the unbound CPU mask.
ssize_t wq_unbound_cpumask_show(char *buf)
{
	mutex_guard g(&wq_pool_mutex);
	return snprintf(buf, PAGE_SIZE, "%*pb\n", (int)nr_cpu_ids, &wq_unbound_cpumask);
}

ssize_t wq_unbound_cpumask_store(const char *buf, size_t count)
{
	cpumask mask = {{0}};
	int ret = bitmap_parse(buf, (unsigned int)count, mask.bits, NR_CPUS);
	if (!ret)
		ret = workqueue_set_unbound_cpumask(&mask);
	return ret ? ret : (ssize_t)count;
}

static ssize_t cpumask_attr_show(device *, device_attribute *, char *buf) { return wq_unbound_cpumask_show(buf); }

static ssize_t cpumask_attr_store(device *, device_attribute *, const char *buf, size_t count)
{
	return wq_unbound_cpumask_store(buf, count);
}

static device_attribute wq_sysfs_cpumask_attr = DEVICE_ATTR_INIT(cpumask, 0644, cpumask_attr_show, cpumask_attr_store);
static attribute *wq_sysfs_cpumask_attrs[] = {&wq_sysfs_cpumask_attr.attr, nullptr};
static const attribute_group wq_sysfs_cpumask_group = {.attrs = wq_sysfs_cpumask_attrs};
static const attribute_group *wq_sysfs_cpumask_groups[] = {&wq_sysfs_cpumask_group, nullptr};

static const bus_type wq_subsys = {
	.name = "workqueue",
};

// The virtual bus "workqueue" whose root device holds "cpumask".
static int __init wq_sysfs_init(void)
{
	return subsys_virtual_register(&wq_subsys, wq_sysfs_cpumask_groups);
}
core_initcall(wq_sysfs_init);

// Gives cpu of an unbound workqueue the pool-workqueue its pod calls for
// now that hotplug_cpu comes up or goes down.
static void wq_update_pod(workqueue_struct *wq, int cpu, int hotplug_cpu, bool online)
{
	if (!(wq->flags & WQ_UNBOUND) || wq->unbound_attrs->ordered)
		return;
	workqueue_attrs *target = wq_update_pod_attrs_buf;
	copy_workqueue_attrs(target, wq->unbound_attrs);
	wqattrs_actualize_cpumask(target, wq_unbound_cpumask);
	wq_calc_pod_cpumask(target, cpu, online ? -1 : hotplug_cpu);
	if (wqattrs_equal(target, wq->cpu_pwq[cpu]->pool->attrs))
		return;
	pool_workqueue *old;
	pool_workqueue *pwq = alloc_unbound_pwq(wq, target);
	if (pwq) {
		mutex_guard g(&wq->mutex);
		old = install_unbound_pwq(wq, cpu, pwq);
	} else {
		pr_warn("workqueue: allocation failed while updating CPU pod affinity of \"%s\"\n", wq->name);
		mutex_guard g(&wq->mutex);
		{
			spin_lock_irqsave_guard pg(&wq->dfl_pwq->pool->lock);
			get_pwq(wq->dfl_pwq);
		}
		old = install_unbound_pwq(wq, cpu, wq->dfl_pwq);
	}
	put_pwq_unlocked(old);
}

// A scope name from its table: the first name the input begins with,
// compared without case over the name's length (so a trailing newline or
// other suffix does not matter).
static int parse_affn_scope(const char *val)
{
	for (int i = 0; i < WQ_AFFN_NR_TYPES; i++)
		if (!strncasecmp(val, wq_affn_names[i], strlen(wq_affn_names[i])))
			return i;
	return -EINVAL;
}

static int wq_affn_dfl_set(const char *val, const kernel_param *kp)
{
	if (!val)
		return -EINVAL;
	int affn = parse_affn_scope(val);
	if (affn < 0)
		return affn;
	if (affn == WQ_AFFN_DFL)
		return -EINVAL;
	// From the command line, before any workqueue exists, the value is
	// all there is to set.
	if (!wq_update_pod_attrs_buf) {
		wq_affn_dfl = affn;
		return 0;
	}
	cpus_read_lock();
	{
		mutex_guard g(&wq_pool_mutex);
		wq_affn_dfl = affn;
		workqueue_struct *wq;
		list_for_each_entry(wq, &workqueues, list) {
			unsigned int cpu;
			for_each_online_cpu(cpu)
				wq_update_pod(wq, (int)cpu, (int)cpu, true);
		}
	}
	cpus_read_unlock();
	return 0;
}

static int wq_affn_dfl_get(char *buffer, const kernel_param *kp)
{
	return sprintf(buffer, "%s\n", wq_affn_names[wq_affn_dfl]);
}

static const kernel_param_ops_table wq_affn_dfl_ops = {
	.flags = 0,
	.set = wq_affn_dfl_set,
	.get = wq_affn_dfl_get,
	.free = nullptr,
};

module_param_cb(default_affinity_scope, &wq_affn_dfl_ops, nullptr, 0644);

// Groups the possible processors into pods: a processor joins the pod of
// the first lower one it shares one with, else starts its own.
static void init_pod_type(wq_pod_type *pt, bool (*cpus_share_pod)(int, int))
{
	pt->nr_pods = 0;
	unsigned int cur, pre;
	for_each_possible_cpu(cur) {
		for_each_possible_cpu(pre) {
			if (pre >= cur) {
				pt->cpu_pod[cur] = pt->nr_pods++;
				break;
			}
			if (cpus_share_pod((int)cur, (int)pre)) {
				pt->cpu_pod[cur] = pt->cpu_pod[pre];
				break;
			}
		}
	}
	for (int pod = 0; pod < pt->nr_pods; pod++) {
		pt->pod_cpus[pod] = 0;
		pt->pod_node[pod] = 0;
	}
	for_each_possible_cpu(cur)
		pt->pod_cpus[pt->cpu_pod[cur]] |= 1ul << cur;
}

static bool cpus_dont_share(int cpu0, int cpu1)
{
	return false;
}

static bool cpus_share_smt(int cpu0, int cpu1)
{
	return (topology_sibling_cpumask((unsigned int)cpu0)->bits[0] >> cpu1) & 1;
}

static bool cpus_share_numa(int cpu0, int cpu1)
{
	return cpu_to_node((unsigned int)cpu0) == cpu_to_node((unsigned int)cpu1);
}

static bool cpus_share_llc(int cpu0, int cpu1)
{
	return cpus_share_cache(cpu0, cpu1);
}

void __init workqueue_init_topology(void)
{
	init_pod_type(&wq_pod_types[WQ_AFFN_CPU], cpus_dont_share);
	init_pod_type(&wq_pod_types[WQ_AFFN_SMT], cpus_share_smt);
	init_pod_type(&wq_pod_types[WQ_AFFN_CACHE], cpus_share_llc);
	init_pod_type(&wq_pod_types[WQ_AFFN_NUMA], cpus_share_numa);
	cpus_read_lock();
	{
		mutex_guard g(&wq_pool_mutex);
		workqueue_struct *wq;
		list_for_each_entry(wq, &workqueues, list) {
			unsigned int cpu;
			for_each_online_cpu(cpu)
				wq_update_pod(wq, (int)cpu, (int)cpu, true);
		}
	}
	cpus_read_unlock();
}

// The pod of cpu under wq's scope, as a mask.
static unsigned long wq_pod_cpus_of(workqueue_struct *wq, unsigned int cpu)
{
	const wq_pod_type *pt = wqattrs_pod_type(wq->unbound_attrs);
	return pt->pod_cpus[pt->cpu_pod[cpu]];
}

static int alloc_and_link_pwqs(workqueue_struct *wq)
{
	bool highpri = wq->flags & WQ_HIGHPRI;
	if (!(wq->flags & WQ_UNBOUND)) {
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			worker_pool *pool = &cpu_worker_pools[cpu][highpri];
			auto *pwq = (pool_workqueue *)kmem_cache_alloc(pwq_cache, GFP_KERNEL);
			if (!pwq)
				return -ENOMEM;
			init_pwq(pwq, wq, pool);
			wq->cpu_pwq[cpu] = pwq;
			mutex_lock(&wq->mutex);
			link_pwq(pwq);
			mutex_unlock(&wq->mutex);
		}
		return 0;
	}
	int ret;
	{
		cpus_read_lock();
		mutex_guard g(&wq_pool_mutex);
		if (wq->flags & __WQ_ORDERED) {
			ret = apply_workqueue_attrs_locked(wq, ordered_wq_attrs[highpri]);
			// An ordered workqueue has exactly its default pool-workqueue.
			WARN(!ret && (wq->pwqs.next != &wq->dfl_pwq->pwqs_node ||
				      wq->pwqs.prev != &wq->dfl_pwq->pwqs_node),
			     "ordering guarantee broken for workqueue %s\n", wq->name);
		} else {
			ret = apply_workqueue_attrs_locked(wq, unbound_std_wq_attrs[highpri]);
		}
	}
	cpus_read_unlock();
	return ret;
}

static int wq_clamp_max_active(int max_active, const char *name)
{
	if (max_active < 1 || max_active > WQ_MAX_ACTIVE)
		pr_warn("workqueue: max_active %d requested for %s is out of range, clamping between %d and %d\n",
			max_active, name, 1, WQ_MAX_ACTIVE);
	return max_active < 1 ? 1 : max_active > WQ_MAX_ACTIVE ? WQ_MAX_ACTIVE : max_active;
}

// Frees a workqueue that never got into the global list: nothing was
// queued on its pool-workqueues yet.
static void free_unlisted_wq(workqueue_struct *wq)
{
	if (wq->rescuer)
		kthread_stop(wq->rescuer->task);
	{
		mutex_guard g(&wq_pool_mutex);
		for (auto *pwq : wq->cpu_pwq)
			free_unused_pwq(pwq);
		free_unused_pwq(wq->dfl_pwq);
	}
	kfree(wq->unbound_attrs);
	kfree(wq->rescuer);
	kfree(wq);
}

workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...)
{
	if ((flags & WQ_POWER_EFFICIENT) && wq_power_efficient)
		flags |= WQ_UNBOUND;
	if ((flags & WQ_UNBOUND) && max_active == 1)
		flags |= __WQ_ORDERED;
	auto *wq = (workqueue_struct *)kzalloc(sizeof(workqueue_struct), GFP_KERNEL);
	if (!wq)
		return nullptr;
	if (flags & WQ_UNBOUND) {
		wq->unbound_attrs = alloc_workqueue_attrs();
		if (!wq->unbound_attrs) {
			kfree(wq);
			return nullptr;
		}
	}
	va_list args;
	va_start(args, max_active);
	vsnprintf(wq->name, sizeof(wq->name), fmt, args);
	va_end(args);

	if (!max_active)
		max_active = WQ_DFL_ACTIVE;
	max_active = wq_clamp_max_active(max_active, wq->name);

	wq->flags = flags;
	wq->saved_max_active = max_active;
	mutex_init(&wq->mutex);
	atomic_set(&wq->nr_pwqs_to_flush, 0);
	INIT_LIST_HEAD(&wq->pwqs);
	INIT_LIST_HEAD(&wq->flusher_queue);
	INIT_LIST_HEAD(&wq->flusher_overflow);
	INIT_LIST_HEAD(&wq->maydays);
	INIT_LIST_HEAD(&wq->list);

	if (alloc_and_link_pwqs(wq) || (wq_online && init_rescuer(wq))) {
		free_unlisted_wq(wq);
		return nullptr;
	}
	// stand-in(kernel): the bus device of WQ_SYSFS workqueues, whose
	// per_cpu, max_active and unbound-attribute files have no show and
	// store functions yet.

	mutex_lock(&wq_pool_mutex);
	mutex_lock(&wq->mutex);
	pool_workqueue *pwq;
	list_for_each_entry(pwq, &wq->pwqs, pwqs_node)
		pwq_adjust_max_active(pwq);
	mutex_unlock(&wq->mutex);
	list_add_tail_rcu(&wq->list, &workqueues);
	mutex_unlock(&wq_pool_mutex);
	return wq;
}

static bool pwq_busy(pool_workqueue *pwq)
{
	for (int i = 0; i < WORK_NR_COLORS; i++)
		if (pwq->nr_in_flight[i])
			return true;
	// The default one is also referenced by the processors that use it.
	if (pwq != pwq->wq->dfl_pwq && pwq->refcnt > 1)
		return true;
	return pwq->nr_active || !list_empty(&pwq->inactive_works);
}

void destroy_workqueue(workqueue_struct *wq)
{
	mutex_lock(&wq->mutex);
	wq->flags |= __WQ_DESTROYING;
	mutex_unlock(&wq->mutex);
	drain_workqueue(wq);

	if (wq->rescuer) {
		worker *rescuer = wq->rescuer;
		spin_lock_irq(&wq_mayday_lock);
		wq->rescuer = nullptr;
		spin_unlock_irq(&wq_mayday_lock);
		kthread_stop(rescuer->task);
		kfree(rescuer);
	}

	mutex_lock(&wq_pool_mutex);
	mutex_lock(&wq->mutex);
	pool_workqueue *pwq;
	list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
		bool busy;
		spin_lock_irq(&pwq->pool->lock);
		busy = pwq_busy(pwq);
		spin_unlock_irq(&pwq->pool->lock);
		if (busy) {
			mutex_unlock(&wq->mutex);
			mutex_unlock(&wq_pool_mutex);
			WARN_ON(1);
			pr_warn("%s: %s has the following busy pwq\n", "destroy_workqueue", wq->name);
			{
				spin_lock_irqsave_guard g(&pwq->pool->lock);
				show_pwq(pwq);
			}
			show_one_workqueue(wq);
			return;
		}
	}
	mutex_unlock(&wq->mutex);
	list_del_rcu(&wq->list);
	mutex_unlock(&wq_pool_mutex);

	// The last reference released frees the workqueue.
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		pool_workqueue *pwq = wq->cpu_pwq[cpu];
		wq->cpu_pwq[cpu] = nullptr;
		put_pwq_unlocked(pwq);
	}
	pool_workqueue *dfl = wq->dfl_pwq;
	wq->dfl_pwq = nullptr;
	put_pwq_unlocked(dfl);
}

void workqueue_set_max_active(workqueue_struct *wq, int max_active)
{
	if (WARN_ON(wq->flags & __WQ_ORDERED_EXPLICIT))
		return;
	max_active = wq_clamp_max_active(max_active, wq->name);
	mutex_lock(&wq->mutex);
	wq->flags &= ~__WQ_ORDERED;
	wq->saved_max_active = max_active;
	pool_workqueue *pwq;
	list_for_each_entry(pwq, &wq->pwqs, pwqs_node)
		pwq_adjust_max_active(pwq);
	mutex_unlock(&wq->mutex);
}

// --- CPU hot-plug --------------------------------------------------------------------------

// Sets the processors a worker may run on; a worker running elsewhere is
// moved at once, so a rescuer goes on with its pool's items on the pool's CPUs.
static void wq_set_allowed_cpus(task_struct *p, unsigned long mask)
{
	WARN_ON_ONCE(set_cpus_allowed_ptr(p, &mask) < 0);
}

int workqueue_prepare_cpu(unsigned int cpu)
{
	for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
		worker_pool *pool = &cpu_worker_pools[cpu][i];
		if (pool->nr_workers)
			continue;
		if (!create_worker(pool))
			return -ENOMEM;
	}
	return 0;
}

// The CPU's pools are bound again: their workers run only there and count
// for concurrency management once they next clear their flags.
static void rebind_workers(worker_pool *pool)
{
	worker *w;
	list_for_each_entry(w, &pool->workers, node) {
		kthread_set_per_cpu(w->task, pool->cpu);
		wq_set_allowed_cpus(w->task, pool_allowed_cpus(pool));
	}
	spin_lock_irq(&pool->lock);
	pool->flags &= ~POOL_DISASSOCIATED;
	list_for_each_entry(w, &pool->workers, node) {
		unsigned int worker_flags = w->flags;
		WARN_ON_ONCE(!(worker_flags & WORKER_UNBOUND));
		worker_flags |= WORKER_REBOUND;
		worker_flags &= ~WORKER_UNBOUND;
		WRITE_ONCE(w->flags, worker_flags);
	}
	spin_unlock_irq(&pool->lock);
}

int workqueue_online_cpu(unsigned int cpu)
{
	mutex_guard g(&wq_pool_mutex);
	{
		mutex_guard ga(&wq_pool_attach_mutex);
		for (int i = 0; i < NR_STD_WORKER_POOLS; i++)
			rebind_workers(&cpu_worker_pools[cpu][i]);
		// Unbound workers may now use the processor too.
		for (auto &bucket : unbound_pool_hash)
			for (hlist_node *n = bucket.first; n; n = n->next) {
				worker_pool *pool = container_of(n, worker_pool, hash_node);
				if (!((pool->attrs->cpumask.bits[0] >> cpu) & 1))
					continue;
				worker *w;
				list_for_each_entry(w, &pool->workers, node)
					wq_set_allowed_cpus(w->task, pool->attrs->cpumask.bits[0] & cpu_online_bits);
			}
	}
	workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list) {
		if (!(wq->flags & WQ_UNBOUND))
			continue;
		unsigned int tcpu;
		for_each_cpu_in_bits(tcpu, wq_pod_cpus_of(wq, cpu))
			wq_update_pod(wq, (int)tcpu, (int)cpu, true);
	}
	return 0;
}

// On the CPU going down: its pools lose their association, their workers
// may run anywhere and concurrency management stops for them.
int workqueue_offline_cpu(unsigned int cpu)
{
	if (WARN_ON((int)cpu != (int)smp_processor_id()))
		return -1;
	mutex_lock(&wq_pool_attach_mutex);
	for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
		worker_pool *pool = &cpu_worker_pools[cpu][i];
		worker *w;
		spin_lock_irq(&pool->lock);
		list_for_each_entry(w, &pool->workers, node)
			w->flags |= WORKER_UNBOUND;
		pool->flags |= POOL_DISASSOCIATED;
		pool->nr_running = 0;
		kick_pool(pool);
		spin_unlock_irq(&pool->lock);
		list_for_each_entry(w, &pool->workers, node)
			unbind_worker(w);
	}
	mutex_unlock(&wq_pool_attach_mutex);
	{
		mutex_guard g(&wq_pool_mutex);
		workqueue_struct *wq;
		list_for_each_entry(wq, &workqueues, list) {
			if (!(wq->flags & WQ_UNBOUND))
				continue;
			unsigned int tcpu;
			for_each_cpu_in_bits(tcpu, wq_pod_cpus_of(wq, cpu))
				wq_update_pod(wq, (int)tcpu, (int)cpu, false);
		}
	}
	return 0;
}

// --- Start-up ------------------------------------------------------------------------------

static int init_worker_pool(worker_pool *pool)
{
	spin_lock_init(&pool->lock);
	pool->id = -1;
	pool->cpu = -1;
	pool->node = NUMA_NO_NODE;
	pool->flags |= POOL_DISASSOCIATED;
	pool->watchdog_ts = jiffies;
	INIT_LIST_HEAD(&pool->worklist);
	INIT_LIST_HEAD(&pool->idle_list);
	for (auto &h : pool->busy_hash)
		h.first = nullptr;
	timer_setup(&pool->idle_timer, idle_worker_timeout, TIMER_FLAG_DEFERRABLE);
	timer_setup(&pool->mayday_timer, pool_mayday_timeout, 0);
	INIT_WORK(&pool->idle_cull_work, idle_cull_fn);
	INIT_LIST_HEAD(&pool->workers);
	INIT_LIST_HEAD(&pool->dying_workers);
	ida_init(&pool->worker_ida);
	pool->refcnt = 1;
	pool->attrs = (workqueue_attrs *)kzalloc(sizeof(workqueue_attrs), GFP_KERNEL);
	if (!pool->attrs)
		return -ENOMEM;
	pool->attrs->cpumask = cpumask_of_bits(cpu_possible_bits);
	pool->attrs->affn_scope = 6;
	pool->attrs->ordered = false;
	return 0;
}

static int worker_pool_assign_id(worker_pool *pool)
{
	int ret = idr_alloc(&worker_pool_idr, pool, 0, (int)WORK_OFFQ_POOL_NONE, GFP_KERNEL);
	if (ret >= 0) {
		pool->id = ret;
		return 0;
	}
	return ret;
}

// "workqueue.unbound_cpus=": a CPU list; empty when not given or not valid.
static unsigned long wq_cmdline_cpumask __initdata;

static int __init workqueue_unbound_cpus_setup(char *str)
{
	if (bitmap_parselist(str, &wq_cmdline_cpumask, NR_CPUS) < 0) {
		wq_cmdline_cpumask = 0;
		pr_warn("workqueue.unbound_cpus: incorrect CPU range, using default\n");
	}
	return 0;
}
__setup("workqueue.unbound_cpus=", workqueue_unbound_cpus_setup);

static void __init restrict_unbound_cpumask(const char *name, unsigned long mask)
{
	if (!(wq_unbound_cpumask & mask)) {
		pr_warn("workqueue: Restricting unbound_cpumask (%*pb) with %s (%*pb) leaves no CPU, ignoring\n",
			(int)nr_cpu_ids, &wq_unbound_cpumask, name, (int)nr_cpu_ids, &mask);
		return;
	}
	wq_unbound_cpumask &= mask;
}

void __init workqueue_init_early(void)
{
	wq_unbound_cpumask = cpu_possible_bits;
	// stand-in(kernel/sched): the housekeeping masks of isolated CPUs;
	// every CPU does housekeeping, so restricting by them changes nothing.
	restrict_unbound_cpumask("HK_TYPE_WQ", cpu_possible_bits);
	restrict_unbound_cpumask("HK_TYPE_DOMAIN", cpu_possible_bits);
	if (wq_cmdline_cpumask)
		restrict_unbound_cpumask("workqueue.unbound_cpus", wq_cmdline_cpumask);
	idr_init(&worker_pool_idr);
	pwq_cache = kmem_cache_create("pool_workqueue", sizeof(pool_workqueue), 1 << WORK_STRUCT_FLAG_BITS,
				      SLAB_PANIC, nullptr);
	mutex_lock(&wq_pool_mutex);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
			worker_pool *pool = &cpu_worker_pools[cpu][i];
			BUG_ON(init_worker_pool(pool));
			pool->cpu = (int)cpu;
			pool->attrs->cpumask = cpumask_of_bits(1ul << cpu);
			pool->attrs->__pod_cpumask = pool->attrs->cpumask;
			pool->attrs->nice = std_nice[i];
			pool->attrs->affn_strict = true;
			pool->node = cpu_to_node(cpu);
			BUG_ON(worker_pool_assign_id(pool));
		}
	}
	mutex_unlock(&wq_pool_mutex);
	for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
		unbound_std_wq_attrs[i] = alloc_workqueue_attrs();
		ordered_wq_attrs[i] = alloc_workqueue_attrs();
		BUG_ON(!unbound_std_wq_attrs[i] || !ordered_wq_attrs[i]);
		unbound_std_wq_attrs[i]->nice = std_nice[i];
		ordered_wq_attrs[i]->nice = std_nice[i];
		ordered_wq_attrs[i]->ordered = true;
	}
	wq_update_pod_attrs_buf = alloc_workqueue_attrs();
	BUG_ON(!wq_update_pod_attrs_buf);
	// Until the topology is known, every scope falls back to one pod of
	// all processors.
	wq_pod_type *pt = &wq_pod_types[WQ_AFFN_SYSTEM];
	pt->nr_pods = 1;
	pt->pod_cpus[0] = cpu_possible_bits;
	pt->pod_node[0] = NUMA_NO_NODE;
	for (int c = 0; c < NR_CPUS; c++)
		pt->cpu_pod[c] = 0;

	system_wq = alloc_workqueue("events", 0, 0);
	system_percpu_wq = alloc_workqueue("events", 0, 0);
	system_highpri_wq = alloc_workqueue("events_highpri", WQ_HIGHPRI, 0);
	system_long_wq = alloc_workqueue("events_long", 0, 0);
	system_unbound_wq = alloc_workqueue("events_unbound", WQ_UNBOUND, WQ_MAX_ACTIVE);
	system_dfl_wq = alloc_workqueue("events_unbound", WQ_UNBOUND, WQ_MAX_ACTIVE);
	system_freezable_wq = alloc_workqueue("events_freezable", WQ_FREEZABLE, 0);
	system_power_efficient_wq = alloc_workqueue("events_power_efficient", WQ_POWER_EFFICIENT, 0);
	system_freezable_power_efficient_wq =
		alloc_workqueue("events_freezable_power_efficient", WQ_FREEZABLE | WQ_POWER_EFFICIENT, 0);
	BUG_ON(!system_wq || !system_percpu_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq ||
	       !system_dfl_wq || !system_freezable_wq || !system_power_efficient_wq ||
	       !system_freezable_power_efficient_wq);
}

static void wq_cpu_intensive_thresh_init(void)
{
	if (wq_cpu_intensive_thresh_us != 0xffffffffu)
		return;
	unsigned long bogo = loops_per_jiffy / 500000 * 100;
	unsigned long thresh = 10000;
	if (bogo < 4000) {
		unsigned long t = 40000000 / (bogo ? bogo : 1);
		thresh = t < 1000000 ? t : 1000000;
	}
	wq_cpu_intensive_thresh_us = (unsigned int)thresh;
}

void __init workqueue_init(void)
{
	wq_cpu_intensive_thresh_init();
	pwq_release_worker = kthread_create_worker(0, "pool_workqueue_release");
	BUG_ON(IS_ERR(pwq_release_worker));

	mutex_lock(&wq_pool_mutex);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		for (int i = 0; i < NR_STD_WORKER_POOLS; i++)
			cpu_worker_pools[cpu][i].node = cpu_to_node(cpu);
	workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list)
		WARN(init_rescuer(wq), "workqueue: failed to create early rescuer for %s", wq->name);
	mutex_unlock(&wq_pool_mutex);

	for_each_online_cpu(cpu) {
		for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
			worker_pool *pool = &cpu_worker_pools[cpu][i];
			pool->flags &= ~POOL_DISASSOCIATED;
			BUG_ON(!create_worker(pool));
		}
	}
	for (auto &bucket : unbound_pool_hash)
		for (hlist_node *n = bucket.first; n; n = n->next)
			BUG_ON(!create_worker(container_of(n, worker_pool, hash_node)));
	wq_online = true;
	// Processors that come up later get their pools' first workers and
	// their association from these states.
	BUG_ON(cpuhp_setup_state_nocalls(CPUHP_WORKQUEUE_PREP, "workqueue:prepare", workqueue_prepare_cpu, nullptr));
	BUG_ON(cpuhp_setup_state_nocalls(CPUHP_AP_WORKQUEUE_ONLINE, "workqueue:online", workqueue_online_cpu,
					 workqueue_offline_cpu));
}
