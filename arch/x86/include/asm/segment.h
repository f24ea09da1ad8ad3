// Descriptor-table layout of the kernel's per-processor GDT.
#pragma once

#define GDT_ENTRIES 32
// Entries 6-8 hold the running task's thread-local-storage descriptors.
#define GDT_ENTRY_TLS_MIN 6
#define GDT_ENTRY_TLS_ENTRIES 3
#define GDT_ENTRY_TLS_MAX (GDT_ENTRY_TLS_MIN + GDT_ENTRY_TLS_ENTRIES - 1)
#define GDT_ENTRY_KERNEL_CS 12
#define GDT_ENTRY_KERNEL_DS 13
#define GDT_ENTRY_DEFAULT_USER_CS 14
#define GDT_ENTRY_DEFAULT_USER_DS 15
#define GDT_ENTRY_TSS 16
#define GDT_ENTRY_PERCPU 27
#define GDT_ENTRY_DOUBLEFAULT_TSS 31

#define __KERNEL_CS 0x60
#define __KERNEL_DS 0x68
#define __USER_CS 0x73
#define __USER_DS 0x7B
#define __KERNEL_PERCPU 0xD8

// Selectors of the four-entry table the entry head runs on before paging.
#define __BOOT_CS 0x10
#define __BOOT_DS 0x18

