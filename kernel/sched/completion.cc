// Completions.
#include <omvek/sched/debug.h>
#include "sched.h"
#include <omvek/completion.h>
#include <omvek/wait.h>
#include <omvek/kernel.h>

static void complete_with_flags(completion *x, int wake_flags)
{
	spin_lock_irqsave_guard g(&x->wait.lock);
	if (x->done != UINT_MAX)
		x->done++;
	swake_up_locked(&x->wait, wake_flags);
}

void complete(completion *x)
{
	complete_with_flags(x, 0);
}

void complete_on_current_cpu(completion *x)
{
	complete_with_flags(x, WF_CURRENT_CPU);
}

void complete_all(completion *x)
{
	spin_lock_irqsave_guard g(&x->wait.lock);
	x->done = UINT_MAX;
	swake_up_all_locked(&x->wait);
}

// The one wait all forms share: sleeps in state until done is non-zero, the
// time-out ran out (0) or a signal the state admits came (-512).
__sched static long wait_for_common(completion *x, long timeout, unsigned int state, long (*action)(long))
{
	spin_lock_irq(&x->wait.lock);
	if (!x->done) {
		swait_queue wait;
		init_swait_queue(&wait, current);
		do {
			if (signal_pending_state(state, current)) {
				timeout = -512;
				break;
			}
			__prepare_to_swait(&x->wait, &wait);
			__set_current_state(state);
			spin_unlock_irq(&x->wait.lock);
			timeout = action(timeout);
			spin_lock_irq(&x->wait.lock);
		} while (!x->done && timeout);
		__finish_swait(&x->wait, &wait);
		if (!x->done) {
			spin_unlock_irq(&x->wait.lock);
			return timeout;
		}
	}
	if (x->done != UINT_MAX)
		x->done--;
	spin_unlock_irq(&x->wait.lock);
	return timeout ? timeout : 1;
}

__sched void wait_for_completion(completion *x)
{
	wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE, schedule_timeout);
}

__sched unsigned long wait_for_completion_timeout(completion *x, unsigned long timeout)
{
	return (unsigned long)wait_for_common(x, (long)timeout, TASK_UNINTERRUPTIBLE, schedule_timeout);
}

__sched void wait_for_completion_io(completion *x)
{
	wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE, io_schedule_timeout);
}

__sched unsigned long wait_for_completion_io_timeout(completion *x, unsigned long timeout)
{
	return (unsigned long)wait_for_common(x, (long)timeout, TASK_UNINTERRUPTIBLE, io_schedule_timeout);
}

__sched int wait_for_completion_interruptible(completion *x)
{
	long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE, schedule_timeout);
	return t == -512 ? -512 : 0;
}

__sched long wait_for_completion_interruptible_timeout(completion *x, unsigned long timeout)
{
	return wait_for_common(x, (long)timeout, TASK_INTERRUPTIBLE, schedule_timeout);
}

__sched int wait_for_completion_killable(completion *x)
{
	long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE, schedule_timeout);
	return t == -512 ? -512 : 0;
}

__sched long wait_for_completion_killable_timeout(completion *x, unsigned long timeout)
{
	return wait_for_common(x, (long)timeout, TASK_KILLABLE, schedule_timeout);
}

__sched int wait_for_completion_state(completion *x, unsigned int state)
{
	long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, state, schedule_timeout);
	return t == -512 ? -512 : 0;
}

bool try_wait_for_completion(completion *x)
{
	if (!READ_ONCE(x->done))
		return false;
	spin_lock_irqsave_guard g(&x->wait.lock);
	if (!x->done)
		return false;
	if (x->done != UINT_MAX)
		x->done--;
	return true;
}

bool completion_done(completion *x)
{
	if (!READ_ONCE(x->done))
		return false;
	// Wait for a complete() still touching the record to let go of it.
	spin_lock_irqsave_guard g(&x->wait.lock);
	return true;
}
