// The address-space record.
//
// stand-in(mm): the rest of the record (the mapping tree, counters, the owner
// and the context-switch state) comes with the address-space code; until then
// only what switching to a private page directory needs is here.
#pragma once

#include <omvek/types.h>
#include <omvek/spinlock.h>
#include <omvek/atomic.h>

struct mm_struct {
	u64 *pgd;			// top-level directory (4 PAE entries)
	spinlock_t page_table_lock;	// guards the address space's page tables
	atomic_long_t pgtables_bytes;	// bytes of page-table pages (middle directories, tables)
	unsigned long mmap_base, mmap_legacy_base; // top-down and bottom-up search bases
	unsigned long vdso;		// user address of the vDSO text, 0 when none
};

// The kernel's own address space: its directory is initial_page_table.
extern mm_struct init_mm;
