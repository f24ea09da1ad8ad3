// Hosted stand-ins for the work queue, the scheduler's sleep and wake-up,
// mutexes, the interrupt flag and the random generator. Queued work runs
// only when a test asks for it (host::run_work), as a worker thread would
// run it later.
#include "host_work.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include <omvek/workqueue.h>
#include <omvek/sched.h>
#include <omvek/mutex.h>
#include <omvek/irqflags.h>
#include <omvek/random.h>

namespace {
std::mutex work_lock;
std::deque<work_struct *> work_list;
std::mt19937 rng(12345);
std::mutex rng_lock;
thread_local task_struct this_task;
std::atomic<int> next_owner_id{1};
thread_local int owner_id;
thread_local bool irqs_off;

int my_owner_id()
{
	if (!owner_id)
		owner_id = next_owner_id++;
	return owner_id;
}

[[noreturn]] void stuck(const char *what)
{
	std::fprintf(stderr, "host: %s never finished\n", what);
	std::abort();
}

// Wait with yields; a test that forgets to wake a sleeper fails instead of
// hanging the test run.
template <typename F> void wait_until(F done, const char *what)
{
	auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (!done()) {
		if (std::chrono::steady_clock::now() > limit)
			stuck(what);
		std::this_thread::yield();
	}
}
} // namespace

namespace host {
unsigned long run_work()
{
	unsigned long n = 0;
	for (;;) {
		work_struct *w;
		{
			std::lock_guard<std::mutex> g(work_lock);
			if (work_list.empty())
				return n;
			w = work_list.front();
			work_list.pop_front();
			atomic_set(&w->data, 0);
		}
		w->func(w);
		n++;
	}
}

unsigned long work_queued()
{
	std::lock_guard<std::mutex> g(work_lock);
	return work_list.size();
}

void seed_random(uint32_t seed)
{
	std::lock_guard<std::mutex> g(rng_lock);
	rng.seed(seed);
}
} // namespace host

workqueue_struct *system_wq = (workqueue_struct *)&work_list;

bool queue_work_on(int, workqueue_struct *, work_struct *work)
{
	std::lock_guard<std::mutex> g(work_lock);
	if (atomic_read(&work->data) & WORK_STRUCT_PENDING)
		return false;
	atomic_set(&work->data, WORK_STRUCT_PENDING);
	work_list.push_back(work);
	return true;
}

// Host programs have one queue: every workqueue is it.
workqueue_struct *alloc_workqueue(const char *, unsigned int, int, ...) { return system_wq; }

// Runs the item now if it is still queued.
bool flush_work(work_struct *work)
{
	bool found = false;
	{
		std::lock_guard<std::mutex> g(work_lock);
		for (auto it = work_list.begin(); it != work_list.end(); ++it)
			if (*it == work) {
				work_list.erase(it);
				found = true;
				break;
			}
		if (found)
			atomic_set(&work->data, 0);
	}
	if (found)
		work->func(work);
	return found;
}

bool cancel_work_sync(work_struct *work)
{
	std::lock_guard<std::mutex> g(work_lock);
	bool was = atomic_read(&work->data) & WORK_STRUCT_PENDING;
	for (auto it = work_list.begin(); it != work_list.end(); ++it)
		if (*it == work) {
			work_list.erase(it);
			break;
		}
	atomic_set(&work->data, 0);
	return was;
}

task_struct *get_current(void) { return &this_task; }
void __set_current_state(unsigned int state) { __atomic_store_n(&this_task.run_state, state, __ATOMIC_RELAXED); }
void set_current_state(unsigned int state) { __atomic_store_n(&this_task.run_state, state, __ATOMIC_SEQ_CST); }

void schedule(void)
{
	task_struct *t = &this_task;
	wait_until([t] { return __atomic_load_n(&t->run_state, __ATOMIC_SEQ_CST) == TASK_RUNNING; }, "schedule()");
}

int wake_up_process(task_struct *task)
{
	return __atomic_exchange_n(&task->run_state, TASK_RUNNING, __ATOMIC_SEQ_CST) != TASK_RUNNING;
}

int __cond_resched(void)
{
	std::this_thread::yield();
	return 0;
}

void __mutex_init(mutex *lock, const char *, lock_class_key *)
{
	atomic_long_set(&lock->owner, 0);
	spin_lock_init(&lock->wait_lock);
	osq_lock_init(&lock->osq);
	INIT_LIST_HEAD(&lock->wait_list);
}

int mutex_trylock(mutex *lock)
{
	long expected = 0;
	return atomic_long_try_cmpxchg(&lock->owner, &expected, (long)my_owner_id() << 3);
}

void mutex_lock(mutex *lock)
{
	if (atomic_long_read(&lock->owner) == (long)my_owner_id() << 3) {
		std::fprintf(stderr, "host: mutex %p taken recursively\n", (void *)lock);
		std::abort();
	}
	wait_until([lock] { return mutex_trylock(lock); }, "mutex_lock()");
}

void mutex_unlock(mutex *lock)
{
	if (atomic_long_read(&lock->owner) != (long)my_owner_id() << 3) {
		std::fprintf(stderr, "host: mutex %p released by a non-owner\n", (void *)lock);
		std::abort();
	}
	__atomic_store_n(&lock->owner.counter, 0, __ATOMIC_RELEASE);
}

// The interrupt flag of each thread, as EFLAGS.IF would hold it.
unsigned long arch_local_irq_save(void)
{
	unsigned long flags = irqs_off ? 0 : 0x200;
	irqs_off = true;
	return flags;
}
void arch_local_irq_restore(unsigned long flags) { irqs_off = !(flags & 0x200); }
void arch_local_irq_disable(void) { irqs_off = true; }
void arch_local_irq_enable(void) { irqs_off = false; }
bool arch_irqs_disabled(void) { return irqs_off; }

// Weak: a test that checks the random stream supplies its own.
__attribute__((weak)) void get_random_bytes(void *buf, size_t len)
{
	std::lock_guard<std::mutex> g(rng_lock);
	unsigned char *p = (unsigned char *)buf;
	for (size_t i = 0; i < len; i++)
		p[i] = (unsigned char)rng();
}

u32 get_random_u32(void)
{
	std::lock_guard<std::mutex> g(rng_lock);
	return (u32)rng();
}
