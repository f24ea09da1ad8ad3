// Kernel virtual addresses are physical + PAGE_OFFSET.
#pragma once

#define __PAGE_OFFSET 0xC0000000
#define LOAD_PHYSICAL_ADDR 0x1000000
#define THREAD_SIZE 16384

#ifndef __ASSEMBLY__
#include <omvek/types.h>
#define __pa(x) ((unsigned long)(x) - __PAGE_OFFSET)
#define __va(x) ((void *)((unsigned long)(x) + __PAGE_OFFSET))
#endif
