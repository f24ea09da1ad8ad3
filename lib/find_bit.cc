// Bit searches over bitmaps of 32-bit words. Every search takes the bitmap's
// size in bits, returns a bit index, and reports "not found" as the size
// itself. The word holding the last bit is masked to the size before it is
// looked at and no word past it is read, so callers may pass maps whose
// storage ends exactly at the last word.
//
// No locks: a search that races with writers sees some mixture of old and new
// words, which is all its callers (CPU-mask walkers, id allocators) need.
#include <omvek/bitops.h>

namespace {

inline unsigned long words_for(unsigned long size)
{
	// Written this way so that a size near 2^32 cannot overflow.
	return size / BITS_PER_LONG + (size % BITS_PER_LONG != 0);
}

// Forward search over the word sequence fetch(0), fetch(1), ... starting at
// bit start.
template <typename Fetch>
__always_inline unsigned long find_forward(Fetch fetch, unsigned long size, unsigned long start)
{
	if (unlikely(start >= size))
		return size;
	unsigned long nwords = words_for(size);
	unsigned long idx = start / BITS_PER_LONG;
	unsigned long tmp = fetch(idx) & BITMAP_FIRST_WORD_MASK(start);
	while (!tmp) {
		if (++idx >= nwords)
			return size;
		tmp = fetch(idx);
	}
	unsigned long bit = idx * BITS_PER_LONG + __ffs(tmp);
	// A hit in the last word's tail is not a hit.
	return bit < size ? bit : size;
}

// The set bit with n set bits below it, in the word sequence of fetch().
template <typename Fetch>
__always_inline unsigned long find_nth(Fetch fetch, unsigned long size, unsigned long n)
{
	unsigned long idx;
	unsigned long tmp;
	unsigned long whole = size / BITS_PER_LONG;

	for (idx = 0; idx < whole; idx++) {
		// Fewer bits remain than set bits still wanted.
		if (n >= size - idx * BITS_PER_LONG)
			return size;
		tmp = fetch(idx);
		unsigned long w = hweight_long(tmp);
		if (w > n)
			goto found;
		n -= w;
	}
	if (size % BITS_PER_LONG == 0)
		return size;
	tmp = fetch(idx) & BITMAP_LAST_WORD_MASK(size);
	// Also bounds the clearing loop below for any n the caller passes.
	if (n >= hweight_long(tmp))
		return size;
found:
	while (n--)
		tmp &= tmp - 1;
	{
		unsigned long bit = tmp ? idx * BITS_PER_LONG + __ffs(tmp) : size;
		return bit < size ? bit : size;
	}
}

} // namespace

// First set bit, or size.
unsigned long _find_first_bit(const unsigned long *addr, unsigned long size)
{
	return find_forward([=](unsigned long i) { return addr[i]; }, size, 0);
}

// First clear bit, or size.
unsigned long _find_first_zero_bit(const unsigned long *addr, unsigned long size)
{
	return find_forward([=](unsigned long i) { return ~addr[i]; }, size, 0);
}

// First bit set in both maps, or size.
unsigned long _find_first_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				  unsigned long size)
{
	return find_forward([=](unsigned long i) { return addr1[i] & addr2[i]; }, size, 0);
}

// First set bit at or after offset, or size (also when offset >= size).
unsigned long _find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	return find_forward([=](unsigned long i) { return addr[i]; }, size, offset);
}

unsigned long _find_next_zero_bit(const unsigned long *addr, unsigned long size,
				  unsigned long offset)
{
	return find_forward([=](unsigned long i) { return ~addr[i]; }, size, offset);
}

unsigned long _find_next_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				 unsigned long size, unsigned long offset)
{
	return find_forward([=](unsigned long i) { return addr1[i] & addr2[i]; }, size, offset);
}

unsigned long _find_next_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
				    unsigned long size, unsigned long offset)
{
	return find_forward([=](unsigned long i) { return addr1[i] & ~addr2[i]; }, size, offset);
}

unsigned long _find_next_or_bit(const unsigned long *addr1, const unsigned long *addr2,
				unsigned long size, unsigned long offset)
{
	return find_forward([=](unsigned long i) { return addr1[i] | addr2[i]; }, size, offset);
}

// Highest set bit below size, or size (also for size 0).
unsigned long _find_last_bit(const unsigned long *addr, unsigned long size)
{
	if (size == 0)
		return 0;
	unsigned long idx = (size - 1) / BITS_PER_LONG;
	unsigned long val = addr[idx] & BITMAP_LAST_WORD_MASK(size);
	for (;;) {
		if (val)
			return idx * BITS_PER_LONG + __fls(val);
		if (idx == 0)
			return size;
		val = addr[--idx];
	}
}

// The n-th set bit (n counts from 0), or size.
unsigned long __find_nth_bit(const unsigned long *addr, unsigned long size, unsigned long n)
{
	return find_nth([=](unsigned long i) { return addr[i]; }, size, n);
}

unsigned long __find_nth_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				 unsigned long size, unsigned long n)
{
	return find_nth([=](unsigned long i) { return addr1[i] & addr2[i]; }, size, n);
}

unsigned long __find_nth_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
				    unsigned long size, unsigned long n)
{
	return find_nth([=](unsigned long i) { return addr1[i] & ~addr2[i]; }, size, n);
}

unsigned long __find_nth_and_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
					const unsigned long *addr3, unsigned long size,
					unsigned long n)
{
	return find_nth([=](unsigned long i) { return addr1[i] & addr2[i] & ~addr3[i]; }, size, n);
}

// Finds the next set bit at or after offset and hands back the 8-bit clump
// that holds it: returns the clump's first bit (a multiple of 8) and stores
// its bits in *clump, or returns size when no bit is set. Bits at or above
// size read as clear, like everywhere else in the search family.
unsigned long find_next_clump8(unsigned long *clump, const unsigned long *addr, unsigned long size,
			       unsigned long offset)
{
	offset = _find_next_bit(addr, size, offset);
	if (offset == size)
		return size;
	offset &= ~7UL;
	unsigned long word = addr[BIT_WORD(offset)];
	if (BIT_WORD(offset) == (size - 1) / BITS_PER_LONG)
		word &= BITMAP_LAST_WORD_MASK(size);
	*clump = (word >> (offset % BITS_PER_LONG)) & 0xff;
	return offset;
}
