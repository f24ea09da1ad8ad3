// Binary search of a sorted array.
#pragma once

#include <omvek/types.h>

// Host tests take the declaration from the C library, whose name this
// shares; calls still bind to the kernel's definition linked into them.
#ifdef OMVEK_HOST_TEST
#include <stdlib.h>
#else
extern "C" void *bsearch(const void *key, const void *base, size_t num, size_t size,
			 int (*cmp)(const void *key, const void *elt));
#endif
