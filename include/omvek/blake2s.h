// BLAKE2s, plain and keyed, with digests of 1 to 32 bytes.
#pragma once

#include <omvek/types.h>

constexpr unsigned int BLAKE2S_BLOCK_SIZE = 64;
constexpr unsigned int BLAKE2S_HASH_SIZE = 32;
constexpr unsigned int BLAKE2S_KEY_SIZE = 32;

struct blake2s_state {
	u32 h[8];	// chaining words
	u32 t[2];	// bytes hashed so far, 64-bit
	u32 f[2];	// finalisation flags
	u8 buf[BLAKE2S_BLOCK_SIZE];
	unsigned int buflen;
	unsigned int outlen;
};
static_assert(sizeof(blake2s_state) == 8 * 4 + 4 * 4 + 64 + 8);

// Starts an unkeyed hash of outlen bytes (1 to 32).
void blake2s_init(blake2s_state *state, size_t outlen);
// Starts a keyed hash: the key (1 to 32 bytes) fills the first block.
void blake2s_init_key(blake2s_state *state, size_t outlen, const void *key, size_t keylen);
// Absorbs data; a length of 0 changes nothing.
void blake2s_update(blake2s_state *state, const u8 *in, size_t inlen);
// Writes the digest (outlen bytes) and wipes the state, which must be
// started again before reuse.
void blake2s_final(blake2s_state *state, u8 *out);

// One-shot keyed or unkeyed (keylen 0) hash.
void blake2s(u8 *out, const u8 *in, const u8 *key, size_t outlen, size_t inlen, size_t keylen);
