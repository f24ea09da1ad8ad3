// The fair class.
//
// stand-in(kernel/sched): virtual-deadline selection, load tracking and
// balancing; until they exist the class runs its tasks round-robin, one tick
// each, on a per-processor list threaded through the tasks' spare
// real-time links (a task is queued in one class only).
#include "sched.h"

static DEFINE_PER_CPU(list_head, fair_queue);

static list_head *queue_of(rq *rq) { return per_cpu_ptr_of(fair_queue, rq->cpu); }

static void enqueue_task_fair(rq *rq, task_struct *p, int flags)
{
	p->se.on_rq = 1;
	if (rq->curr != p)
		list_add_tail(&p->rt.run_list, queue_of(rq));
	rq->cfs.nr_running++;
	rq->cfs.h_nr_running++;
	add_nr_running(rq, 1);
}

static void dequeue_task_fair(rq *rq, task_struct *p, int flags)
{
	p->se.on_rq = 0;
	if (!list_empty(&p->rt.run_list))
		list_del_init(&p->rt.run_list);
	rq->cfs.nr_running--;
	rq->cfs.h_nr_running--;
	sub_nr_running(rq, 1);
}

static void yield_task_fair(rq *rq)
{
}

static bool yield_to_task_fair(rq *rq, task_struct *p)
{
	return false;
}

static void wakeup_preempt_fair(rq *rq, task_struct *p, int flags)
{
}

static void put_prev_task_fair(rq *rq, task_struct *prev)
{
	if (prev->se.on_rq && list_empty(&prev->rt.run_list))
		list_add_tail(&prev->rt.run_list, queue_of(rq));
}

static void set_next_task_fair(rq *rq, task_struct *p, bool first)
{
	if (!list_empty(&p->rt.run_list))
		list_del_init(&p->rt.run_list);
}

static task_struct *pick_task_fair(rq *rq)
{
	list_head *q = queue_of(rq);
	return list_empty(q) ? nullptr : container_of(q->next, task_struct, rt.run_list);
}

static task_struct *__pick_next_task_fair(rq *rq)
{
	task_struct *p = pick_task_fair(rq);
	if (p)
		set_next_task_fair(rq, p, true);
	return p;
}

task_struct *pick_next_task_fair(rq *rq, task_struct *prev, rq_flags *rf)
{
	if (!rq->cfs.nr_running)
		return nullptr;
	put_prev_task(rq, prev);
	return __pick_next_task_fair(rq);
}

static int balance_fair(rq *rq, task_struct *prev, rq_flags *rf)
{
	return rq->nr_running != 0;
}

static int select_task_rq_fair(task_struct *p, int cpu, int wake_flags)
{
	return cpu;
}

static void migrate_task_rq_fair(task_struct *p, int new_cpu)
{
}

static void rq_online_fair(rq *rq)
{
}

static void rq_offline_fair(rq *rq)
{
}

static void task_tick_fair(rq *rq, task_struct *curr, int queued)
{
	if (!list_empty(queue_of(rq)))
		resched_curr(rq);
}

static void task_fork_fair(task_struct *p)
{
	INIT_LIST_HEAD(&p->rt.run_list);
}

static void task_dead_fair(task_struct *p)
{
}

static void switched_from_fair(rq *rq, task_struct *p)
{
}

static void switched_to_fair(rq *rq, task_struct *p)
{
}

static void prio_changed_fair(rq *rq, task_struct *p, int oldprio)
{
}

static unsigned int get_rr_interval_fair(rq *rq, task_struct *p)
{
	return 1;
}

static void update_curr_fair(rq *rq)
{
}

static void task_change_group_fair(task_struct *p)
{
}

void reweight_task(task_struct *p, const load_weight *lw)
{
	p->se.load = *lw;
}

void init_sched_fair_class(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		INIT_LIST_HEAD(per_cpu_ptr_of(fair_queue, cpu));
}

DEFINE_SCHED_CLASS(fair) = {
	.enqueue_task = enqueue_task_fair,
	.dequeue_task = dequeue_task_fair,
	.yield_task = yield_task_fair,
	.yield_to_task = yield_to_task_fair,
	.wakeup_preempt = wakeup_preempt_fair,
	.pick_next_task = __pick_next_task_fair,
	.put_prev_task = put_prev_task_fair,
	.set_next_task = set_next_task_fair,
	.balance = balance_fair,
	.select_task_rq = select_task_rq_fair,
	.pick_task = pick_task_fair,
	.migrate_task_rq = migrate_task_rq_fair,
	.task_woken = nullptr,
	.set_cpus_allowed = set_cpus_allowed_common,
	.rq_online = rq_online_fair,
	.rq_offline = rq_offline_fair,
	.find_lock_rq = nullptr,
	.task_tick = task_tick_fair,
	.task_fork = task_fork_fair,
	.task_dead = task_dead_fair,
	.switched_from = switched_from_fair,
	.switched_to = switched_to_fair,
	.prio_changed = prio_changed_fair,
	.get_rr_interval = get_rr_interval_fair,
	.update_curr = update_curr_fair,
	.task_change_group = task_change_group_fair,
};
