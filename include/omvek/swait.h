// Simple wait queues: wake-ups are always plain task wake-ups, under a lock
// taken with interrupts disabled.
#pragma once

#include <omvek/list.h>
#include <omvek/sched.h>
#include <omvek/spinlock.h>

struct swait_queue_head {
	spinlock_t lock;
	list_head task_list;
};

struct swait_queue {
	task_struct *task;
	list_head task_list;
};

struct lock_class_key;

void __init_swait_queue_head(swait_queue_head *q, const char *name, lock_class_key *key);
#define init_swait_queue_head(q) __init_swait_queue_head((q), #q, nullptr)

static inline void init_swait_queue(swait_queue *q, task_struct *t)
{
	q->task = t;
	INIT_LIST_HEAD(&q->task_list);
}

static inline bool swait_active(swait_queue_head *wq)
{
	return !list_empty(&wq->task_list);
}

void swake_up_locked(swait_queue_head *q, int wake_flags);
void swake_up_one(swait_queue_head *q);
void swake_up_all_locked(swait_queue_head *q);
// Not from interrupt context: drops the lock between two wake-ups.
void swake_up_all(swait_queue_head *q);
void __prepare_to_swait(swait_queue_head *q, swait_queue *wait);
void prepare_to_swait_exclusive(swait_queue_head *q, swait_queue *wait, int state);
long prepare_to_swait_event(swait_queue_head *q, swait_queue *wait, int state);
void __finish_swait(swait_queue_head *q, swait_queue *wait);
void finish_swait(swait_queue_head *q, swait_queue *wait);
