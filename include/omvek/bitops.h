// Single-bit operations, bit scans, population counts and the bit searches
// over bitmaps. A bitmap is an array of 32-bit words (unsigned long on this
// processor): bit n lives in word n / 32 at position n % 32.
//
// The plain forms (set_bit, clear_bit, test_and_set_bit ...) are atomic with
// respect to other processors; the forms with two leading underscores are
// plain read-modify-write and need the caller's serialisation.
#pragma once

#include <omvek/compiler.h>
#include <asm/alternative.h>

#define BITS_PER_BYTE 8
#define BITS_PER_LONG 32
#define BITS_PER_LONG_LONG 64
#define BITS_PER_TYPE(type) (sizeof(type) * BITS_PER_BYTE)
#define BITS_TO_LONGS(nr) DIV_ROUND_UP_BITS(nr, BITS_PER_LONG)
#define BITS_TO_U32(nr) DIV_ROUND_UP_BITS(nr, 32)
#define BITS_TO_U64(nr) DIV_ROUND_UP_BITS(nr, 64)
#define BITS_TO_BYTES(nr) DIV_ROUND_UP_BITS(nr, BITS_PER_BYTE)
#define DIV_ROUND_UP_BITS(n, d) (((n) + (d) - 1) / (d))

#define BIT(nr) (1UL << (nr))
#define BIT_ULL(nr) (1ULL << (nr))
#define BIT_MASK(nr) (1UL << ((nr) % BITS_PER_LONG))
#define BIT_WORD(nr) ((nr) / BITS_PER_LONG)
#define BIT_ULL_MASK(nr) (1ULL << ((nr) % BITS_PER_LONG_LONG))
#define BIT_ULL_WORD(nr) ((nr) / BITS_PER_LONG_LONG)

// Bits l to h inclusive (h >= l).
#define GENMASK(h, l) ((~0UL << (l)) & (~0UL >> (BITS_PER_LONG - 1 - (h))))
#define GENMASK_ULL(h, l) ((~0ULL << (l)) & (~0ULL >> (BITS_PER_LONG_LONG - 1 - (h))))

// Masks for the first and the last word of a bitmap that starts at (or
// ends before) the given bit. BITMAP_LAST_WORD_MASK(n) keeps the low n % 32
// bits, all of them when n is a multiple of 32.
#define BITMAP_FIRST_WORD_MASK(start) (~0UL << ((start) & (BITS_PER_LONG - 1)))
#define BITMAP_LAST_WORD_MASK(nbits) (~0UL >> (-(nbits) & (BITS_PER_LONG - 1)))

// ---- Population count ----------------------------------------------------

unsigned int __sw_hweight32(unsigned int w);
unsigned long __sw_hweight64(u64 w);

// Compile-time counts fold away; the rest go to the table-free routine
// (this processor family does not promise a population-count instruction).
static __always_inline unsigned int hweight32(unsigned int w)
{
	if (__builtin_constant_p(w))
		return __builtin_popcount(w);
	return __sw_hweight32(w);
}
static __always_inline unsigned int hweight16(unsigned int w) { return hweight32(w & 0xffff); }
static __always_inline unsigned int hweight8(unsigned int w) { return hweight32(w & 0xff); }
static __always_inline unsigned long hweight64(u64 w)
{
	if (__builtin_constant_p(w))
		return __builtin_popcountll(w);
	return __sw_hweight32((u32)w) + __sw_hweight32((u32)(w >> 32));
}
static __always_inline unsigned long hweight_long(unsigned long w) { return hweight32(w); }

// ---- Bit scans -------------------------------------------------------------

// Index of the lowest set bit; undefined for 0 (callers check first).
static __always_inline unsigned long __ffs(unsigned long word) { return __builtin_ctzl(word); }
// Index of the highest set bit; undefined for 0.
static __always_inline unsigned long __fls(unsigned long word)
{
	return BITS_PER_LONG - 1 - __builtin_clzl(word);
}
// Index of the lowest clear bit; undefined for ~0.
static __always_inline unsigned long ffz(unsigned long word) { return __ffs(~word); }

// One-based positions: ffs(0) = fls(0) = 0, fls(0x80000000) = 32.
// Host tests take ffs from the C library, which defines it the same way.
#ifdef OMVEK_HOST_TEST
#include <strings.h>
#else
static __always_inline int ffs(int x) { return x ? __builtin_ctz((unsigned)x) + 1 : 0; }
#endif
static __always_inline int fls(unsigned int x) { return x ? 32 - __builtin_clz(x) : 0; }
static __always_inline int fls64(u64 x) { return x ? 64 - __builtin_clzll(x) : 0; }
static __always_inline unsigned long __ffs64(u64 word) { return __builtin_ctzll(word); }
static __always_inline unsigned int fls_long(unsigned long l) { return fls(l); }

// Floor of log2 for a non-zero value.
static __always_inline int ilog2(u64 n) { return fls64(n) - 1; }
static __always_inline bool is_power_of_2(unsigned long n) { return n != 0 && (n & (n - 1)) == 0; }
// Smallest power of two >= n, for 1 <= n <= 2^31.
static __always_inline unsigned long roundup_pow_of_two(unsigned long n)
{
	return 1UL << fls_long(n - 1);
}
// Largest power of two <= n, for n >= 1.
static __always_inline unsigned long rounddown_pow_of_two(unsigned long n)
{
	return 1UL << (fls_long(n) - 1);
}
// ceil(log2(n)); 0 for n <= 1.
static __always_inline int order_base_2(unsigned long n) { return n > 1 ? ilog2(n - 1) + 1 : 0; }
// ceil(log2(count)) for count >= 1; -1 for 0.
static __always_inline int get_count_order(unsigned int count)
{
	if (count == 0)
		return -1;
	return fls(--count);
}

static __always_inline u32 rol32(u32 word, unsigned int shift) { return (word << (shift & 31)) | (word >> ((-shift) & 31)); }
static __always_inline u32 ror32(u32 word, unsigned int shift) { return (word >> (shift & 31)) | (word << ((-shift) & 31)); }
static __always_inline u64 rol64(u64 word, unsigned int shift) { return (word << (shift & 63)) | (word >> ((-shift) & 63)); }
static __always_inline u64 ror64(u64 word, unsigned int shift) { return (word >> (shift & 63)) | (word << ((-shift) & 63)); }
static __always_inline u16 rol16(u16 word, unsigned int shift) { return (u16)((word << (shift & 15)) | (word >> ((-shift) & 15))); }
static __always_inline u16 ror16(u16 word, unsigned int shift) { return (u16)((word >> (shift & 15)) | (word << ((-shift) & 15))); }
static __always_inline u8 rol8(u8 word, unsigned int shift) { return (u8)((word << (shift & 7)) | (word >> ((-shift) & 7))); }
static __always_inline u8 ror8(u8 word, unsigned int shift) { return (u8)((word >> (shift & 7)) | (word << ((-shift) & 7))); }

// Sign-extends the value whose sign bit is bit `index`.
static __always_inline s32 sign_extend32(u32 value, int index)
{
	u8 shift = 31 - index;
	return (s32)(value << shift) >> shift;
}
static __always_inline s64 sign_extend64(u64 value, int index)
{
	u8 shift = 63 - index;
	return (s64)(value << shift) >> shift;
}

// ---- Single-bit operations -------------------------------------------------

// The word that holds bit nr, as seen by the locked instructions.
static __always_inline volatile unsigned long *__bit_word(volatile unsigned long *addr, unsigned long nr)
{
	return addr + BIT_WORD(nr);
}

static __always_inline void set_bit(unsigned long nr, volatile unsigned long *addr)
{
	__asm__ __volatile__(LOCK_PREFIX "orl %1, %0"
			     : "+m"(*__bit_word(addr, nr))
			     : "ir"(BIT_MASK(nr))
			     : "memory");
}

static __always_inline void clear_bit(unsigned long nr, volatile unsigned long *addr)
{
	__asm__ __volatile__(LOCK_PREFIX "andl %1, %0"
			     : "+m"(*__bit_word(addr, nr))
			     : "ir"(~BIT_MASK(nr))
			     : "memory");
}

static __always_inline void change_bit(unsigned long nr, volatile unsigned long *addr)
{
	__asm__ __volatile__(LOCK_PREFIX "xorl %1, %0"
			     : "+m"(*__bit_word(addr, nr))
			     : "ir"(BIT_MASK(nr))
			     : "memory");
}

// Returns the bit's old value.
static __always_inline bool test_and_set_bit(unsigned long nr, volatile unsigned long *addr)
{
	bool old;
	__asm__ __volatile__(LOCK_PREFIX "btsl %2, %0"
			     : "+m"(*__bit_word(addr, nr)), "=@ccc"(old)
			     : "Ir"(nr % BITS_PER_LONG)
			     : "memory");
	return old;
}

static __always_inline bool test_and_clear_bit(unsigned long nr, volatile unsigned long *addr)
{
	bool old;
	__asm__ __volatile__(LOCK_PREFIX "btrl %2, %0"
			     : "+m"(*__bit_word(addr, nr)), "=@ccc"(old)
			     : "Ir"(nr % BITS_PER_LONG)
			     : "memory");
	return old;
}

static __always_inline bool test_and_change_bit(unsigned long nr, volatile unsigned long *addr)
{
	bool old;
	__asm__ __volatile__(LOCK_PREFIX "btcl %2, %0"
			     : "+m"(*__bit_word(addr, nr)), "=@ccc"(old)
			     : "Ir"(nr % BITS_PER_LONG)
			     : "memory");
	return old;
}

// Lock-bit forms: the locked instruction is already a full barrier on x86,
// so acquire and release come for free; the unlock store only needs to stay
// after the critical section.
static __always_inline bool test_and_set_bit_lock(unsigned long nr, volatile unsigned long *addr)
{
	return test_and_set_bit(nr, addr);
}
static __always_inline void clear_bit_unlock(unsigned long nr, volatile unsigned long *addr)
{
	barrier();
	clear_bit(nr, addr);
}

static __always_inline void __set_bit(unsigned long nr, volatile unsigned long *addr)
{
	volatile unsigned long *p = __bit_word(addr, nr);
	*p = *p | BIT_MASK(nr);
}
static __always_inline void __clear_bit(unsigned long nr, volatile unsigned long *addr)
{
	volatile unsigned long *p = __bit_word(addr, nr);
	*p = *p & ~BIT_MASK(nr);
}
static __always_inline void __change_bit(unsigned long nr, volatile unsigned long *addr)
{
	volatile unsigned long *p = __bit_word(addr, nr);
	*p = *p ^ BIT_MASK(nr);
}
static __always_inline void __clear_bit_unlock(unsigned long nr, volatile unsigned long *addr)
{
	barrier();
	__clear_bit(nr, addr);
}
static __always_inline bool __test_and_set_bit(unsigned long nr, volatile unsigned long *addr)
{
	volatile unsigned long *p = __bit_word(addr, nr);
	unsigned long old = *p;
	*p = old | BIT_MASK(nr);
	return (old & BIT_MASK(nr)) != 0;
}
static __always_inline bool __test_and_clear_bit(unsigned long nr, volatile unsigned long *addr)
{
	volatile unsigned long *p = __bit_word(addr, nr);
	unsigned long old = *p;
	*p = old & ~BIT_MASK(nr);
	return (old & BIT_MASK(nr)) != 0;
}
static __always_inline bool __test_and_change_bit(unsigned long nr, volatile unsigned long *addr)
{
	volatile unsigned long *p = __bit_word(addr, nr);
	unsigned long old = *p;
	*p = old ^ BIT_MASK(nr);
	return (old & BIT_MASK(nr)) != 0;
}

static __always_inline bool test_bit(unsigned long nr, const volatile unsigned long *addr)
{
	return (addr[BIT_WORD(nr)] >> (nr % BITS_PER_LONG)) & 1;
}
static __always_inline bool test_bit_acquire(unsigned long nr, const volatile unsigned long *addr)
{
	bool v = test_bit(nr, addr);
	barrier();
	return v;
}

// Sets or clears bit nr of *addr according to value, non-atomically.
static __always_inline void __assign_bit(unsigned long nr, volatile unsigned long *addr, bool value)
{
	if (value)
		__set_bit(nr, addr);
	else
		__clear_bit(nr, addr);
}
static __always_inline void assign_bit(unsigned long nr, volatile unsigned long *addr, bool value)
{
	if (value)
		set_bit(nr, addr);
	else
		clear_bit(nr, addr);
}

// ---- Bit searches ----------------------------------------------------------
//
// Every search takes the bitmap size in bits and returns a bit index; "not
// found" is the size itself. No bit at or above the size is ever looked at.

unsigned long _find_first_bit(const unsigned long *addr, unsigned long size);
unsigned long _find_first_zero_bit(const unsigned long *addr, unsigned long size);
unsigned long _find_first_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				  unsigned long size);
unsigned long _find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long _find_next_zero_bit(const unsigned long *addr, unsigned long size,
				  unsigned long offset);
unsigned long _find_next_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				 unsigned long size, unsigned long offset);
unsigned long _find_next_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
				    unsigned long size, unsigned long offset);
unsigned long _find_next_or_bit(const unsigned long *addr1, const unsigned long *addr2,
				unsigned long size, unsigned long offset);
unsigned long _find_last_bit(const unsigned long *addr, unsigned long size);
unsigned long __find_nth_bit(const unsigned long *addr, unsigned long size, unsigned long n);
unsigned long __find_nth_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				 unsigned long size, unsigned long n);
unsigned long __find_nth_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
				    unsigned long size, unsigned long n);
unsigned long __find_nth_and_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
					const unsigned long *addr3, unsigned long size,
					unsigned long n);
unsigned long find_next_clump8(unsigned long *clump, const unsigned long *addr, unsigned long size,
			       unsigned long offset);

// Bitmaps that fit one word and whose size the compiler knows are searched
// inline.
#define small_const_nbits(nbits) (__builtin_constant_p(nbits) && (nbits) <= BITS_PER_LONG && (nbits) > 0)

static __always_inline unsigned long find_next_bit(const unsigned long *addr, unsigned long size,
						   unsigned long offset)
{
	if (small_const_nbits(size)) {
		if (unlikely(offset >= size))
			return size;
		unsigned long val = *addr & GENMASK(size - 1, offset);
		return val ? __ffs(val) : size;
	}
	return _find_next_bit(addr, size, offset);
}

static __always_inline unsigned long find_next_and_bit(const unsigned long *addr1,
						       const unsigned long *addr2,
						       unsigned long size, unsigned long offset)
{
	if (small_const_nbits(size)) {
		if (unlikely(offset >= size))
			return size;
		unsigned long val = *addr1 & *addr2 & GENMASK(size - 1, offset);
		return val ? __ffs(val) : size;
	}
	return _find_next_and_bit(addr1, addr2, size, offset);
}

static __always_inline unsigned long find_next_andnot_bit(const unsigned long *addr1,
							  const unsigned long *addr2,
							  unsigned long size, unsigned long offset)
{
	if (small_const_nbits(size)) {
		if (unlikely(offset >= size))
			return size;
		unsigned long val = *addr1 & ~*addr2 & GENMASK(size - 1, offset);
		return val ? __ffs(val) : size;
	}
	return _find_next_andnot_bit(addr1, addr2, size, offset);
}

static __always_inline unsigned long find_next_or_bit(const unsigned long *addr1,
						      const unsigned long *addr2,
						      unsigned long size, unsigned long offset)
{
	if (small_const_nbits(size)) {
		if (unlikely(offset >= size))
			return size;
		unsigned long val = (*addr1 | *addr2) & GENMASK(size - 1, offset);
		return val ? __ffs(val) : size;
	}
	return _find_next_or_bit(addr1, addr2, size, offset);
}

static __always_inline unsigned long find_next_zero_bit(const unsigned long *addr,
							unsigned long size, unsigned long offset)
{
	if (small_const_nbits(size)) {
		if (unlikely(offset >= size))
			return size;
		unsigned long val = *addr | ~GENMASK(size - 1, offset);
		return val == ~0UL ? size : ffz(val);
	}
	return _find_next_zero_bit(addr, size, offset);
}

static __always_inline unsigned long find_first_bit(const unsigned long *addr, unsigned long size)
{
	if (small_const_nbits(size)) {
		unsigned long val = *addr & GENMASK(size - 1, 0);
		return val ? __ffs(val) : size;
	}
	return _find_first_bit(addr, size);
}

static __always_inline unsigned long find_first_and_bit(const unsigned long *addr1,
							const unsigned long *addr2,
							unsigned long size)
{
	if (small_const_nbits(size)) {
		unsigned long val = *addr1 & *addr2 & GENMASK(size - 1, 0);
		return val ? __ffs(val) : size;
	}
	return _find_first_and_bit(addr1, addr2, size);
}

static __always_inline unsigned long find_first_zero_bit(const unsigned long *addr,
							 unsigned long size)
{
	if (small_const_nbits(size)) {
		unsigned long val = *addr | ~GENMASK(size - 1, 0);
		return val == ~0UL ? size : ffz(val);
	}
	return _find_first_zero_bit(addr, size);
}

static __always_inline unsigned long find_last_bit(const unsigned long *addr, unsigned long size)
{
	if (small_const_nbits(size)) {
		unsigned long val = *addr & GENMASK(size - 1, 0);
		return val ? __fls(val) : size;
	}
	return _find_last_bit(addr, size);
}

// The set bit with n set bits below it (n counts from 0), or size.
static __always_inline unsigned long find_nth_bit(const unsigned long *addr, unsigned long size,
						  unsigned long n)
{
	return __find_nth_bit(addr, size, n);
}
static __always_inline unsigned long find_nth_and_bit(const unsigned long *addr1,
						      const unsigned long *addr2,
						      unsigned long size, unsigned long n)
{
	return __find_nth_and_bit(addr1, addr2, size, n);
}
static __always_inline unsigned long find_nth_andnot_bit(const unsigned long *addr1,
							 const unsigned long *addr2,
							 unsigned long size, unsigned long n)
{
	return __find_nth_andnot_bit(addr1, addr2, size, n);
}
static __always_inline unsigned long find_nth_and_andnot_bit(const unsigned long *addr1,
							     const unsigned long *addr2,
							     const unsigned long *addr3,
							     unsigned long size, unsigned long n)
{
	return __find_nth_and_andnot_bit(addr1, addr2, addr3, size, n);
}

// First set bit at or after offset, searching on from 0 when there is none
// up to size; size when the map is empty.
static __always_inline unsigned long find_next_bit_wrap(const unsigned long *addr,
							unsigned long size, unsigned long offset)
{
	unsigned long bit = find_next_bit(addr, size, offset);
	if (bit < size || offset == 0)
		return bit;
	bit = find_first_bit(addr, offset);
	return bit < offset ? bit : size;
}

#define find_first_clump8(clump, bits, size) find_next_clump8((clump), (bits), (size), 0)

#define for_each_set_bit(bit, addr, size) \
	for ((bit) = 0; (bit) = find_next_bit((addr), (size), (bit)), (bit) < (size); (bit)++)
#define for_each_set_bit_from(bit, addr, size) \
	for (; (bit) = find_next_bit((addr), (size), (bit)), (bit) < (size); (bit)++)
#define for_each_clear_bit(bit, addr, size) \
	for ((bit) = 0; (bit) = find_next_zero_bit((addr), (size), (bit)), (bit) < (size); (bit)++)
#define for_each_clear_bit_from(bit, addr, size) \
	for (; (bit) = find_next_zero_bit((addr), (size), (bit)), (bit) < (size); (bit)++)
#define for_each_and_bit(bit, addr1, addr2, size) \
	for ((bit) = 0; (bit) = find_next_and_bit((addr1), (addr2), (size), (bit)), (bit) < (size); (bit)++)
#define for_each_andnot_bit(bit, addr1, addr2, size) \
	for ((bit) = 0; (bit) = find_next_andnot_bit((addr1), (addr2), (size), (bit)), (bit) < (size); (bit)++)

// Each maximal run [start, end) of set bits.
#define for_each_set_bitrange(start, end, addr, size) \
	for ((start) = 0; \
	     (start) = find_next_bit((addr), (size), (start)), \
	     (end) = find_next_zero_bit((addr), (size), (start) + 1), (start) < (size); \
	     (start) = (end) + 1)

#define for_each_set_clump8(start, clump, bits, size) \
	for ((start) = find_first_clump8(&(clump), (bits), (size)); (start) < (size); \
	     (start) = find_next_clump8(&(clump), (bits), (size), (start) + 8))
