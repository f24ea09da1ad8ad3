// Sleeping mutexes.
//
// stand-in(kernel/sched): sleeping. Until the scheduler exists there is one
// context (the boot processor's start-up code), so a lock is only ever found
// held by its own caller's earlier, unreleased section; such a caller spins,
// which shows the self-deadlock instead of hiding it.
#include <omvek/mutex.h>
#include <asm/vdso/processor.h>

// The identity stored in owner.
// stand-in(kernel/sched): the task record; until tasks exist every holder is
// the boot context.
static inline int mutex_owner_id(void)
{
	return 1;
}

void __mutex_init(mutex *lock, const char *name, lock_class_key *key)
{
	atomic_set(&lock->owner, 0);
	spin_lock_init(&lock->wait_lock);
	INIT_LIST_HEAD(&lock->wait_list);
	lock->name = name;
}

// 1 when the lock was free and is now held by the caller, else 0.
int mutex_trylock(mutex *lock)
{
	int expected = 0;
	return atomic_try_cmpxchg_acquire(&lock->owner, &expected, mutex_owner_id());
}

void mutex_lock(mutex *lock)
{
	while (!mutex_trylock(lock))
		cpu_relax();
}

void mutex_unlock(mutex *lock)
{
	atomic_set_release(&lock->owner, 0);
}
