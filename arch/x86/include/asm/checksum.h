// The Internet checksum (ones'-complement sum of 16-bit words) kept as a
// 32-bit partial sum while data is added, folded to 16 bits at the end.
#pragma once

#include <omvek/types.h>

typedef u32 __wsum;
typedef u16 __sum16;

// sum plus the buffer's 16-bit words with end-around carry; the buffer may
// start at any address.
__wsum csum_partial(const void *buff, int len, __wsum sum);
// Copies len bytes and returns their partial sum started from 0xffffffff,
// so a successful result is never 0; 0 means a load or store faulted and
// the copy is incomplete (assembly).
extern "C" __wsum csum_partial_copy_generic(const void *src, void *dst, int len);

// Folds a 32-bit partial sum to the final 16-bit checksum (complemented).
static inline __sum16 csum_fold(__wsum sum)
{
	u32 s = (sum & 0xffff) + (sum >> 16);
	s = (s & 0xffff) + (s >> 16);
	return (__sum16)~s;
}

// Ones'-complement addition of two partial sums.
static inline __wsum csum_add(__wsum csum, __wsum addend)
{
	u32 res = csum + addend;
	return res + (res < addend);
}

static inline __wsum csum_sub(__wsum csum, __wsum addend)
{
	return csum_add(csum, ~addend);
}
