// Per-CPU counters: a 64-bit total that processors update through their own
// 32-bit slots, folded into the total one batch at a time. Reading the total
// alone is cheap and approximate; the sum is exact.
//
// Lock order: the list of counters before a counter's lock.
#pragma once

#include <omvek/types.h>
#include <omvek/list.h>
#include <omvek/spinlock.h>
#include <omvek/gfp.h>

struct lock_class_key;

struct percpu_counter {
	spinlock_t lock;
	s64 count;			// under lock
	list_head list;			// under the list lock
	s32 *counters;			// one slot per possible processor
};

extern int percpu_counter_batch;

[[nodiscard]] int __percpu_counter_init_many(percpu_counter *fbc, s64 amount, gfp_t gfp, u32 nr_counters,
					     lock_class_key *key);
void percpu_counter_destroy_many(percpu_counter *fbc, u32 nr_counters);
void percpu_counter_set(percpu_counter *fbc, s64 amount);
void percpu_counter_add_batch(percpu_counter *fbc, s64 amount, s32 batch);
s64 __percpu_counter_sum(percpu_counter *fbc);
int __percpu_counter_compare(percpu_counter *fbc, s64 rhs, s32 batch);
void percpu_counter_sync(percpu_counter *fbc);
// Recomputes the batch and folds a departed processor's slots.
int percpu_counter_cpu_dead(unsigned int cpu);

static inline int percpu_counter_init(percpu_counter *fbc, s64 amount, gfp_t gfp)
{
	return __percpu_counter_init_many(fbc, amount, gfp, 1, nullptr);
}

static inline void percpu_counter_destroy(percpu_counter *fbc)
{
	percpu_counter_destroy_many(fbc, 1);
}

static inline int percpu_counter_compare(percpu_counter *fbc, s64 rhs)
{
	return __percpu_counter_compare(fbc, rhs, percpu_counter_batch);
}

static inline void percpu_counter_add(percpu_counter *fbc, s64 amount)
{
	percpu_counter_add_batch(fbc, amount, percpu_counter_batch);
}

static inline void percpu_counter_inc(percpu_counter *fbc) { percpu_counter_add(fbc, 1); }
static inline void percpu_counter_dec(percpu_counter *fbc) { percpu_counter_add(fbc, -1); }
static inline void percpu_counter_sub(percpu_counter *fbc, s64 amount) { percpu_counter_add(fbc, -amount); }

static inline s64 percpu_counter_read(percpu_counter *fbc)
{
	return READ_ONCE(fbc->count);
}

// Never negative: a total caught before slots were folded may read below 0.
static inline s64 percpu_counter_read_positive(percpu_counter *fbc)
{
	s64 ret = READ_ONCE(fbc->count);
	return ret >= 0 ? ret : 0;
}

static inline s64 percpu_counter_sum(percpu_counter *fbc)
{
	return __percpu_counter_sum(fbc);
}

static inline s64 percpu_counter_sum_positive(percpu_counter *fbc)
{
	s64 ret = __percpu_counter_sum(fbc);
	return ret < 0 ? 0 : ret;
}

static inline bool percpu_counter_initialized(percpu_counter *fbc)
{
	return fbc->counters != nullptr;
}
