// The real-time class.
//
// stand-in(kernel/sched): priority arrays, throttling and pushing tasks
// between processors; until then the class keeps one queue per processor
// ordered by priority (first in, first out within a priority).
#include "sched.h"

#include <omvek/jiffies.h>
#include <omvek/kernel.h>
#include <omvek/posix-timers.h>
#include <omvek/sched/signal.h>

static void enqueue_task_rt(rq *rq, task_struct *p, int flags)
{
	list_head *pos;
	list_for_each(pos, &rq->rt.queue) {
		task_struct *q = container_of(pos, task_struct, rt.run_list);
		// At the head of its own priority, not of the whole queue.
		if (q->eff_prio > p->eff_prio || ((flags & ENQUEUE_HEAD) && q->eff_prio == p->eff_prio))
			break;
	}
	list_add_tail(&p->rt.run_list, pos);
	// The limit on real-time CPU time counts from the last sleep.
	if (flags & ENQUEUE_WAKEUP)
		p->rt.timeout = 0;
	p->rt.on_rq = 1;
	rq->rt.rt_nr_running++;
	add_nr_running(rq, 1);
}

static void update_curr_rt(rq *rq)
{
	if (rq->curr->class_ptr == &realtime_class)
		(void)update_curr_common(rq);
}

static void dequeue_task_rt(rq *rq, task_struct *p, int flags)
{
	if (p == rq->curr)
		update_curr_rt(rq);
	list_del_init(&p->rt.run_list);
	p->rt.on_rq = 0;
	rq->rt.rt_nr_running--;
	sub_nr_running(rq, 1);
}

static void requeue_task_rt(rq *rq, task_struct *p)
{
	if (!p->rt.on_rq)
		return;
	rq->rt.rt_nr_running--;
	sub_nr_running(rq, 1);
	list_del_init(&p->rt.run_list);
	enqueue_task_rt(rq, p, 0);
}

static void yield_task_rt(rq *rq)
{
	requeue_task_rt(rq, rq->curr);
}

static void wakeup_preempt_rt(rq *rq, task_struct *p, int flags)
{
	if (p->eff_prio < rq->curr->eff_prio)
		resched_curr(rq);
}

static task_struct *pick_task_rt(rq *rq)
{
	if (list_empty(&rq->rt.queue))
		return nullptr;
	return container_of(rq->rt.queue.next, task_struct, rt.run_list);
}

static void put_prev_task_rt(rq *rq, task_struct *p)
{
	update_curr_rt(rq);
}

static void set_next_task_rt(rq *rq, task_struct *p, bool first)
{
	p->se.exec_start = rq_clock_task(rq);
}

static task_struct *pick_next_task_rt(rq *rq)
{
	task_struct *p = pick_task_rt(rq);
	if (p)
		set_next_task_rt(rq, p, true);
	return p;
}

static int balance_rt(rq *rq, task_struct *prev, rq_flags *rf)
{
	return rq->rt.rt_nr_running != 0;
}

static int select_task_rq_rt(task_struct *p, int cpu, int flags)
{
	return cpu;
}

static void task_woken_rt(rq *rq, task_struct *p)
{
}

static void rq_online_rt(rq *rq)
{
}

static void rq_offline_rt(rq *rq)
{
}

static rq *find_lock_lowest_rq(task_struct *p, rq *rq)
{
	return nullptr;
}

// The limit on real-time CPU time (RLIMIT_RTTIME, in microseconds): one count
// per tick run without sleeping; past the limit the CPU-timer code is made to
// look at the task at once, and it sends the signals.
static void watchdog(rq *rq, task_struct *p)
{
	unsigned long soft = task_rlimit(p, RLIMIT_RTTIME);
	if (soft == RLIM_INFINITY)
		return;
	unsigned long hard = READ_ONCE(p->signal->rlim[RLIMIT_RTTIME].rlim_max);
	if (p->rt.watchdog_stamp != jiffies) {
		p->rt.timeout++;
		p->rt.watchdog_stamp = jiffies;
	}
	unsigned long limit = soft < hard ? soft : hard;
	unsigned long usec_per_tick = USEC_PER_SEC / HZ;
	unsigned long next = limit / usec_per_tick + (limit % usec_per_tick != 0);
	if (p->rt.timeout > next)
		posix_cputimers_rt_watchdog(&p->posix_cputimers, p->se.sum_exec_runtime);
}

static void task_tick_rt(rq *rq, task_struct *p, int queued)
{
	update_curr_rt(rq);
	watchdog(rq, p);
	if (p->policy != SCHED_RR || --p->rt.time_slice)
		return;
	p->rt.time_slice = 10;
	if (p->rt.run_list.prev != p->rt.run_list.next) {
		requeue_task_rt(rq, p);
		resched_curr(rq);
	}
}

static void switched_from_rt(rq *rq, task_struct *p)
{
}

static void switched_to_rt(rq *rq, task_struct *p)
{
	if (task_on_rq_queued(p) && p->eff_prio < rq->curr->eff_prio)
		resched_curr(rq);
}

static void prio_changed_rt(rq *rq, task_struct *p, int oldprio)
{
	if (task_on_rq_queued(p))
		requeue_task_rt(rq, p);
}

static unsigned int get_rr_interval_rt(rq *rq, task_struct *p)
{
	return p->policy == SCHED_RR ? 10 : 0;
}

DEFINE_SCHED_CLASS(realtime) = {
	.enqueue_task = enqueue_task_rt,
	.dequeue_task = dequeue_task_rt,
	.yield_task = yield_task_rt,
	.yield_to_task = nullptr,
	.wakeup_preempt = wakeup_preempt_rt,
	.pick_next_task = pick_next_task_rt,
	.put_prev_task = put_prev_task_rt,
	.set_next_task = set_next_task_rt,
	.balance = balance_rt,
	.select_task_rq = select_task_rq_rt,
	.pick_task = pick_task_rt,
	.migrate_task_rq = nullptr,
	.task_woken = task_woken_rt,
	.set_cpus_allowed = set_cpus_allowed_common,
	.rq_online = rq_online_rt,
	.rq_offline = rq_offline_rt,
	.find_lock_rq = find_lock_lowest_rq,
	.task_tick = task_tick_rt,
	.task_fork = nullptr,
	.task_dead = nullptr,
	.switched_from = switched_from_rt,
	.switched_to = switched_to_rt,
	.prio_changed = prio_changed_rt,
	.get_rr_interval = get_rr_interval_rt,
	.update_curr = update_curr_rt,
	.task_change_group = nullptr,
};
