// Copies between ordinary memory and memory-mapped device space. Every
// device access is naturally aligned, and the bulk of a buffer reaches the
// device as 32-bit accesses.
#pragma once

#include <omvek/types.h>

void memcpy_fromio(void *to, const volatile void *from, size_t n);
void memcpy_toio(volatile void *to, const void *from, size_t n);
void memset_io(volatile void *addr, int c, size_t n);
