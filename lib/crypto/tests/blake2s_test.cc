#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <omvek/blake2s.h>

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

// Messages 00 01 02 ... of each length; keys 00 01 02 ... of each length.
// Lengths around the 64-byte block catch a last block compressed too early
// or flagged wrongly.
struct vector {
	size_t msglen, keylen, outlen;
	const char *digest;
} const vectors[] = {
	{0, 0, 32, "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9"},
	{1, 0, 32, "e34d74dbaf4ff4c6abd871cc220451d2ea2648846c7757fbaac82fe51ad64bea"},
	{63, 0, 32, "e57cb79487dd57902432b250733813bd96a84efce59f650fac26e6696aefafc3"},
	{64, 0, 32, "56f34e8b96557e90c1f24b52d0c89d51086acf1b00f634cf1dde9233b8eaaa3e"},
	{65, 0, 32, "1b53ee94aaf34e4b159d48de352c7f0661d0a40edff95a0b1639b4090e974472"},
	{128, 0, 32, "1fa877de67259d19863a2a34bcc6962a2b25fcbf5cbecd7ede8f1fa36688a796"},
	{1000, 0, 32, "b5f9d7799111edafc9326fbf667be98140b5e20ce5e151793c59125bf654ac18"},
	{0, 32, 32, "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"},
	{1, 32, 32, "40d15fee7c328830166ac3f918650f807e7e01e177258cdc0a39b11f598066f1"},
	{64, 32, 32, "8975b0577fd35566d750b362b0897a26c399136df07bababbde6203ff2954ed4"},
	{129, 32, 32, "46a73a8dd3e70f59d3942c01df599def783c9da82fd83222cd662b53dce7dbdf"},
	{3, 5, 16, "6733ad6f8ce743e84d39bf4199183a6f"},
	{65, 5, 16, "f5c304953302dcb3ba2b81704f183bd3"},
};

TEST(Blake2s, PublishedDigests)
{
	uint8_t msg[1000], key[32], out[32];
	for (size_t i = 0; i < sizeof(msg); i++)
		msg[i] = (uint8_t)i;
	for (size_t i = 0; i < sizeof(key); i++)
		key[i] = (uint8_t)i;
	for (const auto &v : vectors) {
		blake2s(out, msg, key, v.outlen, v.msglen, v.keylen);
		EXPECT_EQ(hex(out, v.outlen), v.digest) << "message " << v.msglen << " key " << v.keylen;
	}
	// The RFC's "abc" example.
	blake2s(out, (const uint8_t *)"abc", nullptr, 32, 3, 0);
	EXPECT_EQ(hex(out, 32), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

// Feeding the same bytes in pieces of any size gives the one-shot digest,
// empty updates included.
TEST(Blake2s, PiecewiseUpdatesMatchOneShot)
{
	uint8_t msg[1000], key[32], whole[32], pieces[32];
	for (size_t i = 0; i < sizeof(msg); i++)
		msg[i] = (uint8_t)(i * 7 + 3);
	for (size_t i = 0; i < sizeof(key); i++)
		key[i] = (uint8_t)(i + 100);
	for (size_t keylen : {0u, 32u}) {
		blake2s(whole, msg, key, 32, sizeof(msg), keylen);
		for (size_t step : {1u, 31u, 63u, 64u, 65u, 200u}) {
			blake2s_state st;
			if (keylen)
				blake2s_init_key(&st, 32, key, keylen);
			else
				blake2s_init(&st, 32);
			for (size_t off = 0; off < sizeof(msg); off += step) {
				blake2s_update(&st, msg + off, std::min(step, sizeof(msg) - off));
				blake2s_update(&st, msg, 0);
			}
			blake2s_final(&st, pieces);
			EXPECT_EQ(hex(pieces, 32), hex(whole, 32)) << "step " << step << " key " << keylen;
		}
	}
}

TEST(Blake2s, FinalWipesTheState)
{
	blake2s_state st, zero;
	memset(&zero, 0, sizeof(zero));
	uint8_t out[32];
	blake2s_init(&st, 32);
	blake2s_update(&st, (const uint8_t *)"secret", 6);
	blake2s_final(&st, out);
	EXPECT_EQ(memcmp(&st, &zero, sizeof(st)), 0);
}

} // namespace
