// The stop class: the per-processor stopper task, above everything.
#include "sched.h"

static void enqueue_task_stop(rq *rq, task_struct *p, int flags)
{
	// stand-in(kernel/sched): root domains, whose overload mark a second
	// runnable task would set here.
	add_nr_running(rq, 1);
}

static void dequeue_task_stop(rq *rq, task_struct *p, int flags)
{
	sub_nr_running(rq, 1);
}

static void yield_task_stop(rq *rq)
{
	BUG();
}

static void wakeup_preempt_stop(rq *rq, task_struct *p, int flags)
{
}

static task_struct *pick_task_stop(rq *rq)
{
	task_struct *stop = rq->stop;
	return stop && task_on_rq_queued(stop) ? stop : nullptr;
}

static void set_next_task_stop(rq *rq, task_struct *p, bool first)
{
	p->se.exec_start = rq_clock_task(rq);
}

static task_struct *pick_next_task_stop(rq *rq)
{
	task_struct *p = pick_task_stop(rq);
	if (p)
		set_next_task_stop(rq, p, true);
	return p;
}

static void put_prev_task_stop(rq *rq, task_struct *p)
{
	(void)update_curr_common(rq);
}

static int balance_stop(rq *rq, task_struct *prev, rq_flags *rf)
{
	return rq->stop && task_on_rq_queued(rq->stop);
}

static int select_task_rq_stop(task_struct *p, int cpu, int flags)
{
	return (int)task_cpu(p);
}

static void task_tick_stop(rq *rq, task_struct *p, int queued)
{
}

static void switched_to_stop(rq *rq, task_struct *p)
{
	BUG();
}

static void prio_changed_stop(rq *rq, task_struct *p, int oldprio)
{
	BUG();
}

static void update_curr_stop(rq *rq)
{
}

DEFINE_SCHED_CLASS(stop) = {
	.enqueue_task = enqueue_task_stop,
	.dequeue_task = dequeue_task_stop,
	.yield_task = yield_task_stop,
	.yield_to_task = nullptr,
	.wakeup_preempt = wakeup_preempt_stop,
	.pick_next_task = pick_next_task_stop,
	.put_prev_task = put_prev_task_stop,
	.set_next_task = set_next_task_stop,
	.balance = balance_stop,
	.select_task_rq = select_task_rq_stop,
	.pick_task = pick_task_stop,
	.migrate_task_rq = nullptr,
	.task_woken = nullptr,
	.set_cpus_allowed = set_cpus_allowed_common,
	.rq_online = nullptr,
	.rq_offline = nullptr,
	.find_lock_rq = nullptr,
	.task_tick = task_tick_stop,
	.task_fork = nullptr,
	.task_dead = nullptr,
	.switched_from = nullptr,
	.switched_to = switched_to_stop,
	.prio_changed = prio_changed_stop,
	.get_rr_interval = nullptr,
	.update_curr = update_curr_stop,
	.task_change_group = nullptr,
};

void sched_set_stop_task(int cpu, task_struct *stop)
{
	rq *rq = cpu_rq(cpu);
	task_struct *old_stop = rq->stop;
	if (stop) {
		// FIFO at the top real-time priority, as far as anybody
		// looking at its policy can tell; the class does the rest.
		// The thread is parked: not queued anywhere.
		WARN_ON_ONCE(task_on_rq_queued(stop));
		stop->policy = SCHED_FIFO;
		stop->rt_priority = MAX_RT_PRIO - 1;
		stop->eff_prio = stop->base_prio = MAX_RT_PRIO - 1 - (int)stop->rt_priority;
		stop->class_ptr = &stop_class;
	}
	rq->stop = stop;
	// A previous stop task goes back to the real-time class, so that it
	// can exit normally.
	if (old_stop)
		old_stop->class_ptr = &realtime_class;
}
