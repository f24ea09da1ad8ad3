// The scheduler core: run queues, the class dispatch, schedule() and the
// context switch, waking tasks and starting new ones.
#include <omvek/sched/debug.h>
#include <asm/sections.h>
#include "sched.h"
#include <omvek/smp.h>
#include <omvek/blkdev.h>
#include "pelt.h"
#include <omvek/kernel_stat.h>
#include <omvek/preempt.h>
#include <omvek/printk.h>
#include <omvek/panic.h>
#include <omvek/module.h>
#include <omvek/bug.h>
#include <omvek/init.h>
#include <omvek/jiffies.h>
#include <omvek/string.h>
#include <omvek/sprintf.h>
#include <omvek/wait.h>
#include <omvek/sched/wake_q.h>
#include <omvek/sched/entity.h>
#include <omvek/sched/task.h>
#include <omvek/workqueue.h>
#include <asm/switch_to.h>
#include <asm/tlbflush.h>
#include <omvek/rcupdate.h>
#include <asm/vdso/processor.h>
#include <omvek/capability.h>
#include <omvek/resource.h>
#include <omvek/sched/signal.h>
#include <omvek/rtmutex.h>
#include <omvek/errno.h>
#include <omvek/stop_machine.h>
#include <omvek/pid.h>
#include <omvek/uaccess.h>

DEFINE_PER_CPU(kernel_stat, kstat);
DEFINE_PER_CPU(rq, runqueues);

// Set once the run queues exist; before that the boot context is the only
// task and nothing reschedules.
static bool scheduler_running;

unsigned int kptr_restrict_preempt_count(void)
{
	return preempt_count_raw();
}

// --- Task states --------------------------------------------------------

char task_state_to_char(const task_struct *tsk)
{
	unsigned int state = READ_ONCE(tsk->run_state);
	unsigned int s = state & 0x7f;
	if ((state & TASK_IDLE) == TASK_IDLE)
		s = TASK_REPORT_MAX;
	else if (state & (TASK_RTLOCK_WAIT | TASK_FROZEN))
		s = TASK_UNINTERRUPTIBLE;
	static const char letters[] = "RSDTtXZPI";
	unsigned int idx = s ? 32 - __builtin_clz(s) : 0;
	return letters[idx];
}

// --- Run-queue clock and need-resched ------------------------------------

void update_rq_clock(rq *rq)
{
	if (rq->clock_update_flags & RQCF_ACT_SKIP)
		return;
	u64 now = sched_clock_cpu(rq->cpu);
	s64 delta = (s64)(now - rq->clock_ns);
	if (delta < 0)
		return;
	rq->clock_ns = now;
	rq->task_clock_ns += delta;
	if (rq->curr && is_idle_task(rq->curr)) {
		rq->clock_pelt = rq->task_clock_ns;
		rq->clock_idle = rq->clock_ns;
		smp_wmb();
		rq->clock_idle_copy = rq->clock_ns;
		rq->clock_pelt_idle = rq->clock_pelt - rq->lost_idle_time;
		smp_wmb();
		rq->clock_pelt_idle_copy = rq->clock_pelt_idle;
	} else {
		// Full capacity and full frequency: PELT time is task time.
		rq->clock_pelt += delta;
	}
}

void resched_curr(rq *rq)
{
	task_struct *curr = rq->curr;
	if (test_tsk_need_resched(curr))
		return;
	if (rq->cpu == (int)smp_processor_id()) {
		set_tsk_thread_flag(curr, TIF_NEED_RESCHED);
		this_cpu_ptr_of(__preempt_count)[0] &= ~PREEMPT_NEED_RESCHED;
		return;
	}
	unsigned long old = __atomic_fetch_or(&curr->thread_info.flags, _TIF_NEED_RESCHED, __ATOMIC_SEQ_CST);
	if (!(old & _TIF_POLLING_NRFLAG))
		smp_send_reschedule(rq->cpu);
}

void resched_cpu(int cpu)
{
	rq *rq = cpu_rq(cpu);
	rq_lock_irqsave_guard g(rq);
	if (cpu_online(cpu) || cpu == (int)smp_processor_id())
		resched_curr(rq);
}

void call_trace_sched_update_nr_running(rq *rq, int count)
{
}

// --- Locking -------------------------------------------------------------

void double_rq_lock(rq *rq1, rq *rq2)
{
	if (rq1 == rq2) {
		raw_spin_rq_lock(rq1);
		return;
	}
	if (rq1->cpu > rq2->cpu) {
		rq *t = rq1;
		rq1 = rq2;
		rq2 = t;
	}
	raw_spin_rq_lock(rq1);
	raw_spin_rq_lock_nested(rq2, 1);
}

void double_rq_unlock(rq *rq1, rq *rq2)
{
	raw_spin_rq_unlock(rq1);
	if (rq1 != rq2)
		raw_spin_rq_unlock(rq2);
}

rq *__task_rq_lock(task_struct *p, rq_flags *rf)
{
	for (;;) {
		rq *rq = task_rq(p);
		raw_spin_rq_lock(rq);
		if (likely(rq == task_rq(p) && !task_on_rq_migrating(p)))
			return rq;
		raw_spin_rq_unlock(rq);
		while (unlikely(task_on_rq_migrating(p)))
			cpu_relax();
	}
}

rq *task_rq_lock(task_struct *p, rq_flags *rf)
{
	for (;;) {
		rf->flags = _raw_spin_lock_irqsave(&p->prio_lock);
		rq *rq = task_rq(p);
		raw_spin_rq_lock(rq);
		if (likely(rq == task_rq(p) && !task_on_rq_migrating(p)))
			return rq;
		raw_spin_rq_unlock(rq);
		_raw_spin_unlock_irqrestore(&p->prio_lock, rf->flags);
		while (unlikely(task_on_rq_migrating(p)))
			cpu_relax();
	}
}

void task_rq_unlock(rq *rq, task_struct *p, rq_flags *rf)
{
	raw_spin_rq_unlock(rq);
	_raw_spin_unlock_irqrestore(&p->prio_lock, rf->flags);
}

// --- Weights, enqueue and dequeue -----------------------------------------

void set_load_weight(task_struct *p, bool update)
{
	load_weight lw;
	if (p->policy == SCHED_IDLE) {
		lw.weight = WEIGHT_IDLEPRIO;
		lw.inv_weight = WMULT_IDLEPRIO;
	} else {
		int idx = p->nice_prio - MAX_RT_PRIO;
		lw.weight = sched_prio_to_weight[idx];
		lw.inv_weight = sched_prio_to_wmult[idx];
	}
	if (update && p->class_ptr == &fair_class)
		reweight_task(p, &lw);
	else
		p->se.load = lw;
}

static void enqueue_task(rq *rq, task_struct *p, int flags)
{
	if (!(flags & ENQUEUE_NOCLOCK))
		update_rq_clock(rq);
	if (!(flags & ENQUEUE_RESTORE) && !p->sched_info.last_queued)
		p->sched_info.last_queued = rq->clock_ns;
	p->class_ptr->enqueue_task(rq, p, flags);
}

static void dequeue_task(rq *rq, task_struct *p, int flags)
{
	if (!(flags & DEQUEUE_NOCLOCK))
		update_rq_clock(rq);
	if (!(flags & DEQUEUE_SAVE) && p->sched_info.last_queued) {
		p->sched_info.run_delay += rq->clock_ns - p->sched_info.last_queued;
		p->sched_info.last_queued = 0;
	}
	p->class_ptr->dequeue_task(rq, p, flags);
}

void activate_task(rq *rq, task_struct *p, int flags)
{
	if (task_on_rq_migrating(p))
		flags |= ENQUEUE_MIGRATED;
	enqueue_task(rq, p, flags);
	WRITE_ONCE(p->queue_state, TASK_ON_RQ_QUEUED);
}

void deactivate_task(rq *rq, task_struct *p, int flags)
{
	WRITE_ONCE(p->queue_state, (flags & DEQUEUE_SLEEP) ? 0 : TASK_ON_RQ_MIGRATING);
	dequeue_task(rq, p, flags);
}

void wakeup_preempt(rq *rq, task_struct *p, int flags)
{
	task_struct *curr = rq->curr;
	if (p->class_ptr == curr->class_ptr)
		curr->class_ptr->wakeup_preempt(rq, p, flags);
	else if (sched_class_above(p->class_ptr, curr->class_ptr))
		resched_curr(rq);
	if (task_on_rq_queued(curr) && test_tsk_need_resched(curr))
		rq->clock_update_flags |= RQCF_REQ_SKIP;
}

// --- Processors ------------------------------------------------------------

void __set_task_cpu(task_struct *p, unsigned int cpu)
{
	// stand-in(kernel/sched): task groups; every task is in the root group,
	// whose per-processor queues are the run queue's own.
	set_task_rq_fair(&p->se, p->se.cfs_rq, &cpu_rq(cpu)->cfs);
	p->se.cfs_rq = &cpu_rq(cpu)->cfs;
	WRITE_ONCE(p->thread_info.cpu, cpu);
	p->wake_target = (int)cpu;
}

void set_task_cpu(task_struct *p, unsigned int cpu)
{
	if (task_cpu(p) != cpu) {
		if (p->class_ptr->migrate_task_rq)
			p->class_ptr->migrate_task_rq(p, (int)cpu);
		p->sched_migrated = 1;
	}
	__set_task_cpu(p, cpu);
}

static bool is_cpu_allowed(task_struct *p, int cpu)
{
	if (cpu < 0 || cpu >= NR_CPUS || !((*p->effective_cpus >> cpu) & 1))
		return false;
	return cpu_online(cpu);
}

int select_fallback_rq(int cpu, task_struct *p)
{
	int c;
	for_each_online_cpu(c)
		if (is_cpu_allowed(p, c))
			return c;
	// stand-in(kernel/sched): widening the mask to the cpuset's and then to
	// every possible processor.
	p->allowed_cpus = cpu_possible_bits;
	p->effective_cpus = &p->allowed_cpus;
	p->allowed_count = (int)num_possible_cpus();
	for_each_online_cpu(c)
		return c;
	return 0;
}

static int select_task_rq(task_struct *p, int cpu, int wake_flags)
{
	if (p->allowed_count > 1 && !p->migration_disabled)
		cpu = p->class_ptr->select_task_rq(p, cpu, wake_flags);
	else
		cpu = *p->effective_cpus ? __builtin_ctzl(*p->effective_cpus) : NR_CPUS;
	if (unlikely(!is_cpu_allowed(p, cpu)))
		cpu = select_fallback_rq(task_cpu(p), p);
	return cpu;
}

void set_cpus_allowed_common(task_struct *p, affinity_request *ctx)
{
	if (ctx->flags & (SCA_MIGRATE_DISABLE | SCA_MIGRATE_ENABLE)) {
		p->effective_cpus = ctx->new_mask;
		return;
	}
	// stand-in(kernel/sched): the user-requested mask kept beside the
	// allowed one (SCA_USER) for sched_setaffinity.
	p->allowed_cpus = *ctx->new_mask;
	p->effective_cpus = &p->allowed_cpus;
	p->allowed_count = __builtin_popcountl(p->allowed_cpus);
}

bool cpus_share_cache(int this_cpu, int that_cpu)
{
	// stand-in(kernel/sched): scheduling domains; one package shares its
	// last-level cache.
	return true;
}

bool task_curr(const task_struct *p)
{
	return cpu_rq(task_cpu(p))->curr == p;
}

task_struct *idle_task(int cpu)
{
	return cpu_rq(cpu)->idle;
}

// --- Balance callbacks ----------------------------------------------------

void __balance_callbacks(rq *rq)
{
	balance_callback *head = rq->balance_callback;
	rq->balance_callback = nullptr;
	while (head) {
		balance_callback *next = head->next;
		head->next = nullptr;
		head->func(rq);
		head = next;
	}
}

// --- Picking ------------------------------------------------------------------

void put_prev_task(rq *rq, task_struct *prev)
{
	WARN_ON_ONCE(rq->curr != prev);
	prev->class_ptr->put_prev_task(rq, prev);
}

void set_next_task(rq *rq, task_struct *next)
{
	next->class_ptr->set_next_task(rq, next, false);
}

#define RETRY_TASK ((task_struct *)~0ul)

static task_struct *pick_next_task(rq *rq, task_struct *prev, rq_flags *rf)
{
	if (likely(!sched_class_above(prev->class_ptr, &fair_class) &&
		   rq->nr_running == rq->cfs.h_nr_running)) {
		task_struct *p = pick_next_task_fair(rq, prev, rf);
		if (unlikely(p == RETRY_TASK))
			goto restart;
		if (!p) {
			put_prev_task(rq, prev);
			p = idle_class.pick_next_task(rq);
		}
		return p;
	}
restart:
	for (const sched_class_table *c = prev->class_ptr; c < &idle_class; c++)
		if (c->balance && c->balance(rq, prev, rf))
			break;
	put_prev_task(rq, prev);
	for_each_class(c) {
		task_struct *p = c->pick_next_task(rq);
		if (p)
			return p;
	}
	BUG();
}

// --- Schedule ------------------------------------------------------------------

#define SM_NONE 0
#define SM_PREEMPT 1

static void schedule_debug(task_struct *prev)
{
	if (*(u32 *)prev->stack != STACK_END_MAGIC)
		panic("corrupted stack end detected inside scheduler\n");
	unsigned int pc = preempt_count_raw();
	if (unlikely(pc)) {
		if (!oops_in_progress) {
			pr_err("BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, 0, pc);
			print_modules();
			check_panic_on_warn("scheduling while atomic");
			dump_stack();
			add_taint(TAINT_WARN, 1);
		}
		preempt_count_set(0);
	}
}

bool signal_pending_state(unsigned int state, task_struct *p)
{
	if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
		return false;
	if (!signal_pending(p))
		return false;
	return (state & TASK_INTERRUPTIBLE) || __fatal_signal_pending(p);
}

// --- Preempt notifiers ---------------------------------------------------------

static atomic_t preempt_notifier_key;

void preempt_notifier_inc(void)
{
	int old = atomic_read(&preempt_notifier_key);
	do {
		if (old < 0 || old == 0x7fffffff)
			return;
	} while (!atomic_try_cmpxchg(&preempt_notifier_key, &old, old + 1));
}

void preempt_notifier_dec(void)
{
	atomic_dec(&preempt_notifier_key);
}

void preempt_notifier_register(preempt_notifier *notifier)
{
	if (atomic_read(&preempt_notifier_key) <= 0)
		WARN(1, "registering preempt_notifier while notifiers disabled\n");
	hlist_add_head(&notifier->link, &current->preempt_notifiers);
}

void preempt_notifier_unregister(preempt_notifier *notifier)
{
	__hlist_del(&notifier->link);
	notifier->link.next = (hlist_node *)LIST_POISON1;
	notifier->link.pprev = (hlist_node **)LIST_POISON2;
}

static void fire_sched_out_preempt_notifiers(task_struct *curr, task_struct *next)
{
	if (atomic_read(&preempt_notifier_key) <= 0)
		return;
	hlist_node *n;
	for (n = curr->preempt_notifiers.first; n; n = n->next) {
		preempt_notifier *notifier = container_of(n, preempt_notifier, link);
		notifier->ops->sched_out(notifier, next);
	}
}

static void fire_sched_in_preempt_notifiers(task_struct *curr)
{
	if (atomic_read(&preempt_notifier_key) <= 0)
		return;
	hlist_node *n;
	for (n = curr->preempt_notifiers.first; n; n = n->next) {
		preempt_notifier *notifier = container_of(n, preempt_notifier, link);
		notifier->ops->sched_in(notifier, (int)smp_processor_id());
	}
}

static void finish_task_switch(task_struct *prev);

static void context_switch(rq *rq, task_struct *prev, task_struct *next)
{
	// Run-delay statistics.
	if (!is_idle_task(prev) && prev->run_state == TASK_RUNNING && !prev->sched_info.last_queued)
		prev->sched_info.last_queued = rq->clock_ns;
	if (!is_idle_task(next)) {
		if (next->sched_info.last_queued) {
			next->sched_info.run_delay += rq->clock_ns - next->sched_info.last_queued;
			next->sched_info.last_queued = 0;
		}
		next->sched_info.pcount++;
		next->sched_info.last_arrival = rq->clock_ns;
	}
	// stand-in(kernel/events): the context-switch software event and the
	// per-task switch hooks.
	fire_sched_out_preempt_notifiers(prev, next);
	WRITE_ONCE(next->running_now, 1);
	switch_mm_for_task(prev, next);
	switch_to(prev, next, prev);
	barrier();
	finish_task_switch(prev);
}

static void finish_task_switch(task_struct *prev)
{
	rq *rq = this_rq();
	unsigned int pc = preempt_count_raw();
	if (WARN_ONCE(pc, "corrupted preempt_count: %s/%d/0x%x\n", current->comm, 0, pc))
		preempt_count_set(0);
	unsigned int prev_state = READ_ONCE(prev->run_state);
	prev->sched_migrated = 0;
	smp_store_release(&prev->running_now, 0);
	__balance_callbacks(rq);
	raw_spin_rq_unlock_irq(rq);
	fire_sched_in_preempt_notifiers(current);
	if (unlikely(prev_state == TASK_DEAD)) {
		if (prev->class_ptr->task_dead)
			prev->class_ptr->task_dead(prev);
		// Nothing runs on the dead task's stack any more.
		put_task_stack(prev);
		put_task_struct_rcu_user(prev);
	}
}

__sched static void __schedule(int sched_mode)
{
	rq *rq = this_rq();
	task_struct *prev = rq->curr;
	rq_flags rf;

	schedule_debug(prev);
	local_irq_disable();
	rcu_note_context_switch(sched_mode == SM_PREEMPT);
	raw_spin_rq_lock(rq);

	rq->clock_update_flags <<= 1;
	update_rq_clock(rq);
	rq->clock_update_flags = RQCF_UPDATED;

	unsigned long *switch_count = &prev->nivcsw;
	unsigned int prev_state = READ_ONCE(prev->run_state);
	if (sched_mode != SM_PREEMPT && prev_state) {
		if (signal_pending_state(prev_state, prev)) {
			WRITE_ONCE(prev->run_state, TASK_RUNNING);
		} else {
			prev->sched_contributes_to_load = (prev_state & (TASK_UNINTERRUPTIBLE | TASK_NOLOAD | TASK_FROZEN)) ==
							  TASK_UNINTERRUPTIBLE;
			if (prev->sched_contributes_to_load)
				rq->nr_uninterruptible++;
			deactivate_task(rq, prev, DEQUEUE_SLEEP | DEQUEUE_NOCLOCK);
			if (prev->in_iowait)
				atomic_inc(&rq->nr_iowait);
		}
		switch_count = &prev->nvcsw;
	}

	task_struct *next = pick_next_task(rq, prev, &rf);
	clear_tsk_thread_flag(prev, TIF_NEED_RESCHED);
	this_cpu_ptr_of(__preempt_count)[0] |= PREEMPT_NEED_RESCHED;

	if (likely(prev != next)) {
		rq->curr = next;
		rq->nr_switches++;
		++*switch_count;
		context_switch(rq, prev, next);
	} else {
		__balance_callbacks(rq);
		raw_spin_rq_unlock_irq(rq);
	}
}

static void sched_submit_work(task_struct *tsk)
{
	if (!READ_ONCE(tsk->run_state))
		return;
	if (tsk->flags & PF_IO_WORKER)
		return;
	if (tsk->flags & PF_WQ_WORKER)
		wq_worker_sleeping(tsk);
	// Requests held back in a plug would wait for this task to wake up.
	blk_flush_plug(tsk->plug, true);
}

__sched void schedule(void)
{
	task_struct *tsk = current;
	if (unlikely(!scheduler_running))
		return;
	sched_submit_work(tsk);
	do {
		__schedule(SM_NONE);
	} while (need_resched());
	if (tsk->flags & PF_WQ_WORKER)
		wq_worker_running(tsk);
}

__sched void schedule_idle(void)
{
	WARN_ON_ONCE(current->run_state);
	do {
		__schedule(SM_NONE);
	} while (need_resched());
}

__sched void schedule_preempt_disabled(void)
{
	schedule();
}

__sched void preempt_schedule_irq(void)
{
	BUG_ON(preempt_count_raw() || !irqs_disabled());
	do {
		local_irq_enable();
		__schedule(SM_PREEMPT);
		local_irq_disable();
	} while (need_resched());
}

int __cond_resched(void)
{
	if (this_cpu_read(__preempt_count) == 0 && !irqs_disabled()) {
		do {
			__schedule(SM_PREEMPT);
		} while (need_resched());
		return 1;
	}
	rcu_all_qs();
	return 0;
}

// The lock forms give the processor up only where __cond_resched would,
// with the lock dropped around it.
int __cond_resched_lock(spinlock_t *lock)
{
	if (this_cpu_read(__preempt_count) != 0)
		return 0;
	spin_unlock(lock);
	if (!__cond_resched())
		cpu_relax();
	spin_lock(lock);
	return 1;
}

int __cond_resched_rwlock_read(rwlock_t *lock)
{
	if (this_cpu_read(__preempt_count) != 0)
		return 0;
	read_unlock(lock);
	if (!__cond_resched())
		cpu_relax();
	read_lock(lock);
	return 1;
}

int __cond_resched_rwlock_write(rwlock_t *lock)
{
	if (this_cpu_read(__preempt_count) != 0)
		return 0;
	write_unlock(lock);
	if (!__cond_resched())
		cpu_relax();
	write_lock(lock);
	return 1;
}

void do_sched_yield(void)
{
	rq *rq = this_rq();
	local_irq_disable();
	raw_spin_rq_lock(rq);
	if (current->class_ptr->yield_task)
		current->class_ptr->yield_task(rq);
	raw_spin_rq_unlock_irq(rq);
	schedule();
}

void yield(void)
{
	set_current_state(TASK_RUNNING);
	do_sched_yield();
}

int io_schedule_prepare(void)
{
	int old = current->in_iowait;
	current->in_iowait = 1;
	blk_flush_plug(current->plug, true);
	return old;
}

void io_schedule_finish(int token)
{
	current->in_iowait = token;
}

__sched void io_schedule(void)
{
	int token = io_schedule_prepare();
	schedule();
	io_schedule_finish(token);
}

__sched long io_schedule_timeout(long timeout)
{
	int token = io_schedule_prepare();
	long ret = schedule_timeout(timeout);
	io_schedule_finish(token);
	return ret;
}

void schedule_tail(task_struct *prev)
{
	finish_task_switch(prev);
	// CLONE_CHILD_SETTID: the id lands in the child's own memory, which
	// is why the child writes it; a failed write is not the child's
	// concern.
	if (current->set_child_tid)
		(void)put_user((int)__task_pid_nr_ns(current, PIDTYPE_PID, nullptr), current->set_child_tid);
	// stand-in(kernel): the signal-pending recomputation, with user
	// processes.
}

void do_task_dead(void)
{
	{
		spin_lock_irqsave_guard g(&current->prio_lock);
		WRITE_ONCE(current->run_state, TASK_DEAD);
	}
	current->flags |= PF_NOFREEZE;
	__schedule(SM_NONE);
	BUG();
	for (;;)
		cpu_relax();
}

void __set_current_state(unsigned int state)
{
	WRITE_ONCE(current->run_state, state);
}

void set_current_state(unsigned int state)
{
	__atomic_store_n(&current->run_state, state, __ATOMIC_SEQ_CST);
}

// --- Waking -----------------------------------------------------------------

enum state_match { MATCH_NONE, MATCH_POSITIVE, MATCH_SAVED };

static state_match ttwu_state_match(task_struct *p, unsigned int state)
{
	if (READ_ONCE(p->run_state) & state)
		return MATCH_POSITIVE;
	if (p->saved_state & state)
		return MATCH_SAVED;
	return MATCH_NONE;
}

static void update_avg_idle(rq *rq)
{
	if (!rq->idle_stamp)
		return;
	s64 delta = (s64)(rq->clock_ns - rq->idle_stamp);
	s64 avg = (s64)rq->avg_idle;
	avg += (delta - avg) / 8;
	u64 max = 2 * rq->max_idle_balance_cost;
	rq->avg_idle = (u64)avg > max ? max : (u64)avg;
	rq->wake_stamp = jiffies;
	rq->wake_avg_idle = rq->avg_idle / 2;
	rq->idle_stamp = 0;
}

static void ttwu_do_activate(rq *rq, task_struct *p, int wake_flags)
{
	int en_flags = ENQUEUE_WAKEUP | ENQUEUE_NOCLOCK;
	if (p->sched_contributes_to_load)
		rq->nr_uninterruptible--;
	if (wake_flags & WF_MIGRATED)
		en_flags |= ENQUEUE_MIGRATED;
	else if (p->in_iowait)
		atomic_dec(&task_rq(p)->nr_iowait);
	activate_task(rq, p, en_flags);
	wakeup_preempt(rq, p, wake_flags);
	WRITE_ONCE(p->run_state, TASK_RUNNING);
	if (p->class_ptr->task_woken)
		p->class_ptr->task_woken(rq, p);
	update_avg_idle(rq);
}

static bool ttwu_queue_wakelist(task_struct *p, int cpu, int wake_flags)
{
	int this_cpu = (int)smp_processor_id();
	if (!cpu_online(cpu) || !((*p->effective_cpus >> cpu) & 1))
		return false;
	if (cpus_share_cache(this_cpu, cpu)) {
		if (cpu == this_cpu)
			return false;
		if (cpu_rq(cpu)->nr_running)
			return false;
	}
	// stand-in(kernel): the cross-processor call queue and its interrupt;
	// with one processor every wake-up is enqueued by the waker.
	return false;
}

int try_to_wake_up(task_struct *p, unsigned int state, int wake_flags)
{
	wake_flags |= WF_TTWU;
	if (p == current) {
		state_match m = ttwu_state_match(p, state);
		if (m == MATCH_POSITIVE)
			WRITE_ONCE(p->run_state, TASK_RUNNING);
		else if (m == MATCH_SAVED)
			p->saved_state = TASK_RUNNING;
		return m != MATCH_NONE;
	}

	spin_lock_irqsave_guard g(&p->prio_lock);
	smp_mb();
	state_match m = ttwu_state_match(p, state);
	if (m == MATCH_NONE)
		return 0;
	if (m == MATCH_SAVED) {
		p->saved_state = TASK_RUNNING;
		return 1;
	}

	smp_rmb();
	if (READ_ONCE(p->queue_state)) {
		rq_flags rf;
		rq *rq = __task_rq_lock(p, &rf);
		if (task_on_rq_queued(p)) {
			if (!task_current(rq, p)) {
				update_rq_clock(rq);
				wakeup_preempt(rq, p, wake_flags);
			}
			WRITE_ONCE(p->run_state, TASK_RUNNING);
			raw_spin_rq_unlock(rq);
			return 1;
		}
		raw_spin_rq_unlock(rq);
	}

	WRITE_ONCE(p->run_state, TASK_WAKING);
	if (smp_load_acquire(&p->running_now) && ttwu_queue_wakelist(p, (int)task_cpu(p), wake_flags))
		return 1;
	while (smp_load_acquire(&p->running_now))
		cpu_relax();

	int cpu = select_task_rq(p, p->wake_target, wake_flags);
	if ((unsigned int)cpu != task_cpu(p)) {
		if (p->in_iowait)
			atomic_dec(&task_rq(p)->nr_iowait);
		wake_flags |= WF_MIGRATED;
		set_task_cpu(p, (unsigned int)cpu);
	}
	if (!ttwu_queue_wakelist(p, cpu, wake_flags)) {
		rq *rq = cpu_rq(cpu);
		raw_spin_rq_lock(rq);
		update_rq_clock(rq);
		ttwu_do_activate(rq, p, wake_flags);
		raw_spin_rq_unlock(rq);
	}
	return 1;
}

void sched_ttwu_pending(void *arg)
{
	llist_link *node = (llist_link *)arg;
	if (!node)
		return;
	rq *rq = this_rq();
	rq_lock_irqsave_guard g(rq);
	update_rq_clock(rq);
	while (node) {
		llist_link *older = node->older;
		task_struct *p = container_of(node, task_struct, wake_entry.llist);
		if (WARN_ON_ONCE(READ_ONCE(p->running_now)))
			while (smp_load_acquire(&p->running_now))
				cpu_relax();
		if (WARN_ON_ONCE(task_cpu(p) != (unsigned int)rq->cpu))
			set_task_cpu(p, (unsigned int)rq->cpu);
		ttwu_do_activate(rq, p, p->sched_remote_wakeup ? WF_MIGRATED : 0);
		node = older;
	}
	WRITE_ONCE(rq->ttwu_pending, 0);
}

int wake_up_process(task_struct *p)
{
	return try_to_wake_up(p, TASK_NORMAL, 0);
}

int wake_up_state(task_struct *p, unsigned int state)
{
	return try_to_wake_up(p, state, 0);
}

int default_wake_function(wait_entry *curr, unsigned int mode, int wake_flags, void *key)
{
	return try_to_wake_up((task_struct *)curr->private_data, mode, wake_flags);
}

// --- Wake queues ---------------------------------------------------------------

static bool __wake_q_add(wake_q_head *head, task_struct *task)
{
	wake_q_node *node = &task->wake_q;
	wake_q_node *old = nullptr;
	if (!__atomic_compare_exchange_n(&node->next, &old, WAKE_Q_TAIL, false, __ATOMIC_SEQ_CST,
					 __ATOMIC_RELAXED))
		return false;
	*head->lastp = node;
	head->lastp = &node->next;
	return true;
}

// A queued task is pinned until its wake-up: it may exit in between.
void wake_q_add(wake_q_head *head, task_struct *task)
{
	if (__wake_q_add(head, task))
		get_task_struct(task);
}

// The caller hands over its own reference, dropped here when the task was
// queued already.
void wake_q_add_safe(wake_q_head *head, task_struct *task)
{
	if (!__wake_q_add(head, task))
		put_task_struct(task);
}

void wake_up_q(wake_q_head *head)
{
	wake_q_node *node = head->first;
	while (node != WAKE_Q_TAIL) {
		task_struct *task = container_of(node, task_struct, wake_q);
		node = node->next;
		// Off the queue before the wake-up, so that the task may be queued
		// again by somebody else at once.
		WRITE_ONCE(task->wake_q.next, nullptr);
		smp_mb();
		wake_up_process(task);
		put_task_struct(task);
	}
}

int task_call_func(task_struct *p, task_call_f func, void *arg)
{
	rq *rq = nullptr;
	rq_flags rf;
	rf.flags = _raw_spin_lock_irqsave(&p->prio_lock);
	unsigned int state = READ_ONCE(p->run_state);
	smp_mb();
	if (state == TASK_RUNNING || state == TASK_WAKING || p->queue_state)
		rq = __task_rq_lock(p, &rf);
	else
		while (smp_load_acquire(&p->running_now))
			cpu_relax();
	int ret = func(p, arg);
	if (rq)
		raw_spin_rq_unlock(rq);
	_raw_spin_unlock_irqrestore(&p->prio_lock, rf.flags);
	return ret;
}

void wake_up_if_idle(int cpu)
{
	rq *rq = cpu_rq(cpu);
	if (!is_idle_task(READ_ONCE(rq->curr)))
		return;
	rq_lock_irqsave_guard g(rq);
	if (is_idle_task(rq->curr))
		resched_curr(rq);
}

bool call_function_single_prep_ipi(int cpu)
{
	task_struct *idle = cpu_rq(cpu)->idle;
	if (!test_tsk_thread_flag(idle, TIF_POLLING_NRFLAG))
		return true;
	if (!test_tsk_need_resched(idle))
		set_tsk_thread_flag(idle, TIF_NEED_RESCHED);
	return false;
}

int yield_to(task_struct *p, bool preempt)
{
	task_struct *curr = current;
	unsigned long flags;
	int yielded = 0;
	local_irq_save(flags);
	struct rq *rq = this_rq();
	struct rq *p_rq;
	for (;;) {
		p_rq = task_rq(p);
		if (rq->nr_running == 1 && p_rq->nr_running == 1) {
			local_irq_restore(flags);
			return -3;
		}
		double_rq_lock(rq, p_rq);
		if (task_rq(p) == p_rq)
			break;
		double_rq_unlock(rq, p_rq);
	}
	if (curr->class_ptr->yield_to_task && p->class_ptr == curr->class_ptr && !task_current(p_rq, p) &&
	    READ_ONCE(p->run_state) == TASK_RUNNING) {
		yielded = curr->class_ptr->yield_to_task(rq, p);
		if (yielded && preempt && rq != p_rq)
			resched_curr(p_rq);
	}
	double_rq_unlock(rq, p_rq);
	local_irq_restore(flags);
	if (yielded > 0)
		schedule();
	return yielded;
}

void kick_process(task_struct *p)
{
	preempt_disable();
	if ((int)task_cpu(p) != (int)smp_processor_id() && task_curr(p))
		smp_send_reschedule((int)task_cpu(p));
	preempt_enable();
}

unsigned long wait_task_inactive(task_struct *p, unsigned int match_state)
{
	for (;;) {
		while (task_curr(p) && READ_ONCE(p->running_now)) {
			bool match;
			{
				spin_lock_irqsave_guard g(&p->prio_lock);
				match = ttwu_state_match(p, match_state) != MATCH_NONE;
			}
			if (!match)
				return 0;
			cpu_relax();
		}
		rq_flags rf;
		rq *rq = task_rq_lock(p, &rf);
		bool running = READ_ONCE(p->running_now);
		bool queued = task_on_rq_queued(p);
		unsigned long ncsw = 0;
		state_match m = ttwu_state_match(p, match_state);
		if (m != MATCH_NONE) {
			ncsw = p->nvcsw | 0x80000000ul;
			if (m == MATCH_SAVED)
				queued = true;
		}
		task_rq_unlock(rq, p, &rf);
		if (!ncsw)
			return 0;
		if (running) {
			cpu_relax();
			continue;
		}
		if (queued) {
			set_current_state(TASK_UNINTERRUPTIBLE);
			// stand-in(kernel/time): a 10 ms high-resolution sleep; one tick
			// is the nearest the tick timer can do.
			schedule_timeout(1);
			continue;
		}
		return ncsw;
	}
}

// --- Birth of a task ------------------------------------------------------------

int sched_fork(unsigned long clone_flags, task_struct *p)
{
	load_weight lw = p->se.load;
	p->se = sched_entity{};
	p->se.load = lw;
	RB_CLEAR_NODE(&p->se.run_node);
	INIT_LIST_HEAD(&p->se.group_node);
	init_entity_runnable_average(&p->se);
	INIT_LIST_HEAD(&p->rt.run_list);
	p->rt.timeout = 0;
	p->rt.time_slice = 10;	// the round-robin slice: 100 ms in ticks
	p->rt.on_rq = 0;
	INIT_HLIST_HEAD(&p->preempt_notifiers);
	p->wake_entry.u_flags = CSD_TYPE_TTWU;
	init_llist_node(&p->wake_entry.llist);
	p->queue_state = 0;
	p->run_state = TASK_NEW;
	p->eff_prio = current->base_prio;
	if (unlikely(p->sched_reset_on_fork)) {
		if (p->policy == SCHED_DEADLINE || p->policy == SCHED_FIFO || p->policy == SCHED_RR) {
			p->policy = SCHED_NORMAL;
			p->nice_prio = DEFAULT_PRIO;
			p->rt_priority = 0;
		} else if (p->nice_prio < DEFAULT_PRIO) {
			p->nice_prio = DEFAULT_PRIO;
		}
		p->eff_prio = p->base_prio = p->nice_prio;
		set_load_weight(p, false);
		p->sched_reset_on_fork = 0;
	}
	if (p->eff_prio < 0)
		return -11;
	p->class_ptr = p->eff_prio < MAX_RT_PRIO ? &realtime_class : &fair_class;
	memset(&p->sched_info, 0, sizeof(p->sched_info));
	p->running_now = 0;
	p->wake_q.next = nullptr;
	p->nvcsw = p->nivcsw = 0;
	spin_lock_init(&p->prio_lock);
	p->pi_waiters = RB_ROOT_CACHED;
	p->pi_top_task = nullptr;
	p->pi_blocked_on = nullptr;
	return 0;
}

void sched_cgroup_fork(task_struct *p, clone_request *kargs)
{
	// stand-in(kernel/sched): task groups; the child stays in the root group.
	spin_lock_irqsave_guard g(&p->prio_lock);
	__set_task_cpu(p, smp_processor_id());
	if (p->class_ptr->task_fork)
		p->class_ptr->task_fork(p);
}

void sched_post_fork(task_struct *p)
{
}

void wake_up_new_task(task_struct *p)
{
	spin_lock_irqsave_guard g(&p->prio_lock);
	WRITE_ONCE(p->run_state, TASK_RUNNING);
	p->last_cpu = (int)task_cpu(p);
	__set_task_cpu(p, (unsigned int)select_task_rq(p, (int)task_cpu(p), WF_FORK));
	post_init_entity_util_avg(p);
	rq *rq = task_rq(p);
	raw_spin_rq_lock(rq);
	update_rq_clock(rq);
	activate_task(rq, p, ENQUEUE_NOCLOCK);
	wakeup_preempt(rq, p, WF_FORK);
	if (p->class_ptr->task_woken)
		p->class_ptr->task_woken(rq, p);
	raw_spin_rq_unlock(rq);
}

// --- The tick ---------------------------------------------------------------------

void scheduler_tick(void)
{
	if (unlikely(!scheduler_running))
		return;
	rq *rq = this_rq();
	sched_clock_tick();
	raw_spin_rq_lock(rq);
	task_struct *curr = rq->curr;
	update_rq_clock(rq);
	curr->class_ptr->task_tick(rq, curr, 0);
	raw_spin_rq_unlock(rq);
	if (curr->flags & PF_WQ_WORKER)
		wq_worker_tick(curr);
}

// --- Start-up ------------------------------------------------------------------------

// --- Priorities and policies ---------------------------------------------

// The priority a policy gives without boosting.
static int normal_prio_of(unsigned int policy, unsigned int rt_priority, int nice_prio)
{
	if (policy == SCHED_DEADLINE)
		return -1;
	if (policy == SCHED_FIFO || policy == SCHED_RR)
		return MAX_RT_PRIO - 1 - (int)rt_priority;
	return nice_prio;
}

static bool valid_policy(int policy)
{
	return policy == SCHED_NORMAL || policy == SCHED_FIFO || policy == SCHED_RR || policy == SCHED_BATCH ||
	       policy == SCHED_IDLE || policy == SCHED_DEADLINE;
}

static const sched_class_table *class_of_prio(int prio)
{
	if (prio < 0)
		return &deadline_class;
	return prio < MAX_RT_PRIO ? &realtime_class : &fair_class;
}

static void check_class_changed(rq *rq, task_struct *p, const sched_class_table *prev_class, int oldprio)
{
	if (prev_class != p->class_ptr) {
		if (prev_class->switched_from)
			prev_class->switched_from(rq, p);
		p->class_ptr->switched_to(rq, p);
	} else if (oldprio != p->eff_prio || p->class_ptr == &deadline_class) {
		p->class_ptr->prio_changed(rq, p, oldprio);
	}
}

int rt_effective_prio(task_struct *p, int prio)
{
	task_struct *pi_task = p->pi_top_task;
	if (pi_task && pi_task->eff_prio < prio)
		return pi_task->eff_prio;
	return prio;
}

// stand-in(kernel/sched): deadline entities; no task can hold the deadline
// policy yet, so a boost never carries deadline parameters and a deadline
// priority only selects the class.
void rt_mutex_setprio(task_struct *p, task_struct *pi_task)
{
	int prio = p->base_prio;
	if (pi_task && pi_task->eff_prio < prio)
		prio = pi_task->eff_prio;
	if (p->pi_top_task == pi_task && prio == p->eff_prio && prio >= 0)
		return;

	rq_flags rf;
	rq *rq = __task_rq_lock(p, &rf);
	update_rq_clock(rq);
	p->pi_top_task = pi_task;
	if (prio == p->eff_prio && prio >= 0)
		goto out;
	// The idle task is never boosted.
	if (unlikely(p == rq->idle)) {
		WARN_ON(p != rq->curr);
		WARN_ON(p->pi_blocked_on);
		goto out;
	}
	{
		int oldprio = p->eff_prio;
		int queue_flag = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
		if (oldprio == prio)
			queue_flag &= ~DEQUEUE_MOVE;
		const sched_class_table *prev_class = p->class_ptr;
		bool queued = task_on_rq_queued(p);
		bool running = task_current(rq, p);
		if (queued)
			dequeue_task(rq, p, queue_flag);
		if (running)
			put_prev_task(rq, p);
		if (prio < 0) {
			queue_flag |= ENQUEUE_REPLENISH;
			p->class_ptr = &deadline_class;
		} else if (prio < MAX_RT_PRIO) {
			if (oldprio < prio)
				queue_flag |= ENQUEUE_HEAD;
			p->class_ptr = &realtime_class;
		} else {
			if (oldprio >= 0 && oldprio < MAX_RT_PRIO)
				p->rt.timeout = 0;
			p->class_ptr = &fair_class;
		}
		p->eff_prio = prio;
		if (queued)
			enqueue_task(rq, p, queue_flag);
		if (running)
			set_next_task(rq, p);
		check_class_changed(rq, p, prev_class, oldprio);
	}
out:
	__balance_callbacks(rq);
	raw_spin_rq_unlock(rq);
}

// Moves p to the policy and priority attr asks for. pi: the effective
// priority keeps any boost from the rt-mutexes p holds, and p's chain is
// walked again afterwards.
//
// stand-in(kernel/sched): the permission checks and real-time throttling
// tests of requests from user space, and the deadline policy's parameters,
// admission and bandwidth; deadline requests are refused.
static int __sched_setscheduler(task_struct *p, const sched_attr_record *attr, bool pi)
{
	int policy = (int)attr->sched_policy;
	bool reset_on_fork;
	if (attr->sched_flags & SCHED_FLAG_KEEP_POLICY)
		policy = -1;
	rq_flags rf;
	rq *rq;
recheck:
	if (policy < 0) {
		reset_on_fork = p->sched_reset_on_fork;
		policy = (int)p->policy;
	} else {
		reset_on_fork = attr->sched_flags & SCHED_FLAG_RESET_ON_FORK;
		if (!valid_policy(policy))
			return -EINVAL;
	}
	if (attr->sched_flags & ~(SCHED_FLAG_ALL | SCHED_FLAG_SUGOV))
		return -EINVAL;
	if (attr->sched_priority > MAX_RT_PRIO - 1)
		return -EINVAL;
	if (policy == SCHED_DEADLINE)
		return -EINVAL;
	if ((policy == SCHED_FIFO || policy == SCHED_RR) != (attr->sched_priority != 0))
		return -EINVAL;
	if (attr->sched_flags & (SCHED_FLAG_UTIL_CLAMP_MIN | SCHED_FLAG_UTIL_CLAMP_MAX))
		return -EOPNOTSUPP;

	rq = task_rq_lock(p, &rf);
	update_rq_clock(rq);
	if (p->class_ptr == &stop_class) {
		task_rq_unlock(rq, p, &rf);
		return -EINVAL;
	}
	int nice = attr->sched_nice;
	if (nice < -20)
		nice = -20;
	if (nice > 19)
		nice = 19;
	bool keep_params = attr->sched_flags & SCHED_FLAG_KEEP_PARAMS;
	if (policy == (int)p->policy) {
		bool same = keep_params;
		if (policy == SCHED_NORMAL || policy == SCHED_BATCH)
			same = same || NICE_TO_PRIO(nice) == p->nice_prio;
		else if (policy == SCHED_FIFO || policy == SCHED_RR)
			same = same || attr->sched_priority == p->rt_priority;
		else if (policy == SCHED_IDLE)
			same = true;
		if (same) {
			p->sched_reset_on_fork = reset_on_fork;
			task_rq_unlock(rq, p, &rf);
			return 0;
		}
	}
	if ((int)attr->sched_policy < 0 || (attr->sched_flags & SCHED_FLAG_KEEP_POLICY)) {
		if (policy != (int)p->policy) {
			policy = -1;
			task_rq_unlock(rq, p, &rf);
			goto recheck;
		}
	}

	p->sched_reset_on_fork = reset_on_fork;
	int oldprio = p->eff_prio;
	int nice_prio = policy == SCHED_NORMAL || policy == SCHED_BATCH ? NICE_TO_PRIO(nice) : p->nice_prio;
	unsigned int rt_priority = keep_params ? p->rt_priority : attr->sched_priority;
	int newprio = normal_prio_of((unsigned int)policy, rt_priority, nice_prio);
	if (pi)
		newprio = rt_effective_prio(p, newprio);
	int queue_flags = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
	if (oldprio == newprio)
		queue_flags &= ~DEQUEUE_MOVE;

	bool queued = task_on_rq_queued(p);
	bool running = task_current(rq, p);
	if (queued)
		dequeue_task(rq, p, queue_flags);
	if (running)
		put_prev_task(rq, p);
	const sched_class_table *prev_class = p->class_ptr;
	if (!keep_params) {
		p->policy = (unsigned int)policy;
		if (policy == SCHED_NORMAL || policy == SCHED_BATCH)
			p->nice_prio = nice_prio;
		if (policy == SCHED_FIFO || policy == SCHED_RR)
			p->timer_slack_ns = 0;
		else if (!p->timer_slack_ns)
			p->timer_slack_ns = p->default_timer_slack_ns;
		p->rt_priority = rt_priority;
		p->base_prio = normal_prio_of(p->policy, p->rt_priority, p->nice_prio);
		set_load_weight(p, true);
		p->class_ptr = class_of_prio(newprio);
		p->eff_prio = newprio;
	}
	if (queued) {
		if (oldprio < p->eff_prio)
			queue_flags |= ENQUEUE_HEAD;
		enqueue_task(rq, p, queue_flags);
	}
	if (running)
		set_next_task(rq, p);
	check_class_changed(rq, p, prev_class, oldprio);
	__balance_callbacks(rq);
	task_rq_unlock(rq, p, &rf);
	if (pi)
		rt_mutex_adjust_pi(p);
	return 0;
}

int sched_setattr_nocheck(task_struct *p, const sched_attr_record *attr)
{
	return __sched_setscheduler(p, attr, true);
}

int sched_setscheduler_nocheck(task_struct *p, int policy, const sched_param_record *param)
{
	sched_attr_record attr = {};
	attr.sched_policy = (u32)(policy & ~SCHED_RESET_ON_FORK);
	attr.sched_priority = (u32)param->sched_priority;
	attr.sched_nice = task_nice(p);
	if (policy >= 0 && (policy & SCHED_RESET_ON_FORK))
		attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
	if (policy < 0)
		attr.sched_policy = (u32)-1;
	return __sched_setscheduler(p, &attr, true);
}

void sched_set_fifo(task_struct *p)
{
	sched_param_record sp = {MAX_RT_PRIO / 2};
	WARN_ON_ONCE(sched_setscheduler_nocheck(p, SCHED_FIFO, &sp) != 0);
}

void sched_set_fifo_low(task_struct *p)
{
	sched_param_record sp = {1};
	WARN_ON_ONCE(sched_setscheduler_nocheck(p, SCHED_FIFO, &sp) != 0);
}

void sched_set_normal(task_struct *p, int nice)
{
	sched_attr_record attr = {};
	attr.sched_policy = SCHED_NORMAL;
	attr.sched_nice = nice;
	WARN_ON_ONCE(sched_setattr_nocheck(p, &attr) != 0);
}

void init_idle(task_struct *idle, int cpu)
{
	rq *rq = cpu_rq(cpu);
	unsigned long flags = _raw_spin_lock_irqsave(&idle->prio_lock);
	raw_spin_rq_lock(rq);
	idle->run_state = TASK_RUNNING;
	idle->flags |= PF_IDLE | PF_KTHREAD | PF_NO_SETAFFINITY;
	idle->allowed_cpus = 1ul << cpu;
	idle->effective_cpus = &idle->allowed_cpus;
	idle->allowed_count = 1;
	__set_task_cpu(idle, (unsigned int)cpu);
	rq->idle = idle;
	rq->curr = idle;
	WRITE_ONCE(idle->running_now, 1);
	idle->class_ptr = &idle_class;
	snprintf(idle->comm, sizeof(idle->comm), "swapper/%d", cpu);
	raw_spin_rq_unlock(rq);
	_raw_spin_unlock_irqrestore(&idle->prio_lock, flags);
}

void __init sched_init(void)
{
	BUG_ON(&stop_class + 1 != &deadline_class || &deadline_class + 1 != &realtime_class ||
	       &realtime_class + 1 != &fair_class || &fair_class + 1 != &idle_class ||
	       &stop_class != __sched_class_highest || &idle_class + 1 != __sched_class_lowest);
	wait_bit_init();
	// stand-in(kernel/sched): task groups, real-time bandwidth and root
	// domains; every task is in the root group.
	unsigned int i;
	for_each_possible_cpu(i) {
		rq *rq = cpu_rq(i);
		spin_lock_init(&rq->__lock);
		rq->nr_running = 0;
		INIT_LIST_HEAD(&rq->rt.queue);
		init_cfs_rq(&rq->cfs);
		rq->cfs.rq = rq;
		rq->cpu_capacity = 1024;
		rq->balance_callback = nullptr;
		rq->cpu = (int)i;
		rq->online = 0;
		rq->idle_stamp = 0;
		rq->avg_idle = 2 * SYSCTL_SCHED_MIGRATION_COST;
		rq->wake_stamp = jiffies;
		rq->wake_avg_idle = rq->avg_idle;
		rq->max_idle_balance_cost = SYSCTL_SCHED_MIGRATION_COST;
		atomic_set(&rq->nr_iowait, 0);
	}
	task_struct *boot = current;
	// stand-in(kernel): the boot task's end-of-stack marker, written before
	// the first schedule can check it.
	*(u32 *)boot->stack = STACK_END_MAGIC;
	boot->policy = SCHED_NORMAL;
	boot->nice_prio = boot->base_prio = boot->eff_prio = DEFAULT_PRIO;
	set_load_weight(boot, false);
	spin_lock_init(&boot->prio_lock);
	INIT_HLIST_HEAD(&boot->preempt_notifiers);
	init_idle(boot, (int)smp_processor_id());
	cpu_rq(smp_processor_id())->online = 1;
	init_sched_fair_class();
	scheduler_running = true;
}

// --- Niceness -------------------------------------------------------------------

bool can_nice(const task_struct *p, int nice)
{
	// The limit counts niceness as 20 - nice, so that it is never negative.
	unsigned long nice_rlim = (unsigned long)(20 - nice);
	return nice_rlim <= READ_ONCE(p->signal->rlim[RLIMIT_NICE].rlim_cur) || capable(CAP_SYS_NICE);
}

void set_user_nice(task_struct *p, long nice)
{
	if (task_nice(p) == nice || nice < -20 || nice > 19)
		return;
	rq_flags rf;
	rq *rq = task_rq_lock(p, &rf);
	update_rq_clock(rq);
	// Real-time and deadline tasks keep their priority; the niceness
	// only counts again once they return to a normal policy.
	if (p->policy == SCHED_FIFO || p->policy == SCHED_RR || p->policy == SCHED_DEADLINE) {
		p->nice_prio = NICE_TO_PRIO((int)nice);
		task_rq_unlock(rq, p, &rf);
		return;
	}
	bool queued = task_on_rq_queued(p), running = task_current(rq, p);
	if (queued)
		dequeue_task(rq, p, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
	if (running)
		put_prev_task(rq, p);
	int old_prio = p->eff_prio;
	p->nice_prio = NICE_TO_PRIO((int)nice);
	set_load_weight(p, true);
	p->base_prio = p->nice_prio;
	// A boosted task keeps its boost until the boost ends.
	if (p->eff_prio >= MAX_RT_PRIO)
		p->eff_prio = p->base_prio;
	if (queued)
		enqueue_task(rq, p, ENQUEUE_RESTORE | ENQUEUE_NOCLOCK);
	if (running)
		set_next_task(rq, p);
	if (p->class_ptr->prio_changed)
		p->class_ptr->prio_changed(rq, p, old_prio);
	task_rq_unlock(rq, p, &rf);
}

// --- Affinity --------------------------------------------------------------------

// Takes a queued, not running task off rq onto new_cpu; returns the new
// run queue, locked in place of the old one.
static rq *move_queued_task(rq *rq, task_struct *p, int new_cpu)
{
	deactivate_task(rq, p, DEQUEUE_NOCLOCK);
	set_task_cpu(p, (unsigned int)new_cpu);
	raw_spin_rq_unlock(rq);
	rq = cpu_rq(new_cpu);
	raw_spin_rq_lock(rq);
	WARN_ON_ONCE(task_cpu(p) != (unsigned int)new_cpu);
	update_rq_clock(rq);
	activate_task(rq, p, 0);
	wakeup_preempt(rq, p, 0);
	return rq;
}

struct migration_arg {
	task_struct *task;
	int dest_cpu;
};

// In the stopper of the task's processor: the task, if still here and no
// longer allowed here, is preempted by now and moves while queued; one that
// went to sleep meanwhile is only pointed at the destination for its wake-up.
static int migration_cpu_stop(void *data)
{
	auto *arg = (migration_arg *)data;
	task_struct *p = arg->task;
	unsigned long flags = _raw_spin_lock_irqsave(&p->prio_lock);
	rq *rq = this_rq();
	raw_spin_rq_lock(rq);
	if (task_rq(p) == rq && !p->migration_disabled && !((*p->effective_cpus >> task_cpu(p)) & 1)) {
		if (task_on_rq_queued(p) && !task_current(rq, p)) {
			update_rq_clock(rq);
			// The destination may have gone down since it was chosen.
			int dest = arg->dest_cpu;
			if (!is_cpu_allowed(p, dest))
				dest = select_fallback_rq(rq->cpu, p);
			rq = move_queued_task(rq, p, dest);
		} else if (!task_on_rq_queued(p)) {
			p->wake_target = arg->dest_cpu;
		}
	}
	raw_spin_rq_unlock(rq);
	_raw_spin_unlock_irqrestore(&p->prio_lock, flags);
	return 0;
}

// Dequeues and puts back the task around its class's mask change; task and
// run-queue locks held, the clock updated.
static void __do_set_cpus_allowed(task_struct *p, affinity_request *ctx)
{
	rq *rq = task_rq(p);
	const bool queued = task_on_rq_queued(p), running = task_current(rq, p);
	if (queued)
		dequeue_task(rq, p, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
	if (running)
		put_prev_task(rq, p);
	p->class_ptr->set_cpus_allowed(p, ctx);
	if (queued)
		enqueue_task(rq, p, ENQUEUE_RESTORE | ENQUEUE_NOCLOCK);
	if (running)
		set_next_task(rq, p);
}

// The move step: a queued task moves at once, a running one through its
// processor's stopper, a sleeping one at its wake-up. A task seen running
// elsewhere after the stopper ran (it was woken there meanwhile) is chased.
static void affine_move_task(task_struct *p, int dest)
{
	// stand-in(kernel/sched): the shared pending-migration record that lets
	// concurrent changes and migrate_enable wait for one stopper request;
	// each caller here waits for its own.
	for (;;) {
		rq_flags rf;
		rq *rq = task_rq_lock(p, &rf);
		const unsigned int cpu = task_cpu(p);
		if (((*p->effective_cpus >> cpu) & 1) || p->migration_disabled) {
			task_rq_unlock(rq, p, &rf);
			return;
		}
		if (!task_current(rq, p)) {
			if (task_on_rq_queued(p)) {
				update_rq_clock(rq);
				if (!is_cpu_allowed(p, dest))
					dest = select_fallback_rq((int)cpu, p);
				rq = move_queued_task(rq, p, dest);
			}
			task_rq_unlock(rq, p, &rf);
			return;
		}
		task_rq_unlock(rq, p, &rf);
		migration_arg arg = {p, dest};
		// A disabled stopper belongs to a processor going down, whose
		// dying step moves every task left on it.
		if (stop_one_cpu(cpu, migration_cpu_stop, &arg) == -ENOENT)
			return;
	}
}

static int __set_cpus_allowed_ptr(task_struct *p, affinity_request *ctx)
{
	rq_flags rf;
	rq *rq = task_rq_lock(p, &rf);
	update_rq_clock(rq);
	const bool kthread = p->flags & PF_KTHREAD;
	const unsigned long valid = kthread || p->migration_disabled ? cpu_online_bits : cpu_active_bits;
	const unsigned long mask = *ctx->new_mask;
	int ret = 0;
	if (!kthread && (mask & ~cpu_possible_bits))
		ret = -EINVAL;
	else if ((ctx->flags & SCA_CHECK) && (p->flags & PF_NO_SETAFFINITY))
		ret = -EINVAL;
	else if (!(ctx->flags & SCA_MIGRATE_ENABLE) && mask == p->allowed_cpus)
		ret = 1;
	else if (p == current && p->migration_disabled && !((mask >> task_cpu(p)) & 1))
		ret = -EBUSY;
	else if (!(valid & mask))
		ret = -EINVAL;
	if (ret) {
		task_rq_unlock(rq, p, &rf);
		return ret > 0 ? 0 : ret;
	}
	// stand-in(kernel/sched): the distributing choice that rotates among
	// the candidates; the lowest valid processor is taken.
	const int dest = __builtin_ctzl(valid & mask);
	__do_set_cpus_allowed(p, ctx);
	task_rq_unlock(rq, p, &rf);
	affine_move_task(p, dest);
	return 0;
}

int set_cpus_allowed_ptr(task_struct *p, const unsigned long *mask)
{
	affinity_request ctx = {mask, 0};
	return __set_cpus_allowed_ptr(p, &ctx);
}

int in_sched_functions(unsigned long addr)
{
	return in_lock_functions(addr) ||
	       (addr >= (unsigned long)__sched_text_start && addr < (unsigned long)__sched_text_end);
}

unsigned long get_wchan(task_struct *p)
{
	if (!p || p == current)
		return 0;
	unsigned long ip = 0;
	// Held so the task cannot be woken and start running while its stack
	// is walked.
	unsigned long flags;
	spin_lock_irqsave(&p->prio_lock, flags);
	unsigned int state = READ_ONCE(p->run_state);
	if (state != TASK_RUNNING && state != TASK_WAKING && !task_on_rq_queued(p))
		ip = __get_wchan(p);
	spin_unlock_irqrestore(&p->prio_lock, flags);
	return ip;
}
