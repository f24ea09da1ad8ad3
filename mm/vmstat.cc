// Zone, node and event statistics and the text of /proc/vmstat,
// /proc/zoneinfo, /proc/buddyinfo, /proc/pagetypeinfo and the extfrag
// files.
//
// Updates go to signed 8-bit per-CPU differentials that are folded into the
// atomic zone, node and global totals when they pass the CPU's threshold.
#include "internal.h"
#include <omvek/seq_file.h>
#include <omvek/proc_fs.h>
#include <omvek/irqflags.h>
#include <omvek/init.h>
#include <omvek/string.h>
#include <omvek/seq_buf.h>
#include <omvek/sched.h>
#include <omvek/reclaim.h>
#include <omvek/workqueue.h>
#include <omvek/cpu.h>
#include <omvek/cpuhotplug.h>
#include <omvek/timer.h>

atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
DEFINE_PER_CPU(vm_event_state, vm_event_states);
int sysctl_stat_interval = HZ;

// One name per counter, in the order of the enums they come from.
const char *const vmstat_text[NR_VMSTAT_ITEMS] = {
#define VMSTAT_NAME(id, name) name,
	ZONE_STAT_ITEMS(VMSTAT_NAME)
	NODE_STAT_ITEMS(VMSTAT_NAME)
	VM_WRITEBACK_STAT_ITEMS(VMSTAT_NAME)
	VM_EVENT_ITEMS(VMSTAT_NAME)
#undef VMSTAT_NAME
};

static inline void atomic_long_add_l(long i, atomic_long_t *v)
{
	__atomic_fetch_add(&v->counter, i, __ATOMIC_RELAXED);
}

static inline per_cpu_nodestat *node_pcp(pglist_data *pgdat, unsigned int cpu)
{
	if (!pgdat->per_cpu_nodestats)
		return &boot_nodestats[cpu];
	return &pgdat->per_cpu_nodestats[cpu];
}

static inline bool vmstat_item_in_bytes(int idx)
{
	return idx == NR_SLAB_RECLAIMABLE_B || idx == NR_SLAB_UNRECLAIMABLE_B;
}

// The zone and the node counters differ only in where this CPU's
// differential and threshold live, where the totals go and how a delta is
// counted; the update paths below are written once over these overloads.
struct stat_slot {
	s8 *diff;
	s8 *threshold;
};

static inline stat_slot cpu_stat_slot(zone *z, enum zone_stat_item item)
{
	per_cpu_zonestat *pcp = zone_pzstats(z, smp_processor_id());
	return {pcp->vm_stat_diff + item, &pcp->stat_threshold};
}

static inline stat_slot cpu_stat_slot(pglist_data *pgdat, enum node_stat_item item)
{
	per_cpu_nodestat *pcp = node_pcp(pgdat, smp_processor_id());
	return {pcp->vm_node_stat_diff + item, &pcp->stat_threshold};
}

static inline void state_add(long x, zone *z, enum zone_stat_item item)
{
	atomic_long_add_l(x, &z->vm_stat[item]);
	atomic_long_add_l(x, &vm_zone_stat[item]);
}

static inline void state_add(long x, pglist_data *pgdat, enum node_stat_item item)
{
	atomic_long_add_l(x, &pgdat->vm_stat[item]);
	atomic_long_add_l(x, &vm_node_stat[item]);
}

static inline long stat_delta(enum zone_stat_item, long delta) { return delta; }

// Node deltas are ints; the byte-counted items are kept in pages.
static inline long stat_delta(enum node_stat_item item, long delta)
{
	int d = (int)delta;
	if (vmstat_item_in_bytes(item))
		d >>= PAGE_SHIFT;
	return d;
}

// ---- updates (callers keep interrupts away) ----

template <typename Owner, typename Item>
static inline void mod_state_irqs_off(Owner *o, Item item, long delta)
{
	stat_slot s = cpu_stat_slot(o, item);
	long x = stat_delta(item, delta) + *s.diff;
	long t = READ_ONCE(*s.threshold);
	if (unlikely(x > t || x < -t)) {
		state_add(x, o, item);
		x = 0;
	}
	WRITE_ONCE(*s.diff, (s8)x);
}

// A step of one (dir 1 or -1) that passes the threshold oversteps by half
// of it, so that a run of steps in one direction folds less often.
template <int dir, typename Owner, typename Item>
static inline void step_state_irqs_off(Owner *o, Item item)
{
	stat_slot s = cpu_stat_slot(o, item);
	s8 v = *s.diff + dir;
	s8 t = READ_ONCE(*s.threshold);
	if (unlikely(dir > 0 ? v > t : v < -t)) {
		s8 overstep = t >> 1;
		state_add(v + dir * overstep, o, item);
		v = -dir * overstep;
	}
	WRITE_ONCE(*s.diff, v);
}

void __mod_zone_page_state(zone *z, enum zone_stat_item item, long delta)
{
	mod_state_irqs_off(z, item, delta);
}

void __mod_node_page_state(pglist_data *pgdat, enum node_stat_item item, int delta)
{
	mod_state_irqs_off(pgdat, item, delta);
}

void __inc_zone_state(zone *z, enum zone_stat_item item) { step_state_irqs_off<1>(z, item); }
void __inc_node_state(pglist_data *pgdat, enum node_stat_item item) { step_state_irqs_off<1>(pgdat, item); }
void __dec_zone_state(zone *z, enum zone_stat_item item) { step_state_irqs_off<-1>(z, item); }
void __dec_node_state(pglist_data *pgdat, enum node_stat_item item) { step_state_irqs_off<-1>(pgdat, item); }

void __inc_zone_page_state(page *p, enum zone_stat_item item) { __inc_zone_state(page_zone(p), item); }
void __dec_zone_page_state(page *p, enum zone_stat_item item) { __dec_zone_state(page_zone(p), item); }
void __inc_node_page_state(page *p, enum node_stat_item item) { __inc_node_state(page_pgdat(p), item); }
void __dec_node_page_state(page *p, enum node_stat_item item) { __dec_node_state(page_pgdat(p), item); }

// ---- interrupt-safe updates ----
//
// The differential is replaced with a local compare-exchange that retries
// while it changed underneath (an interrupt between read and write is
// harmless); the totals are updated afterwards. overstep_mode is 0 for a
// general delta, 1 for increments and -1 for decrements.

template <typename Owner, typename Item>
static void mod_state(Owner *o, Item item, long delta, int overstep_mode)
{
	stat_slot s = cpu_stat_slot(o, item);
	long old, n, t, fold;
	delta = stat_delta(item, delta);
	do {
		fold = 0;
		t = READ_ONCE(*s.threshold);
		old = READ_ONCE(*s.diff);
		n = delta + old;
		if (n > t || n < -t) {
			int os = overstep_mode * (t >> 1);
			fold = n + os;
			n = -os;
		}
	} while (!__atomic_compare_exchange_n(s.diff, (s8 *)&old, (s8)n, false, __ATOMIC_RELAXED,
					      __ATOMIC_RELAXED));
	if (fold)
		state_add(fold, o, item);
}

void mod_zone_page_state(zone *z, enum zone_stat_item item, long delta)
{
	mod_state(z, item, delta, 0);
}
void inc_zone_page_state(page *p, enum zone_stat_item item) { mod_state(page_zone(p), item, 1, 1); }
void dec_zone_page_state(page *p, enum zone_stat_item item) { mod_state(page_zone(p), item, -1, -1); }
void mod_node_page_state(pglist_data *pgdat, enum node_stat_item item, long delta)
{
	mod_state(pgdat, item, delta, 0);
}
void inc_node_state(pglist_data *pgdat, enum node_stat_item item) { mod_state(pgdat, item, 1, 1); }
void inc_node_page_state(page *p, enum node_stat_item item) { mod_state(page_pgdat(p), item, 1, 1); }
void dec_node_page_state(page *p, enum node_stat_item item) { mod_state(page_pgdat(p), item, -1, -1); }

// ---- folding ----

int fold_diff(int *zone_diff, int *node_diff)
{
	int changes = 0;
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		if (zone_diff[i]) {
			atomic_long_add_l(zone_diff[i], &vm_zone_stat[i]);
			changes++;
		}
	for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
		if (node_diff[i]) {
			atomic_long_add_l(node_diff[i], &vm_node_stat[i]);
			changes++;
		}
	return changes;
}

// Folds the current CPU's differentials; returns how many items changed.
int refresh_cpu_vm_stats(bool do_pagesets)
{
	int global_zone_diff[NR_VM_ZONE_STAT_ITEMS] = {};
	int global_node_diff[NR_VM_NODE_STAT_ITEMS] = {};
	unsigned int cpu = smp_processor_id();
	zone *z;

	for_each_populated_zone(z) {
		per_cpu_zonestat *pzstats = zone_pzstats(z, cpu);
		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
			int v = __atomic_exchange_n(&pzstats->vm_stat_diff[i], (s8)0, __ATOMIC_RELAXED);
			if (v) {
				atomic_long_add_l(v, &z->vm_stat[i]);
				global_zone_diff[i] += v;
			}
		}
	}
	pglist_data *pgdat = NODE_DATA(0);
	per_cpu_nodestat *p = node_pcp(pgdat, cpu);
	for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
		int v = __atomic_exchange_n(&p->vm_node_stat_diff[i], (s8)0, __ATOMIC_RELAXED);
		if (v) {
			atomic_long_add_l(v, &pgdat->vm_stat[i]);
			global_node_diff[i] += v;
		}
	}
	return fold_diff(global_zone_diff, global_node_diff);
}

// Folds the differentials of a CPU that is gone.
void cpu_vm_stats_fold(int cpu)
{
	int global_zone_diff[NR_VM_ZONE_STAT_ITEMS] = {};
	int global_node_diff[NR_VM_NODE_STAT_ITEMS] = {};
	zone *z;
	for_each_populated_zone(z) {
		per_cpu_zonestat *pzstats = zone_pzstats(z, cpu);
		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
			if (pzstats->vm_stat_diff[i]) {
				int v = pzstats->vm_stat_diff[i];
				pzstats->vm_stat_diff[i] = 0;
				atomic_long_add_l(v, &z->vm_stat[i]);
				global_zone_diff[i] += v;
			}
		}
	}
	pglist_data *pgdat = NODE_DATA(0);
	per_cpu_nodestat *p = node_pcp(pgdat, cpu);
	for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
		if (p->vm_node_stat_diff[i]) {
			int v = p->vm_node_stat_diff[i];
			p->vm_node_stat_diff[i] = 0;
			atomic_long_add_l(v, &pgdat->vm_stat[i]);
			global_node_diff[i] += v;
		}
	}
	fold_diff(global_zone_diff, global_node_diff);
}

void drain_zonestat(zone *z, per_cpu_zonestat *pzstats)
{
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
		if (pzstats->vm_stat_diff[i]) {
			int v = pzstats->vm_stat_diff[i];
			pzstats->vm_stat_diff[i] = 0;
			state_add(v, z, (enum zone_stat_item)i);
		}
	}
}

void vm_events_fold_cpu(int cpu)
{
	vm_event_state *fold_state = &vm_event_states[cpu];
	for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
		count_vm_events((enum vm_event_item)i, fold_state->event[i]);
		fold_state->event[i] = 0;
	}
}

void all_vm_events(unsigned long *ret)
{
	unsigned int cpu;
	memset(ret, 0, NR_VM_EVENT_ITEMS * sizeof(unsigned long));
	for_each_online_cpu(cpu)
		for (int i = 0; i < NR_VM_EVENT_ITEMS; i++)
			ret[i] += vm_event_states[cpu].event[i];
}

bool need_update(int cpu)
{
	zone *z;
	for_each_populated_zone(z) {
		per_cpu_zonestat *pzstats = zone_pzstats(z, cpu);
		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
			if (pzstats->vm_stat_diff[i])
				return true;
	}
	per_cpu_nodestat *n = node_pcp(NODE_DATA(0), cpu);
	for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
		if (n->vm_node_stat_diff[i])
			return true;
	return false;
}

// Each CPU folds its own differentials from a deferrable work item on
// "mm_percpu_wq" for as long as it finds something to fold; a CPU that went
// quiet is woken again by the shepherd, which looks at every CPU's records
// once an interval from the system workqueue.
workqueue_struct *mm_percpu_wq;
static DEFINE_PER_CPU(delayed_work, vmstat_work);

static unsigned long vmstat_interval(void)
{
	return round_jiffies_relative((unsigned long)READ_ONCE(sysctl_stat_interval));
}

static void vmstat_update(work_struct *w)
{
	if (refresh_cpu_vm_stats(true))
		queue_delayed_work_on(smp_processor_id(), mm_percpu_wq, &per_cpu(vmstat_work, smp_processor_id()),
				      vmstat_interval());
}

// A CPU going tick-less folds now when its work item is already waiting to
// do so, so that a long sleep leaves no drift behind; the item itself is
// left alone.
void quiet_vmstat(void)
{
	if (system_state != SYSTEM_RUNNING)
		return;
	if (!delayed_work_pending(&per_cpu(vmstat_work, smp_processor_id())))
		return;
	if (!need_update(smp_processor_id()))
		return;
	refresh_cpu_vm_stats(false);
}

static void vmstat_shepherd(work_struct *w);
static delayed_work shepherd;

static void vmstat_shepherd(work_struct *)
{
	unsigned int cpu;
	cpus_read_lock();
	for_each_online_cpu(cpu) {
		delayed_work *dw = &per_cpu(vmstat_work, cpu);
		if (!delayed_work_pending(dw) && need_update((int)cpu))
			queue_delayed_work_on((int)cpu, mm_percpu_wq, dw, 0);
		cond_resched();
	}
	cpus_read_unlock();
	schedule_delayed_work(&shepherd, vmstat_interval());
}

static int vmstat_cpu_online(unsigned int)
{
	refresh_zone_stat_thresholds();
	return 0;
}

static int vmstat_cpu_down_prep(unsigned int cpu)
{
	cancel_delayed_work_sync(&per_cpu(vmstat_work, cpu));
	return 0;
}

static int vmstat_cpu_dead(unsigned int)
{
	refresh_zone_stat_thresholds();
	return 0;
}

// Start-up, once workers run: the per-CPU queue, the hot-plug states and
// the shepherd.
// A /proc file whose text one of the writers below makes in one go; the
// file's data names the writer. Text that does not fit asks the sequence
// file for a larger buffer.
static int vmstat_text_show(seq_file *m, void *)
{
	auto writer = reinterpret_cast<int (*)(seq_buf *)>(m->private_data);
	char *buf;
	size_t room = seq_get_buf(m, &buf);
	seq_buf s;
	seq_buf_init(&s, buf, (unsigned int)room);
	int ret = writer(&s);
	if (ret)
		return ret;
	seq_commit(m, seq_buf_has_overflowed(&s) ? -1 : (int)seq_buf_used(&s));
	return 0;
}

void __init init_mm_internals(void)
{
	mm_percpu_wq = alloc_workqueue("mm_percpu_wq", WQ_MEM_RECLAIM, 0);
	BUG_ON(!mm_percpu_wq);
	if (cpuhp_setup_state_nocalls(CPUHP_MM_VMSTAT_DEAD, "mm/vmstat:dead", nullptr, vmstat_cpu_dead) < 0)
		pr_err("vmstat: failed to register 'dead' hotplug state\n");
	if (cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "mm/vmstat:online", vmstat_cpu_online,
				      vmstat_cpu_down_prep) < 0)
		pr_err("vmstat: failed to register 'online' hotplug state\n");
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		INIT_DEFERRABLE_WORK(&per_cpu(vmstat_work, cpu), vmstat_update);
	INIT_DEFERRABLE_WORK(&shepherd, vmstat_shepherd);
	schedule_delayed_work(&shepherd, vmstat_interval());
	proc_create_single_data("buddyinfo", 0444, nullptr, vmstat_text_show,
				reinterpret_cast<void *>(buddyinfo_show));
	proc_create_single_data("pagetypeinfo", 0400, nullptr, vmstat_text_show,
				reinterpret_cast<void *>(pagetypeinfo_show));
	proc_create_single_data("vmstat", 0444, nullptr, vmstat_text_show,
				reinterpret_cast<void *>(vmstat_show_all));
	proc_create_single_data("zoneinfo", 0444, nullptr, vmstat_text_show,
				reinterpret_cast<void *>(zoneinfo_show));
}

// The exact value: total plus every online CPU's pending differential.
unsigned long zone_page_state_snapshot(zone *z, enum zone_stat_item item)
{
	long x = atomic_long_read(&z->vm_stat[item]);
	unsigned int cpu;
	for_each_online_cpu(cpu)
		x += zone_pzstats(z, cpu)->vm_stat_diff[item];
	return x < 0 ? 0 : x;
}

// ---- thresholds ----

int calculate_normal_threshold(zone *z)
{
	int mem = zone_managed_pages(z) >> (27 - PAGE_SHIFT);
	int threshold = 2 * fls(num_online_cpus()) * (1 + fls(mem));
	return min(125, threshold);
}

int calculate_pressure_threshold(zone *z)
{
	int watermark_distance = low_wmark_pages(z) - min_wmark_pages(z);
	int threshold = max(1, (int)(watermark_distance / num_online_cpus()));
	return min(125, threshold);
}

void refresh_zone_stat_thresholds(void)
{
	pglist_data *pgdat = NODE_DATA(0);
	unsigned int cpu;
	zone *z;

	for_each_online_cpu(cpu)
		node_pcp(pgdat, cpu)->stat_threshold = 0;

	for_each_populated_zone(z) {
		int threshold = calculate_normal_threshold(z);
		for_each_online_cpu(cpu) {
			zone_pzstats(z, cpu)->stat_threshold = threshold;
			per_cpu_nodestat *n = node_pcp(pgdat, cpu);
			n->stat_threshold = max((int)threshold, (int)n->stat_threshold);
		}
		// Where the drift could hide a breach of the min watermark,
		// reads below the mark must be exact.
		unsigned long tolerate_drift = low_wmark_pages(z) - min_wmark_pages(z);
		unsigned long max_drift = num_online_cpus() * threshold;
		if (max_drift > tolerate_drift)
			z->percpu_drift_mark = high_wmark_pages(z) + max_drift;
	}
}

void set_pgdat_percpu_threshold(pglist_data *pgdat, int (*calculate_pressure)(zone *))
{
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		zone *z = &pgdat->node_zones[i];
		if (!z->percpu_drift_mark)
			continue;
		int threshold = calculate_pressure(z);
		unsigned int cpu;
		for_each_online_cpu(cpu)
			zone_pzstats(z, cpu)->stat_threshold = threshold;
	}
}

// "stat_refresh": folds every CPU, then reports totals that went negative
// (a counter bug) except those that legitimately may.
static void refresh_vm_stats(work_struct *) { refresh_cpu_vm_stats(true); }

int vmstat_refresh(int write)
{
	int err = schedule_on_each_cpu(refresh_vm_stats);
	if (err)
		return err;
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
		if (i == NR_ZONE_WRITE_PENDING || i == NR_FREE_CMA_PAGES)
			continue;
		long val = atomic_long_read(&vm_zone_stat[i]);
		if (val < 0)
			pr_warn("%s: %s %ld\n", "vmstat_refresh", vmstat_text[i], val);
	}
	for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
		if (i == NR_WRITEBACK)
			continue;
		long val = atomic_long_read(&vm_node_stat[i]);
		if (val < 0)
			pr_warn("%s: %s %ld\n", "vmstat_refresh", vmstat_text[NR_VM_ZONE_STAT_ITEMS + i],
				val);
	}
	return 0;
}

// ---- fragmentation ----

struct contig_page_info {
	unsigned long free_pages;
	unsigned long free_blocks_total;
	unsigned long free_blocks_suitable;
};

static void fill_contig_page_info(zone *z, unsigned int suitable_order, contig_page_info *info)
{
	info->free_pages = 0;
	info->free_blocks_total = 0;
	info->free_blocks_suitable = 0;
	for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
		unsigned long blocks = READ_ONCE(z->free_area[order].nr_free);
		info->free_blocks_total += blocks;
		info->free_pages += blocks << order;
		if (order >= suitable_order)
			info->free_blocks_suitable += blocks << (order - suitable_order);
	}
}

static int __fragmentation_index(unsigned int order, contig_page_info *info)
{
	unsigned long requested = 1ul << order;
	if (WARN_ON_ONCE(order > MAX_ORDER))
		return 0;
	if (!info->free_blocks_total)
		return 0;
	if (info->free_blocks_suitable)
		return -1000;
	return 1000 - ((1000 + (info->free_pages * 1000 / requested)) / info->free_blocks_total);
}

int fragmentation_index(zone *z, unsigned int order)
{
	contig_page_info info;
	fill_contig_page_info(z, order, &info);
	return __fragmentation_index(order, &info);
}

static int unusable_free_index(unsigned int order, contig_page_info *info)
{
	if (info->free_pages == 0)
		return 1000;
	return ((info->free_pages - (info->free_blocks_suitable << order)) * 1000) / info->free_pages;
}

int extfrag_for_order(zone *z, unsigned int order)
{
	contig_page_info info;
	fill_contig_page_info(z, order, &info);
	if (info.free_pages == 0)
		return 0;
	return (info.free_pages - (info.free_blocks_suitable << order)) * 100 / info.free_pages;
}

// ---- file contents ----
//
// stand-in(fs/debugfs): the "unusable_index" and "extfrag_index" files
// arrive with debugfs; these write the files' text, and the /proc files
// show theirs through vmstat_text_show.

int vmstat_show_all(seq_buf *m)
{
	unsigned long v[NR_VMSTAT_ITEMS];
	unsigned long *p = v;
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		*p++ = global_zone_page_state((enum zone_stat_item)i);
	for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
		*p++ = global_node_page_state((enum node_stat_item)i);
	global_dirty_limits(p + 1, p);
	p += NR_VM_WRITEBACK_STAT_ITEMS;
	all_vm_events(p);
	// Counted in 512-byte units.
	p[PGPGIN] /= 2;
	p[PGPGOUT] /= 2;
	for (int i = 0; i < NR_VMSTAT_ITEMS; i++)
		seq_buf_printf(m, "%s %lu\n", vmstat_text[i], v[i]);
	seq_buf_printf(m, "nr_unstable 0\n");
	return seq_buf_has_overflowed(m) ? -EOVERFLOW : 0;
}

static void zoneinfo_show_print(seq_buf *m, pglist_data *pgdat, zone *z)
{
	seq_buf_printf(m, "Node %d, zone %8s", pgdat->node_id, z->name);
	// The node's counters go with its first populated zone.
	zone *first = nullptr;
	for (int i = 0; i < MAX_NR_ZONES; i++)
		if (populated_zone(&pgdat->node_zones[i])) {
			first = &pgdat->node_zones[i];
			break;
		}
	if (first == z) {
		seq_buf_printf(m, "\n  per-node stats");
		for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
			seq_buf_printf(m, "\n      %-12s %lu", vmstat_text[NR_VM_ZONE_STAT_ITEMS + i],
				       node_page_state(pgdat, (enum node_stat_item)i));
	}
	seq_buf_printf(m,
		       "\n  pages free     %lu"
		       "\n        boost    %lu"
		       "\n        min      %lu"
		       "\n        low      %lu"
		       "\n        high     %lu"
		       "\n        spanned  %lu"
		       "\n        present  %lu"
		       "\n        managed  %lu"
		       "\n        cma      %lu",
		       zone_page_state(z, NR_FREE_PAGES), z->watermark_boost, min_wmark_pages(z),
		       low_wmark_pages(z), high_wmark_pages(z), z->spanned_pages, z->present_pages,
		       zone_managed_pages(z), 0ul);
	seq_buf_printf(m, "\n        protection: (%ld", z->lowmem_reserve[0]);
	for (int i = 1; i < MAX_NR_ZONES; i++)
		seq_buf_printf(m, ", %ld", z->lowmem_reserve[i]);
	seq_buf_printf(m, ")");
	if (!populated_zone(z)) {
		seq_buf_printf(m, "\n");
		return;
	}
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		seq_buf_printf(m, "\n      %-12s %lu", vmstat_text[i],
			       zone_page_state(z, (enum zone_stat_item)i));
	seq_buf_printf(m, "\n  pagesets");
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		per_cpu_pages *pcp = zone_pcp(z, cpu);
		seq_buf_printf(m,
			       "\n    cpu: %i"
			       "\n              count: %i"
			       "\n              high:  %i"
			       "\n              batch: %i",
			       cpu, pcp->count, pcp->high, pcp->batch);
		seq_buf_printf(m, "\n  vm stats threshold: %d", zone_pzstats(z, cpu)->stat_threshold);
	}
	seq_buf_printf(m, "\n  node_unreclaimable:  %u\n  start_pfn:           %lu",
		       pgdat->kswapd_failures >= MAX_RECLAIM_RETRIES, z->zone_start_pfn);
	seq_buf_printf(m, "\n");
}

int zoneinfo_show(seq_buf *m)
{
	pglist_data *pgdat = NODE_DATA(0);
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		zone *z = &pgdat->node_zones[i];
		unsigned long flags = _raw_spin_lock_irqsave(&z->lock);
		zoneinfo_show_print(m, pgdat, z);
		_raw_spin_unlock_irqrestore(&z->lock, flags);
	}
	return seq_buf_has_overflowed(m) ? -EOVERFLOW : 0;
}

int buddyinfo_show(seq_buf *m)
{
	pglist_data *pgdat = NODE_DATA(0);
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		zone *z = &pgdat->node_zones[i];
		if (!populated_zone(z))
			continue;
		unsigned long flags = _raw_spin_lock_irqsave(&z->lock);
		seq_buf_printf(m, "Node %d, zone %8s ", pgdat->node_id, z->name);
		for (int order = 0; order < NR_PAGE_ORDERS; order++)
			seq_buf_printf(m, "%6lu ", z->free_area[order].nr_free);
		seq_buf_printf(m, "\n");
		_raw_spin_unlock_irqrestore(&z->lock, flags);
	}
	return seq_buf_has_overflowed(m) ? -EOVERFLOW : 0;
}

int pagetypeinfo_show(seq_buf *m)
{
	pglist_data *pgdat = NODE_DATA(0);
	seq_buf_printf(m, "Page block order: %d\n", pageblock_order);
	seq_buf_printf(m, "Pages per block:  %lu\n", pageblock_nr_pages);
	seq_buf_printf(m, "\n");

	seq_buf_printf(m, "%-43s ", "Free pages count per migrate type at order");
	for (int order = 0; order < NR_PAGE_ORDERS; order++)
		seq_buf_printf(m, "%6d ", order);
	seq_buf_printf(m, "\n");
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		zone *z = &pgdat->node_zones[i];
		if (!populated_zone(z))
			continue;
		for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++) {
			seq_buf_printf(m, "Node %4d, zone %8s, type %12s ", pgdat->node_id, z->name,
				       migratetype_names[mtype]);
			for (int order = 0; order < NR_PAGE_ORDERS; order++) {
				unsigned long freecount = 0;
				bool overflow = false;
				unsigned long flags = _raw_spin_lock_irqsave(&z->lock);
				list_head *curr;
				list_for_each(curr, &z->free_area[order].free_list[mtype]) {
					// Long lists are counted only so far, so that
					// the zone lock is not held for long.
					if (++freecount >= 100000) {
						overflow = true;
						break;
					}
				}
				seq_buf_printf(m, "%s%6lu ", overflow ? ">" : "", freecount);
				_raw_spin_unlock_irqrestore(&z->lock, flags);
				cond_resched();
			}
			seq_buf_printf(m, "\n");
		}
	}

	seq_buf_printf(m, "\n%-23s", "Number of blocks type ");
	for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++)
		seq_buf_printf(m, "%12s ", migratetype_names[mtype]);
	seq_buf_printf(m, "\n");
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		zone *z = &pgdat->node_zones[i];
		if (!populated_zone(z))
			continue;
		unsigned long count[MIGRATE_TYPES] = {};
		unsigned long end_pfn = zone_end_pfn(z);
		for (unsigned long pfn = z->zone_start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
			if (!pfn_valid(pfn))
				continue;
			page *p = pfn_to_page(pfn);
			if (page_zone(p) != z)
				continue;
			int mtype = get_pageblock_migratetype(p);
			if (mtype < MIGRATE_TYPES)
				count[mtype]++;
		}
		seq_buf_printf(m, "Node %d, zone %8s ", pgdat->node_id, z->name);
		for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++)
			seq_buf_printf(m, "%12lu ", count[mtype]);
		seq_buf_printf(m, "\n");
	}
	return seq_buf_has_overflowed(m) ? -EOVERFLOW : 0;
}

static int frag_show_index(seq_buf *m, bool extfrag)
{
	pglist_data *pgdat = NODE_DATA(0);
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		zone *z = &pgdat->node_zones[i];
		if (!populated_zone(z))
			continue;
		seq_buf_printf(m, "Node %d, zone %8s ", pgdat->node_id, z->name);
		for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
			contig_page_info info;
			fill_contig_page_info(z, order, &info);
			if (extfrag) {
				int index = __fragmentation_index(order, &info);
				seq_buf_printf(m, "%2d.%03d ", index / 1000, index % 1000);
			} else {
				int index = unusable_free_index(order, &info);
				seq_buf_printf(m, "%d.%03d ", index / 1000, index % 1000);
			}
		}
		seq_buf_printf(m, "\n");
	}
	return seq_buf_has_overflowed(m) ? -EOVERFLOW : 0;
}

int unusable_show(seq_buf *m)
{
	return frag_show_index(m, false);
}

int extfrag_show(seq_buf *m)
{
	return frag_show_index(m, true);
}
