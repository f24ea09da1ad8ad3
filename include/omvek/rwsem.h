// Read-write semaphores: many readers or one writer, all of whom may sleep
// while they hold it.
//
// One count word carries the writer bit, the flags and the number of
// readers, so uncontended read and write locks are one atomic instruction.
// Contended lockers queue in arrival order; a writer that waited longer than
// a tick asks for the lock to be handed to it.
#pragma once

#include <omvek/compiler.h>
#include <omvek/atomic.h>
#include <omvek/spinlock.h>
#include <omvek/list.h>
#include <omvek/osq_lock.h>

struct task_struct;

struct rw_semaphore {
	atomic_long_t count;	// RWSEM_* below
	atomic_long_t owner;	// task address | RWSEM_READER_OWNED | RWSEM_NONSPINNABLE
	optimistic_spin_queue osq;
	spinlock_t wait_lock;	// guards wait_list; taken with interrupts off
	list_head wait_list;
};

// count
#define RWSEM_WRITER_LOCKED 0x00000001l
#define RWSEM_FLAG_WAITERS 0x00000002l
#define RWSEM_FLAG_HANDOFF 0x00000004l
#define RWSEM_FLAG_READFAIL (-0x7fffffffl - 1)	// bit 31: the reader count overflowed
#define RWSEM_READER_SHIFT 8
#define RWSEM_READER_BIAS (1l << RWSEM_READER_SHIFT)
#define RWSEM_READER_MASK (~(RWSEM_READER_BIAS - 1))
#define RWSEM_LOCK_MASK (RWSEM_WRITER_LOCKED | RWSEM_READER_MASK)
#define RWSEM_READ_FAILED_MASK (RWSEM_WRITER_LOCKED | RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF | RWSEM_FLAG_READFAIL)
static_assert((unsigned long)RWSEM_READ_FAILED_MASK == 0x80000007ul);

// owner
#define RWSEM_READER_OWNED 0x1ul	// a hint: names one of the readers
#define RWSEM_NONSPINNABLE 0x2ul	// writers must not spin on this lock
#define RWSEM_OWNER_FLAGS_MASK 0x3ul

#define __RWSEM_INITIALIZER(name) \
	{ {0}, {0}, OSQ_LOCK_UNLOCKED, {0}, {&(name).wait_list, &(name).wait_list} }
#define DECLARE_RWSEM(name) rw_semaphore name = __RWSEM_INITIALIZER(name)

struct lock_class_key;
void __init_rwsem(rw_semaphore *sem, const char *name, lock_class_key *key);
#define init_rwsem(sem) __init_rwsem((sem), #sem, nullptr)

void down_read(rw_semaphore *sem);
// 0, or -EINTR when a signal (a fatal one for the killable form) ended the
// wait.
[[nodiscard]] int down_read_interruptible(rw_semaphore *sem);
[[nodiscard]] int down_read_killable(rw_semaphore *sem);
void up_read(rw_semaphore *sem);
void down_write(rw_semaphore *sem);
[[nodiscard]] int down_write_killable(rw_semaphore *sem);
void up_write(rw_semaphore *sem);
// Turns the caller's write lock into a read lock without letting a writer
// in between.
void downgrade_write(rw_semaphore *sem);
// 1 when taken, 0 when not (like spin_trylock).
int down_read_trylock(rw_semaphore *sem);
int down_write_trylock(rw_semaphore *sem);

static inline bool rwsem_is_locked(rw_semaphore *sem)
{
	return atomic_long_read(&sem->count) & RWSEM_LOCK_MASK;
}
// Test builds: reports a caller that holds the semaphore neither way
// (omvek/spinlock.h).
static __always_inline void lockdep_assert_held(rw_semaphore *sem)
{
	__lock_assert("rw_semaphore", sem, rwsem_is_locked(sem));
}

static inline bool rwsem_is_contended(rw_semaphore *sem)
{
	return !list_empty(&sem->wait_list);
}
