// Wait queues.
//
// stand-in(kernel/sched): sleeping on a queue needs task switching; until
// then queues can be set up and woken, which runs each entry's wake
// function.
#include <omvek/wait.h>

void __init_waitqueue_head(wait_queue_head *wq_head, const char *name, lock_class_key *key)
{
	spin_lock_init(&wq_head->lock);
	INIT_LIST_HEAD(&wq_head->head);
}

int __wake_up(wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key)
{
	spin_lock_irqsave_guard g(&wq_head->lock);
	int woken = 0;
	wait_queue_entry *curr, *next;
	list_for_each_entry_safe(curr, next, &wq_head->head, entry) {
		int ret = curr->func(curr, mode, 0, key);
		if (ret < 0)
			break;
		if (ret && (curr->flags & WQ_FLAG_EXCLUSIVE)) {
			woken++;
			if (woken == nr_exclusive)
				break;
		}
	}
	return woken;
}
