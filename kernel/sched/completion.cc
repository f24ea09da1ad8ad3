// Completions.
//
// stand-in(kernel/sched): waiting needs the scheduler's wait queues and task
// switching; until then a completion only counts, and a wait for one that
// has not completed returns at once with -ERESTARTSYS as if interrupted.
#include <omvek/completion.h>
#include <omvek/errno.h>
#include <omvek/irqflags.h>
#include <omvek/kernel.h>

void init_completion(completion *x)
{
	x->done = 0;
	spin_lock_init(&x->wait.lock);
	INIT_LIST_HEAD(&x->wait.head);
}

void complete(completion *x)
{
	spin_lock_irqsave_guard g(&x->wait.lock);
	if (x->done != UINT_MAX)
		x->done++;
}

void complete_all(completion *x)
{
	spin_lock_irqsave_guard g(&x->wait.lock);
	x->done = UINT_MAX;
}

int wait_for_completion_state(completion *x, unsigned int state)
{
	spin_lock_irqsave_guard g(&x->wait.lock);
	if (!x->done)
		return -ERESTARTSYS;
	if (x->done != UINT_MAX)
		x->done--;
	return 0;
}

void wait_for_completion(completion *x)
{
	(void)wait_for_completion_state(x, TASK_UNINTERRUPTIBLE);
}
