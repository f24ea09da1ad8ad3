#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include <omvek/crc16.h>
#include <omvek/crc32.h>

namespace {

// Bit-at-a-time models, the definition the tables must agree with.
uint32_t model_reflected(uint32_t crc, const uint8_t *p, size_t len, uint32_t poly)
{
	for (size_t i = 0; i < len; i++) {
		crc ^= p[i];
		for (int b = 0; b < 8; b++)
			crc = (crc & 1) ? (crc >> 1) ^ poly : crc >> 1;
	}
	return crc;
}

uint32_t model_be(uint32_t crc, const uint8_t *p, size_t len)
{
	for (size_t i = 0; i < len; i++) {
		crc ^= (uint32_t)p[i] << 24;
		for (int b = 0; b < 8; b++)
			crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
	}
	return crc;
}

const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

} // namespace

TEST(crc, published_check_values)
{
	EXPECT_EQ(0xCBF43926u, ~crc32_le(~0u, check, sizeof(check)));
	EXPECT_EQ(0xE3069283u, ~__crc32c_le(~0u, check, sizeof(check)));
	EXPECT_EQ(0xFC891918u, ~crc32_be(~0u, check, sizeof(check)));
	EXPECT_EQ(0xBB3D, crc16(0, check, sizeof(check)));
	// CRC-32/MPEG-2 is the non-inverted big-endian form.
	EXPECT_EQ(0x0376E6E7u, crc32_be(~0u, check, sizeof(check)));
	// CRC-16/MODBUS starts from all ones.
	EXPECT_EQ(0x4B37, crc16(0xffff, check, sizeof(check)));
}

TEST(crc, tables_agree_with_bitwise_models_at_every_alignment_and_length)
{
	std::mt19937 rng(20261216);
	std::vector<uint8_t> buf(4096 + 16);
	for (auto &b : buf)
		b = (uint8_t)rng();

	// Every length 0..64 at every alignment 0..7, then random long runs.
	struct run {
		size_t off, len;
		uint32_t seed;
	};
	std::vector<run> runs;
	for (size_t off = 0; off < 8; off++)
		for (size_t len = 0; len <= 64; len++)
			runs.push_back({off, len, (uint32_t)rng()});
	for (int i = 0; i < 200; i++)
		runs.push_back({rng() % 16, rng() % 4096, (uint32_t)rng()});

	for (const run &r : runs) {
		const uint8_t *p = buf.data() + r.off;
		ASSERT_EQ(model_reflected(r.seed, p, r.len, 0xedb88320u), crc32_le(r.seed, p, r.len))
			<< r.off << "+" << r.len;
		ASSERT_EQ(model_reflected(r.seed, p, r.len, 0x82f63b78u), __crc32c_le(r.seed, p, r.len))
			<< r.off << "+" << r.len;
		ASSERT_EQ(model_be(r.seed, p, r.len), crc32_be(r.seed, p, r.len)) << r.off << "+" << r.len;
		ASSERT_EQ((uint16_t)model_reflected(r.seed & 0xffff, p, r.len, 0xa001),
			  crc16(r.seed & 0xffff, p, r.len))
			<< r.off << "+" << r.len;
	}
}

TEST(crc, running_value_continues_across_pieces)
{
	std::vector<uint8_t> data(1000);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (uint8_t)(i * 7 + 3);
	for (size_t cut : {0u, 1u, 3u, 8u, 13u, 500u, 999u, 1000u}) {
		uint32_t whole = crc32_be(~0u, data.data(), data.size());
		uint32_t split = crc32_be(crc32_be(~0u, data.data(), cut), data.data() + cut, data.size() - cut);
		EXPECT_EQ(whole, split) << cut;
	}
}

TEST(crc, shift_combines_concatenated_pieces)
{
	std::mt19937 rng(7);
	std::vector<uint8_t> data(3000);
	for (auto &b : data)
		b = (uint8_t)rng();
	for (size_t la : {0u, 1u, 5u, 64u, 1000u})
		for (size_t lb : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 255u, 1024u, 1999u}) {
			const uint8_t *a = data.data(), *b = data.data() + la;
			uint32_t ca = crc32_le(0, a, la), cb = crc32_le(0, b, lb);
			EXPECT_EQ(crc32_le(0, a, la + lb), crc32_le_shift(ca, lb) ^ cb) << la << " " << lb;
			EXPECT_EQ(crc32_le(0, a, la + lb), crc32_le_combine(ca, cb, lb));
			uint32_t cca = __crc32c_le(0, a, la), ccb = __crc32c_le(0, b, lb);
			EXPECT_EQ(__crc32c_le(0, a, la + lb), __crc32c_le_shift(cca, lb) ^ ccb)
				<< la << " " << lb;
		}
	// Shifting over zero bytes is the same as running over zero bytes.
	std::vector<uint8_t> zeros(777, 0);
	EXPECT_EQ(crc32_le(0x12345678, zeros.data(), zeros.size()), crc32_le_shift(0x12345678, zeros.size()));
}
