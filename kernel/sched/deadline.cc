// The deadline class.
//
// stand-in(kernel/sched): deadline entities, admission, replenishment and the
// deadline timers; no task can be given the deadline policy yet, so the
// class never has a task to run.
#include "sched.h"

static void enqueue_task_dl(rq *rq, task_struct *p, int flags)
{
	rq->dl.dl_nr_running++;
	add_nr_running(rq, 1);
}

static void dequeue_task_dl(rq *rq, task_struct *p, int flags)
{
	rq->dl.dl_nr_running--;
	sub_nr_running(rq, 1);
}

static void yield_task_dl(rq *rq)
{
}

static void wakeup_preempt_dl(rq *rq, task_struct *p, int flags)
{
}

static task_struct *pick_task_dl(rq *rq)
{
	return nullptr;
}

static void put_prev_task_dl(rq *rq, task_struct *p)
{
}

static void set_next_task_dl(rq *rq, task_struct *p, bool first)
{
}

static int balance_dl(rq *rq, task_struct *prev, rq_flags *rf)
{
	return rq->dl.dl_nr_running != 0;
}

static int select_task_rq_dl(task_struct *p, int cpu, int flags)
{
	return cpu;
}

static void migrate_task_rq_dl(task_struct *p, int new_cpu)
{
}

static void task_woken_dl(rq *rq, task_struct *p)
{
}

static void set_cpus_allowed_dl(task_struct *p, affinity_request *ctx)
{
	set_cpus_allowed_common(p, ctx);
}

static void rq_online_dl(rq *rq)
{
}

static void rq_offline_dl(rq *rq)
{
}

static rq *find_lock_later_rq(task_struct *p, rq *rq)
{
	return nullptr;
}

static void task_tick_dl(rq *rq, task_struct *p, int queued)
{
}

static void task_fork_dl(task_struct *p)
{
}

static void switched_from_dl(rq *rq, task_struct *p)
{
}

static void switched_to_dl(rq *rq, task_struct *p)
{
}

static void prio_changed_dl(rq *rq, task_struct *p, int oldprio)
{
}

static void update_curr_dl(rq *rq)
{
}

DEFINE_SCHED_CLASS(deadline) = {
	.enqueue_task = enqueue_task_dl,
	.dequeue_task = dequeue_task_dl,
	.yield_task = yield_task_dl,
	.yield_to_task = nullptr,
	.wakeup_preempt = wakeup_preempt_dl,
	.pick_next_task = pick_task_dl,
	.put_prev_task = put_prev_task_dl,
	.set_next_task = set_next_task_dl,
	.balance = balance_dl,
	.select_task_rq = select_task_rq_dl,
	.pick_task = pick_task_dl,
	.migrate_task_rq = migrate_task_rq_dl,
	.task_woken = task_woken_dl,
	.set_cpus_allowed = set_cpus_allowed_dl,
	.rq_online = rq_online_dl,
	.rq_offline = rq_offline_dl,
	.find_lock_rq = find_lock_later_rq,
	.task_tick = task_tick_dl,
	.task_fork = task_fork_dl,
	.task_dead = nullptr,
	.switched_from = switched_from_dl,
	.switched_to = switched_to_dl,
	.prio_changed = prio_changed_dl,
	.get_rr_interval = nullptr,
	.update_curr = update_curr_dl,
	.task_change_group = nullptr,
};
