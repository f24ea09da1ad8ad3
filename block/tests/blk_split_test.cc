#include <gtest/gtest.h>

#include <omvek/blk-split.h>

namespace {

TEST(blk_split, discard_cut_lands_on_the_grid)
{
	struct {
		u64 start;
		unsigned int nr, max, granularity, alignment, split;
	} cases[] = {
		{3, 10000, 4096, 4096, 0, 4093},	// the next part starts at 4096
		{4096, 5907, 4096, 4096, 0, 4096},	// already aligned
		{3, 4096, 4096, 4096, 0, 0},		// fits
		{0, 100, 0, 4096, 0, 0},		// no limit: no cut
		{3, 10000, 4100, 4096, 0, 4093},	// the limit is rounded down to the grid first
		{5, 10000, 4096, 4096, 1024, 4093},	// the grid is offset by 2 sectors
		{0, 100, 10, 0, 0, 10},			// no granularity: sector grid
	};
	for (auto &c : cases)
		EXPECT_EQ(blk_discard_split_at(c.start, c.nr, c.max, c.granularity, c.alignment, 512), c.split)
			<< "start " << c.start << " max " << c.max << " alignment " << c.alignment;
	// A size limit above what a bio can hold is cut to whole logical blocks.
	EXPECT_EQ(blk_discard_split_at(0, 0xffffffffu, 0xffffffffu, 0, 0, 4096), 0x7ffff8u);
}

TEST(blk_split, max_io_respects_chunks_and_physical_blocks)
{
	struct {
		u64 sector;
		unsigned int max, chunk, pbs, lbs, want;
	} cases[] = {
		{0, 256, 0, 512, 512, 256},
		{100, 256, 128, 512, 512, 28},		// up to the chunk boundary at 128
		{127, 256, 128, 512, 512, 1},
		{3, 255, 0, 4096, 512, 253},		// ends on a 4 KiB boundary
		{0, 255, 0, 4096, 4096, 248},
		{7, 4, 0, 4096, 512, 1},		// up to the next 4 KiB boundary
		{1, 4, 0, 4096, 512, 4},		// no boundary within reach: as asked
		{0, 300, 96, 512, 512, 96},		// a chunk that is not a power of two
	};
	for (auto &c : cases)
		EXPECT_EQ(blk_max_io_sectors(c.sector, c.max, c.chunk, c.pbs, c.lbs), c.want) << "sector " << c.sector;
}

TEST(blk_split, fair_share_of_tags)
{
	EXPECT_EQ(blk_mq_fair_share(64, 3), 22u);
	EXPECT_EQ(blk_mq_fair_share(8, 5), 4u);
	EXPECT_EQ(blk_mq_fair_share(16, 10), 4u);
	EXPECT_EQ(blk_mq_fair_share(32, 2), 16u);
	EXPECT_EQ(blk_mq_fair_share(32, 1), 32u);
}

} // namespace
