// sbitmap: a bitmap allocator of small integer tags for many processors at
// high rates (block-layer request tags, driver command slots). The bits
// are spread over several words on separate cache lines; each processor
// starts its search where it last succeeded; freeing is one atomic OR into
// a separate `cleared` word, folded back into `word` in bulk when a
// searcher runs out. sbitmap_queue adds eight wait queues with batched
// wake-ups for tasks waiting for a free tag.
//
// Allocation and freeing are lock-free. A word's fold_lock (taken with
// interrupts disabled) only serialises moving `cleared` into `word`.
#pragma once

#include <omvek/types.h>
#include <omvek/atomic.h>
#include <omvek/gfp.h>
#include <omvek/percpu.h>
#include <omvek/spinlock.h>
#include <omvek/wait.h>

struct seq_file;

#define SBQ_WAIT_QUEUES 8
#define SBQ_WAKE_BATCH 8

// One word of the map; each field sits on its own 128-byte cache line so
// that allocating, freeing and folding processors do not share lines.
struct sbitmap_cell {
	unsigned long word;	// allocated bits
	char pad0[SMP_CACHE_BYTES - sizeof(unsigned long)];
	unsigned long cleared;	// freed, not yet removed from word
	char pad1[SMP_CACHE_BYTES - sizeof(unsigned long)];
	spinlock_t fold_lock;	// serialises moving cleared into word
	char pad2[SMP_CACHE_BYTES - sizeof(spinlock_t)];
};
static_assert(offsetof(sbitmap_cell, cleared) == SMP_CACHE_BYTES);
static_assert(offsetof(sbitmap_cell, fold_lock) == 2 * SMP_CACHE_BYTES);
static_assert(sizeof(sbitmap_cell) == 3 * SMP_CACHE_BYTES);

struct sbitmap {
	unsigned int depth;	 // usable bits
	unsigned int shift;	 // log2 of bits per word
	unsigned int map_nr;	 // words
	bool round_robin;	 // strictly increasing tags, wrapping
	sbitmap_cell *map;	 // null when depth is 0
	// Per processor (indexed by processor number): the tag at which it
	// starts its next search. Null for maps made without hints.
	unsigned int *alloc_hint;
};

// One wait queue of an sbitmap_queue, on a cache line of its own.
struct sbq_wait_state {
	waitqueue_head wait;
	char pad[SMP_CACHE_BYTES - sizeof(waitqueue_head)];
};
static_assert(sizeof(sbq_wait_state) == SMP_CACHE_BYTES);

struct sbitmap_queue {
	sbitmap sb;
	unsigned int wake_batch;	// frees that release one batch of waiters
	atomic_t wake_index;		// the wait queue to try first
	sbq_wait_state *ws;		// SBQ_WAIT_QUEUES of them
	atomic_t ws_active;		// waiters registered
	unsigned int min_shallow_depth; // smallest per-word limit in use
	atomic_t freed_count;		// frees counted, in tags
	atomic_t woken_count;		// wake-ups issued, in tags
};

// A waiter: the queue it is registered with (null when not) and its entry.
struct sbitmap_waiter {
	sbitmap_queue *sbq;
	wait_entry wait;
};

#define DEFINE_SBQ_WAIT(name) \
	sbitmap_waiter name = { \
		.sbq = nullptr, \
		.wait = { \
			.flags = 0, \
			.private_data = current, \
			.func = autoremove_wake_function, \
			.entry = LIST_HEAD_INIT((name).wait.entry), \
		} \
	}

// 0, -EINVAL (more than 32 bits per word) or -ENOMEM. A negative shift
// picks the default spreading over at least four words.
[[nodiscard]] int sbitmap_init_node(sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node,
				    bool round_robin, bool alloc_hint);
void sbitmap_free(sbitmap *sb);
// Folds every word and sets a new depth, which must fit the words the map
// was made with.
void sbitmap_resize(sbitmap *sb, unsigned int depth);
// A free tag, or -1.
int sbitmap_get(sbitmap *sb);
// As sbitmap_get, using only the first shallow_depth bits of each word.
int sbitmap_get_shallow(sbitmap *sb, unsigned long shallow_depth);
bool sbitmap_any_bit_set(const sbitmap *sb);
unsigned int sbitmap_weight(const sbitmap *sb);
void sbitmap_show(sbitmap *sb, seq_file *m);
void sbitmap_bitmap_show(sbitmap *sb, seq_file *m);

[[nodiscard]] int sbitmap_queue_init_node(sbitmap_queue *sbq, unsigned int depth, int shift,
					  bool round_robin, gfp_t flags, int node);
void sbitmap_queue_free(sbitmap_queue *sbq);
void sbitmap_queue_resize(sbitmap_queue *sbq, unsigned int depth);
void sbitmap_queue_min_shallow_depth(sbitmap_queue *sbq, unsigned int min_shallow_depth);
void sbitmap_queue_recalculate_wake_batch(sbitmap_queue *sbq, unsigned int users);
int sbitmap_queue_get_shallow(sbitmap_queue *sbq, unsigned int shallow_depth);
// Up to nr_tags consecutive tags from one word: a mask (bit i = tag
// *offset + i), or 0.
unsigned long __sbitmap_queue_get_batch(sbitmap_queue *sbq, int nr_tags, unsigned int *offset);
void sbitmap_queue_clear(sbitmap_queue *sbq, unsigned int nr, unsigned int cpu);
void sbitmap_queue_clear_batch(sbitmap_queue *sbq, int offset, int *tags, int nr_tags);
void sbitmap_queue_wake_up(sbitmap_queue *sbq, int nr);
void sbitmap_queue_wake_all(sbitmap_queue *sbq);
void sbitmap_queue_show(sbitmap_queue *sbq, seq_file *m);

void sbitmap_prepare_to_wait(sbitmap_queue *sbq, sbq_wait_state *ws, sbitmap_waiter *sbq_wait, int state);
void sbitmap_finish_wait(sbitmap_queue *sbq, sbq_wait_state *ws, sbitmap_waiter *sbq_wait);
void sbitmap_add_wait_queue(sbitmap_queue *sbq, sbq_wait_state *ws, sbitmap_waiter *sbq_wait);
void sbitmap_del_wait_queue(sbitmap_waiter *sbq_wait);

// Plain-bitmap use of a map (a pending map, not an allocator): single-bit
// operations on the allocated words, atomic against each other.
static inline unsigned long *__sbitmap_word(sbitmap *sb, unsigned int bitnr)
{
	return &sb->map[bitnr >> sb->shift].word;
}
static inline unsigned int __sbitmap_bit(const sbitmap *sb, unsigned int bitnr)
{
	return bitnr & ((1u << sb->shift) - 1);
}
static inline void sbitmap_set_bit(sbitmap *sb, unsigned int bitnr)
{
	__atomic_fetch_or(__sbitmap_word(sb, bitnr), 1ul << __sbitmap_bit(sb, bitnr), __ATOMIC_SEQ_CST);
}
static inline void sbitmap_clear_bit(sbitmap *sb, unsigned int bitnr)
{
	__atomic_fetch_and(__sbitmap_word(sb, bitnr), ~(1ul << __sbitmap_bit(sb, bitnr)), __ATOMIC_SEQ_CST);
}
static inline bool sbitmap_test_bit(sbitmap *sb, unsigned int bitnr)
{
	return (__atomic_load_n(__sbitmap_word(sb, bitnr), __ATOMIC_RELAXED) >> __sbitmap_bit(sb, bitnr)) & 1;
}
// The first set bit at or after start (bits beyond the depth ignored), or
// the depth when none is set.
static inline unsigned int sbitmap_find_set(sbitmap *sb, unsigned int start)
{
	for (unsigned int nr = start; nr < sb->depth; nr++)
		if (sbitmap_test_bit(sb, nr))
			return nr;
	return sb->depth;
}

static inline int __sbitmap_queue_get(sbitmap_queue *sbq)
{
	return sbitmap_get(&sbq->sb);
}

// The wait queue a new waiter should use: round robin over the eight.
static inline sbq_wait_state *sbq_wait_ptr(sbitmap_queue *sbq, atomic_t *wait_index)
{
	int old = atomic_read(wait_index);
	atomic_cmpxchg(wait_index, old, (old + 1) & (SBQ_WAIT_QUEUES - 1));
	return &sbq->ws[old & (SBQ_WAIT_QUEUES - 1)];
}
