// SipHash-2-4 and HalfSipHash-1-3: keyed hashes for tables and identifiers
// that must not be predictable without the key (hashed pointers among them).
// Every fixed-width form gives the same value as the byte-string form on the
// same little-endian bytes.
#pragma once

#include <omvek/types.h>

struct siphash_key {
	u64 key[2];
};
static_assert(sizeof(siphash_key) == 16);

// On a 32-bit kernel the half variant keeps two 32-bit key words.
struct hsiphash_key {
	u32 key[2];
};
static_assert(sizeof(hsiphash_key) == 8);

u64 __siphash_unaligned(const void *data, size_t len, const siphash_key *key);
u64 siphash_1u64(u64 a, const siphash_key *key);
u64 siphash_2u64(u64 a, u64 b, const siphash_key *key);
u64 siphash_3u64(u64 a, u64 b, u64 c, const siphash_key *key);
u64 siphash_4u64(u64 a, u64 b, u64 c, u64 d, const siphash_key *key);
u64 siphash_1u32(u32 a, const siphash_key *key);
u64 siphash_3u32(u32 a, u32 b, u32 c, const siphash_key *key);

u32 __hsiphash_unaligned(const void *data, size_t len, const hsiphash_key *key);
u32 hsiphash_1u32(u32 a, const hsiphash_key *key);
u32 hsiphash_2u32(u32 a, u32 b, const hsiphash_key *key);
u32 hsiphash_3u32(u32 a, u32 b, u32 c, const hsiphash_key *key);
u32 hsiphash_4u32(u32 a, u32 b, u32 c, u32 d, const hsiphash_key *key);

static inline u64 siphash(const void *data, size_t len, const siphash_key *key)
{
	return __siphash_unaligned(data, len, key);
}

static inline u32 hsiphash(const void *data, size_t len, const hsiphash_key *key)
{
	return __hsiphash_unaligned(data, len, key);
}
