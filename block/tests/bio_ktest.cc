// Bios on a bio-based RAM disk: large chained writes split to the queue's
// limits and read back, discard and segment-boundary splits, chains,
// submission checks, bio-set allocation and the per-CPU cache, and queue
// limits.
#include <omvek/ktest.h>
#include <omvek/bio.h>
#include <omvek/blkdev.h>
#include <omvek/errno.h>
#include <omvek/gfp.h>
#include <omvek/kernel.h>
#include <omvek/mm.h>
#include <omvek/sched.h>
#include <omvek/string.h>
#include <omvek/uio.h>
#include <asm/msr.h>
#include "ram_fixture.h"

using blk_fixture::ram_bio_disk;

namespace {

// Pages for test data, freed on every exit.
struct page_set {
	page **pages;
	unsigned int n;
	explicit page_set(unsigned int count) : n(0)
	{
		pages = (page **)kcalloc(count, sizeof(page *), GFP_KERNEL);
		if (!pages)
			return;
		for (; n < count; n++) {
			pages[n] = alloc_page(GFP_KERNEL);
			if (!pages[n])
				break;
		}
	}
	~page_set()
	{
		for (unsigned int i = 0; i < n; i++)
			__free_pages(pages[i], 0);
		kfree(pages);
	}
};

u32 pattern(sector_t sector, unsigned int word) { return (u32)(sector * 2654435761u) ^ word ^ 0x5a5a0000u; }

void fill(page *pg, sector_t first)
{
	u32 *p = (u32 *)kmap_local_page(pg);
	for (unsigned int i = 0; i < PAGE_SIZE / 4; i++)
		p[i] = pattern(first + i / 128, i % 128);
	kunmap_local(p);
}

bool check(page *pg, sector_t first)
{
	u32 *p = (u32 *)kmap_local_page(pg);
	bool ok = true;
	for (unsigned int i = 0; i < PAGE_SIZE / 4 && ok; i++)
		ok = p[i] == pattern(first + i / 128, i % 128);
	kunmap_local(p);
	return ok;
}

// Moves 8 MiB through chains of 1 MiB bios, each split to 64 KiB pieces.
int transfer_8mib(ram_bio_disk *d, page_set *ps, u32 op)
{
	constexpr unsigned int per_bio = 256;
	bio *b = nullptr;
	for (unsigned int i = 0; i < ps->n; i += per_bio) {
		b = blk_next_bio(b, d->bd(), per_bio, op, GFP_KERNEL);
		if (!b)
			return -ENOMEM;
		b->iter.sector = (sector_t)i * 8;
		for (unsigned int j = 0; j < per_bio; j++)
			if (bio_add_page(b, ps->pages[i + j], PAGE_SIZE, 0) != (int)PAGE_SIZE)
				return -EIO;
	}
	int ret = submit_bio_wait(b);
	bio_put(b);
	return ret;
}

void bio_ram_disk_8mib_write_read(ktest *t)
{
	constexpr unsigned int pages = 2048;
	ram_bio_disk d(pages * 8 + 64);
	KASSERT_TRUE(t, d.ok());
	blk_queue_max_hw_sectors(d.q(), 128);
	page_set ps(pages);
	KASSERT_EQ(t, ps.n, pages);
	for (unsigned int i = 0; i < pages; i++)
		fill(ps.pages[i], (sector_t)i * 8);
	KASSERT_EQ(t, transfer_8mib(&d, &ps, op_write), 0);
	// 1 MiB bios cut to 64 KiB: sixteen pieces each.
	KEXPECT_EQ(t, d.pieces, pages * 8 / 128);
	for (unsigned int i = 0; i < d.nlog; i++)
		KEXPECT_TRUE(t, d.log[i].sectors <= 128);
	for (unsigned int i = 0; i < pages; i++) {
		void *p = kmap_local_page(ps.pages[i]);
		memset(p, 0, PAGE_SIZE);
		kunmap_local(p);
	}
	KASSERT_EQ(t, transfer_8mib(&d, &ps, op_read), 0);
	unsigned int bad = 0;
	for (unsigned int i = 0; i < pages; i++)
		bad += !check(ps.pages[i], (sector_t)i * 8);
	KEXPECT_EQ(t, bad, 0);
}

// Sends a data-less bio of an operation and waits; the status as an error.
int submit_sized(bdev *bd, u32 op, sector_t sector, unsigned int sectors)
{
	bio *b = bio_alloc(bd, 0, op, GFP_KERNEL);
	if (!b)
		return -ENOMEM;
	b->iter.sector = sector;
	b->iter.bytes_left = sectors << SECTOR_SHIFT;
	int ret = submit_bio_wait(b);
	bio_put(b);
	return ret;
}

void bio_discard_split_at_granularity(ktest *t)
{
	ram_bio_disk d(16384);
	KASSERT_TRUE(t, d.ok());
	blk_queue_max_discard_sectors(d.q(), 4096);
	d.q()->limits.discard_granularity = 8 * 512;
	KASSERT_EQ(t, submit_sized(d.bd(), op_discard, 3, 10000), 0);
	KASSERT_EQ(t, d.nlog, 3u);
	// The first cut lands where the next part starts on the 8-sector grid.
	const blk_fixture::piece want[] = {{op_discard, 3, 4093, 0}, {op_discard, 4096, 4096, 0},
					   {op_discard, 8192, 1811, 0}};
	for (unsigned int i = 0; i < 3; i++) {
		KEXPECT_EQ(t, d.log[i].sector, want[i].sector);
		KEXPECT_EQ(t, d.log[i].sectors, want[i].sectors);
	}
	// No discard support: refused.
	blk_queue_max_discard_sectors(d.q(), 0);
	d.clear_log();
	KEXPECT_EQ(t, submit_sized(d.bd(), op_discard, 0, 8), -EOPNOTSUPP);
	KEXPECT_EQ(t, d.pieces, 0u);
}

void bio_split_at_segment_boundary(ktest *t)
{
	ram_bio_disk d(1024);
	KASSERT_TRUE(t, d.ok());
	blk_queue_segment_boundary(d.q(), 0xffff);
	blk_queue_max_segments(d.q(), 1);
	page *pg = alloc_pages(GFP_KERNEL, 5);	// 128 KiB, aligned to 128 KiB
	KASSERT_TRUE(t, pg);
	bio *b = bio_alloc(d.bd(), 1, op_write, GFP_KERNEL);
	KASSERT_TRUE(t, b);
	// One vector from 60 KiB to 68 KiB of the block crosses the 64 KiB line.
	b->iter.sector = 100;
	KEXPECT_EQ(t, bio_add_page(b, pg, 8192, 60 * 1024), 8192);
	KEXPECT_EQ(t, submit_bio_wait(b), 0);
	bio_put(b);
	__free_pages(pg, 5);
	KASSERT_EQ(t, d.nlog, 2u);
	KEXPECT_EQ(t, d.log[0].sector, 100);
	KEXPECT_EQ(t, d.log[0].sectors, 8u);
	KEXPECT_EQ(t, d.log[1].sector, 108);
	KEXPECT_EQ(t, d.log[1].sectors, 8u);
}

void bio_split_at_virt_boundary_gap(ktest *t)
{
	ram_bio_disk d(1024);
	KASSERT_TRUE(t, d.ok());
	blk_queue_virt_boundary(d.q(), PAGE_SIZE - 1);
	page_set ps(2);
	KASSERT_EQ(t, ps.n, 2u);
	bio *b = bio_alloc(d.bd(), 2, op_write, GFP_KERNEL);
	KASSERT_TRUE(t, b);
	b->iter.sector = 0;
	// The first vector ends mid-page: a gap the device cannot take.
	KEXPECT_EQ(t, bio_add_page(b, ps.pages[0], 1024, 0), 1024);
	KEXPECT_EQ(t, bio_add_page(b, ps.pages[1], 1024, 0), 1024);
	KEXPECT_EQ(t, submit_bio_wait(b), 0);
	bio_put(b);
	KASSERT_EQ(t, d.nlog, 2u);
	KEXPECT_EQ(t, d.log[0].sectors, 2u);
	KEXPECT_EQ(t, d.log[1].sector, 2);
}

struct chain_end {
	int calls;
	blk_status_t status;
};

void chain_parent_end(bio *b)
{
	chain_end *e = (chain_end *)b->owner_data;
	e->calls++;
	e->status = b->status;
}

void bio_chain_ends_parent_last(ktest *t)
{
	bio *parent = bio_alloc(nullptr, 0, op_write, GFP_KERNEL);
	bio *c1 = bio_alloc(nullptr, 0, op_write, GFP_KERNEL);
	bio *c2 = bio_alloc(nullptr, 0, op_write, GFP_KERNEL);
	KASSERT_TRUE(t, parent && c1 && c2);
	chain_end e = {0, sts_ok};
	parent->owner_data = &e;
	parent->on_complete = chain_parent_end;
	bio_chain(c1, parent);
	bio_chain(c2, parent);
	c1->status = sts_medium;
	bio_endio(c1);
	bio_endio(parent);
	KEXPECT_EQ(t, e.calls, 0);
	bio_endio(c2);
	KEXPECT_EQ(t, e.calls, 1);
	KEXPECT_EQ(t, e.status, sts_medium);
	bio_put(parent);
}

void bio_status_and_op_tables(ktest *t)
{
	KEXPECT_EQ(t, errno_to_blk_status(-EINVAL), sts_io_error);
	KEXPECT_EQ(t, errno_to_blk_status(0), sts_ok);
	KEXPECT_EQ(t, errno_to_blk_status(-ENODEV), sts_offline);
	KEXPECT_EQ(t, blk_status_to_errno(sts_again), -EAGAIN);
	KEXPECT_TRUE(t, blk_status_to_str(sts_zone_resource) == nullptr);
	KEXPECT_STREQ(t, blk_status_to_str(19), "<null>");
	KEXPECT_STREQ(t, blk_op_str(op_secure_erase), "SECURE_ERASE");
	KEXPECT_STREQ(t, blk_op_str(4), "UNKNOWN");
	KEXPECT_STREQ(t, blk_op_str(36), "UNKNOWN");
}

// A write to a read-only device is refused with an I/O error and reaches
// nothing; the message comes once per device.
void bio_write_to_read_only_fails(ktest *t)
{
	ram_bio_disk d(64);
	KASSERT_TRUE(t, d.ok());
	set_disk_ro(d.disk, true);
	page_set ps(1);
	KASSERT_EQ(t, ps.n, 1u);
	u64 mark = ktest_log_mark();
	for (int i = 0; i < 2; i++) {
		bio *b = bio_alloc(d.bd(), 1, op_write, GFP_KERNEL);
		KASSERT_TRUE(t, b);
		KEXPECT_EQ(t, bio_add_page(b, ps.pages[0], 512, 0), 512);
		KEXPECT_EQ(t, submit_bio_wait(b), -EIO);
		bio_put(b);
	}
	KEXPECT_EQ(t, d.writes, 0u);
	KEXPECT_EQ(t, ktest_log_count(mark, "Trying to write to read-only block-device"), 1);
	// Reads still pass.
	bio *b = bio_alloc(d.bd(), 1, op_read, GFP_KERNEL);
	KASSERT_TRUE(t, b);
	KEXPECT_EQ(t, bio_add_page(b, ps.pages[0], 512, 0), 512);
	KEXPECT_EQ(t, submit_bio_wait(b), 0);
	bio_put(b);
}

void bio_submission_checks(ktest *t)
{
	ram_bio_disk d(1000);
	KASSERT_TRUE(t, d.ok());
	struct {
		u32 op;
		sector_t sector;
		unsigned int sectors;
		int want;
		unsigned int pieces;
	} cases[] = {
		{op_write, 1000 - 8, 8, 0, 1},		// ends exactly at the end
		{op_write, 1000 - 7, 8, -EIO, 0},	// one sector beyond
		{op_write | opf_fua, 0, 8, 0, 1},	// no cache: FUA dropped
		{op_write | opf_preflush, 0, 0, 0, 0},	// data-less flush: done at once
		{op_read | opf_preflush, 0, 8, -EIO, 0},	// flush on a read
		{op_zone_open, 0, 8, -EOPNOTSUPP, 0},
		{op_write_zeroes, 0, 8, -EOPNOTSUPP, 0},
	};
	page_set ps(1);
	KASSERT_EQ(t, ps.n, 1u);
	for (auto &c : cases) {
		d.clear_log();
		bio *b = bio_alloc(d.bd(), 1, c.op, GFP_KERNEL);
		KASSERT_TRUE(t, b);
		b->iter.sector = c.sector;
		if (c.sectors)
			(void)bio_add_page(b, ps.pages[0], c.sectors * 512, 0);
		if (!KEXPECT_EQ(t, submit_bio_wait(b), c.want))
			ktest_fail(t, __FILE__, __LINE__, "op %#x sector %llu", c.op, (unsigned long long)c.sector);
		KEXPECT_EQ(t, d.pieces, c.pieces);
		if (d.nlog)
			KEXPECT_FALSE(t, d.log[0].op != op_of(c.op));
		bio_put(b);
	}
}

void bio_set_vector_classes(ktest *t)
{
	struct {
		unsigned short nr;
		u32 flags;
		unsigned short cap;
	} cases[] = {{0, 0, 0}, {3, 0, 4}, {4, 0, 4}, {5, 0, 16}, {17, 0, 64}, {100, 0, 128}, {200, 0, 256}};
	for (auto &c : cases) {
		bio *b = bio_alloc(nullptr, c.nr, op_read | c.flags, GFP_KERNEL);
		KASSERT_TRUE(t, b);
		KEXPECT_EQ(t, b->vec_capacity, c.cap);
		KEXPECT_TRUE(t, b->owner_set == &fs_bio_set);
		bio_put(b);
	}
	KEXPECT_TRUE(t, bio_kmalloc(1025, GFP_KERNEL) == nullptr);
	bio *k = bio_kmalloc(1024, GFP_KERNEL);
	KEXPECT_TRUE(t, k != nullptr);
	kfree(k);
	// A set without vectors gives none.
	bioset bs;
	KASSERT_EQ(t, bioset_init(&bs, 2, 16, 0), 0);
	KEXPECT_TRUE(t, bio_alloc_bioset(nullptr, 1, op_read, GFP_KERNEL, &bs) == nullptr);
	bio *b = bio_alloc_bioset(nullptr, 0, op_read | opf_alloc_cache, GFP_KERNEL, &bs);
	KEXPECT_TRUE(t, b && !(b->op_flags & opf_alloc_cache));
	if (b)
		bio_put(b);
	bioset_exit(&bs);
}

void bio_percpu_cache_recycles(ktest *t)
{
	bioset bs;
	KASSERT_EQ(t, bioset_init(&bs, 4, 0, BIOSET_NEED_VECS | BIOSET_PERCPU_CACHE), 0);
	unsigned int cpu = smp_processor_id();
	constexpr unsigned int n = BIO_CACHE_MAX + 4;
	bio **bios = (bio **)kcalloc(n, sizeof(bio *), GFP_KERNEL);
	KASSERT_TRUE(t, bios);
	unsigned int got = 0;
	for (; got < n; got++) {
		bios[got] = bio_alloc_bioset(nullptr, 3, op_read | opf_alloc_cache, GFP_KERNEL, &bs);
		if (!bios[got])
			break;
	}
	KEXPECT_EQ(t, got, n);
	for (unsigned int i = 0; i < got; i++)
		bio_put(bios[i]);
	// Bios from a saturated pool join the cache, at most 256 of them.
	KEXPECT_EQ(t, bio_cpu_cache_count(&bs, cpu), BIO_CACHE_MAX);
	// Cached bios come back sized as asked, not as the inline room.
	bio *b = bio_alloc_bioset(nullptr, 3, op_read | opf_alloc_cache, GFP_KERNEL, &bs);
	KASSERT_TRUE(t, b);
	KEXPECT_EQ(t, b->vec_capacity, 3);
	KEXPECT_EQ(t, bio_cpu_cache_count(&bs, cpu), BIO_CACHE_MAX - 1);
	bio_put(b);
	kfree(bios);
	bioset_exit(&bs);
}

void bio_sets_share_slab(ktest *t)
{
	bioset a, b;
	KASSERT_EQ(t, bioset_init(&a, 2, 64, 0), 0);
	KEXPECT_EQ(t, bioset_init(&b, 2, 64, 0), 0);
	KEXPECT_TRUE(t, a.slab == b.slab);
	bioset_exit(&a);
	bio *x = bio_alloc_bioset(nullptr, 0, op_read, GFP_KERNEL, &b);
	KEXPECT_TRUE(t, x != nullptr);
	if (x)
		bio_put(x);
	bioset_exit(&b);
}

void blk_plug_nesting(ktest *t)
{
	blk_plug outer, inner;
	blk_start_plug_nr_ios(&outer, 100);
	KEXPECT_EQ(t, outer.nr_ios, 32);
	KEXPECT_TRUE(t, current->plug == &outer);
	blk_start_plug(&inner);
	KEXPECT_TRUE(t, current->plug == &outer);
	blk_finish_plug(&inner);
	KEXPECT_TRUE(t, current->plug == &outer);
	blk_finish_plug(&outer);
	KEXPECT_TRUE(t, current->plug == nullptr);
}

void blk_queue_limit_setters(ktest *t)
{
	ram_bio_disk d(64);
	KASSERT_TRUE(t, d.ok());
	queue_limit_set *lim = &d.q()->limits;
	KEXPECT_EQ(t, lim->max_sectors, 255u);
	KEXPECT_EQ(t, lim->max_segments, 128);
	KEXPECT_EQ(t, lim->max_segment_size, 65536u);
	KEXPECT_EQ(t, lim->dma_alignment, 511u);
	blk_queue_max_hw_sectors(d.q(), 4);
	KEXPECT_EQ(t, lim->max_hw_sectors, 8u);
	blk_set_default_limits(lim);
	blk_queue_logical_block_size(d.q(), 4096);
	KEXPECT_EQ(t, lim->physical_block_size, 4096u);
	KEXPECT_EQ(t, lim->io_min, 4096u);
	KEXPECT_EQ(t, lim->max_sectors, 248u);
	blk_queue_max_hw_sectors(d.q(), 5001);
	KEXPECT_EQ(t, lim->max_hw_sectors, 5000u);
	KEXPECT_EQ(t, lim->max_sectors, 2560u);
}

// Filling a bio from iterators: kernel vectors are taken in place; other
// memory is cut to whole logical blocks and the rest stays in the iterator.
void bio_fill_from_iterators(ktest *t)
{
	ram_bio_disk d(64);
	KASSERT_TRUE(t, d.ok());
	page_set ps(2);
	KASSERT_EQ(t, ps.n, 2u);
	bvec vecs[2] = {{ps.pages[0], 4096, 0}, {ps.pages[1], 1024, 0}};
	iov_iter it;
	iov_iter_bvec(&it, ITER_SOURCE, vecs, 2, 5120);
	bio *b = bio_alloc(d.bd(), 0, op_write, GFP_KERNEL);
	KASSERT_TRUE(t, b);
	KEXPECT_EQ(t, bio_iov_iter_get_pages(b, &it), 0);
	KEXPECT_TRUE(t, b->vecs == vecs && bio_flagged(b, bio_flag::cloned));
	KEXPECT_EQ(t, b->iter.bytes_left, 5120u);
	KEXPECT_EQ(t, iov_iter_count(&it), 0u);
	// A cloned bio refuses more.
	KEXPECT_EQ(t, bio_iov_iter_get_pages(b, &it), -EIO);
	bio_put(b);

	char *buf = (char *)page_address(ps.pages[0]);
	kvec kv = {buf + 100, 1000};
	iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 1000);
	b = bio_alloc(d.bd(), 4, op_write, GFP_KERNEL);
	KASSERT_TRUE(t, b);
	KEXPECT_EQ(t, bio_iov_iter_get_pages(b, &it), 0);
	KEXPECT_EQ(t, b->iter.bytes_left, 512u);
	KEXPECT_EQ(t, iov_iter_count(&it), 488u);
	KEXPECT_EQ(t, b->vec_count, 1);
	KEXPECT_EQ(t, b->vecs[0].offset, 100u);
	bio_put(b);
}

void blk_stack_limits_alignment(ktest *t)
{
	queue_limit_set top, bottom;
	struct {
		sector_t start;
		int ret;
		u8 misaligned;
	} cases[] = {{64, 0, 0}, {63, -1, 1}};
	for (auto &c : cases) {
		blk_set_stacking_limits(&top);
		top.physical_block_size = top.io_min = 4096;
		blk_set_default_limits(&bottom);
		bottom.physical_block_size = bottom.io_min = 4096;
		bottom.max_sectors = 128;
		KEXPECT_EQ(t, blk_stack_limits(&top, &bottom, c.start), c.ret);
		KEXPECT_EQ(t, top.is_misaligned, c.misaligned);
		KEXPECT_EQ(t, top.max_sectors, 128u);
		KEXPECT_EQ(t, top.max_segments, 128);
	}
}

void bio_alloc_put_cache_bench(ktest *t)
{
	constexpr unsigned int rounds = 2000;
	// Prime this processor's cache.
	bio *b = bio_alloc(nullptr, 1, op_read | opf_alloc_cache, GFP_KERNEL);
	KASSERT_TRUE(t, b);
	bio_put(b);
	u64 start = rdtsc();
	for (unsigned int i = 0; i < rounds; i++) {
		b = bio_alloc(nullptr, 1, op_read | opf_alloc_cache, GFP_KERNEL);
		bio_put(b);
	}
	u64 ticks = rdtsc() - start;
	ktest_bench_report(t, "bio_alloc+bio_put from the per-CPU cache: %llu instructions/pair",
			   (unsigned long long)(ticks / rounds));
}

} // namespace

KTEST_SUITE(bio, KTEST_CASE(bio_ram_disk_8mib_write_read), KTEST_CASE(bio_discard_split_at_granularity),
	    KTEST_CASE(bio_split_at_segment_boundary), KTEST_CASE(bio_split_at_virt_boundary_gap),
	    KTEST_CASE(bio_chain_ends_parent_last), KTEST_CASE(bio_status_and_op_tables),
	    KTEST_CASE(bio_write_to_read_only_fails), KTEST_CASE(bio_submission_checks),
	    KTEST_CASE(bio_set_vector_classes), KTEST_CASE(bio_percpu_cache_recycles),
	    KTEST_CASE(bio_sets_share_slab), KTEST_CASE(blk_plug_nesting), KTEST_CASE(blk_queue_limit_setters),
	    KTEST_CASE(blk_stack_limits_alignment), KTEST_CASE(bio_fill_from_iterators),
	    KTEST_BENCH(bio_alloc_put_cache_bench));
