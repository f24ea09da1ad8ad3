// Where kernbody lives: the numbers that C++, assembly, the linker script,
// the decompressor and the host tools share. Plain #defines only, so that
// any of them can include it.
#pragma once

// Kernel virtual addresses are physical + __PAGE_OFFSET; user space ends
// there.
#define __PAGE_OFFSET 0xC0000000
// The end of the user part of the address space: the kernel's starts there.
#define TASK_SIZE_MAX ((unsigned long)__PAGE_OFFSET)
// kernbody is linked to run at this physical address.
#define LOAD_PHYSICAL_ADDR 0x1000000
