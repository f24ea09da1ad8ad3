// The scheduler core.
//
// stand-in(kernel/sched): everything but the voluntary preemption point; until
// the scheduler exists there is nothing else to run, so it never reschedules.
#include <omvek/kernel_stat.h>
#include <omvek/sched.h>
#include <omvek/preempt.h>
#include <omvek/sprintf.h>

DEFINE_PER_CPU(kernel_stat, kstat);

// stand-in(kernel/sched): the per-CPU current task; until tasks are
// switched, the boot context runs in this one record.
static task_struct boot_task_standin;

task_struct *get_current(void)
{
	return &boot_task_standin;
}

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
