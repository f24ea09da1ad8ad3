// The ChaCha block function in portable code.
#include <omvek/chacha.h>
#include <omvek/string.h>

namespace {

constexpr u32 rol32(u32 v, unsigned int s)
{
	return (v << s) | (v >> (32 - s));
}

constexpr void quarter_round(u32 *x, int a, int b, int c, int d)
{
	x[a] += x[b]; x[d] = rol32(x[d] ^ x[a], 16);
	x[c] += x[d]; x[b] = rol32(x[b] ^ x[c], 12);
	x[a] += x[b]; x[d] = rol32(x[d] ^ x[a], 8);
	x[c] += x[d]; x[b] = rol32(x[b] ^ x[c], 7);
}

void put_le32(u8 *p, u32 v)
{
	p[0] = (u8)v;
	p[1] = (u8)(v >> 8);
	p[2] = (u8)(v >> 16);
	p[3] = (u8)(v >> 24);
}

} // namespace

void chacha_init_consts_key(u32 state[CHACHA_STATE_WORDS], const u32 key[8])
{
	state[0] = CHACHA_CONSTANT_EXPA;
	state[1] = CHACHA_CONSTANT_ND_3;
	state[2] = CHACHA_CONSTANT_2_BY;
	state[3] = CHACHA_CONSTANT_TE_K;
	for (int i = 0; i < 8; i++)
		state[4 + i] = key[i];
	for (int i = 12; i < 16; i++)
		state[i] = 0;
}

void chacha_block_generic(u32 state[CHACHA_STATE_WORDS], u8 out[CHACHA_BLOCK_SIZE], int nrounds)
{
	u32 x[CHACHA_STATE_WORDS];

	for (unsigned int i = 0; i < CHACHA_STATE_WORDS; i++)
		x[i] = state[i];
	for (int i = 0; i < nrounds; i += 2) {
		// A column round, then a diagonal round.
		quarter_round(x, 0, 4, 8, 12);
		quarter_round(x, 1, 5, 9, 13);
		quarter_round(x, 2, 6, 10, 14);
		quarter_round(x, 3, 7, 11, 15);
		quarter_round(x, 0, 5, 10, 15);
		quarter_round(x, 1, 6, 11, 12);
		quarter_round(x, 2, 7, 8, 13);
		quarter_round(x, 3, 4, 9, 14);
	}
	for (unsigned int i = 0; i < CHACHA_STATE_WORDS; i++)
		put_le32(out + 4 * i, x[i] + state[i]);
	// The permuted words are key material: leave none on the stack.
	memzero_explicit(x, sizeof(x));
	state[12]++;
}
