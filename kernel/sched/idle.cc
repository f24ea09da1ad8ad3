// The idle class and the idle loop each processor's idle task runs.
#include "sched.h"
#include <omvek/tick.h>
#include <omvek/printk.h>
#include <omvek/context_tracking.h>

static void dequeue_task_idle(rq *rq, task_struct *p, int flags)
{
	raw_spin_rq_unlock_irq(rq);
	pr_err("bad: scheduling from the idle thread!\n");
	dump_stack();
	raw_spin_rq_lock_irq(rq);
}

static void wakeup_preempt_idle(rq *rq, task_struct *p, int flags)
{
	resched_curr(rq);
}

static task_struct *pick_task_idle(rq *rq)
{
	return rq->idle;
}

static void put_prev_task_idle(rq *rq, task_struct *prev)
{
}

static void set_next_task_idle(rq *rq, task_struct *next, bool first)
{
	rq->idle_stamp = rq->clock_ns;
}

static task_struct *pick_next_task_idle(rq *rq)
{
	task_struct *idle = rq->idle;
	set_next_task_idle(rq, idle, true);
	return idle;
}

static int balance_idle(rq *rq, task_struct *prev, rq_flags *rf)
{
	return 1;
}

static int select_task_rq_idle(task_struct *p, int cpu, int flags)
{
	return (int)task_cpu(p);
}

static void task_tick_idle(rq *rq, task_struct *curr, int queued)
{
}

static void switched_to_idle(rq *rq, task_struct *p)
{
	BUG();
}

static void prio_changed_idle(rq *rq, task_struct *p, int oldprio)
{
	BUG();
}

static void update_curr_idle(rq *rq)
{
}

DEFINE_SCHED_CLASS(idle) = {
	.enqueue_task = nullptr,
	.dequeue_task = dequeue_task_idle,
	.yield_task = nullptr,
	.yield_to_task = nullptr,
	.wakeup_preempt = wakeup_preempt_idle,
	.pick_next_task = pick_next_task_idle,
	.put_prev_task = put_prev_task_idle,
	.set_next_task = set_next_task_idle,
	.balance = balance_idle,
	.select_task_rq = select_task_rq_idle,
	.pick_task = pick_task_idle,
	.migrate_task_rq = nullptr,
	.task_woken = nullptr,
	.set_cpus_allowed = set_cpus_allowed_common,
	.rq_online = nullptr,
	.rq_offline = nullptr,
	.find_lock_rq = nullptr,
	.task_tick = task_tick_idle,
	.task_fork = nullptr,
	.task_dead = nullptr,
	.switched_from = nullptr,
	.switched_to = switched_to_idle,
	.prio_changed = prio_changed_idle,
	.get_rr_interval = nullptr,
	.update_curr = update_curr_idle,
	.task_change_group = nullptr,
};

// stand-in(kernel/sched): the polling idle state, cpuidle governors and
// processor hot-unplug; the idle loop halts until
// an interrupt and reschedules when asked to.
void cpu_startup_entry(void)
{
	for (;;) {
		local_irq_disable();
		tick_nohz_idle_enter();
		ct_idle_enter();
		while (!test_tsk_need_resched(current)) {
			tick_nohz_idle_stop_tick();
			__asm__ __volatile__("sti; hlt; cli" ::: "memory");
		}
		ct_idle_exit();
		local_irq_enable();
		tick_nohz_idle_exit();
		schedule_idle();
	}
}
