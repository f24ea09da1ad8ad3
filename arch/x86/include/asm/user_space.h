// A bare user address space for running a user program before processes
// have one: a fresh page directory, user pages mapped at fixed addresses,
// and the load of it on this CPU.
// The pages here are mapped directly, without regions, and freed as a
// whole; faults on anything else get no page.
#pragma once

#include <omvek/types.h>
#include <omvek/mm_types.h>

struct page;

struct user_space {
	mm_struct mm;
	static constexpr unsigned int max_pages = 16;
	static constexpr unsigned int max_tables = 4;
	page *pages[max_pages];
	unsigned long addrs[max_pages];
	unsigned int npages;
	u64 *tables[max_tables];
	unsigned int ntables;
	bool loaded;
	mm_struct *prev_mm;	// the loading task's own, back at unload
};

// An empty address space: 0 or -ENOMEM.
[[nodiscard]] int user_space_init(user_space *us);
// Maps a zeroed, user-writable page at the page-aligned user address addr
// and returns its kernel address, or null (no memory, a full table, an
// address outside user space or one already mapped).
void *user_space_map(user_space *us, unsigned long addr);
// Loads the address space on this CPU (interrupts stay as they are), and
// the kernel's own back.
void user_space_load(user_space *us);
void user_space_unload(user_space *us);
// Unloads if needed and frees everything.
void user_space_destroy(user_space *us);
