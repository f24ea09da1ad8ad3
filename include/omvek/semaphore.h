// Counting semaphores: down takes a count (waiting while none is left), up
// gives one back. Unlike a mutex, any context may release it, interrupts
// included; sleepers are served in arrival order.
#pragma once

#include <omvek/compiler.h>
#include <omvek/spinlock.h>
#include <omvek/list.h>

struct semaphore {
	spinlock_t lock;	// guards count and wait_list; taken with interrupts off
	unsigned int count;	// how many more holders are allowed
	list_head wait_list;
};

#define __SEMAPHORE_INITIALIZER(name, n) \
	{ {0}, (n), {&(name).wait_list, &(name).wait_list} }
#define DEFINE_SEMAPHORE(name, n) semaphore name = __SEMAPHORE_INITIALIZER(name, n)

static inline void sema_init(semaphore *sem, int val)
{
	spin_lock_init(&sem->lock);
	sem->count = val;
	INIT_LIST_HEAD(&sem->wait_list);
}

void down(semaphore *sem);
// 0 when a count was taken, -EINTR when a signal ended the wait.
[[nodiscard]] int down_interruptible(semaphore *sem);
// 0 when a count was taken, -EINTR when a fatal signal ended the wait.
[[nodiscard]] int down_killable(semaphore *sem);
// 0 when a count was taken at once, 1 when none was free (note: inverted
// against spin_trylock).
[[nodiscard]] int down_trylock(semaphore *sem);
// 0 when a count was taken, -ETIME after the given number of ticks.
[[nodiscard]] int down_timeout(semaphore *sem, long jiffies);
void up(semaphore *sem);
