// BLAKE2s in portable code.
#include <omvek/blake2s.h>
#include <omvek/string.h>

namespace {

constexpr u32 blake2s_iv[8] = {
	0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
	0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

constexpr u8 blake2s_sigma[10][16] = {
	{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
	{14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
	{11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
	{7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
	{9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
	{2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
	{12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
	{13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
	{6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
	{10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

constexpr u32 ror32(u32 v, unsigned int s)
{
	return (v >> s) | (v << (32 - s));
}

u32 get_le32(const u8 *p)
{
	return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

void increment_counter(blake2s_state *state, u32 inc)
{
	state->t[0] += inc;
	state->t[1] += (state->t[0] < inc);
}

// Compresses nblocks whole blocks, counting inc bytes for each.
void blake2s_compress(blake2s_state *state, const u8 *block, size_t nblocks, u32 inc)
{
	u32 m[16], v[16];

	while (nblocks--) {
		increment_counter(state, inc);
		for (int i = 0; i < 16; i++)
			m[i] = get_le32(block + 4 * i);
		for (int i = 0; i < 8; i++)
			v[i] = state->h[i];
		v[8] = blake2s_iv[0];
		v[9] = blake2s_iv[1];
		v[10] = blake2s_iv[2];
		v[11] = blake2s_iv[3];
		v[12] = blake2s_iv[4] ^ state->t[0];
		v[13] = blake2s_iv[5] ^ state->t[1];
		v[14] = blake2s_iv[6] ^ state->f[0];
		v[15] = blake2s_iv[7] ^ state->f[1];

		auto g = [&](int r, int i, int a, int b, int c, int d) {
			v[a] = v[a] + v[b] + m[blake2s_sigma[r][2 * i]];
			v[d] = ror32(v[d] ^ v[a], 16);
			v[c] = v[c] + v[d];
			v[b] = ror32(v[b] ^ v[c], 12);
			v[a] = v[a] + v[b] + m[blake2s_sigma[r][2 * i + 1]];
			v[d] = ror32(v[d] ^ v[a], 8);
			v[c] = v[c] + v[d];
			v[b] = ror32(v[b] ^ v[c], 7);
		};
		for (int r = 0; r < 10; r++) {
			g(r, 0, 0, 4, 8, 12);
			g(r, 1, 1, 5, 9, 13);
			g(r, 2, 2, 6, 10, 14);
			g(r, 3, 3, 7, 11, 15);
			g(r, 4, 0, 5, 10, 15);
			g(r, 5, 1, 6, 11, 12);
			g(r, 6, 2, 7, 8, 13);
			g(r, 7, 3, 4, 9, 14);
		}
		for (int i = 0; i < 8; i++)
			state->h[i] ^= v[i] ^ v[i + 8];
		block += BLAKE2S_BLOCK_SIZE;
	}
	memzero_explicit(m, sizeof(m));
	memzero_explicit(v, sizeof(v));
}

void blake2s_init_param(blake2s_state *state, u32 param)
{
	memset(state, 0, sizeof(*state));
	for (int i = 0; i < 8; i++)
		state->h[i] = blake2s_iv[i];
	state->h[0] ^= param;
}

} // namespace

void blake2s_init(blake2s_state *state, size_t outlen)
{
	blake2s_init_param(state, 0x01010000 | (u32)outlen);
	state->outlen = (unsigned int)outlen;
}

void blake2s_init_key(blake2s_state *state, size_t outlen, const void *key, size_t keylen)
{
	blake2s_init_param(state, 0x01010000 | (u32)keylen << 8 | (u32)outlen);
	state->outlen = (unsigned int)outlen;
	memcpy(state->buf, key, keylen);
	state->buflen = BLAKE2S_BLOCK_SIZE;
}

void blake2s_update(blake2s_state *state, const u8 *in, size_t inlen)
{
	const size_t fill = BLAKE2S_BLOCK_SIZE - state->buflen;

	if (!inlen)
		return;
	// The last block is held back until final, which must flag it; so a
	// full buffer is compressed only once more data follows.
	if (inlen > fill) {
		memcpy(state->buf + state->buflen, in, fill);
		blake2s_compress(state, state->buf, 1, BLAKE2S_BLOCK_SIZE);
		state->buflen = 0;
		in += fill;
		inlen -= fill;
	}
	if (inlen > BLAKE2S_BLOCK_SIZE) {
		const size_t nblocks = (inlen + BLAKE2S_BLOCK_SIZE - 1) / BLAKE2S_BLOCK_SIZE - 1;
		blake2s_compress(state, in, nblocks, BLAKE2S_BLOCK_SIZE);
		in += BLAKE2S_BLOCK_SIZE * nblocks;
		inlen -= BLAKE2S_BLOCK_SIZE * nblocks;
	}
	memcpy(state->buf + state->buflen, in, inlen);
	state->buflen += (unsigned int)inlen;
}

void blake2s_final(blake2s_state *state, u8 *out)
{
	u8 digest[BLAKE2S_HASH_SIZE];

	state->f[0] = 0xffffffff;
	memset(state->buf + state->buflen, 0, BLAKE2S_BLOCK_SIZE - state->buflen);
	blake2s_compress(state, state->buf, 1, state->buflen);
	for (int i = 0; i < 8; i++)
		for (int j = 0; j < 4; j++)
			digest[4 * i + j] = (u8)(state->h[i] >> (8 * j));
	memcpy(out, digest, state->outlen);
	memzero_explicit(digest, sizeof(digest));
	memzero_explicit(state, sizeof(*state));
}

void blake2s(u8 *out, const u8 *in, const u8 *key, size_t outlen, size_t inlen, size_t keylen)
{
	blake2s_state state;

	if (keylen)
		blake2s_init_key(&state, outlen, key, keylen);
	else
		blake2s_init(&state, outlen);
	blake2s_update(&state, in, inlen);
	blake2s_final(&state, out);
}
