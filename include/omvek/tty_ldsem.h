// The line-discipline semaphore: a reader-writer semaphore whose waits end
// after a time-out, guarding the switch of a terminal's line discipline.
//
// The count's low 16 bits count active holders (readers, or 1 for a
// writer); every waiting task, and a writer holding the lock, adds one
// wait bias. The count is positive only while readers alone hold the lock
// and nobody waits.
#pragma once

#include <omvek/atomic.h>
#include <omvek/list.h>
#include <omvek/spinlock.h>

#define LDSEM_ACTIVE_MASK 0x0000ffff
#define LDSEM_UNLOCKED 0
#define LDSEM_ACTIVE_BIAS 1
#define LDSEM_WAIT_BIAS (-0x10000)
#define LDSEM_READ_BIAS LDSEM_ACTIVE_BIAS
#define LDSEM_WRITE_BIAS (LDSEM_WAIT_BIAS + LDSEM_ACTIVE_BIAS)

struct ld_semaphore {
	atomic_t count;
	spinlock_t wait_lock;		// taken with interrupts off
	// Under wait_lock.
	unsigned int wait_readers;
	list_head read_wait;
	list_head write_wait;
};

void __init_ldsem(ld_semaphore *sem, const char *name);
#define init_ldsem(sem) __init_ldsem((sem), #sem)

// 1 when the lock was taken, 0 when timeout ticks passed first (the count
// is then as if the call had not been made). MAX_SCHEDULE_TIMEOUT waits
// for ever.
[[nodiscard]] int ldsem_down_read(ld_semaphore *sem, long timeout);
[[nodiscard]] int ldsem_down_write(ld_semaphore *sem, long timeout);
// 1 when taken, 0 when not; never sleep.
[[nodiscard]] int ldsem_down_read_trylock(ld_semaphore *sem);
[[nodiscard]] int ldsem_down_write_trylock(ld_semaphore *sem);
void ldsem_up_read(ld_semaphore *sem);
void ldsem_up_write(ld_semaphore *sem);

// Grants every waiting reader at once, unless a writer got in first;
// wait_lock held.
void __ldsem_wake_readers(ld_semaphore *sem);
