// Resizable hash tables: table allocation (flat and nested), the insertion
// slow path with its rehash requests, the resize work, walks and
// destruction. Lookups, removals and the insertion fast path are inline in
// the header.
#include <omvek/kernel.h>
#include <omvek/bitops.h>
#include <omvek/random.h>
#include <omvek/rhashtable.h>
#include <omvek/sched.h>
#include <omvek/slab.h>

namespace {

// A nested level: one page of pointers to the next level, or of buckets.
union nested_table {
	nested_table *table;
	rht_bucket_word bucket;
};

constexpr unsigned int nest_shift = PAGE_SHIFT - 2;	// 10 bits per level
constexpr unsigned int nest_len = 1u << nest_shift;	// 1024 slots per page
static_assert(sizeof(nested_table) * nest_len == PAGE_SIZE);

// What a missing nested level reads as.
rht_bucket_word rhnull;

// The callback word of a table whose freeing has not been scheduled.
const rcu_callback_t rcu_not_queued = (rcu_callback_t)~0UL;

nested_table *nested_table_top(const bucket_table *tbl)
{
	// The top level hangs off the single bucket slot of the record.
	return (nested_table *)__atomic_load_n(&tbl->buckets[0], __ATOMIC_ACQUIRE);
}

void nested_table_free(nested_table *ntbl, unsigned int size)
{
	if (!ntbl)
		return;
	if (size > nest_len) {
		size >>= nest_shift;
		for (unsigned int i = 0; i < nest_len; i++)
			nested_table_free(ntbl[i].table, size);
	}
	kfree(ntbl);
}

void nested_bucket_table_free(const bucket_table *tbl)
{
	unsigned int size = tbl->size >> tbl->nest;
	unsigned int len = 1u << tbl->nest;
	nested_table *ntbl = nested_table_top(tbl);

	if (ntbl)
		for (unsigned int i = 0; i < len; i++)
			nested_table_free(ntbl[i].table, size);
	kfree(ntbl);
}

void bucket_table_free(const bucket_table *tbl)
{
	if (tbl->nest)
		nested_bucket_table_free(tbl);
	kvfree(tbl);
}

void bucket_table_free_rcu(rcu_head *head)
{
	bucket_table_free(container_of(head, bucket_table, rcu));
}

// Returns the level behind *prev, allocating and publishing it if missing.
// Levels are zeroed pages: zero is both "no level" and "empty bucket".
// Two racing allocators settle it with compare-and-exchange.
nested_table *nested_table_alloc(nested_table **prev)
{
	nested_table *ntbl = __atomic_load_n(prev, __ATOMIC_ACQUIRE);
	if (ntbl)
		return ntbl;

	ntbl = (nested_table *)kzalloc(PAGE_SIZE, GFP_ATOMIC);
	if (!ntbl)
		return nullptr;

	nested_table *expected = nullptr;
	if (__atomic_compare_exchange_n(prev, &expected, ntbl, false, __ATOMIC_RELEASE, __ATOMIC_ACQUIRE))
		return ntbl;
	kfree(ntbl);
	return expected;
}

// A nested table: the record with one bucket slot holding the top level.
// Only worth it (and only built) when at least two levels are needed.
bucket_table *nested_bucket_table_alloc(size_t nbuckets, gfp_t gfp)
{
	if (nbuckets < (1u << (nest_shift + 1)))
		return nullptr;

	bucket_table *tbl = (bucket_table *)kzalloc(sizeof(*tbl) + sizeof(tbl->buckets[0]), gfp);
	if (!tbl)
		return nullptr;

	if (!nested_table_alloc((nested_table **)tbl->buckets)) {
		kfree(tbl);
		return nullptr;
	}
	tbl->nest = (ilog2(nbuckets) - 1) % nest_shift + 1;
	return tbl;
}

bucket_table *bucket_table_alloc(size_t nbuckets, gfp_t gfp)
{
	bucket_table *tbl = (bucket_table *)kvzalloc(sizeof(*tbl) + nbuckets * sizeof(tbl->buckets[0]), gfp);

	// Large flat tables may be out of reach in atomic context; pages are
	// not.
	if (!tbl && !gfpflags_allow_blocking(gfp))
		tbl = nested_bucket_table_alloc(nbuckets, gfp);
	if (!tbl)
		return nullptr;

	tbl->size = nbuckets;
	tbl->rcu.func = rcu_not_queued;
	INIT_LIST_HEAD(&tbl->walkers);
	tbl->hash_rnd = get_random_u32();
	return tbl;
}

bucket_table *rhashtable_last_table(bucket_table *tbl)
{
	bucket_table *new_tbl;
	do {
		new_tbl = tbl;
		tbl = __atomic_load_n(&tbl->future_tbl, __ATOMIC_ACQUIRE);
	} while (tbl);
	return new_tbl;
}

// Attaches new_tbl behind old_tbl; -EEXIST when another one got there first.
int rehash_attach(bucket_table *old_tbl, bucket_table *new_tbl)
{
	bucket_table *expected = nullptr;
	if (!__atomic_compare_exchange_n(&old_tbl->future_tbl, &expected, new_tbl, false, __ATOMIC_RELEASE,
					 __ATOMIC_RELAXED))
		return -EEXIST;
	return 0;
}

// Moves the last entry of an old bucket (locked by the caller) to the
// newest table. -ENOENT when the bucket is empty; -EAGAIN when the newest
// table is nested, which the resize leaves to a later pass.
int rehash_one(rhashtable *ht, rht_bucket_word *bkt)
{
	bucket_table *new_tbl = rhashtable_last_table(ht->tbl);
	rht_chain_link *entry, *next, **pprev = nullptr;

	if (new_tbl->nest)
		return -EAGAIN;

	entry = rht_ptr(bkt);
	if (rht_is_a_nulls(entry))
		return -ENOENT;
	for (;;) {
		next = entry->next;
		if (rht_is_a_nulls(next))
			break;
		pprev = &entry->next;
		entry = next;
	}

	unsigned int new_hash = rht_head_hashfn(ht, new_tbl, entry, ht->p);
	rht_bucket_word *new_bkt = &new_tbl->buckets[new_hash];
	unsigned long flags = rht_lock(new_tbl, new_bkt);

	// Readers that reach the entry through the old chain now continue in
	// the new one, end on the wrong marker and scan again.
	entry->next = rht_ptr(new_bkt);
	rht_assign_unlock(new_tbl, new_bkt, entry, flags);

	if (pprev)
		rcu_assign_pointer(*pprev, next);
	else
		rht_assign_locked(bkt, next);
	return 0;
}

int rehash_chain(rhashtable *ht, unsigned int old_hash)
{
	bucket_table *old_tbl = ht->tbl;
	rht_bucket_word *bkt = rht_bucket_var(old_tbl, old_hash);
	int err;

	if (!bkt)
		return 0;
	unsigned long flags = rht_lock(old_tbl, bkt);
	while (!(err = rehash_one(ht, bkt)))
		;
	if (err == -ENOENT)
		err = 0;
	rht_unlock(old_tbl, bkt, flags);
	return err;
}

// Moves every entry of the current table into its future table, then makes
// that the current table. Called with ht->mutex held.
int rehash_table(rhashtable *ht)
{
	bucket_table *old_tbl = ht->tbl;
	bucket_table *new_tbl = old_tbl->future_tbl;
	rhashtable_walker *walker;

	if (!new_tbl)
		return 0;

	for (unsigned int old_hash = 0; old_hash < old_tbl->size; old_hash++) {
		int err = rehash_chain(ht, old_hash);
		if (err)
			return err;
		cond_resched();
	}

	rcu_assign_pointer(ht->tbl, new_tbl);

	spin_lock(&ht->lock);
	list_for_each_entry(walker, &old_tbl->walkers, list)
		walker->tbl = nullptr;
	// Scheduled under the walker lock, so that a walk stopping now sees
	// either its table still listed or the freeing already scheduled.
	call_rcu(&old_tbl->rcu, bucket_table_free_rcu);
	spin_unlock(&ht->lock);

	return new_tbl->future_tbl ? -EAGAIN : 0;
}

int rehash_alloc(rhashtable *ht, bucket_table *old_tbl, unsigned int size)
{
	bucket_table *new_tbl = bucket_table_alloc(size, GFP_KERNEL);
	if (!new_tbl)
		return -ENOMEM;
	int err = rehash_attach(old_tbl, new_tbl);
	if (err)
		bucket_table_free(new_tbl);
	return err;
}

// Attaches a smaller table when the entries would fit one: the power of
// two at or above 1.5 times the entry count, at least the minimum size.
int rhashtable_shrink(rhashtable *ht)
{
	bucket_table *old_tbl = ht->tbl;
	unsigned int nelems = atomic_read(&ht->nelems);
	unsigned int size = 0;

	if (nelems)
		size = roundup_pow_of_two(nelems * 3 / 2);
	if (size < ht->p.min_size)
		size = ht->p.min_size;
	if (old_tbl->size <= size)
		return 0;
	if (old_tbl->future_tbl)
		return -EEXIST;
	return rehash_alloc(ht, old_tbl, size);
}

void rht_deferred_worker(work_struct *work)
{
	rhashtable *ht = container_of(work, rhashtable, run_work);
	int err = 0;

	mutex_lock(&ht->mutex);

	bucket_table *tbl = rhashtable_last_table(ht->tbl);
	if (rht_grow_above_75(ht, tbl))
		err = rehash_alloc(ht, tbl, tbl->size * 2);
	else if (ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl))
		err = rhashtable_shrink(ht);
	else if (tbl->nest)
		err = rehash_alloc(ht, tbl, tbl->size); // leave nested mode

	if (!err || err == -EEXIST) {
		int nerr = rehash_table(ht);
		err = err ? err : nerr;
	}

	mutex_unlock(&ht->mutex);

	// Failures (allocation, a nested target, more tables queued) are
	// retried by a later run.
	if (err)
		schedule_work(&ht->run_work);
}

// Asks for a new table when an insertion cannot go on in `tbl`: twice the
// size above 75%, else a same-size table with a fresh seed (for long
// chains), unless a resize is under way already (-EBUSY). Called under the
// RCU read lock.
int insert_rehash(rhashtable *ht, bucket_table *tbl)
{
	bucket_table *old_tbl = rcu_dereference(ht->tbl);
	bucket_table *new_tbl;
	unsigned int size = tbl->size;
	int err = -EBUSY;

	if (rht_grow_above_75(ht, tbl))
		size *= 2;
	else if (old_tbl != tbl)
		goto fail;

	err = -ENOMEM;
	new_tbl = bucket_table_alloc(size, GFP_ATOMIC | __GFP_NOWARN);
	if (!new_tbl)
		goto fail;

	err = rehash_attach(tbl, new_tbl);
	if (err) {
		bucket_table_free(new_tbl);
		if (err == -EEXIST)
			err = 0;
	} else {
		schedule_work(&ht->run_work);
	}
	return err;

fail:
	// Someone else's future table serves the insertion just as well.
	if (likely(rcu_access_pointer(tbl->future_tbl)))
		return 0;
	// Retry the allocation where it may sleep.
	if (err == -ENOMEM)
		schedule_work(&ht->run_work);
	return err;
}

enum class insert_result { done, exists, failed, again };

// One insertion attempt over the table chain, under the RCU read lock. On
// `again`, *stuck is the table that could not take the entry.
insert_result try_insert(rhashtable *ht, const void *key, rht_chain_link *obj, void **data, bucket_table **stuck)
{
	rhashtable_compare_arg arg = {ht, key};
	bucket_table *tbl = rcu_dereference(ht->tbl);

	for (;;) {
		unsigned int hash = rht_head_hashfn(ht, tbl, obj, ht->p);
		bucket_table *future = rcu_dereference(tbl->future_tbl);
		rht_bucket_word *bkt = future ? rht_bucket_var(tbl, hash) : rht_bucket_insert(ht, tbl, hash);

		if (!bkt) {
			// No level to search here (or none could be had):
			// the entry belongs in a newer table.
			if (future) {
				tbl = future;
				continue;
			}
			*stuck = tbl;
			return insert_result::again;
		}

		unsigned long flags = rht_lock(tbl, bkt);
		rht_chain_link **pprev = nullptr, *head;
		int elasticity = RHT_ELASTICITY;

		for (head = rht_ptr(bkt); !rht_is_a_nulls(head); pprev = &head->next, head = head->next) {
			elasticity--;
			if (!key || __rht_key_differs(&arg, rht_obj(ht, head), ht->p))
				continue;
			if (!ht->rhlist) {
				*data = rht_obj(ht, head);
				rht_unlock(tbl, bkt, flags);
				return insert_result::exists;
			}
			rht_multi_link *list = container_of(obj, rht_multi_link, rhead);
			list->next = container_of(head, rht_multi_link, rhead);
			obj->next = head->next;
			if (pprev) {
				rcu_assign_pointer(*pprev, obj);
				rht_unlock(tbl, bkt, flags);
			} else {
				rht_assign_unlock(tbl, bkt, obj, flags);
			}
			return insert_result::done;
		}

		// Re-read under the bucket lock: a resize that attached a
		// table since will move this bucket only after we unlock it.
		future = rcu_dereference(tbl->future_tbl);
		if (future) {
			rht_unlock(tbl, bkt, flags);
			tbl = future;
			continue;
		}

		// A long chain asks for a rehash with a fresh seed even when
		// the table is not full.
		if (elasticity <= 0) {
			rht_unlock(tbl, bkt, flags);
			*stuck = tbl;
			return insert_result::again;
		}
		if (unlikely(rht_grow_above_max(ht, tbl))) {
			rht_unlock(tbl, bkt, flags);
			*data = ERR_PTR(-E2BIG);
			return insert_result::failed;
		}
		if (rht_grow_above_100(ht, tbl)) {
			rht_unlock(tbl, bkt, flags);
			*stuck = tbl;
			return insert_result::again;
		}

		obj->next = rht_ptr(bkt);
		if (ht->rhlist)
			container_of(obj, rht_multi_link, rhead)->next = nullptr;
		atomic_inc(&ht->nelems);
		rht_assign_unlock(tbl, bkt, obj, flags);
		if (rht_grow_above_75(ht, tbl))
			schedule_work(&ht->run_work);
		return insert_result::done;
	}
}

u32 rhashtable_jhash2(const void *key, u32 length, u32 seed)
{
	return jhash2((const u32 *)key, length, seed);
}

u32 rhashtable_jhash(const void *key, u32 length, u32 seed)
{
	return jhash(key, length, seed);
}

unsigned int rounded_hashtable_size(const rht_table_params *params)
{
	unsigned int size;
	if (params->nelem_hint)
		size = max_t(unsigned int, roundup_pow_of_two(params->nelem_hint * 4 / 3), params->min_size);
	else
		size = max_t(unsigned int, RHT_HASH_DEFAULT_SIZE, params->min_size);
	return size;
}

// Whether freeing of the table has been scheduled; a callback word that is
// neither "not queued" nor ours means something scribbled on it.
bool table_freeing_scheduled(const bucket_table *tbl)
{
	rcu_callback_t func = READ_ONCE(tbl->rcu.func);
	if (func == rcu_not_queued)
		return false;
	WARN_ON_ONCE(func != bucket_table_free_rcu);
	return true;
}

void *walk_find_next(rht_walk_cursor *iter)
{
	bucket_table *tbl = iter->walker.tbl;
	rhashtable *ht = iter->ht;
	bool rhlist = ht->rhlist;

	if (!tbl)
		return nullptr;

	for (; iter->slot < tbl->size; iter->slot++) {
		unsigned int skip = iter->skip;
		rht_multi_link *list = nullptr;
		rht_chain_link *p;

		// Pass the entries of this slot already returned.
		for (p = rht_ptr(rht_bucket(tbl, iter->slot)); !rht_is_a_nulls(p);
		     p = __atomic_load_n(&p->next, __ATOMIC_ACQUIRE)) {
			if (rhlist) {
				list = container_of(p, rht_multi_link, rhead);
				do {
					if (!skip)
						goto found;
					skip--;
					list = __atomic_load_n(&list->next, __ATOMIC_ACQUIRE);
				} while (list);
				continue;
			}
			if (!skip)
				break;
			skip--;
		}
found:
		if (!rht_is_a_nulls(p)) {
			iter->skip++;
			iter->p = p;
			iter->list = list;
			return rht_obj(ht, rhlist ? &list->rhead : p);
		}
		iter->skip = 0;
	}

	iter->p = nullptr;
	iter->list = nullptr;

	// The table is done; a resize may have queued a newer one.
	iter->walker.tbl = __atomic_load_n(&tbl->future_tbl, __ATOMIC_ACQUIRE);
	if (iter->walker.tbl) {
		iter->slot = 0;
		iter->skip = 0;
		return ERR_PTR(-EAGAIN);
	}
	iter->end_of_table = true;
	return nullptr;
}

} // namespace

// Initialises a table: -EINVAL for parameters that give no way to hash or
// compare, else 0 (the first table is then always allocated).
int rhashtable_init(rhashtable *ht, const rht_table_params *params)
{
	if ((!params->key_len && !params->obj_hashfn) || (params->obj_hashfn && !params->obj_cmpfn))
		return -EINVAL;

	memset(ht, 0, sizeof(*ht));
	mutex_init(&ht->mutex);
	spin_lock_init(&ht->lock);
	ht->p = *params;

	if (params->min_size)
		ht->p.min_size = roundup_pow_of_two(params->min_size);

	// Keep the entry count clear of the sign bit.
	ht->max_elems = 1u << 31;
	if (params->max_size) {
		ht->p.max_size = rounddown_pow_of_two(params->max_size);
		if (ht->p.max_size < ht->max_elems / 2)
			ht->max_elems = ht->p.max_size * 2;
	}

	ht->p.min_size = max_t(u16, ht->p.min_size, RHT_HASH_MIN_SIZE);

	unsigned int size = rounded_hashtable_size(&ht->p);

	ht->key_len = ht->p.key_len;
	if (!params->hashfn) {
		ht->p.hashfn = rhashtable_jhash;
		if (!(ht->key_len & (sizeof(u32) - 1))) {
			ht->key_len /= sizeof(u32);
			ht->p.hashfn = rhashtable_jhash2;
		}
	}

	bucket_table *tbl = bucket_table_alloc(size, GFP_KERNEL);
	if (unlikely(!tbl)) {
		size = max_t(u16, ht->p.min_size, RHT_HASH_MIN_SIZE);
		tbl = bucket_table_alloc(size, GFP_KERNEL | __GFP_NOFAIL);
		if (!tbl)
			return -ENOMEM;
	}

	atomic_set(&ht->nelems, 0);
	RCU_INIT_POINTER(ht->tbl, tbl);
	INIT_WORK(&ht->run_work, rht_deferred_worker);
	return 0;
}

// Initialises a table that allows several entries per key.
int rhltable_init(rhltable *hlt, const rht_table_params *params)
{
	int err = rhashtable_init(&hlt->ht, params);
	hlt->ht.rhlist = true;
	return err;
}

// The insertion slow path: none on success, the existing entry (single-
// entry tables, when `key` is given), or an error pointer (-E2BIG at the
// entry limit, -ENOMEM, -EBUSY while another rehash is under way).
void *rhashtable_insert_slow(rhashtable *ht, const void *key, rht_chain_link *obj)
{
	for (;;) {
		void *data = nullptr;
		bucket_table *stuck = nullptr;

		rcu_read_lock();
		insert_result r = try_insert(ht, key, obj, &data, &stuck);
		if (r == insert_result::again) {
			int err = insert_rehash(ht, stuck);
			rcu_read_unlock();
			if (err)
				return ERR_PTR(err);
			continue;
		}
		rcu_read_unlock();
		return r == insert_result::done ? nullptr : data;
	}
}

// Bucket `hash` of a nested table, or none when a level is missing.
rht_bucket_word *__rht_bucket_nested(const bucket_table *tbl, unsigned int hash)
{
	unsigned int index = hash & ((1u << tbl->nest) - 1);
	unsigned int size = tbl->size >> tbl->nest;
	unsigned int subhash = hash >> tbl->nest;
	nested_table *ntbl = nested_table_top(tbl);

	ntbl = __atomic_load_n(&ntbl[index].table, __ATOMIC_ACQUIRE);
	while (ntbl && size > nest_len) {
		index = subhash & (nest_len - 1);
		ntbl = __atomic_load_n(&ntbl[index].table, __ATOMIC_ACQUIRE);
		size >>= nest_shift;
		subhash >>= nest_shift;
	}
	if (!ntbl)
		return nullptr;
	return &ntbl[subhash].bucket;
}

// Bucket `hash` of a nested table; a missing level reads as a shared empty
// bucket.
rht_bucket_word *rht_bucket_nested(const bucket_table *tbl, unsigned int hash)
{
	rht_bucket_word *bkt = __rht_bucket_nested(tbl, hash);
	return bkt ? bkt : &rhnull;
}

// Bucket `hash` of a nested table, allocating missing levels; none when an
// allocation fails.
rht_bucket_word *rht_bucket_nested_insert(rhashtable *ht, bucket_table *tbl, unsigned int hash)
{
	unsigned int index = hash & ((1u << tbl->nest) - 1);
	unsigned int size = tbl->size >> tbl->nest;
	nested_table *ntbl = nested_table_top(tbl);

	hash >>= tbl->nest;
	ntbl = nested_table_alloc(&ntbl[index].table);
	while (ntbl && size > nest_len) {
		index = hash & (nest_len - 1);
		size >>= nest_shift;
		hash >>= nest_shift;
		ntbl = nested_table_alloc(&ntbl[index].table);
	}
	if (!ntbl)
		return nullptr;
	return &ntbl[hash].bucket;
}

// Prepares a walk of the table and attaches it to the current bucket table.
void rhashtable_walk_enter(rhashtable *ht, rht_walk_cursor *iter)
{
	iter->ht = ht;
	iter->p = nullptr;
	iter->list = nullptr;
	iter->slot = 0;
	iter->skip = 0;
	iter->end_of_table = false;

	spin_lock_guard g(&ht->lock);
	iter->walker.tbl = ht->tbl;
	list_add(&iter->walker.list, &iter->walker.tbl->walkers);
}

// Ends a walk.
void rhashtable_walk_exit(rht_walk_cursor *iter)
{
	spin_lock_guard g(&iter->ht->lock);
	if (iter->walker.tbl)
		list_del(&iter->walker.list);
}

// Resumes a walk: takes the RCU read lock (held until rhashtable_walk_stop)
// and finds the place again. -EAGAIN when a resize retired the table, in
// which case the walk restarts on the current table and may return entries
// again.
int rhashtable_walk_start_check(rht_walk_cursor *iter)
{
	rhashtable *ht = iter->ht;
	bool rhlist = ht->rhlist;

	rcu_read_lock();

	{
		spin_lock_guard g(&ht->lock);
		if (iter->walker.tbl)
			list_del(&iter->walker.list);
	}

	if (iter->end_of_table)
		return 0;

	if (!iter->walker.tbl) {
		iter->walker.tbl = rcu_dereference(ht->tbl);
		iter->slot = 0;
		iter->skip = 0;
		iter->p = nullptr;
		iter->list = nullptr;
		return -EAGAIN;
	}

	if (iter->p) {
		// The current entry may have gone while the walk was stopped:
		// find it again and count its position.
		unsigned int skip = 0;
		for (rht_chain_link *p = rht_ptr(rht_bucket(iter->walker.tbl, iter->slot)); !rht_is_a_nulls(p);
		     p = __atomic_load_n(&p->next, __ATOMIC_ACQUIRE)) {
			if (!rhlist) {
				skip++;
				if (p == iter->p) {
					iter->skip = skip;
					return 0;
				}
				continue;
			}
			for (rht_multi_link *list = container_of(p, rht_multi_link, rhead); list;
			     list = __atomic_load_n(&list->next, __ATOMIC_ACQUIRE)) {
				skip++;
				if (list == iter->list) {
					iter->p = p;
					iter->skip = skip;
					return 0;
				}
			}
		}
		iter->p = nullptr;
		iter->list = nullptr;
	}
	return 0;
}

// The next entry of the walk, none at the end, or ERR_PTR(-EAGAIN) when the
// walk moved on to a newer table.
void *rhashtable_walk_next(rht_walk_cursor *iter)
{
	rhashtable *ht = iter->ht;
	rht_chain_link *p = iter->p;
	rht_multi_link *list = iter->list;
	bool rhlist = ht->rhlist;

	if (p) {
		if (!rhlist || !(list = __atomic_load_n(&list->next, __ATOMIC_ACQUIRE))) {
			p = __atomic_load_n(&p->next, __ATOMIC_ACQUIRE);
			list = container_of(p, rht_multi_link, rhead);
		}
		if (!rht_is_a_nulls(p)) {
			iter->skip++;
			iter->p = p;
			iter->list = list;
			return rht_obj(ht, rhlist ? &list->rhead : p);
		}
		// End of this slot: carry on from the next one.
		iter->skip = 0;
		iter->slot++;
	}
	return walk_find_next(iter);
}

// The current entry of the walk without moving on; else as
// rhashtable_walk_next.
void *rhashtable_walk_peek(rht_walk_cursor *iter)
{
	rhashtable *ht = iter->ht;
	rht_chain_link *p = iter->p;

	if (p)
		return rht_obj(ht, ht->rhlist ? &iter->list->rhead : p);

	// skip counts the entry last returned; step back onto it.
	if (iter->skip)
		iter->skip--;
	return walk_find_next(iter);
}

// Pauses a walk: reattaches it to its table (unless that table is being
// freed) and drops the RCU read lock.
void rhashtable_walk_stop(rht_walk_cursor *iter)
{
	rhashtable *ht = iter->ht;
	bucket_table *tbl = iter->walker.tbl;

	if (tbl) {
		spin_lock_guard g(&ht->lock);
		if (table_freeing_scheduled(tbl))
			iter->walker.tbl = nullptr;
		else
			list_add(&iter->walker.list, &tbl->walkers);
	}
	rcu_read_unlock();
}

// Frees the table, calling free_fn (if given) for every entry first. No
// other user may touch the table any more.
void rhashtable_free_and_destroy(rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg)
{
	cancel_work_sync(&ht->run_work);
	mutex_lock(&ht->mutex);

	bucket_table *tbl = ht->tbl;
	while (tbl) {
		if (free_fn) {
			for (unsigned int i = 0; i < tbl->size; i++) {
				cond_resched();
				rht_chain_link *pos = rht_ptr(rht_bucket(tbl, i));
				while (!rht_is_a_nulls(pos)) {
					rht_chain_link *next = pos->next;
					if (!ht->rhlist) {
						free_fn(rht_obj(ht, pos), arg);
					} else {
						rht_multi_link *list = container_of(pos, rht_multi_link, rhead);
						while (list) {
							rht_multi_link *lnext = list->next;
							free_fn(rht_obj(ht, &list->rhead), arg);
							list = lnext;
						}
					}
					pos = next;
				}
			}
		}
		bucket_table *next_tbl = tbl->future_tbl;
		bucket_table_free(tbl);
		tbl = next_tbl;
	}
	ht->tbl = nullptr;

	mutex_unlock(&ht->mutex);
}

// Frees the table without touching the entries.
void rhashtable_destroy(rhashtable *ht)
{
	rhashtable_free_and_destroy(ht, nullptr, nullptr);
}
