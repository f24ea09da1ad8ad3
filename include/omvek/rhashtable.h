// Resizable hash tables of intrusive entries.
//
// Readers look entries up under RCU without locks. Writers lock only the
// bucket they change, through bit 0 of the bucket word (with interrupts
// disabled, so tables may change from any context). Growing and shrinking
// is done by a work item that attaches a "future" table and moves entries
// over one at a time; meanwhile lookups and removals search the current
// table and then each future table. Large tables allocated in atomic
// context are built from page-sized nested levels.
//
// rhltable is the variant that allows several entries per key: only the
// first entry of a key is on the bucket chain, the others hang off it.
//
// Locks: ht->mutex serialises resizes and destruction; ht->lock guards the
// walker lists; a resize holds an old bucket's lock while taking a new
// bucket's. The entry count is atomic.
#pragma once

#include <omvek/kernel.h>
#include <omvek/atomic.h>
#include <omvek/irqflags.h>
#include <omvek/jhash.h>
#include <omvek/list.h>
#include <omvek/mutex.h>
#include <omvek/rcupdate.h>
#include <omvek/spinlock.h>
#include <omvek/string.h>
#include <omvek/workqueue.h>
#include <asm/vdso/processor.h>

// The link embedded in every entry: the next entry of the bucket chain, or
// a "nulls" marker (bit 0 set) at the end of the chain.
struct rht_chain_link {
	rht_chain_link *next;
};

// The link of an rhltable entry: the chain link, then the next entry with
// the same key.
struct rht_multi_link {
	rht_chain_link rhead;
	rht_multi_link *next;
};

struct rhashtable;

struct rhashtable_compare_arg {
	rhashtable *ht;
	const void *key;
};

typedef u32 (*rht_hashfn_t)(const void *data, u32 len, u32 seed);
typedef u32 (*rht_obj_hashfn_t)(const void *data, u32 len, u32 seed);
// Returns 0 when the object matches arg->key.
typedef int (*rht_obj_cmpfn_t)(rhashtable_compare_arg *arg, const void *obj);

struct rht_table_params {
	u16 nelem_hint;		// expected number of entries, 0 for none
	u16 key_len;		// bytes
	u16 key_offset;		// of the key in the entry
	u16 head_offset;	// of the rht_chain_link in the entry
	unsigned int max_size;	// in buckets, 0 for none
	u16 min_size;
	bool automatic_shrinking;
	rht_hashfn_t hashfn;
	rht_obj_hashfn_t obj_hashfn;
	rht_obj_cmpfn_t obj_cmpfn;
};

static_assert(offsetof(rht_table_params, max_size) == 8);
static_assert(offsetof(rht_table_params, min_size) == 12);
static_assert(offsetof(rht_table_params, hashfn) == 16);
static_assert(sizeof(rht_table_params) == 28);

// A bucket: the first entry of its chain, with bit 0 as the bucket lock.
// An empty bucket holds 0 (1 while locked).
typedef unsigned long rht_bucket_word;

struct bucket_table {
	unsigned int size;	// buckets, a power of two
	unsigned int nest;	// bits resolved by the top level of a nested table, else 0
	u32 hash_rnd;		// seed, random per table
	list_head walkers;	// walks attached to this table, under ht->lock
	rcu_head rcu;		// callback word all ones until freeing is scheduled
	bucket_table *future_tbl;
	u8 __pad[128 - 32];	// buckets start on their own cache line
	rht_bucket_word buckets[];
};

static_assert(offsetof(bucket_table, walkers) == 12);
static_assert(offsetof(bucket_table, rcu) == 20);
static_assert(offsetof(bucket_table, future_tbl) == 28);
static_assert(offsetof(bucket_table, buckets) == 128);

struct rhashtable {
	bucket_table *tbl;	// read under RCU
	unsigned int key_len;	// for hashing: bytes, or words with the word hash
	unsigned int max_elems;
	rht_table_params p;
	bool rhlist;
	work_struct run_work;
	struct mutex mutex;
	spinlock_t lock;
	atomic_t nelems;
};

struct rhltable {
	rhashtable ht;
};

struct rhashtable_walker {
	list_head list;
	bucket_table *tbl;	// none once a resize has retired the table
};

// A walk in progress.
struct rht_walk_cursor {
	rhashtable *ht;
	rht_chain_link *p;	// current entry, none before the first
	rht_multi_link *list;	// current entry within its key list
	rhashtable_walker walker;
	unsigned int slot;
	unsigned int skip;	// entries of the slot already returned
	bool end_of_table;
};

#define RHT_ELASTICITY 16u
#define RHT_HASH_DEFAULT_SIZE 64u
#define RHT_HASH_MIN_SIZE 4u

[[nodiscard]] int rhashtable_init(rhashtable *ht, const rht_table_params *params);
[[nodiscard]] int rhltable_init(rhltable *hlt, const rht_table_params *params);
void *rhashtable_insert_slow(rhashtable *ht, const void *key, rht_chain_link *obj);

rht_bucket_word *rht_bucket_nested(const bucket_table *tbl, unsigned int hash);
rht_bucket_word *__rht_bucket_nested(const bucket_table *tbl, unsigned int hash);
rht_bucket_word *rht_bucket_nested_insert(rhashtable *ht, bucket_table *tbl, unsigned int hash);

void rhashtable_walk_enter(rhashtable *ht, rht_walk_cursor *iter);
void rhashtable_walk_exit(rht_walk_cursor *iter);
[[nodiscard]] int rhashtable_walk_start_check(rht_walk_cursor *iter);
void *rhashtable_walk_next(rht_walk_cursor *iter);
void *rhashtable_walk_peek(rht_walk_cursor *iter);
void rhashtable_walk_stop(rht_walk_cursor *iter);

void rhashtable_free_and_destroy(rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg);
void rhashtable_destroy(rhashtable *ht);

// The bucket walk of a table; none of these take locks.

#define RHT_NULLS_MARKER(ptr) ((rht_chain_link *)(((unsigned long)(ptr)) | 1))
static inline bool rht_is_a_nulls(const rht_chain_link *p) { return (unsigned long)p & 1; }

static inline void *rht_obj(const rhashtable *ht, const rht_chain_link *he)
{
	return (char *)he - ht->p.head_offset;
}

static inline unsigned int rht_bucket_index(const bucket_table *tbl, unsigned int hash)
{
	return hash & (tbl->size - 1);
}

// The first entry of a bucket's chain, or the bucket's own nulls marker.
static inline rht_chain_link *rht_ptr(rht_bucket_word *bkt)
{
	unsigned long word = __atomic_load_n(bkt, __ATOMIC_ACQUIRE) & ~1UL;
	return word ? (rht_chain_link *)word : RHT_NULLS_MARKER(bkt);
}

// Bucket for a hash index; a missing nested level reads as a shared empty
// bucket.
static inline rht_bucket_word *rht_bucket(const bucket_table *tbl, unsigned int hash)
{
	return unlikely(tbl->nest) ? rht_bucket_nested(tbl, hash) : (rht_bucket_word *)&tbl->buckets[hash];
}

// The same, but none for a missing nested level.
static inline rht_bucket_word *rht_bucket_var(bucket_table *tbl, unsigned int hash)
{
	return unlikely(tbl->nest) ? __rht_bucket_nested(tbl, hash) : &tbl->buckets[hash];
}

// The same, allocating missing nested levels; none if that fails.
static inline rht_bucket_word *rht_bucket_insert(rhashtable *ht, bucket_table *tbl, unsigned int hash)
{
	return unlikely(tbl->nest) ? rht_bucket_nested_insert(ht, tbl, hash) : &tbl->buckets[hash];
}

// Bucket lock: interrupts off, then spin on bit 0 of the bucket word.
static inline unsigned long rht_lock(bucket_table *tbl, rht_bucket_word *bkt)
{
	unsigned long flags;
	local_irq_save(flags);
	while (__atomic_fetch_or(bkt, 1UL, __ATOMIC_ACQUIRE) & 1) {
		while (__atomic_load_n(bkt, __ATOMIC_RELAXED) & 1)
			cpu_relax();
	}
	return flags;
}

static inline void rht_unlock(bucket_table *tbl, rht_bucket_word *bkt, unsigned long flags)
{
	__atomic_fetch_and(bkt, ~1UL, __ATOMIC_RELEASE);
	local_irq_restore(flags);
}

static inline unsigned long __rht_word(rht_chain_link *obj)
{
	return rht_is_a_nulls(obj) ? 0 : (unsigned long)obj;
}

// Stores a new first entry into a locked bucket, keeping it locked. The
// entry is complete before the release store publishes it.
static inline void rht_assign_locked(rht_bucket_word *bkt, rht_chain_link *obj)
{
	__atomic_store_n(bkt, __rht_word(obj) | 1, __ATOMIC_RELEASE);
}

// Stores a new first entry and unlocks the bucket in the same store.
static inline void rht_assign_unlock(bucket_table *tbl, rht_bucket_word *bkt, rht_chain_link *obj, unsigned long flags)
{
	__atomic_store_n(bkt, __rht_word(obj), __ATOMIC_RELEASE);
	local_irq_restore(flags);
}

// Occupancy thresholds.
static inline bool rht_grow_above_75(const rhashtable *ht, const bucket_table *tbl)
{
	return (unsigned int)atomic_read(&ht->nelems) > (tbl->size / 4 * 3) &&
	       (!ht->p.max_size || tbl->size < ht->p.max_size);
}

static inline bool rht_shrink_below_30(const rhashtable *ht, const bucket_table *tbl)
{
	return (unsigned int)atomic_read(&ht->nelems) < (tbl->size * 3 / 10) && tbl->size > ht->p.min_size;
}

static inline bool rht_grow_above_100(const rhashtable *ht, const bucket_table *tbl)
{
	return (unsigned int)atomic_read(&ht->nelems) > tbl->size &&
	       (!ht->p.max_size || tbl->size < ht->p.max_size);
}

static inline bool rht_grow_above_max(const rhashtable *ht, const bucket_table *tbl)
{
	return (unsigned int)atomic_read(&ht->nelems) >= ht->max_elems;
}

// Hash of a key, reduced to a bucket index of `tbl`.
static inline unsigned int rht_key_hashfn(const rhashtable *ht, const bucket_table *tbl, const void *key,
					  const rht_table_params &params)
{
	return rht_bucket_index(tbl, ht->p.hashfn(key, ht->key_len, tbl->hash_rnd));
}

// Hash of an entry, reduced to a bucket index of `tbl`.
static inline unsigned int rht_head_hashfn(const rhashtable *ht, const bucket_table *tbl,
					   const rht_chain_link *he, const rht_table_params &params)
{
	const char *ptr = (const char *)rht_obj(ht, he);
	if (params.obj_hashfn)
		return rht_bucket_index(tbl, params.obj_hashfn(ptr, params.key_len ? params.key_len : ht->p.key_len,
							      tbl->hash_rnd));
	return rht_key_hashfn(ht, tbl, ptr + params.key_offset, params);
}

// Byte comparison of the key; 0 on a match.
static inline int rhashtable_compare(rhashtable_compare_arg *arg, const void *obj)
{
	const rhashtable *ht = arg->ht;
	return memcmp((const char *)obj + ht->p.key_offset, arg->key, ht->p.key_len);
}

static inline bool __rht_key_differs(rhashtable_compare_arg *arg, const void *obj, const rht_table_params &params)
{
	return params.obj_cmpfn ? params.obj_cmpfn(arg, obj) != 0 : rhashtable_compare(arg, obj) != 0;
}

// Finds the chain entry for `key` in the current table or a future one.
// The caller holds the RCU read lock.
static inline rht_chain_link *__rhashtable_lookup(rhashtable *ht, const void *key, const rht_table_params &params)
{
	rhashtable_compare_arg arg = {ht, key};
	bucket_table *tbl = rcu_dereference(ht->tbl);

	do {
		unsigned int hash = rht_key_hashfn(ht, tbl, key, params);
		rht_bucket_word *bkt = rht_bucket(tbl, hash);
		rht_chain_link *he;
		do {
			for (he = rht_ptr(bkt); !rht_is_a_nulls(he); he = __atomic_load_n(&he->next, __ATOMIC_ACQUIRE)) {
				if (!__rht_key_differs(&arg, rht_obj(ht, he), params))
					return he;
			}
			// Ending on another bucket's marker means an entry we
			// passed was moved by a resize: scan this bucket again.
		} while (he != RHT_NULLS_MARKER(bkt));
		tbl = __atomic_load_n(&tbl->future_tbl, __ATOMIC_ACQUIRE);
	} while (tbl);
	return nullptr;
}

// Looks an entry up by key; the caller holds the RCU read lock.
static inline void *rhashtable_lookup(rhashtable *ht, const void *key, const rht_table_params &params)
{
	rht_chain_link *he = __rhashtable_lookup(ht, key, params);
	return he ? rht_obj(ht, he) : nullptr;
}

// Looks an entry up by key, taking the RCU read lock itself. The entry is
// only safe to use while something else keeps it alive.
static inline void *rhashtable_lookup_fast(rhashtable *ht, const void *key, const rht_table_params &params)
{
	rcu_read_lock();
	void *obj = rhashtable_lookup(ht, key, params);
	rcu_read_unlock();
	return obj;
}

// The first of the entries with this key (walk on with ->next); the caller
// holds the RCU read lock.
static inline rht_multi_link *rhltable_lookup(rhltable *hlt, const void *key, const rht_table_params &params)
{
	rht_chain_link *he = __rhashtable_lookup(&hlt->ht, key, params);
	return he ? container_of(he, rht_multi_link, rhead) : nullptr;
}

// The insertion fast path: none on success, the existing entry when `key`
// is given and present (single-entry tables), or an error pointer. Hands
// over to rhashtable_insert_slow whenever the plain insertion into the
// current table cannot complete.
static inline void *__rhashtable_insert_fast(rhashtable *ht, const void *key, rht_chain_link *obj,
					     const rht_table_params &params, bool rhlist)
{
	rhashtable_compare_arg arg = {ht, key};
	rht_chain_link **pprev = nullptr, *head;
	bucket_table *tbl;
	rht_bucket_word *bkt;
	unsigned long flags;
	unsigned int hash;
	int elasticity = RHT_ELASTICITY;
	void *data;

	rcu_read_lock();
	tbl = rcu_dereference(ht->tbl);
	hash = rht_head_hashfn(ht, tbl, obj, params);
	bkt = rht_bucket_insert(ht, tbl, hash);
	data = ERR_PTR(-ENOMEM);
	if (!bkt)
		goto out;
	flags = rht_lock(tbl, bkt);

	if (unlikely(rcu_access_pointer(tbl->future_tbl)))
		goto slow_path;

	for (head = rht_ptr(bkt); !rht_is_a_nulls(head); pprev = &head->next, head = head->next) {
		elasticity--;
		if (!key || __rht_key_differs(&arg, rht_obj(ht, head), params))
			continue;

		data = rht_obj(ht, head);
		if (!rhlist)
			goto out_unlock;

		// Same key in a multi-entry table: the new entry takes the
		// old first entry's place in the chain and leads its list.
		rht_multi_link *list = container_of(obj, rht_multi_link, rhead);
		rht_multi_link *plist = container_of(head, rht_multi_link, rhead);
		list->next = plist;
		obj->next = head->next;
		if (pprev) {
			rcu_assign_pointer(*pprev, obj);
			rht_unlock(tbl, bkt, flags);
		} else {
			rht_assign_unlock(tbl, bkt, obj, flags);
		}
		data = nullptr;
		goto out;
	}

	if (elasticity <= 0)
		goto slow_path;

	data = ERR_PTR(-E2BIG);
	if (unlikely(rht_grow_above_max(ht, tbl)))
		goto out_unlock;

	if (unlikely(rht_grow_above_100(ht, tbl)))
		goto slow_path;

	// The entry is complete before the release store links it.
	obj->next = rht_ptr(bkt);
	if (rhlist)
		container_of(obj, rht_multi_link, rhead)->next = nullptr;
	atomic_inc(&ht->nelems);
	rht_assign_unlock(tbl, bkt, obj, flags);

	if (rht_grow_above_75(ht, tbl))
		schedule_work(&ht->run_work);
	data = nullptr;
out:
	rcu_read_unlock();
	return data;

out_unlock:
	rht_unlock(tbl, bkt, flags);
	goto out;

slow_path:
	rht_unlock(tbl, bkt, flags);
	rcu_read_unlock();
	return rhashtable_insert_slow(ht, key, obj);
}

// Inserts without looking for an equal key: 0 or a negative error.
[[nodiscard]] static inline int rhashtable_insert_fast(rhashtable *ht, rht_chain_link *obj,
						       const rht_table_params &params)
{
	void *ret = __rhashtable_insert_fast(ht, nullptr, obj, params, false);
	if (IS_ERR(ret))
		return PTR_ERR(ret);
	return ret == nullptr ? 0 : -EEXIST;
}

// Inserts unless an entry with the same key exists: 0, -EEXIST or another
// negative error.
[[nodiscard]] static inline int rhashtable_lookup_insert_key(rhashtable *ht, const void *key, rht_chain_link *obj,
							     const rht_table_params &params)
{
	void *ret = __rhashtable_insert_fast(ht, key, obj, params, false);
	if (IS_ERR(ret))
		return PTR_ERR(ret);
	return ret == nullptr ? 0 : -EEXIST;
}

// As rhashtable_lookup_insert_key with the key taken from the entry.
[[nodiscard]] static inline int rhashtable_lookup_insert_fast(rhashtable *ht, rht_chain_link *obj,
							      const rht_table_params &params)
{
	const char *key = (const char *)rht_obj(ht, obj) + ht->p.key_offset;
	return rhashtable_lookup_insert_key(ht, key, obj, params);
}

// Inserts unless the key exists; returns none, the existing entry or an
// error pointer.
static inline void *rhashtable_lookup_get_insert_key(rhashtable *ht, const void *key, rht_chain_link *obj,
						     const rht_table_params &params)
{
	return __rhashtable_insert_fast(ht, key, obj, params, false);
}

static inline void *rhashtable_lookup_get_insert_fast(rhashtable *ht, rht_chain_link *obj,
						      const rht_table_params &params)
{
	const char *key = (const char *)rht_obj(ht, obj) + ht->p.key_offset;
	return __rhashtable_insert_fast(ht, key, obj, params, false);
}

// Adds an entry to a multi-entry table: 0 or a negative error.
[[nodiscard]] static inline int rhltable_insert_key(rhltable *hlt, const void *key, rht_multi_link *list,
						    const rht_table_params &params)
{
	return PTR_ERR(__rhashtable_insert_fast(&hlt->ht, key, &list->rhead, params, true));
}

[[nodiscard]] static inline int rhltable_insert(rhltable *hlt, rht_multi_link *list, const rht_table_params &params)
{
	const char *key = (const char *)rht_obj(&hlt->ht, &list->rhead) + hlt->ht.p.key_offset;
	return rhltable_insert_key(hlt, key, list, params);
}

// Removes `obj` from one table; 0 when done, -ENOENT when not there.
static inline int __rhashtable_remove_fast_one(rhashtable *ht, bucket_table *tbl, rht_chain_link *obj,
					       const rht_table_params &params, bool rhlist)
{
	rht_chain_link **pprev = nullptr, *he;
	unsigned int hash = rht_head_hashfn(ht, tbl, obj, params);
	rht_bucket_word *bkt = rht_bucket_var(tbl, hash);
	unsigned long flags;
	int err = -ENOENT;

	if (!bkt)
		return -ENOENT;
	flags = rht_lock(tbl, bkt);

	for (he = rht_ptr(bkt); !rht_is_a_nulls(he); pprev = &he->next, he = he->next) {
		rht_multi_link *list = container_of(he, rht_multi_link, rhead);

		if (he != obj) {
			if (!rhlist)
				continue;
			// Not a chain entry: maybe further down this key's list.
			rht_multi_link **lpprev = &list->next;
			for (list = *lpprev; list && &list->rhead != obj; lpprev = &list->next, list = *lpprev)
				;
			if (!list)
				continue;
			rcu_assign_pointer(*lpprev, list->next);
			err = 0;
			break;
		}

		rht_chain_link *next = he->next;
		err = 1;
		if (rhlist && list->next) {
			// The next entry of the same key takes the chain place.
			rht_multi_link *successor = list->next;
			successor->rhead.next = next;
			next = &successor->rhead;
			err = 0;
		}
		if (pprev) {
			rcu_assign_pointer(*pprev, next);
			rht_unlock(tbl, bkt, flags);
		} else {
			rht_assign_unlock(tbl, bkt, next, flags);
		}
		goto unlocked;
	}
	rht_unlock(tbl, bkt, flags);

unlocked:
	if (err > 0) {
		atomic_dec(&ht->nelems);
		if (unlikely(ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl)))
			schedule_work(&ht->run_work);
		err = 0;
	}
	return err;
}

static inline int __rhashtable_remove_fast(rhashtable *ht, rht_chain_link *obj, const rht_table_params &params,
					   bool rhlist)
{
	int err;
	rcu_read_lock();
	bucket_table *tbl = rcu_dereference(ht->tbl);
	// A resize may have moved the entry on: try each future table.
	while ((err = __rhashtable_remove_fast_one(ht, tbl, obj, params, rhlist)) &&
	       (tbl = __atomic_load_n(&tbl->future_tbl, __ATOMIC_ACQUIRE)))
		;
	rcu_read_unlock();
	return err;
}

// Removes an entry: 0 or -ENOENT. The entry may still be seen by readers
// until an RCU grace period has passed.
[[nodiscard]] static inline int rhashtable_remove_fast(rhashtable *ht, rht_chain_link *obj,
						       const rht_table_params &params)
{
	return __rhashtable_remove_fast(ht, obj, params, false);
}

[[nodiscard]] static inline int rhltable_remove(rhltable *hlt, rht_multi_link *list, const rht_table_params &params)
{
	return __rhashtable_remove_fast(&hlt->ht, &list->rhead, params, true);
}

// Starts (or resumes) a walk, ignoring the restart notice.
static inline void rhashtable_walk_start(rht_walk_cursor *iter)
{
	(void)rhashtable_walk_start_check(iter);
}

static inline void rhltable_walk_enter(rhltable *hlt, rht_walk_cursor *iter)
{
	rhashtable_walk_enter(&hlt->ht, iter);
}

static inline void rhltable_free_and_destroy(rhltable *hlt, void (*free_fn)(void *ptr, void *arg), void *arg)
{
	rhashtable_free_and_destroy(&hlt->ht, free_fn, arg);
}

static inline void rhltable_destroy(rhltable *hlt) { rhashtable_destroy(&hlt->ht); }
