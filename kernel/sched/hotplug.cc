// The scheduler's CPU hot-plug states: a CPU becomes active for placement
// once it is up, stops being active before it goes down, and its dying
// step moves every remaining task to a CPU that stays.
#include "sched.h"
#include <omvek/cpu.h>
#include <omvek/cpumask.h>
#include <omvek/printk.h>

int sched_cpu_activate(unsigned int cpu)
{
	set_cpu_active(cpu, true);
	return 0;
}

int sched_cpu_deactivate(unsigned int cpu)
{
	set_cpu_active(cpu, false);
	return 0;
}

int sched_cpu_starting(unsigned int cpu)
{
	rq *rq = cpu_rq(cpu);
	rq_lock_irqsave_guard g(rq);
	rq->online = 1;
	return 0;
}

// The highest-class queued task other than the running one, or null.
static task_struct *pick_leftover(rq *rq)
{
	for (const sched_class_table *c = &stop_class + 1; c < &idle_class; c++) {
		task_struct *p = c->pick_task(rq);
		if (p && p != rq->curr)
			return p;
	}
	return nullptr;
}

// On the dying CPU with interrupts off, from the stopper (the only task
// that may still run here): every other queued task moves to a CPU that
// stays online. A task allowed only here has its mask widened.
int sched_cpu_dying(unsigned int cpu)
{
	rq *rq = cpu_rq(cpu);
	raw_spin_rq_lock(rq);
	update_rq_clock(rq);
	rq->online = 0;
	while (rq->nr_running > 1) {
		task_struct *p = pick_leftover(rq);
		if (!p)
			break;
		deactivate_task(rq, p, 0);
		const int dest = select_fallback_rq((int)cpu, p);
		set_task_cpu(p, (unsigned int)dest);
		raw_spin_rq_unlock(rq);
		struct rq *dest_rq = cpu_rq(dest);
		raw_spin_rq_lock(dest_rq);
		update_rq_clock(dest_rq);
		activate_task(dest_rq, p, 0);
		wakeup_preempt(dest_rq, p, 0);
		raw_spin_rq_unlock(dest_rq);
		raw_spin_rq_lock(rq);
	}
	if (rq->nr_running > 1)
		pr_warn("sched: CPU %u dies with %u tasks queued\n", cpu, rq->nr_running);
	raw_spin_rq_unlock(rq);
	return 0;
}
