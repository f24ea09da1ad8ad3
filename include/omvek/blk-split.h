// The arithmetic of cutting I/O to a queue's limits and of sharing a tag
// space: pure functions of their arguments, so that they can be checked
// apart from any queue.
#pragma once

#include <omvek/types.h>

// Sectors from offset up to the next multiple of chunk.
static inline unsigned int blk_chunk_sectors_left(u64 offset, unsigned int chunk)
{
	if ((chunk & (chunk - 1)) == 0)
		return chunk - (unsigned int)(offset & (chunk - 1));
	return chunk - (unsigned int)(offset % chunk);
}

// Where a discard of nr sectors at start is cut, so that the rest starts
// on the discard grid (granularity and alignment in bytes); 0 when the
// discard fits in one piece.
static inline unsigned int blk_discard_split_at(u64 start, unsigned int nr, unsigned int max_discard_sectors,
						unsigned int granularity, unsigned int alignment,
						unsigned int logical_block_size)
{
	unsigned int g = granularity >> 9;
	if (g < 1)
		g = 1;
	// The largest size a bio can carry, in whole logical blocks.
	unsigned int allowed = (0xffffffffu & ~(logical_block_size - 1)) >> 9;
	unsigned int m = max_discard_sectors < allowed ? max_discard_sectors : allowed;
	m -= m % g;
	if (!m || nr <= m)
		return 0;
	unsigned int tmp = (unsigned int)((start + m - ((alignment >> 9) % g)) % g);
	return m > tmp ? m - tmp : m;
}

// The most sectors one read or write at sector may have: the soft limit,
// cut at the next chunk boundary, ending on a physical-block boundary
// where that leaves anything, else a whole number of logical blocks.
static inline unsigned int blk_max_io_sectors(u64 sector, unsigned int max_sectors, unsigned int chunk_sectors,
					      unsigned int physical_block_size, unsigned int logical_block_size)
{
	unsigned int pbs = physical_block_size >> 9;
	unsigned int lbs = logical_block_size >> 9;
	if (chunk_sectors) {
		unsigned int left = blk_chunk_sectors_left(sector, chunk_sectors);
		if (left < max_sectors)
			max_sectors = left;
	}
	unsigned int start = (unsigned int)(sector & (pbs - 1));
	unsigned int end = (start + max_sectors) & ~(pbs - 1);
	if (end > start)
		return end - start;
	return max_sectors & ~(lbs - 1);
}

// The tags one of users active queues may hold of a space of depth.
static inline unsigned int blk_mq_fair_share(unsigned int depth, unsigned int users)
{
	unsigned int share = (depth + users - 1) / users;
	return share > 4 ? share : 4;
}
