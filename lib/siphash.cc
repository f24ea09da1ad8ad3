// SipHash-2-4 (64-bit state words, 64-bit result) and HalfSipHash-1-3
// (32-bit state words, 32-bit result). The word-count forms are unrolled so
// that hash tables can hash a few words without building a byte buffer.
#include <omvek/siphash.h>
#include <omvek/compiler.h>

namespace {

constexpr u64 rol64(u64 w, unsigned int s) { return (w << s) | (w >> (64 - s)); }
constexpr u32 rol32(u32 w, unsigned int s) { return (w << s) | (w >> (32 - s)); }

// x86 loads unaligned words directly; the byte copy compiles to one load.
inline u64 load_le64(const u8 *p)
{
	u64 v;
	__builtin_memcpy(&v, p, sizeof(v));
	return v;
}

inline u32 load_le32(const u8 *p)
{
	u32 v;
	__builtin_memcpy(&v, p, sizeof(v));
	return v;
}

struct sip_state {
	u64 v0, v1, v2, v3;

	explicit sip_state(const siphash_key *key)
		: v0(0x736f6d6570736575ULL ^ key->key[0]), v1(0x646f72616e646f6dULL ^ key->key[1]),
		  v2(0x6c7967656e657261ULL ^ key->key[0]), v3(0x7465646279746573ULL ^ key->key[1])
	{
	}

	__always_inline void round()
	{
		v0 += v1;
		v1 = rol64(v1, 13);
		v1 ^= v0;
		v0 = rol64(v0, 32);
		v2 += v3;
		v3 = rol64(v3, 16);
		v3 ^= v2;
		v0 += v3;
		v3 = rol64(v3, 21);
		v3 ^= v0;
		v2 += v1;
		v1 = rol64(v1, 17);
		v1 ^= v2;
		v2 = rol64(v2, 32);
	}

	// Two compression rounds per 8-byte word.
	__always_inline void word(u64 m)
	{
		v3 ^= m;
		round();
		round();
		v0 ^= m;
	}

	// The final block carries the length in its top byte; four finalisation
	// rounds follow.
	__always_inline u64 finish(u64 b)
	{
		word(b);
		v2 ^= 0xff;
		round();
		round();
		round();
		round();
		return (v0 ^ v1) ^ (v2 ^ v3);
	}
};

struct hsip_state {
	u32 v0, v1, v2, v3;

	explicit hsip_state(const hsiphash_key *key)
		: v0(key->key[0]), v1(key->key[1]), v2(0x6c796765U ^ key->key[0]),
		  v3(0x74656462U ^ key->key[1])
	{
	}

	__always_inline void round()
	{
		v0 += v1;
		v1 = rol32(v1, 5);
		v1 ^= v0;
		v0 = rol32(v0, 16);
		v2 += v3;
		v3 = rol32(v3, 8);
		v3 ^= v2;
		v0 += v3;
		v3 = rol32(v3, 7);
		v3 ^= v0;
		v2 += v1;
		v1 = rol32(v1, 13);
		v1 ^= v2;
		v2 = rol32(v2, 16);
	}

	// One compression round per 4-byte word.
	__always_inline void word(u32 m)
	{
		v3 ^= m;
		round();
		v0 ^= m;
	}

	__always_inline u32 finish(u32 b)
	{
		word(b);
		v2 ^= 0xff;
		round();
		round();
		round();
		return v1 ^ v3;
	}
};

} // namespace

// Hashes len bytes at any alignment; 0 bytes is a valid input.
u64 __siphash_unaligned(const void *data, size_t len, const siphash_key *key)
{
	const u8 *p = (const u8 *)data;
	const u8 *end = p + (len - (len % sizeof(u64)));
	const size_t left = len & (sizeof(u64) - 1);
	u64 b = ((u64)len) << 56;
	sip_state s(key);

	for (; p != end; p += sizeof(u64))
		s.word(load_le64(p));
	// The 0 to 7 trailing bytes fill the final block from its low end.
	for (size_t i = 0; i < left; i++)
		b |= (u64)p[i] << (8 * i);
	return s.finish(b);
}

// Fixed-width SipHash forms: the same value as __siphash_unaligned of the
// words' little-endian bytes.
u64 siphash_1u64(u64 first, const siphash_key *key)
{
	sip_state s(key);
	s.word(first);
	return s.finish(8ULL << 56);
}

u64 siphash_2u64(u64 first, u64 second, const siphash_key *key)
{
	sip_state s(key);
	s.word(first);
	s.word(second);
	return s.finish(16ULL << 56);
}

u64 siphash_3u64(u64 first, u64 second, u64 third, const siphash_key *key)
{
	sip_state s(key);
	s.word(first);
	s.word(second);
	s.word(third);
	return s.finish(24ULL << 56);
}

u64 siphash_4u64(u64 first, u64 second, u64 third, u64 fourth, const siphash_key *key)
{
	sip_state s(key);
	s.word(first);
	s.word(second);
	s.word(third);
	s.word(fourth);
	return s.finish(32ULL << 56);
}

u64 siphash_1u32(u32 first, const siphash_key *key)
{
	sip_state s(key);
	return s.finish((4ULL << 56) | first);
}

u64 siphash_3u32(u32 first, u32 second, u32 third, const siphash_key *key)
{
	sip_state s(key);
	s.word((u64)second << 32 | first);
	return s.finish((12ULL << 56) | third);
}

// HalfSipHash-1-3 over len bytes at any alignment.
u32 __hsiphash_unaligned(const void *data, size_t len, const hsiphash_key *key)
{
	const u8 *p = (const u8 *)data;
	const u8 *end = p + (len - (len % sizeof(u32)));
	const size_t left = len & (sizeof(u32) - 1);
	u32 b = ((u32)len) << 24;
	hsip_state s(key);

	for (; p != end; p += sizeof(u32))
		s.word(load_le32(p));
	for (size_t i = 0; i < left; i++)
		b |= (u32)p[i] << (8 * i);
	return s.finish(b);
}

// Fixed-width HalfSipHash forms: the same value as __hsiphash_unaligned of
// the words' little-endian bytes.
u32 hsiphash_1u32(u32 first, const hsiphash_key *key)
{
	hsip_state s(key);
	s.word(first);
	return s.finish(4U << 24);
}

u32 hsiphash_2u32(u32 first, u32 second, const hsiphash_key *key)
{
	hsip_state s(key);
	s.word(first);
	s.word(second);
	return s.finish(8U << 24);
}

u32 hsiphash_3u32(u32 first, u32 second, u32 third, const hsiphash_key *key)
{
	hsip_state s(key);
	s.word(first);
	s.word(second);
	s.word(third);
	return s.finish(12U << 24);
}

u32 hsiphash_4u32(u32 first, u32 second, u32 third, u32 fourth, const hsiphash_key *key)
{
	hsip_state s(key);
	s.word(first);
	s.word(second);
	s.word(third);
	s.word(fourth);
	return s.finish(16U << 24);
}
