// Host tests of the device-number map: the narrowest range holding a number
// answers, buckets shared by majors 255 apart keep their ranges apart, a
// range over more than 255 majors fills every bucket once, a refusing lock
// or an empty probe leaves only narrower ranges to try, and unmapping restores
// the wider answer.
#include <gtest/gtest.h>
#include <vector>

#include "drivers/base/map.cc"

namespace {

DEFINE_MUTEX(map_lock);

// Each probe answers with its data pointer unless told to answer nothing;
// every call is recorded.
struct probe_log {
	std::vector<std::pair<u32, int>> calls;
};
probe_log log_;
bool empty_answer;

void *answer(u32 dev, int *index, void *data)
{
	log_.calls.push_back({dev, *index});
	return empty_answer ? nullptr : data;
}

// The base entry serves every number nobody claims.
void *base_answer(u32 dev, int *index, void *)
{
	log_.calls.push_back({dev, *index});
	return (void *)&map_lock;
}

int refuse(u32, void *) { return -1; }

char a, b, c;

struct map_fixture : ::testing::Test {
	kobj_domain *map = nullptr;
	void SetUp() override
	{
		log_ = {};
		empty_answer = false;
		map = kobj_map_init(base_answer, &map_lock);
		ASSERT_NE(map, nullptr);
	}
};

TEST_F(map_fixture, NarrowestRangeAnswersWithItsIndex)
{
	ASSERT_EQ(kobj_map(map, MKDEV(10, 0), 256, nullptr, answer, nullptr, &a), 0);
	ASSERT_EQ(kobj_map(map, MKDEV(10, 5), 1, nullptr, answer, nullptr, &b), 0);
	struct {
		u32 dev;
		void *want;
		int index;
	} cases[] = {
		{MKDEV(10, 5), &b, 0},
		{MKDEV(10, 6), &a, 6},
		{MKDEV(10, 255), &a, 255},
		{MKDEV(10, 256), &map_lock, (int)(MKDEV(10, 256) - 1)},	// only the base holds it
		{MKDEV(11, 0), &map_lock, (int)(MKDEV(11, 0) - 1)},
	};
	for (auto &c : cases) {
		int index = -1;
		EXPECT_EQ(kobj_lookup(map, c.dev, &index), c.want) << std::hex << c.dev;
		EXPECT_EQ(index, c.index);
	}
	// Removing the narrow range gives the number back to the wide one.
	kobj_unmap(map, MKDEV(10, 5), 1);
	int index;
	EXPECT_EQ(kobj_lookup(map, MKDEV(10, 5), &index), &a);
	EXPECT_EQ(index, 5);
}

TEST_F(map_fixture, MajorsSharingABucketStayApart)
{
	ASSERT_EQ(kobj_map(map, MKDEV(260, 0), 1, nullptr, answer, nullptr, &a), 0);
	ASSERT_EQ(kobj_map(map, MKDEV(5, 0), 4, nullptr, answer, nullptr, &b), 0);
	int index;
	EXPECT_EQ(kobj_lookup(map, MKDEV(5, 0), &index), &b);
	EXPECT_EQ(kobj_lookup(map, MKDEV(260, 0), &index), &a);
	EXPECT_EQ(index, 0);
	EXPECT_EQ(kobj_lookup(map, MKDEV(260, 1), &index), &map_lock);
}

TEST_F(map_fixture, WideRangeFillsEveryBucketOnce)
{
	ASSERT_EQ(kobj_map(map, MKDEV(1, 0), (unsigned long)MKDEV(300, 0), nullptr, answer, nullptr, &c), 0);
	int index;
	for (unsigned int major : {1u, 2u, 200u, 254u, 255u, 256u})
		EXPECT_EQ(kobj_lookup(map, MKDEV(major, 3), &index), &c) << major;
	// Each bucket holds one entry of the range before the base entry.
	for (int i = 0; i < 255; i++) {
		ASSERT_NE(map->probes[i], nullptr);
		EXPECT_EQ(map->probes[i]->data, &c) << i;
		EXPECT_EQ(map->probes[i]->next->get, base_answer) << i;
	}
	kobj_unmap(map, MKDEV(1, 0), (unsigned long)MKDEV(300, 0));
	for (int i = 0; i < 255; i++)
		EXPECT_EQ(map->probes[i]->get, base_answer) << i;
}

TEST_F(map_fixture, EmptyOrRefusedAnswersOnlyTryNarrowerRanges)
{
	ASSERT_EQ(kobj_map(map, MKDEV(7, 0), 1, nullptr, answer, nullptr, &b), 0);
	empty_answer = true;
	int index;
	// The exact entry answers nothing; the base entry is wider and not tried.
	EXPECT_EQ(kobj_lookup(map, MKDEV(7, 0), &index), nullptr);
	ASSERT_EQ(log_.calls.size(), 1u);
	empty_answer = false;
	// A refusing lock skips its entry without a probe call, and the wider
	// base entry is past the narrowest range seen: nothing answers.
	log_ = {};
	ASSERT_EQ(kobj_map(map, MKDEV(8, 0), 1, nullptr, answer, refuse, &a), 0);
	EXPECT_EQ(kobj_lookup(map, MKDEV(8, 0), &index), nullptr);
	EXPECT_TRUE(log_.calls.empty());
	// Of two equal ranges the later registration comes first.
	ASSERT_EQ(kobj_map(map, MKDEV(9, 0), 2, nullptr, answer, nullptr, &a), 0);
	ASSERT_EQ(kobj_map(map, MKDEV(9, 0), 2, nullptr, answer, nullptr, &b), 0);
	EXPECT_EQ(kobj_lookup(map, MKDEV(9, 1), &index), &b);
}

} // namespace
