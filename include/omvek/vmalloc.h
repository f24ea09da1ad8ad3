// Virtually contiguous kernel memory.
//
// stand-in(mm): the vmalloc area and its allocator come with the memory
// manager; these are the entry points library code calls.
#pragma once

#include <omvek/types.h>

// Zeroed, virtually contiguous memory near the given NUMA node (-1: any),
// or null.
void *vzalloc_node(unsigned long size, int node);
void *vzalloc(unsigned long size);
// Frees vmalloc memory; null is allowed.
void vfree(const void *addr);
