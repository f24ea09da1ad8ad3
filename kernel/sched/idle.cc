// The idle class and the idle loop each processor's idle task runs.
#include "sched.h"
#include <omvek/tick.h>
#include <omvek/printk.h>
#include <omvek/context_tracking.h>
#include <omvek/cpu.h>
#include <omvek/cpumask.h>
#include <omvek/hrtimer.h>
#include <omvek/irqflags.h>
#include <omvek/preempt.h>
#include <omvek/smp.h>
#include <asm/vdso/processor.h>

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

// --- The idle loop ----------------------------------------------------------------

// While not zero, every idle processor polls instead of halting. Changed
// without a lock by its callers.
static int cpu_idle_force_poll;

void cpu_idle_poll_ctrl(bool enable)
{
	if (enable) {
		cpu_idle_force_poll++;
	} else {
		cpu_idle_force_poll--;
		WARN_ON_ONCE(cpu_idle_force_poll < 0);
	}
}

int cpu_idle_poll_count(void)
{
	return READ_ONCE(cpu_idle_force_poll);
}

static void current_set_polling(void) { set_tsk_thread_flag(current, TIF_POLLING_NRFLAG); }

static void current_clr_polling(void)
{
	clear_tsk_thread_flag(current, TIF_POLLING_NRFLAG);
	// A waker that saw the flag set sent no interrupt: look again.
	smp_mb();
}

// Clears the polling flag and reports whether a reschedule is due; a
// state that only an interrupt ends may be entered only when false.
static bool current_clr_polling_and_test(void)
{
	current_clr_polling();
	return need_resched();
}

// The inverted need-resched bit of the preemption count follows the task
// flag: a polling wake-up sends no interrupt that would fold it.
static void preempt_fold_need_resched(void)
{
	if (need_resched())
		this_cpu_ptr_of(__preempt_count)[0] &= ~PREEMPT_NEED_RESCHED;
}

// A processor whose timer stops in deep idle polls while the broadcast
// device has already fired for it.
static bool idle_broadcast_expired(void)
{
	return tick_check_broadcast_expired();
}

// Spins with interrupts on while nothing is to run and polling is forced.
static void cpu_idle_poll(void)
{
	local_irq_enable();
	while (!need_resched() && (READ_ONCE(cpu_idle_force_poll) || idle_broadcast_expired()))
		cpu_relax();
}

// The architecture's default idle routine, entered with interrupts off;
// it returns with them on.
static void default_idle_call(void)
{
	if (current_clr_polling_and_test()) {
		local_irq_enable();
		return;
	}
	ct_idle_enter();
	arch_cpu_idle();
	ct_idle_exit();
}

// stand-in(drivers/cpuidle): the cpuidle devices, drivers and governors;
// with none available every pass takes the default idle routine.
static void cpuidle_idle_call(void)
{
	if (need_resched()) {
		local_irq_enable();
		return;
	}
	tick_nohz_idle_stop_tick();
	default_idle_call();
}

static void arch_cpu_idle_prepare(void) {}
static void arch_cpu_idle_exit(void) {}

// One idle period on this processor: until a reschedule is due, poll or
// halt; an offline processor leaves here for good.
static void do_idle(void)
{
	const unsigned int cpu = smp_processor_id();
	// stand-in(kernel/sched): nohz_run_idle_balance, the blocked-load
	// update an idle balance asks for.
	current_set_polling();
	tick_nohz_idle_enter();
	while (!need_resched()) {
		smp_mb();
		local_irq_disable();
		// Only a take-down leaves here: code that hides processors
		// from the online mask for a moment does not.
		if (!cpu_online(cpu) && cpu_dying(cpu)) {
			tick_nohz_idle_stop_tick();
			cpuhp_report_idle_dead();
			arch_cpu_idle_dead();
		}
		arch_cpu_idle_enter();
		if (READ_ONCE(cpu_idle_force_poll) || idle_broadcast_expired()) {
			tick_nohz_idle_restart_tick();
			cpu_idle_poll();
		} else {
			cpuidle_idle_call();
		}
		current_set_polling();
		if (WARN_ON_ONCE(irqs_disabled()))
			local_irq_enable();
		// stand-in(drivers/cpuidle): the governor's reflect step, which
		// asks tick_nohz_idle_got_tick.
		arch_cpu_idle_exit();
	}
	preempt_fold_need_resched();
	tick_nohz_idle_exit();
	current_clr_polling();
	// Wake-ups queued for a polling processor came without an interrupt.
	flush_smp_call_function_queue();
	schedule_idle();
}

// --- Forced idle --------------------------------------------------------------------

struct idle_timer {
	hrtimer timer;
	int done;
};

static hrtimer_restart idle_inject_timer_fn(hrtimer *timer)
{
	idle_timer *it = container_of(timer, idle_timer, timer);
	WRITE_ONCE(it->done, 1);
	set_tsk_thread_flag(current, TIF_NEED_RESCHED);
	return HRTIMER_NORESTART;
}

void play_idle_precise(u64 duration_ns, u64 latency_ns)
{
	task_struct *p = current;
	// Only a FIFO kernel thread bound to one processor may inject idle
	// time; anybody else is reported but still gets it.
	WARN_ON_ONCE(p->policy != SCHED_FIFO);
	WARN_ON_ONCE(p->allowed_count != 1);
	WARN_ON_ONCE(!(p->flags & PF_KTHREAD));
	WARN_ON_ONCE(!(p->flags & PF_NO_SETAFFINITY));
	WARN_ON_ONCE(!duration_ns);
	WARN_ON_ONCE(p->mm);
	p->flags |= PF_IDLE;
	// stand-in(drivers/cpuidle): the deepest state within latency_ns
	// (cpuidle_use_deepest_state); the default idle routine serves.
	(void)latency_ns;
	idle_timer it;
	it.done = 0;
	hrtimer_init(&it.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	it.timer.function = idle_inject_timer_fn;
	hrtimer_start(&it.timer, (ktime_t)duration_ns, HRTIMER_MODE_REL_PINNED_HARD);
	while (!READ_ONCE(it.done))
		do_idle();
	// The timer fired: nothing is left queued on the stack.
	(void)hrtimer_cancel(&it.timer);
	p->flags &= ~PF_IDLE;
	preempt_fold_need_resched();
}

void cpu_startup_entry(enum cpuhp_state state)
{
	current->flags |= PF_IDLE;
	arch_cpu_idle_prepare();
	cpuhp_online_idle(state);
	for (;;)
		do_idle();
}
