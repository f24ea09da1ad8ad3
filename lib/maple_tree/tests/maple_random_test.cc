// Differential test of the maple tree against a plain range map: random
// range stores, erases, inserts, lookups, iterations and gap searches in both
// directions, with the tree's structure checked after every batch. Stores
// made through mas_preallocate must never need more nodes than preallocated
// (a shortfall is a fatal assertion) and never call the allocator.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "host_support.h"
#include "maple_check.h"

using mtcheck::val;

namespace {

constexpr uint32_t seed = 0x6d61706cu;	// printed by every failure

struct mode {
	const char *name;
	u32 flags;
	u32 ops;
	u32 universe;	// most indexes fall below this
};

class Differential : public ::testing::TestWithParam<mode> {};

u32 pick_index(std::mt19937 &rng, u32 universe)
{
	u32 r = rng() % 100;
	if (r < 2)
		return U32_MAX - rng() % 64;	// the top of the index space
	if (r < 4)
		return rng() % 64;
	return rng() % universe;
}

u32 pick_length(std::mt19937 &rng)
{
	u32 r = rng() % 1000;
	if (r < 850)
		return rng() % 8;
	if (r < 997)
		return rng() % 200;
	return rng() % 20000;	// spans many leaves
}

TEST_P(Differential, random_operations_match_reference)
{
	static bool init_done;
	if (!init_done) {
		maple_tree_init();
		init_done = true;
	}
	const mode m = GetParam();
	std::mt19937 rng(seed ^ m.flags);
	long live_before = host::live_objects();
	maple_tree mt;
	mt_init_flags(&mt, m.flags);
	mtcheck::ref_map ref;
	u32 value = 1;
	u32 batches = 0, max_height = 0;
	size_t max_ranges = 0;
	u32 prealloc_stores = 0;

	// Checks the whole tree against the reference.
	auto check_batch = [&]() {
		batches++;
		host::rcu_flush();
		mtcheck::checker c{&mt, true};
		ASSERT_TRUE(c.run()) << c.error;
		std::vector<mtcheck::range> got;
		for (const auto &r : c.ranges)
			if (r.entry)
				got.push_back(r);
		std::vector<mtcheck::range> want = ref.contents();
		ASSERT_TRUE(got == want) << mtcheck::describe(got, want);
		if (mt_height(&mt) > max_height)
			max_height = mt_height(&mt);
		if (got.size() > max_ranges)
			max_ranges = got.size();
	};

	for (u32 op = 0; op < m.ops; op++) {
		SCOPED_TRACE(testing::Message() << "seed " << seed << " mode " << m.name << " op " << op);
		if (op && op % 4000 == 0) {
			check_batch();
			if (HasFatalFailure())
				return;
			// Now and then start over, so that small trees and the
			// root paths keep being exercised.
			if (batches % 40 == 0) {
				mtree_destroy(&mt);
				mt_init_flags(&mt, m.flags);
				ref.m.clear();
			}
		}
		u32 kind = rng() % 100;
		u32 a = pick_index(rng, m.universe);
		u32 len = pick_length(rng);
		u32 b = a + len < a ? U32_MAX : a + len;

		if (kind < 30) {
			void *e = rng() % 8 ? val(value++) : nullptr;
			ASSERT_EQ(0, mtree_store_range(&mt, a, b, e, GFP_KERNEL));
			ref.store(a, b, e);
		} else if (kind < 40) {
			// Through preallocation: the store must not allocate.
			void *e = rng() % 6 ? val(value++) : nullptr;
			MA_STATE(mas, &mt, a, b);
			mtree_lock(&mt);
			ASSERT_EQ(0, mas_preallocate(&mas, e, GFP_KERNEL));
			unsigned long calls = host::alloc_calls();
			mas_store_prealloc(&mas, e);
			ASSERT_EQ(calls, host::alloc_calls());
			mtree_unlock(&mt);
			ref.store(a, b, e);
			prealloc_stores++;
		} else if (kind < 52) {
			// Erase an existing range most of the time.
			u32 i = a;
			if (!ref.m.empty() && rng() % 4) {
				auto it = ref.m.lower_bound(a);
				if (it == ref.m.end())
					it = ref.m.begin();
				i = it->first + (u32)(rng() % ((u64)it->second.first - it->first + 1));
			}
			void *want = ref.load(i);
			auto it = ref.find(i);
			ASSERT_EQ(want, mtree_erase(&mt, i));
			if (it != ref.m.end())
				ref.store(it->first, it->second.first, nullptr);
		} else if (kind < 62) {
			void *e = val(value++);
			int ret = mtree_insert_range(&mt, a, b, e, GFP_KERNEL);
			if (ref.is_free(a, b)) {
				ASSERT_EQ(0, ret);
				ref.store(a, b, e);
			} else {
				ASSERT_EQ(-EEXIST, ret);
			}
		} else if (kind < 72) {
			ASSERT_EQ(ref.load(a), mtree_load(&mt, a)) << a;
		} else if (kind < 77) {
			// Walk, then write through the same cursor without a
			// reset: over the range found, or over part of it.
			MA_STATE(mas, &mt, a, a);
			mtree_lock(&mt);
			void *found = mas_walk(&mas);
			ASSERT_EQ(ref.load(a), found);
			u32 first = mas.index, last = mas.last;
			if (rng() % 2 && last - first > 2) {
				first += (last - first) / 3;
				last -= (last - first) / 3;
			}
			void *e = rng() % 4 ? val(value++) : nullptr;
			mas.index = first;
			mas.last = last;
			mas_store(&mas, e);
			ASSERT_FALSE(mas_is_err(&mas) && mas_err(&mas) != -ENOMEM);
			bool failed = mas_is_err(&mas);
			mas_destroy(&mas);
			mtree_unlock(&mt);
			if (!failed)
				ref.store(first, last, e);
		} else if (kind < 85) {
			// Gap search, forward or reverse, under the lock.
			if (!(m.flags & MT_TRACK_GAPS))
				continue;
			u32 lo = pick_index(rng, m.universe), hi = lo + pick_length(rng) * 4;
			if (hi < lo)
				hi = U32_MAX;
			u32 size = 1 + rng() % (rng() % 4 ? 8 : 300);
			bool rev = rng() % 2;
			MA_STATE(mas, &mt, 0, 0);
			mtree_lock(&mt);
			int ret = rev ? mas_empty_area_rev(&mas, lo, hi, size) : mas_empty_area(&mas, lo, hi, size);
			mtree_unlock(&mt);
			if (hi - lo < size - 1) {
				ASSERT_EQ(-EINVAL, ret);
				continue;
			}
			int64_t want = rev ? ref.empty_area_rev(lo, hi, size) : ref.empty_area(lo, hi, size);
			if (want < 0) {
				ASSERT_EQ(-EBUSY, ret) << (rev ? "rev " : "fwd ") << lo << ".." << hi << " size " << size;
			} else {
				ASSERT_EQ(0, ret) << (rev ? "rev " : "fwd ") << lo << ".." << hi << " size " << size;
				ASSERT_EQ((u32)want, mas.index) << (rev ? "rev " : "fwd ") << lo << ".." << hi << " size " << size;
				ASSERT_EQ((u32)want + size - 1, mas.last);
			}
		} else if (kind < 90) {
			// mt_find from a, or an iteration over a short window.
			if (rng() % 2) {
				u32 index = a, max = b;
				void *e = mt_find(&mt, &index, max);
				auto it = ref.m.upper_bound(a);
				void *want = nullptr;
				u32 want_next = 0;
				auto hold = ref.find(a);
				if (hold != ref.m.end()) {
					want = hold->second.second;
					want_next = hold->second.first + 1;
				} else if (it != ref.m.end() && it->first <= max) {
					want = it->second.second;
					want_next = it->second.first + 1;
				}
				ASSERT_EQ(want, e);
				if (want) {
					ASSERT_EQ(want_next, index);
				}
			} else {
				MA_STATE(mas, &mt, a, a);
				std::vector<mtcheck::range> seen, want;
				void *e;
				rcu_read_lock();
				mas_for_each(&mas, e, b)
					seen.push_back({mas.index, mas.last, e});
				rcu_read_unlock();
				for (auto it = ref.find(a) != ref.m.end() ? ref.find(a) : ref.m.upper_bound(a);
				     it != ref.m.end() && it->first <= b; ++it)
					want.push_back({it->first, it->second.first, it->second.second});
				ASSERT_EQ(want, seen) << "window " << a << ".." << b;
			}
		} else if (kind < 95) {
			// Reverse iteration from b down to a.
			MA_STATE(mas, &mt, b, b);
			std::vector<mtcheck::range> seen, want;
			void *e;
			while ((e = mas_find_rev(&mas, a)) != nullptr)
				seen.push_back({mas.index, mas.last, e});
			auto it = ref.m.upper_bound(b);
			while (it != ref.m.begin()) {
				--it;
				if (it->second.first < a)
					break;
				want.push_back({it->first, it->second.first, it->second.second});
			}
			ASSERT_EQ(want, seen) << "window " << a << ".." << b;
		} else {
			// Allocation through the tree.
			if (!(m.flags & MT_TRACK_GAPS))
				continue;
			u32 lo = pick_index(rng, m.universe), size = 1 + rng() % 16, start = 0;
			bool rev = rng() % 2;
			u32 hi = lo + 5000 < lo ? U32_MAX : lo + 5000;
			void *e = val(value++);
			int ret = rev ? mtree_alloc_rrange(&mt, &start, e, size, lo, hi, GFP_KERNEL)
				      : mtree_alloc_range(&mt, &start, e, size, lo, hi, GFP_KERNEL);
			int64_t want = rev ? ref.empty_area_rev(lo, hi, size) : ref.empty_area(lo, hi, size);
			if (hi - lo < size - 1) {
				ASSERT_EQ(-EINVAL, ret);
			} else if (want < 0) {
				ASSERT_EQ(-EBUSY, ret) << (rev ? "rev " : "fwd ") << lo << ".." << hi << " size " << size;
			} else {
				ASSERT_EQ(0, ret) << (rev ? "rev " : "fwd ") << lo << ".." << hi << " size " << size;
				ASSERT_EQ((u32)want, start);
				ref.store(start, start + size - 1, e);
			}
		}

	}
	check_batch();
	mtree_destroy(&mt);
	host::rcu_flush();
	EXPECT_EQ(live_before, host::live_objects());
	EXPECT_GE(max_height, 3u);
	std::printf("[ %s ] %u ops, %u batches, %u preallocated stores, up to %zu ranges, max height %u\n", m.name,
		    m.ops, batches, prealloc_stores, max_ranges, max_height);
}

// Four modes of 250,000 operations: a million in all.
const mode modes[] = {
	{"plain", 0, 250000, 2000000},
	{"rcu", MT_RCU, 250000, 2000000},
	{"gaps", MT_TRACK_GAPS, 250000, 2000000},
	{"gaps_rcu", MT_TRACK_GAPS | MT_RCU, 250000, 2000000},
};

INSTANTIATE_TEST_SUITE_P(maple, Differential, ::testing::ValuesIn(modes),
			 [](const testing::TestParamInfo<mode> &i) { return std::string(i.param.name); });

} // namespace
