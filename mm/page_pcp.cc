// Per-CPU page lists: each zone keeps, per processor, a small cache of free
// blocks of orders 0-3 in front of the buddy lists, so that most small
// allocations and frees touch neither the zone lock nor the buddy lists.
//
// The record lock is taken by trylock in the allocation and free paths
// (interrupts stay enabled; an interrupt that finds it held goes to the
// buddy lists under the zone lock) and by plain lock in drains. Drains of a
// record take its lock, then the zone lock.
#include "internal.h"
#include <omvek/mutex.h>
#include <omvek/kstrtox.h>
#include <omvek/string.h>
#include <omvek/string_helpers.h>
#include <omvek/sprintf.h>

// The records every zone points at before real ones exist, and again after
// they are released: high 0 and batch 1, i.e. no caching.
DEFINE_PER_CPU(per_cpu_pages, boot_pageset);
DEFINE_PER_CPU(per_cpu_zonestat, boot_zonestats);
DEFINE_PER_CPU(per_cpu_nodestat, boot_nodestats);

int percpu_pagelist_high_fraction;

// Serialises every recomputation of high and batch, and the disable/enable
// pair.
static DEFINE_MUTEX(pcp_batch_high_lock);
// Serialises drains; the CPUs found with cached pages are kept between
// calls.
static DEFINE_MUTEX(pcpu_drain_mutex);
static unsigned long cpus_with_pcps;

static inline per_cpu_pages *pcp_spin_trylock(zone *z)
{
	per_cpu_pages *pcp = zone_pcp(z, smp_processor_id());
	if (!_raw_spin_trylock(&pcp->lock))
		return nullptr;
	return pcp;
}

static inline void pcp_spin_unlock(per_cpu_pages *pcp)
{
	_raw_spin_unlock(&pcp->lock);
}

void per_cpu_pages_init(per_cpu_pages *pcp, per_cpu_zonestat *pzstats)
{
	memset(pcp, 0, sizeof(*pcp));
	memset(pzstats, 0, sizeof(*pzstats));
	spin_lock_init(&pcp->lock);
	for (int pindex = 0; pindex < NR_PCP_LISTS; pindex++)
		INIT_LIST_HEAD(&pcp->lists[pindex]);
	pcp->high = 0;
	pcp->batch = 1;
}

// Gives count pages back to the buddy lists, oldest first, visiting the
// lists round-robin from pindex. Record lock held.
void free_pcppages_bulk(zone *z, int count, per_cpu_pages *pcp, int pindex)
{
	count = min(pcp->count, count);
	if (count <= 0)
		return;
	// The requested list is visited first.
	pindex = pindex - 1;
	unsigned long flags = _raw_spin_lock_irqsave(&z->lock);
	while (count > 0) {
		list_head *list;
		do {
			if (++pindex > NR_PCP_LISTS - 1)
				pindex = 0;
			list = &pcp->lists[pindex];
		} while (list_empty(list));

		int order = pindex_to_order(pindex);
		int nr_pages = 1 << order;
		do {
			page *p = list_last_entry(list, page, pcp_list);
			int mt = get_pcppage_migratetype(p);
			list_del(&p->pcp_list);
			count -= nr_pages;
			pcp->count -= nr_pages;
			__free_one_page(p, page_to_pfn(p), z, order, mt, FPI_NONE);
		} while (count > 0 && !list_empty(list));
	}
	_raw_spin_unlock_irqrestore(&z->lock, flags);
}

// Takes up to count blocks for a per-CPU list, as buddy allocations of the
// type (fallback included); the list keeps the order they came in.
int rmqueue_bulk(zone *z, unsigned int order, unsigned long count, list_head *list,
		 int migratetype, unsigned int alloc_flags)
{
	unsigned long i;
	unsigned long flags = _raw_spin_lock_irqsave(&z->lock);
	for (i = 0; i < count; ++i) {
		page *p = __rmqueue(z, order, migratetype, alloc_flags);
		if (unlikely(!p))
			break;
		list_add_tail(&p->pcp_list, list);
	}
	__mod_zone_page_state(z, NR_FREE_PAGES, -(long)(i << order));
	_raw_spin_unlock_irqrestore(&z->lock, flags);
	return i;
}

// The hottest block of the list, refilling it when empty. Record lock held.
page *__rmqueue_pcplist(zone *z, unsigned int order, int migratetype, unsigned int alloc_flags,
			per_cpu_pages *pcp, list_head *list)
{
	page *p;
	do {
		if (list_empty(list)) {
			int batch = READ_ONCE(pcp->batch);
			// Larger blocks are refilled in proportion.
			if (batch > 1)
				batch = max(batch >> order, 2);
			int alloced = rmqueue_bulk(z, order, batch, list, migratetype, alloc_flags);
			pcp->count += alloced << order;
			if (unlikely(list_empty(list)))
				return nullptr;
		}
		p = list_first_entry(list, page, pcp_list);
		list_del(&p->pcp_list);
		pcp->count -= 1 << order;
	} while (check_new_pages(p, order));
	return p;
}

page *rmqueue_pcplist(zone *preferred_zone, zone *z, unsigned int order, int migratetype,
		      unsigned int alloc_flags)
{
	per_cpu_pages *pcp = pcp_spin_trylock(z);
	if (!pcp)
		return nullptr;
	// An allocation ends a run of frees: give back less next time.
	pcp->free_factor >>= 1;
	list_head *list = &pcp->lists[order_to_pindex(migratetype, order)];
	page *p = __rmqueue_pcplist(z, order, migratetype, alloc_flags, pcp, list);
	pcp_spin_unlock(pcp);
	if (p)
		__count_zid_vm_events_pgalloc(page_zonenum(p), 1 << order);
	return p;
}

// Give-back amount: grows geometrically while the CPU only frees.
static int nr_pcp_free(per_cpu_pages *pcp, int high, bool free_high)
{
	int batch = READ_ONCE(pcp->batch);
	if (unlikely(free_high))
		return pcp->count;
	if (unlikely(high < batch))
		return 1;
	int min_nr_free = batch;
	int max_nr_free = high - batch;
	batch <<= pcp->free_factor;
	if (batch < max_nr_free && pcp->free_factor < 5)
		pcp->free_factor++;
	return clamp(batch, min_nr_free, max_nr_free);
}

static int nr_pcp_high(per_cpu_pages *pcp, zone *z, bool free_high)
{
	int high = READ_ONCE(pcp->high);
	if (unlikely(!high || free_high))
		return 0;
	if (!(READ_ONCE(z->flags) & (1ul << ZONE_RECLAIM_ACTIVE)))
		return high;
	// Reclaim is running: keep the lists short.
	return min(READ_ONCE(pcp->batch) << 2, high);
}

void free_unref_page_commit(zone *z, per_cpu_pages *pcp, page *p, int migratetype,
			    unsigned int order)
{
	__count_vm_events(PGFREE, 1 << order);
	int pindex = order_to_pindex(migratetype, order);
	list_add(&p->pcp_list, &pcp->lists[pindex]);
	pcp->count += 1 << order;

	// A CPU that keeps freeing high orders empties its whole record.
	bool free_high = pcp->free_factor && order && order <= PAGE_ALLOC_COSTLY_ORDER;
	int high = nr_pcp_high(pcp, z, free_high);
	if (pcp->count >= high)
		free_pcppages_bulk(z, nr_pcp_free(pcp, high, free_high), pcp, pindex);
}

static void free_one_page(zone *z, page *p, unsigned long pfn, unsigned int order, int migratetype)
{
	unsigned long flags = _raw_spin_lock_irqsave(&z->lock);
	__free_one_page(p, pfn, z, order, migratetype, FPI_NONE);
	_raw_spin_unlock_irqrestore(&z->lock, flags);
}

static bool free_unref_page_prepare(page *p, unsigned long pfn, unsigned int order)
{
	if (!free_pages_prepare(p, order, FPI_NONE))
		return false;
	set_pcppage_migratetype(p, get_pfnblock_migratetype(p, pfn));
	return true;
}

// Frees a block of order 0-3 through the current CPU's list.
void free_unref_page(page *p, unsigned int order)
{
	unsigned long pfn = page_to_pfn(p);
	if (!free_unref_page_prepare(p, pfn, order))
		return;

	// High-atomic blocks ride on the movable list; the index word keeps
	// their real type for the buddy free.
	int migratetype = get_pcppage_migratetype(p);
	int pcpmigratetype = migratetype;
	if (unlikely(migratetype >= MIGRATE_PCPTYPES))
		pcpmigratetype = MIGRATE_MOVABLE;

	zone *z = page_zone(p);
	per_cpu_pages *pcp = pcp_spin_trylock(z);
	if (pcp) {
		free_unref_page_commit(z, pcp, p, pcpmigratetype, order);
		pcp_spin_unlock(pcp);
	} else {
		free_one_page(z, p, pfn, order, migratetype);
	}
}

// Frees a list of single pages; the record lock is dropped and retaken
// every 32 pages so that interrupts are not held off for long.
void free_unref_page_list(list_head *list)
{
	page *p, *next;
	per_cpu_pages *pcp = nullptr;
	zone *locked_zone = nullptr;
	int batch_count = 0;

	list_for_each_entry_safe(p, next, list, lru) {
		unsigned long pfn = page_to_pfn(p);
		if (!free_unref_page_prepare(p, pfn, 0))
			list_del(&p->lru);
	}

	list_for_each_entry_safe(p, next, list, lru) {
		zone *z = page_zone(p);
		list_del(&p->lru);
		int migratetype = get_pcppage_migratetype(p);

		if (z != locked_zone || batch_count == 32) {
			if (pcp)
				pcp_spin_unlock(pcp);
			batch_count = 0;
			pcp = pcp_spin_trylock(z);
			if (unlikely(!pcp)) {
				free_one_page(z, p, page_to_pfn(p), 0, migratetype);
				locked_zone = nullptr;
				continue;
			}
			locked_zone = z;
		}
		if (unlikely(migratetype >= MIGRATE_PCPTYPES))
			migratetype = MIGRATE_MOVABLE;
		free_unref_page_commit(z, pcp, p, migratetype, 0);
		batch_count++;
	}
	if (pcp)
		pcp_spin_unlock(pcp);
}

// ---- drains ----

void drain_pages_zone(unsigned int cpu, zone *z)
{
	per_cpu_pages *pcp = zone_pcp(z, cpu);
	int count;
	do {
		_raw_spin_lock(&pcp->lock);
		count = pcp->count;
		if (count) {
			int to_drain = min(count, pcp->batch << 5);
			free_pcppages_bulk(z, to_drain, pcp, 0);
			count -= to_drain;
		}
		_raw_spin_unlock(&pcp->lock);
	} while (count);
}

static void drain_pages(unsigned int cpu)
{
	zone *z;
	for_each_populated_zone(z)
		drain_pages_zone(cpu, z);
}

void drain_local_pages(zone *z)
{
	unsigned int cpu = smp_processor_id();
	if (z)
		drain_pages_zone(cpu, z);
	else
		drain_pages(cpu);
}

// Drains the lists of every online CPU that holds pages (all of them when
// forced). Only one drain runs at a time; one without a zone is dropped
// while another runs.
void __drain_all_pages(zone *z, bool force_all_cpus)
{
	unsigned int cpu;

	if (!mutex_trylock(&pcpu_drain_mutex)) {
		if (!z)
			return;
		mutex_lock(&pcpu_drain_mutex);
	}
	for_each_online_cpu(cpu) {
		bool has_pcps = false;
		zone *zn;
		if (force_all_cpus) {
			has_pcps = true;
		} else if (z) {
			if (zone_pcp(z, cpu)->count)
				has_pcps = true;
		} else {
			for_each_populated_zone(zn) {
				if (zone_pcp(zn, cpu)->count) {
					has_pcps = true;
					break;
				}
			}
		}
		if (has_pcps)
			cpus_with_pcps |= 1ul << cpu;
		else
			cpus_with_pcps &= ~(1ul << cpu);
	}
	// Remote records are drained under their own locks from here; no
	// cross-CPU call is needed.
	for_each_cpu_in_bits(cpu, cpus_with_pcps) {
		if (z)
			drain_pages_zone(cpu, z);
		else
			drain_pages(cpu);
	}
	mutex_unlock(&pcpu_drain_mutex);
}

void drain_all_pages(zone *z)
{
	__drain_all_pages(z, false);
}

// ---- batch and high ----

int zone_batchsize(zone *z)
{
	unsigned long managed = zone_managed_pages(z);
	int batch = 1;
	if (managed >= 4096) {
		batch = min(managed >> 10, 256ul) / 4;
		batch = batch + batch / 2;
	}
	batch = (int)rounddown_pow_of_two(batch) - 1;
	return max(batch, 1);
}

int zone_highsize(zone *z, int batch, int cpu_online)
{
	unsigned long total_pages;
	if (!percpu_pagelist_high_fraction)
		total_pages = low_wmark_pages(z);
	else
		total_pages = zone_managed_pages(z) / percpu_pagelist_high_fraction;

	// Split over the node's CPUs, counting one that is coming online.
	int nr_split_cpus = num_online_cpus() + cpu_online;
	if (!nr_split_cpus)
		nr_split_cpus = num_online_cpus();
	int high = total_pages / nr_split_cpus;
	return max(high, batch << 2);
}

// Batch before high, with plain stores: readers read each once.
void __zone_set_pageset_high_and_batch(zone *z, unsigned long high, unsigned long batch)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		per_cpu_pages *pcp = zone_pcp(z, cpu);
		WRITE_ONCE(pcp->batch, (int)batch);
		WRITE_ONCE(pcp->high, (int)high);
	}
}

// Caller holds pcp_batch_high_lock.
void zone_set_pageset_high_and_batch(zone *z, int cpu_online)
{
	lockdep_assert_held(&pcp_batch_high_lock);
	int new_batch = max(1, zone_batchsize(z));
	int new_high = zone_highsize(z, new_batch, cpu_online);
	if (z->pageset_high == new_high && z->pageset_batch == new_batch)
		return;
	z->pageset_high = new_high;
	z->pageset_batch = new_batch;
	__zone_set_pageset_high_and_batch(z, new_high, new_batch);
}

// stand-in(mm): the per-CPU allocator. Until it exists a zone's records for
// every CPU come from one zeroed page.
void setup_zone_pageset(zone *z)
{
	static_assert(NR_CPUS * (sizeof(per_cpu_pages) + sizeof(per_cpu_zonestat)) <= PAGE_SIZE);
	void *mem = (void *)get_zeroed_page(GFP_KERNEL);
	if (!mem)
		panic("%s: Failed to allocate per-CPU page lists for zone %s\n", __func__, z->name);
	per_cpu_pages *pcps = (per_cpu_pages *)mem;
	per_cpu_zonestat *stats = (per_cpu_zonestat *)(pcps + NR_CPUS);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		per_cpu_pages_init(&pcps[cpu], &stats[cpu]);
	z->per_cpu_pageset = pcps;
	z->per_cpu_zonestats = stats;
	zone_set_pageset_high_and_batch(z, 0);
}

// Gives every populated zone its real per-CPU records once start-up can
// allocate them, and the node its per-CPU statistics.
void setup_per_cpu_pageset(void)
{
	zone *z;
	{
		mutex_guard g(&pcp_batch_high_lock);
		for_each_populated_zone(z)
			setup_zone_pageset(z);
	}
	pglist_data *pgdat = NODE_DATA(0);
	per_cpu_nodestat *ns = (per_cpu_nodestat *)get_zeroed_page(GFP_KERNEL);
	if (!ns)
		panic("%s: Failed to allocate per-CPU node statistics\n", __func__);
	pgdat->per_cpu_nodestats = ns;
	refresh_zone_stat_thresholds();
}

// A zone starts with the boot records.
void zone_pcp_init(zone *z)
{
	z->per_cpu_pageset = &boot_pageset[0];
	z->per_cpu_zonestats = &boot_zonestats[0];
	z->pageset_high = 0;
	z->pageset_batch = 1;
}

// Turns caching off for the zone and empties every CPU's list; the batch
// and high lock stays held until zone_pcp_enable.
void zone_pcp_disable(zone *z)
{
	mutex_lock(&pcp_batch_high_lock);
	__zone_set_pageset_high_and_batch(z, 0, 1);
	__drain_all_pages(z, true);
}

void zone_pcp_enable(zone *z)
{
	__zone_set_pageset_high_and_batch(z, z->pageset_high, z->pageset_batch);
	mutex_unlock(&pcp_batch_high_lock);
}

// Releases the zone's per-CPU records after folding their statistics, and
// points the zone back at the boot records.
void zone_pcp_reset(zone *z)
{
	if (z->per_cpu_pageset == &boot_pageset[0])
		return;
	unsigned int cpu;
	for_each_online_cpu(cpu)
		drain_zonestat(z, zone_pzstats(z, cpu));
	void *mem = z->per_cpu_pageset;
	z->per_cpu_pageset = &boot_pageset[0];
	z->per_cpu_zonestats = &boot_zonestats[0];
	free_page((unsigned long)mem);
}

// ---- hot-plug ----

int page_alloc_cpu_online(unsigned int cpu)
{
	zone *z;
	mutex_guard g(&pcp_batch_high_lock);
	for_each_populated_zone(z)
		zone_set_pageset_high_and_batch(z, 1);
	return 0;
}

// stand-in(mm): draining the dead CPU's LRU and mlock caches, which arrive with
// the LRU code.
int page_alloc_cpu_dead(unsigned int cpu)
{
	zone *z;
	drain_pages(cpu);
	vm_events_fold_cpu(cpu);
	cpu_vm_stats_fold(cpu);
	mutex_guard g(&pcp_batch_high_lock);
	for_each_populated_zone(z)
		zone_set_pageset_high_and_batch(z, 0);
	return 0;
}

// stand-in(kernel): the CPU hot-plug state machine. The state
// "mm/page_alloc:pcp" is registered with these callbacks once it exists;
// until then no CPU comes or goes.
void page_alloc_init_cpuhp(void) {}

// "percpu_pagelist_high_fraction": 0 (high follows the low watermark) or at
// least 8 (high is managed / value). Values 1-7 are refused.
int percpu_pagelist_high_fraction_sysctl_handler(int write, char *buffer, size_t *lenp)
{
	if (!write) {
		*lenp = scnprintf(buffer, *lenp, "%d\n", READ_ONCE(percpu_pagelist_high_fraction));
		return 0;
	}
	mutex_guard g(&pcp_batch_high_lock);
	int old_percpu_pagelist_high_fraction = percpu_pagelist_high_fraction;
	int val;
	int ret = kstrtoint(strim(buffer), 10, &val);
	if (ret)
		return ret;
	if (val < 0)
		return -EINVAL;
	if (val && val < 8)
		return -EINVAL;
	if (val == old_percpu_pagelist_high_fraction)
		return 0;
	percpu_pagelist_high_fraction = val;
	zone *z;
	for_each_populated_zone(z)
		zone_set_pageset_high_and_batch(z, 0);
	return 0;
}

// For the watermark code, which recomputes the lists under the same lock.
void pcp_update_all_zones(void)
{
	zone *z;
	mutex_guard g(&pcp_batch_high_lock);
	for_each_populated_zone(z)
		zone_set_pageset_high_and_batch(z, 0);
}
