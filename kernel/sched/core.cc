// The scheduler core.
//
// stand-in(kernel/sched): everything but the voluntary preemption point; until
// the scheduler exists there is nothing else to run, so it never reschedules.
#include <omvek/kernel_stat.h>
#include <omvek/sched.h>
#include <omvek/irqflags.h>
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

// stand-in(kernel/sched): the task record of the only context there is, the
// boot context; sleeping and waking act on its state alone.
static task_struct boot_context_task;

task_struct *get_current(void)
{
	return &boot_context_task;
}

void __set_current_state(unsigned int state)
{
	WRITE_ONCE(current->__state, state);
}

void set_current_state(unsigned int state)
{
	__atomic_store_n(&current->__state, state, __ATOMIC_SEQ_CST);
}

// stand-in(kernel/sched): with nothing else to run, a sleeping boot context
// halts between interrupts until one of them wakes it.
void schedule(void)
{
	task_struct *tsk = current;
	unsigned long flags;
	local_irq_save(flags);
	while (READ_ONCE(tsk->__state) != TASK_RUNNING) {
		// sti takes effect after hlt has started, so a wake-up cannot
		// slip in between the check and the halt.
		__asm__ __volatile__("sti; hlt; cli" ::: "memory");
	}
	local_irq_restore(flags);
}

// stand-in(kernel/sched): waking the boot context is making it runnable.
int wake_up_process(task_struct *task)
{
	if (READ_ONCE(task->__state) == TASK_RUNNING)
		return 0;
	__atomic_store_n(&task->__state, TASK_RUNNING, __ATOMIC_SEQ_CST);
	return 1;
}

// stand-in(kernel/sched): the tick's share of the scheduler (clock update
// and the current class's task_tick); there is nothing to preempt yet.
void scheduler_tick(void)
{
}
