#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>

#include <omvek/prandom.h>
#include <omvek/random.h>

namespace {

// Bytes the random pool hands out next; the seeding test scripts them.
std::deque<uint8_t> pool_bytes;

// L'Ecuyer's published LFSR113 step, written out component by component.
uint32_t lfsr113(uint32_t z[4])
{
	uint32_t b;
	b = ((z[0] << 6) ^ z[0]) >> 13;
	z[0] = ((z[0] & 4294967294U) << 18) ^ b;
	b = ((z[1] << 2) ^ z[1]) >> 27;
	z[1] = ((z[1] & 4294967288U) << 2) ^ b;
	b = ((z[2] << 13) ^ z[2]) >> 21;
	z[2] = ((z[2] & 4294967280U) << 7) ^ b;
	b = ((z[3] << 3) ^ z[3]) >> 12;
	z[3] = ((z[3] & 4294967168U) << 13) ^ b;
	return z[0] ^ z[1] ^ z[2] ^ z[3];
}

TEST(Prandom, MatchesPublishedGeneratorAndIsDeterministic)
{
	const uint32_t seeds[][4] = {
		{987654321, 987654321, 987654321, 987654321},
		{2, 8, 16, 128},
		{0xffffffff, 0xfffffff8, 0x80000000, 0x12345678},
	};
	for (auto &s : seeds) {
		rnd_state_record a = {s[0], s[1], s[2], s[3]}, b = a;
		uint32_t z[4] = {s[0], s[1], s[2], s[3]};
		for (int i = 0; i < 1000; i++) {
			uint32_t v = prandom_u32_state(&a);
			ASSERT_EQ(v, lfsr113(z)) << "step " << i;
			ASSERT_EQ(v, prandom_u32_state(&b));
		}
		EXPECT_EQ(a.s1, z[0]);
		EXPECT_EQ(a.s4, z[3]);
	}
}

TEST(Prandom, BytesAreWholeValuesLittleEndianThenLowBytes)
{
	struct {
		size_t count;
		int values_used;
	} cases[] = {{0, 0}, {1, 1}, {3, 1}, {4, 1}, {5, 2}, {8, 2}, {11, 3}};
	for (auto &c : cases) {
		rnd_state_record st = {11, 22, 33, 444}, ref = st;
		uint32_t v[3] = {};
		for (int i = 0; i < c.values_used; i++)
			v[i] = prandom_u32_state(&ref);
		uint8_t out[16], want[16];
		memset(out, 0xee, sizeof(out));
		memset(want, 0xee, sizeof(want));
		memcpy(want, v, c.count);
		prandom_bytes_state(&st, out, c.count);
		EXPECT_EQ(0, memcmp(out, want, sizeof(out))) << "count " << c.count;
		// The state advanced by exactly the values consumed.
		EXPECT_EQ(prandom_u32_state(&st), prandom_u32_state(&ref)) << "count " << c.count;
	}
}

TEST(Prandom, SeedingRaisesSmallWordsAndWarmsUp)
{
	const uint32_t words[4] = {1, 7, 15, 127};
	pool_bytes.assign((const uint8_t *)words, (const uint8_t *)words + 16);
	rnd_state_record st;
	prandom_seed_full_state(&st);
	EXPECT_TRUE(pool_bytes.empty());

	// Each word below its minimum was raised by that minimum, then ten
	// outputs were discarded.
	rnd_state_record want = {3, 15, 31, 255};
	for (int i = 0; i < 10; i++)
		prandom_u32_state(&want);
	EXPECT_EQ(st.s1, want.s1);
	EXPECT_EQ(st.s2, want.s2);
	EXPECT_EQ(st.s3, want.s3);
	EXPECT_EQ(st.s4, want.s4);

	// Words at their minimum stay as they are.
	const uint32_t big[4] = {2, 8, 16, 128};
	pool_bytes.assign((const uint8_t *)big, (const uint8_t *)big + 16);
	prandom_seed_full_state(&st);
	rnd_state_record same = {2, 8, 16, 128};
	for (int i = 0; i < 10; i++)
		prandom_u32_state(&same);
	EXPECT_EQ(st.s1, same.s1);
	EXPECT_EQ(st.s4, same.s4);
}

} // namespace

void get_random_bytes(void *buf, size_t len)
{
	uint8_t *p = (uint8_t *)buf;
	for (size_t i = 0; i < len; i++) {
		if (pool_bytes.empty()) {
			p[i] = 0x5a;
			continue;
		}
		p[i] = pool_bytes.front();
		pool_bytes.pop_front();
	}
}
