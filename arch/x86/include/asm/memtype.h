// The memory-type tracking tree: one record per reservation of a device
// range, in an interval tree ordered by start. The caller holds
// memtype_lock around the tree operations.
#pragma once

#include <omvek/types.h>
#include <omvek/rbtree.h>
#include <omvek/spinlock.h>
#include <asm/pat.h>

struct memtype {
	u64 start;		// inclusive
	u64 end;		// exclusive
	u64 subtree_max_end;	// largest end - 1 in the subtree
	page_cache_mode type;
	rbtree_node rb;
};

extern spinlock_t memtype_lock;

// Inserts entry unless it conflicts with an overlapping record of another
// type; with ret_type the existing type is taken instead. 0 or -EBUSY.
[[nodiscard]] int memtype_check_insert(memtype *entry, page_cache_mode *ret_type);
// Removes the record of exactly [start, end) (returned for freeing), or
// shrinks one ending at end to [its start, start) (returned too, still in
// the tree); ERR_PTR(-EINVAL) when neither exists.
memtype *memtype_erase(u64 start, u64 end);
// The first record overlapping the page at addr, or null.
memtype *memtype_lookup(u64 addr);
// Copies the pos-th record (from 1) in start order; 0, or 1 past the end.
int memtype_copy_nth_element(memtype *entry_out, loff_t pos);

// Builds the translation tables from a PAT MSR value and logs the
// configuration.
void pat_init_cache_modes(u64 pat);
// The PAT values of the three situations.
#define PAT_VALUE_FULL 0x0407050600070106ull
#define PAT_VALUE_ERRATA 0x0007010600070106ull
#define PAT_VALUE_NONE 0x0007040600070406ull
// 1 all RAM, 0 no RAM, -1 a mix; the first MiB counts as no RAM.
int pat_pagerange_is_ram(u64 start, u64 end);
// The memtype list: "PAT memtype list:" then one line per record, written
// into buf (at most size bytes with the terminator); the length written.
size_t memtype_list_format(char *buf, size_t size);
