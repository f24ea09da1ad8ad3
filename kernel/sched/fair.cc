// The fair class.
//
// stand-in(kernel/sched): virtual-deadline selection, load tracking and
// balancing; until they exist the class runs its tasks round-robin, one tick
// each, on a per-processor list threaded through the tasks' spare
// real-time links (a task is queued in one class only).
#include "sched.h"

static DEFINE_PER_CPU(list_head, fair_queue);

static list_head *queue_of(rq *rq) { return per_cpu_ptr_of(fair_queue, rq->cpu); }

void enqueue_task_fair(rq *rq, task_struct *p, int flags)
{
	p->se.on_rq = 1;
	if (rq->curr != p)
		list_add_tail(&p->rt.run_list, queue_of(rq));
	rq->cfs.nr_running++;
	rq->cfs.h_nr_running++;
	add_nr_running(rq, 1);
}

void dequeue_task_fair(rq *rq, task_struct *p, int flags)
{
	p->se.on_rq = 0;
	if (!list_empty(&p->rt.run_list))
		list_del_init(&p->rt.run_list);
	rq->cfs.nr_running--;
	rq->cfs.h_nr_running--;
	sub_nr_running(rq, 1);
}

void yield_task_fair(rq *rq)
{
}

bool yield_to_task_fair(rq *rq, task_struct *p)
{
	return false;
}

void check_preempt_wakeup_fair(rq *rq, task_struct *p, int flags)
{
}

void put_prev_task_fair(rq *rq, task_struct *prev)
{
	if (prev->se.on_rq && list_empty(&prev->rt.run_list))
		list_add_tail(&prev->rt.run_list, queue_of(rq));
}

void set_next_task_fair(rq *rq, task_struct *p, bool first)
{
	if (!list_empty(&p->rt.run_list))
		list_del_init(&p->rt.run_list);
}

task_struct *pick_task_fair(rq *rq)
{
	list_head *q = queue_of(rq);
	return list_empty(q) ? nullptr : container_of(q->next, task_struct, rt.run_list);
}

task_struct *__pick_next_task_fair(rq *rq)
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

int balance_fair(rq *rq, task_struct *prev, rq_flags *rf)
{
	return rq->nr_running != 0;
}

int select_task_rq_fair(task_struct *p, int prev_cpu, int wake_flags)
{
	return prev_cpu;
}

void migrate_task_rq_fair(task_struct *p, int new_cpu)
{
}

void rq_online_fair(rq *rq)
{
}

void rq_offline_fair(rq *rq)
{
}

void task_tick_fair(rq *rq, task_struct *curr, int queued)
{
	if (!list_empty(queue_of(rq)))
		resched_curr(rq);
}

void task_fork_fair(task_struct *p)
{
	INIT_LIST_HEAD(&p->rt.run_list);
}

void task_dead_fair(task_struct *p)
{
}

void switched_from_fair(rq *rq, task_struct *p)
{
}

void switched_to_fair(rq *rq, task_struct *p)
{
}

void prio_changed_fair(rq *rq, task_struct *p, int oldprio)
{
}

unsigned int get_rr_interval_fair(rq *rq, task_struct *task)
{
	return 1;
}

void update_curr_fair(rq *rq)
{
}

void task_change_group_fair(task_struct *p)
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
