// The start page of secondary processors: a page below 1 MiB that a
// STARTUP IPI points at. It begins in real mode, switches to protected mode
// on its own descriptor table, turns paging on with a page-directory-pointer
// table that maps low memory one-to-one as well as the kernel, and jumps to
// trampoline_high_entry in kernel text, which loads the processor's own GDT
// and stack and calls ap_entry_code.
#pragma once

// Offsets of the start page's data, filled in before each start.
#define TR_GDT 0x20		// four descriptors: null, null, flat code 0x10, flat data 0x18
#define TR_GDT_DESC 0x40	// limit (16 bits) and linear base (32 bits) of TR_GDT
#define TR_PM_ENTRY 0x48	// far pointer to the 32-bit code: offset (32 bits), selector
#define TR_CR4 0x50
#define TR_EFER_LO 0x54		// EFER to load, when not zero
#define TR_EFER_HI 0x58
#define TR_HIGH_ENTRY 0x5c	// trampoline_high_entry
#define TR_PDPT 0x60		// four page-directory-pointer entries, 32-byte aligned
#define TR_CODE16 0x80		// real-mode entry

#ifndef __ASSEMBLY__
#include <omvek/types.h>

// The start page's image in the kernel and its 32-bit part.
extern "C" const u8 trampoline_blob_start[], trampoline_blob_end[], trampoline_code32[];
// Kernel-text continuation of the start page, entered with paging on.
extern "C" void trampoline_high_entry(void);
// Read by trampoline_high_entry: the descriptor-table base of the starting
// processor, its first stack pointer and the function it calls there.
extern "C" u32 ap_boot_gdt_addr;
extern "C" unsigned long ap_entry_stack;
extern "C" void (*ap_entry_code)(void);

// Physical address of the start page; 0 when none could be reserved.
extern unsigned long real_mode_start;

// Reserves the start page and the page after it (the page-middle
// directory of its one-to-one map) below 1 MiB; start-up, once memblock
// knows the memory.
void reserve_real_mode(void);
// Copies the start page's image and fills in its data; 0 or -ENOMEM (no
// page reserved) or -ENODEV (no PAE paging to continue with).
[[nodiscard]] int setup_real_mode(void);
#endif
