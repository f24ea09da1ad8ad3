// Counters with per-CPU differentials, the text of the /proc files,
// fragmentation indices, and the watermarks, reserves and tunables that
// follow from the zone sizes.
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <omvek/seq_buf.h>
#include <omvek/sprintf.h>
#include <omvek/kstrtox.h>
#include <omvek/string_helpers.h>
#include <omvek/string.h>
#include "../internal.h"

namespace {

char text[16384];

void tc_thresholds(ktest *t)
{
	static zone fake;
	static const struct {
		unsigned long managed;
		int threshold;
	} cases[] = {
		{0, 2}, {32767, 2}, {200000, 2 * 1 * (1 + 3)}, {1ul << 31, 2 * 1 * (1 + 17)},
	};
	KASSERT_EQ(t, num_online_cpus(), 1);
	for (const auto &c : cases) {
		atomic_long_set(&fake.managed_pages, c.managed);
		KEXPECT_EQ(t, calculate_normal_threshold(&fake), c.threshold);
	}
	fake._watermark[WMARK_MIN] = 100;
	fake._watermark[WMARK_LOW] = 160;
	KEXPECT_EQ(t, calculate_pressure_threshold(&fake), 60);
	fake._watermark[WMARK_LOW] = 100;
	KEXPECT_EQ(t, calculate_pressure_threshold(&fake), 1);
	fake._watermark[WMARK_LOW] = 1000;
	KEXPECT_EQ(t, calculate_pressure_threshold(&fake), 125);
}

// A zone with its own per-CPU differentials.
struct counter_zone {
	zone z;
	per_cpu_zonestat stats[NR_CPUS];
	void init(int threshold)
	{
		memset(this, 0, sizeof(*this));
		z.per_cpu_zonestats = stats;
		z.zone_pgdat = NODE_DATA(0);
		for (auto &s : stats)
			s.stat_threshold = threshold;
	}
};
counter_zone cz;

void tc_differentials_fold_with_overstep(ktest *t)
{
	const zone_stat_item item = NR_ZSPAGES;
	long global_before = atomic_long_read(&vm_zone_stat[item]);

	// Threshold 24: the 25th increment folds 25 + 12 and leaves -12.
	cz.init(24);
	for (int i = 0; i < 24; i++)
		__inc_zone_state(&cz.z, item);
	KEXPECT_EQ(t, atomic_long_read(&cz.z.vm_stat[item]), 0);
	__inc_zone_state(&cz.z, item);
	KEXPECT_EQ(t, atomic_long_read(&cz.z.vm_stat[item]), 37);
	KEXPECT_EQ(t, cz.stats[0].vm_stat_diff[item], -12);
	KEXPECT_EQ(t, atomic_long_read(&vm_zone_stat[item]) - global_before, 37);

	// Decrements overstep the other way; general deltas fold exactly.
	cz.init(24);
	for (int i = 0; i < 25; i++)
		__dec_zone_state(&cz.z, item);
	KEXPECT_EQ(t, atomic_long_read(&cz.z.vm_stat[item]), -37);
	KEXPECT_EQ(t, cz.stats[0].vm_stat_diff[item], 12);
	cz.init(24);
	mod_zone_page_state(&cz.z, item, 20);
	KEXPECT_EQ(t, cz.stats[0].vm_stat_diff[item], 20);
	mod_zone_page_state(&cz.z, item, 10);
	KEXPECT_EQ(t, atomic_long_read(&cz.z.vm_stat[item]), 30);
	KEXPECT_EQ(t, cz.stats[0].vm_stat_diff[item], 0);
	__mod_zone_page_state(&cz.z, item, -5);
	KEXPECT_EQ(t, zone_page_state_snapshot(&cz.z, item), 25);
	KEXPECT_EQ(t, zone_page_state(&cz.z, item), 30);

	// Draining puts the rest into the totals.
	drain_zonestat(&cz.z, &cz.stats[0]);
	KEXPECT_EQ(t, atomic_long_read(&cz.z.vm_stat[item]), 25);
	KEXPECT_EQ(t, cz.stats[0].vm_stat_diff[item], 0);

	atomic_long_set(&vm_zone_stat[item], global_before);
}

bool has_line_after(const char *s, const char *first, const char *second)
{
	const char *a = strstr(s, first);
	return a && strstr(a, second);
}

void tc_proc_vmstat(ktest *t)
{
	seq_buf m;
	seq_buf_init(&m, text, sizeof(text));
	KASSERT_EQ(t, vmstat_show_all(&m), 0);
	const char *s = seq_buf_str(&m);
	KEXPECT_EQ(t, strncmp(s, "nr_free_pages ", 14), 0);
	// Zone items, node items, writeback items, events, in that order.
	KEXPECT_TRUE(t, has_line_after(s, "\nnr_free_cma ", "\nnr_inactive_anon "));
	KEXPECT_TRUE(t, has_line_after(s, "\nnr_swapcached ", "\nnr_dirty_threshold "));
	KEXPECT_TRUE(t, has_line_after(s, "\nnr_dirty_background_threshold ", "\npgpgin "));
	KEXPECT_TRUE(t, has_line_after(s, "\npgalloc_normal ", "\npgfree "));
	const char *tail = strstr(s, "\ndirect_map_level3_splits ");
	KASSERT_TRUE(t, tail != nullptr);
	tail = strchr(tail + 1, '\n');
	KEXPECT_STREQ(t, tail, "\nnr_unstable 0\n");
	unsigned int lines = 0;
	for (const char *c = s; *c; c++)
		lines += *c == '\n';
	KEXPECT_EQ(t, lines, NR_VMSTAT_ITEMS + 1);

	// The free-page line is the global total.
	char line[64];
	snprintf(line, sizeof(line), "nr_free_pages %lu\n", global_zone_page_state(NR_FREE_PAGES));
	KEXPECT_EQ(t, strncmp(s, line, strlen(line)), 0);
}

void tc_proc_buddyinfo_and_pagetypeinfo(ktest *t)
{
	drain_all_pages(nullptr);
	seq_buf m;
	seq_buf_init(&m, text, sizeof(text));
	KASSERT_EQ(t, buddyinfo_show(&m), 0);
	const char *s = seq_buf_str(&m);
	char want[256];
	zone *z = &NODE_DATA(0)->node_zones[ZONE_DMA];
	int n = snprintf(want, sizeof(want), "Node 0, zone %8s ", "DMA");
	for (int o = 0; o < NR_PAGE_ORDERS; o++)
		n += snprintf(want + n, sizeof(want) - n, "%6lu ", z->free_area[o].nr_free);
	snprintf(want + n, sizeof(want) - n, "\nNode 0, zone   Normal ");
	KEXPECT_EQ(t, strncmp(s, want, strlen(want)), 0);

	seq_buf_init(&m, text, sizeof(text));
	KASSERT_EQ(t, pagetypeinfo_show(&m), 0);
	s = seq_buf_str(&m);
	char head[256];
	n = snprintf(head, sizeof(head), "Page block order: 10\nPages per block:  1024\n\n%-43s ",
		     "Free pages count per migrate type at order");
	for (int o = 0; o < NR_PAGE_ORDERS; o++)
		n += snprintf(head + n, sizeof(head) - n, "%6d ", o);
	snprintf(head + n, sizeof(head) - n, "\nNode    0, zone      DMA, type    Unmovable ");
	KEXPECT_EQ(t, strncmp(s, head, strlen(head)), 0);
	KEXPECT_TRUE(t, strstr(s, "\nNumber of blocks type     Unmovable      Movable  Reclaimable   HighAtomic \nNode 0, zone      DMA ") != nullptr);

	// Block counts add up to the zone's span in blocks.
	const char *row = strstr(s, "\nNode 0, zone   Normal ");
	KASSERT_TRUE(t, row != nullptr);
	row += strlen("\nNode 0, zone   Normal ");
	unsigned long sum = 0;
	for (int i = 0; i < MIGRATE_TYPES; i++) {
		char *end;
		row = skip_spaces(row);
		sum += simple_strtoul(row, &end, 10);
		row = end;
	}
	zone *nz = &NODE_DATA(0)->node_zones[ZONE_NORMAL];
	KEXPECT_EQ(t, sum, DIV_ROUND_UP(nz->spanned_pages, pageblock_nr_pages));
}

void tc_proc_zoneinfo(ktest *t)
{
	seq_buf m;
	seq_buf_init(&m, text, sizeof(text));
	KASSERT_EQ(t, zoneinfo_show(&m), 0);
	const char *s = seq_buf_str(&m);
	KEXPECT_EQ(t, strncmp(s, "Node 0, zone      DMA\n  per-node stats\n      nr_inactive_anon 0\n", 63), 0);
	KEXPECT_TRUE(t, strstr(s, "\n  pages free     ") != nullptr);
	KEXPECT_TRUE(t, strstr(s, "\n        cma      0\n        protection: (0, ") != nullptr);
	KEXPECT_TRUE(t, strstr(s, "\n  pagesets\n    cpu: 0\n              count: ") != nullptr);
	// Earlier suites that filled memory may have left kswapd failing on a
	// node with nothing to reclaim.
	char unreclaimable[64];
	snprintf(unreclaimable, sizeof(unreclaimable), "\n  node_unreclaimable:  %d\n  start_pfn:           1\n",
		 NODE_DATA(0)->kswapd_failures >= MAX_RECLAIM_RETRIES);
	KEXPECT_TRUE(t, strstr(s, unreclaimable) != nullptr);
	// The node's counters appear once, with the first populated zone.
	const char *again = strstr(s + 1, "per-node stats");
	KEXPECT_TRUE(t, again && !strstr(again + 1, "per-node stats"));
	// An unpopulated zone ends after its reserves.
	if (!populated_zone(&NODE_DATA(0)->node_zones[ZONE_MOVABLE]))
		KEXPECT_TRUE(t, strstr(s, "Node 0, zone  Movable\n  pages free     0\n") != nullptr);
}

void tc_fragmentation(ktest *t)
{
	static zone fake;
	static const struct {
		unsigned long nr_free[NR_PAGE_ORDERS];
		unsigned int order;
		int frag, extfrag;
	} cases[] = {
		// No free blocks at all.
		{{}, 3, 0, 0},
		// A suitable block exists.
		{{4, 0, 0, 1}, 3, -1000, 33},
		// Only order-0 blocks: 1000 - (1000 + 8 * 1000 / 8) / 8 = 750.
		{{8}, 3, 750, 100},
	};
	for (const auto &c : cases) {
		for (int o = 0; o < NR_PAGE_ORDERS; o++)
			fake.free_area[o].nr_free = c.nr_free[o];
		KEXPECT_EQ(t, fragmentation_index(&fake, c.order), c.frag);
		KEXPECT_EQ(t, extfrag_for_order(&fake, c.order), c.extfrag);
	}
}

// The zone sizes the watermark code reads, replaced for a case and put
// back (with everything computed from them) when the case leaves.
struct zone_sizes {
	long managed[MAX_NR_ZONES];
	int min_free_kbytes, scale;
	int ratio[MAX_NR_ZONES];
	zone_sizes() { save(); }
	~zone_sizes() { restore(); }
	void save(void)
	{
		for (int i = 0; i < MAX_NR_ZONES; i++) {
			managed[i] = atomic_long_read(&NODE_DATA(0)->node_zones[i].managed_pages);
			ratio[i] = sysctl_lowmem_reserve_ratio[i];
		}
		min_free_kbytes = ::min_free_kbytes;
		scale = watermark_scale_factor;
	}
	void set(long dma, long normal, long high, long movable)
	{
		long v[MAX_NR_ZONES] = {dma, normal, high, movable};
		for (int i = 0; i < MAX_NR_ZONES; i++)
			atomic_long_set(&NODE_DATA(0)->node_zones[i].managed_pages, v[i]);
	}
	void restore(void)
	{
		for (int i = 0; i < MAX_NR_ZONES; i++) {
			atomic_long_set(&NODE_DATA(0)->node_zones[i].managed_pages, managed[i]);
			sysctl_lowmem_reserve_ratio[i] = ratio[i];
		}
		::min_free_kbytes = min_free_kbytes;
		watermark_scale_factor = scale;
		setup_per_zone_wmarks();
		setup_per_zone_lowmem_reserve();
	}
};

void tc_watermarks(ktest *t)
{
	zone *zones = NODE_DATA(0)->node_zones;
	zone_sizes zs;

	// pages_min 250 all in Normal; gap = max(250 / 4, 100000 * 10 / 10000).
	zs.set(0, 100000, 4000, 200000);
	min_free_kbytes = 1000;
	watermark_scale_factor = 10;
	setup_per_zone_wmarks();
	KEXPECT_EQ(t, zones[ZONE_NORMAL]._watermark[WMARK_MIN], 250);
	KEXPECT_EQ(t, zones[ZONE_NORMAL]._watermark[WMARK_LOW], 350);
	KEXPECT_EQ(t, zones[ZONE_NORMAL]._watermark[WMARK_HIGH], 450);
	KEXPECT_EQ(t, zones[ZONE_NORMAL]._watermark[WMARK_PROMO], 550);
	// High memory keeps between 32 and 128 pages.
	KEXPECT_EQ(t, zones[ZONE_HIGHMEM]._watermark[WMARK_MIN], 32);
	KEXPECT_EQ(t, zones[ZONE_MOVABLE]._watermark[WMARK_MIN], 128);

	// The default minimum from 229376 pages of low memory above the high
	// watermarks.
	zs.set(0, 229376, 0, 0);
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		zones[i]._watermark[WMARK_HIGH] = 0;
		zones[i].watermark_boost = 0;
	}
	KEXPECT_EQ(t, nr_free_buffer_pages(), 229376);
	calculate_min_free_kbytes();
	KEXPECT_EQ(t, min_free_kbytes, 3831);

	// Lowmem reserves from the ratios, and the ratio tunable.
	zs.set(4000, 200000, 0, 0);
	sysctl_lowmem_reserve_ratio[0] = 256;
	sysctl_lowmem_reserve_ratio[1] = 32;
	setup_per_zone_lowmem_reserve();
	KEXPECT_EQ(t, zones[ZONE_DMA].lowmem_reserve[ZONE_NORMAL], 200000 / 256);
	KEXPECT_EQ(t, zones[ZONE_DMA].lowmem_reserve[ZONE_MOVABLE], 200000 / 256);
	KEXPECT_EQ(t, zones[ZONE_NORMAL].lowmem_reserve[ZONE_HIGHMEM], 0);
	KEXPECT_EQ(t, zones[ZONE_NORMAL].lowmem_reserve[ZONE_NORMAL], 0);

	char buf[64];
	size_t len = sizeof(buf);
	static const struct {
		const char *text;
		int ret;
		int ratio0;
		long dma_reserve;
	} writes[] = {
		{"0 32 0 0", 0, 0, 0},
		{"-5 32 0 0\n", 0, 0, 0},
		{"128", 0, 128, 200000 / 128},
		// A write that does not parse changes nothing and fails.
		{"abc", -EINVAL, 128, 200000 / 128},
		{"1 2 3 4 5", -EINVAL, 128, 200000 / 128},
		{"", -EINVAL, 128, 200000 / 128},
	};
	for (const auto &w : writes) {
		strcpy(buf, w.text);
		len = sizeof(buf);
		KEXPECT_EQ(t, lowmem_reserve_ratio_sysctl_handler(1, buf, &len), w.ret);
		KEXPECT_EQ(t, sysctl_lowmem_reserve_ratio[0], w.ratio0);
		KEXPECT_EQ(t, zones[ZONE_DMA].lowmem_reserve[ZONE_NORMAL], w.dma_reserve);
	}
	len = sizeof(buf);
	KEXPECT_EQ(t, lowmem_reserve_ratio_sysctl_handler(0, buf, &len), 0);
	KEXPECT_STREQ(t, buf, "128\t32\t0\t0\n");

	// Bounded tunables refuse values out of bounds and change nothing.
	strcpy(buf, "0");
	KEXPECT_EQ(t, watermark_scale_factor_sysctl_handler(1, buf, &len), -EINVAL);
	strcpy(buf, "3001");
	KEXPECT_EQ(t, watermark_scale_factor_sysctl_handler(1, buf, &len), -EINVAL);
	KEXPECT_EQ(t, watermark_scale_factor, 10);
	strcpy(buf, "-1");
	KEXPECT_EQ(t, min_free_kbytes_sysctl_handler(1, buf, &len), -EINVAL);
	KEXPECT_EQ(t, min_free_kbytes, 3831);
}

void tc_free_reserved_area(ktest *t)
{
	page *p = alloc_pages(GFP_KERNEL | __GFP_NOWARN, 1);
	KASSERT_TRUE(t, p != nullptr);
	split_page(p, 1);
	zone *z = page_zone(p);
	long managed = zone_managed_pages(z);
	unsigned long totalram = totalram_pages();
	// Pretend start-up kept them reserved.
	for (int i = 0; i < 2; i++) {
		__SetPageReserved(p + i);
		set_page_count(p + i, 0);
	}
	char *va = (char *)page_address(p);
	KEXPECT_EQ(t, free_reserved_area(va + 1, va + 2 * PAGE_SIZE + 7, 0x5a, nullptr), 1);
	KEXPECT_EQ(t, free_reserved_area(va, va + PAGE_SIZE, -1, nullptr), 1);
	KEXPECT_EQ(t, zone_managed_pages(z), managed + 2);
	KEXPECT_EQ(t, totalram_pages(), totalram + 2);
	// Both are on the per-CPU list, the last freed first: take them back.
	page *q = alloc_pages(GFP_KERNEL, 0);
	KEXPECT_EQ(t, (unsigned long)q, (unsigned long)p);
	page *r = alloc_pages(GFP_KERNEL, 0);
	KEXPECT_EQ(t, (unsigned long)r, (unsigned long)(p + 1));
	if (r)
		KEXPECT_EQ(t, ((u8 *)page_address(r))[100], 0x5a);
	adjust_managed_page_count(p, -2);
	if (q)
		__free_pages(q, 0);
	if (r)
		__free_pages(r, 0);
}

} // namespace

KTEST_SUITE(vmstat, KTEST_CASE(tc_thresholds), KTEST_CASE(tc_differentials_fold_with_overstep),
	    KTEST_CASE(tc_proc_vmstat), KTEST_CASE(tc_proc_buddyinfo_and_pagetypeinfo),
	    KTEST_CASE(tc_proc_zoneinfo), KTEST_CASE(tc_fragmentation), KTEST_CASE(tc_watermarks),
	    KTEST_CASE(tc_free_reserved_area));
