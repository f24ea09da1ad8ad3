// Operations on whole bitmaps: logic, comparisons, runs, shifts, cuts,
// conversions, remapping, searches for free runs and aligned regions, and
// bitmap storage. Every operation works a 32-bit word at a time and handles
// a partial last word with one mask.
#include <omvek/bitmap.h>
#include <omvek/kernel.h>
#include <omvek/slab.h>

// Whether the maps agree in their first nbits bits.
bool __bitmap_equal(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	for (k = 0; k < lim; ++k)
		if (bitmap1[k] != bitmap2[k])
			return false;
	if (nbits % BITS_PER_LONG)
		if ((bitmap1[k] ^ bitmap2[k]) & BITMAP_LAST_WORD_MASK(nbits))
			return false;
	return true;
}

// Whether (src1 OR src2) equals src3 in the first nbits bits.
bool __bitmap_or_equal(const unsigned long *src1, const unsigned long *src2,
		       const unsigned long *src3, unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	for (k = 0; k < lim; ++k)
		if ((src1[k] | src2[k]) != src3[k])
			return false;
	if (!(nbits % BITS_PER_LONG))
		return true;
	return !(((src1[k] | src2[k]) ^ src3[k]) & BITMAP_LAST_WORD_MASK(nbits));
}

// Complements whole words, the tail included.
void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
	unsigned int k, lim = BITS_TO_LONGS(nbits);
	for (k = 0; k < lim; ++k)
		dst[k] = ~src[k];
}

// dst = src >> shift within nbits bits; the source's tail is ignored and the
// result's tail is zero. dst may be src.
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift,
			  unsigned int nbits)
{
	unsigned int k, lim = BITS_TO_LONGS(nbits);
	unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
	unsigned long mask = BITMAP_LAST_WORD_MASK(nbits);

	for (k = 0; off < lim && k < lim - off; ++k) {
		unsigned long upper, lower;

		// Bits of the next word move into this one's top.
		if (!rem || off + k + 1 >= lim) {
			upper = 0;
		} else {
			upper = src[off + k + 1];
			if (off + k + 1 == lim - 1)
				upper &= mask;
			upper <<= (BITS_PER_LONG - rem);
		}
		lower = src[off + k];
		if (off + k == lim - 1)
			lower &= mask;
		lower >>= rem;
		dst[k] = lower | upper;
	}
	if (off)
		memset(&dst[lim - min(off, lim)], 0, min(off, lim) * sizeof(unsigned long));
}

// dst = src << shift over whole words (bits shifted past the last word are
// lost; the tail may receive bits). dst may be src.
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift,
			 unsigned int nbits)
{
	int k;
	unsigned int lim = BITS_TO_LONGS(nbits);
	unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;

	for (k = (int)lim - (int)min(off, lim) - 1; k >= 0; --k) {
		unsigned long upper, lower;

		// Bits of the previous word move into this one's bottom.
		if (rem && k > 0)
			lower = src[k - 1] >> (BITS_PER_LONG - rem);
		else
			lower = 0;
		upper = src[k] << rem;
		dst[k + off] = lower | upper;
	}
	if (off)
		memset(dst, 0, min(off, lim) * sizeof(unsigned long));
}

// Removes cut bits starting at bit first and moves the bits above them down
// by cut. The bits at the top take whatever moves in from the tail. dst and
// src may overlap.
void bitmap_cut(unsigned long *dst, const unsigned long *src, unsigned int first, unsigned int cut,
		unsigned int nbits)
{
	unsigned int len = BITS_TO_LONGS(nbits);
	unsigned long keep = 0, carry;
	unsigned int first_word = first / BITS_PER_LONG;
	unsigned int first_bits = first % BITS_PER_LONG;

	if (first_word >= len) {
		// Nothing lies at or above first: a plain copy.
		memmove(dst, src, len * sizeof(*dst));
		return;
	}

	unsigned long keep_mask = first_bits ? BITMAP_LAST_WORD_MASK(first_bits) : 0;
	keep = src[first_word] & keep_mask;

	memmove(dst, src, len * sizeof(*dst));

	// Past this many steps everything from first_word up is zero already.
	unsigned int span = (len - first_word) * BITS_PER_LONG;
	if (cut > span)
		cut = span;

	while (cut--) {
		for (unsigned int i = first_word; i < len; i++) {
			if (i < len - 1)
				carry = dst[i + 1] & 1UL;
			else
				carry = 0;
			dst[i] = (dst[i] >> 1) | (carry << (BITS_PER_LONG - 1));
		}
	}

	dst[first_word] = (dst[first_word] & ~keep_mask) | keep;
}

// dst = bitmap1 AND bitmap2 with a zero tail; whether any bit is set.
bool __bitmap_and(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
		  unsigned int bits)
{
	unsigned int k, lim = bits / BITS_PER_LONG;
	unsigned long result = 0;

	for (k = 0; k < lim; k++)
		result |= (dst[k] = bitmap1[k] & bitmap2[k]);
	if (bits % BITS_PER_LONG)
		result |= (dst[k] = bitmap1[k] & bitmap2[k] & BITMAP_LAST_WORD_MASK(bits));
	return result != 0;
}

void __bitmap_or(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
		 unsigned int bits)
{
	unsigned int k, nr = BITS_TO_LONGS(bits);
	for (k = 0; k < nr; k++)
		dst[k] = bitmap1[k] | bitmap2[k];
}

void __bitmap_xor(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
		  unsigned int bits)
{
	unsigned int k, nr = BITS_TO_LONGS(bits);
	for (k = 0; k < nr; k++)
		dst[k] = bitmap1[k] ^ bitmap2[k];
}

// dst = bitmap1 AND NOT bitmap2 with a zero tail; whether any bit is set.
bool __bitmap_andnot(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
		     unsigned int bits)
{
	unsigned int k, lim = bits / BITS_PER_LONG;
	unsigned long result = 0;

	for (k = 0; k < lim; k++)
		result |= (dst[k] = bitmap1[k] & ~bitmap2[k]);
	if (bits % BITS_PER_LONG)
		result |= (dst[k] = bitmap1[k] & ~bitmap2[k] & BITMAP_LAST_WORD_MASK(bits));
	return result != 0;
}

void __bitmap_replace(unsigned long *dst, const unsigned long *old, const unsigned long *new_,
		      const unsigned long *mask, unsigned int nbits)
{
	unsigned int k, nr = BITS_TO_LONGS(nbits);
	for (k = 0; k < nr; k++)
		dst[k] = (old[k] & ~mask[k]) | (new_[k] & mask[k]);
}

bool __bitmap_intersects(const unsigned long *bitmap1, const unsigned long *bitmap2,
			 unsigned int bits)
{
	unsigned int k, lim = bits / BITS_PER_LONG;
	for (k = 0; k < lim; ++k)
		if (bitmap1[k] & bitmap2[k])
			return true;
	if (bits % BITS_PER_LONG)
		if ((bitmap1[k] & bitmap2[k]) & BITMAP_LAST_WORD_MASK(bits))
			return true;
	return false;
}

bool __bitmap_subset(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int bits)
{
	unsigned int k, lim = bits / BITS_PER_LONG;
	for (k = 0; k < lim; ++k)
		if (bitmap1[k] & ~bitmap2[k])
			return false;
	if (bits % BITS_PER_LONG)
		if ((bitmap1[k] & ~bitmap2[k]) & BITMAP_LAST_WORD_MASK(bits))
			return false;
	return true;
}

unsigned int __bitmap_weight(const unsigned long *bitmap, unsigned int bits)
{
	unsigned int k, w = 0, lim = bits / BITS_PER_LONG;
	for (k = 0; k < lim; k++)
		w += hweight_long(bitmap[k]);
	if (bits % BITS_PER_LONG)
		w += hweight_long(bitmap[k] & BITMAP_LAST_WORD_MASK(bits));
	return w;
}

unsigned int __bitmap_weight_and(const unsigned long *bitmap1, const unsigned long *bitmap2,
				 unsigned int bits)
{
	unsigned int k, w = 0, lim = bits / BITS_PER_LONG;
	for (k = 0; k < lim; k++)
		w += hweight_long(bitmap1[k] & bitmap2[k]);
	if (bits % BITS_PER_LONG)
		w += hweight_long(bitmap1[k] & bitmap2[k] & BITMAP_LAST_WORD_MASK(bits));
	return w;
}

// Sets bits start to start + len - 1, touching each word once.
void __bitmap_set(unsigned long *map, unsigned int start, int len)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned int size = start + len;
	int bits_to_set = BITS_PER_LONG - (start % BITS_PER_LONG);
	unsigned long mask_to_set = BITMAP_FIRST_WORD_MASK(start);

	if (len <= 0)
		return;
	while (len - bits_to_set >= 0) {
		*p |= mask_to_set;
		len -= bits_to_set;
		bits_to_set = BITS_PER_LONG;
		mask_to_set = ~0UL;
		p++;
	}
	if (len) {
		mask_to_set &= BITMAP_LAST_WORD_MASK(size);
		*p |= mask_to_set;
	}
}

// Clears bits start to start + len - 1, touching each word once.
void __bitmap_clear(unsigned long *map, unsigned int start, int len)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned int size = start + len;
	int bits_to_clear = BITS_PER_LONG - (start % BITS_PER_LONG);
	unsigned long mask_to_clear = BITMAP_FIRST_WORD_MASK(start);

	if (len <= 0)
		return;
	while (len - bits_to_clear >= 0) {
		*p &= ~mask_to_clear;
		len -= bits_to_clear;
		bits_to_clear = BITS_PER_LONG;
		mask_to_clear = ~0UL;
		p++;
	}
	if (len) {
		mask_to_clear &= BITMAP_LAST_WORD_MASK(size);
		*p &= ~mask_to_clear;
	}
}

// The first index >= start at which nr clear bits begin, with
// (index + align_offset) a multiple of align_mask + 1; a value above size
// when no such run fits.
unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size,
					     unsigned long start, unsigned int nr,
					     unsigned long align_mask, unsigned long align_offset)
{
	// What a failure returns when index + nr itself would wrap around.
	const unsigned long beyond = size == ULONG_MAX ? ULONG_MAX : size + 1;
	unsigned long index, end, i;
again:
	index = find_next_zero_bit(map, size, start);

	unsigned long aligned = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
	// An alignment that wraps around would send the search backwards
	// for ever; no run can start there anyway.
	if (aligned < index)
		return beyond;
	index = aligned;

	end = index + nr;
	if (end < index)
		return beyond;
	if (end > size)
		return end;
	i = find_next_bit(map, end, index);
	if (i < end) {
		start = i + 1;
		goto again;
	}
	return index;
}

// -1 when pos >= nbits or bit pos is clear, else the number of set bits
// below pos.
int bitmap_pos_to_ord(const unsigned long *buf, unsigned int pos, unsigned int nbits)
{
	if (pos >= nbits || !test_bit(pos, buf))
		return -1;
	return bitmap_weight(buf, pos);
}

// Maps every set bit of src through the pair (old, new): the n-th set bit of
// old goes to the (n mod weight(new))-th set bit of new; bits outside old,
// or every bit when new is empty, keep their place. Nothing happens when dst
// is src.
void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
		  const unsigned long *new_, unsigned int nbits)
{
	unsigned int oldbit, w;

	if (dst == src)
		return;
	bitmap_zero(dst, nbits);

	w = bitmap_weight(new_, nbits);
	for_each_set_bit(oldbit, src, nbits) {
		int n = bitmap_pos_to_ord(old, oldbit, nbits);

		if (n < 0 || w == 0)
			set_bit(oldbit, dst);
		else
			set_bit(find_nth_bit(new_, nbits, n % w), dst);
	}
}

// The same mapping for a single bit.
int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *new_, int bits)
{
	if (bits <= 0)
		return oldbit;
	int w = bitmap_weight(new_, bits);
	int n = bitmap_pos_to_ord(old, oldbit, bits);
	if (n < 0 || w <= 0)
		return oldbit;
	return find_nth_bit(new_, bits, n % w);
}

namespace {

enum class reg_op { isfree, alloc, release };

// Region of 2^order bits at pos (aligned to its size): test, set or clear.
bool reg_op_apply(unsigned long *bitmap, unsigned int pos, int order, reg_op op)
{
	unsigned int nbits_reg = 1U << order;
	unsigned int index = pos / BITS_PER_LONG;
	unsigned int offset = pos % BITS_PER_LONG;
	unsigned int nlongs_reg = BITS_TO_LONGS(nbits_reg);
	unsigned int nbitsinlong = min(nbits_reg, (unsigned int)BITS_PER_LONG);

	// Built in two steps so that a whole-word region needs no 32-bit shift.
	unsigned long mask = 1UL << (nbitsinlong - 1);
	mask += mask - 1;
	mask <<= offset;

	switch (op) {
	case reg_op::isfree:
		for (unsigned int i = 0; i < nlongs_reg; i++)
			if (bitmap[index + i] & mask)
				return false;
		return true;
	case reg_op::alloc:
		for (unsigned int i = 0; i < nlongs_reg; i++)
			bitmap[index + i] |= mask;
		break;
	case reg_op::release:
		for (unsigned int i = 0; i < nlongs_reg; i++)
			bitmap[index + i] &= ~mask;
		break;
	}
	return true;
}

} // namespace

// Finds, sets and returns the first free region of 2^order bits aligned to
// its size within the first bits bits; -ENOMEM when none is free.
int bitmap_find_free_region(unsigned long *bitmap, unsigned int bits, int order)
{
	if (order < 0 || order >= 31)
		return -ENOMEM;
	unsigned int step = 1U << order;
	for (unsigned int pos = 0; pos <= bits && bits - pos >= step; pos += step) {
		if (!reg_op_apply(bitmap, pos, order, reg_op::isfree))
			continue;
		reg_op_apply(bitmap, pos, order, reg_op::alloc);
		return pos;
	}
	return -ENOMEM;
}

// Clears the region of 2^order bits at pos.
void bitmap_release_region(unsigned long *bitmap, unsigned int pos, int order)
{
	if (order < 0 || order >= 31)
		return;
	reg_op_apply(bitmap, pos, order, reg_op::release);
}

// Sets the region of 2^order bits at pos; -EBUSY when any of its bits is
// already set.
int bitmap_allocate_region(unsigned long *bitmap, unsigned int pos, int order)
{
	if (order < 0 || order >= 31)
		return -EINVAL;
	if (!reg_op_apply(bitmap, pos, order, reg_op::isfree))
		return -EBUSY;
	reg_op_apply(bitmap, pos, order, reg_op::alloc);
	return 0;
}

// Fills the first nbits bits from 64-bit elements (element k holds bits 64k
// to 64k + 63); the last word's tail is cleared.
void bitmap_from_arr64(unsigned long *bitmap, const u64 *buf, unsigned int nbits)
{
	int n;
	for (n = nbits; n > 0; n -= 64) {
		u64 val = *buf++;
		*bitmap++ = (u32)val;
		if (n > 32)
			*bitmap++ = (u32)(val >> 32);
	}
	if (nbits % BITS_PER_LONG)
		bitmap[-1] &= BITMAP_LAST_WORD_MASK(nbits);
}

// Writes the first nbits bits as 64-bit elements; the last element's bits
// at and above nbits are cleared.
void bitmap_to_arr64(u64 *buf, const unsigned long *bitmap, unsigned int nbits)
{
	const unsigned long *end = bitmap + BITS_TO_LONGS(nbits);
	while (bitmap < end) {
		*buf = *bitmap++;
		if (bitmap < end)
			*buf |= (u64)(*bitmap++) << 32;
		buf++;
	}
	if (nbits % 64)
		buf[-1] &= GENMASK_ULL((nbits - 1) % 64, 0);
}

// Number of set bits in a byte range: the bytes before the first aligned
// word one by one, the whole words as a bitmap, the rest one by one.
size_t memweight(const void *ptr, size_t bytes) noexcept
{
	size_t ret = 0;
	const unsigned char *bitmap = (const unsigned char *)ptr;

	// The word count must stay a valid bit count.
	BUG_ON(bytes >= 0x0ffffffc);

	for (; bytes > 0 && ((unsigned long)bitmap) % sizeof(long); bytes--, bitmap++)
		ret += hweight8(*bitmap);

	size_t longs = bytes / sizeof(long);
	if (longs) {
		ret += __bitmap_weight((const unsigned long *)bitmap, longs * BITS_PER_LONG);
		bytes -= longs * sizeof(long);
		bitmap += longs * sizeof(long);
	}
	for (; bytes > 0; bytes--, bitmap++)
		ret += hweight8(*bitmap);
	return ret;
}

// Bitmap storage from the general allocator; null on failure.
unsigned long *bitmap_alloc(unsigned int nbits, gfp_t flags)
{
	return (unsigned long *)kmalloc_array(BITS_TO_LONGS(nbits), sizeof(unsigned long), flags);
}

unsigned long *bitmap_zalloc(unsigned int nbits, gfp_t flags)
{
	return bitmap_alloc(nbits, flags | __GFP_ZERO);
}

// The allocator has a single memory node here, so the node is only a hint.
unsigned long *bitmap_alloc_node(unsigned int nbits, gfp_t flags, int node)
{
	return bitmap_alloc(nbits, flags);
}

unsigned long *bitmap_zalloc_node(unsigned int nbits, gfp_t flags, int node)
{
	return bitmap_alloc(nbits, flags | __GFP_ZERO);
}

void bitmap_free(const unsigned long *bitmap)
{
	kfree(bitmap);
}
