// Binary search over caller-defined elements.
#include <omvek/bsearch.h>

// Finds an element of the `num` elements of `size` bytes at `base`, sorted
// consistently with `cmp` (negative: key before the element), that
// compares equal to `key`; any of several equal ones; null if none.
void *bsearch(const void *key, const void *base, size_t num, size_t size,
			 int (*cmp)(const void *key, const void *elt))
{
	const char *lo = (const char *)base;

	while (num > 0) {
		const char *pivot = lo + (num >> 1) * size;
		int result = cmp(key, pivot);

		if (result == 0)
			return (void *)pivot;
		if (result > 0) {
			lo = pivot + size;
			num--;
		}
		num >>= 1;
	}
	return nullptr;
}
