// Simple wait queues.
#include "sched.h"
#include <omvek/swait.h>
#include <omvek/wait.h>

void __init_swait_queue_head(swait_queue_head *q, const char *name, lock_class_key *key)
{
	spin_lock_init(&q->lock);
	INIT_LIST_HEAD(&q->task_list);
}

void swake_up_locked(swait_queue_head *q, int wake_flags)
{
	if (list_empty(&q->task_list))
		return;
	swait_queue *curr = list_first_entry(&q->task_list, swait_queue, task_list);
	try_to_wake_up(curr->task, TASK_NORMAL, wake_flags);
	list_del_init(&curr->task_list);
}

void swake_up_all_locked(swait_queue_head *q)
{
	while (!list_empty(&q->task_list))
		swake_up_locked(q, 0);
}

void swake_up_one(swait_queue_head *q)
{
	spin_lock_irqsave_guard g(&q->lock);
	swake_up_locked(q, 0);
}

void swake_up_all(swait_queue_head *q)
{
	LIST_HEAD(tmp);
	spin_lock_irq(&q->lock);
	list_splice_init(&q->task_list, &tmp);
	while (!list_empty(&tmp)) {
		swait_queue *curr = list_first_entry(&tmp, swait_queue, task_list);
		wake_up_state(curr->task, TASK_NORMAL);
		list_del_init(&curr->task_list);
		if (list_empty(&tmp))
			break;
		spin_unlock_irq(&q->lock);
		spin_lock_irq(&q->lock);
	}
	spin_unlock_irq(&q->lock);
}

void __prepare_to_swait(swait_queue_head *q, swait_queue *wait)
{
	wait->task = current;
	if (list_empty(&wait->task_list))
		list_add_tail(&wait->task_list, &q->task_list);
}

void prepare_to_swait_exclusive(swait_queue_head *q, swait_queue *wait, int state)
{
	spin_lock_irqsave_guard g(&q->lock);
	__prepare_to_swait(q, wait);
	set_current_state((unsigned int)state);
}

long prepare_to_swait_event(swait_queue_head *q, swait_queue *wait, int state)
{
	spin_lock_irqsave_guard g(&q->lock);
	if (signal_pending_state((unsigned int)state, current)) {
		list_del_init(&wait->task_list);
		return -512;
	}
	__prepare_to_swait(q, wait);
	set_current_state((unsigned int)state);
	return 0;
}

void __finish_swait(swait_queue_head *q, swait_queue *wait)
{
	__set_current_state(TASK_RUNNING);
	if (!list_empty(&wait->task_list))
		list_del_init(&wait->task_list);
}

void finish_swait(swait_queue_head *q, swait_queue *wait)
{
	__set_current_state(TASK_RUNNING);
	if (!list_empty(&wait->task_list)) {
		spin_lock_irqsave_guard g(&q->lock);
		list_del_init(&wait->task_list);
	}
}
