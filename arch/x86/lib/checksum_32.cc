// The Internet checksum over plain kernel memory.
#include <asm/checksum.h>
#include <omvek/bitops.h>

namespace {

inline u32 add32(u32 a, u32 b)
{
	u32 r = a + b;
	return r + (r < b);
}

inline u32 fold64(u64 acc)
{
	acc = (acc & 0xffffffff) + (acc >> 32);
	acc = (acc & 0xffffffff) + (acc >> 32);
	return (u32)acc;
}

// Sum of n aligned double words, unrolled 32 at a time and entered part-way
// for the remainder; the 64-bit accumulator plays the part of the carry chain
// and is folded once at the end.
u64 sum_dwords(const u32 *w, size_t n, u64 acc)
{
	if (!n)
		return acc;
	size_t iterations = (n + 31) / 32;
	w -= (32 - n % 32) % 32;
#define S(i) case 32 - (i): acc += w[i]; [[fallthrough]];
	switch (n % 32 ? n % 32 : 32) {
		for (;;) {
			S(0) S(1) S(2) S(3) S(4) S(5) S(6) S(7)
			S(8) S(9) S(10) S(11) S(12) S(13) S(14) S(15)
			S(16) S(17) S(18) S(19) S(20) S(21) S(22) S(23)
			S(24) S(25) S(26) S(27) S(28) S(29) S(30)
			case 1: acc += w[31];
			w += 32;
			if (--iterations == 0)
				return acc;
		}
	}
#undef S
	return acc;
}

} // namespace

// Adds the buffer's little-endian 16-bit words to sum with end-around carry.
// A buffer at an odd address is summed with its bytes in swapped roles and
// the sum rotated by 8 before and after, which restores them.
__wsum csum_partial(const void *buff, int len, __wsum sum)
{
	const u8 *p = (const u8 *)buff;
	bool odd = (unsigned long)p & 1;

	if (len < 0)
		len = 0;
	if (odd) {
		if (len) {
			sum = add32(sum, *p);
			p++;
			len--;
		}
		sum = rol32(sum, 8);
	}
	if (((unsigned long)p & 2) && len) {
		if (len >= 2) {
			sum = add32(sum, *(const u16 *)p);
			p += 2;
			len -= 2;
		} else {
			sum = add32(sum, *p);
			p++;
			len--;
		}
	}

	const u32 *w = (const u32 *)p;
	sum = fold64(sum_dwords(w, len / 4, sum));

	if (len & 3) {
		// The aligned word holding the tail never crosses a page, so
		// reading its bytes past the end is safe.
		u32 tail = w[len / 4] & ((1u << (8 * (len & 3))) - 1);
		sum = add32(sum, tail);
	}

	if (odd)
		sum = rol32(sum, 8);
	return sum;
}
