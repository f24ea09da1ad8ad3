// The system memory report printed on allocation failures, and the dump of
// one page record.
//
// stand-in(mm): the swap-cache report and the per-node LRU numbers of the page
// cache, which arrive with those subsystems (their counters read 0 until then),
// and the mapping description of page dumps.
#include "internal.h"
#include <omvek/string_helpers.h>

#define K(x) ((x) << (PAGE_SHIFT - 10))

static unsigned long zone_free_pcp(zone *z)
{
	unsigned long free_pcp = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu)
		free_pcp += zone_pcp(z, cpu)->count;
	return free_pcp;
}

static void show_migration_types(unsigned char type)
{
	static const char types[MIGRATE_TYPES] = {'U', 'M', 'E', 'H'};
	char tmp[MIGRATE_TYPES + 1];
	char *p = tmp;
	for (int i = 0; i < MIGRATE_TYPES; i++)
		if (type & (1 << i))
			*p++ = types[i];
	*p = '\0';
	printk(KERN_CONT "(%s) ", tmp);
}

void __show_mem(unsigned int filter, nodemask_t *nodemask, int max_zone_idx)
{
	pglist_data *pgdat = NODE_DATA(0);
	unsigned long free_pcp = 0;

	printk("Mem-Info:\n");
	for (int i = 0; i <= max_zone_idx && i < MAX_NR_ZONES; i++) {
		zone *z = &pgdat->node_zones[i];
		if (populated_zone(z))
			free_pcp += zone_free_pcp(z);
	}

	printk("active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n"
	       " active_file:%lu inactive_file:%lu isolated_file:%lu\n"
	       " unevictable:%lu dirty:%lu writeback:%lu\n"
	       " slab_reclaimable:%lu slab_unreclaimable:%lu\n"
	       " mapped:%lu shmem:%lu pagetables:%lu\n"
	       " sec_pagetables:%lu bounce:%lu\n"
	       " kernel_misc_reclaimable:%lu\n"
	       " free:%lu free_pcp:%lu free_cma:%lu\n",
	       global_node_page_state(NR_ACTIVE_ANON), global_node_page_state(NR_INACTIVE_ANON),
	       global_node_page_state(NR_ISOLATED_ANON), global_node_page_state(NR_ACTIVE_FILE),
	       global_node_page_state(NR_INACTIVE_FILE), global_node_page_state(NR_ISOLATED_FILE),
	       global_node_page_state(NR_UNEVICTABLE), global_node_page_state(NR_FILE_DIRTY),
	       global_node_page_state(NR_WRITEBACK),
	       global_node_page_state(NR_SLAB_RECLAIMABLE_B),
	       global_node_page_state(NR_SLAB_UNRECLAIMABLE_B), global_node_page_state(NR_FILE_MAPPED),
	       global_node_page_state(NR_SHMEM), global_node_page_state(NR_PAGETABLE),
	       global_node_page_state(NR_SECONDARY_PAGETABLE), global_zone_page_state(NR_BOUNCE),
	       global_node_page_state(NR_KERNEL_MISC_RECLAIMABLE),
	       global_zone_page_state(NR_FREE_PAGES), free_pcp, global_zone_page_state(NR_FREE_CMA_PAGES));

	bool any_managed = false;
	for (int i = 0; i <= max_zone_idx && i < MAX_NR_ZONES; i++)
		if (managed_zone(&pgdat->node_zones[i]))
			any_managed = true;
	if (any_managed)
		printk("Node %d active_anon:%lukB inactive_anon:%lukB active_file:%lukB inactive_file:%lukB unevictable:%lukB isolated(anon):%lukB isolated(file):%lukB mapped:%lukB dirty:%lukB writeback:%lukB shmem:%lukB writeback_tmp:%lukB kernel_stack:%lukB pagetables:%lukB sec_pagetables:%lukB all_unreclaimable? %s\n",
		       pgdat->node_id, K(node_page_state(pgdat, NR_ACTIVE_ANON)),
		       K(node_page_state(pgdat, NR_INACTIVE_ANON)), K(node_page_state(pgdat, NR_ACTIVE_FILE)),
		       K(node_page_state(pgdat, NR_INACTIVE_FILE)), K(node_page_state(pgdat, NR_UNEVICTABLE)),
		       K(node_page_state(pgdat, NR_ISOLATED_ANON)), K(node_page_state(pgdat, NR_ISOLATED_FILE)),
		       K(node_page_state(pgdat, NR_FILE_MAPPED)), K(node_page_state(pgdat, NR_FILE_DIRTY)),
		       K(node_page_state(pgdat, NR_WRITEBACK)), K(node_page_state(pgdat, NR_SHMEM)),
		       K(node_page_state(pgdat, NR_WRITEBACK_TEMP)),
		       node_page_state(pgdat, NR_KERNEL_STACK_KB), K(node_page_state(pgdat, NR_PAGETABLE)),
		       K(node_page_state(pgdat, NR_SECONDARY_PAGETABLE)),
		       pgdat->kswapd_failures >= MAX_RECLAIM_RETRIES ? "yes" : "no");

	for (int i = 0; i <= max_zone_idx && i < MAX_NR_ZONES; i++) {
		zone *z = &pgdat->node_zones[i];
		if (!populated_zone(z))
			continue;
		free_pcp = zone_free_pcp(z);
		printk(KERN_CONT
		       "%s free:%lukB boost:%lukB min:%lukB low:%lukB high:%lukB reserved_highatomic:%luKB active_anon:%lukB inactive_anon:%lukB active_file:%lukB inactive_file:%lukB unevictable:%lukB writepending:%lukB present:%lukB managed:%lukB mlocked:%lukB bounce:%lukB free_pcp:%lukB local_pcp:%ukB free_cma:%lukB\n",
		       z->name, K(zone_page_state(z, NR_FREE_PAGES)), K(z->watermark_boost),
		       K(min_wmark_pages(z)), K(low_wmark_pages(z)), K(high_wmark_pages(z)),
		       K(z->nr_reserved_highatomic), K(zone_page_state(z, NR_ZONE_ACTIVE_ANON)),
		       K(zone_page_state(z, NR_ZONE_INACTIVE_ANON)), K(zone_page_state(z, NR_ZONE_ACTIVE_FILE)),
		       K(zone_page_state(z, NR_ZONE_INACTIVE_FILE)), K(zone_page_state(z, NR_ZONE_UNEVICTABLE)),
		       K(zone_page_state(z, NR_ZONE_WRITE_PENDING)), K(z->present_pages),
		       K(zone_managed_pages(z)), K(zone_page_state(z, NR_MLOCK)),
		       K(zone_page_state(z, NR_BOUNCE)), K(free_pcp),
		       K((unsigned int)zone_pcp(z, smp_processor_id())->count),
		       K(zone_page_state(z, NR_FREE_CMA_PAGES)));
		printk("lowmem_reserve[]:");
		for (int j = 0; j < MAX_NR_ZONES; j++)
			printk(KERN_CONT " %ld", z->lowmem_reserve[j]);
		printk(KERN_CONT "\n");
	}

	for (int i = 0; i <= max_zone_idx && i < MAX_NR_ZONES; i++) {
		zone *z = &pgdat->node_zones[i];
		unsigned long nr[NR_PAGE_ORDERS], total = 0;
		unsigned char types[NR_PAGE_ORDERS];
		if (!populated_zone(z))
			continue;
		printk(KERN_CONT "%s: ", z->name);
		unsigned long flags = _raw_spin_lock_irqsave(&z->lock);
		for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
			free_area *area = &z->free_area[order];
			nr[order] = area->nr_free;
			total += nr[order] << order;
			types[order] = 0;
			for (int type = 0; type < MIGRATE_TYPES; type++)
				if (!list_empty(&area->free_list[type]))
					types[order] |= 1 << type;
		}
		_raw_spin_unlock_irqrestore(&z->lock, flags);
		for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
			printk(KERN_CONT "%lu*%lukB ", nr[order], K(1ul) << order);
			if (nr[order])
				show_migration_types(types[order]);
		}
		printk(KERN_CONT "= %lukB\n", K(total));
	}

	printk("%ld total pagecache pages\n", (long)global_node_page_state(NR_FILE_PAGES));

	unsigned long total = 0, reserved = 0, highmem = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		zone *z = &pgdat->node_zones[i];
		if (!populated_zone(z))
			continue;
		total += z->present_pages;
		reserved += z->present_pages - zone_managed_pages(z);
		if (is_highmem_idx(i))
			highmem += z->present_pages;
	}
	printk("%lu pages RAM\n", total);
	printk("%lu pages HighMem/MovableOnly\n", highmem);
	printk("%lu pages reserved\n", reserved);
}

// stand-in(fs): the mapping description (inode and dentry) of the file code;
// anonymous pages are named, other mappings only by address.
void dump_page(const page *p, const char *reason)
{
	if (p->flags == ~0ul) {
		pr_warn("page:%p is uninitialized and poisoned", p);
	} else {
		const page *head = compound_head(p);
		bool compound = PageCompound(p);
		// A head link pointing far away is corrupt: treat the page as
		// its own head.
		if (p < head || (p - head) >= (long)MAX_ORDER_NR_PAGES) {
			head = p;
			compound = false;
		}
		void *mapping = (void *)((unsigned long)p->mapping & ~(unsigned long)PAGE_MAPPING_FLAGS);
		if ((unsigned long)p->mapping & PAGE_MAPPING_ANON)
			mapping = nullptr;
		int mapcount = 0;
		if (!PageSlab(head)) {
			mapcount = max(atomic_read(&p->_mapcount) + 1, 0);
			if (compound)
				mapcount += atomic_read(&head[1]._mapcount) + 1;
		}
		pr_warn("page:%p refcount:%d mapcount:%d mapping:%p index:%#lx pfn:%#lx\n", p,
			page_ref_count(head), mapcount, mapping, p->index, page_to_pfn(p));
		if (compound)
			pr_warn("head:%p order:%u entire_mapcount:%d nr_pages_mapped:%d pincount:%d\n", head,
				PageHead(head) ? (unsigned int)(head[1].flags & 0xff) : 0u,
				atomic_read(&head[1]._mapcount) + 1,
				(int)(*(unsigned long *)&head[1].mapping & 0x7fffff),
				atomic_read(&head[1]._refcount));
		if (p->memcg_data)
			pr_warn("memcg:%lx\n", p->memcg_data);
		const char *type = ((unsigned long)p->mapping & PAGE_MAPPING_ANON) ? "anon " : "";
		unsigned long hflags = head->flags;
		pr_warn("%sflags: %pGp%s\n", type, &hflags, "");
		unsigned int page_type = atomic_read(&head->_mapcount);
		pr_warn("page_type: %pGt\n", &page_type);
		print_hex_dump(KERN_WARNING, "raw: ", 0 /* no address prefix */, 32, 4, p, sizeof(page), false);
		if (head != p)
			print_hex_dump(KERN_WARNING, "head: ", 0 /* no address prefix */, 32, 4, head, sizeof(page),
				       false);
	}
	if (reason)
		pr_warn("page dumped because: %s\n", reason);
}
