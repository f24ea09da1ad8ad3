#include <gtest/gtest.h>

#include <string>

#include "host_work.h"
#include <omvek/errno.h>
#include <omvek/uuid.h>

namespace {

const char *text = "00112233-4455-6677-8899-aabbccddeeff";

TEST(uuid, parse_both_orders)
{
	uuid_value u;
	guid_value g;
	ASSERT_EQ(uuid_parse(text, &u), 0);
	ASSERT_EQ(guid_parse(text, &g), 0);
	const u8 ub[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
			   0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
	const u8 gb[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
			   0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
	EXPECT_EQ(memcmp(u.b, ub, 16), 0);
	EXPECT_EQ(memcmp(g.b, gb, 16), 0);

	uuid_value upper;
	ASSERT_EQ(uuid_parse("00112233-4455-6677-8899-AABBCCDDEEFF", &upper), 0);
	EXPECT_TRUE(uuid_equal(&u, &upper));
	// Only the first 36 characters count.
	EXPECT_TRUE(uuid_is_valid("00112233-4455-6677-8899-aabbccddeeffXYZ"));
}

TEST(uuid, invalid_text_is_rejected_without_overreading)
{
	// Every single-character corruption of the 36 positions fails.
	for (int pos = 0; pos < 36; pos++) {
		bool dash = pos == 8 || pos == 13 || pos == 18 || pos == 23;
		for (char bad : {'g', 'x', ' ', '\0', '-', '0'}) {
			if (dash ? bad == '-' : bad == '0')
				continue; // still valid there
			std::string s = text;
			s[pos] = bad;
			uuid_value u{};
			guid_value g{};
			EXPECT_FALSE(uuid_is_valid(s.c_str())) << pos << " '" << bad << "'";
			EXPECT_EQ(uuid_parse(s.c_str(), &u), -EINVAL) << pos;
			EXPECT_EQ(guid_parse(s.c_str(), &g), -EINVAL) << pos;
			EXPECT_TRUE(uuid_is_null(&u)) << "output written on failure";
		}
	}
	// A short string fails at its NUL; it must sit at the end of a buffer
	// so that reading past it would be caught by a checker.
	std::string shortie(text, 20);
	EXPECT_FALSE(uuid_is_valid(shortie.c_str()));
	EXPECT_FALSE(uuid_is_valid(""));
}

TEST(uuid, generated_version_and_variant)
{
	host::seed_random(77);
	bool differ = false;
	uuid_value prev{};
	for (int i = 0; i < 200; i++) {
		uuid_value u;
		guid_value g;
		uuid_gen(&u);
		guid_gen(&g);
		EXPECT_EQ(u.b[6] >> 4, 0x4);
		EXPECT_EQ(u.b[8] >> 6, 0x2);
		EXPECT_EQ(g.b[7] >> 4, 0x4);
		EXPECT_EQ(g.b[8] >> 6, 0x2);
		if (!uuid_equal(&u, &prev))
			differ = true;
		prev = u;
	}
	EXPECT_TRUE(differ);
}

} // namespace
