// The page allocator on the live zones: allocation and free at every order
// and migrate type, random fills to the watermarks with exact merging
// afterwards, failures that end cleanly, the per-CPU lists, page-block
// stealing and the high-atomic reserve on a zone whose free lists the test
// controls, and the checks and helpers around them.
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <omvek/kmsg_dump.h>
#include <omvek/prandom.h>
#include <omvek/string.h>
#include <asm/qspinlock.h>
#include "../internal.h"

namespace {

// ---- helpers ----

zone *normal_zone(void)
{
	return &NODE_DATA(0)->node_zones[ZONE_NORMAL];
}

struct order_sig {
	unsigned long nr_free;
	unsigned long blocks;	// counted on the lists
	unsigned long pfn_sum;
	unsigned long pfn_xor;
};

struct buddy_snapshot {
	order_sig o[MAX_NR_ZONES][NR_PAGE_ORDERS];
	unsigned long free_pages[MAX_NR_ZONES];
};

// The free blocks of every zone, by order, whatever list they sit on:
// after any mix of allocations that are all freed again, merging must give
// exactly the same blocks back.
void take_snapshot(buddy_snapshot *s)
{
	drain_all_pages(nullptr);
	memset(s, 0, sizeof(*s));
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		zone *z = &NODE_DATA(0)->node_zones[i];
		if (!populated_zone(z))
			continue;
		unsigned long flags = _raw_spin_lock_irqsave(&z->lock);
		for (int o = 0; o < NR_PAGE_ORDERS; o++) {
			order_sig *sig = &s->o[i][o];
			sig->nr_free = z->free_area[o].nr_free;
			for (int t = 0; t < MIGRATE_TYPES; t++) {
				page *p;
				list_for_each_entry(p, &z->free_area[o].free_list[t], buddy_list) {
					sig->blocks++;
					sig->pfn_sum += page_to_pfn(p);
					sig->pfn_xor ^= page_to_pfn(p) * 2654435761u;
				}
			}
		}
		_raw_spin_unlock_irqrestore(&z->lock, flags);
		s->free_pages[i] = zone_page_state_snapshot(z, NR_FREE_PAGES);
	}
}

void expect_same_snapshot(ktest *t, const buddy_snapshot *a, const buddy_snapshot *b)
{
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		KEXPECT_EQ(t, a->free_pages[i], b->free_pages[i]);
		for (int o = 0; o < NR_PAGE_ORDERS; o++) {
			const order_sig &x = a->o[i][o], &y = b->o[i][o];
			if (!KEXPECT_EQ(t, x.nr_free, y.nr_free) || !KEXPECT_EQ(t, x.blocks, y.blocks) ||
			    !KEXPECT_EQ(t, x.pfn_sum, y.pfn_sum) || !KEXPECT_EQ(t, x.pfn_xor, y.pfn_xor))
				return;
			KEXPECT_EQ(t, x.nr_free, x.blocks);
		}
	}
}

// Every page of a held block carries the holder's tag in its index word,
// so that two holders of one page are noticed.
void tag_block(page *p, unsigned int order, unsigned long tag)
{
	for (unsigned long i = 0; i < (1ul << order); i++)
		p[i].index = tag;
}

bool block_tagged(page *p, unsigned int order, unsigned long tag)
{
	for (unsigned long i = 0; i < (1ul << order); i++)
		if (p[i].index != tag)
			return false;
	return true;
}

bool block_sane(page *p, unsigned int order, int zid)
{
	unsigned long pfn = page_to_pfn(p);
	if (pfn & ((1ul << order) - 1))
		return false;
	for (unsigned long i = 0; i < (1ul << order); i++)
		if (PageBuddy(p + i) || page_zonenum(p + i) != zid)
			return false;
	return page_ref_count(p) == 1;
}

// The suite holds the memory it fills: its requests fail instead of calling
// the out-of-memory killer, which could only find the suite's own pages.
constexpr gfp_t quiet = __GFP_NOWARN | __GFP_NORETRY;

// ---- every order and type ----

void tc_every_order_and_type(ktest *t)
{
	static const struct {
		gfp_t gfp;
		int migratetype;
	} types[] = {
		{GFP_KERNEL, MIGRATE_UNMOVABLE},
		{GFP_KERNEL | __GFP_MOVABLE, MIGRATE_MOVABLE},
		{GFP_KERNEL | __GFP_RECLAIMABLE, MIGRATE_RECLAIMABLE},
		{GFP_ATOMIC, MIGRATE_UNMOVABLE},
	};
	static buddy_snapshot before_s, after_s;
	buddy_snapshot *before = &before_s, *after = &after_s;
	take_snapshot(before);

	for (const auto &ty : types) {
		KEXPECT_EQ(t, gfp_migratetype(ty.gfp), ty.migratetype);
		for (unsigned int order = 0; order <= MAX_ORDER; order++) {
			page *p = alloc_pages(ty.gfp | quiet, order);
			if (!KEXPECT_TRUE(t, p != nullptr))
				continue;
			KEXPECT_TRUE(t, block_sane(p, order, gfp_zone(ty.gfp) == ZONE_NORMAL ?
							  page_zonenum(p) : gfp_zone(ty.gfp)));
			KEXPECT_NE(t, page_zonenum(p), ZONE_HIGHMEM);
			tag_block(p, order, 0x5eed0000 + order);
			KEXPECT_TRUE(t, block_tagged(p, order, 0x5eed0000 + order));
			__free_pages(p, order);
		}
	}
	// A compound block is set up and taken apart again.
	page *p = alloc_pages(GFP_KERNEL | __GFP_COMP | quiet, 3);
	KASSERT_TRUE(t, p != nullptr);
	KEXPECT_TRUE(t, PageHead(p));
	KEXPECT_EQ(t, compound_order(p), 3);
	KEXPECT_EQ(t, (unsigned long)compound_head(p + 5), (unsigned long)p);
	KEXPECT_EQ(t, (unsigned long)p[4].mapping, TAIL_MAPPING);
	__free_pages(p, 3);
	KEXPECT_FALSE(t, PageHead(p));

	take_snapshot(after);
	expect_same_snapshot(t, before, after);
}

// ---- random fills ----

struct held_block {
	page *p;
	unsigned int order;
};

void tc_random_fill_to_watermarks(ktest *t)
{
	static const gfp_t kinds[] = {
		GFP_KERNEL, GFP_KERNEL | __GFP_MOVABLE, GFP_KERNEL | __GFP_RECLAIMABLE, GFP_ATOMIC,
		GFP_KERNEL | __GFP_DMA, GFP_HIGHUSER_MOVABLE, GFP_HIGHUSER,
	};
	constexpr unsigned int max_held = 40000;
	held_block *held = (held_block *)alloc_pages_exact(max_held * sizeof(held_block), GFP_KERNEL);
	static buddy_snapshot before_s, after_s;
	buddy_snapshot *before = &before_s, *after = &after_s;
	KASSERT_TRUE(t, held != nullptr);
	take_snapshot(before);

	rnd_state_record rnd = {0x12345678, 0x9abcdef0, 0x0fedcba9, 0x87654321};
	unsigned int nheld = 0, failures = 0, allocations = 0, overlap = 0, insane = 0;
	for (unsigned int round = 0; round < 3; round++) {
		// Fill until order-0 requests fail: every zone is down to its
		// watermark.
		unsigned int consecutive_order0_failures = 0;
		while (consecutive_order0_failures < 8 && nheld < max_held) {
			u32 r = prandom_u32_state(&rnd);
			// Mostly the cached orders, some of every order.
			unsigned int order = r % 16 < 9 ? 0 : r % 16 < 13 ? (r >> 4) % 4 : (r >> 4) % (MAX_ORDER + 1);
			// No reclaim: freeing page-cache pages meanwhile would
			// change the free blocks the snapshots compare.
			gfp_t gfp = (kinds[(r >> 8) % ARRAY_SIZE(kinds)] | quiet) & ~__GFP_RECLAIM;
			page *p = alloc_pages(gfp, order);
			if (!p) {
				failures++;
				// Only a request that may use every zone tells that
				// all of them are down to their watermarks.
				if (!order && gfp_zone(gfp) == gfp_zone(GFP_HIGHUSER_MOVABLE))
					consecutive_order0_failures++;
				continue;
			}
			if (!order && gfp_zone(gfp) == gfp_zone(GFP_HIGHUSER_MOVABLE))
				consecutive_order0_failures = 0;
			allocations++;
			int zid = page_zonenum(p);
			if (zid > gfp_zone(gfp) || !block_sane(p, order, zid))
				insane++;
			tag_block(p, order, nheld + 1);
			held[nheld++] = {p, order};
			// Free a random third now and then, to fragment.
			if ((r >> 16) % 3 == 0 && nheld) {
				unsigned int victim = prandom_u32_state(&rnd) % nheld;
				if (!block_tagged(held[victim].p, held[victim].order, victim + 1))
					overlap++;
				__free_pages(held[victim].p, held[victim].order);
				held[victim] = held[--nheld];
				if (victim < nheld) {
					if (!block_tagged(held[victim].p, held[victim].order, nheld + 1))
						overlap++;
					tag_block(held[victim].p, held[victim].order, victim + 1);
				}
			}
		}
		// Every zone must really be at its watermark now.
		for (int i = 0; i < MAX_NR_ZONES; i++) {
			zone *z = &NODE_DATA(0)->node_zones[i];
			if (!managed_zone(z))
				continue;
			KEXPECT_FALSE(t, zone_watermark_ok(z, 0, low_wmark_pages(z), ZONE_MOVABLE, 0));
		}
		// Give back a random half before the next round.
		unsigned int keep = round == 2 ? 0 : nheld / 2;
		while (nheld > keep) {
			unsigned int victim = prandom_u32_state(&rnd) % nheld;
			if (!block_tagged(held[victim].p, held[victim].order, victim + 1))
				overlap++;
			__free_pages(held[victim].p, held[victim].order);
			held[victim] = held[--nheld];
			if (victim < nheld)
				tag_block(held[victim].p, held[victim].order, victim + 1);
		}
	}
	KEXPECT_EQ(t, overlap, 0);
	KEXPECT_EQ(t, insane, 0);
	KEXPECT_TRUE(t, allocations > 1000);
	KEXPECT_TRUE(t, failures > 0);

	// Reserves taken by the atomic requests stay reserved; the merging of
	// the free blocks is exact all the same.
	take_snapshot(after);
	expect_same_snapshot(t, before, after);
	pr_info("page_alloc: random fill: %u allocations, %u failures\n", allocations, failures);
	free_pages_exact(held, max_held * sizeof(held_block));
}

// ---- failures ----

// Marks the log, then finds a line containing text written since.
struct log_mark {
	u64 seq;
	void set(void)
	{
		log_dump_iter it;
		kmsg_dump_rewind(&it);
		seq = it.next_seq;
	}
	bool find(const char *text)
	{
		static char line[1024];
		log_dump_iter it;
		kmsg_dump_rewind(&it);
		it.cur_seq = seq;
		size_t len;
		while (kmsg_dump_get_line(&it, false, line, sizeof(line) - 1, &len)) {
			line[len] = '\0';
			if (strstr(line, text))
				return true;
		}
		return false;
	}
};

void tc_failure_is_clean(ktest *t)
{
	// Larger than the largest block: null, no hang.
	KEXPECT_TRUE(t, alloc_pages(GFP_KERNEL | quiet, MAX_ORDER + 1) == nullptr);

	// Exhaust the DMA zone, then ask once more without the no-warning
	// bit: null and the failure report.
	constexpr unsigned int max_held = 4096;
	page **held = (page **)alloc_pages_exact(max_held * sizeof(page *), GFP_KERNEL);
	KASSERT_TRUE(t, held != nullptr);
	unsigned int n = 0;
	while (n < max_held) {
		page *p = alloc_pages(GFP_KERNEL | __GFP_DMA | quiet, 0);
		if (!p)
			break;
		held[n++] = p;
	}
	KEXPECT_TRUE(t, n > 0 && n < max_held);

	log_mark mark;
	mark.set();
	page *p = alloc_pages(GFP_KERNEL | __GFP_DMA, 0);
	KEXPECT_TRUE(t, p == nullptr);
		KEXPECT_TRUE(t, mark.find("page allocation failure: order:0"));
	KEXPECT_TRUE(t, mark.find("Mem-Info:"));

	// A must-not-fail request that cannot reclaim is warned about and
	// fails like any other; it never loops forever.
	mark.set();
	p = alloc_pages(GFP_NOWAIT | __GFP_DMA | __GFP_NOFAIL | quiet, 0);
	KEXPECT_TRUE(t, p == nullptr);

	while (n)
		__free_pages(held[--n], 0);
	free_pages_exact(held, max_held * sizeof(page *));
}

// ---- per-CPU lists ----

// Fails the test instead of hanging when someone spins on the watched
// lock: the slow path's spin hook lets go of it.
spinlock_t *watched_lock;
bool watched_lock_contended;

void zone_lock_watch(spinlock_t *lock)
{
	if (lock == watched_lock) {
		watched_lock_contended = true;
		__atomic_store_n((u8 *)&lock->val, (u8)0, __ATOMIC_RELEASE);
	}
}

void tc_pcp_hot_path_takes_no_zone_lock(ktest *t)
{
	zone *z = normal_zone();
	per_cpu_pages *pcp = zone_pcp(z, smp_processor_id());
	drain_all_pages(z);

	// Prime the list: the refill takes the zone lock once.
	page *p = alloc_pages(GFP_KERNEL, 0);
	KASSERT_TRUE(t, p != nullptr);
	__free_pages(p, 0);
	KASSERT_TRUE(t, pcp->count > 0 && pcp->count < pcp->high);
	int count = pcp->count;

	// With the zone lock held, an allocation and a free of a cached order
	// still succeed: the hottest page comes back.
	page *q;
	bool contended;
	{
		ktest_restore key(&virt_spin_lock_key);
		ktest_restore hook(&qspinlock_spin_hook, zone_lock_watch);
		watched_lock = &z->lock;
		watched_lock_contended = false;
		unsigned long flags = _raw_spin_lock_irqsave(&z->lock);
		q = alloc_pages(GFP_KERNEL, 0);
		if (q)
			__free_pages(q, 0);
		contended = watched_lock_contended;
		if (!contended)
			_raw_spin_unlock_irqrestore(&z->lock, flags);
	}

	KEXPECT_FALSE(t, contended);
	KEXPECT_EQ(t, (unsigned long)q, (unsigned long)p);
	KEXPECT_EQ(t, pcp->count, count);

	// Draining on demand empties the list into the buddy lists.
	unsigned long free_before = zone_page_state_snapshot(z, NR_FREE_PAGES);
	drain_all_pages(z);
	KEXPECT_EQ(t, pcp->count, 0);
	KEXPECT_EQ(t, zone_page_state_snapshot(z, NR_FREE_PAGES), free_before + count);
	KEXPECT_TRUE(t, is_free_buddy_page(p));
}

void tc_pcp_batch_and_high(ktest *t)
{
	static const struct {
		unsigned long managed;
		int batch;
	} cases[] = {
		{0, 1}, {3000, 1}, {4096, 1}, {100000, 31}, {262144, 63}, {4000000, 63},
	};
	static zone fake;
	for (const auto &c : cases) {
		atomic_long_set(&fake.managed_pages, c.managed);
		KEXPECT_EQ(t, zone_batchsize(&fake), c.batch);
		// High follows the low watermark, but is at least 4 batches.
		fake._watermark[WMARK_LOW] = 0;
		KEXPECT_EQ(t, zone_highsize(&fake, c.batch, 0), 4 * c.batch);
		fake._watermark[WMARK_LOW] = 100000;
		KEXPECT_EQ(t, zone_highsize(&fake, c.batch, 0), max(100000 / (int)num_online_cpus(), 4 * c.batch));
	}
}

// Frees count pages of the zone into a private record and returns how many
// the record still holds.
int commit_pages(zone *z, per_cpu_pages *pcp, page **pages, int count, unsigned int order)
{
	for (int i = 0; i < count; i++) {
		page *p = pages[i];
		set_page_count(p, 0);
		set_pcppage_migratetype(p, get_pageblock_migratetype(p));
		free_unref_page_commit(z, pcp, p, MIGRATE_UNMOVABLE, order);
	}
	return pcp->count;
}

void tc_pcp_give_back(ktest *t)
{
	zone *z = normal_zone();
	static per_cpu_pages pcp;
	static per_cpu_zonestat stats;
	page *pages[130];
	for (int i = 0; i < 130; i++) {
		pages[i] = alloc_pages(GFP_KERNEL | quiet, 0);
		KASSERT_TRUE(t, pages[i] != nullptr);
	}
	unsigned long free_before = zone_page_state_snapshot(z, NR_FREE_PAGES);

	// Caching off: every free goes straight back.
	per_cpu_pages_init(&pcp, &stats);
	pcp.high = 0;
	pcp.batch = 1;
	KEXPECT_EQ(t, commit_pages(z, &pcp, pages, 3, 0), 0);

	// While reclaim runs, a record with batch 31 gives back at 124 pages.
	per_cpu_pages_init(&pcp, &stats);
	pcp.batch = 31;
	pcp.high = 1000;
	__atomic_fetch_or(&z->flags, 1ul << ZONE_RECLAIM_ACTIVE, __ATOMIC_RELAXED);
	KEXPECT_EQ(t, commit_pages(z, &pcp, pages + 3, 123, 0), 123);
	KEXPECT_TRUE(t, commit_pages(z, &pcp, pages + 126, 1, 0) < 124);
	__atomic_fetch_and(&z->flags, ~(1ul << ZONE_RECLAIM_ACTIVE), __ATOMIC_RELAXED);
	free_pcppages_bulk(z, pcp.count, &pcp, 0);
	KEXPECT_EQ(t, pcp.count, 0);
	KEXPECT_EQ(t, zone_page_state_snapshot(z, NR_FREE_PAGES), free_before + 127);

	// A CPU that keeps freeing empties its record when it frees an order-2
	// block.
	page *big = alloc_pages(GFP_KERNEL | quiet, 2);
	KASSERT_TRUE(t, big != nullptr);
	per_cpu_pages_init(&pcp, &stats);
	pcp.batch = 31;
	pcp.high = 1000;
	commit_pages(z, &pcp, pages + 127, 3, 0);
	pcp.free_factor = 1;
	KEXPECT_EQ(t, commit_pages(z, &pcp, &big, 1, 2), 0);
}

// The zone's per-CPU caching off for the scope.
struct zone_pcp_off {
	zone *z;
	explicit zone_pcp_off(zone *zn) : z(zn) { zone_pcp_disable(z); }
	~zone_pcp_off() { zone_pcp_enable(z); }
};

void tc_pcp_disable_and_fraction(ktest *t)
{
	zone *z = normal_zone();
	per_cpu_pages *pcp = zone_pcp(z, smp_processor_id());
	{
		zone_pcp_off off(z);
		KEXPECT_EQ(t, pcp->high, 0);
		KEXPECT_EQ(t, pcp->count, 0);
		page *p = alloc_pages(GFP_KERNEL | quiet, 0);
		KASSERT_TRUE(t, p != nullptr);
		__free_pages(p, 0);
		KEXPECT_EQ(t, pcp->count, 0);
	}
	KEXPECT_EQ(t, pcp->high, z->pageset_high);

	char buf[32];
	size_t len;
	int old = percpu_pagelist_high_fraction;
	strcpy(buf, "5");
	len = sizeof(buf);
	KEXPECT_EQ(t, percpu_pagelist_high_fraction_sysctl_handler(1, buf, &len), -EINVAL);
	KEXPECT_EQ(t, percpu_pagelist_high_fraction, old);
	strcpy(buf, "8\n");
	KEXPECT_EQ(t, percpu_pagelist_high_fraction_sysctl_handler(1, buf, &len), 0);
	KEXPECT_EQ(t, pcp->high, max((int)(zone_managed_pages(z) / 8 / num_online_cpus()),
				     4 * pcp->batch));
	strcpy(buf, "0");
	KEXPECT_EQ(t, percpu_pagelist_high_fraction_sysctl_handler(1, buf, &len), 0);
	KEXPECT_EQ(t, pcp->high, zone_highsize(z, pcp->batch, 0));
}

// ---- a zone whose free lists the test controls ----

// Whole page blocks taken from the zone: the test hands pieces of them to
// the buddy lists and takes everything back when it leaves.
struct owned_blocks {
	page *blocks[4];
	int n = 0;
	~owned_blocks() { put(); }
	bool get(int count)
	{
		n = 0;
		for (int i = 0; i < count; i++) {
			blocks[i] = alloc_pages(GFP_KERNEL | quiet, pageblock_order);
			if (!blocks[i])
				return false;
			n++;
		}
		return true;
	}
	void put(void)
	{
		for (int i = 0; i < n; i++) {
			for (unsigned long j = 0; j < pageblock_nr_pages; j++)
				blocks[i][j].mapping = nullptr;
			set_pageblock_migratetype(blocks[i], MIGRATE_MOVABLE);
			__free_pages(blocks[i], pageblock_order);
		}
		n = 0;
	}
};

// Moves the zone's free lists aside, so that only what the test frees is
// there; the destructor takes the test's blocks off again and puts the
// lists back, however the case leaves. The zone lock is taken around each
// step, as the buddy code expects. Declared after the owned_blocks it
// frees from, so that it ends first.
struct private_free_lists {
	zone *z = nullptr;
	list_head saved[NR_PAGE_ORDERS][MIGRATE_TYPES];
	unsigned long nr_free[NR_PAGE_ORDERS];
	unsigned long boost, reserved;

	~private_free_lists() { end(); }
	void begin(zone *zn)
	{
		z = zn;
		drain_all_pages(z);
		unsigned long flags = _raw_spin_lock_irqsave(&z->lock);
		boost = z->watermark_boost;
		reserved = z->nr_reserved_highatomic;
		for (int o = 0; o < NR_PAGE_ORDERS; o++) {
			for (int t = 0; t < MIGRATE_TYPES; t++) {
				INIT_LIST_HEAD(&saved[o][t]);
				list_splice_init(&z->free_area[o].free_list[t], &saved[o][t]);
			}
			nr_free[o] = z->free_area[o].nr_free;
			z->free_area[o].nr_free = 0;
		}
		_raw_spin_unlock_irqrestore(&z->lock, flags);
	}
	// Frees a piece of an owned block into the lists.
	void free_piece(page *p, unsigned int order, int mt)
	{
		set_page_count(p, 0);
		unsigned long flags = _raw_spin_lock_irqsave(&z->lock);
		__free_one_page(p, page_to_pfn(p), z, order, mt, FPI_NONE);
		_raw_spin_unlock_irqrestore(&z->lock, flags);
	}
	// Takes a block as the allocator does, free count included.
	page *rmqueue(unsigned int order, int mt, unsigned int alloc_flags)
	{
		unsigned long flags = _raw_spin_lock_irqsave(&z->lock);
		page *p = __rmqueue(z, order, mt, alloc_flags);
		if (p)
			__mod_zone_page_state(z, NR_FREE_PAGES, -(1l << order));
		_raw_spin_unlock_irqrestore(&z->lock, flags);
		return p;
	}
	page *rmqueue_smallest(unsigned int order, int mt)
	{
		unsigned long flags = _raw_spin_lock_irqsave(&z->lock);
		page *p = __rmqueue_smallest(z, order, mt);
		if (p)
			__mod_zone_page_state(z, NR_FREE_PAGES, -(1l << order));
		_raw_spin_unlock_irqrestore(&z->lock, flags);
		return p;
	}
	unsigned long count(unsigned int order, int mt)
	{
		unsigned long n = 0;
		list_head *pos;
		list_for_each(pos, &z->free_area[order].free_list[mt])
			n++;
		return n;
	}
	void end(void)
	{
		if (!z)
			return;
		unsigned long flags = _raw_spin_lock_irqsave(&z->lock);
		for (int o = 0; o < NR_PAGE_ORDERS; o++) {
			for (int t = 0; t < MIGRATE_TYPES; t++) {
				list_head *l = &z->free_area[o].free_list[t];
				while (!list_empty(l)) {
					page *p = list_first_entry(l, page, buddy_list);
					list_del(&p->buddy_list);
					__ClearPageBuddy(p);
					set_page_private(p, 0);
					__mod_zone_page_state(z, NR_FREE_PAGES, -(1l << o));
				}
				list_splice_init(&saved[o][t], l);
			}
			z->free_area[o].nr_free = nr_free[o];
		}
		z->watermark_boost = boost;
		z->nr_reserved_highatomic = reserved;
		_raw_spin_unlock_irqrestore(&z->lock, flags);
		z = nullptr;
	}
};

// Gives a block taken by __rmqueue back to the test's lists.
void return_taken(private_free_lists *pl, page *p, unsigned int order)
{
	pl->free_piece(p, order, get_pcppage_migratetype(p));
}

void tc_merging_and_split(ktest *t)
{
	owned_blocks ob;
	KASSERT_TRUE(t, ob.get(1));
	page *b = ob.blocks[0];
	set_pageblock_migratetype(b, MIGRATE_MOVABLE);
	private_free_lists pl;
	pl.begin(normal_zone());

	// Two order-9 buddies make one order-10 block, and no more.
	pl.free_piece(b, 9, MIGRATE_MOVABLE);
	pl.free_piece(b + 512, 9, MIGRATE_MOVABLE);
	KEXPECT_EQ(t, pl.count(9, MIGRATE_MOVABLE), 0);
	KEXPECT_EQ(t, pl.count(10, MIGRATE_MOVABLE), 1);
	KEXPECT_EQ(t, buddy_order(b), 10);
	KEXPECT_TRUE(t, is_free_buddy_page(b + 700));

	// Take an order-3 block and split it at offset 3: the pieces merge
	// back into the whole page block.
	page *p = pl.rmqueue_smallest(3, MIGRATE_MOVABLE);
	KASSERT_TRUE(t, p == b);
	KEXPECT_FALSE(t, is_free_buddy_page(b + 2));
	pl.free_piece(p, 3, MIGRATE_MOVABLE);
	unsigned long free_before = zone_page_state_snapshot(pl.z, NR_FREE_PAGES);
	KEXPECT_EQ(t, split_free_page(b, 3, 3), -ENOENT);	// not an order-3 block any more
	p = pl.rmqueue_smallest(3, MIGRATE_MOVABLE);
	KASSERT_TRUE(t, p == b);
	pl.free_piece(p, 3, MIGRATE_MOVABLE);
	KEXPECT_EQ(t, pl.count(10, MIGRATE_MOVABLE), 1);
	KEXPECT_EQ(t, zone_page_state_snapshot(pl.z, NR_FREE_PAGES), free_before);

	// With its buddy held, an order-3 block stays one and splits cleanly.
	p = pl.rmqueue_smallest(4, MIGRATE_MOVABLE);
	KASSERT_TRUE(t, p == b);
	pl.free_piece(p, 3, MIGRATE_MOVABLE);
	KEXPECT_EQ(t, split_free_page(b, 3, 3), 0);
	KEXPECT_EQ(t, pl.count(3, MIGRATE_MOVABLE), 1);
	KEXPECT_EQ(t, buddy_order(b), 3);
	KEXPECT_EQ(t, split_free_page(b, 3, 0), 0);
	pl.free_piece(b + 8, 3, MIGRATE_MOVABLE);
	KEXPECT_EQ(t, pl.count(10, MIGRATE_MOVABLE), 1);
}

void tc_fallback_takes_smallest_for_movable(ktest *t)
{
	owned_blocks ob;
	KASSERT_TRUE(t, ob.get(2));
	page *a = ob.blocks[0], *b = ob.blocks[1];
	set_pageblock_migratetype(a, MIGRATE_UNMOVABLE);
	set_pageblock_migratetype(b, MIGRATE_RECLAIMABLE);
	ktest_restore keep_factor(&watermark_boost_factor);
	private_free_lists pl;
	pl.begin(normal_zone());

	// Below order 5 a movable request may not claim whole blocks: it
	// takes the order-1 block, and no block changes type.
	pl.free_piece(a, 4, MIGRATE_UNMOVABLE);
	pl.free_piece(b + 2, 1, MIGRATE_RECLAIMABLE);
	watermark_boost_factor = 0;
	page *p = pl.rmqueue(0, MIGRATE_MOVABLE, ALLOC_KSWAPD);
	KEXPECT_TRUE(t, p == b + 2 || p == b + 3);
	KEXPECT_EQ(t, get_pageblock_migratetype(a), MIGRATE_UNMOVABLE);
	KEXPECT_EQ(t, get_pageblock_migratetype(b), MIGRATE_RECLAIMABLE);
	KEXPECT_EQ(t, pl.count(4, MIGRATE_UNMOVABLE), 1);
	KEXPECT_EQ(t, pl.count(0, MIGRATE_MOVABLE), 1);
	// With the boost factor at 0 nothing was boosted.
	KEXPECT_EQ(t, pl.z->watermark_boost, pl.boost);
	return_taken(&pl, p, 0);

	// With the factor set, a fragmenting fallback boosts the watermarks
	// by a page block, up to 1.5 times the high watermark.
	watermark_boost_factor = 15000;
	pl.z->watermark_boost = 0;
	page *m1 = pl.rmqueue_smallest(0, MIGRATE_MOVABLE);
	page *m2 = pl.rmqueue_smallest(0, MIGRATE_MOVABLE);
	KASSERT_TRUE(t, m1 && m2 && !pl.rmqueue_smallest(0, MIGRATE_MOVABLE));
	p = pl.rmqueue(0, MIGRATE_MOVABLE, 0);
	KASSERT_TRUE(t, p != nullptr && p >= a && p < a + 16);
	KEXPECT_EQ(t, pl.z->watermark_boost,
		   min(pageblock_nr_pages, max(pageblock_nr_pages, pl.z->_watermark[WMARK_HIGH] * 3 / 2)));
	return_taken(&pl, p, 0);
	return_taken(&pl, m1, 0);
	return_taken(&pl, m2, 0);
}

// An unmovable request that falls back to a movable block claims the block
// only when at least half of it is free or already unmovable.
void tc_fallback_claims_block_by_majority(ktest *t)
{
	static const struct {
		unsigned int movable_in_use;
		bool retyped;
	} cases[] = {{500, true}, {600, false}};
	for (const auto &c : cases) {
		owned_blocks ob;
		KASSERT_TRUE(t, ob.get(1));
		page *b = ob.blocks[0];
		set_pageblock_migratetype(b, MIGRATE_MOVABLE);
		// Pages 100.. are in use; the first movable_in_use of them are
		// movable.
		for (unsigned int i = 0; i < c.movable_in_use; i++)
			b[100 + i].mapping = (address_space *)PAGE_MAPPING_MOVABLE;
		private_free_lists pl;
		pl.begin(normal_zone());
		pl.free_piece(b, 6, MIGRATE_MOVABLE);		// 0-63
		pl.free_piece(b + 64, 5, MIGRATE_MOVABLE);	// 64-95
		pl.free_piece(b + 96, 2, MIGRATE_MOVABLE);	// 96-99: 100 free
		page *p = pl.rmqueue(0, MIGRATE_UNMOVABLE, 0);
		KEXPECT_TRUE(t, p != nullptr && p >= b && p < b + 100);
		KEXPECT_EQ(t, get_pageblock_migratetype(b) == MIGRATE_UNMOVABLE, c.retyped);
		if (p)
			return_taken(&pl, p, 0);
	}
}

void tc_fallback_of_whole_block_retypes_it(ktest *t)
{
	owned_blocks ob;
	KASSERT_TRUE(t, ob.get(1));
	page *b = ob.blocks[0];
	set_pageblock_migratetype(b, MIGRATE_MOVABLE);
	private_free_lists pl;
	pl.begin(normal_zone());
	pl.free_piece(b, 10, MIGRATE_MOVABLE);
	page *p = pl.rmqueue(0, MIGRATE_RECLAIMABLE, 0);
	KEXPECT_TRUE(t, p == b);
	KEXPECT_EQ(t, get_pageblock_migratetype(b), MIGRATE_RECLAIMABLE);
	KEXPECT_EQ(t, pl.count(9, MIGRATE_RECLAIMABLE), 1);
	if (p)
		return_taken(&pl, p, 0);
}

// Moving a page block's free pieces to another type walks the block to its
// last page: a single free page there moves with the rest.
void tc_move_freepages_block_reaches_last_page(ktest *t)
{
	owned_blocks ob;
	KASSERT_TRUE(t, ob.get(1));
	page *b = ob.blocks[0];
	const unsigned long last = pageblock_nr_pages - 1;
	set_pageblock_migratetype(b, MIGRATE_MOVABLE);
	private_free_lists pl;
	pl.begin(normal_zone());
	// Page last-1 stays held, so the last page cannot merge.
	pl.free_piece(b, pageblock_order - 1, MIGRATE_MOVABLE);
	pl.free_piece(b + last - 3, 1, MIGRATE_MOVABLE);
	pl.free_piece(b + last, 0, MIGRATE_MOVABLE);
	KEXPECT_EQ(t, buddy_order(b + last), 0);

	int movable = -1;
	unsigned long flags = _raw_spin_lock_irqsave(&pl.z->lock);
	int moved = move_freepages_block(pl.z, b + last, MIGRATE_UNMOVABLE, &movable);
	_raw_spin_unlock_irqrestore(&pl.z->lock, flags);
	KEXPECT_EQ(t, moved, (int)(pageblock_nr_pages / 2 + 3));
	KEXPECT_EQ(t, movable, 0);
	KEXPECT_EQ(t, pl.count(0, MIGRATE_UNMOVABLE), 1);
	KEXPECT_EQ(t, pl.count(1, MIGRATE_UNMOVABLE), 1);
	KEXPECT_EQ(t, pl.count(pageblock_order - 1, MIGRATE_UNMOVABLE), 1);
	KEXPECT_EQ(t, pl.count(0, MIGRATE_MOVABLE), 0);

	pl.end();
	ob.put();
}

void tc_highatomic_reserve(ktest *t)
{
	owned_blocks ob;
	KASSERT_TRUE(t, ob.get(3));
	for (int i = 0; i < 3; i++)
		set_pageblock_migratetype(ob.blocks[i], MIGRATE_MOVABLE);
	zone *z = normal_zone();
	unsigned long limit = zone_managed_pages(z) / 100 + pageblock_nr_pages;
	ktest_restore keep_reserved(&z->nr_reserved_highatomic);

	// The reserve grows a block at a time up to 1% of the zone plus one
	// block.
	z->nr_reserved_highatomic = limit - 1;
	reserve_highatomic_pageblock(ob.blocks[0], z);
	KEXPECT_EQ(t, z->nr_reserved_highatomic, limit - 1 + pageblock_nr_pages);
	KEXPECT_EQ(t, get_pageblock_migratetype(ob.blocks[0]), MIGRATE_HIGHATOMIC);
	reserve_highatomic_pageblock(ob.blocks[1], z);
	KEXPECT_EQ(t, get_pageblock_migratetype(ob.blocks[1]), MIGRATE_MOVABLE);

	// Reserved blocks serve only requests that may use them.
	private_free_lists pl;
	z->nr_reserved_highatomic = pageblock_nr_pages;
	pl.begin(z);
	pl.free_piece(ob.blocks[0], 3, MIGRATE_HIGHATOMIC);
	KEXPECT_TRUE(t, pl.rmqueue(0, MIGRATE_MOVABLE, 0) == nullptr);
	page *p = pl.rmqueue_smallest(0, MIGRATE_HIGHATOMIC);
	KEXPECT_TRUE(t, p == ob.blocks[0]);
	if (p)
		return_taken(&pl, p, 0);

	// Unreserving keeps the zone's last block unless forced.
	alloc_context ac = {};
	ac.zonelist = node_zonelist(0, 0);
	ac.highest_zoneidx = ZONE_NORMAL;
	ac.migratetype = MIGRATE_MOVABLE;
	KEXPECT_FALSE(t, unreserve_highatomic_pageblock(&ac, false));
	KEXPECT_TRUE(t, unreserve_highatomic_pageblock(&ac, true));
	KEXPECT_EQ(t, z->nr_reserved_highatomic, 0);
	KEXPECT_EQ(t, get_pageblock_migratetype(ob.blocks[0]), MIGRATE_MOVABLE);
	KEXPECT_EQ(t, pl.count(3, MIGRATE_MOVABLE), 1);
	pl.reserved = keep_reserved.saved;
}

void tc_alloc_flags(ktest *t)
{
	// An atomic high-order request may use the high-atomic reserve and is
	// not held to cpusets; a request that may only wake reclaim gets
	// neither.
	unsigned int f = gfp_to_alloc_flags(GFP_ATOMIC, 1);
	KEXPECT_TRUE(t, f & ALLOC_HIGHATOMIC);
	KEXPECT_FALSE(t, f & ALLOC_CPUSET);
	f = gfp_to_alloc_flags(__GFP_KSWAPD_RECLAIM, 1);
	KEXPECT_FALSE(t, f & ALLOC_HIGHATOMIC);
	KEXPECT_TRUE(t, f & ALLOC_CPUSET);
	f = gfp_to_alloc_flags(GFP_ATOMIC, 0);
	KEXPECT_FALSE(t, f & ALLOC_HIGHATOMIC);

	// Zone of a request from the four zone bits; the invalid combinations
	// give DMA.
	static const int zones[16] = {
		ZONE_NORMAL, ZONE_DMA, ZONE_HIGHMEM, ZONE_DMA, ZONE_NORMAL, ZONE_DMA, ZONE_DMA, ZONE_DMA,
		ZONE_NORMAL, ZONE_DMA, ZONE_MOVABLE, ZONE_DMA, ZONE_NORMAL, ZONE_DMA, ZONE_DMA, ZONE_DMA,
	};
	for (gfp_t g = 0; g < 16; g++)
		KEXPECT_EQ(t, gfp_zone(g), zones[g]);
}

void tc_watermark_test(ktest *t)
{
	static zone fake;
	for (int o = 0; o < NR_PAGE_ORDERS; o++)
		for (int m = 0; m < MIGRATE_TYPES; m++)
			INIT_LIST_HEAD(&fake.free_area[o].free_list[m]);
	fake.nr_reserved_highatomic = 100;
	fake.lowmem_reserve[ZONE_MOVABLE] = 50;
	static const struct {
		unsigned int alloc_flags;
		long free_pages;
		bool ok;
	} cases[] = {
		// free - 100 reserved must exceed 800 + 50; the reserves' holders
		// may go lower and keep the reserved pages.
		{0, 950, false},
		{0, 951, true},
		{ALLOC_MIN_RESERVE, 451, true},			// min 800 -> 400
		{ALLOC_MIN_RESERVE, 450, false},
		{ALLOC_MIN_RESERVE | ALLOC_NON_BLOCK, 351, true},	// -> 300
		{ALLOC_OOM, 451, true},				// -> 400
		{ALLOC_HIGHATOMIC, 851, true},			// reserve not subtracted
	};
	for (const auto &c : cases)
		KEXPECT_EQ(t, __zone_watermark_ok(&fake, 0, 800, ZONE_MOVABLE, c.alloc_flags, c.free_pages),
			   c.ok);

	// Higher orders need a free block of a usable type at that order or
	// above; high-atomic blocks only for those allowed them.
	static page dummy;
	list_add(&dummy.buddy_list, &fake.free_area[5].free_list[MIGRATE_HIGHATOMIC]);
	fake.free_area[5].nr_free = 1;
	KEXPECT_FALSE(t, __zone_watermark_ok(&fake, 3, 0, ZONE_MOVABLE, 0, 100000));
	KEXPECT_TRUE(t, __zone_watermark_ok(&fake, 3, 0, ZONE_MOVABLE, ALLOC_HIGHATOMIC, 100000));
	KEXPECT_FALSE(t, __zone_watermark_ok(&fake, 6, 0, ZONE_MOVABLE, ALLOC_HIGHATOMIC, 100000));
	list_del(&dummy.buddy_list);
	list_add(&dummy.buddy_list, &fake.free_area[5].free_list[MIGRATE_MOVABLE]);
	KEXPECT_TRUE(t, __zone_watermark_ok(&fake, 3, 0, ZONE_MOVABLE, 0, 100000));
	list_del(&dummy.buddy_list);
}

// ---- helpers of the public interface ----

void tc_zeroed_whatever_the_flags(ktest *t)
{
	static const gfp_t cases[] = {
		GFP_KERNEL | __GFP_ZERO,
		GFP_KERNEL | __GFP_ZERO | __GFP_ZEROTAGS,
		GFP_HIGHUSER | __GFP_ZERO,
		GFP_HIGHUSER | __GFP_ZERO | __GFP_ZEROTAGS,
	};
	for (gfp_t gfp : cases) {
		// Dirty a page, free it, and get it straight back (the hottest
		// page of the per-CPU list).
		page *p = alloc_pages(gfp & ~__GFP_ZERO, 0);
		KASSERT_TRUE(t, p != nullptr);
		void *v = kmap_local_page(p);
		memset(v, 0xa5, PAGE_SIZE);
		kunmap_local(v);
		__free_pages(p, 0);
		page *q = alloc_pages(gfp, 0);
		KASSERT_TRUE(t, q != nullptr);
		KEXPECT_EQ(t, (unsigned long)q, (unsigned long)p);
		const u8 *c = (const u8 *)kmap_local_page(q);
		bool zero = true;
		for (unsigned int i = 0; i < PAGE_SIZE; i++)
			zero &= c[i] == 0;
		kunmap_local(c);
		KEXPECT_TRUE(t, zero);
		__free_pages(q, 0);
	}
}

void tc_partial_frees(ktest *t)
{
	// A non-compound order-2 block whose first page is still held loses
	// pages 1-3 at once.
	page *p = alloc_pages(GFP_KERNEL | quiet, 2);
	KASSERT_TRUE(t, p != nullptr);
	get_page(p);
	__free_pages(p, 2);
	drain_all_pages(nullptr);
	KEXPECT_EQ(t, page_ref_count(p), 1);
	KEXPECT_FALSE(t, is_free_buddy_page(p));
	for (int i = 1; i < 4; i++)
		KEXPECT_TRUE(t, is_free_buddy_page(p + i));
	__free_pages(p, 0);

	// 12 KiB exact: order 2 with the fourth page freed at once.
	void *v = alloc_pages_exact(3 * PAGE_SIZE, GFP_KERNEL | quiet);
	KASSERT_TRUE(t, v != nullptr);
	page *q = virt_to_page(v);
	drain_all_pages(nullptr);
	KEXPECT_TRUE(t, is_free_buddy_page(q + 3));
	for (int i = 0; i < 3; i++)
		KEXPECT_EQ(t, page_ref_count(q + i), 1);
	free_pages_exact(v, 3 * PAGE_SIZE);
	drain_all_pages(nullptr);
	for (int i = 0; i < 4; i++)
		KEXPECT_TRUE(t, is_free_buddy_page(q + i));
}

void tc_page_fragments(ktest *t)
{
	page_frag_cache nc = {};
	void *a = page_frag_alloc_align(&nc, 5000, GFP_KERNEL | quiet, ~0u);
	KASSERT_TRUE(t, a != nullptr);
	KEXPECT_EQ(t, nc.size, 32768);
	void *b = page_frag_alloc_align(&nc, 100, GFP_KERNEL | quiet, ~63u);
	KASSERT_TRUE(t, b != nullptr);
	KEXPECT_EQ(t, (unsigned long)b & 63, 0);
	KEXPECT_TRUE(t, (char *)b + 100 <= (char *)a);
	page_frag_free(a);
	page_frag_free(b);
	__page_frag_cache_drain(virt_to_page(nc.va), nc.pagecnt_bias);
}

void tc_bulk(ktest *t)
{
	page *array[8] = {};
	KEXPECT_EQ(t, __alloc_pages_bulk(GFP_KERNEL, 0, nullptr, 8, nullptr, array), 8);
	for (page *p : array)
		KEXPECT_TRUE(t, p != nullptr);
	// A full array is left alone.
	KEXPECT_EQ(t, __alloc_pages_bulk(GFP_KERNEL, 0, nullptr, 8, nullptr, array), 8);
	for (page *p : array)
		__free_pages(p, 0);
}

} // namespace

KTEST_SUITE(page_alloc, KTEST_CASE(tc_every_order_and_type), KTEST_CASE(tc_random_fill_to_watermarks),
	    KTEST_CASE(tc_failure_is_clean), KTEST_CASE(tc_pcp_hot_path_takes_no_zone_lock),
	    KTEST_CASE(tc_pcp_batch_and_high), KTEST_CASE(tc_pcp_give_back),
	    KTEST_CASE(tc_pcp_disable_and_fraction), KTEST_CASE(tc_merging_and_split),
	    KTEST_CASE(tc_fallback_takes_smallest_for_movable),
	    KTEST_CASE(tc_fallback_claims_block_by_majority),
	    KTEST_CASE(tc_fallback_of_whole_block_retypes_it),
	    KTEST_CASE(tc_move_freepages_block_reaches_last_page), KTEST_CASE(tc_highatomic_reserve),
	    KTEST_CASE(tc_alloc_flags), KTEST_CASE(tc_watermark_test),
	    KTEST_CASE(tc_zeroed_whatever_the_flags), KTEST_CASE(tc_partial_frees),
	    KTEST_CASE(tc_page_fragments), KTEST_CASE(tc_bulk));
