// The dentry name hash, a 32-bit word at a time.
//
// A word load may run up to 3 bytes past the end of a name, but never into
// a page that the name does not touch: near the end of a page the load is
// made so that every byte it reads lies in a page the name occupies, and the
// bytes it may not read come back as zero. The hashes are those of a plain
// little-endian word load.
#include <omvek/dcache.h>
#include <omvek/kernel.h>
#include <omvek/bitops.h>

namespace {

constexpr u32 golden_ratio_32 = 0x61C88647;

// Bytes 0..3 of the page holding p, from p on, are readable when p's offset
// leaves room for a whole word.
inline bool word_fits_page(const unsigned char *p)
{
	return ((unsigned long)p & (PAGE_SIZE - 1)) <= PAGE_SIZE - 4;
}

inline u32 load_word(const unsigned char *p)
{
	u32 w;
	__builtin_memcpy(&w, p, 4);
	return w;
}

// The low n (1..3) bytes at p, the rest zero; reads only bytes in the pages
// of p and p + n - 1.
inline u32 load_partial(const unsigned char *p, unsigned int n)
{
	if (word_fits_page(p))
		return load_word(p) & ((1U << (8 * n)) - 1);
	// p is in the last 3 bytes of its page, so the word ending at the
	// last byte starts inside that page.
	return load_word(p + n - 4) >> (8 * (4 - n));
}

// The word at p for a NUL-terminated scan: byte-wise past the point where a
// whole word would leave p's page, zero from the first NUL on.
inline u32 load_string_word(const unsigned char *p)
{
	if (word_fits_page(p))
		return load_word(p);
	u32 w = 0;
	for (unsigned int i = 0; i < 4 && p[i]; i++)
		w |= (u32)p[i] << (8 * i);
	return w;
}

struct hash_state {
	u32 x, y;

	void mix(u32 a)
	{
		x ^= a;
		y ^= x;
		x = rol32(x, 7);
		x += y;
		y = rol32(y, 20);
		y *= 9;
	}
	u32 fold() const { return ((x * golden_ratio_32) ^ y) * golden_ratio_32; }
};

inline u32 has_zero_byte(u32 w)
{
	return (w - 0x01010101U) & ~w & 0x80808080U;
}

} // namespace

u32 full_name_hash(const void *salt, const char *name, unsigned int len)
{
	hash_state h = {0, (u32)(unsigned long)salt};
	const unsigned char *p = (const unsigned char *)name;

	if (!len)
		return h.y * golden_ratio_32;
	for (; len >= 4; len -= 4, p += 4)
		h.mix(load_word(p));
	if (len)
		h.x ^= load_partial(p, len);
	return h.fold();
}

u64 hashlen_string(const void *salt, const char *name)
{
	hash_state h = {0, (u32)(unsigned long)salt};
	const unsigned char *p = (const unsigned char *)name;
	u32 len = 0;

	for (;;) {
		u32 w = load_string_word(p + len);
		u32 zero = has_zero_byte(w);
		if (zero) {
			// The lowest marked byte is the first zero; higher marks
			// may be false ones from a borrow and are ignored.
			unsigned int at = __builtin_ctz(zero) / 8;
			h.x ^= w & (at ? (1U << (8 * at)) - 1 : 0);
			len += at;
			break;
		}
		h.mix(w);
		len += 4;
	}
	return (u64)h.fold() | (u64)len << 32;
}
