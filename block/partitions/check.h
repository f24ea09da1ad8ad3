// The state of one partition-table scan, shared by the scanner and the
// table readers.
#pragma once

#include <omvek/blkdev.h>
#include <omvek/pagemap.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>

// Entry flags, also the flags of add_partition.
#define ADDPART_FLAG_RAID 1
#define ADDPART_FLAG_WHOLEDISK 2
#define ADDPART_FLAG_READONLY 4

struct scan_entry {
	sector_t first_sector;
	sector_t sector_count;
	int flags;
	partition_info info;
	bool has_info;
};

struct scan_state {
	gendisk *disk;
	char name[DISK_NAME_LEN];
	scan_entry *entries;
	int next_logical;
	int limit;
	bool beyond_end;
	char *report_text;	// one page
};

// A sector being read: the page holding it, released by put_dev_sector.
struct sector_handle {
	folio *pg;
};

// The 512 bytes of the sector, or null (beyond the end or unreadable).
unsigned char *read_part_sector(scan_state *state, sector_t n, sector_handle *p);
void put_dev_sector(sector_handle p);

// Appends to the found-partition text.
__printf(2, 3) void scan_report(scan_state *state, const char *fmt, ...);

static inline void put_partition(scan_state *p, int n, sector_t from, sector_t size)
{
	if (n < p->limit) {
		p->entries[n].first_sector = from;
		p->entries[n].sector_count = size;
		scan_report(p, " %s%d", p->name, n);
	}
}

static inline unsigned int scan_sector_factor(const scan_state *state)
{
	request_queue *q = state->disk->queue;
	unsigned int lbs = q && q->limits.logical_block_size ? q->limits.logical_block_size : 512;
	return lbs / 512;
}

// The boot option "gpt": look for a GPT without a protective MBR and at
// the last block.
extern int force_gpt;

int efi_partition(scan_state *state);
int msdos_partition(scan_state *state);
