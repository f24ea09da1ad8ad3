// Wait queues: lists of tasks (or callbacks) waiting for an event.
//
// Each queue's list is guarded by its spinlock, taken with interrupts
// disabled; wake functions run under it and must not sleep. A sleeper
// stores its state with a full barrier before it tests its condition; a
// waker makes the condition true before it takes the lock.
#pragma once

#include <omvek/types.h>
#include <omvek/list.h>
#include <omvek/sched.h>
#include <omvek/spinlock.h>

struct wait_entry;
typedef int (*wait_queue_func_t)(wait_entry *wq_entry, unsigned int mode, int flags, void *key);

#define WQ_FLAG_EXCLUSIVE 0x01
#define WQ_FLAG_WOKEN 0x02
#define WQ_FLAG_BOOKMARK 0x04
#define WQ_FLAG_PRIORITY 0x20

// A wake-up that walks this many entries leaves a bookmark and drops the lock.
#define WAITQUEUE_WALK_BREAK_CNT 64

struct wait_entry {
	unsigned int flags;
	void *private_data;	// the waiting task, for the default wake functions
	wait_queue_func_t func;
	list_head entry;
};

struct waitqueue_head {
	spinlock_t lock;
	list_head head;
};

// The names most callers know these records by.
using wait_queue_entry = wait_entry;
using wait_queue_head = waitqueue_head;
typedef waitqueue_head wait_queue_head_t;

struct lock_class_key;

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) {{0}, {&(name).head, &(name).head}}
#define DECLARE_WAIT_QUEUE_HEAD(name) waitqueue_head name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

void __init_waitqueue_head(waitqueue_head *wq_head, const char *name, lock_class_key *key);
void add_wait_queue(waitqueue_head *wq_head, wait_entry *wq_entry);
void add_wait_queue_exclusive(waitqueue_head *wq_head, wait_entry *wq_entry);
void add_wait_queue_priority(waitqueue_head *wq_head, wait_entry *wq_entry);
void remove_wait_queue(waitqueue_head *wq_head, wait_entry *wq_entry);
// Queues the entry (once) and sets the task state.
void prepare_to_wait(waitqueue_head *wq_head, wait_entry *wq_entry, int state);
// Queues the entry at the tail as an exclusive waiter (once) and sets the
// task state; true if the caller is the first waiter on an empty queue.
bool prepare_to_wait_exclusive(waitqueue_head *wq_head, wait_entry *wq_entry, int state);
// As prepare_to_wait, but -512 (restart) when a signal the state admits is
// pending.
long prepare_to_wait_event(waitqueue_head *wq_head, wait_entry *wq_entry, int state);
// Sets the task running and removes the entry if it is still queued.
void finish_wait(waitqueue_head *wq_head, wait_entry *wq_entry);
int do_wait_intr(waitqueue_head *wq_head, wait_entry *wq_entry);
int do_wait_intr_irq(waitqueue_head *wq_head, wait_entry *wq_entry);
long wait_woken(wait_entry *wq_entry, unsigned int mode, long timeout);

// Wakes every non-exclusive waiter and up to nr_exclusive exclusive ones
// (0: all); returns the number of exclusive waiters woken.
int __wake_up(waitqueue_head *wq_head, unsigned int mode, int nr_exclusive, void *key);
void __wake_up_sync(waitqueue_head *wq_head, unsigned int mode);
void __wake_up_sync_key(waitqueue_head *wq_head, unsigned int mode, void *key);
void __wake_up_on_current_cpu(waitqueue_head *wq_head, unsigned int mode, void *key);
void __wake_up_locked(waitqueue_head *wq_head, unsigned int mode, int nr);
void __wake_up_locked_key(waitqueue_head *wq_head, unsigned int mode, void *key);
void __wake_up_locked_sync_key(waitqueue_head *wq_head, unsigned int mode, void *key);
void __wake_up_locked_key_bookmark(waitqueue_head *wq_head, unsigned int mode, void *key, wait_entry *bookmark);
void __wake_up_pollfree(waitqueue_head *wq_head);

void init_wait_entry(wait_entry *wq_entry, int flags);
int default_wake_function(wait_entry *wq_entry, unsigned int mode, int flags, void *key);
int autoremove_wake_function(wait_entry *wq_entry, unsigned int mode, int flags, void *key);
int woken_wake_function(wait_entry *wq_entry, unsigned int mode, int flags, void *key);

// Whether a sleep in state would be cut short by a pending signal.
bool signal_pending_state(unsigned int state, task_struct *p);

#define init_waitqueue_head(wq_head) __init_waitqueue_head((wq_head), #wq_head, nullptr)

static inline void init_waitqueue_entry(wait_entry *wq_entry, task_struct *p)
{
	wq_entry->flags = 0;
	wq_entry->private_data = p;
	wq_entry->func = default_wake_function;
	INIT_LIST_HEAD(&wq_entry->entry);
}

static inline void init_waitqueue_func_entry(wait_entry *wq_entry, wait_queue_func_t func)
{
	wq_entry->flags = 0;
	wq_entry->private_data = nullptr;
	wq_entry->func = func;
	INIT_LIST_HEAD(&wq_entry->entry);
}

static inline bool waitqueue_active(waitqueue_head *wq_head)
{
	return !list_empty(&wq_head->head);
}

// waitqueue_active after a full barrier, for wakers that did not take the
// lock after making their condition true.
static inline bool wq_has_sleeper(waitqueue_head *wq_head)
{
	smp_mb();
	return waitqueue_active(wq_head);
}

#define wake_up(x) __wake_up(x, TASK_NORMAL, 1, nullptr)
#define wake_up_nr(x, nr) __wake_up(x, TASK_NORMAL, nr, nullptr)
#define wake_up_all(x) __wake_up(x, TASK_NORMAL, 0, nullptr)
#define wake_up_interruptible(x) __wake_up(x, TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_all(x) __wake_up(x, TASK_INTERRUPTIBLE, 0, nullptr)
#define wake_up_locked(x) __wake_up_locked((x), TASK_NORMAL, 1)
#define wake_up_all_locked(x) __wake_up_locked((x), TASK_NORMAL, 0)

// Sleeps in state until condition holds; the condition is tested after
// every wake-up. Returns 0, or -512 when a signal the state admits came.
#define ___wait_event(wq_head, condition, state, exclusive) ({ \
	long __ret = 0; \
	wait_entry __wq_entry; \
	init_wait_entry(&__wq_entry, (exclusive) ? WQ_FLAG_EXCLUSIVE : 0); \
	for (;;) { \
		long __int = prepare_to_wait_event(&(wq_head), &__wq_entry, (state)); \
		if (condition) \
			break; \
		if (__int) { \
			__ret = __int; \
			break; \
		} \
		schedule(); \
	} \
	finish_wait(&(wq_head), &__wq_entry); \
	__ret; \
})

#define wait_event(wq_head, condition) do { \
	if (!(condition)) \
		(void)___wait_event(wq_head, condition, TASK_UNINTERRUPTIBLE, 0); \
} while (0)
#define wait_event_exclusive(wq_head, condition) do { \
	if (!(condition)) \
		(void)___wait_event(wq_head, condition, TASK_UNINTERRUPTIBLE, 1); \
} while (0)
#define wait_event_interruptible(wq_head, condition) \
	((condition) ? 0L : ___wait_event(wq_head, condition, TASK_INTERRUPTIBLE, 0))
#define wait_event_killable(wq_head, condition) \
	((condition) ? 0L : ___wait_event(wq_head, condition, TASK_KILLABLE, 0))
