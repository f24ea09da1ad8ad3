// Tasks-trace RCU ("RCU Tasks Trace"): readers mark themselves in their
// task, so they may sleep, and a grace period waits for tasks rather than
// processors. One kernel thread runs the grace periods over per-CPU
// callback queues (CPU 0's alone until the lock is contended); a grace
// period collects the tasks running on every CPU and those switched out
// inside a reader as holdouts, and scans them until each is seen outside
// a reader or has promised to report at its unlock.
#include <omvek/rcupdate_trace.h>
#include <omvek/rcutree.h>
#include <omvek/atomic.h>
#include <omvek/bitops.h>
#include <omvek/bug.h>
#include <omvek/completion.h>
#include <omvek/cpu.h>
#include <omvek/cpumask.h>
#include <omvek/err.h>
#include <omvek/init.h>
#include <omvek/irq_work.h>
#include <omvek/irqflags.h>
#include <omvek/jiffies.h>
#include <omvek/kernel.h>
#include <omvek/kthread.h>
#include <omvek/moduleparam.h>
#include <omvek/mutex.h>
#include <omvek/percpu.h>
#include <omvek/preempt.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/smp.h>
#include <omvek/spinlock.h>
#include <omvek/sprintf.h>
#include <omvek/timer.h>
#include <omvek/wait.h>
#include <omvek/workqueue.h>
#include <asm/stacktrace.h>
#include "../sched/sched.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcupdate."

int rcu_task_ipi_delay;
module_param(rcu_task_ipi_delay, int, 0644);
int rcu_task_stall_timeout = 10 * 60 * HZ;
module_param(rcu_task_stall_timeout, int, 0644);
int rcu_task_stall_info = 10 * HZ;
module_param(rcu_task_stall_info, int, 0644);
static int rcu_task_stall_info_mult = 3;
module_param(rcu_task_stall_info_mult, int, 0444);
static int rcu_task_enqueue_lim = -1;
module_param(rcu_task_enqueue_lim, int, 0444);
int rcu_task_contend_lim = 100;
module_param(rcu_task_contend_lim, int, 0444);
int rcu_task_collapse_lim = 10;
module_param(rcu_task_collapse_lim, int, 0444);
int rcu_task_lazy_lim = 32;
module_param(rcu_task_lazy_lim, int, 0444);
static int rcu_tasks_trace_lazy_ms = -1;
module_param(rcu_tasks_trace_lazy_ms, int, 0444);

// Grace-period thread states, for the state dump.
enum : int {
	RTGS_INIT,
	RTGS_WAIT_WAIT_CBS,
	RTGS_WAIT_GP,
	RTGS_PRE_WAIT_GP,
	RTGS_SCAN_TASKLIST,
	RTGS_POST_SCAN_TASKLIST,
	RTGS_WAIT_SCAN_HOLDOUTS,
	RTGS_SCAN_HOLDOUTS,
	RTGS_POST_GP,
	RTGS_WAIT_READERS,
	RTGS_INVOKE_CBS,
	RTGS_WAIT_CBS,
};
static constexpr const char *rcu_tasks_gp_state_names[] = {
	"RTGS_INIT",	       "RTGS_WAIT_WAIT_CBS",	  "RTGS_WAIT_GP",	 "RTGS_PRE_WAIT_GP",
	"RTGS_SCAN_TASKLIST",  "RTGS_POST_SCAN_TASKLIST", "RTGS_WAIT_SCAN_HOLDOUTS", "RTGS_SCAN_HOLDOUTS",
	"RTGS_POST_GP",	       "RTGS_WAIT_READERS",	  "RTGS_INVOKE_CBS",	 "RTGS_WAIT_CBS",
};
static_assert(ARRAY_SIZE(rcu_tasks_gp_state_names) == RTGS_WAIT_CBS + 1);

struct rcu_tasks;

// One callback queue; the lock is taken with interrupts off.
struct rcu_tasks_percpu {
	rcu_segcblist callbacks;
	spinlock_t lock;
	unsigned long contention_jiffy;
	unsigned long lock_retries;
	timer_list laziness_timer;
	unsigned int urgent_gps;	// grace periods to run without laziness
	work_struct invoke_work;
	irq_work wake_irq_work;
	rcu_head barrier_cb;
	list_head blocked_tasks;	// tasks switched out inside a reader
	int cpu;
	rcu_tasks *owner;
};

struct rcu_tasks {
	waitqueue_head cb_waiter;
	spinlock_t queue_limits_lock;	// orders changes of the queuing limits
	mutex gp_mutex;
	int gp_phase;
	int gp_pause;
	int first_scan_wait;
	unsigned long state_jiffies;
	unsigned long gp_start;
	unsigned long gp_seq;
	unsigned long ipis_sent;
	unsigned long ipis_failed;
	task_struct *thread;
	unsigned long lazy_delay;
	void (*hook_wait_gp)(rcu_tasks *rtp);
	void (*hook_pre_gp)(list_head *hop);
	void (*hook_per_task)(task_struct *t, list_head *hop);
	void (*hook_post_scan)(list_head *hop);
	void (*hook_holdouts)(list_head *hop, bool needreport, bool *firstreport);
	void (*hook_post_gp)(list_head *hop);
	void (*hook_call)(rcu_head *rhp, rcu_callback_t func);
	rcu_tasks_percpu *percpu_queues[NR_CPUS];
	int enqueue_shift;
	int enqueue_queues;
	int dequeue_queues;
	unsigned long dequeue_shrink_cookie;
	mutex barrier_gate;
	atomic_t barrier_cpus_left;
	completion barrier_done;
	unsigned long barrier_gen;
	const char *name;
	const char *short_name;
};

static DEFINE_PER_CPU(rcu_tasks_percpu, rcu_tasks_trace_percpu);
// An inspection call is outstanding to this CPU.
static DEFINE_PER_CPU(bool, trc_ipi_pending);
static bool rcu_task_cb_adjust;
static int rcu_task_cpu_ids;
static unsigned long n_trc_holdouts;
static unsigned long n_heavy_reader_attempts, n_heavy_reader_updates, n_heavy_reader_ofl_updates;

static void rcu_tasks_wait_gp(rcu_tasks *rtp);
static void rcu_tasks_trace_pregp_step(list_head *hop);
static void rcu_tasks_trace_postscan(list_head *hop);
static void check_all_holdout_tasks_trace(list_head *hop, bool needreport, bool *firstreport);
static void rcu_tasks_trace_postgp(list_head *hop);

static rcu_tasks rcu_tasks_trace = {
	.cb_waiter = __WAIT_QUEUE_HEAD_INITIALIZER(rcu_tasks_trace.cb_waiter),
	.queue_limits_lock = __SPIN_LOCK_UNLOCKED(rcu_tasks_trace.queue_limits_lock),
	.gp_mutex = __MUTEX_INITIALIZER(rcu_tasks_trace.gp_mutex),
	.gp_phase = RTGS_INIT,
	.gp_pause = 0,
	.first_scan_wait = 0,
	.state_jiffies = 0,
	.gp_start = 0,
	.gp_seq = 0,
	.ipis_sent = 0,
	.ipis_failed = 0,
	.thread = nullptr,
	.lazy_delay = 0,
	.hook_wait_gp = rcu_tasks_wait_gp,
	.hook_pre_gp = rcu_tasks_trace_pregp_step,
	.hook_per_task = nullptr,
	.hook_post_scan = rcu_tasks_trace_postscan,
	.hook_holdouts = check_all_holdout_tasks_trace,
	.hook_post_gp = rcu_tasks_trace_postgp,
	.hook_call = call_rcu_tasks_trace,
	.percpu_queues = {},
	.enqueue_shift = 2,
	.enqueue_queues = 1,
	.dequeue_queues = 1,
	.dequeue_shrink_cookie = 0,
	.barrier_gate = __MUTEX_INITIALIZER(rcu_tasks_trace.barrier_gate),
	.barrier_cpus_left = ATOMIC_INIT(0),
	.barrier_done = {},
	.barrier_gen = (unsigned long)-50 << RCU_SEQ_CTR_SHIFT,
	.name = "RCU Tasks Trace",
	.short_name = "rcu_tasks_trace",
};

static void set_tasks_gp_state(rcu_tasks *rtp, int newstate)
{
	rtp->gp_phase = newstate;
	rtp->state_jiffies = jiffies;
}

static const char *tasks_gp_state_getname(rcu_tasks *rtp)
{
	const int i = READ_ONCE(rtp->gp_phase);
	if (i < 0 || i >= (int)ARRAY_SIZE(rcu_tasks_gp_state_names))
		return "???";
	return rcu_tasks_gp_state_names[i];
}

// --- Queues -----------------------------------------------------------------------

static void call_rcu_tasks_iw_wakeup(irq_work *iwp)
{
	rcu_tasks_percpu *rtpcp = container_of(iwp, rcu_tasks_percpu, wake_irq_work);
	wake_up(&rtpcp->owner->cb_waiter);
}

// The lazy timer: a queue that waited long enough asks for a grace period.
static void call_rcu_tasks_generic_timer(timer_list *tlp)
{
	rcu_tasks_percpu *rtpcp = container_of(tlp, rcu_tasks_percpu, laziness_timer);
	rcu_tasks *rtp = rtpcp->owner;
	bool needwake = false;
	unsigned long flags;
	spin_lock_irqsave(&rtpcp->lock, flags);
	if (!rcu_segcblist_empty(&rtpcp->callbacks) && rtp->lazy_delay) {
		if (!rtpcp->urgent_gps)
			rtpcp->urgent_gps = 1;
		needwake = true;
		(void)mod_timer(tlp, jiffies + rtp->lazy_delay);
	}
	spin_unlock_irqrestore(&rtpcp->lock, flags);
	if (needwake)
		wake_up(&rtp->cb_waiter);
}

static void call_rcu_tasks_generic(rcu_head *rhp, rcu_callback_t func, rcu_tasks *rtp)
{
	bool havekthread = smp_load_acquire(&rtp->thread) != nullptr;
	bool needadjust = false, needwake;
	unsigned long flags;
	rhp->next = nullptr;
	rhp->func = func;
	local_irq_save(flags);
	const int ideal_cpu = (int)smp_processor_id() >> READ_ONCE(rtp->enqueue_shift);
	int chosen_cpu = ideal_cpu;
	while (chosen_cpu < (int)nr_cpu_ids && !cpu_possible((unsigned int)chosen_cpu))
		chosen_cpu++;
	if (chosen_cpu >= (int)nr_cpu_ids)
		chosen_cpu = 0;
	rcu_tasks_percpu *rtpcp = rtp->percpu_queues[chosen_cpu];
	if (!spin_trylock(&rtpcp->lock)) {
		spin_lock(&rtpcp->lock);
		const unsigned long j = jiffies;
		if (rtpcp->contention_jiffy != j) {
			rtpcp->contention_jiffy = j;
			rtpcp->lock_retries = 0;
		}
		if (rcu_task_cb_adjust && ++rtpcp->lock_retries > (unsigned long)rcu_task_contend_lim &&
		    READ_ONCE(rtp->enqueue_queues) < rcu_task_cpu_ids)
			needadjust = true;
	}
	if (WARN_ON_ONCE(!rcu_segcblist_is_enabled(&rtpcp->callbacks)))
		rcu_segcblist_init(&rtpcp->callbacks);
	needwake = func == wakeme_after_rcu || rcu_segcblist_n_cbs(&rtpcp->callbacks) == rcu_task_lazy_lim;
	if (havekthread && !needwake && !timer_pending(&rtpcp->laziness_timer)) {
		if (rtp->lazy_delay)
			(void)mod_timer(&rtpcp->laziness_timer, jiffies + rtp->lazy_delay);
		else
			needwake = rcu_segcblist_empty(&rtpcp->callbacks);
	}
	if (needwake)
		rtpcp->urgent_gps = 3;
	rcu_segcblist_enqueue(&rtpcp->callbacks, rhp);
	spin_unlock(&rtpcp->lock);
	local_irq_restore(flags);
	if (unlikely(needadjust)) {
		spin_lock_irqsave(&rtp->queue_limits_lock, flags);
		if (rtp->enqueue_queues != rcu_task_cpu_ids) {
			WRITE_ONCE(rtp->enqueue_shift, 0);
			WRITE_ONCE(rtp->dequeue_queues, rcu_task_cpu_ids);
			smp_store_release(&rtp->enqueue_queues, rcu_task_cpu_ids);
			pr_info("Switching %s to per-CPU callback queuing.\n", rtp->name);
		}
		spin_unlock_irqrestore(&rtp->queue_limits_lock, flags);
	}
	if (needwake && havekthread)
		(void)irq_work_queue(&rtpcp->wake_irq_work);
}

static void rcu_barrier_tasks_generic_cb(rcu_head *rhp)
{
	rcu_tasks_percpu *rtpcp = container_of(rhp, rcu_tasks_percpu, barrier_cb);
	rcu_tasks *rtp = rtpcp->owner;
	if (atomic_dec_and_test(&rtp->barrier_cpus_left))
		complete(&rtp->barrier_done);
}

static void rcu_barrier_tasks_generic(rcu_tasks *rtp)
{
	const unsigned long s = rcu_seq_snap(&rtp->barrier_gen);
	mutex_lock(&rtp->barrier_gate);
	if (rcu_seq_done(&rtp->barrier_gen, s)) {
		smp_mb();
		mutex_unlock(&rtp->barrier_gate);
		return;
	}
	rcu_seq_start(&rtp->barrier_gen);
	init_completion(&rtp->barrier_done);
	atomic_set(&rtp->barrier_cpus_left, 2);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		if ((int)cpu >= smp_load_acquire(&rtp->dequeue_queues))
			break;
		rcu_tasks_percpu *rtpcp = rtp->percpu_queues[cpu];
		rtpcp->barrier_cb.func = rcu_barrier_tasks_generic_cb;
		unsigned long flags;
		spin_lock_irqsave(&rtpcp->lock, flags);
		if (rcu_segcblist_entrain(&rtpcp->callbacks, &rtpcp->barrier_cb))
			atomic_inc(&rtp->barrier_cpus_left);
		spin_unlock_irqrestore(&rtpcp->lock, flags);
	}
	if (atomic_sub_return(2, &rtp->barrier_cpus_left) == 0)
		complete(&rtp->barrier_done);
	wait_for_completion(&rtp->barrier_done);
	rcu_seq_end(&rtp->barrier_gen);
	mutex_unlock(&rtp->barrier_gate);
}

// Advances every queue in use; bit 1 of the result asks for a grace
// period, bit 0 for callback invocation. Also shrinks the queuing back to
// CPU 0 once the load is light.
static int rcu_tasks_need_gpcb(rcu_tasks *rtp)
{
	bool gpdone = poll_state_synchronize_rcu(rtp->dequeue_shrink_cookie);
	long ncbs = 0, ncbsnz = 0;
	int needgpcb = 0;
	const int dequeue_limit = smp_load_acquire(&rtp->dequeue_queues);
	for (int cpu = 0; cpu < dequeue_limit; cpu++) {
		if (!cpu_possible((unsigned int)cpu))
			continue;
		rcu_tasks_percpu *rtpcp = rtp->percpu_queues[cpu];
		if (!rcu_segcblist_n_cbs(&rtpcp->callbacks))
			continue;
		unsigned long flags;
		spin_lock_irqsave(&rtpcp->lock, flags);
		long n = rcu_segcblist_n_cbs(&rtpcp->callbacks);
		if (n) {
			ncbs += n;
			if (cpu > 0)
				ncbsnz += n;
		}
		rcu_segcblist_advance(&rtpcp->callbacks, READ_ONCE(rtp->gp_seq));
		(void)rcu_segcblist_accelerate(&rtpcp->callbacks, rcu_seq_snap(&rtp->gp_seq));
		if (rtpcp->urgent_gps > 0 && rcu_segcblist_pend_cbs(&rtpcp->callbacks)) {
			if (rtp->lazy_delay)
				rtpcp->urgent_gps--;
			needgpcb |= 0x3;
		} else if (rcu_segcblist_empty(&rtpcp->callbacks)) {
			rtpcp->urgent_gps = 0;
		}
		if (rcu_segcblist_ready_cbs(&rtpcp->callbacks))
			needgpcb |= 0x1;
		spin_unlock_irqrestore(&rtpcp->lock, flags);
	}
	if (rcu_task_cb_adjust && ncbs <= rcu_task_collapse_lim) {
		unsigned long flags;
		spin_lock_irqsave(&rtp->queue_limits_lock, flags);
		if (rtp->enqueue_queues > 1) {
			WRITE_ONCE(rtp->enqueue_shift, order_base_2(rcu_task_cpu_ids));
			smp_store_release(&rtp->enqueue_queues, 1);
			rtp->dequeue_shrink_cookie = get_state_synchronize_rcu();
			gpdone = false;
			pr_info("Starting switch %s to CPU-0 callback queuing.\n", rtp->name);
		}
		spin_unlock_irqrestore(&rtp->queue_limits_lock, flags);
	}
	if (rcu_task_cb_adjust && !ncbsnz && gpdone) {
		unsigned long flags;
		spin_lock_irqsave(&rtp->queue_limits_lock, flags);
		if (rtp->enqueue_queues < rtp->dequeue_queues) {
			WRITE_ONCE(rtp->dequeue_queues, 1);
			pr_info("Completing switch %s to CPU-0 callback queuing.\n", rtp->name);
		}
		if (rtp->dequeue_queues == 1) {
			for (int cpu = rtp->dequeue_queues; cpu < rcu_task_cpu_ids; cpu++) {
				if (!cpu_possible((unsigned int)cpu))
					continue;
				WARN_ON_ONCE(rcu_segcblist_n_cbs(&rtp->percpu_queues[cpu]->callbacks));
			}
		}
		spin_unlock_irqrestore(&rtp->queue_limits_lock, flags);
	}
	return needgpcb;
}

// Invokes one queue's ready callbacks after starting those of the queues
// below it in the fan-out tree (queue c starts 2c + 1 and 2c + 2).
static void rcu_tasks_invoke_cbs(rcu_tasks *rtp, rcu_tasks_percpu *rtpcp)
{
	const int cpu = rtpcp->cpu;
	for (int index = 1; index <= 2; index++) {
		const int cpunext = cpu * 2 + index;
		if (cpunext >= smp_load_acquire(&rtp->dequeue_queues))
			break;
		if (!cpu_possible((unsigned int)cpunext))
			continue;
		rcu_tasks_percpu *next = rtp->percpu_queues[cpunext];
		if (cpu_online((unsigned int)cpunext))
			(void)queue_work_on(cpunext, system_wq, &next->invoke_work);
		else
			(void)queue_work(system_unbound_wq, &next->invoke_work);
	}
	if (rcu_segcblist_empty(&rtpcp->callbacks))
		return;
	rcu_cblist rcl;
	rcu_cblist_init(&rcl);
	unsigned long flags;
	spin_lock_irqsave(&rtpcp->lock, flags);
	rcu_segcblist_advance(&rtpcp->callbacks, READ_ONCE(rtp->gp_seq));
	rcu_segcblist_extract_done_cbs(&rtpcp->callbacks, &rcl);
	spin_unlock_irqrestore(&rtpcp->lock, flags);
	long len = 0;
	for (rcu_head *rhp = rcu_cblist_dequeue(&rcl); rhp; rhp = rcu_cblist_dequeue(&rcl)) {
		len++;
		if (WARN_ONCE(!rhp->func, "%s: callback %p without a function\n", rtp->short_name, rhp))
			continue;
		local_bh_disable();
		rhp->func(rhp);
		local_bh_enable();
		cond_resched();
	}
	spin_lock_irqsave(&rtpcp->lock, flags);
	rcu_segcblist_add_len(&rtpcp->callbacks, -len);
	(void)rcu_segcblist_accelerate(&rtpcp->callbacks, rcu_seq_snap(&rtp->gp_seq));
	spin_unlock_irqrestore(&rtpcp->lock, flags);
}

static void rcu_tasks_invoke_cbs_wq(work_struct *wp)
{
	rcu_tasks_percpu *rtpcp = container_of(wp, rcu_tasks_percpu, invoke_work);
	rcu_tasks_invoke_cbs(rtpcp->owner, rtpcp);
}

// --- The grace-period thread --------------------------------------------------------

static void rcu_tasks_one_gp(rcu_tasks *rtp, bool midboot)
{
	int needgpcb;
	mutex_lock(&rtp->gp_mutex);
	if (unlikely(midboot)) {
		needgpcb = 0x2;
	} else {
		mutex_unlock(&rtp->gp_mutex);
		set_tasks_gp_state(rtp, RTGS_WAIT_CBS);
		(void)___wait_event(rtp->cb_waiter, (needgpcb = rcu_tasks_need_gpcb(rtp)), TASK_IDLE, 0);
		mutex_lock(&rtp->gp_mutex);
	}
	if (needgpcb & 0x2) {
		set_tasks_gp_state(rtp, RTGS_WAIT_GP);
		rtp->gp_start = jiffies;
		rcu_seq_start(&rtp->gp_seq);
		rtp->hook_wait_gp(rtp);
		rcu_seq_end(&rtp->gp_seq);
	}
	set_tasks_gp_state(rtp, RTGS_INVOKE_CBS);
	rcu_tasks_invoke_cbs(rtp, rtp->percpu_queues[0]);
	mutex_unlock(&rtp->gp_mutex);
}

static int rcu_tasks_kthread(void *arg)
{
	rcu_tasks *rtp = (rcu_tasks *)arg;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		rcu_tasks_percpu *rtpcp = rtp->percpu_queues[cpu];
		timer_setup(&rtpcp->laziness_timer, call_rcu_tasks_generic_timer, 0);
		rtpcp->urgent_gps = 1;
	}
	smp_store_release(&rtp->thread, current);
	for (;;) {
		rcu_tasks_one_gp(rtp, false);
		(void)schedule_timeout_idle(rtp->gp_pause);
	}
	return 0;
}

// The generic wait: collect holdouts, then scan them with a delay that
// backs off towards one second until none is left.
static void rcu_tasks_wait_gp(rcu_tasks *rtp)
{
	LIST_HEAD(holdouts);
	set_tasks_gp_state(rtp, RTGS_PRE_WAIT_GP);
	rtp->hook_pre_gp(&holdouts);
	set_tasks_gp_state(rtp, RTGS_SCAN_TASKLIST);
	set_tasks_gp_state(rtp, RTGS_POST_SCAN_TASKLIST);
	rtp->hook_post_scan(&holdouts);

	unsigned long lastreport = jiffies, lastinfo = lastreport;
	int rtsi = READ_ONCE(rcu_task_stall_info);
	int fract = rtp->first_scan_wait;
	bool reported = false;
	while (!list_empty(&holdouts)) {
		set_tasks_gp_state(rtp, RTGS_WAIT_SCAN_HOLDOUTS);
		(void)schedule_timeout_idle(fract);
		if (fract < HZ)
			fract++;
		const int rtst = READ_ONCE(rcu_task_stall_timeout);
		const bool needreport = rtst > 0 && time_after(jiffies, lastreport + (unsigned long)rtst);
		if (needreport) {
			lastreport = jiffies;
			reported = true;
		}
		WARN_ON(signal_pending(current));
		set_tasks_gp_state(rtp, RTGS_SCAN_HOLDOUTS);
		bool firstreport = true;
		rtp->hook_holdouts(&holdouts, needreport, &firstreport);
		if (rtsi > 0 && !reported && time_after(jiffies, lastinfo + (unsigned long)rtsi)) {
			lastinfo = jiffies;
			rtsi *= rcu_task_stall_info_mult;
			pr_info("%s: %s grace period number %lu (since boot) is %lu jiffies old.\n", "rcu_tasks_wait_gp",
				rtp->short_name, rcu_seq_ctr(rtp->gp_seq), jiffies - rtp->gp_start);
		}
	}
	set_tasks_gp_state(rtp, RTGS_POST_GP);
	rtp->hook_post_gp(&holdouts);
}

// --- Readers and holdouts -----------------------------------------------------------

u8 rcu_trc_cmpxchg_need_qs(task_struct *t, u8 old, u8 new_)
{
	task_struct::rcu_trace_special_word trs_old, trs_new;
	trs_old.s = smp_load_acquire(&t->trace_special.s);
	if (trs_old.b.must_report != old)
		return trs_old.b.must_report;
	trs_new = trs_old;
	trs_new.b.must_report = new_;
	u32 found = trs_old.s;
	(void)__atomic_compare_exchange_n(&t->trace_special.s, &found, trs_new.s, false, __ATOMIC_SEQ_CST,
					  __ATOMIC_SEQ_CST);
	task_struct::rcu_trace_special_word ret;
	ret.s = found;
	return ret.b.must_report;
}

static u8 rcu_ld_need_qs(task_struct *t)
{
	smp_mb();
	return smp_load_acquire(&t->trace_special.b.must_report);
}

void rcu_read_unlock_trace_special(task_struct *t)
{
	smp_mb();
	task_struct::rcu_trace_special_word trs;
	trs.s = smp_load_acquire(&t->trace_special.s);
	if (trs.b.must_report == (TRC_MUST_REPORT | TRC_SEEN_THIS_GP)) {
		const u8 result = rcu_trc_cmpxchg_need_qs(t, TRC_MUST_REPORT | TRC_SEEN_THIS_GP, TRC_SEEN_THIS_GP);
		WARN_ONCE(result != trs.b.must_report, "%s: result = %d", "rcu_read_unlock_trace_special", result);
	}
	if (trs.b.blocked) {
		rcu_tasks_percpu *rtpcp = rcu_tasks_trace.percpu_queues[t->trace_blocked_cpu];
		unsigned long flags;
		spin_lock_irqsave(&rtpcp->lock, flags);
		list_del_init(&t->trace_blocked_link);
		WRITE_ONCE(t->trace_special.b.blocked, 0);
		spin_unlock_irqrestore(&rtpcp->lock, flags);
	}
	WRITE_ONCE(t->trace_nesting, 0);
}

void rcu_tasks_trace_qs_blkd(task_struct *t)
{
	unsigned long flags;
	local_irq_save(flags);
	rcu_tasks_percpu *rtpcp = rcu_tasks_trace.percpu_queues[smp_processor_id()];
	spin_lock(&rtpcp->lock);
	t->trace_blocked_cpu = (int)smp_processor_id();
	t->trace_special.b.blocked = 1;
	list_add(&t->trace_blocked_link, &rtpcp->blocked_tasks);
	spin_unlock(&rtpcp->lock);
	local_irq_restore(flags);
}

void rcu_tasks_trace_init_task(task_struct *t)
{
	t->trace_nesting = 0;
	t->trace_special.s = 0;
	t->trace_ipi_cpu = -1;
	INIT_LIST_HEAD(&t->trace_holdout_link);
	INIT_LIST_HEAD(&t->trace_blocked_link);
	t->trace_blocked_cpu = -1;
}

static void trc_add_holdout(task_struct *t, list_head *bhp)
{
	if (list_empty(&t->trace_holdout_link)) {
		(void)get_task_struct(t);
		list_add(&t->trace_holdout_link, bhp);
		n_trc_holdouts++;
	}
}

static void trc_del_holdout(task_struct *t)
{
	if (!list_empty(&t->trace_holdout_link)) {
		list_del_init(&t->trace_holdout_link);
		put_task_struct(t);
		n_trc_holdouts--;
	}
}

// The cross-CPU check, on the CPU the inspected task was running on.
static void trc_read_check_handler(void *t_in)
{
	task_struct *t = (task_struct *)t_in;
	task_struct *texp = current;
	if (unlikely(texp == t)) {
		const int nesting = READ_ONCE(t->trace_nesting);
		if (!nesting) {
			(void)rcu_trc_cmpxchg_need_qs(t, 0, TRC_SEEN_THIS_GP);
		} else if (nesting > 0) {
			(void)rcu_trc_cmpxchg_need_qs(t, 0, TRC_MUST_REPORT | TRC_SEEN_THIS_GP);
		}
	}
	smp_store_release(this_cpu_ptr_of(trc_ipi_pending), false);
	smp_store_release(&t->trace_ipi_cpu, -1);
}

// With t pinned: 0 when its state was settled (it may have become a
// holdout that reports at its unlock), -EINVAL to try again later.
static int trc_inspect_reader(task_struct *t, void *bhp_in)
{
	list_head *bhp = (list_head *)bhp_in;
	const int cpu = (int)task_cpu(t);
	if (task_curr(t) && cpu_online((unsigned int)cpu))
		return -EINVAL;
	// No heavyweight readers here: a task off its CPU has no reader state
	// beyond its nesting count.
	WARN_ON_ONCE(task_curr(t) && !cpu_online((unsigned int)cpu) && !is_idle_task(t));
	const int nesting = READ_ONCE(t->trace_nesting);
	if (!nesting) {
		(void)rcu_trc_cmpxchg_need_qs(t, 0, TRC_SEEN_THIS_GP);
		return 0;
	}
	if (nesting < 0)
		return -EINVAL;
	// In a reader: it reports at its unlock, and is waited for meanwhile.
	if (!rcu_trc_cmpxchg_need_qs(t, 0, TRC_MUST_REPORT | TRC_SEEN_THIS_GP))
		trc_add_holdout(t, bhp);
	return 0;
}

static void trc_wait_for_one_reader(task_struct *t, list_head *bhp)
{
	if (smp_load_acquire(&t->trace_ipi_cpu) != -1)
		return;
	if (t == current) {
		(void)rcu_trc_cmpxchg_need_qs(t, 0, TRC_SEEN_THIS_GP);
		WARN_ON_ONCE(READ_ONCE(t->trace_nesting));
		return;
	}
	(void)get_task_struct(t);
	if (!task_call_func(t, trc_inspect_reader, bhp)) {
		put_task_struct(t);
		return;
	}
	put_task_struct(t);
	trc_add_holdout(t, bhp);
	rcu_tasks *rtp = &rcu_tasks_trace;
	if (task_curr(t) && time_after(jiffies + 1, rcu_state.gp_start + (unsigned long)rcu_task_ipi_delay)) {
		const int cpu = (int)task_cpu(t);
		if (per_cpu(trc_ipi_pending, cpu) || READ_ONCE(t->trace_ipi_cpu) >= 0)
			return;
		per_cpu(trc_ipi_pending, cpu) = true;
		WRITE_ONCE(t->trace_ipi_cpu, cpu);
		rtp->ipis_sent++;
		if (smp_call_function_single(cpu, trc_read_check_handler, t, 0)) {
			WARN_ONCE(1, "%s():  smp_call_function_single() failed for CPU: %d\n", "trc_wait_for_one_reader",
				  cpu);
			rtp->ipis_failed++;
			per_cpu(trc_ipi_pending, cpu) = false;
			WRITE_ONCE(t->trace_ipi_cpu, -1);
		}
	}
}

// A task not yet on a holdout list starts this grace period unseen.
static bool rcu_tasks_trace_pertask_prep(task_struct *t, bool notself)
{
	if (unlikely(t == nullptr) || (t == current && notself) || !list_empty(&t->trace_holdout_link))
		return false;
	(void)rcu_trc_cmpxchg_need_qs(t, READ_ONCE(t->trace_special.b.must_report), 0);
	WRITE_ONCE(t->trace_ipi_cpu, -1);
	return true;
}

static void rcu_tasks_trace_pregp_step(list_head *hop)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		WARN_ON_ONCE(per_cpu(trc_ipi_pending, cpu));
	cpus_read_lock();
	for_each_online_cpu(cpu) {
		rcu_read_lock();
		task_struct *t = READ_ONCE(cpu_rq(cpu)->curr);
		if (t && t != rcu_tasks_trace.thread && rcu_tasks_trace_pertask_prep(t, true))
			trc_add_holdout(t, hop);
		rcu_read_unlock();
		cond_resched();
	}
	// Tasks switched out inside a reader: each is put back on its CPU's
	// list and settled (with the lock dropped, since settling pins it).
	for_each_possible_cpu(cpu) {
		rcu_tasks_percpu *rtpcp = rcu_tasks_trace.percpu_queues[cpu];
		LIST_HEAD(blkd);
		unsigned long flags;
		spin_lock_irqsave(&rtpcp->lock, flags);
		list_splice_init(&rtpcp->blocked_tasks, &blkd);
		while (!list_empty(&blkd)) {
			task_struct *t = list_first_entry(&blkd, task_struct, trace_blocked_link);
			list_del_init(&t->trace_blocked_link);
			list_add(&t->trace_blocked_link, &rtpcp->blocked_tasks);
			(void)get_task_struct(t);
			spin_unlock_irqrestore(&rtpcp->lock, flags);
			if (rcu_tasks_trace_pertask_prep(t, false))
				trc_wait_for_one_reader(t, hop);
			put_task_struct(t);
			spin_lock_irqsave(&rtpcp->lock, flags);
		}
		spin_unlock_irqrestore(&rtpcp->lock, flags);
		cond_resched();
	}
	cpus_read_unlock();
}

// Exiting tasks that have passed their exit hook are covered by a normal
// grace period.
static void rcu_tasks_trace_postscan(list_head *hop)
{
	(void)hop;
	synchronize_rcu();
}

struct trc_stall_chk_rdr {
	int nesting;
	int ipi_to_cpu;
	u8 needqs;
};

static int trc_check_slow_task(task_struct *t, void *arg)
{
	auto *trc_rdrp = (trc_stall_chk_rdr *)arg;
	if (task_curr(t) && cpu_online(task_cpu(t)))
		return false;
	trc_rdrp->nesting = READ_ONCE(t->trace_nesting);
	trc_rdrp->ipi_to_cpu = READ_ONCE(t->trace_ipi_cpu);
	trc_rdrp->needqs = rcu_ld_need_qs(t);
	return true;
}

static void show_stalled_task_trace(task_struct *t, bool *firstreport)
{
	if (*firstreport) {
		pr_err("INFO: rcu_tasks_trace detected stalls on tasks:\n");
		*firstreport = false;
	}
	const int cpu = (int)task_cpu(t);
	trc_stall_chk_rdr trc_rdr = {};
	if (!task_call_func(t, trc_check_slow_task, &trc_rdr)) {
		pr_alert("P%d: %c%c\n", t->pid, READ_ONCE(t->trace_ipi_cpu) >= 0 ? 'I' : '.',
			 is_idle_task(t) ? 'i' : '.');
		return;
	}
	pr_alert("P%d: %c%c%c%c nesting: %d%c%c cpu: %d%s\n", t->pid, trc_rdr.ipi_to_cpu >= 0 ? 'I' : '.',
		 is_idle_task(t) ? 'i' : '.', '.', READ_ONCE(t->trace_special.b.blocked) ? 'B' : '.', trc_rdr.nesting,
		 " !CN"[trc_rdr.needqs & 0x3], " ?"[trc_rdr.needqs > 0x3], cpu, cpu_online((unsigned int)cpu) ? "" : "(offline)");
	show_stack(t, nullptr, KERN_INFO);
}

static void check_all_holdout_tasks_trace(list_head *hop, bool needreport, bool *firstreport)
{
	cpus_read_lock();
	task_struct *t, *g;
	list_for_each_entry_safe(t, g, hop, trace_holdout_link) {
		if (READ_ONCE(t->trace_ipi_cpu) == -1 && !(rcu_ld_need_qs(t) & TRC_SEEN_THIS_GP))
			trc_wait_for_one_reader(t, hop);
		if (smp_load_acquire(&t->trace_ipi_cpu) == -1 && rcu_ld_need_qs(t) == TRC_SEEN_THIS_GP)
			trc_del_holdout(t);
		else if (needreport)
			show_stalled_task_trace(t, firstreport);
		cond_resched();
	}
	cpus_read_unlock();
	if (needreport) {
		if (*firstreport)
			pr_err("INFO: rcu_tasks_trace detected stalls? (Late IPI?)\n");
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			if (per_cpu(trc_ipi_pending, cpu))
				pr_alert("\tIPI outstanding to CPU %d\n", cpu);
	}
}

static void rcu_tasks_trace_empty_fn(void *) {}

static void rcu_tasks_trace_postgp(list_head *hop)
{
	(void)hop;
	unsigned int cpu;
	for_each_online_cpu(cpu)
		if (WARN_ON_ONCE(smp_load_acquire(&per_cpu(trc_ipi_pending, cpu))))
			(void)smp_call_function_single((int)cpu, rcu_tasks_trace_empty_fn, nullptr, 1);
	smp_mb();
}

void exit_tasks_rcu_finish(void)
{
	task_struct *t = current;
	(void)rcu_trc_cmpxchg_need_qs(t, 0, TRC_SEEN_THIS_GP);
	WARN_ON_ONCE(READ_ONCE(t->trace_nesting));
	task_struct::rcu_trace_special_word trs;
	trs.s = smp_load_acquire(&t->trace_special.s);
	if (!(trs.b.must_report & TRC_MUST_REPORT) && !WARN_ON_ONCE(trs.b.blocked))
		WRITE_ONCE(t->trace_nesting, 0);
	else
		rcu_read_unlock_trace_special(t);
}

// --- Interfaces ----------------------------------------------------------------------

void call_rcu_tasks_trace(rcu_head *rhp, rcu_callback_t func)
{
	call_rcu_tasks_generic(rhp, func, &rcu_tasks_trace);
}

void synchronize_rcu_tasks_trace(void)
{
	rcu_tasks *rtp = &rcu_tasks_trace;
	if (WARN(rcu_scheduler_active == RCU_SCHEDULER_INACTIVE, "synchronize_%s() called too soon",
		 rtp->short_name))
		return;
	if (READ_ONCE(rtp->thread)) {
		rcu_synchronize rs;
		init_completion(&rs.done);
		call_rcu_tasks_trace(&rs.head, wakeme_after_rcu);
		wait_for_completion(&rs.done);
	} else {
		rcu_tasks_one_gp(rtp, true);
	}
}

void rcu_barrier_tasks_trace(void)
{
	rcu_barrier_tasks_generic(&rcu_tasks_trace);
}

task_struct *get_rcu_tasks_trace_gp_kthread(void)
{
	return READ_ONCE(rcu_tasks_trace.thread);
}

void show_rcu_tasks_trace_gp_kthread(void)
{
	rcu_tasks *rtp = &rcu_tasks_trace;
	bool havecbs = false, haveurgent = false, haveurgentcbs = false;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		rcu_tasks_percpu *rtpcp = rtp->percpu_queues[cpu];
		const bool cbs = rcu_segcblist_n_cbs(&rtpcp->callbacks) != 0;
		const bool urgent = READ_ONCE(rtpcp->urgent_gps) != 0;
		havecbs |= cbs;
		haveurgent |= urgent;
		haveurgentcbs |= cbs && urgent;
	}
	char buf[64];
	snprintf(buf, sizeof(buf), "N%lu h:%lu/%lu/%lu", READ_ONCE(n_trc_holdouts), n_heavy_reader_ofl_updates,
		 n_heavy_reader_updates, n_heavy_reader_attempts);
	pr_info("%s: %s(%d) since %lu g:%lu i:%lu/%lu %c%c%c%c l:%lu %s\n", rtp->short_name,
		tasks_gp_state_getname(rtp), READ_ONCE(rtp->gp_phase), jiffies - READ_ONCE(rtp->state_jiffies),
		rcu_seq_ctr(READ_ONCE(rtp->gp_seq)), READ_ONCE(rtp->ipis_failed), READ_ONCE(rtp->ipis_sent),
		READ_ONCE(rtp->thread) ? 'k' : '.', havecbs ? 'C' : '.', haveurgent ? 'u' : '.',
		haveurgentcbs ? 'U' : '.', rtp->lazy_delay, buf);
}

void show_rcu_tasks_gp_kthreads(void)
{
	show_rcu_tasks_trace_gp_kthread();
}

void rcu_tasks_trace_get_stats(rcu_tasks_trace_stats *st)
{
	rcu_tasks *rtp = &rcu_tasks_trace;
	st->gp_seq = READ_ONCE(rtp->gp_seq);
	st->ipis_sent = READ_ONCE(rtp->ipis_sent);
	st->ipis_failed = READ_ONCE(rtp->ipis_failed);
	st->enqueue_queues = READ_ONCE(rtp->enqueue_queues);
	st->dequeue_queues = READ_ONCE(rtp->dequeue_queues);
	st->enqueue_shift = READ_ONCE(rtp->enqueue_shift);
	st->n_holdouts = READ_ONCE(n_trc_holdouts);
	st->gp_phase = READ_ONCE(rtp->gp_phase);
}

long rcu_tasks_trace_queued(int cpu)
{
	return rcu_segcblist_n_cbs(&rcu_tasks_trace.percpu_queues[cpu]->callbacks);
}

// --- Start-up ------------------------------------------------------------------------

static void cblist_init_generic(rcu_tasks *rtp)
{
	int lim = rcu_task_enqueue_lim;
	rcu_task_cb_adjust = lim < 0;
	if (lim <= 0)
		lim = 1;
	rcu_task_cpu_ids = (int)nr_cpu_ids;
	if (lim > rcu_task_cpu_ids)
		lim = rcu_task_cpu_ids;
	int shift = ilog2(rcu_task_cpu_ids / lim);
	if (((rcu_task_cpu_ids - 1) >> shift) >= lim)
		shift++;
	WRITE_ONCE(rtp->enqueue_shift, shift);
	WRITE_ONCE(rtp->dequeue_queues, lim);
	smp_store_release(&rtp->enqueue_queues, lim);
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		rcu_tasks_percpu *rtpcp = per_cpu_ptr_of(rcu_tasks_trace_percpu, cpu);
		rtp->percpu_queues[cpu] = rtpcp;
		spin_lock_init(&rtpcp->lock);
		if (rcu_segcblist_empty(&rtpcp->callbacks))
			rcu_segcblist_init(&rtpcp->callbacks);
		INIT_WORK(&rtpcp->invoke_work, rcu_tasks_invoke_cbs_wq);
		init_irq_work(&rtpcp->wake_irq_work, call_rcu_tasks_iw_wakeup);
		INIT_LIST_HEAD(&rtpcp->blocked_tasks);
		rtpcp->cpu = cpu;
		rtpcp->owner = rtp;
		rtpcp->contention_jiffy = jiffies;
	}
	pr_info("%s: Setting shift to %d and lim to %d rcu_task_cb_adjust=%d rcu_task_cpu_ids=%d.\n", rtp->name,
		shift, lim, rcu_task_cb_adjust, rcu_task_cpu_ids);
}

void rcu_init_tasks_generic(void)
{
	rcu_tasks *rtp = &rcu_tasks_trace;
	rcu_tasks_trace_init_task(&init_task);
	cblist_init_generic(rtp);
	rtp->gp_pause = 1;
	rtp->first_scan_wait = 1;
	rtp->lazy_delay = 25;
	if (rcu_tasks_trace_lazy_ms >= 0)
		rtp->lazy_delay = msecs_to_jiffies((unsigned int)rcu_tasks_trace_lazy_ms);
	if (rcu_task_stall_info_mult < 1 || rcu_task_stall_info_mult > 10) {
		rcu_task_stall_info_mult = clamp(rcu_task_stall_info_mult, 1, 10);
		pr_info("\tTasks-RCU CPU stall info multiplier clamped to %d (rcu_task_stall_info_mult).\n",
			rcu_task_stall_info_mult);
	}
	if (rcu_task_stall_timeout != 10 * 60 * HZ)
		pr_info("\tTasks-RCU CPU stall warnings timeout set to %d (rcu_task_stall_timeout).\n",
			rcu_task_stall_timeout);
	pr_info("\tTracing variant of Tasks RCU enabled.\n");
}

static int __init rcu_spawn_tasks_trace_kthread(void)
{
	rcu_tasks *rtp = &rcu_tasks_trace;
	task_struct *t = kthread_run(rcu_tasks_kthread, rtp, "%s_kthread", rtp->short_name);
	if (WARN_ONCE(IS_ERR(t), "%s: Could not start %s grace-period kthread, OOM is now expected behavior\n",
		      "rcu_spawn_tasks_kthread_generic", rtp->name))
		return 0;
	// The thread publishes itself once its timers are set up.
	while (!smp_load_acquire(&rtp->thread))
		(void)schedule_timeout_idle(1);
	return 0;
}
early_initcall(rcu_spawn_tasks_trace_kthread);
