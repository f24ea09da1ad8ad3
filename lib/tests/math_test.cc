#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>

#include <omvek/bitops.h>
#include <omvek/math.h>
#include <omvek/math64.h>
#include <omvek/rational.h>
#include <omvek/reciprocal_div.h>

#include "host_support.h"

TEST(math, signed_division_truncates)
{
	struct {
		s64 dividend;
		s32 divisor;
		s64 quot;
		s32 rem;
	} cases[] = {
		{-7, 2, -3, -1},
		{7, -2, -3, 1},
		{-7, -2, 3, -1},
		{7, 2, 3, 1},
		{INT64_MIN, 1, INT64_MIN, 0},
		{INT64_MIN, INT32_MIN, 4294967296LL, 0},
		{INT64_MAX, INT32_MAX, 4294967298LL, 1},
	};
	for (auto &t : cases) {
		s32 rem;
		EXPECT_EQ(t.quot, div_s64_rem(t.dividend, t.divisor, &rem)) << t.dividend << "/" << t.divisor;
		EXPECT_EQ(t.rem, rem) << t.dividend << "/" << t.divisor;
	}
	EXPECT_EQ(-2, div64_s64(-9, 4));
	EXPECT_EQ(2, div64_s64(-9, -4));
	EXPECT_EQ(-3, div64_s64(10, -3));
}

TEST(math, unsigned_64_bit_division_matches_hardware_model)
{
	EXPECT_EQ(4294967295ULL, div64_u64(~0ULL, (1ULL << 32) + 1));
	std::mt19937_64 rng(3);
	for (int i = 0; i < 20000; i++) {
		u64 a = rng() >> (rng() % 64), b = rng() >> (rng() % 64);
		if (!b)
			b = 1;
		u64 rem;
		ASSERT_EQ(a / b, div64_u64_rem(a, b, &rem)) << a << " " << b;
		ASSERT_EQ(a % b, rem);
		u32 b32 = (u32)b ? (u32)b : 1, r32;
		ASSERT_EQ(a / b32, div_u64_rem(a, b32, &r32));
		ASSERT_EQ(a % b32, r32);
		u64 n = a;
		ASSERT_EQ(a % b32, do_div(n, b32));
		ASSERT_EQ(a / b32, n);
	}
	u64 rem;
	EXPECT_EQ(3u, iter_div_u64_rem(3500000123ULL, 1000000000u, &rem));
	EXPECT_EQ(500000123u, rem);
	EXPECT_EQ(0u, iter_div_u64_rem(5, 7, &rem));
	EXPECT_EQ(5u, rem);
}

TEST(math, mul_div_without_overflow)
{
	EXPECT_EQ(1ULL << 40, mul_u64_u64_div_u64(1ULL << 40, 1ULL << 40, 1ULL << 40));
	EXPECT_EQ(7u, mul_u64_u64_div_u64(3, 5, 2));
	EXPECT_EQ(0u, mul_u64_u64_div_u64(0, ~0ULL, 3));
	// Exact where the product fits or c divides b.
	EXPECT_EQ(~0ULL / 3 * 2, mul_u64_u64_div_u64(~0ULL / 3, 6, 3));
	EXPECT_EQ(1000000007ULL * 3, mul_u64_u64_div_u64(1000000007ULL, 3ULL << 40, 1ULL << 40));
	// Exact whenever the bit lengths of a and b add up to at most 64.
	std::mt19937_64 rng(5);
	for (int i = 0; i < 2000; i++) {
		u64 a = rng() >> (rng() % 64), b = rng() >> (rng() % 64), c = (rng() >> (rng() % 64)) | 1;
		if (fls64(a) + fls64(b) > 64)
			continue;
		ASSERT_EQ(a * b / c, mul_u64_u64_div_u64(a, b, c)) << a << " " << b << " " << c;
	}
	// Products beyond 64 bits: exact when c divides b, else precision drops
	// with the shifted operands.
	EXPECT_EQ(3000000000000000000ULL,
		  mul_u64_u64_div_u64(1000000000000000000ULL, 3000000000000000000ULL, 1000000000000000000ULL));
	u64 approx = mul_u64_u64_div_u64((1ULL << 40) + 1, (1ULL << 40) + 1, 1ULL << 41);
	EXPECT_NEAR((double)((1ULL << 39) + 1), (double)approx, 2.0);
}

TEST(math, gcd_lcm_pow)
{
	struct {
		unsigned long a, b, gcd, lcm;
	} cases[] = {
		{12, 18, 6, 36}, {0, 5, 5, 0}, {5, 0, 5, 0}, {0, 0, 0, 0},   {1, 1, 1, 1},
		{4, 6, 2, 12},	 {64, 48, 16, 192}, {17, 13, 1, 221}, {0x80000000UL, 0x40000000UL, 0x40000000UL, 0x80000000UL},
	};
	for (auto &t : cases) {
		EXPECT_EQ(t.gcd, gcd(t.a, t.b)) << t.a << " " << t.b;
		EXPECT_EQ(t.lcm, lcm(t.a, t.b)) << t.a << " " << t.b;
	}
	std::mt19937 rng(8);
	for (int i = 0; i < 5000; i++) {
		unsigned long a = rng() >> (rng() % 32), b = rng() >> (rng() % 32);
		unsigned long x = a, y = b;
		while (y) {
			unsigned long t = x % y;
			x = y;
			y = t;
		}
		ASSERT_EQ(x, gcd(a, b)) << a << " " << b;
	}
	EXPECT_EQ(7u, lcm_not_zero(0, 7));
	EXPECT_EQ(7u, lcm_not_zero(7, 0));
	EXPECT_EQ(12u, lcm_not_zero(4, 6));

	EXPECT_EQ(1u, int_pow(3, 0));
	EXPECT_EQ(0u, int_pow(2, 64));
	EXPECT_EQ(1ULL << 63, int_pow(2, 63));
	EXPECT_EQ(3486784401ULL, int_pow(3, 20));
	EXPECT_EQ(0u, int_pow(0, 5));
}

TEST(math, square_roots)
{
	struct {
		unsigned long x, r;
	} cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {15, 3}, {16, 4}, {4294967295UL, 65535}, {4294836225UL, 65535}, {4294836224UL, 65534}};
	for (auto &t : cases)
		EXPECT_EQ(t.r, int_sqrt(t.x)) << t.x;
	EXPECT_EQ(1u << 31, int_sqrt64(1ULL << 62));
	EXPECT_EQ(4294967295u, int_sqrt64(~0ULL));
	EXPECT_EQ(65536u, int_sqrt64(1ULL << 32));
	std::mt19937_64 rng(2);
	for (int i = 0; i < 5000; i++) {
		u64 x = rng() >> (rng() % 64);
		u64 r = int_sqrt64(x);
		ASSERT_LE(r * r, x) << x;
		ASSERT_GT((r + 1) * (r + 1), x) << x; // r + 1 <= 2^32: the square wraps only for x within 2^33 of 2^64
	}
}

TEST(math, fixed_point_logarithms)
{
	EXPECT_EQ(0u, intlog2(1));
	EXPECT_EQ(16777216u, intlog2(2));
	EXPECT_EQ(31u << 24, intlog2(0x80000000u));
	host::clear_warnings();
	EXPECT_EQ(0u, intlog2(0));
	EXPECT_EQ(0u, intlog10(0));
	EXPECT_EQ(2u, host::warnings());
	EXPECT_NEAR(16777216.0, (double)intlog10(10), 16.0);
	for (u32 v : {3u, 5u, 7u, 100u, 255u, 1000u, 65535u, 123456789u, 0xffffffffu}) {
		EXPECT_NEAR(std::log2((double)v) * 16777216.0, (double)intlog2(v), 256.0) << v;
		EXPECT_NEAR(std::log10((double)v) * 16777216.0, (double)intlog10(v), 256.0) << v;
	}
}

TEST(math, reciprocal_division)
{
	struct reciprocal_value r1 = reciprocal_value(1);
	EXPECT_EQ(1u, r1.m);
	EXPECT_EQ(0, r1.sh1);
	EXPECT_EQ(0, r1.sh2);
	EXPECT_EQ(12345u, reciprocal_divide(12345, r1));
	struct reciprocal_value r3 = reciprocal_value(3);
	EXPECT_EQ(1, r3.sh1);
	EXPECT_EQ(1, r3.sh2);

	std::mt19937 rng(6);
	for (u32 d : {1u, 2u, 3u, 7u, 10u, 1000u, 65537u, 0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu}) {
		struct reciprocal_value r = reciprocal_value(d);
		for (int i = 0; i < 300; i++) {
			u32 a = rng();
			ASSERT_EQ(a / d, reciprocal_divide(a, r)) << a << " / " << d;
		}
		ASSERT_EQ(0xffffffffu / d, reciprocal_divide(0xffffffffu, r));
	}

	struct reciprocal_value_adv a = reciprocal_value_adv(3, 32);
	EXPECT_EQ(2, a.exp);
	// The multiplier approximates 2^(32 + sh) / d from above.
	u64 m = a.is_wide_m ? (1ULL << 32) | a.m : a.m;
	EXPECT_NEAR((double)(1ULL << (32 + a.sh)) / 3.0, (double)m, 1.0);
	host::clear_warnings();
	host::clear_log();
	reciprocal_value_adv(0x80000001u, 32);
	EXPECT_EQ(1u, host::warnings());
	EXPECT_NE(std::string::npos,
		  host::log().find("ceil(log2(0x80000001)) == 32, reciprocal_value_adv doesn't support such divisor"))
		<< host::log();
}

TEST(math, rational_approximation)
{
	struct {
		unsigned long n, d, maxn, maxd, bn, bd;
	} cases[] = {
		{314159265, 100000000, 255, 255, 245, 78},
		{1, 3, 100, 100, 1, 3},
		{6, 4, 100, 100, 3, 2},
		{1, 100000, 100, 100, 0, 1},
		{100000, 1, 100, 100, 100, 1},
		{0, 5, 10, 10, 0, 1},
		{314159265, 100000000, 15, 15, 13, 4}, // 22/7 is beyond the limits
		{314159265, 100000000, 30, 30, 22, 7},
	};
	for (auto &t : cases) {
		unsigned long bn = 0, bd = 0;
		rational_best_approximation(t.n, t.d, t.maxn, t.maxd, &bn, &bd);
		EXPECT_EQ(t.bn, bn) << t.n << "/" << t.d;
		EXPECT_EQ(t.bd, bd) << t.n << "/" << t.d;
	}
}
