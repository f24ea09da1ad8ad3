// The scheduler core.
//
// stand-in(kernel/sched): everything but the voluntary preemption point; until
// the scheduler exists there is nothing else to run, so it never reschedules.
#include <omvek/kernel_stat.h>
#include <omvek/sched.h>
#include <omvek/preempt.h>
#include <omvek/sprintf.h>

#include "sched.h"

DEFINE_PER_CPU(kernel_stat, kstat);

int __cond_resched(void)
{
	return 0;
}

unsigned int kptr_restrict_preempt_count(void)
{
	return preempt_count_raw();
}

// stand-in(kernel/sched): no task but the boot context exists, so there is
// nobody to wake.
int wake_up_process(task_struct *task)
{
	(void)task;
	return 0;
}

// stand-in(kernel/sched): the run queue's clocks are not kept yet; both read
// the scheduler clock directly, and no rescheduling is requested while
// nothing else can run.
u64 rq_clock_task(rq *rq)
{
	(void)rq;
	return local_clock();
}

u64 rq_clock_pelt(rq *rq)
{
	(void)rq;
	return local_clock();
}

void resched_curr(rq *rq)
{
	(void)rq;
}
