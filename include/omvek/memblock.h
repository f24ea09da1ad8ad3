// The start-up memory allocator.
#pragma once

#include <omvek/types.h>

extern "C" {
void *memblock_alloc(size_t size, size_t align);
}
