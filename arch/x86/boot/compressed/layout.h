// Layout numbers of bootcrate's 32-bit part that the assembly head, the
// linker script and the C++ code must agree on.
#pragma once

// Physical address kernbody is linked to run at (LOAD_PHYSICAL_ADDR); its
// virtual twin is LOAD_PHYSICAL_ADDR + __PAGE_OFFSET.
#include <asm/page_32_types.h>

#define BOOT_HEAP_SIZE 0x10000
#define BOOT_STACK_SIZE 0x1000

// The XZ decoder keeps a dictionary of the stream's full dictionary size
// (32 MiB, which the build enforces) outside the output buffer; the rest is
// room for its other large allocations.
#define BOOT_BIG_REGION_SIZE 0x2100000

// Boot GDT selectors: flat code and data, and the segment whose base is the
// stack-protector canary block of the XZ library.
#define __BOOT_CS 0x10
#define __BOOT_DS 0x18
#define __BOOT_CANARY 0x20

#define R_386_RELATIVE 8
