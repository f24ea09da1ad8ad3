// Wait queues.
#include "sched.h"
#include <omvek/wait.h>
#include <omvek/bug.h>

void __init_waitqueue_head(waitqueue_head *wq_head, const char *name, lock_class_key *key)
{
	spin_lock_init(&wq_head->lock);
	INIT_LIST_HEAD(&wq_head->head);
}

// Priority entries stay at the front in the order they came; a new
// non-exclusive entry goes right after them.
static void __add_wait_queue(waitqueue_head *wq_head, wait_entry *wq_entry)
{
	list_head *head = &wq_head->head;
	wait_entry *wq;
	list_for_each_entry(wq, &wq_head->head, entry) {
		if (!(wq->flags & WQ_FLAG_PRIORITY))
			break;
		head = &wq->entry;
	}
	list_add(&wq_entry->entry, head);
}

static void __add_wait_queue_entry_tail(waitqueue_head *wq_head, wait_entry *wq_entry)
{
	list_add_tail(&wq_entry->entry, &wq_head->head);
}

void add_wait_queue(waitqueue_head *wq_head, wait_entry *wq_entry)
{
	wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave_guard g(&wq_head->lock);
	__add_wait_queue(wq_head, wq_entry);
}

void add_wait_queue_exclusive(waitqueue_head *wq_head, wait_entry *wq_entry)
{
	wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave_guard g(&wq_head->lock);
	__add_wait_queue_entry_tail(wq_head, wq_entry);
}

void add_wait_queue_priority(waitqueue_head *wq_head, wait_entry *wq_entry)
{
	wq_entry->flags |= WQ_FLAG_EXCLUSIVE | WQ_FLAG_PRIORITY;
	spin_lock_irqsave_guard g(&wq_head->lock);
	__add_wait_queue(wq_head, wq_entry);
}

void remove_wait_queue(waitqueue_head *wq_head, wait_entry *wq_entry)
{
	spin_lock_irqsave_guard g(&wq_head->lock);
	list_del(&wq_entry->entry);
}

// The wake walk, head lock held: returns the exclusive count left.
static int __wake_up_common(waitqueue_head *wq_head, unsigned int mode, int nr_exclusive, int wake_flags,
			    void *key, wait_entry *bookmark)
{
	wait_entry *curr;
	if (bookmark && (bookmark->flags & WQ_FLAG_BOOKMARK)) {
		curr = list_next_entry(bookmark, entry);
		list_del(&bookmark->entry);
		bookmark->flags = 0;
	} else {
		curr = list_first_entry(&wq_head->head, wait_entry, entry);
	}
	if (&curr->entry == &wq_head->head)
		return nr_exclusive;

	int cnt = 0;
	wait_entry *next;
	for (; &curr->entry != &wq_head->head; curr = next) {
		next = list_next_entry(curr, entry);
		unsigned int flags = curr->flags;
		if (flags & WQ_FLAG_BOOKMARK)
			continue;
		int ret = curr->func(curr, mode, wake_flags, key);
		if (ret < 0)
			break;
		if (ret && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
			break;
		if (bookmark && ++cnt > WAITQUEUE_WALK_BREAK_CNT && &next->entry != &wq_head->head) {
			bookmark->flags = WQ_FLAG_BOOKMARK;
			list_add_tail(&bookmark->entry, &next->entry);
			break;
		}
	}
	return nr_exclusive;
}

// Takes the lock once per batch of entries, so that a long list does not
// hold interrupts off for its whole length.
static int __wake_up_common_lock(waitqueue_head *wq_head, unsigned int mode, int nr_exclusive, int wake_flags,
				 void *key)
{
	wait_entry bookmark;
	bookmark.flags = 0;
	bookmark.private_data = nullptr;
	bookmark.func = nullptr;
	INIT_LIST_HEAD(&bookmark.entry);
	int remaining = nr_exclusive;
	do {
		spin_lock_irqsave_guard g(&wq_head->lock);
		remaining = __wake_up_common(wq_head, mode, remaining, wake_flags, key, &bookmark);
	} while (bookmark.flags & WQ_FLAG_BOOKMARK);
	return nr_exclusive - remaining;
}

int __wake_up(waitqueue_head *wq_head, unsigned int mode, int nr_exclusive, void *key)
{
	return __wake_up_common_lock(wq_head, mode, nr_exclusive, 0, key);
}

void __wake_up_sync_key(waitqueue_head *wq_head, unsigned int mode, void *key)
{
	if (unlikely(!wq_head))
		return;
	__wake_up_common_lock(wq_head, mode, 1, WF_SYNC, key);
}

void __wake_up_sync(waitqueue_head *wq_head, unsigned int mode)
{
	__wake_up_sync_key(wq_head, mode, nullptr);
}

void __wake_up_on_current_cpu(waitqueue_head *wq_head, unsigned int mode, void *key)
{
	__wake_up_common_lock(wq_head, mode, 1, WF_CURRENT_CPU, key);
}

void __wake_up_locked(waitqueue_head *wq_head, unsigned int mode, int nr)
{
	__wake_up_common(wq_head, mode, nr, 0, nullptr, nullptr);
}

void __wake_up_locked_key(waitqueue_head *wq_head, unsigned int mode, void *key)
{
	__wake_up_common(wq_head, mode, 1, 0, key, nullptr);
}

void __wake_up_locked_sync_key(waitqueue_head *wq_head, unsigned int mode, void *key)
{
	__wake_up_common(wq_head, mode, 1, WF_SYNC, key, nullptr);
}

void __wake_up_locked_key_bookmark(waitqueue_head *wq_head, unsigned int mode, void *key, wait_entry *bookmark)
{
	__wake_up_common(wq_head, mode, 1, 0, key, bookmark);
}

void __wake_up_pollfree(waitqueue_head *wq_head)
{
	__wake_up(wq_head, TASK_NORMAL, 0, (void *)0x4010ul);
	WARN_ON_ONCE(waitqueue_active(wq_head));
}

void prepare_to_wait(waitqueue_head *wq_head, wait_entry *wq_entry, int state)
{
	wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave_guard g(&wq_head->lock);
	if (list_empty(&wq_entry->entry))
		__add_wait_queue(wq_head, wq_entry);
	set_current_state((unsigned int)state);
}

bool prepare_to_wait_exclusive(waitqueue_head *wq_head, wait_entry *wq_entry, int state)
{
	bool was_empty = false;
	wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave_guard g(&wq_head->lock);
	if (list_empty(&wq_entry->entry)) {
		was_empty = list_empty(&wq_head->head);
		__add_wait_queue_entry_tail(wq_head, wq_entry);
	}
	set_current_state((unsigned int)state);
	return was_empty;
}

void init_wait_entry(wait_entry *wq_entry, int flags)
{
	wq_entry->flags = (unsigned int)flags;
	wq_entry->private_data = current;
	wq_entry->func = autoremove_wake_function;
	INIT_LIST_HEAD(&wq_entry->entry);
}

long prepare_to_wait_event(waitqueue_head *wq_head, wait_entry *wq_entry, int state)
{
	spin_lock_irqsave_guard g(&wq_head->lock);
	if (signal_pending_state((unsigned int)state, current)) {
		// An exclusive waiter a wake-up already chose keeps it: the caller
		// tests its condition once more before it gives up.
		list_del_init(&wq_entry->entry);
		return -512;
	}
	if (list_empty(&wq_entry->entry)) {
		if (wq_entry->flags & WQ_FLAG_EXCLUSIVE)
			__add_wait_queue_entry_tail(wq_head, wq_entry);
		else
			__add_wait_queue(wq_head, wq_entry);
	}
	set_current_state((unsigned int)state);
	return 0;
}

static int do_wait_intr_common(waitqueue_head *wq, wait_entry *wait, bool irq)
{
	if (list_empty(&wait->entry))
		__add_wait_queue_entry_tail(wq, wait);
	set_current_state(TASK_INTERRUPTIBLE);
	if (signal_pending(current))
		return -512;
	if (irq)
		spin_unlock_irq(&wq->lock);
	else
		spin_unlock(&wq->lock);
	schedule();
	if (irq)
		spin_lock_irq(&wq->lock);
	else
		spin_lock(&wq->lock);
	return 0;
}

int do_wait_intr(waitqueue_head *wq, wait_entry *wait)
{
	return do_wait_intr_common(wq, wait, false);
}

int do_wait_intr_irq(waitqueue_head *wq, wait_entry *wait)
{
	return do_wait_intr_common(wq, wait, true);
}

void finish_wait(waitqueue_head *wq_head, wait_entry *wq_entry)
{
	__set_current_state(TASK_RUNNING);
	// Both links are tested: a waker empties the entry with its last store,
	// after the wake-up.
	if (READ_ONCE(wq_entry->entry.next) != &wq_entry->entry ||
	    READ_ONCE(wq_entry->entry.prev) != &wq_entry->entry) {
		spin_lock_irqsave_guard g(&wq_head->lock);
		list_del_init(&wq_entry->entry);
	}
}

int autoremove_wake_function(wait_entry *wq_entry, unsigned int mode, int sync, void *key)
{
	int ret = default_wake_function(wq_entry, mode, sync, key);
	if (ret) {
		list_del(&wq_entry->entry);
		wq_entry->entry.prev = &wq_entry->entry;
		smp_store_release(&wq_entry->entry.next, &wq_entry->entry);
	}
	return ret;
}

int woken_wake_function(wait_entry *wq_entry, unsigned int mode, int sync, void *key)
{
	smp_mb();
	wq_entry->flags |= WQ_FLAG_WOKEN;
	return default_wake_function(wq_entry, mode, sync, key);
}

long wait_woken(wait_entry *wq_entry, unsigned int mode, long timeout)
{
	set_current_state(mode);
	// stand-in(kernel): the kernel-thread stop and park requests.
	if (!(wq_entry->flags & WQ_FLAG_WOKEN))
		timeout = schedule_timeout(timeout);
	__set_current_state(TASK_RUNNING);
	__atomic_and_fetch(&wq_entry->flags, ~WQ_FLAG_WOKEN, __ATOMIC_SEQ_CST);
	return timeout;
}
