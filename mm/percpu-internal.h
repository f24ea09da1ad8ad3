// The per-CPU allocator's records, shared with its tests.
#pragma once
#include <omvek/list.h>
#include <omvek/percpu.h>
#include <omvek/types.h>

struct vm_struct;

// Hints of one page-sized block of a chunk's map, or of the whole map.
struct pcpu_block_md {
	int scan_hint;		// a free run, not necessarily the largest
	int scan_hint_start;
	int contig_hint;	// the largest known free run
	int contig_hint_start;
	int left_free;		// free bits at the start
	int right_free;		// free bits at the end
	int first_free;
	int nr_bits;
};
static_assert(sizeof(pcpu_block_md) == 32);

struct pcpu_chunk {
	list_head list;		// in a slot list
	int free_bytes;
	pcpu_block_md chunk_md;
	unsigned long base_addr; // unit 0
	unsigned long *alloc_map; // a bit per 4 bytes of a unit
	unsigned long *bound_map; // allocation starts and the bit after each end
	pcpu_block_md *md_blocks; // one per page
	vm_struct *data;
	bool immutable;		// never depopulated
	bool isolated;		// out of the lists, being depopulated
	int start_offset;	// bytes at the start and end that hold no data
	int end_offset;
	int nr_pages;
	int nr_populated;
	int nr_empty_pop_pages;
	unsigned long populated[1];
};

// What the tests look at.
struct pcpu_stats_view {
	int nr_empty_pop_pages;
	int nr_populated;
	int nr_chunks;
	int first_free_bytes;
	int reserved_free_bytes;
};
void pcpu_stats(pcpu_stats_view *v);
// Lets a scheduled balance run finish, then runs it once more.
void pcpu_run_balance_work(void);
// Checks every chunk's hints and empty-page counts against its bitmaps;
// the number of faults found (each is logged).
int pcpu_verify_hints(void);
