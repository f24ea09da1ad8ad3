// The per-CPU allocator. A chunk holds one unit per CPU slot, all units of
// all chunks congruent, so an offset inside a chunk is valid for every CPU:
// a per-CPU pointer is the address of the object in unit 0, and CPU n's copy
// lies pcpu_unit_offsets[n] bytes further. Free space is a bitmap of one bit
// per 4 bytes of a unit, with a boundary bitmap that marks where each
// allocation starts and ends, and per-page hint records that let most
// requests be placed without scanning the bitmap.
//
// Units are backed by one vmalloc area per chunk and populated page by page
// when an allocation first touches them; the balance work keeps a few empty
// populated pages ready for atomic requests and gives back what is unused.
#include <omvek/percpu.h>
#include <omvek/bitmap.h>
#include <omvek/bitops.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/gfp.h>
#include <omvek/init.h>
#include <omvek/list.h>
#include <omvek/kernel.h>
#include <omvek/mm.h>
#include <omvek/mutex.h>
#include <omvek/panic.h>
#include <omvek/printk.h>
#include <omvek/sprintf.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/spinlock.h>
#include <omvek/string.h>
#include <omvek/vmalloc.h>
#include <omvek/workqueue.h>
#include <asm/pgtable.h>

#include "percpu-internal.h"

unsigned long pcpu_unit_offsets[NR_CPUS];

namespace {

constexpr int PCPU_MIN_ALLOC_SHIFT = 2;
constexpr int PCPU_MIN_ALLOC_SIZE = 1 << PCPU_MIN_ALLOC_SHIFT;
constexpr int PCPU_BITMAP_BLOCK_SIZE = PAGE_SIZE;
constexpr int PCPU_BITMAP_BLOCK_BITS = PCPU_BITMAP_BLOCK_SIZE >> PCPU_MIN_ALLOC_SHIFT;
constexpr int PCPU_EMPTY_POP_PAGES_LOW = 2;
constexpr int PCPU_EMPTY_POP_PAGES_HIGH = 4;
constexpr int PCPU_SLOT_FAIL_THRESHOLD = 3;
constexpr int PCPU_WARN_LIMIT = 10;
constexpr unsigned int PCPU_ATOM_SIZE = PAGE_SIZE;

// The unit layout: one group of NR_CPUS units of the minimum unit size; the
// first chunk keeps PCPU_RESERVED_SIZE at its start for modules' static
// per-CPU data.
constexpr int UNIT_SIZE = PCPU_MIN_UNIT_SIZE;
constexpr int UNIT_PAGES = UNIT_SIZE / PAGE_SIZE;
constexpr int NR_UNITS = NR_CPUS;
constexpr int PCPU_RESERVED_SIZE = 8192;
constexpr int MAP_BITS = UNIT_SIZE >> PCPU_MIN_ALLOC_SHIFT;

static_assert(UNIT_SIZE % PCPU_BITMAP_BLOCK_SIZE == 0);

// Slots: 0 for chunks without a usable run, then one per power of two of
// the largest free run, then the sidelined, to-depopulate and free slots.
constexpr int size_to_slot_raw(int size)
{
	int f = size ? 32 - __builtin_clz((unsigned int)size) : 0;
	return f - PCPU_MIN_ALLOC_SHIFT - 1 > 1 ? f - PCPU_MIN_ALLOC_SHIFT - 1 : 1;
}
constexpr int PCPU_SIDELINED_SLOT = size_to_slot_raw(UNIT_SIZE) + 1;
constexpr int PCPU_TO_DEPOPULATE_SLOT = PCPU_SIDELINED_SLOT + 1;
constexpr int PCPU_FREE_SLOT = PCPU_TO_DEPOPULATE_SLOT + 1;
constexpr int PCPU_NR_SLOTS = PCPU_FREE_SLOT + 1;

DEFINE_MUTEX(pcpu_alloc_mutex);
DEFINE_SPINLOCK(pcpu_lock);

list_head pcpu_chunk_lists[PCPU_NR_SLOTS];
pcpu_chunk *pcpu_first_chunk;
pcpu_chunk *pcpu_reserved_chunk;
int pcpu_nr_empty_pop_pages;
int pcpu_nr_populated;
bool pcpu_atomic_alloc_failed;
bool pcpu_async_enabled;
int pcpu_warn_limit = PCPU_WARN_LIMIT;

void pcpu_balance_workfn(work_struct *work);
work_struct pcpu_balance_work;

void pcpu_schedule_balance_work()
{
	if (pcpu_async_enabled)
		schedule_work(&pcpu_balance_work);
}

int pcpu_size_to_slot(int size)
{
	if (size == UNIT_SIZE)
		return PCPU_FREE_SLOT;
	return size_to_slot_raw(size);
}

int pcpu_chunk_slot(const pcpu_chunk *chunk)
{
	const pcpu_block_md *md = &chunk->chunk_md;
	if (chunk->free_bytes < PCPU_MIN_ALLOC_SIZE || md->contig_hint == 0)
		return 0;
	return pcpu_size_to_slot(md->contig_hint * PCPU_MIN_ALLOC_SIZE);
}

unsigned long unit_addr(const pcpu_chunk *chunk, int unit, int page_idx)
{
	return chunk->base_addr + (unsigned long)unit * UNIT_SIZE + ((unsigned long)page_idx << PAGE_SHIFT);
}

int block_of(int bit) { return bit / PCPU_BITMAP_BLOCK_BITS; }

bool block_empty(const pcpu_chunk *chunk, int b)
{
	return chunk->md_blocks[b].contig_hint == PCPU_BITMAP_BLOCK_BITS;
}

bool page_populated(const pcpu_chunk *chunk, int page_idx)
{
	return test_bit(page_idx, chunk->populated);
}

// ---- Hints --------------------------------------------------------------------------

void md_reset(pcpu_block_md *md, int nr_bits, bool free)
{
	int n = free ? nr_bits : 0;
	*md = {};
	md->scan_hint = 0;
	md->contig_hint = n;
	md->contig_hint_start = 0;
	md->left_free = n;
	md->right_free = n;
	md->first_free = free ? 0 : nr_bits;
	md->nr_bits = nr_bits;
}

// Folds the free run [start, end) into md's hints.
void md_update(pcpu_block_md *md, int start, int end)
{
	int contig = end - start;
	md->first_free = min(md->first_free, start);
	if (start == 0)
		md->left_free = contig;
	if (end == md->nr_bits)
		md->right_free = contig;

	if (contig > md->contig_hint) {
		// The old hint may stay useful as a scan hint before the new one.
		if (start > md->contig_hint_start) {
			if (md->contig_hint > md->scan_hint) {
				md->scan_hint_start = md->contig_hint_start;
				md->scan_hint = md->contig_hint;
			} else if (start < md->scan_hint_start) {
				md->scan_hint = 0;
			}
		} else {
			md->scan_hint = 0;
		}
		md->contig_hint_start = start;
		md->contig_hint = contig;
	} else if (contig == md->contig_hint) {
		// Equal runs: the better aligned one is the hint, the other may
		// be the scan hint.
		if (md->contig_hint_start &&
		    (!start || __builtin_ctz((unsigned int)start) > __builtin_ctz((unsigned int)md->contig_hint_start)))
			md->contig_hint_start = start;
		else if (start > md->scan_hint_start || md->contig_hint > md->scan_hint) {
			md->scan_hint_start = start;
			md->scan_hint = contig;
		}
	} else if (start < md->contig_hint_start &&
		   (contig > md->scan_hint || (contig == md->scan_hint && start > md->scan_hint_start))) {
		md->scan_hint_start = start;
		md->scan_hint = contig;
	}
}

// Recomputes md from the free runs of map bits [off, off + nr_bits).
void md_refresh(pcpu_block_md *md, const unsigned long *map, int off, int nr_bits)
{
	md_reset(md, nr_bits, false);
	int end = off + nr_bits;
	int rs = (int)find_next_zero_bit(map, (unsigned long)end, (unsigned long)off);
	while (rs < end) {
		int re = (int)find_next_bit(map, (unsigned long)end, (unsigned long)rs);
		md_update(md, rs - off, re - off);
		rs = re < end ? (int)find_next_zero_bit(map, (unsigned long)end, (unsigned long)re) : end;
	}
}

void block_refresh(pcpu_chunk *chunk, int b)
{
	md_refresh(&chunk->md_blocks[b], chunk->alloc_map, b * PCPU_BITMAP_BLOCK_BITS, PCPU_BITMAP_BLOCK_BITS);
}

// Rebuilds the chunk's hints from the block records alone: a free run that
// crosses blocks is the right free run of one block, the left free runs of
// the entirely free blocks after it and the left free run of the block
// where it ends; the rest are the blocks' own contig hints off both edges.
void chunk_refresh(pcpu_chunk *chunk)
{
	pcpu_block_md *md = &chunk->chunk_md;
	md_reset(md, MAP_BITS, false);
	int first_free = MAP_BITS;
	int run = 0, run_start = 0;
	for (int b = 0; b < UNIT_PAGES; b++) {
		const pcpu_block_md *bm = &chunk->md_blocks[b];
		int base = b * PCPU_BITMAP_BLOCK_BITS;
		if (first_free == MAP_BITS && bm->first_free < PCPU_BITMAP_BLOCK_BITS)
			first_free = base + bm->first_free;
		if (!run)
			run_start = base;
		run += bm->left_free;
		if (bm->left_free == PCPU_BITMAP_BLOCK_BITS)
			continue;
		if (run)
			md_update(md, run_start, run_start + run);
		int chs = bm->contig_hint_start;
		if (bm->contig_hint && chs > 0 && chs + bm->contig_hint < PCPU_BITMAP_BLOCK_BITS)
			md_update(md, base + chs, base + chs + bm->contig_hint);
		run = bm->right_free;
		run_start = base + PCPU_BITMAP_BLOCK_BITS - run;
	}
	if (run)
		md_update(md, run_start, run_start + run);
	md->first_free = first_free;
}

bool overlaps(int s, int e, int hs, int hlen) { return hlen && s < hs + hlen && e > hs; }

// ---- Slots and counters ------------------------------------------------------------

void pcpu_chunk_move(pcpu_chunk *chunk, int slot, bool to_front)
{
	if (chunk == pcpu_reserved_chunk)
		return;
	if (to_front)
		list_move(&chunk->list, &pcpu_chunk_lists[slot]);
	else
		list_move_tail(&chunk->list, &pcpu_chunk_lists[slot]);
}

void pcpu_chunk_relocate(pcpu_chunk *chunk, int oslot)
{
	int nslot = pcpu_chunk_slot(chunk);
	if (chunk->isolated)
		return;
	if (oslot != nslot)
		pcpu_chunk_move(chunk, nslot, oslot < nslot);
}

void update_empty_pages(pcpu_chunk *chunk, int nr)
{
	chunk->nr_empty_pop_pages += nr;
	if (chunk != pcpu_reserved_chunk && !chunk->isolated)
		pcpu_nr_empty_pop_pages += nr;
}

void pcpu_isolate_chunk(pcpu_chunk *chunk)
{
	if (!chunk->isolated) {
		chunk->isolated = true;
		pcpu_nr_empty_pop_pages -= chunk->nr_empty_pop_pages;
	}
	list_move(&chunk->list, &pcpu_chunk_lists[PCPU_TO_DEPOPULATE_SLOT]);
}

void pcpu_reintegrate_chunk(pcpu_chunk *chunk)
{
	if (chunk->isolated) {
		chunk->isolated = false;
		pcpu_nr_empty_pop_pages += chunk->nr_empty_pop_pages;
		pcpu_chunk_relocate(chunk, -1);
	}
}

// ---- Finding, allocating and freeing areas -------------------------------------------

// Whether bits [start, start + bits) lie on populated pages only; if not,
// *next is the first bit after the unpopulated page found.
bool region_populated(const pcpu_chunk *chunk, int start, int bits, int *next)
{
	int ps = start / PCPU_BITMAP_BLOCK_BITS;
	int pe = (start + bits - 1) / PCPU_BITMAP_BLOCK_BITS;
	for (int p = ps; p <= pe; p++)
		if (!page_populated(chunk, p)) {
			*next = (p + 1) * PCPU_BITMAP_BLOCK_BITS;
			return false;
		}
	return true;
}

// A bit from which a search of the bitmap finds room for the request within
// one block's length, or -1. Only block records are read: a run is carried across block borders from
// one block's right free run through the left free runs of the next ones,
// and inside a block its contig hint says whether the request fits there.
int pcpu_find_block_fit(pcpu_chunk *chunk, int alloc_bits, size_t align, bool pop_only)
{
	const pcpu_block_md *md = &chunk->chunk_md;
	int bit_align = (int)(align >> PCPU_MIN_ALLOC_SHIFT);
	int hs = md->contig_hint_start;
	if (ALIGN(hs, bit_align) - hs + alloc_bits > md->contig_hint)
		return -1;

	int start = md->first_free;
	if (md->scan_hint && md->contig_hint_start > md->scan_hint_start && alloc_bits > md->scan_hint)
		start = md->scan_hint_start + md->scan_hint;

	int b = block_of(start);
	int i = start - b * PCPU_BITMAP_BLOCK_BITS;
	int run = 0, run_start = 0;
	for (; b < UNIT_PAGES; b++, i = 0) {
		const pcpu_block_md *bm = &chunk->md_blocks[b];
		int base = b * PCPU_BITMAP_BLOCK_BITS;
		int cand = -1;
		if (run) {
			run += bm->left_free;
			if (run >= alloc_bits)
				cand = run_start;
			else if (bm->left_free == PCPU_BITMAP_BLOCK_BITS)
				continue;
			else
				run = 0;
		}
		int chs = bm->contig_hint_start;
		if (cand < 0 && bm->contig_hint && chs >= i &&
		    ALIGN(chs, bit_align) - chs + alloc_bits <= bm->contig_hint) {
			int next_hint = bm->first_free;
			if (bm->scan_hint && bm->scan_hint_start < chs && alloc_bits > bm->scan_hint)
				next_hint = bm->scan_hint_start + bm->scan_hint;
			cand = base + max(next_hint, i);
		}
		if (cand < 0) {
			int rs = max(base + PCPU_BITMAP_BLOCK_BITS - bm->right_free, base + i);
			run_start = ALIGN(rs, bit_align);
			run = max(base + PCPU_BITMAP_BLOCK_BITS - run_start, 0);
			if (run < alloc_bits)
				continue;
			cand = run_start;
		}
		int next;
		if (pop_only && !region_populated(chunk, cand, alloc_bits, &next)) {
			// Go on after the unpopulated page.
			b = block_of(next) - 1;
			run = 0;
			continue;
		}
		return cand;
	}
	return -1;
}

// Folds a free run of block b that a search stepped over into its scan
// hint when it is a whole run shorter than the contig hint before it.
void block_note_skipped(pcpu_block_md *bm, int s, int e)
{
	int len = e - s;
	if (s < bm->contig_hint_start && len < bm->contig_hint &&
	    (len > bm->scan_hint || (len == bm->scan_hint && s > bm->scan_hint_start))) {
		bm->scan_hint_start = s;
		bm->scan_hint = len;
	}
}

// The first bit in [start, end) that begins bits free bits at the
// alignment, or -1; whole free runs passed on the way feed scan hints.
int pcpu_find_zero_area(pcpu_chunk *chunk, int start, int end, int bits, int bit_align)
{
	const unsigned long *map = chunk->alloc_map;
	int pos = start;
	for (;;) {
		int rs = (int)find_next_zero_bit(map, (unsigned long)end, (unsigned long)pos);
		if (rs >= end)
			return -1;
		int re = (int)find_next_bit(map, (unsigned long)end, (unsigned long)rs);
		int a = ALIGN(rs, bit_align);
		if (a + bits <= re)
			return a;
		if (re >= end)
			return -1;
		int b = block_of(rs);
		if (block_of(re - 1) == b && (rs == 0 || test_bit(rs - 1, map))) {
			int base = b * PCPU_BITMAP_BLOCK_BITS;
			block_note_skipped(&chunk->md_blocks[b], rs - base, re - base);
		}
		pos = re;
	}
}

// Block b lost the free bits [s, e) (block-relative) to an allocation.
void block_alloc_update(pcpu_chunk *chunk, int b, int s, int e)
{
	pcpu_block_md *bm = &chunk->md_blocks[b];
	if (s == 0 && e == PCPU_BITMAP_BLOCK_BITS) {
		md_reset(bm, PCPU_BITMAP_BLOCK_BITS, false);
		return;
	}
	if (overlaps(s, e, bm->contig_hint_start, bm->contig_hint)) {
		block_refresh(chunk, b);
		return;
	}
	int base = b * PCPU_BITMAP_BLOCK_BITS;
	if (s == bm->first_free)
		bm->first_free = (int)find_next_zero_bit(chunk->alloc_map, (unsigned long)(base + PCPU_BITMAP_BLOCK_BITS),
							 (unsigned long)(base + e)) - base;
	if (s < bm->left_free)
		bm->left_free = s;
	if (e > PCPU_BITMAP_BLOCK_BITS - bm->right_free)
		bm->right_free = PCPU_BITMAP_BLOCK_BITS - e;
	if (overlaps(s, e, bm->scan_hint_start, bm->scan_hint))
		bm->scan_hint = 0;
}

// Allocates alloc_bits at or after the fit: the byte offset, or -1.
int pcpu_alloc_area(pcpu_chunk *chunk, int alloc_bits, size_t align, int start)
{
	int oslot = pcpu_chunk_slot(chunk);
	int bit_align = (int)(align >> PCPU_MIN_ALLOC_SHIFT);
	int end = min(start + alloc_bits + PCPU_BITMAP_BLOCK_BITS, MAP_BITS);
	int off = pcpu_find_zero_area(chunk, start, end, alloc_bits, bit_align);
	if (off < 0)
		return -1;
	int off_end = off + alloc_bits;
	bitmap_set(chunk->alloc_map, (unsigned int)off, (unsigned int)alloc_bits);
	set_bit(off, chunk->bound_map);
	bitmap_clear(chunk->bound_map, (unsigned int)off + 1, (unsigned int)alloc_bits - 1);
	set_bit(off_end, chunk->bound_map);
	chunk->free_bytes -= alloc_bits * PCPU_MIN_ALLOC_SIZE;

	// Blocks: the first and the last one get their hints adjusted, those
	// in between are now full. Pages not yet populated are counted again
	// when the allocation populates them.
	int sb = block_of(off), eb = block_of(off_end - 1);
	int s_off = off - sb * PCPU_BITMAP_BLOCK_BITS;
	int e_off = off_end - eb * PCPU_BITMAP_BLOCK_BITS;
	int nr_empty = eb - sb - 1 > 0 ? eb - sb - 1 : 0;
	nr_empty += block_empty(chunk, sb);
	if (eb != sb)
		nr_empty += block_empty(chunk, eb);
	if (sb == eb) {
		block_alloc_update(chunk, sb, s_off, e_off);
	} else {
		block_alloc_update(chunk, sb, s_off, PCPU_BITMAP_BLOCK_BITS);
		for (int b = sb + 1; b < eb; b++)
			md_reset(&chunk->md_blocks[b], PCPU_BITMAP_BLOCK_BITS, false);
		block_alloc_update(chunk, eb, 0, e_off);
	}
	if (nr_empty)
		update_empty_pages(chunk, -nr_empty);

	pcpu_block_md *md = &chunk->chunk_md;
	if (off == md->first_free)
		md->first_free = (int)find_next_zero_bit(chunk->alloc_map, MAP_BITS, (unsigned long)off_end);
	if (overlaps(off, off_end, md->contig_hint_start, md->contig_hint))
		chunk_refresh(chunk);
	else if (overlaps(off, off_end, md->scan_hint_start, md->scan_hint))
		md->scan_hint = 0;
	pcpu_chunk_relocate(chunk, oslot);
	return off * PCPU_MIN_ALLOC_SIZE;
}

// Frees the area starting at byte off: the bytes freed.
int pcpu_free_area(pcpu_chunk *chunk, int off)
{
	int oslot = pcpu_chunk_slot(chunk);
	int bit = off / PCPU_MIN_ALLOC_SIZE;
	int end = (int)find_next_bit(chunk->bound_map, MAP_BITS + 1, (unsigned long)bit + 1);
	int bits = end - bit;
	// The start bit stays: it may also be the end mark of the area before.
	bitmap_clear(chunk->alloc_map, (unsigned int)bit, (unsigned int)bits);
	int freed = bits * PCPU_MIN_ALLOC_SIZE;
	chunk->free_bytes += freed;
	pcpu_block_md *md = &chunk->chunk_md;
	md->first_free = min(md->first_free, bit);

	// Merge with the free neighbours inside the first and the last block.
	int sb = block_of(bit), eb = block_of(end - 1);
	int sbase = sb * PCPU_BITMAP_BLOCK_BITS, ebase = eb * PCPU_BITMAP_BLOCK_BITS;
	pcpu_block_md *sbm = &chunk->md_blocks[sb], *ebm = &chunk->md_blocks[eb];
	int start = bit - sbase;
	if (sbm->contig_hint && start == sbm->contig_hint_start + sbm->contig_hint) {
		start = sbm->contig_hint_start;
	} else {
		int l = (int)find_last_bit(chunk->alloc_map + sbase / BITS_PER_LONG, (unsigned long)start);
		start = l < start ? l + 1 : 0;
	}
	int e_off = end - ebase;
	if (ebm->contig_hint && e_off == ebm->contig_hint_start)
		e_off = ebm->contig_hint_start + ebm->contig_hint;
	else
		e_off = (int)find_next_bit(chunk->alloc_map, (unsigned long)(ebase + PCPU_BITMAP_BLOCK_BITS),
					   (unsigned long)end) - ebase;

	int nr_empty = 0;
	if (sb == eb) {
		nr_empty = start == 0 && e_off == PCPU_BITMAP_BLOCK_BITS;
		md_update(sbm, start, e_off);
	} else {
		nr_empty = (eb - sb - 1) + (start == 0) + (e_off == PCPU_BITMAP_BLOCK_BITS);
		md_update(sbm, start, PCPU_BITMAP_BLOCK_BITS);
		for (int b = sb + 1; b < eb; b++)
			md_reset(&chunk->md_blocks[b], PCPU_BITMAP_BLOCK_BITS, true);
		md_update(ebm, 0, e_off);
	}
	if (nr_empty)
		update_empty_pages(chunk, nr_empty);

	if (sb != eb || e_off - start == PCPU_BITMAP_BLOCK_BITS)
		chunk_refresh(chunk);
	else
		md_update(md, sbase + start, sbase + e_off);
	pcpu_chunk_relocate(chunk, oslot);
	return freed;
}

// ---- Chunks ----------------------------------------------------------------------------

void *pcpu_mem_zalloc(size_t size)
{
	if (size <= PAGE_SIZE)
		return kzalloc(size, GFP_KERNEL);
	return vzalloc(size);
}

void pcpu_mem_free(void *p) { kvfree(p); }

pcpu_chunk *pcpu_alloc_chunk_record()
{
	auto *chunk = (pcpu_chunk *)pcpu_mem_zalloc(sizeof(pcpu_chunk));
	if (!chunk)
		return nullptr;
	INIT_LIST_HEAD(&chunk->list);
	chunk->nr_pages = UNIT_PAGES;
	chunk->alloc_map = (unsigned long *)pcpu_mem_zalloc(BITS_TO_LONGS(MAP_BITS) * sizeof(long));
	chunk->bound_map = (unsigned long *)pcpu_mem_zalloc(BITS_TO_LONGS(MAP_BITS + 1) * sizeof(long));
	chunk->md_blocks = (pcpu_block_md *)pcpu_mem_zalloc(UNIT_PAGES * sizeof(pcpu_block_md));
	if (!chunk->alloc_map || !chunk->bound_map || !chunk->md_blocks) {
		pcpu_mem_free(chunk->alloc_map);
		pcpu_mem_free(chunk->bound_map);
		pcpu_mem_free(chunk->md_blocks);
		pcpu_mem_free(chunk);
		return nullptr;
	}
	for (int b = 0; b < UNIT_PAGES; b++)
		md_reset(&chunk->md_blocks[b], PCPU_BITMAP_BLOCK_BITS, true);
	md_reset(&chunk->chunk_md, MAP_BITS, true);
	chunk->free_bytes = UNIT_SIZE;
	return chunk;
}

void pcpu_free_chunk_record(pcpu_chunk *chunk)
{
	pcpu_mem_free(chunk->alloc_map);
	pcpu_mem_free(chunk->bound_map);
	pcpu_mem_free(chunk->md_blocks);
	pcpu_mem_free(chunk);
}

pcpu_chunk *pcpu_create_chunk()
{
	pcpu_chunk *chunk = pcpu_alloc_chunk_record();
	if (!chunk)
		return nullptr;
	vm_struct *vm = get_vm_area((unsigned long)NR_UNITS * UNIT_SIZE, VM_ALLOC);
	if (!vm) {
		pcpu_free_chunk_record(chunk);
		return nullptr;
	}
	chunk->data = vm;
	chunk->base_addr = (unsigned long)vm->addr;
	return chunk;
}

// Hides bits at the start and end of a chunk that hold no per-CPU data.
void pcpu_hide_edges(pcpu_chunk *chunk, int start_offset, int end_offset)
{
	chunk->start_offset = start_offset;
	chunk->end_offset = end_offset;
	int sbits = start_offset / PCPU_MIN_ALLOC_SIZE;
	int ebits = end_offset / PCPU_MIN_ALLOC_SIZE;
	if (sbits) {
		bitmap_set(chunk->alloc_map, 0, (unsigned int)sbits);
		set_bit(0, chunk->bound_map);
		set_bit(sbits, chunk->bound_map);
	}
	if (ebits) {
		bitmap_set(chunk->alloc_map, (unsigned int)(MAP_BITS - ebits), (unsigned int)ebits);
		set_bit(MAP_BITS - ebits, chunk->bound_map);
		set_bit(MAP_BITS, chunk->bound_map);
	}
	chunk->free_bytes -= start_offset + end_offset;
	for (int b = 0; b < UNIT_PAGES; b++)
		block_refresh(chunk, b);
	chunk_refresh(chunk);
}

void pcpu_free_pages(page **pages, int n)
{
	for (int i = 0; i < n; i++)
		if (pages[i])
			__free_page(pages[i]);
}

// Backs pages [ps, pe) of every unit: 0 or -ENOMEM with nothing changed.
int pcpu_populate_chunk(pcpu_chunk *chunk, int ps, int pe, gfp_t gfp)
{
	int n = pe - ps;
	page *pages[NR_UNITS * UNIT_PAGES] = {};
	for (int u = 0; u < NR_UNITS; u++)
		for (int i = 0; i < n; i++) {
			page *pg = alloc_page(gfp | __GFP_HIGHMEM);
			if (!pg) {
				pcpu_free_pages(pages, NR_UNITS * n);
				return -ENOMEM;
			}
			pg->private_data = (unsigned long)chunk;
			pages[u * n + i] = pg;
		}
	for (int u = 0; u < NR_UNITS; u++) {
		unsigned long a = unit_addr(chunk, u, ps);
		if (vmap_pages_range_noflush(a, a + ((unsigned long)n << PAGE_SHIFT), __PAGE_KERNEL, &pages[u * n],
					     PAGE_SHIFT)) {
			for (int v = 0; v <= u; v++)
				vunmap_range_noflush(unit_addr(chunk, v, ps), unit_addr(chunk, v, pe));
			flush_tlb_kernel_range(unit_addr(chunk, 0, ps), unit_addr(chunk, u, pe));
			pcpu_free_pages(pages, NR_UNITS * n);
			return -ENOMEM;
		}
	}
	return 0;
}

// Unmaps and frees pages [ps, pe) of every unit; the caller flushes.
void pcpu_depopulate_chunk(pcpu_chunk *chunk, int ps, int pe)
{
	for (int u = 0; u < NR_UNITS; u++)
		for (int p = ps; p < pe; p++) {
			page *pg = vmalloc_to_page((void *)unit_addr(chunk, u, p));
			vunmap_range_noflush(unit_addr(chunk, u, p), unit_addr(chunk, u, p + 1));
			if (pg) {
				pg->private_data = 0;
				__free_page(pg);
			}
		}
}

// Pages [ps, pe) now populated. Lock held. Each counts as an empty page:
// either it is, or an allocation already took it off the count when it
// used the page before populating it.
void pcpu_chunk_populated(pcpu_chunk *chunk, int ps, int pe)
{
	for (int p = ps; p < pe; p++)
		set_bit(p, chunk->populated);
	chunk->nr_populated += pe - ps;
	pcpu_nr_populated += pe - ps;
	update_empty_pages(chunk, pe - ps);
}

void pcpu_chunk_depopulated(pcpu_chunk *chunk, int ps, int pe)
{
	for (int p = ps; p < pe; p++)
		clear_bit(p, chunk->populated);
	chunk->nr_populated -= pe - ps;
	pcpu_nr_populated -= pe - ps;
	update_empty_pages(chunk, -(pe - ps));
}

// ---- Set-up ------------------------------------------------------------------------------

void pcpu_dump_alloc_info(const char *lvl)
{
	constexpr int width = 1; // digits of the largest CPU number
	printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu\n", lvl, (size_t)0, (size_t)PCPU_RESERVED_SIZE,
	       (size_t)(UNIT_SIZE - PCPU_RESERVED_SIZE), (size_t)UNIT_SIZE, (size_t)UNIT_SIZE / PCPU_ATOM_SIZE,
	       (size_t)PCPU_ATOM_SIZE);
	// Units per line: as many as fit 60 characters, rounded down to a
	// power of two.
	int upl = max((60 - 16) / (width + 1), 1);
	upl = 1 << (fls((unsigned int)upl) - 1);
	char line[80];
	int len = 0;
	for (int u = 0; u < NR_UNITS; u++) {
		if (u % upl == 0) {
			if (len)
				printk("%s\n", line);
			len = snprintf(line, sizeof(line), "%spcpu-alloc: ", lvl);
			if (u == 0)
				len += snprintf(line + len, sizeof(line) - (size_t)len, "[%0*d] ", 1, 0);
		}
		len += snprintf(line + len, sizeof(line) - (size_t)len, "%0*d ", width, u);
	}
	if (len)
		printk("%s\n", line);
}

} // namespace

int __init pcpu_setup_first_chunk(void)
{
	if (pcpu_first_chunk)
		return 0;
	for (int i = 0; i < PCPU_NR_SLOTS; i++)
		INIT_LIST_HEAD(&pcpu_chunk_lists[i]);
	INIT_WORK(&pcpu_balance_work, pcpu_balance_workfn);
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		pcpu_unit_offsets[cpu] = (unsigned long)cpu * UNIT_SIZE;

	// The reserved and the dynamic chunk share the first region: each hides
	// the other's part. The region stays populated for good.
	pcpu_chunk *dyn = pcpu_create_chunk();
	pcpu_chunk *res = pcpu_alloc_chunk_record();
	if (!dyn || !res || pcpu_populate_chunk(dyn, 0, UNIT_PAGES, GFP_KERNEL)) {
		pcpu_dump_alloc_info(KERN_EMERG);
		panic("Failed to initialize percpu areas.");
	}
	res->base_addr = dyn->base_addr;
	res->immutable = dyn->immutable = true;
	pcpu_hide_edges(res, 0, UNIT_SIZE - PCPU_RESERVED_SIZE);
	pcpu_hide_edges(dyn, PCPU_RESERVED_SIZE, 0);
	for (int p = 0; p < UNIT_PAGES; p++) {
		set_bit(p, res->populated);
		set_bit(p, dyn->populated);
	}
	res->nr_populated = dyn->nr_populated = UNIT_PAGES;
	pcpu_nr_populated = UNIT_PAGES;
	for (int p = 0; p < UNIT_PAGES; p++) {
		if (block_empty(dyn, p))
			dyn->nr_empty_pop_pages++;
		if (block_empty(res, p))
			res->nr_empty_pop_pages++;
	}
	pcpu_reserved_chunk = res;
	pcpu_first_chunk = dyn;
	pcpu_nr_empty_pop_pages = dyn->nr_empty_pop_pages;
	list_add(&dyn->list, &pcpu_chunk_lists[pcpu_chunk_slot(dyn)]);
	pcpu_dump_alloc_info(KERN_DEBUG);
	return 0;
}

static int __init percpu_enable_async(void)
{
	pcpu_async_enabled = true;
	return 0;
}
subsys_initcall(percpu_enable_async);

namespace {

void pcpu_warn_failure(size_t size, size_t align, bool is_atomic, const char *err)
{
	if (pcpu_warn_limit <= 0)
		return;
	pr_warn("percpu: allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align, (int)is_atomic, err);
	if (!is_atomic)
		dump_stack();
	if (!--pcpu_warn_limit)
		pr_info("percpu: limit reached, disable warning\n");
}

void *pcpu_alloc(size_t size, size_t align, bool reserved, gfp_t gfp)
{
	size = ALIGN(size, (size_t)PCPU_MIN_ALLOC_SIZE);
	if (align < PCPU_MIN_ALLOC_SIZE)
		align = PCPU_MIN_ALLOC_SIZE;
	if (unlikely(!size || size > PCPU_MIN_UNIT_SIZE || align > PAGE_SIZE || !is_power_of_2(align))) {
		if (!(gfp & __GFP_NOWARN))
			WARN(true, "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
		return nullptr;
	}
	gfp_t pcpu_gfp = gfp & (GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
	bool is_atomic = (gfp & GFP_KERNEL) != GFP_KERNEL;
	bool do_warn = !(gfp & __GFP_NOWARN);
	int bits = (int)(size >> PCPU_MIN_ALLOC_SHIFT);
	const char *err = nullptr;
	pcpu_chunk *chunk = nullptr;
	int off = -1;
	unsigned long flags;

	// stand-in(kernel/cgroup): charging the memory cgroup for
	// __GFP_ACCOUNT requests.
	if (!is_atomic) {
		if (gfp & __GFP_NOFAIL)
			mutex_lock(&pcpu_alloc_mutex);
		else if (mutex_lock_killable(&pcpu_alloc_mutex))
			return nullptr;
	}

	spin_lock_irqsave(&pcpu_lock, flags);
	if (reserved) {
		chunk = pcpu_reserved_chunk;
		int fit = pcpu_find_block_fit(chunk, bits, align, is_atomic);
		off = fit < 0 ? -1 : pcpu_alloc_area(chunk, bits, align, fit);
		if (off < 0)
			err = "alloc from reserved chunk failed";
		goto area_found;
	}
	for (;;) {
		for (int slot = pcpu_size_to_slot((int)size); slot <= PCPU_FREE_SLOT; slot++) {
			pcpu_chunk *c, *tmp;
			list_for_each_entry_safe(c, tmp, &pcpu_chunk_lists[slot], list) {
				int fit = pcpu_find_block_fit(c, bits, align, is_atomic);
				if (fit < 0) {
					if (slot < PCPU_SLOT_FAIL_THRESHOLD)
						pcpu_chunk_move(c, 0, true);
					continue;
				}
				off = pcpu_alloc_area(c, bits, align, fit);
				if (off >= 0) {
					pcpu_reintegrate_chunk(c);
					chunk = c;
					goto area_found;
				}
			}
		}
		if (is_atomic) {
			err = "atomic alloc failed, no space left";
			break;
		}
		if (list_empty(&pcpu_chunk_lists[PCPU_FREE_SLOT])) {
			spin_unlock_irqrestore(&pcpu_lock, flags);
			pcpu_chunk *nc = pcpu_create_chunk();
			spin_lock_irqsave(&pcpu_lock, flags);
			if (!nc) {
				err = "failed to allocate new chunk";
				break;
			}
			list_add(&nc->list, &pcpu_chunk_lists[pcpu_chunk_slot(nc)]);
		}
	}
	spin_unlock_irqrestore(&pcpu_lock, flags);
	goto fail;

area_found:
	spin_unlock_irqrestore(&pcpu_lock, flags);
	if (off < 0)
		goto fail;
	if (!is_atomic) {
		int ps = off / PAGE_SIZE;
		int pe = (int)((off + size + PAGE_SIZE - 1) / PAGE_SIZE);
		for (int rs = ps; rs < pe;) {
			if (page_populated(chunk, rs)) {
				rs++;
				continue;
			}
			int re = rs;
			while (re < pe && !page_populated(chunk, re))
				re++;
			if (pcpu_populate_chunk(chunk, rs, re, pcpu_gfp)) {
				spin_lock_irqsave(&pcpu_lock, flags);
				(void)pcpu_free_area(chunk, off);
				spin_unlock_irqrestore(&pcpu_lock, flags);
				err = "failed to populate";
				goto fail;
			}
			spin_lock_irqsave(&pcpu_lock, flags);
			pcpu_chunk_populated(chunk, rs, re);
			spin_unlock_irqrestore(&pcpu_lock, flags);
			rs = re;
		}
		mutex_unlock(&pcpu_alloc_mutex);
	}
	if (pcpu_nr_empty_pop_pages < PCPU_EMPTY_POP_PAGES_LOW)
		pcpu_schedule_balance_work();
	for (int u = 0; u < NR_UNITS; u++)
		memset((void *)(chunk->base_addr + pcpu_unit_offsets[u] + (unsigned long)off), 0, size);
	return (void *)(chunk->base_addr + (unsigned long)off);

fail:
	if (do_warn)
		pcpu_warn_failure(size, align, is_atomic, err);
	if (is_atomic) {
		pcpu_atomic_alloc_failed = true;
		pcpu_schedule_balance_work();
	} else {
		mutex_unlock(&pcpu_alloc_mutex);
	}
	return nullptr;
}

pcpu_chunk *pcpu_chunk_addr_search(unsigned long addr)
{
	unsigned long first = pcpu_first_chunk->base_addr;
	if (addr >= first && addr < first + UNIT_SIZE)
		return addr < first + PCPU_RESERVED_SIZE ? pcpu_reserved_chunk : pcpu_first_chunk;
	page *pg = vmalloc_to_page((void *)addr);
	return pg ? (pcpu_chunk *)pg->private_data : nullptr;
}

bool pcpu_should_reclaim_chunk(const pcpu_chunk *chunk)
{
	if (chunk == pcpu_first_chunk || chunk == pcpu_reserved_chunk)
		return false;
	if (chunk->isolated && chunk->nr_empty_pop_pages)
		return true;
	return pcpu_nr_empty_pop_pages > PCPU_EMPTY_POP_PAGES_HIGH + chunk->nr_empty_pop_pages &&
	       chunk->nr_empty_pop_pages >= chunk->nr_pages / 4;
}

// Destroys every entirely free chunk but the first one of the free slot;
// with empty_only, only those that have no populated pages left.
void pcpu_balance_free(bool empty_only)
{
	LIST_HEAD(to_free);
	list_head *free_head = &pcpu_chunk_lists[PCPU_FREE_SLOT];
	unsigned long flags;
	spin_lock_irqsave(&pcpu_lock, flags);
	pcpu_chunk *chunk, *next;
	list_for_each_entry_safe(chunk, next, free_head, list) {
		WARN_ON(chunk->immutable);
		if (chunk == list_first_entry(free_head, pcpu_chunk, list))
			continue;
		if (!empty_only || chunk->nr_empty_pop_pages == 0)
			list_move(&chunk->list, &to_free);
	}
	spin_unlock_irqrestore(&pcpu_lock, flags);
	list_for_each_entry_safe(chunk, next, &to_free, list) {
		bool was_populated[UNIT_PAGES];
		spin_lock_irqsave(&pcpu_lock, flags);
		list_del(&chunk->list);
		for (int p = 0; p < UNIT_PAGES; p++) {
			was_populated[p] = page_populated(chunk, p);
			if (was_populated[p])
				pcpu_chunk_depopulated(chunk, p, p + 1);
		}
		spin_unlock_irqrestore(&pcpu_lock, flags);
		for (int p = 0; p < UNIT_PAGES; p++)
			if (was_populated[p])
				pcpu_depopulate_chunk(chunk, p, p + 1);
		flush_tlb_kernel_range(chunk->base_addr, chunk->base_addr + (unsigned long)NR_UNITS * UNIT_SIZE);
		free_vm_area(chunk->data);
		pcpu_free_chunk_record(chunk);
		cond_resched();
	}
}

// Gives back empty populated pages of the chunks waiting to be depopulated.
void pcpu_reclaim_populated()
{
	unsigned long flags;
	spin_lock_irqsave(&pcpu_lock, flags);
	list_head *head = &pcpu_chunk_lists[PCPU_TO_DEPOPULATE_SLOT];
	while (!list_empty(head)) {
		pcpu_chunk *chunk = list_first_entry(head, pcpu_chunk, list);
		bool reintegrate = false;
		int freed_lo = UNIT_PAGES, freed_hi = -1;
		for (int p = UNIT_PAGES - 1; p >= 0; p--) {
			if (!chunk->nr_empty_pop_pages)
				break;
			if (pcpu_nr_empty_pop_pages < PCPU_EMPTY_POP_PAGES_HIGH) {
				reintegrate = true;
				break;
			}
			if (!page_populated(chunk, p) || !block_empty(chunk, p))
				continue;
			pcpu_chunk_depopulated(chunk, p, p + 1);
			spin_unlock_irqrestore(&pcpu_lock, flags);
			pcpu_depopulate_chunk(chunk, p, p + 1);
			spin_lock_irqsave(&pcpu_lock, flags);
			freed_lo = min(freed_lo, p);
			freed_hi = max(freed_hi, p);
		}
		if (freed_hi >= 0) {
			spin_unlock_irqrestore(&pcpu_lock, flags);
			flush_tlb_kernel_range(unit_addr(chunk, 0, freed_lo), unit_addr(chunk, NR_UNITS - 1, freed_hi + 1));
			spin_lock_irqsave(&pcpu_lock, flags);
		}
		if (reintegrate || chunk->free_bytes == UNIT_SIZE)
			pcpu_reintegrate_chunk(chunk);
		else
			list_move_tail(&chunk->list, &pcpu_chunk_lists[PCPU_SIDELINED_SLOT]);
	}
	spin_unlock_irqrestore(&pcpu_lock, flags);
}

// Keeps between PCPU_EMPTY_POP_PAGES_LOW and _HIGH empty pages populated.
void pcpu_balance_populated()
{
	const gfp_t gfp = GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN;
	int nr_to_pop;
	if (pcpu_atomic_alloc_failed) {
		nr_to_pop = PCPU_EMPTY_POP_PAGES_HIGH;
		pcpu_atomic_alloc_failed = false;
	} else {
		nr_to_pop = clamp(PCPU_EMPTY_POP_PAGES_HIGH - pcpu_nr_empty_pop_pages, 0, PCPU_EMPTY_POP_PAGES_HIGH);
	}
	for (int tries = 0; tries < 2 && nr_to_pop; tries++) {
		unsigned long flags;
		for (int slot = pcpu_size_to_slot(PAGE_SIZE); slot <= PCPU_FREE_SLOT && nr_to_pop; slot++) {
			pcpu_chunk *found = nullptr;
			spin_lock_irqsave(&pcpu_lock, flags);
			pcpu_chunk *c;
			list_for_each_entry(c, &pcpu_chunk_lists[slot], list)
				if (c->nr_populated < c->nr_pages) {
					found = c;
					break;
				}
			spin_unlock_irqrestore(&pcpu_lock, flags);
			if (!found)
				continue;
			for (int rs = 0; rs < UNIT_PAGES && nr_to_pop;) {
				if (page_populated(found, rs)) {
					rs++;
					continue;
				}
				int re = rs;
				while (re < UNIT_PAGES && re - rs < nr_to_pop && !page_populated(found, re))
					re++;
				if (pcpu_populate_chunk(found, rs, re, gfp))
					return;
				spin_lock_irqsave(&pcpu_lock, flags);
				pcpu_chunk_populated(found, rs, re);
				spin_unlock_irqrestore(&pcpu_lock, flags);
				nr_to_pop -= re - rs;
				rs = re;
			}
		}
		if (!nr_to_pop)
			break;
		pcpu_chunk *nc = pcpu_create_chunk();
		if (!nc)
			break;
		spin_lock_irqsave(&pcpu_lock, flags);
		list_add(&nc->list, &pcpu_chunk_lists[pcpu_chunk_slot(nc)]);
		spin_unlock_irqrestore(&pcpu_lock, flags);
	}
}

void pcpu_balance_workfn(work_struct *)
{
	mutex_guard g(&pcpu_alloc_mutex);
	pcpu_balance_free(false);
	pcpu_reclaim_populated();
	pcpu_balance_populated();
	pcpu_balance_free(true);
}

} // namespace

void *__alloc_percpu_gfp(size_t size, size_t align, unsigned int gfp)
{
	return pcpu_alloc(size, align, false, gfp);
}

void *__alloc_percpu(size_t size, size_t align)
{
	return pcpu_alloc(size, align, false, GFP_KERNEL);
}

void *__alloc_reserved_percpu(size_t size, size_t align)
{
	return pcpu_alloc(size, align, true, GFP_KERNEL);
}

void free_percpu(void *ptr)
{
	if (!ptr)
		return;
	unsigned long addr = (unsigned long)ptr;
	unsigned long flags;
	spin_lock_irqsave(&pcpu_lock, flags);
	pcpu_chunk *chunk = pcpu_chunk_addr_search(addr);
	if (WARN_ON_ONCE(!chunk)) {
		spin_unlock_irqrestore(&pcpu_lock, flags);
		return;
	}
	(void)pcpu_free_area(chunk, (int)(addr - chunk->base_addr));
	bool need_balance = false;
	if (chunk->free_bytes == UNIT_SIZE) {
		if (!chunk->isolated) {
			pcpu_chunk *pos;
			list_for_each_entry(pos, &pcpu_chunk_lists[PCPU_FREE_SLOT], list)
				if (pos != chunk) {
					need_balance = true;
					break;
				}
		}
	} else if (pcpu_should_reclaim_chunk(chunk)) {
		pcpu_isolate_chunk(chunk);
		need_balance = true;
	}
	spin_unlock_irqrestore(&pcpu_lock, flags);
	if (need_balance)
		pcpu_schedule_balance_work();
}

unsigned long long per_cpu_ptr_to_phys(void *addr)
{
	page *pg = vmalloc_to_page(addr);
	if (!pg)
		return 0;
	return page_to_phys(pg) + ((unsigned long)addr & (PAGE_SIZE - 1));
}

unsigned long pcpu_nr_pages(void)
{
	return (unsigned long)pcpu_nr_populated * NR_UNITS;
}

void pcpu_stats(pcpu_stats_view *v)
{
	unsigned long flags;
	spin_lock_irqsave(&pcpu_lock, flags);
	v->nr_empty_pop_pages = pcpu_nr_empty_pop_pages;
	v->nr_populated = pcpu_nr_populated;
	v->nr_chunks = 0;
	for (int s = 0; s < PCPU_NR_SLOTS; s++) {
		pcpu_chunk *c;
		list_for_each_entry(c, &pcpu_chunk_lists[s], list)
			v->nr_chunks++;
	}
	v->first_free_bytes = pcpu_first_chunk->free_bytes;
	v->reserved_free_bytes = pcpu_reserved_chunk->free_bytes;
	spin_unlock_irqrestore(&pcpu_lock, flags);
}

void pcpu_run_balance_work(void)
{
	flush_work(&pcpu_balance_work);
	schedule_work(&pcpu_balance_work);
	flush_work(&pcpu_balance_work);
}

namespace {

bool run_free(const unsigned long *map, int start, int len)
{
	return len == 0 || find_next_bit(map, (unsigned long)(start + len), (unsigned long)start) >= (unsigned long)(start + len);
}

// Counts what is wrong with one chunk's hints against its bitmap.
int pcpu_verify_chunk(const pcpu_chunk *chunk)
{
	int bad = 0, empty = 0;
	for (int b = 0; b < UNIT_PAGES; b++) {
		const pcpu_block_md *bm = &chunk->md_blocks[b];
		int base = b * PCPU_BITMAP_BLOCK_BITS;
		pcpu_block_md truth;
		md_refresh(&truth, chunk->alloc_map, base, PCPU_BITMAP_BLOCK_BITS);
		bool ok = bm->first_free == truth.first_free && bm->left_free == truth.left_free &&
			  bm->right_free == truth.right_free && bm->contig_hint == truth.contig_hint &&
			  run_free(chunk->alloc_map, base + bm->contig_hint_start, bm->contig_hint) &&
			  run_free(chunk->alloc_map, base + bm->scan_hint_start, bm->scan_hint);
		if (!ok) {
			pr_err("percpu: block %d of chunk %lx: first %d/%d left %d/%d right %d/%d contig %d@%d/%d scan %d@%d\n",
			       b, chunk->base_addr, bm->first_free, truth.first_free, bm->left_free, truth.left_free,
			       bm->right_free, truth.right_free, bm->contig_hint, bm->contig_hint_start, truth.contig_hint,
			       bm->scan_hint, bm->scan_hint_start);
			bad++;
		}
		if (page_populated(chunk, b) && block_empty(chunk, b))
			empty++;
	}
	pcpu_block_md truth;
	md_refresh(&truth, chunk->alloc_map, 0, MAP_BITS);
	const pcpu_block_md *md = &chunk->chunk_md;
	if (md->first_free != truth.first_free || md->contig_hint > truth.contig_hint ||
	    !run_free(chunk->alloc_map, md->contig_hint_start, md->contig_hint) ||
	    !run_free(chunk->alloc_map, md->scan_hint_start, md->scan_hint)) {
		pr_err("percpu: chunk %lx: first %d/%d contig %d@%d/%d scan %d@%d\n", chunk->base_addr, md->first_free,
		       truth.first_free, md->contig_hint, md->contig_hint_start, truth.contig_hint, md->scan_hint,
		       md->scan_hint_start);
		bad++;
	}
	if (empty != chunk->nr_empty_pop_pages) {
		pr_err("percpu: chunk %lx: %d empty populated pages, counted %d\n", chunk->base_addr, empty,
		       chunk->nr_empty_pop_pages);
		bad++;
	}
	return bad;
}

} // namespace

int pcpu_verify_hints(void)
{
	unsigned long flags;
	spin_lock_irqsave(&pcpu_lock, flags);
	int bad = pcpu_verify_chunk(pcpu_reserved_chunk), total = 0;
	for (int s = 0; s < PCPU_NR_SLOTS; s++) {
		pcpu_chunk *c;
		list_for_each_entry(c, &pcpu_chunk_lists[s], list) {
			bad += pcpu_verify_chunk(c);
			if (!c->isolated)
				total += c->nr_empty_pop_pages;
		}
	}
	if (total != pcpu_nr_empty_pop_pages) {
		pr_err("percpu: %d empty populated pages, counted %d\n", total, pcpu_nr_empty_pop_pages);
		bad++;
	}
	spin_unlock_irqrestore(&pcpu_lock, flags);
	return bad;
}
