// Kernel threads: creation through kthreadd, stopping, parking and binding,
// and kthread workers (one thread serving a queue of work items).
//
// Lock order: a kthread worker's lock and the creation list's lock are
// leaves; no other lock is taken while holding them.
#pragma once

#include <omvek/types.h>
#include <omvek/compiler.h>
#include <omvek/completion.h>
#include <omvek/list.h>
#include <omvek/spinlock.h>
#include <omvek/timer.h>
#include <omvek/err.h>
#include <omvek/slab.h>
#include <stdarg.h>

struct task_struct;
struct cpumask;
struct lock_class_key;

// kthread flag bits, changed with atomic bit operations.
#define KTHREAD_IS_PER_CPU 0
#define KTHREAD_SHOULD_STOP 1
#define KTHREAD_SHOULD_PARK 2

// One per kernel thread, hung off the task's worker-private pointer.
struct kthread {
	unsigned long flags;
	unsigned int cpu;		// valid with KTHREAD_IS_PER_CPU
	int result;
	int (*threadfn)(void *);
	void *data;
	completion parked;
	completion exited;		// also the task's vfork-done completion
	void *blkcg_css;
	char *full_name;		// the whole formatted name; comm holds 15 bytes
};

// Attaches a kernel-thread record to p; false when memory is short.
[[nodiscard]] bool set_kthread_struct(task_struct *p);
void free_kthread_struct(task_struct *k);
kthread *to_kthread(task_struct *k);

// Process 2: creates every other kernel thread from the creation list.
int kthreadd(void *unused);
extern task_struct *kthreadd_task;

// Creates a kernel thread sleeping uninterruptibly until woken; an error
// pointer: -ENOMEM, -EINTR (the caller was killed while waiting) or the
// creation error.
__printf(4, 5) task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
						   const char *namefmt, ...);
__printf(4, 0) task_struct *__kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
						     const char *namefmt, va_list args);
#define kthread_create(threadfn, data, namefmt, ...) \
	kthread_create_on_node(threadfn, data, NUMA_NO_NODE, namefmt, ##__VA_ARGS__)
// As kthread_create with the CPU as the only format argument; the thread is
// bound to cpu.
task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu,
				   const char *namefmt);

// Creates and wakes a kernel thread.
#define kthread_run(threadfn, data, namefmt, ...) ({ \
	task_struct *__k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__); \
	if (!IS_ERR(__k)) \
		wake_up_process(__k); \
	__k; \
})

void kthread_set_per_cpu(task_struct *k, int cpu);
bool kthread_is_per_cpu(task_struct *p);
void kthread_bind(task_struct *p, unsigned int cpu);
void kthread_bind_mask(task_struct *p, const cpumask *mask);

// Asks k to stop, waits for it to exit and returns its result.
int kthread_stop(task_struct *k);
// As kthread_stop, then drops the caller's reference on k.
int kthread_stop_put(task_struct *k);
bool kthread_should_stop(void);
bool kthread_should_park(void);
bool kthread_should_stop_or_park(void);
bool kthread_freezable_should_stop(bool *was_frozen);
// 0 once k is parked (or only asked to, when k is the caller); -ENOSYS for
// an exiting task, -EBUSY when already asked.
[[nodiscard]] int kthread_park(task_struct *k);
void kthread_unpark(task_struct *k);
void kthread_parkme(void);

void *kthread_data(task_struct *k);
void *kthread_probe_data(task_struct *k);
void *kthread_func(task_struct *k);
void get_kthread_comm(char *buf, size_t buf_size, task_struct *tsk);
__noreturn void kthread_exit(long result);
__noreturn void kthread_complete_and_exit(completion *comp, long code);
int tsk_fork_get_node(task_struct *tsk);

struct mm_struct;
// A kernel thread acting for a user process borrows its address space:
// user accesses then reach mm until the matching unuse. mm stays held
// (not its user count) meanwhile.
void kthread_use_mm(mm_struct *mm);
void kthread_unuse_mm(mm_struct *mm);

// --- kthread workers --------------------------------------------------------

#define KTW_FREEZABLE (1u << 0)

struct kthread_work;
typedef void (*kthread_work_func_t)(kthread_work *work);

struct kthread_worker {
	unsigned int flags;
	spinlock_t lock;			// taken with interrupts off; guards the rest
	list_head work_list;
	list_head delayed_work_list;
	task_struct *task;
	kthread_work *current_work;
};

struct kthread_work {
	list_head node;
	kthread_work_func_t func;
	kthread_worker *worker;		// where it was last queued
	int canceling;			// under the worker's lock
};

struct kthread_delayed_work {
	kthread_work work;
	timer_list timer;
};

void __kthread_init_worker(kthread_worker *worker, const char *name, lock_class_key *key);
#define kthread_init_worker(worker) __kthread_init_worker((worker), #worker, nullptr)

static inline void kthread_init_work(kthread_work *work, kthread_work_func_t fn)
{
	*work = {};
	INIT_LIST_HEAD(&work->node);
	work->func = fn;
}

void kthread_delayed_work_timer_fn(timer_list *t);

static inline void kthread_init_delayed_work(kthread_delayed_work *dwork, kthread_work_func_t fn)
{
	kthread_init_work(&dwork->work, fn);
	timer_setup(&dwork->timer, kthread_delayed_work_timer_fn, TIMER_FLAG_IRQSAFE);
}

int kthread_worker_fn(void *worker_ptr);
__printf(2, 3) kthread_worker *kthread_create_worker(unsigned int flags, const char namefmt[], ...);
__printf(3, 4) kthread_worker *kthread_create_worker_on_cpu(int cpu, unsigned int flags, const char namefmt[], ...);
bool kthread_queue_work(kthread_worker *worker, kthread_work *work);
bool kthread_queue_delayed_work(kthread_worker *worker, kthread_delayed_work *dwork, unsigned long delay);
bool kthread_mod_delayed_work(kthread_worker *worker, kthread_delayed_work *dwork, unsigned long delay);
void kthread_flush_work(kthread_work *work);
void kthread_flush_worker(kthread_worker *worker);
bool kthread_cancel_work_sync(kthread_work *work);
bool kthread_cancel_delayed_work_sync(kthread_delayed_work *work);
void kthread_destroy_worker(kthread_worker *worker);
