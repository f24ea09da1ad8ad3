// Kernel virtual addresses are physical + PAGE_OFFSET.
#pragma once

#include <asm/page_32_types.h>

#define THREAD_SIZE 8192

// The direct map of low memory ends at 896 MiB, leaving the top 128 MiB of
// the address space to the vmalloc area and the fixed maps.
#define MAXMEM 0x38000000ul
#define MAXMEM_PFN (MAXMEM >> 12)
// ISA-style DMA reaches the first 16 MiB.
#define MAX_DMA_PFN 4096ul

#ifndef __ASSEMBLY__
#include <omvek/types.h>
#define __pa(x) ((unsigned long)(x) - __PAGE_OFFSET)
#define __va(x) ((void *)((unsigned long)(x) + __PAGE_OFFSET))

void find_low_pfn_range(void);
void initmem_init(void);
void paging_init(void);
#endif
