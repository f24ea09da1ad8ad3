// In-place array sort: a bottom-up heapsort with an O(n log n) bound, no
// recursion and no allocation, usable in any context. Not stable.
#pragma once

#include <omvek/types.h>

typedef int (*cmp_func_t)(const void *a, const void *b);
typedef int (*cmp_r_func_t)(const void *a, const void *b, const void *priv);
typedef void (*swap_func_t)(void *a, void *b, int size);
typedef void (*swap_r_func_t)(void *a, void *b, int size, const void *priv);

// Sorts num elements of size bytes at base ascending by cmp, passing priv to
// both callbacks. With no swap callback, elements are exchanged 8, 4 or 1
// bytes at a time depending on size.
void sort_r(void *base, size_t num, size_t size, cmp_r_func_t cmp, swap_r_func_t swap,
	    const void *priv);
void sort(void *base, size_t num, size_t size, cmp_func_t cmp, swap_func_t swap);
