// Arrays of spinlocks for hashed locking: an object's hash picks its lock.
#pragma once

#include <omvek/types.h>
#include <omvek/gfp.h>
#include <omvek/spinlock.h>

struct lock_class_key;

// Allocates the locks: min(min(possible CPUs, 64) * cpu_mult, max_size)
// of them, or max_size when cpu_mult is 0 (callers use powers of two);
// *locks_mask = count - 1. 0 or -ENOMEM.
[[nodiscard]] int __alloc_bucket_spinlocks(spinlock_t **locks, unsigned int *locks_mask,
					   size_t max_size, unsigned int cpu_mult, gfp_t gfp,
					   const char *name, lock_class_key *key);
void free_bucket_spinlocks(spinlock_t *locks);

#define alloc_bucket_spinlocks(locks, lock_mask, size, cpu_mult, gfp) \
	__alloc_bucket_spinlocks(locks, lock_mask, size, cpu_mult, gfp, #locks, nullptr)
