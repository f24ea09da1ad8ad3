// Deferred work run later in process context by worker threads.
//
// stand-in(kernel): the worker pools themselves come with the scheduler; this
// is the part of the interface that library code queues work through.
#pragma once

#include <omvek/compiler.h>
#include <omvek/atomic.h>
#include <omvek/list.h>

struct work_struct;
typedef void (*work_func_t)(work_struct *work);

struct work_struct {
	atomic_t data;		// bit 0: pending
	list_head entry;
	work_func_t func;
};
typedef work_struct work_item;

struct workqueue_struct;

// The any-processor value: the number of possible processors.
#define WORK_CPU_UNBOUND 4
#define WORK_STRUCT_PENDING 1

// stand-in(kernel): no worker pools yet; both are weak references,
// null until the pools exist, and callers that may run before then check them.
extern workqueue_struct *system_wq __weak;
bool queue_work_on(int cpu, workqueue_struct *wq, work_struct *work) __weak;
bool cancel_work_sync(work_struct *work);

static inline void INIT_WORK(work_struct *work, work_func_t func)
{
	atomic_set(&work->data, 0);
	INIT_LIST_HEAD(&work->entry);
	work->func = func;
}

static inline bool work_pending(const work_struct *work)
{
	return atomic_read(&work->data) & WORK_STRUCT_PENDING;
}

// Queues work on the system work queue; false when it was already pending.
static inline bool schedule_work(work_struct *work)
{
	return queue_work_on(WORK_CPU_UNBOUND, system_wq, work);
}
