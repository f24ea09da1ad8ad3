#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "host_support.h"
#include "host_work.h"
#include <omvek/rhashtable.h>
#include <omvek/slab.h>

namespace {

struct obj {
	u32 key;
	rht_chain_link node;
	int value;
};

struct mobj {
	u32 key;
	rht_multi_link node;
	int value;
};

constexpr rht_table_params base_params = {
	.key_len = sizeof(u32),
	.key_offset = offsetof(obj, key),
	.head_offset = offsetof(obj, node),
};

rht_table_params shrinking_params()
{
	rht_table_params p = base_params;
	p.automatic_shrinking = true;
	return p;
}

constexpr rht_table_params multi_params = {
	.key_len = sizeof(u32),
	.key_offset = offsetof(mobj, key),
	.head_offset = offsetof(mobj, node),
};

obj *lookup(rhashtable *ht, u32 key, const rht_table_params &p = base_params)
{
	return (obj *)rhashtable_lookup_fast(ht, &key, p);
}

unsigned int count_tables(rhashtable *ht)
{
	unsigned int n = 0;
	for (bucket_table *t = ht->tbl; t; t = t->future_tbl)
		n++;
	return n;
}

struct rht_test : ::testing::Test {
	long live_before;
	void SetUp() override
	{
		host::run_work();
		host::rcu_flush();
		host::reset_alloc_stats();
		host::clear_warnings();
		live_before = host::live_objects();
	}
	// Everything the tables allocated is freed after destroy and a grace
	// period.
	void expect_no_leaks()
	{
		host::rcu_flush();
		EXPECT_EQ(host::live_objects(), live_before);
		EXPECT_EQ(host::warnings(), 0u);
	}
};

TEST(jhash, known_values)
{
	EXPECT_EQ(jhash("", 0, 0), 0xdeadbeefu);
	EXPECT_EQ(jhash("", 0, 5), 0xdeadbeefu + 5);
	// The published lookup3 check values.
	const char *s = "Four score and seven years ago";
	EXPECT_EQ(jhash(s, 30, 0), 0x17770551u);
	EXPECT_EQ(jhash(s, 30, 1), 0xcd628161u);

	// The word hash equals the byte hash over the same memory, for every
	// tail length.
	u32 words[7] = {0x01234567, 0x89abcdef, 0xdeadbeef, 0, 0xffffffff, 42, 7};
	for (u32 n = 0; n <= 7; n++)
		EXPECT_EQ(jhash2(words, n, 99), jhash(words, n * 4, 99)) << n;
	// Unaligned byte keys read the same as aligned ones.
	char buf[40];
	memcpy(buf + 1, s, 30);
	EXPECT_EQ(jhash(buf + 1, 30, 1), 0xcd628161u);
}

TEST_F(rht_test, init_parameters)
{
	rhashtable ht;
	rht_table_params p = {};
	EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL) << "no key length, no object hash";
	p.obj_hashfn = [](const void *, u32, u32) -> u32 { return 0; };
	EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL) << "object hash without compare";

	struct {
		u16 hint, min;
		unsigned int max;
		unsigned int size, min_after, max_after, max_elems;
	} cases[] = {
		{0, 0, 0, 64, 4, 0, 1u << 31},
		{0, 100, 0, 128, 128, 0, 1u << 31},
		{96, 0, 0, 128, 4, 0, 1u << 31},
		{1000, 3, 0, 2048, 4, 0, 1u << 31},
		{0, 0, 1000, 64, 4, 512, 1024},
	};
	for (auto &c : cases) {
		p = base_params;
		p.nelem_hint = c.hint;
		p.min_size = c.min;
		p.max_size = c.max;
		ASSERT_EQ(rhashtable_init(&ht, &p), 0);
		EXPECT_EQ(ht.tbl->size, c.size) << c.hint << "/" << c.min;
		EXPECT_EQ(ht.p.min_size, c.min_after);
		EXPECT_EQ(ht.p.max_size, c.max_after);
		EXPECT_EQ(ht.max_elems, c.max_elems);
		// A 4-byte key uses the word hash over one word.
		EXPECT_EQ(ht.key_len, 1u);
		rhashtable_destroy(&ht);
	}

	// When the first table cannot be had, a minimum-size one is taken.
	p = base_params;
	host::fail_alloc_after(0);
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	EXPECT_EQ(ht.tbl->size, 4u);
	rhashtable_destroy(&ht);
	expect_no_leaks();
}

TEST_F(rht_test, grows_above_75_percent)
{
	rhashtable ht;
	ASSERT_EQ(rhashtable_init(&ht, &base_params), 0);
	std::vector<obj> v(200);
	for (u32 i = 0; i < 48; i++) {
		v[i].key = i * 7919;
		ASSERT_EQ(rhashtable_insert_fast(&ht, &v[i].node, base_params), 0);
	}
	EXPECT_EQ(host::work_queued(), 0u) << "48 of 64 is not above 75%";
	v[48].key = 48 * 7919;
	ASSERT_EQ(rhashtable_insert_fast(&ht, &v[48].node, base_params), 0);
	EXPECT_EQ(host::work_queued(), 1u);
	host::run_work();
	EXPECT_EQ(ht.tbl->size, 128u);
	EXPECT_EQ(ht.tbl->future_tbl, nullptr);
	for (u32 i = 0; i < 49; i++)
		EXPECT_EQ(lookup(&ht, i * 7919), &v[i]) << i;
	EXPECT_EQ(lookup(&ht, 1), nullptr);

	// Keep inserting without the worker: above 100% the insertion itself
	// asks for a doubled table and carries on in it.
	for (u32 i = 49; i < 200; i++) {
		v[i].key = i * 7919;
		ASSERT_EQ(rhashtable_insert_fast(&ht, &v[i].node, base_params), 0) << i;
	}
	EXPECT_GE(count_tables(&ht), 2u);
	for (u32 i = 0; i < 200; i++)
		ASSERT_EQ(lookup(&ht, i * 7919), &v[i]) << "during resize, key " << i;
	host::run_work();
	EXPECT_EQ(count_tables(&ht), 1u);
	EXPECT_EQ(ht.tbl->size, 512u);
	EXPECT_EQ(atomic_read(&ht.nelems), 200);
	for (u32 i = 0; i < 200; i++)
		ASSERT_EQ(lookup(&ht, i * 7919), &v[i]);
	rhashtable_destroy(&ht);
	expect_no_leaks();
}

TEST_F(rht_test, shrinks_below_30_percent)
{
	struct {
		unsigned int entries_after_remove;
		unsigned int size_after;
	} cases[] = {{37, 64}, {38, 128}, {0, 4}};
	for (auto &c : cases) {
		rhashtable ht;
		rht_table_params p = shrinking_params();
		p.nelem_hint = 96; // 128 buckets
		ASSERT_EQ(rhashtable_init(&ht, &p), 0);
		ASSERT_EQ(ht.tbl->size, 128u);
		std::vector<obj> v(c.entries_after_remove + 1);
		for (u32 i = 0; i < v.size(); i++) {
			v[i].key = i;
			ASSERT_EQ(rhashtable_insert_fast(&ht, &v[i].node, p), 0);
		}
		EXPECT_EQ(host::work_queued(), 0u);
		ASSERT_EQ(rhashtable_remove_fast(&ht, &v.back().node, p), 0);
		EXPECT_EQ(rhashtable_remove_fast(&ht, &v.back().node, p), -ENOENT);
		// Running the worker even when nothing was asked must not shrink.
		schedule_work(&ht.run_work);
		host::run_work();
		EXPECT_EQ(ht.tbl->size, c.size_after) << c.entries_after_remove;
		for (u32 i = 0; i + 1 < v.size(); i++)
			ASSERT_EQ(lookup(&ht, i, p), &v[i]);
		EXPECT_EQ(lookup(&ht, v.back().key, p), nullptr);
		rhashtable_destroy(&ht);
	}
	expect_no_leaks();
}

TEST_F(rht_test, duplicate_keys_in_single_entry_table)
{
	rhashtable ht;
	ASSERT_EQ(rhashtable_init(&ht, &base_params), 0);
	obj a{5, {}, 1}, b{5, {}, 2}, c{6, {}, 3};
	ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &a.node, base_params), 0);
	EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &b.node, base_params), -EEXIST);
	EXPECT_EQ(rhashtable_lookup_get_insert_fast(&ht, &b.node, base_params), &a);
	EXPECT_EQ(rhashtable_lookup_get_insert_fast(&ht, &c.node, base_params), nullptr);
	EXPECT_EQ(atomic_read(&ht.nelems), 2);
	EXPECT_EQ(lookup(&ht, 5)->value, 1);
	// The slow path gives the same answer.
	u32 key = 5;
	EXPECT_EQ(rhashtable_insert_slow(&ht, &key, &b.node), &a);
	EXPECT_EQ(atomic_read(&ht.nelems), 2);
	rhashtable_destroy(&ht);
	expect_no_leaks();
}

TEST_F(rht_test, multi_entry_table)
{
	rhltable hlt;
	ASSERT_EQ(rhltable_init(&hlt, &multi_params), 0);
	mobj e[4] = {{9, {}, 1}, {9, {}, 2}, {3, {}, 3}, {9, {}, 4}};
	for (auto &x : e)
		ASSERT_EQ(rhltable_insert(&hlt, &x.node, multi_params), 0);
	EXPECT_EQ(atomic_read(&hlt.ht.nelems), 2) << "one chain entry per key";

	auto values = [&](u32 key) {
		std::vector<int> out;
		rcu_read_lock();
		for (rht_multi_link *l = rhltable_lookup(&hlt, &key, multi_params); l; l = l->next)
			out.push_back(container_of(l, mobj, node)->value);
		rcu_read_unlock();
		return out;
	};
	EXPECT_EQ(values(9), (std::vector<int>{4, 2, 1})) << "latest first";
	EXPECT_EQ(values(3), std::vector<int>{3});

	// Removing from the middle, the head and the last of a key.
	ASSERT_EQ(rhltable_remove(&hlt, &e[1].node, multi_params), 0);
	EXPECT_EQ(values(9), (std::vector<int>{4, 1}));
	ASSERT_EQ(rhltable_remove(&hlt, &e[3].node, multi_params), 0);
	EXPECT_EQ(values(9), std::vector<int>{1});
	EXPECT_EQ(atomic_read(&hlt.ht.nelems), 2);
	ASSERT_EQ(rhltable_remove(&hlt, &e[0].node, multi_params), 0);
	EXPECT_TRUE(values(9).empty());
	EXPECT_EQ(atomic_read(&hlt.ht.nelems), 1);
	EXPECT_EQ(rhltable_remove(&hlt, &e[0].node, multi_params), -ENOENT);

	// Destruction hands every entry of every key list to the free function.
	ASSERT_EQ(rhltable_insert(&hlt, &e[0].node, multi_params), 0);
	ASSERT_EQ(rhltable_insert(&hlt, &e[1].node, multi_params), 0);
	std::multiset<int> freed;
	rhltable_free_and_destroy(
		&hlt, [](void *p, void *arg) { ((std::multiset<int> *)arg)->insert(((mobj *)p)->value); }, &freed);
	EXPECT_EQ(freed, (std::multiset<int>{1, 2, 3}));
	expect_no_leaks();
}

// A hash that piles every key into one bucket under the first table's seed
// only, as a weak hash would for an unlucky seed.
u32 bad_seed;
u32 seed_sensitive_hash(const void *key, u32 len, u32 seed)
{
	return seed == bad_seed ? 0 : jhash(key, len, seed);
}

TEST_F(rht_test, long_chain_asks_for_rehash_below_75_percent)
{
	rht_table_params p = base_params;
	p.hashfn = seed_sensitive_hash;
	rhashtable ht;
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	bad_seed = ht.tbl->hash_rnd;
	bucket_table *first = ht.tbl;

	std::vector<obj> v(20);
	for (u32 i = 0; i < 16; i++) {
		v[i].key = i;
		ASSERT_EQ(rhashtable_insert_fast(&ht, &v[i].node, p), 0);
	}
	EXPECT_EQ(first->future_tbl, nullptr);
	EXPECT_EQ(host::work_queued(), 0u);

	// The 17th entry scans a chain of 16: a same-size table with a fresh
	// seed is attached and takes the entry.
	v[16].key = 16;
	ASSERT_EQ(rhashtable_insert_fast(&ht, &v[16].node, p), 0);
	ASSERT_NE(first->future_tbl, nullptr);
	EXPECT_EQ(first->future_tbl->size, 64u);
	EXPECT_NE(first->future_tbl->hash_rnd, bad_seed);
	EXPECT_EQ(host::work_queued(), 1u);
	for (u32 i = 0; i < 17; i++)
		ASSERT_EQ(lookup(&ht, i, p), &v[i]) << i;

	host::run_work();
	EXPECT_NE(ht.tbl, first);
	EXPECT_EQ(ht.tbl->size, 64u);
	for (u32 i = 0; i < 17; i++)
		ASSERT_EQ(lookup(&ht, i, p), &v[i]) << i;
	rhashtable_destroy(&ht);
	expect_no_leaks();
}

TEST_F(rht_test, entry_limit_gives_e2big)
{
	rht_table_params p = base_params;
	p.max_size = 4; // at most 8 entries
	rhashtable ht;
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	std::vector<obj> v(9);
	for (u32 i = 0; i < 8; i++) {
		v[i].key = i;
		ASSERT_EQ(rhashtable_insert_fast(&ht, &v[i].node, p), 0);
	}
	v[8].key = 8;
	EXPECT_EQ(rhashtable_insert_fast(&ht, &v[8].node, p), -E2BIG);
	EXPECT_EQ(atomic_read(&ht.nelems), 8);
	EXPECT_EQ(lookup(&ht, 8, p), nullptr);
	rhashtable_destroy(&ht);
	expect_no_leaks();
}

// Lookups made from inside the resize, between the moves of single
// entries, must find every entry: the object hash is called for each entry
// the worker moves, with the entries split over two tables.
rhashtable *probe_ht;
std::vector<obj> *probe_objs;
long probe_calls, probe_misses;
bool probing;
rht_table_params probe_params;

u32 probe_obj_hash(const void *data, u32 len, u32 seed)
{
	if (probing) {
		probing = false;
		probe_calls++;
		for (auto &o : *probe_objs)
			if (rhashtable_lookup_fast(probe_ht, &o.key, probe_params) != &o)
				probe_misses++;
		probing = true;
	}
	return jhash(data, len, seed);
}

TEST_F(rht_test, lookups_during_a_resize)
{
	probe_params = base_params;
	probe_params.obj_hashfn = probe_obj_hash;
	probe_params.hashfn = [](const void *key, u32 len, u32 seed) { return jhash(key, len, seed); };
	probe_params.obj_cmpfn = [](rhashtable_compare_arg *arg, const void *o) {
		return ((const obj *)o)->key == *(const u32 *)arg->key ? 0 : 1;
	};
	rhashtable ht;
	ASSERT_EQ(rhashtable_init(&ht, &probe_params), 0);
	std::vector<obj> v(100);
	for (u32 i = 0; i < v.size(); i++)
		v[i].key = i * 31 + 7;
	probe_ht = &ht;
	probe_objs = &v;
	for (auto &o : v)
		ASSERT_EQ(rhashtable_insert_fast(&ht, &o.node, probe_params), 0);
	probe_calls = probe_misses = 0;
	probing = true;
	host::run_work();
	probing = false;
	EXPECT_GE(probe_calls, 100);
	EXPECT_EQ(probe_misses, 0);
	EXPECT_EQ(ht.tbl->size, 256u);
	rhashtable_destroy(&ht);
	expect_no_leaks();
}

// The same with a real concurrent reader while the table grows from 64 to
// 2048 buckets.
TEST_F(rht_test, concurrent_reader_during_growth)
{
	rhashtable ht;
	ASSERT_EQ(rhashtable_init(&ht, &base_params), 0);
	std::vector<obj> fixed(40), more(1400);
	for (u32 i = 0; i < fixed.size(); i++) {
		fixed[i].key = 0x10000 + i;
		ASSERT_EQ(rhashtable_insert_fast(&ht, &fixed[i].node, base_params), 0);
	}
	std::atomic<bool> stop{false};
	std::atomic<long> misses{0}, rounds{0};
	std::thread reader([&] {
		while (!stop) {
			for (auto &o : fixed)
				if (lookup(&ht, o.key) != &o)
					misses++;
			rounds++;
		}
	});
	for (u32 i = 0; i < more.size(); i++) {
		more[i].key = i;
		ASSERT_EQ(rhashtable_insert_fast(&ht, &more[i].node, base_params), 0);
		if (i % 50 == 0)
			host::run_work();
	}
	host::run_work();
	while (rounds < 20)
		std::this_thread::yield();
	stop = true;
	reader.join();
	EXPECT_EQ(misses, 0);
	EXPECT_EQ(ht.tbl->size, 2048u);
	rhashtable_destroy(&ht);
	expect_no_leaks();
}

TEST_F(rht_test, nested_table_when_atomic_allocation_fails)
{
	rht_table_params p = base_params;
	p.nelem_hint = 768; // 1024 buckets
	rhashtable ht;
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	ASSERT_EQ(ht.tbl->size, 1024u);
	std::vector<obj> v(1100);
	for (u32 i = 0; i < 1100; i++)
		v[i].key = i;
	// 1025 entries fill the table to just above 100% without the worker
	// running; the next insertion then has to get a doubled table in
	// atomic context, where the flat allocation is made to fail.
	for (u32 i = 0; i < 1025; i++)
		ASSERT_EQ(rhashtable_insert_fast(&ht, &v[i].node, p), 0);
	ASSERT_EQ(ht.tbl->future_tbl, nullptr);
	host::fail_alloc_after(0);
	ASSERT_EQ(rhashtable_insert_fast(&ht, &v[1025].node, p), 0);
	bucket_table *future = ht.tbl->future_tbl;
	ASSERT_NE(future, nullptr);
	EXPECT_EQ(future->size, 2048u);
	EXPECT_EQ(future->nest, 1u);
	for (u32 i = 1026; i < 1100; i++)
		ASSERT_EQ(rhashtable_insert_fast(&ht, &v[i].node, p), 0);
	for (u32 i = 0; i < 1100; i++)
		ASSERT_EQ(lookup(&ht, i, p), &v[i]) << i;
	// Removal works in the nested table too.
	ASSERT_EQ(rhashtable_remove_fast(&ht, &v[1099].node, p), 0);
	EXPECT_EQ(lookup(&ht, 1099, p), nullptr);

	// The worker leaves nested mode for a flat table of the same size.
	host::run_work();
	EXPECT_EQ(count_tables(&ht), 1u);
	EXPECT_EQ(ht.tbl->nest, 0u);
	EXPECT_EQ(ht.tbl->size, 2048u);
	for (u32 i = 0; i < 1099; i++)
		ASSERT_EQ(lookup(&ht, i, p), &v[i]) << i;
	rhashtable_destroy(&ht);
	expect_no_leaks();
}

TEST_F(rht_test, allocation_failure_in_rehash_is_enomem_and_retried)
{
	rhashtable ht;
	ASSERT_EQ(rhashtable_init(&ht, &base_params), 0);
	std::vector<obj> v(66);
	for (u32 i = 0; i < 65; i++) {
		v[i].key = i;
		ASSERT_EQ(rhashtable_insert_fast(&ht, &v[i].node, base_params), 0);
	}
	// Drop the queued growth so that the next insertion, above 100%, has
	// to ask for the table itself.
	EXPECT_TRUE(cancel_work_sync(&ht.run_work));
	host::fail_alloc_after(0);
	v[65].key = 65;
	EXPECT_EQ(rhashtable_insert_fast(&ht, &v[65].node, base_params), -ENOMEM);
	EXPECT_EQ(atomic_read(&ht.nelems), 65);
	EXPECT_EQ(lookup(&ht, 65), nullptr);
	EXPECT_EQ(ht.tbl->future_tbl, nullptr);
	// The allocation is retried by the worker, where it may sleep.
	EXPECT_EQ(host::work_queued(), 1u);
	host::run_work();
	EXPECT_EQ(ht.tbl->size, 128u);
	EXPECT_EQ(rhashtable_insert_fast(&ht, &v[65].node, base_params), 0);
	EXPECT_EQ(lookup(&ht, 65), &v[65]);
	rhashtable_destroy(&ht);
	expect_no_leaks();
}

TEST_F(rht_test, walk_sees_every_entry_and_survives_a_resize)
{
	rhashtable ht;
	ASSERT_EQ(rhashtable_init(&ht, &base_params), 0);
	std::vector<obj> v(300);
	for (u32 i = 0; i < 40; i++) {
		v[i].key = i;
		ASSERT_EQ(rhashtable_insert_fast(&ht, &v[i].node, base_params), 0);
	}

	rht_walk_cursor it;
	rhashtable_walk_enter(&ht, &it);
	std::set<u32> seen;
	ASSERT_EQ(rhashtable_walk_start_check(&it), 0);
	for (int k = 0; k < 10; k++) {
		obj *o = (obj *)rhashtable_walk_next(&it);
		ASSERT_FALSE(IS_ERR_OR_NULL(o));
		EXPECT_EQ(rhashtable_walk_peek(&it), o);
		seen.insert(o->key);
	}
	rhashtable_walk_stop(&it);

	// A completed resize while the walk is stopped.
	for (u32 i = 40; i < 300; i++) {
		v[i].key = i;
		ASSERT_EQ(rhashtable_insert_fast(&ht, &v[i].node, base_params), 0);
	}
	host::run_work();
	ASSERT_GT(ht.tbl->size, 64u);

	int again = 0;
	if (rhashtable_walk_start_check(&it) == -EAGAIN)
		again++;
	for (;;) {
		void *p = rhashtable_walk_next(&it);
		if (p == ERR_PTR(-EAGAIN)) {
			again++;
			continue;
		}
		if (!p)
			break;
		seen.insert(((obj *)p)->key);
	}
	rhashtable_walk_stop(&it);
	rhashtable_walk_exit(&it);
	EXPECT_EQ(again, 1);
	EXPECT_EQ(seen.size(), 300u);

	// A plain walk returns each entry exactly once.
	std::multiset<u32> once;
	rhashtable_walk_enter(&ht, &it);
	rhashtable_walk_start(&it);
	while (void *p = rhashtable_walk_next(&it))
		once.insert(((obj *)p)->key);
	rhashtable_walk_stop(&it);
	rhashtable_walk_exit(&it);
	EXPECT_EQ(once.size(), 300u);
	EXPECT_EQ(std::set<u32>(once.begin(), once.end()).size(), 300u);

	rhashtable_destroy(&ht);
	expect_no_leaks();
}

TEST_F(rht_test, free_and_destroy_frees_every_entry)
{
	rhashtable ht;
	ASSERT_EQ(rhashtable_init(&ht, &base_params), 0);
	for (u32 i = 0; i < 100; i++) {
		obj *o = (obj *)kzalloc(sizeof(obj), GFP_KERNEL);
		o->key = i;
		ASSERT_EQ(rhashtable_insert_fast(&ht, &o->node, base_params), 0);
	}
	// Above 100% the insertions attached a future table: entries sit in
	// two tables.
	ASSERT_NE(ht.tbl->future_tbl, nullptr);
	ASSERT_EQ(host::work_queued(), 1u);
	int count = 0;
	rhashtable_free_and_destroy(
		&ht,
		[](void *p, void *arg) {
			++*(int *)arg;
			kfree(p);
		},
		&count);
	EXPECT_EQ(count, 100);
	EXPECT_EQ(host::work_queued(), 0u) << "destroy cancels the resize work";
	expect_no_leaks();
}

} // namespace
