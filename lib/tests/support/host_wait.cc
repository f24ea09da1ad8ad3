// Hosted stand-ins for wait queues, over the host lock and task stand-ins.
#include <omvek/wait.h>

void __init_waitqueue_head(waitqueue_head *wq_head, const char *, lock_class_key *)
{
	spin_lock_init(&wq_head->lock);
	INIT_LIST_HEAD(&wq_head->head);
}

void add_wait_queue(waitqueue_head *wq_head, wait_entry *wq_entry)
{
	spin_lock_irqsave_guard g(&wq_head->lock);
	wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
	list_add(&wq_entry->entry, &wq_head->head);
}

void remove_wait_queue(waitqueue_head *wq_head, wait_entry *wq_entry)
{
	spin_lock_irqsave_guard g(&wq_head->lock);
	list_del_init(&wq_entry->entry);
}

bool prepare_to_wait_exclusive(waitqueue_head *wq_head, wait_entry *wq_entry, int state)
{
	bool first = false;
	spin_lock_irqsave_guard g(&wq_head->lock);
	if (list_empty(&wq_entry->entry)) {
		first = list_empty(&wq_head->head);
		wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
		list_add_tail(&wq_entry->entry, &wq_head->head);
	}
	set_current_state(state);
	return first;
}

void finish_wait(waitqueue_head *wq_head, wait_entry *wq_entry)
{
	__set_current_state(TASK_RUNNING);
	spin_lock_irqsave_guard g(&wq_head->lock);
	if (!list_empty(&wq_entry->entry))
		list_del_init(&wq_entry->entry);
}

int __wake_up(waitqueue_head *wq_head, unsigned int mode, int nr_exclusive, void *key)
{
	int remaining = nr_exclusive;
	spin_lock_irqsave_guard g(&wq_head->lock);
	list_head *pos, *n;
	list_for_each_safe(pos, n, &wq_head->head) {
		wait_entry *curr = list_entry(pos, wait_entry, entry);
		unsigned int flags = curr->flags;
		int ret = curr->func(curr, mode, 0, key);
		if (ret < 0)
			break;
		if (ret && (flags & WQ_FLAG_EXCLUSIVE) && !--remaining)
			break;
	}
	return nr_exclusive - remaining;
}

void init_wait_entry(wait_entry *wq_entry, int flags)
{
	wq_entry->flags = flags;
	wq_entry->private_data = current;
	wq_entry->func = autoremove_wake_function;
	INIT_LIST_HEAD(&wq_entry->entry);
}

int default_wake_function(wait_entry *wq_entry, unsigned int, int, void *)
{
	wake_up_process((task_struct *)wq_entry->private_data);
	return 1;
}

int autoremove_wake_function(wait_entry *wq_entry, unsigned int mode, int flags, void *key)
{
	int ret = default_wake_function(wq_entry, mode, flags, key);
	if (ret)
		list_del_init(&wq_entry->entry);
	return ret;
}
