// RCU grace periods.
//
// stand-in(kernel/rcu): the grace-period engine, callbacks (call_rcu),
// expedited grace periods and barriers. The kernel is not preemptible and,
// until the other processors are brought up, only the boot processor runs: a
// caller that may block is outside every read-side section, so a grace period
// has already elapsed when synchronize_rcu is called.
#include <omvek/rcupdate.h>
#include <omvek/irqflags.h>

void synchronize_rcu(void)
{
	smp_mb();
}

// stand-in(kernel/rcu): callbacks wait on one list until the next barrier:
// on the single, non-preemptible processor a caller of rcu_barrier may block
// and so is outside every read-side section, which makes a grace period.
// Slabs of type-safe-by-RCU caches, XArray and maple-tree nodes wait there.
static rcu_head *rcu_pending_head;
static rcu_head **rcu_pending_tail = &rcu_pending_head;

// Queues func to run on head after a grace period; any context.
void call_rcu(rcu_head *head, rcu_callback_t func)
{
	unsigned long flags;
	head->func = func;
	head->next = nullptr;
	local_irq_save(flags);
	*rcu_pending_tail = head;
	rcu_pending_tail = &head->next;
	local_irq_restore(flags);
}

// Waits until every callback queued so far has run, including those the
// callbacks queue in turn. May block.
void rcu_barrier(void)
{
	for (;;) {
		unsigned long flags;
		local_irq_save(flags);
		rcu_head *list = rcu_pending_head;
		rcu_pending_head = nullptr;
		rcu_pending_tail = &rcu_pending_head;
		local_irq_restore(flags);
		if (!list)
			return;
		while (list) {
			rcu_head *next = list->next;
			list->func(list);
			list = next;
		}
	}
}
