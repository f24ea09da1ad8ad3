// Watermarks, lowmem reserves and the memory tunables: how much memory each
// zone keeps free, how lower zones are protected from requests that could
// use higher ones, and how much is reserved in total.
#include "internal.h"
#include <omvek/sysctl.h>
#include <omvek/init.h>
#include <omvek/math.h>
#include <omvek/kstrtox.h>
#include <omvek/string.h>
#include <omvek/string_helpers.h>
#include <omvek/sprintf.h>

int min_free_kbytes = 1024;
int watermark_boost_factor = 15000;
int watermark_scale_factor = 10;
int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES] = {256, 32, 0, 0};
unsigned long totalreserve_pages;

// The last value written to "min_free_kbytes"; -1: none.
static int user_min_free_kbytes = -1;
// Serialises watermark computations.
static DEFINE_SPINLOCK(lock_setup_per_zone_wmarks);

// Sum over the zones up to offset of the managed pages above the high
// watermark.
unsigned long nr_free_zone_pages(int offset)
{
	zoneref *z;
	zone *zn;
	unsigned long sum = 0;
	zonelist *zl = node_zonelist(0, GFP_KERNEL);
	for_each_zone_zonelist(zn, z, zl, offset) {
		unsigned long size = zone_managed_pages(zn);
		unsigned long high = high_wmark_pages(zn);
		if (size > high)
			sum += size - high;
	}
	return sum;
}

unsigned long nr_free_buffer_pages(void)
{
	return nr_free_zone_pages(gfp_zone(GFP_USER));
}

bool has_managed_dma(void)
{
	return managed_zone(&NODE_DATA(0)->node_zones[ZONE_DMA]);
}

void calculate_totalreserve_pages(void)
{
	pglist_data *pgdat = NODE_DATA(0);
	unsigned long reserve_pages = 0;
	pgdat->totalreserve_pages = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		zone *z = pgdat->node_zones + i;
		long max = 0;
		unsigned long managed_pages = zone_managed_pages(z);
		for (int j = i; j < MAX_NR_ZONES; j++)
			if (z->lowmem_reserve[j] > max)
				max = z->lowmem_reserve[j];
		max += high_wmark_pages(z);
		if ((unsigned long)max > managed_pages)
			max = managed_pages;
		pgdat->totalreserve_pages += max;
		reserve_pages += max;
	}
	totalreserve_pages = reserve_pages;
}

// Reserve[j] of zone i keeps (managed pages of zones i+1..j) / ratio[i]
// pages of zone i away from requests that could have used zone j.
void setup_per_zone_lowmem_reserve(void)
{
	pglist_data *pgdat = NODE_DATA(0);
	for (int i = 0; i < MAX_NR_ZONES - 1; i++) {
		zone *z = &pgdat->node_zones[i];
		int ratio = sysctl_lowmem_reserve_ratio[i];
		bool clear = !ratio || !zone_managed_pages(z);
		unsigned long managed_pages = 0;
		for (int j = i + 1; j < MAX_NR_ZONES; j++) {
			zone *upper = &pgdat->node_zones[j];
			managed_pages += zone_managed_pages(upper);
			z->lowmem_reserve[j] = clear ? 0 : managed_pages / ratio;
		}
	}
	calculate_totalreserve_pages();
}

static void __setup_per_zone_wmarks(void)
{
	unsigned long pages_min = min_free_kbytes >> (PAGE_SHIFT - 10);
	unsigned long lowmem_pages = 0;
	zone *z;

	for_each_zone(z)
		if (!is_highmem(z) && zone_idx(z) != ZONE_MOVABLE)
			lowmem_pages += zone_managed_pages(z);

	for_each_zone(z) {
		unsigned long flags = _raw_spin_lock_irqsave(&z->lock);
		u64 tmp = (u64)pages_min * zone_managed_pages(z);
		if (lowmem_pages)
			tmp /= lowmem_pages;
		else
			tmp = 0;
		if (is_highmem(z) || zone_idx(z) == ZONE_MOVABLE) {
			// High memory needs few free pages: only atomic
			// requests that cannot use lower zones take it.
			unsigned long min_pages = zone_managed_pages(z) / 1024;
			min_pages = clamp(min_pages, 32ul, 128ul);
			z->_watermark[WMARK_MIN] = min_pages;
		} else {
			z->_watermark[WMARK_MIN] = (unsigned long)tmp;
		}
		unsigned long managed = zone_managed_pages(z);
		unsigned long scaled = (managed / 10000) * watermark_scale_factor +
				       ((managed % 10000) * watermark_scale_factor) / 10000;
		tmp = max((unsigned long)(tmp >> 2), scaled);
		z->watermark_boost = 0;
		z->_watermark[WMARK_LOW] = min_wmark_pages(z) + (unsigned long)tmp;
		z->_watermark[WMARK_HIGH] = low_wmark_pages(z) + (unsigned long)tmp;
		z->_watermark[WMARK_PROMO] = high_wmark_pages(z) + (unsigned long)tmp;
		_raw_spin_unlock_irqrestore(&z->lock, flags);
	}
	calculate_totalreserve_pages();
}

// Recomputes every zone's watermarks, the reserved totals and the per-CPU
// list sizes that follow the low watermark.
void setup_per_zone_wmarks(void)
{
	_raw_spin_lock(&lock_setup_per_zone_wmarks);
	__setup_per_zone_wmarks();
	_raw_spin_unlock(&lock_setup_per_zone_wmarks);
	pcp_update_all_zones();
}

// The default minimum grows with the square root of low memory.
void calculate_min_free_kbytes(void)
{
	unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
	int new_min_free_kbytes = int_sqrt(lowmem_kbytes * 16);
	if (new_min_free_kbytes > user_min_free_kbytes)
		min_free_kbytes = clamp(new_min_free_kbytes, 128, 262144);
	else
		pr_warn("min_free_kbytes is not updated to %d because user defined value %d is preferred\n",
			new_min_free_kbytes, user_min_free_kbytes);
}

int init_per_zone_wmark_min(void)
{
	calculate_min_free_kbytes();
	setup_per_zone_wmarks();
	refresh_zone_stat_thresholds();
	setup_per_zone_lowmem_reserve();
	return 0;
}
postcore_initcall(init_per_zone_wmark_min);

// ---- tunables ----
//
// The handlers read and write the value as text in a kernel buffer: reading
// fills it (*lenp: buffer size in, text length out), writing parses it;
// errors are the parse error or -EINVAL for a value out of bounds, and
// change nothing. page_alloc_sysctl_call puts them behind /proc/sys.

static int read_int(char *buffer, size_t *lenp, int value)
{
	*lenp = scnprintf(buffer, *lenp, "%d\n", value);
	return 0;
}

static int parse_int_minmax(char *buffer, int *val, int min, int max)
{
	int v;
	int ret = kstrtoint(strim(buffer), 10, &v);
	if (ret)
		return ret;
	if (v < min || v > max)
		return -EINVAL;
	*val = v;
	return 0;
}

int min_free_kbytes_sysctl_handler(int write, char *buffer, size_t *lenp)
{
	if (!write)
		return read_int(buffer, lenp, min_free_kbytes);
	int ret = parse_int_minmax(buffer, &min_free_kbytes, 0, INT_MAX);
	if (ret)
		return ret;
	user_min_free_kbytes = min_free_kbytes;
	setup_per_zone_wmarks();
	return 0;
}

int watermark_boost_factor_sysctl_handler(int write, char *buffer, size_t *lenp)
{
	if (!write)
		return read_int(buffer, lenp, watermark_boost_factor);
	return parse_int_minmax(buffer, &watermark_boost_factor, 0, INT_MAX);
}

int watermark_scale_factor_sysctl_handler(int write, char *buffer, size_t *lenp)
{
	if (!write)
		return read_int(buffer, lenp, watermark_scale_factor);
	int ret = parse_int_minmax(buffer, &watermark_scale_factor, 1, 3000);
	if (ret)
		return ret;
	setup_per_zone_wmarks();
	return 0;
}

// Four ratios, one per zone; values below 1 become 0 (no protection). A
// text that does not parse changes nothing and is reported as the error
// it is, rather than recomputing the reserves and claiming success.
int lowmem_reserve_ratio_sysctl_handler(int write, char *buffer, size_t *lenp)
{
	if (!write) {
		*lenp = scnprintf(buffer, *lenp, "%d\t%d\t%d\t%d\n", sysctl_lowmem_reserve_ratio[0],
				  sysctl_lowmem_reserve_ratio[1], sysctl_lowmem_reserve_ratio[2],
				  sysctl_lowmem_reserve_ratio[3]);
		return 0;
	}
	int vals[MAX_NR_ZONES];
	int n = 0;
	char *s = buffer;
	for (;;) {
		s = skip_spaces(s);
		if (!*s)
			break;
		if (n == MAX_NR_ZONES)
			return -EINVAL;
		char *end = s;
		while (*end && *end != ' ' && *end != '\t' && *end != '\n')
			end++;
		char saved = *end;
		*end = '\0';
		int ret = kstrtoint(s, 10, &vals[n]);
		*end = saved;
		if (ret)
			return ret;
		n++;
		s = end;
	}
	if (!n)
		return -EINVAL;
	for (int i = 0; i < n; i++)
		sysctl_lowmem_reserve_ratio[i] = vals[i] < 1 ? 0 : vals[i];
	setup_per_zone_lowmem_reserve();
	return 0;
}

using page_alloc_text_handler = int (*)(int write, char *buffer, size_t *lenp);

// The /proc/sys side of the text handlers above (extra1 names the handler):
// the whole text is made by the first read and consumed by one write.
static int page_alloc_sysctl_call(const sysctl_entry *table, int write, void *buffer,
				  size_t *lenp, loff_t *ppos)
{
	auto handler = reinterpret_cast<page_alloc_text_handler>(table->extra1);
	if (!write && *ppos) {
		*lenp = 0;
		return 0;
	}
	int ret = handler(write, static_cast<char *>(buffer), lenp);
	if (!ret)
		*ppos += (loff_t)*lenp;
	return ret;
}

#define PAGE_ALLOC_SYSCTL(NAME, DATA, SIZE, HANDLER) \
	{NAME, DATA, SIZE, 0644, 0, page_alloc_sysctl_call, nullptr, \
	 reinterpret_cast<void *>(static_cast<page_alloc_text_handler>(HANDLER)), nullptr}

// The tunables under "vm".
static const sysctl_entry page_alloc_sysctl_table[] = {
	PAGE_ALLOC_SYSCTL("min_free_kbytes", &min_free_kbytes, sizeof(int),
			  min_free_kbytes_sysctl_handler),
	PAGE_ALLOC_SYSCTL("watermark_boost_factor", &watermark_boost_factor, sizeof(int),
			  watermark_boost_factor_sysctl_handler),
	PAGE_ALLOC_SYSCTL("watermark_scale_factor", &watermark_scale_factor, sizeof(int),
			  watermark_scale_factor_sysctl_handler),
	PAGE_ALLOC_SYSCTL("percpu_pagelist_high_fraction", &percpu_pagelist_high_fraction,
			  sizeof(int), percpu_pagelist_high_fraction_sysctl_handler),
	PAGE_ALLOC_SYSCTL("lowmem_reserve_ratio", sysctl_lowmem_reserve_ratio,
			  sizeof(sysctl_lowmem_reserve_ratio), lowmem_reserve_ratio_sysctl_handler),
};

void page_alloc_sysctl_init(void)
{
	register_sysctl_init("vm", page_alloc_sysctl_table);
}

// ---- freeing reserved memory ----

// Frees the pages of a reserved range to the page allocator, optionally
// filling them with a poison byte; returns the number of pages freed.
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s)
{
	unsigned long pages = 0;
	start = (void *)PAGE_ALIGN((unsigned long)start);
	end = (void *)((unsigned long)end & PAGE_MASK);
	for (void *pos = start; pos < end; pos = (char *)pos + PAGE_SIZE, pages++) {
		page *p = virt_to_page(pos);
		if ((unsigned int)poison <= 0xff)
			memset(pos, poison, PAGE_SIZE);
		__ClearPageReserved(p);
		init_page_count(p);
		__free_pages(p, 0);
		adjust_managed_page_count(p, 1);
	}
	if (pages && s)
		pr_info("Freeing %s memory: %ldK\n", s, (long)(pages << (PAGE_SHIFT - 10)));
	return pages;
}

// A high-memory page handed over by the architecture at start-up.
void free_highmem_page(page *p)
{
	__ClearPageReserved(p);
	init_page_count(p);
	__free_pages(p, 0);
	adjust_managed_page_count(p, 1);
}

// stand-in(mm): the kernel's address-space record; the image bounds are kept
// here until it exists.
unsigned long init_mm_start_code, init_mm_end_code, init_mm_end_data, init_mm_brk;

void setup_initial_init_mm(void *start_code, void *end_code, void *end_data, void *brk)
{
	init_mm_start_code = (unsigned long)start_code;
	init_mm_end_code = (unsigned long)end_code;
	init_mm_end_data = (unsigned long)end_data;
	init_mm_brk = (unsigned long)brk;
}
