// Queue limits: defaults, the setters drivers use while setting up a queue,
// and stacking the limits of component devices.
#include <omvek/blkdev.h>
#include <omvek/bug.h>
#include <omvek/kernel.h>
#include <omvek/printk.h>
#include <omvek/math.h>

void blk_set_default_limits(queue_limit_set *lim)
{
	u8 costly = lim->partial_stripe_costly;
	*lim = queue_limit_set{};
	lim->partial_stripe_costly = costly;
	lim->max_segments = 128;
	lim->max_discard_segments = 1;
	lim->segment_boundary = 0xffffffff;
	lim->max_segment_size = 65536;
	lim->max_sectors = lim->max_hw_sectors = 255;
	lim->logical_block_size = lim->physical_block_size = lim->io_min = 512;
	lim->dma_alignment = 511;
}

void blk_set_stacking_limits(queue_limit_set *lim)
{
	blk_set_default_limits(lim);
	lim->max_segments = 65535;
	lim->max_discard_segments = 65535;
	lim->max_hw_sectors = lim->max_sectors = 0xffffffff;
	lim->device_max_sectors = 0xffffffff;
	lim->max_segment_size = 0xffffffff;
	lim->max_write_zeroes_sectors = 0xffffffff;
	lim->max_zone_append_sectors = 0xffffffff;
}

void blk_queue_rq_timeout(request_queue *q, unsigned int timeout) { q->io_timeout = timeout; }
void blk_queue_bounce_limit(request_queue *q, u32 limit) { q->limits.bounce_limit = limit; }
void blk_queue_chunk_sectors(request_queue *q, unsigned int chunk_sectors) { q->limits.chunk_sectors = chunk_sectors; }

void blk_queue_max_discard_sectors(request_queue *q, unsigned int max)
{
	q->limits.hw_max_discard_sectors = max;
	q->limits.max_discard_sectors = max;
}

void blk_queue_max_secure_erase_sectors(request_queue *q, unsigned int max) { q->limits.max_secure_erase_sectors = max; }
void blk_queue_max_write_zeroes_sectors(request_queue *q, unsigned int max) { q->limits.max_write_zeroes_sectors = max; }
void blk_queue_max_discard_segments(request_queue *q, unsigned short max) { q->limits.max_discard_segments = max; }

void blk_queue_logical_block_size(request_queue *q, unsigned int size)
{
	queue_limit_set *lim = &q->limits;
	lim->logical_block_size = size;
	if (lim->physical_block_size < size)
		lim->physical_block_size = size;
	if (lim->io_min < lim->physical_block_size)
		lim->io_min = lim->physical_block_size;
	unsigned int secs = size >> SECTOR_SHIFT;
	lim->max_hw_sectors = round_down(lim->max_hw_sectors, secs);
	lim->max_sectors = round_down(lim->max_sectors, secs);
}

void blk_queue_physical_block_size(request_queue *q, unsigned int size)
{
	queue_limit_set *lim = &q->limits;
	lim->physical_block_size = size < lim->logical_block_size ? lim->logical_block_size : size;
	if (lim->io_min < lim->physical_block_size)
		lim->io_min = lim->physical_block_size;
}

void blk_queue_alignment_offset(request_queue *q, unsigned int offset)
{
	q->limits.alignment_offset = offset & (q->limits.physical_block_size - 1);
	q->limits.is_misaligned = 0;
}

void blk_limits_io_min(queue_limit_set *lim, unsigned int min)
{
	lim->io_min = min;
	if (lim->io_min < lim->logical_block_size)
		lim->io_min = lim->logical_block_size;
	if (lim->io_min < lim->physical_block_size)
		lim->io_min = lim->physical_block_size;
}

void blk_queue_io_min(request_queue *q, unsigned int min) { blk_limits_io_min(&q->limits, min); }
void blk_limits_io_opt(queue_limit_set *lim, unsigned int opt) { lim->io_opt = opt; }

void blk_queue_io_opt(request_queue *q, unsigned int opt)
{
	// stand-in(block): the disk's read-ahead follows io_opt once disks have
	// backing devices.
	blk_limits_io_opt(&q->limits, opt);
}

void blk_queue_virt_boundary(request_queue *q, unsigned long mask)
{
	q->limits.virt_boundary_mask = (u32)mask;
	// Devices with a virtual boundary take segments of any size, since
	// everything but the first and last must be whole pages anyway.
	if (mask)
		q->limits.max_segment_size = 0xffffffff;
}

void blk_queue_dma_alignment(request_queue *q, int mask) { q->limits.dma_alignment = (u32)mask; }

void blk_queue_max_hw_sectors(request_queue *q, unsigned int max_hw_sectors)
{
	queue_limit_set *lim = &q->limits;
	unsigned int lbs = lim->logical_block_size >> SECTOR_SHIFT;
	if ((max_hw_sectors << 9) < PAGE_SIZE) {
		max_hw_sectors = PAGE_SIZE >> 9;
		pr_info("%s: set to minimum %d\n", __func__, max_hw_sectors);
	}
	max_hw_sectors = round_down(max_hw_sectors, lbs);
	lim->max_hw_sectors = max_hw_sectors;
	unsigned int m = max_hw_sectors;
	if (lim->device_max_sectors && lim->device_max_sectors < m)
		m = lim->device_max_sectors;
	if (lim->user_max_sectors)
		m = min(m, lim->user_max_sectors);
	else
		m = min(m, 2560u);
	lim->max_sectors = round_down(m, lbs);
}

void blk_queue_max_segments(request_queue *q, unsigned short max_segments)
{
	if (!max_segments) {
		max_segments = 1;
		pr_info("%s: set to minimum %d\n", __func__, max_segments);
	}
	q->limits.max_segments = max_segments;
}

void blk_queue_segment_boundary(request_queue *q, unsigned long mask)
{
	if (mask < PAGE_SIZE - 1) {
		mask = PAGE_SIZE - 1;
		pr_info("%s: set to minimum %lx\n", __func__, mask);
	}
	q->limits.segment_boundary = (u32)mask;
}

void blk_queue_max_segment_size(request_queue *q, unsigned int max_size)
{
	if (max_size < PAGE_SIZE) {
		max_size = PAGE_SIZE;
		pr_info("%s: set to minimum %d\n", __func__, max_size);
	}
	WARN_ON_ONCE(q->limits.virt_boundary_mask);
	q->limits.max_segment_size = max_size;
}

void blk_queue_write_cache(request_queue *q, bool wc, bool fua)
{
	if (wc) {
		blk_queue_flag_set(queue_hw_wc, q);
		blk_queue_flag_set(queue_wc, q);
	} else {
		blk_queue_flag_clear(queue_hw_wc, q);
		blk_queue_flag_clear(queue_wc, q);
	}
	if (fua)
		blk_queue_flag_set(queue_fua, q);
	else
		blk_queue_flag_clear(queue_fua, q);
}

void blk_set_queue_depth(request_queue *q, unsigned int depth)
{
	q->queue_depth = depth;
}

namespace {

// The smaller of two values, ignoring a zero (zero only when both are).
template <typename T> T min_not_zero(T a, T b)
{
	if (!a)
		return b;
	if (!b)
		return a;
	return a < b ? a : b;
}

unsigned int queue_limit_alignment_offset(const queue_limit_set *lim, sector_t sector)
{
	unsigned int granularity = max(lim->physical_block_size, lim->io_min);
	unsigned int alignment = (unsigned int)(sector % (granularity >> SECTOR_SHIFT)) << SECTOR_SHIFT;
	return (granularity + lim->alignment_offset - alignment) % granularity;
}

unsigned int queue_limit_discard_alignment(const queue_limit_set *lim, sector_t sector)
{
	if (!lim->max_discard_sectors || lim->discard_granularity < 512)
		return 0;
	unsigned int granularity = lim->discard_granularity >> SECTOR_SHIFT;
	unsigned int offset = (unsigned int)(sector % granularity);
	unsigned int alignment = lim->discard_alignment >> SECTOR_SHIFT;
	return ((granularity + alignment - offset) % granularity) << SECTOR_SHIFT;
}

} // namespace

int blk_stack_limits(queue_limit_set *t, queue_limit_set *b, sector_t start)
{
	int ret = 0;
	t->max_sectors = min_not_zero(t->max_sectors, b->max_sectors);
	t->max_hw_sectors = min_not_zero(t->max_hw_sectors, b->max_hw_sectors);
	t->device_max_sectors = min_not_zero(t->device_max_sectors, b->device_max_sectors);
	t->segment_boundary = min_not_zero(t->segment_boundary, b->segment_boundary);
	t->virt_boundary_mask = min_not_zero(t->virt_boundary_mask, b->virt_boundary_mask);
	t->max_segments = min_not_zero(t->max_segments, b->max_segments);
	t->max_discard_segments = min_not_zero(t->max_discard_segments, b->max_discard_segments);
	t->max_integrity_segments = min_not_zero(t->max_integrity_segments, b->max_integrity_segments);
	t->max_segment_size = min_not_zero(t->max_segment_size, b->max_segment_size);
	t->max_write_zeroes_sectors = min(t->max_write_zeroes_sectors, b->max_write_zeroes_sectors);
	t->max_zone_append_sectors = min(t->max_zone_append_sectors, b->max_zone_append_sectors);
	t->bounce_limit = max(t->bounce_limit, b->bounce_limit);
	t->is_misaligned |= b->is_misaligned;

	unsigned int alignment = queue_limit_alignment_offset(b, start);
	if (t->alignment_offset != alignment) {
		unsigned int top = max(t->physical_block_size, t->io_min) + t->alignment_offset;
		unsigned int bottom = max(b->physical_block_size, b->io_min) + alignment;
		if (max(top, bottom) % min(top, bottom)) {
			t->is_misaligned = 1;
			ret = -1;
		}
	}
	t->logical_block_size = max(t->logical_block_size, b->logical_block_size);
	t->physical_block_size = max(t->physical_block_size, b->physical_block_size);
	t->io_min = max(t->io_min, b->io_min);
	t->io_opt = (u32)lcm_not_zero(t->io_opt, b->io_opt);
	t->dma_alignment = max(t->dma_alignment, b->dma_alignment);
	if (b->chunk_sectors)
		t->chunk_sectors = (u32)gcd(t->chunk_sectors, b->chunk_sectors);

	if (t->physical_block_size & (t->logical_block_size - 1)) {
		t->physical_block_size = t->logical_block_size;
		t->is_misaligned = 1;
		ret = -1;
	}
	if (t->io_min & (t->physical_block_size - 1)) {
		t->io_min = t->physical_block_size;
		t->is_misaligned = 1;
		ret = -1;
	}
	if (t->io_opt & (t->physical_block_size - 1)) {
		t->io_opt = 0;
		t->is_misaligned = 1;
		ret = -1;
	}
	if ((t->chunk_sectors << SECTOR_SHIFT) & (t->physical_block_size - 1)) {
		t->chunk_sectors = 0;
		t->is_misaligned = 1;
		ret = -1;
	}
	t->partial_stripe_costly = max(t->partial_stripe_costly, b->partial_stripe_costly);
	t->alignment_offset = (u32)(lcm_not_zero(t->alignment_offset, alignment) % max(t->physical_block_size, t->io_min));
	if (t->alignment_offset & (t->logical_block_size - 1)) {
		t->is_misaligned = 1;
		ret = -1;
	}
	unsigned int lbs = t->logical_block_size >> SECTOR_SHIFT;
	t->max_sectors = max(round_down(t->max_sectors, lbs), 8u);
	t->max_hw_sectors = max(round_down(t->max_hw_sectors, lbs), 8u);
	if (t->device_max_sectors)
		t->device_max_sectors = max(round_down(t->device_max_sectors, lbs), 8u);

	if (b->discard_granularity) {
		alignment = queue_limit_discard_alignment(b, start);
		if (t->discard_granularity != 0 && t->discard_alignment != alignment) {
			unsigned int top = t->discard_granularity + t->discard_alignment;
			unsigned int bottom = b->discard_granularity + alignment;
			if ((max(top, bottom) % min(top, bottom)) != 0)
				t->discard_is_misaligned = 1;
		}
		t->max_discard_sectors = min_not_zero(t->max_discard_sectors, b->max_discard_sectors);
		t->hw_max_discard_sectors = min_not_zero(t->hw_max_discard_sectors, b->hw_max_discard_sectors);
		t->discard_granularity = max(t->discard_granularity, b->discard_granularity);
		t->discard_alignment = (u32)(lcm_not_zero(t->discard_alignment, alignment) % t->discard_granularity);
	}
	t->max_secure_erase_sectors = min_not_zero(t->max_secure_erase_sectors, b->max_secure_erase_sectors);
	t->zone_write_granularity = max(t->zone_write_granularity, b->zone_write_granularity);
	t->zoned_model = max(t->zoned_model, b->zoned_model);
	if (!t->zoned_model) {
		t->zone_write_granularity = 0;
		t->max_zone_append_sectors = 0;
	}
	return ret;
}

int bdev_alignment_offset(bdev *b)
{
	request_queue *q = bdev_get_queue(b);
	if (q->limits.is_misaligned)
		return -1;
	if (bdev_is_partition(b))
		return (int)queue_limit_alignment_offset(&q->limits, b->start_sector);
	return (int)q->limits.alignment_offset;
}

unsigned int bdev_discard_alignment(bdev *b)
{
	request_queue *q = bdev_get_queue(b);
	if (bdev_is_partition(b))
		return queue_limit_discard_alignment(&q->limits, b->start_sector);
	return q->limits.discard_alignment;
}
