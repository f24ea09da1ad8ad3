// Read-write semaphores: many readers or one writer, all of whom may sleep
// while they hold it.
#pragma once

#include <omvek/compiler.h>
#include <omvek/atomic.h>

// count: the number of readers, or -1 while a writer holds it.
struct rw_semaphore {
	atomic_t count;
	const char *name;
};

#define __RWSEM_INITIALIZER(name) { {0}, #name }
#define DECLARE_RWSEM(name) rw_semaphore name = __RWSEM_INITIALIZER(name)

static inline void init_rwsem(rw_semaphore *sem)
{
	atomic_set(&sem->count, 0);
	sem->name = "rwsem";
}

void down_read(rw_semaphore *sem);
void up_read(rw_semaphore *sem);
void down_write(rw_semaphore *sem);
void up_write(rw_semaphore *sem);
// 1 when taken, 0 when not (like spin_trylock).
int down_read_trylock(rw_semaphore *sem);
int down_write_trylock(rw_semaphore *sem);
