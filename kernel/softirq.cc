// Softirqs and bottom-half control.
//
// stand-in(kernel): the softirq vectors, their processing on interrupt exit and
// by the per-CPU threads, and tasklets; until they exist re-enabling bottom
// halves only drops the count, since nothing can be pending.
#include <omvek/interrupt.h>
#include <omvek/preempt.h>

DEFINE_PER_CPU(unsigned int, __preempt_count) = {PREEMPT_NEED_RESCHED, PREEMPT_NEED_RESCHED,
						 PREEMPT_NEED_RESCHED, PREEMPT_NEED_RESCHED};

void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
	__preempt_count_sub(cnt);
}

// stand-in(kernel): the softirq vectors; nothing can be pending, so there
// is nothing to run.
void __do_softirq(void)
{
}

// stand-in(kernel): the tick's catch-up on the first interrupt of an idle
// CPU and the softirqs run on the way out; only the count is kept.
void irq_enter_rcu(void)
{
	__preempt_count_add(HARDIRQ_OFFSET);
}

void irq_exit_rcu(void)
{
	__preempt_count_sub(HARDIRQ_OFFSET);
}
