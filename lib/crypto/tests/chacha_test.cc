#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <omvek/chacha.h>

namespace {

std::string hex(const uint8_t *p, size_t n)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; i++) {
		s += digits[p[i] >> 4];
		s += digits[p[i] & 15];
	}
	return s;
}

struct vector {
	const char *name;
	uint32_t key[8];
	uint32_t words12to15[4];
	const char *block;
} const vectors[] = {
	// The RFC 7539 block-function example: key 00 01 .. 1f, counter 1,
	// nonce 00 00 00 09 00 00 00 4a 00 00 00 00.
	{"rfc block example",
	 {0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c},
	 {1, 0x09000000, 0x4a000000, 0},
	 "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
	 "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"},
	// The RFC's first two key-stream vectors: all-zero key and nonce,
	// counters 0 and 1.
	{"zero key, counter 0", {}, {0, 0, 0, 0},
	 "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
	 "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
	{"zero key, counter 1", {}, {1, 0, 0, 0},
	 "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
	 "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"},
};

TEST(Chacha, PublishedBlocks)
{
	for (const auto &v : vectors) {
		uint32_t state[CHACHA_STATE_WORDS];
		uint8_t out[CHACHA_BLOCK_SIZE];
		chacha_init_consts_key(state, v.key);
		memcpy(state + 12, v.words12to15, sizeof(v.words12to15));
		chacha_block_generic(state, out, 20);
		EXPECT_EQ(hex(out, sizeof(out)), v.block) << v.name;
		EXPECT_EQ(state[12], v.words12to15[0] + 1) << v.name;
	}
}

// Word 12 wraps without touching word 13: callers with a 64-bit counter
// carry themselves, and a carry here would be counted twice.
TEST(Chacha, CounterWrapsWithoutCarry)
{
	uint32_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8}, state[CHACHA_STATE_WORDS];
	uint8_t out[CHACHA_BLOCK_SIZE];
	chacha_init_consts_key(state, key);
	state[12] = 0xffffffff;
	state[13] = 5;
	chacha_block_generic(state, out, 20);
	EXPECT_EQ(state[12], 0u);
	EXPECT_EQ(state[13], 5u);
	EXPECT_EQ(memcmp(state + 4, key, sizeof(key)), 0);
}

} // namespace
