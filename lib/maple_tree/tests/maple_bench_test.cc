// Maple tree benchmark: stores and lookups on 100,000 ranges. It only prints
// figures and is disabled by default; run it with
//   host_maple_bench_test --gtest_also_run_disabled_tests
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "host_support.h"
#include "maple_check.h"

using mtcheck::val;

namespace {

constexpr u32 nranges = 100000;

struct stopwatch {
	std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
	double ns_per(u32 n) const
	{
		auto d = std::chrono::steady_clock::now() - t0;
		return std::chrono::duration<double, std::nano>(d).count() / n;
	}
};

void report(const char *mode, const char *what, u32 n, double ns)
{
	std::printf("  %-10s %-44s %8u ops %10.0f ns/op\n", mode, what, n, ns);
}

TEST(maple_bench, DISABLED_lookups_and_stores_on_100000_ranges)
{
	maple_tree_init();
	const struct {
		const char *name;
		u32 flags;
	} modes[] = {{"plain", 0}, {"rcu", MT_RCU}, {"gaps+rcu", MT_TRACK_GAPS | MT_RCU}};

	std::mt19937 rng(12345);
	std::vector<u32> keys(1000000);
	for (u32 &k : keys)
		k = rng() % (nranges * 16);

	for (const auto &m : modes) {
		maple_tree mt;
		mt_init_flags(&mt, m.flags);

		stopwatch t;
		for (u32 i = 0; i < nranges; i++)
			ASSERT_EQ(0, mtree_store_range(&mt, i * 16, i * 16 + 9, val(i), GFP_KERNEL));
		report(m.name, "mtree_store_range, ascending new ranges", nranges, t.ns_per(nranges));
		std::printf("  %-10s height %u\n", m.name, mt_height(&mt));

		stopwatch tl;
		u32 hits = 0;
		for (u32 k : keys)
			hits += mtree_load(&mt, k) != nullptr;
		report(m.name, "mtree_load, random index", keys.size(), tl.ns_per(keys.size()));
		EXPECT_GT(hits, keys.size() / 2);

		stopwatch tw;
		for (u32 i = 0; i < 200000; i++) {
			MA_STATE(mas, &mt, keys[i], keys[i]);
			rcu_read_lock();
			mas_walk(&mas);
			rcu_read_unlock();
		}
		report(m.name, "mas_walk, random index", 200000, tw.ns_per(200000));

		stopwatch ti;
		u32 n = 0;
		MA_STATE(it, &mt, 0, 0);
		void *e;
		rcu_read_lock();
		mas_for_each(&it, e, U32_MAX)
			n++;
		rcu_read_unlock();
		EXPECT_EQ(nranges, n);
		report(m.name, "mas_find, full iteration (per range)", n, ti.ns_per(n));

		stopwatch tx;
		for (u32 i = 0; i < 100000; i++) {
			u32 r = keys[i] / 16;
			ASSERT_EQ(0, mtree_store_range(&mt, r * 16, r * 16 + 9, val(i), GFP_KERNEL));
		}
		report(m.name, "mtree_store_range, exact overwrite", 100000, tx.ns_per(100000));

		stopwatch ts;
		for (u32 i = 0; i < 100000; i++) {
			u32 r = keys[i] / 16;
			ASSERT_EQ(0, mtree_store_range(&mt, r * 16 + 2 + i % 3, r * 16 + 5, val(i), GFP_KERNEL));
		}
		report(m.name, "mtree_store_range, inside a range (grows)", 100000, ts.ns_per(100000));

		stopwatch te;
		for (u32 i = 0; i < 100000; i++)
			mtree_erase(&mt, keys[i]);
		report(m.name, "mtree_erase, random index", 100000, te.ns_per(100000));

		if (m.flags & MT_TRACK_GAPS) {
			stopwatch tg;
			for (u32 i = 0; i < 100000; i++) {
				MA_STATE(mas, &mt, 0, 0);
				EXPECT_EQ(0, mas_empty_area(&mas, keys[i], U32_MAX - 1, 1 + i % 64));
			}
			report(m.name, "mas_empty_area", 100000, tg.ns_per(100000));
		}

		host::rcu_flush();	// the nodes the writes above replaced
		stopwatch td;
		mtree_destroy(&mt);
		host::rcu_flush();
		report(m.name, "mtree_destroy + grace period (per range)", nranges, td.ns_per(nranges));

		// A bulk load of the same ranges into a fresh tree.
		mt_init_flags(&mt, m.flags & ~MT_RCU);
		stopwatch tb;
		MA_STATE(b, &mt, 0, 0);
		ASSERT_EQ(0, mas_expected_entries(&b, nranges));
		for (u32 i = 0; i < nranges; i++) {
			b.index = i * 16;
			b.last = i * 16 + 9;
			mas_store(&b, val(i));
		}
		mas_destroy(&b);
		report(m.name, "bulk load (mas_expected_entries + mas_store)", nranges, tb.ns_per(nranges));
		EXPECT_EQ("", mtcheck::check(&mt, false));
		mtree_destroy(&mt);
	}
}

} // namespace
