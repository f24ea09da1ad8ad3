// The firmware memory map: the table as the firmware handed it over and as
// the kernel keeps it after its own edits.
#pragma once

#include <omvek/bootparam.h>

// Room for the boot record's entries plus the kernel's own splits.
#define E820_MAX_ENTRIES (E820_MAX_ENTRIES_ZEROPAGE + 3)
// 36-bit physical addresses.
#define MAX_ARCH_PFN (1ul << (36 - 12))
#define ISA_START_ADDRESS 0xa0000ul
#define ISA_END_ADDRESS 0x100000ul
#define BIOS_BEGIN 0x000a0000ul
#define BIOS_END 0x00100000ul

struct e820_table {
	u32 nr_entries;
	e820_entry entries[E820_MAX_ENTRIES];
} __attribute__((packed));
static_assert(sizeof(e820_table) == 4 + 20 * E820_MAX_ENTRIES);

extern e820_table *e820_table_current;
extern e820_table *e820_table_firmware;

// Sorts the table and resolves overlaps (the larger type wins); adjacent
// entries of one type merge. Entries of size 0 or running past the end of
// the address space are dropped. -1 when the table is unusable.
int e820__update_table(e820_table *table);
void e820__range_add(u64 start, u64 size, u32 type);
u64 e820__range_update(u64 start, u64 size, u32 old_type, u32 new_type);
u64 e820__range_remove(u64 start, u64 size, u32 old_type, bool check_type);
unsigned long e820__end_of_ram_pfn(void);
unsigned long e820__end_of_low_ram_pfn(void);
void e820__memory_setup(void);
void e820__memblock_setup(void);
int e820__mapped_any(u64 start, u64 end, u32 type);
int e820__mapped_raw_any(u64 start, u64 end, u32 type);
int e820__get_entry_type(u64 start, u64 end);
