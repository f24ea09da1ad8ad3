// Layout numbers of bootcrate's 32-bit part that the assembly head, the
// linker script and the C++ code must agree on.
#pragma once

// Physical address kernbody is linked to run at (LOAD_PHYSICAL_ADDR); its
// virtual twin is LOAD_PHYSICAL_ADDR + __PAGE_OFFSET.
#include <asm/page_32_types.h>

#define BOOT_HEAP_SIZE 0x10000
#define BOOT_STACK_SIZE 0x1000

// The XZ decoder's work area (its dictionary, sized to the stream, and its
// other large blocks) is a number of the build: z_work_size.

// Stack of the assembly head while it chooses where to move the image.
#define BOOT_PLACE_STACK_SIZE 0x400

// Boot GDT selectors: flat code and data, and the segment whose base is the
// stack-protector canary block of the XZ library.
#define __BOOT_CS 0x10
#define __BOOT_DS 0x18
#define __BOOT_CANARY 0x20

#define R_386_RELATIVE 8
