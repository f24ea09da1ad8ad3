// The address-space record.
//
// stand-in(mm): the rest of the record (the mapping tree, counters, the owner
// and the context-switch state) comes with the address-space code; until then
// only what switching to a private page directory needs is here.
#pragma once

#include <omvek/types.h>
#include <omvek/spinlock.h>

struct mm_struct {
	u64 *pgd;			// top-level directory (4 PAE entries)
	spinlock_t page_table_lock;	// guards the address space's page tables
};

// The kernel's own address space: its directory is initial_page_table.
extern mm_struct init_mm;
