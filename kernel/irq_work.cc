// Interrupt work: lock-free per-processor lists of claimed items, run from
// the irq_work interrupt (the raised list) or from the tick (the lazy list).
#include <omvek/irq_work.h>
#include <omvek/bug.h>
#include <omvek/cpumask.h>
#include <omvek/irqflags.h>
#include <omvek/percpu.h>
#include <omvek/preempt.h>
#include <omvek/rcupdate.h>
#include <omvek/sched.h>
#include <omvek/tick.h>
#include <asm/vdso/processor.h>

static DEFINE_PER_CPU(llist_anchor, raised_list);
static DEFINE_PER_CPU(llist_anchor, lazy_list);

// Claims work for queueing; false when it was pending already. A busy but
// not pending item (its callback is running) is claimed again and runs
// once more.
static bool irq_work_claim(irq_work *work)
{
	const unsigned int old = __atomic_fetch_or(&work->node.flags, IRQ_WORK_CLAIM, __ATOMIC_SEQ_CST);
	return !(old & IRQ_WORK_PENDING);
}

// A lazy item waits for the next tick unless this processor's tick is
// stopped: then it raises the interrupt at once.
static bool irq_work_tick_stopped(void)
{
	return tick_nohz_tick_stopped();
}

// Preemption disabled by the caller.
static void __irq_work_queue_local(irq_work *work)
{
	const bool lazy = __atomic_load_n(&work->node.flags, __ATOMIC_RELAXED) & IRQ_WORK_LAZY;
	llist_anchor *list = lazy ? this_cpu_ptr_of(lazy_list) : this_cpu_ptr_of(raised_list);
	// Only the push onto an empty list raises the interrupt; a lazy item
	// waits for the tick unless the tick is stopped.
	if (!llist_add(&work->node.node, list))
		return;
	if (!lazy || irq_work_tick_stopped())
		arch_irq_work_raise();
}

bool irq_work_queue(irq_work *work)
{
	if (!irq_work_claim(work))
		return false;
	preempt_disable();
	__irq_work_queue_local(work);
	preempt_enable();
	return true;
}

bool irq_work_queue_on(irq_work *work, int cpu)
{
	WARN_ON_ONCE(cpu < 0 || !cpu_online((unsigned int)cpu));
	if (!irq_work_claim(work))
		return false;
	preempt_disable();
	if (cpu != (int)smp_processor_id()) {
		// The remote path takes the call-queue transport, which is not
		// safe against an NMI interrupting another push.
		WARN_ON_ONCE(in_nmi());
		__smp_call_single_queue(cpu, &work->node.node);
	} else {
		__irq_work_queue_local(work);
	}
	preempt_enable();
	return true;
}

bool irq_work_needs_cpu(void)
{
	llist_anchor *raised = this_cpu_ptr_of(raised_list);
	llist_anchor *lazy = this_cpu_ptr_of(lazy_list);
	if (llist_empty(raised) || arch_irq_work_has_interrupt()) {
		if (llist_empty(lazy))
			return false;
	}
	WARN_ON_ONCE(!cpu_online(smp_processor_id()));
	return true;
}

void irq_work_single(void *arg)
{
	irq_work *work = (irq_work *)arg;
	// Clear pending first: the callback may queue the item again, and a
	// claim from now on must see it free.
	unsigned int flags = __atomic_fetch_and(&work->node.flags, ~IRQ_WORK_PENDING, __ATOMIC_SEQ_CST);
	flags &= ~IRQ_WORK_PENDING;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	work->func(work);
	// Drop busy unless somebody claimed the item meanwhile; then it is
	// queued again and stays busy until that run.
	(void)__atomic_compare_exchange_n(&work->node.flags, &flags, flags & ~IRQ_WORK_BUSY, false,
					  __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	if (!arch_irq_work_has_interrupt()) {
		rcu_read_lock();
		task_struct *waiter = __atomic_load_n(&work->irqwait, __ATOMIC_ACQUIRE);
		if (waiter)
			wake_up_process(waiter);
		rcu_read_unlock();
	}
}

// Runs a whole list, most recently queued first; interrupts off.
static void irq_work_run_list(llist_anchor *list)
{
	BUG_ON(!irqs_disabled());
	if (llist_empty(list))
		return;
	llist_link *llnode = llist_del_all(list);
	// A callback may queue its item again: read the link first.
	while (llnode) {
		llist_link *next = llnode->older;
		irq_work_single(container_of(llnode, irq_work, node.node));
		llnode = next;
	}
}

void irq_work_run(void)
{
	irq_work_run_list(this_cpu_ptr_of(raised_list));
	irq_work_run_list(this_cpu_ptr_of(lazy_list));
}

void irq_work_tick(void)
{
	llist_anchor *raised = this_cpu_ptr_of(raised_list);
	if (!llist_empty(raised) && !arch_irq_work_has_interrupt())
		irq_work_run_list(raised);
	irq_work_run_list(this_cpu_ptr_of(lazy_list));
}

void irq_work_sync(irq_work *work)
{
	WARN_ON_ONCE(irqs_disabled());
	if (arch_irq_work_has_interrupt()) {
		while (irq_work_is_busy(work))
			cpu_relax();
		return;
	}
	// Without the interrupt the item runs from the tick: sleep until its
	// run wakes us.
	__atomic_store_n(&work->irqwait, current, __ATOMIC_RELEASE);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!irq_work_is_busy(work))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	__atomic_store_n(&work->irqwait, (task_struct *)nullptr, __ATOMIC_RELEASE);
	synchronize_rcu();
}
