// Scatterlist tables: chained allocation and release, counting, and tables
// built from page arrays with merging of consecutive frames.
#include <gtest/gtest.h>

#include <vector>

#include "host_pages.h"
#include "host_support.h"

#include <omvek/errno.h>
#include <omvek/mm.h>
#include <omvek/scatterlist.h>

namespace {

struct alloc_case {
	unsigned int nents;
	std::vector<unsigned int> blocks; // data entries per block
};

TEST(Scatterlist, ChainedTablesByEntryCount)
{
	const alloc_case cases[] = {
		{1, {1}}, {170, {170}}, {171, {169, 2}}, {400, {169, 169, 62}},
	};
	for (auto &c : cases) {
		long objs = host::live_objects(), pages = host::live_pages();
		sg_table t;
		ASSERT_EQ(sg_alloc_table(&t, c.nents, GFP_KERNEL), 0);
		EXPECT_EQ(t.entries, c.nents);
		EXPECT_EQ(t.mapped_entries, c.nents);
		EXPECT_EQ(sg_nents(t.first), (int)c.nents);
		// Walk the blocks: each ends in a link except the last.
		scatterlist *blk = t.first;
		for (size_t b = 0; b < c.blocks.size(); b++) {
			unsigned int n = c.blocks[b];
			if (b + 1 < c.blocks.size()) {
				ASSERT_TRUE(sg_is_chain(&blk[n])) << c.nents;
				blk = sg_chain_ptr(&blk[n]);
			} else {
				EXPECT_TRUE(sg_is_last(&blk[n - 1])) << c.nents;
			}
		}
		EXPECT_EQ(sg_last(t.first, c.nents), &blk[c.blocks.back() - 1]);
		sg_free_table(&t);
		EXPECT_EQ(t.first, nullptr);
		EXPECT_EQ(host::live_objects(), objs) << c.nents;
		EXPECT_EQ(host::live_pages(), pages) << c.nents;
	}
	sg_table t;
	EXPECT_EQ(sg_alloc_table(&t, 0, GFP_KERNEL), -EINVAL);
}

TEST(Scatterlist, FailedAllocationFreesWhatWasBuilt)
{
	for (long fail = 0; fail < 3; fail++) {
		long objs = host::live_objects(), pages = host::live_pages();
		host::fail_page_alloc_after(fail);
		sg_table t;
		EXPECT_EQ(sg_alloc_table(&t, 600, GFP_KERNEL), -ENOMEM);
		host::reset_page_stats();
		EXPECT_EQ(host::live_objects(), objs);
		EXPECT_EQ(host::live_pages(), pages);
	}
}

TEST(Scatterlist, EntriesForLength)
{
	scatterlist sg[2];
	sg_init_table(sg, 2);
	sg[0].length = 100;
	sg[1].length = 200;
	EXPECT_EQ(sg_nents_for_len(sg, 0), 0);
	EXPECT_EQ(sg_nents_for_len(sg, 100), 1);
	EXPECT_EQ(sg_nents_for_len(sg, 101), 2);
	EXPECT_EQ(sg_nents_for_len(sg, 301), -EINVAL);
	EXPECT_EQ(sg_nents_for_len(nullptr, 1), -EINVAL);
	EXPECT_EQ(sg_nents(nullptr), 0);
}

struct frames {
	page records[32] = {};
	frames() { mem_map = records; }
	~frames() { mem_map = nullptr; }
	std::vector<page *> of(std::initializer_list<int> pfns)
	{
		std::vector<page *> v;
		for (int p : pfns)
			v.push_back(&records[p]);
		return v;
	}
};

TEST(Scatterlist, TableFromPagesMergesConsecutiveFrames)
{
	frames f;
	auto pages = f.of({10, 11, 12, 20});
	sg_table t;
	ASSERT_EQ(sg_alloc_table_from_pages_segment(&t, pages.data(), 4, 0, 4 * 4096, 8192, GFP_KERNEL), 0);
	ASSERT_EQ(t.entries, 3u);
	struct { int pfn; unsigned int len; } want[] = {{10, 8192}, {12, 4096}, {20, 4096}};
	scatterlist *sg = t.first;
	for (auto &w : want) {
		ASSERT_NE(sg, nullptr);
		EXPECT_EQ(sg_page(sg), &f.records[w.pfn]);
		EXPECT_EQ(sg->length, w.len);
		sg = sg_next(sg);
	}
	EXPECT_EQ(sg, nullptr);
	sg_free_table(&t);
	EXPECT_EQ(sg_alloc_table_from_pages_segment(&t, pages.data(), 4, 0, 4 * 4096, 4095, GFP_KERNEL),
		  -EINVAL);
}

TEST(Scatterlist, AppendingFollowingFramesGrowsTheLastEntry)
{
	frames f;
	long objs = host::live_objects();
	sg_append_table a = {};
	auto first = f.of({3, 4});
	ASSERT_EQ(sg_alloc_append_table_from_pages(&a, first.data(), 2, 100, 2 * 4096 - 100, 1u << 20, 1,
						   GFP_KERNEL), 0);
	EXPECT_EQ(a.sgt.entries, 1u);
	EXPECT_EQ(a.last_filled->length, 2u * 4096 - 100);
	auto more = f.of({5, 9});
	EXPECT_EQ(sg_alloc_append_table_from_pages(&a, more.data(), 2, 7, 4096, 1u << 20, 0, GFP_KERNEL),
		  -EINVAL) << "an offset when appending";
	ASSERT_EQ(sg_alloc_append_table_from_pages(&a, more.data(), 2, 0, 2 * 4096, 1u << 20, 0, GFP_KERNEL),
		  0);
	EXPECT_EQ(a.sgt.entries, 2u);
	EXPECT_EQ(a.sgt.first->length, 3u * 4096 - 100);
	scatterlist *second = sg_next(a.sgt.first);
	ASSERT_NE(second, nullptr);
	EXPECT_EQ(sg_page(second), &f.records[9]);
	EXPECT_TRUE(sg_is_last(second));
	sg_free_append_table(&a);
	EXPECT_EQ(host::live_objects(), objs);
}

} // namespace
