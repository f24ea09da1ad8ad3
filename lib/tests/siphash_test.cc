#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <omvek/siphash.h>

namespace {

// Published SipHash-2-4 vectors: key 00 01 .. 0f, message 00 01 .. (n-1)
// for n = 0 .. 17.
const uint64_t sip_vectors[] = {
	0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL, 0x85676696d7fb7e2dULL,
	0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL, 0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL,
	0x93f5f5799a932462ULL, 0x9e0082df0ba9e4b0ULL, 0x7a5dbbc594ddb9f3ULL, 0xf4b32f46226bada7ULL,
	0x751e8fbc860ee5fbULL, 0x14ea5627c0843d90ULL, 0xf723ca908e7af2eeULL, 0xa129ca6149be45e5ULL,
	0x3f2acc7f57c29bdbULL, 0x699ae9f52cbe4794ULL,
};

siphash_key test_key()
{
	siphash_key k;
	uint8_t bytes[16];
	for (int i = 0; i < 16; i++)
		bytes[i] = i;
	memcpy(&k, bytes, 16);
	return k;
}

hsiphash_key test_hkey()
{
	hsiphash_key k;
	uint8_t bytes[8];
	for (int i = 0; i < 8; i++)
		bytes[i] = i;
	memcpy(&k, bytes, 8);
	return k;
}

// HalfSipHash-1-3 written from the published description, byte by byte,
// independently of the library's word-oriented code.
uint32_t ref_hsiphash13(const uint8_t *in, size_t len, const uint8_t key[8])
{
	auto rotl = [](uint32_t x, int b) { return (x << b) | (x >> (32 - b)); };
	uint32_t k0 = key[0] | key[1] << 8 | key[2] << 16 | (uint32_t)key[3] << 24;
	uint32_t k1 = key[4] | key[5] << 8 | key[6] << 16 | (uint32_t)key[7] << 24;
	uint32_t v[4] = {0, 0, 0x6c796765, 0x74656462};
	v[3] ^= k1;
	v[2] ^= k0;
	v[1] ^= k1;
	v[0] ^= k0;
	auto round = [&] {
		v[0] += v[1]; v[1] = rotl(v[1], 5); v[1] ^= v[0]; v[0] = rotl(v[0], 16);
		v[2] += v[3]; v[3] = rotl(v[3], 8); v[3] ^= v[2];
		v[0] += v[3]; v[3] = rotl(v[3], 7); v[3] ^= v[0];
		v[2] += v[1]; v[1] = rotl(v[1], 13); v[1] ^= v[2]; v[2] = rotl(v[2], 16);
	};
	std::vector<uint8_t> msg(in, in + len);
	size_t full = len / 4 * 4;
	for (size_t i = 0; i < full; i += 4) {
		uint32_t m = msg[i] | msg[i + 1] << 8 | msg[i + 2] << 16 | (uint32_t)msg[i + 3] << 24;
		v[3] ^= m;
		round();
		v[0] ^= m;
	}
	uint32_t b = (uint32_t)len << 24;
	for (size_t i = full; i < len; i++)
		b |= (uint32_t)msg[i] << (8 * (i - full));
	v[3] ^= b;
	round();
	v[0] ^= b;
	v[2] ^= 0xff;
	round();
	round();
	round();
	return v[1] ^ v[3];
}

TEST(SipHash, PublishedVectors)
{
	siphash_key k = test_key();
	uint8_t msg[64];
	for (int i = 0; i < 64; i++)
		msg[i] = i;
	for (size_t n = 0; n < std::size(sip_vectors); n++)
		EXPECT_EQ(__siphash_unaligned(msg, n, &k), sip_vectors[n]) << "length " << n;
}

TEST(SipHash, UnalignedInputGivesTheSameHash)
{
	siphash_key k = test_key();
	alignas(8) uint8_t buf[80];
	for (int i = 0; i < 64; i++)
		buf[i] = i;
	for (int off = 1; off < 8; off++) {
		memmove(buf + off, buf + off - 1, 64);
		for (size_t n = 0; n < std::size(sip_vectors); n++)
			EXPECT_EQ(__siphash_unaligned(buf + off, n, &k), sip_vectors[n]) << off << " " << n;
	}
}

TEST(SipHash, WordFormsEqualTheByteForm)
{
	std::mt19937_64 rng(7);
	for (int iter = 0; iter < 200; iter++) {
		siphash_key k = {{rng(), rng()}};
		uint64_t w[4] = {rng(), rng(), rng(), rng()};
		uint8_t bytes[32];
		memcpy(bytes, w, 32); // the host is little-endian, like the kernel
		EXPECT_EQ(siphash_1u64(w[0], &k), __siphash_unaligned(bytes, 8, &k));
		EXPECT_EQ(siphash_2u64(w[0], w[1], &k), __siphash_unaligned(bytes, 16, &k));
		EXPECT_EQ(siphash_3u64(w[0], w[1], w[2], &k), __siphash_unaligned(bytes, 24, &k));
		EXPECT_EQ(siphash_4u64(w[0], w[1], w[2], w[3], &k), __siphash_unaligned(bytes, 32, &k));
		uint32_t h[3];
		memcpy(h, bytes, 12);
		EXPECT_EQ(siphash_1u32(h[0], &k), __siphash_unaligned(bytes, 4, &k));
		EXPECT_EQ(siphash_3u32(h[0], h[1], h[2], &k), __siphash_unaligned(bytes, 12, &k));
	}
}

TEST(HalfSipHash, AgreesWithReferenceOnEveryLength)
{
	hsiphash_key k = test_hkey();
	uint8_t key[8];
	memcpy(key, &k, 8);
	uint8_t msg[70];
	for (int i = 0; i < 70; i++)
		msg[i] = (uint8_t)(i * 37 + 11);
	for (size_t n = 0; n <= 64; n++) {
		EXPECT_EQ(__hsiphash_unaligned(msg, n, &k), ref_hsiphash13(msg, n, key)) << n;
		EXPECT_EQ(__hsiphash_unaligned(msg + 1, n, &k), ref_hsiphash13(msg + 1, n, key)) << n;
	}
}

TEST(HalfSipHash, WordFormsEqualTheByteForm)
{
	std::mt19937 rng(3);
	for (int iter = 0; iter < 200; iter++) {
		hsiphash_key k = {{rng(), rng()}};
		uint32_t w[4] = {rng(), rng(), rng(), rng()};
		uint8_t bytes[16];
		memcpy(bytes, w, 16);
		EXPECT_EQ(hsiphash_1u32(w[0], &k), __hsiphash_unaligned(bytes, 4, &k));
		EXPECT_EQ(hsiphash_2u32(w[0], w[1], &k), __hsiphash_unaligned(bytes, 8, &k));
		EXPECT_EQ(hsiphash_3u32(w[0], w[1], w[2], &k), __hsiphash_unaligned(bytes, 12, &k));
		EXPECT_EQ(hsiphash_4u32(w[0], w[1], w[2], w[3], &k), __hsiphash_unaligned(bytes, 16, &k));
	}
}

TEST(HalfSipHash, KeyChangesTheHash)
{
	hsiphash_key a = {{1, 2}}, b = {{1, 3}};
	EXPECT_NE(hsiphash_1u32(42, &a), hsiphash_1u32(42, &b));
	siphash_key c = {{1, 2}}, d = {{1, 3}};
	EXPECT_NE(siphash_1u32(42, &c), siphash_1u32(42, &d));
}

} // namespace
