// The scheduler core.
//
// stand-in(kernel/sched): everything but the voluntary preemption point; until
// the scheduler exists there is nothing else to run, so it never reschedules.
#include <omvek/kernel_stat.h>
#include <omvek/sched.h>
#include <asm/switch_to.h>
#include <omvek/sched/task.h>
#include <omvek/cpu.h>
#include <omvek/preempt.h>
#include <omvek/sprintf.h>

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

// stand-in(kernel/sched): the tick's share of the scheduler (clock update
// and the current class's task_tick); there is nothing to preempt yet.
void scheduler_tick(void)
{
}

// stand-in(kernel/sched): the scheduler's part of creating a task: its
// fields, class and first wake-up. Until tasks switch, a new task is not
// queued anywhere; the first one made is the one the idle loop below runs.
static task_struct *first_new_task;

int sched_fork(unsigned long clone_flags, task_struct *p)
{
	p->__state = TASK_NEW;
	return 0;
}

void sched_cgroup_fork(task_struct *p, clone_request *kargs)
{
}

void sched_post_fork(task_struct *p)
{
}

void wake_up_new_task(task_struct *p)
{
	WRITE_ONCE(p->__state, TASK_RUNNING);
	if (!first_new_task)
		first_new_task = p;
}

void schedule(void)
{
}

void schedule_preempt_disabled(void)
{
	schedule();
}

// stand-in(kernel/sched): the idle loop. Without run queues the boot
// processor switches once to the first new task, which starts in the
// routine copy_thread prepared.
void cpu_startup_entry(enum cpuhp_state state)
{
	if (first_new_task) {
		task_struct *prev;
		switch_to(current, first_new_task, prev);
		(void)prev;
	}
	for (;;)
		__asm__ __volatile__("hlt");
}

// stand-in(kernel/sched): finishing the switch (run-queue lock, accounting);
// a new task's first switch has nothing to finish yet.
void schedule_tail(task_struct *prev)
{
}
