// Bottom-up heapsort. Each sift-down first follows the larger child all the
// way to a leaf (one comparison per level), then climbs back to where the
// element belongs; that needs about half the comparisons of a plain heapsort.
#include <omvek/sort.h>

namespace {

// The built-in exchanges, chosen by element size. The array's own alignment
// does not matter: unaligned access is allowed on this processor.
struct __attribute__((packed, may_alias)) una32 {
	u32 v;
};

void swap_words_32(void *a, void *b, size_t n)
{
	do {
		n -= 4;
		una32 *pa = (una32 *)((char *)a + n), *pb = (una32 *)((char *)b + n);
		u32 t = pa->v;
		pa->v = pb->v;
		pb->v = t;
	} while (n);
}

// Two 32-bit words per step: this processor has no 64-bit integer moves.
void swap_words_64(void *a, void *b, size_t n)
{
	do {
		n -= 8;
		una32 *pa = (una32 *)((char *)a + n), *pb = (una32 *)((char *)b + n);
		u32 t0 = pa[0].v, t1 = pa[1].v;
		pa[0].v = pb[0].v;
		pa[1].v = pb[1].v;
		pb[0].v = t0;
		pb[1].v = t1;
	} while (n);
}

void swap_bytes(void *a, void *b, size_t n)
{
	do {
		char t = ((char *)a)[--n];
		((char *)a)[n] = ((char *)b)[n];
		((char *)b)[n] = t;
	} while (n);
}

// What sort() hands to sort_r: the context-free callbacks, reached through
// the two wrapper markers below.
struct sort_wrapper {
	cmp_func_t cmp;
	swap_func_t swap;
};

int cmp_wrapper(const void *a, const void *b, const void *priv)
{
	return ((const sort_wrapper *)priv)->cmp(a, b);
}

// Marker only: do_swap recognises it and calls the record's swap (or the
// built-in one when the record has none) without context.
void swap_wrapper(void *a, void *b, int size, const void *priv)
{
}

enum class builtin_swap { none, words_64, words_32, bytes };

inline void do_swap(void *a, void *b, size_t size, swap_r_func_t swap, builtin_swap builtin,
		    const void *priv)
{
	if (swap == swap_wrapper) {
		const sort_wrapper *w = (const sort_wrapper *)priv;
		if (w->swap) {
			w->swap(a, b, (int)size);
			return;
		}
	} else if (builtin == builtin_swap::none) {
		swap(a, b, (int)size, priv);
		return;
	}
	switch (builtin) {
	case builtin_swap::words_64:
		swap_words_64(a, b, size);
		break;
	case builtin_swap::words_32:
		swap_words_32(a, b, size);
		break;
	default:
		swap_bytes(a, b, size);
		break;
	}
}

inline builtin_swap choose_swap(size_t size)
{
	if (size % 8 == 0)
		return builtin_swap::words_64;
	if (size % 4 == 0)
		return builtin_swap::words_32;
	return builtin_swap::bytes;
}

// Byte offset of the parent of the element at byte offset i, without a
// division by size: (i - size) / 2 rounded down to a multiple of size,
// using the lowest set bit of size.
inline size_t parent(size_t i, unsigned int lsbit, size_t size)
{
	i -= size;
	i -= size & -(i & lsbit);
	return i / 2;
}

} // namespace

void sort_r(void *base, size_t num, size_t size, cmp_r_func_t cmp, swap_r_func_t swap,
	    const void *priv)
{
	// Offsets are in bytes: a is the element being sifted, n the heap's end.
	size_t n = num * size, a = (num / 2) * size;
	const unsigned int lsbit = size & -size;
	char *b0 = (char *)base;

	if (!a) // fewer than two elements, or size 0
		return;

	builtin_swap builtin = builtin_swap::none;
	if (!swap)
		builtin = choose_swap(size);
	else if (swap == swap_wrapper && !((const sort_wrapper *)priv)->swap)
		builtin = choose_swap(size);

	for (;;) {
		size_t b, c, d;

		if (a) {
			// Building the heap.
			a -= size;
		} else {
			// Taking out the maximum.
			n -= size;
			if (!n)
				break;
			do_swap(b0, b0 + n, size, swap, builtin, priv);
		}

		// Down to a leaf along the larger children.
		for (b = a; c = 2 * b + size, (d = c + size) < n;)
			b = cmp(b0 + c, b0 + d, priv) >= 0 ? c : d;
		if (d == n) // a last child without a sibling
			b = c;

		// Back up to where the element at a belongs...
		while (b != a && cmp(b0 + a, b0 + b, priv) >= 0)
			b = parent(b, lsbit, size);
		// ...and rotate it down there, the path moving up one level.
		c = b;
		while (b != a) {
			b = parent(b, lsbit, size);
			do_swap(b0 + b, b0 + c, size, swap, builtin, priv);
		}
	}
}

void sort(void *base, size_t num, size_t size, cmp_func_t cmp, swap_func_t swap)
{
	sort_wrapper w = {.cmp = cmp, .swap = swap};
	sort_r(base, num, size, cmp_wrapper, swap_wrapper, &w);
}
