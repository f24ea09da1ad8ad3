// Bucket lock arrays.
#include <omvek/bucket_locks.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/percpu.h>
#include <omvek/slab.h>

int __alloc_bucket_spinlocks(spinlock_t **locks, unsigned int *locks_mask, size_t max_size,
			     unsigned int cpu_mult, gfp_t gfp, const char *name, lock_class_key *key)
{
	size_t size = max_size;

	if (cpu_mult) {
		unsigned int nr_pcpus = min_t(unsigned int, num_possible_cpus(), 64u);
		size = min_t(size_t, (size_t)nr_pcpus * cpu_mult, max_size);
	}

	size_t bytes;
	if (__builtin_mul_overflow(size, sizeof(spinlock_t), &bytes))
		return -ENOMEM;
	spinlock_t *tlocks = (spinlock_t *)kvmalloc(bytes, gfp);
	if (!tlocks)
		return -ENOMEM;
	for (size_t i = 0; i < size; i++)
		spin_lock_init(&tlocks[i]);

	*locks = tlocks;
	*locks_mask = (unsigned int)size - 1;
	return 0;
}

void free_bucket_spinlocks(spinlock_t *locks)
{
	kvfree(locks);
}
