// Large system hash tables: one power-of-two table of buckets per user,
// sized by memory and allocated once at start-up.
#include <omvek/kernel.h>
#include <omvek/bitops.h>
#include <omvek/memblock.h>
#include <omvek/mm.h>
#include <omvek/string.h>
#include <omvek/vmalloc.h>

void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
			      unsigned long numentries, int scale, int flags,
			      unsigned int *_hash_shift, unsigned int *_hash_mask,
			      unsigned long low_limit, unsigned long high_limit)
{
	unsigned long long max = high_limit;
	unsigned long log2qty, size;
	void *table;
	gfp_t gfp_flags;
	bool virt;

	if (!numentries) {
		// Round up to 1 MiB of low memory, then one bucket per 2^scale
		// bytes.
		numentries = nr_kernel_pages;
		numentries = round_up(numentries, (1ul << 20) / PAGE_SIZE);
		if (scale > PAGE_SHIFT)
			numentries >>= (scale - PAGE_SHIFT);
		else
			numentries <<= (PAGE_SHIFT - scale);
		if (unlikely((numentries * bucketsize) < PAGE_SIZE))
			numentries = PAGE_SIZE / bucketsize;
	}
	numentries = roundup_pow_of_two(numentries);

	// At most a sixteenth of memory by default.
	if (max == 0) {
		max = ((unsigned long long)nr_all_pages << PAGE_SHIFT) >> 4;
		max /= bucketsize;
	}
	max = min(max, 0x80000000ull);

	if (numentries < low_limit)
		numentries = low_limit;
	if (numentries > max)
		numentries = max;

	log2qty = ilog2(numentries);

	gfp_flags = (flags & HASH_ZERO) ? GFP_ATOMIC | __GFP_ZERO : GFP_ATOMIC;
	do {
		virt = false;
		size = bucketsize << log2qty;
		if (flags & HASH_EARLY) {
			if (flags & HASH_ZERO)
				table = memblock_alloc(size, SMP_CACHE_BYTES);
			else
				table = memblock_alloc_try_nid_raw(size, SMP_CACHE_BYTES,
								   MEMBLOCK_LOW_LIMIT,
								   MEMBLOCK_ALLOC_ACCESSIBLE,
								   NUMA_NO_NODE);
		} else if (get_order(size) > MAX_ORDER) {
			table = vmalloc_huge(size, gfp_flags);
			virt = true;
		} else {
			table = alloc_pages_exact(size, gfp_flags);
		}
	} while (!table && size > PAGE_SIZE && --log2qty);

	if (!table)
		panic("Failed to allocate %s hash table\n", tablename);

	pr_info("%s hash table entries: %ld (order: %d, %lu bytes, %s)\n", tablename, 1l << log2qty,
		get_order(size), size, virt ? "vmalloc" : "linear");

	if (_hash_shift)
		*_hash_shift = log2qty;
	if (_hash_mask)
		*_hash_mask = (1u << log2qty) - 1;
	return table;
}
