// Bucket choice of the timer wheel against a plain model: the level is the
// one whose distance range holds expires - clk, the bucket expiry the first
// multiple of the level's granularity strictly after the expiry, and the
// index that multiple's position on the level.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include <omvek/timer.h>

namespace {

struct model_slot {
	unsigned int level;
	uint32_t bucket_expiry;
	unsigned int idx;
};

model_slot model(uint32_t expires, uint32_t clk)
{
	static const uint32_t level_start[] = {0, 63, 504, 4032, 32256, 258048, 2064384, 16515072};
	uint32_t delta = expires - clk;
	if ((int32_t)delta < 0)
		return {0, clk, clk % 64};
	if (delta >= 0x7e00000) {
		expires = clk + 0x7c00000;
		delta = 0x7c00000;
	}
	unsigned int level = 7;
	while (delta < level_start[level])
		level--;
	uint32_t gran = 1u << (3 * level);
	uint32_t b = (expires / gran + 1) * gran;
	return {level, b, level * 64 + (b / gran) % 64};
}

TEST(timer_wheel, bucket_choice_matches_the_model)
{
	std::mt19937 rng(0x71e);
	for (int i = 0; i < 500000; i++) {
		uint32_t clk = rng();
		// Distances spread over every level, the cut-off and the past.
		uint32_t delta = rng() >> (rng() % 32);
		if (i % 16 == 0)
			delta = -delta;
		uint32_t expires = clk + delta;
		wheel_slot s = calc_wheel_index(expires, clk);
		model_slot m = model(expires, clk);
		ASSERT_EQ(m.idx, s.idx) << "clk " << clk << " delta " << delta;
		ASSERT_EQ(m.bucket_expiry, (uint32_t)s.bucket_expiry) << "clk " << clk << " delta " << delta;
	}
}

// Never early, at most one granularity late, and within reach of the level:
// the bucket comes round before the level's clock wraps.
TEST(timer_wheel, bucket_is_late_by_at_most_one_granularity)
{
	std::mt19937 rng(0x3a7);
	for (int i = 0; i < 300000; i++) {
		uint32_t clk = rng();
		uint32_t delta = rng() % 0x7e00000u >> (rng() % 28);
		wheel_slot s = calc_wheel_index(clk + delta, clk);
		unsigned int level = s.idx / 64;
		uint32_t gran = 1u << (3 * level);
		uint32_t late = (uint32_t)s.bucket_expiry - (clk + delta);
		ASSERT_GE(late, 1u);
		ASSERT_LE(late, gran);
		ASSERT_LE((uint32_t)s.bucket_expiry - clk, 64u * gran);
	}
}

} // namespace
