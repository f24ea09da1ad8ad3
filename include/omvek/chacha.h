// The ChaCha stream cipher's block function: 16 words of state (four
// constant words, eight key words, a block counter and a nonce) turned into
// 64 bytes of key stream.
#pragma once

#include <omvek/types.h>

constexpr unsigned int CHACHA_KEY_SIZE = 32;
constexpr unsigned int CHACHA_BLOCK_SIZE = 64;
constexpr unsigned int CHACHA_STATE_WORDS = 16;

// "expand 32-byte k" as little-endian words.
constexpr u32 CHACHA_CONSTANT_EXPA = 0x61707865;
constexpr u32 CHACHA_CONSTANT_ND_3 = 0x3320646e;
constexpr u32 CHACHA_CONSTANT_2_BY = 0x79622d32;
constexpr u32 CHACHA_CONSTANT_TE_K = 0x6b206574;

// Sets the constant words and the key; the counter and nonce words are zero.
void chacha_init_consts_key(u32 state[CHACHA_STATE_WORDS], const u32 key[8]);

// Computes one block of `nrounds` (an even count) rounds into out as the
// state plus the permuted state, little-endian, then adds 1 to word 12. The
// increment does not carry into word 13: a caller that needs a 64-bit
// counter carries itself.
void chacha_block_generic(u32 state[CHACHA_STATE_WORDS], u8 out[CHACHA_BLOCK_SIZE], int nrounds);
