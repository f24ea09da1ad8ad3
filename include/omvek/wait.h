// Wait queues: lists of tasks (or callbacks) waiting for an event.
//
// stand-in(kernel/sched): the scheduler's implementation of these operations;
// this is the interface library code sleeps and wakes through. Each queue's
// list is guarded by its spinlock, taken with interrupts disabled.
#pragma once

#include <omvek/types.h>
#include <omvek/list.h>
#include <omvek/sched.h>
#include <omvek/spinlock.h>

struct wait_queue_entry;
typedef int (*wait_queue_func_t)(wait_queue_entry *wq_entry, unsigned int mode, int flags, void *key);

#define WQ_FLAG_EXCLUSIVE 0x01

struct wait_queue_entry {
	unsigned int flags;
	void *private_data;	// the waiting task, for the default wake functions
	wait_queue_func_t func;
	list_head entry;
};

struct wait_queue_head {
	spinlock_t lock;
	list_head head;
};

struct lock_class_key;

void __init_waitqueue_head(wait_queue_head *wq_head, const char *name, lock_class_key *key);
void add_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
void remove_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
// Queues the entry at the tail as an exclusive waiter (once) and sets the
// task state.
void prepare_to_wait_exclusive(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state);
// Sets the task running and removes the entry if it is still queued.
void finish_wait(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
// Wakes every non-exclusive waiter and up to nr_exclusive exclusive ones;
// returns the number of exclusive waiters woken.
int __wake_up(wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key);
void init_wait_entry(wait_queue_entry *wq_entry, int flags);
int default_wake_function(wait_queue_entry *wq_entry, unsigned int mode, int flags, void *key);
int autoremove_wake_function(wait_queue_entry *wq_entry, unsigned int mode, int flags, void *key);

#define init_waitqueue_head(wq_head) __init_waitqueue_head((wq_head), #wq_head, nullptr)

static inline bool waitqueue_active(wait_queue_head *wq_head)
{
	return !list_empty(&wq_head->head);
}

#define wake_up(x) __wake_up(x, TASK_NORMAL, 1, nullptr)
#define wake_up_nr(x, nr) __wake_up(x, TASK_NORMAL, nr, nullptr)
#define wake_up_all(x) __wake_up(x, TASK_NORMAL, 0, nullptr)
