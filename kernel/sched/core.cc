// The scheduler core.
//
// Still missing: everything but the voluntary preemption point; until the
// scheduler exists there is nothing else to run, so it never reschedules.
#include <omvek/kernel_stat.h>
#include <omvek/sched.h>

DEFINE_PER_CPU(kernel_stat, kstat);

extern "C" int __cond_resched(void)
{
	return 0;
}

// stand-in(kernel/sched): no task but the boot context exists, so there is
// nobody to wake.
int wake_up_process(task_struct *task)
{
	(void)task;
	return 0;
}
