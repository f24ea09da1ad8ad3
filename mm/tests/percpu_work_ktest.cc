// Memory-management work that each processor does on its own records from
// a work item queued on it: giving back its slabs when a cache is flushed,
// and folding its statistics differentials, periodically (the shepherd)
// and on demand ("stat_refresh").
#include <omvek/ktest.h>
#include <omvek/workqueue.h>
#include <omvek/sched.h>
#include <omvek/cpumask.h>
#include <omvek/jiffies.h>
#include "../slab.h"
#include "../internal.h"

namespace {

// Runs fn(arg) on every online processor from a work item there.
template <typename F> void on_every_cpu(F fn)
{
	struct item {
		work_struct work;
		F *fn;
	};
	static item items[NR_CPUS];
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		items[cpu].fn = &fn;
		INIT_WORK(&items[cpu].work, [](work_struct *w) {
			item *it = container_of(w, item, work);
			(*it->fn)(raw_smp_processor_id());
		});
		queue_work_on((int)cpu, system_wq, &items[cpu].work);
	}
	for_each_online_cpu(cpu)
		flush_work(&items[cpu].work);
}

struct cache_holder {
	kmem_cache *s;
	explicit cache_holder(kmem_cache *c) : s(c) {}
	~cache_holder()
	{
		if (s)
			kmem_cache_destroy(s);
	}
};

// After every processor allocated from a cache, shrinking it leaves no
// processor holding a slab of it: each gave its own back, and the emptied
// slabs left the cache.
void tc_flush_empties_every_cpu(ktest *t)
{
	cache_holder c(kmem_cache_create("kt_flush_cpus", 96, 0, SLAB_NO_MERGE, nullptr));
	KASSERT_TRUE(t, c.s != nullptr);
	kmem_cache *s = c.s;
	on_every_cpu([s](unsigned int) { kmem_cache_free(s, kmem_cache_alloc(s, GFP_KERNEL)); });
	unsigned int cpu, held = 0;
	for_each_online_cpu(cpu)
		held += s->cpu_slab[cpu].slab != nullptr;
	KEXPECT_EQ(t, held, num_online_cpus());

	KEXPECT_EQ(t, kmem_cache_shrink(s), 0);
	for_each_online_cpu(cpu) {
		KEXPECT_TRUE(t, s->cpu_slab[cpu].slab == nullptr);
		KEXPECT_TRUE(t, s->cpu_slab[cpu].partial == nullptr);
	}
	KEXPECT_EQ(t, atomic_read(&get_node(s, 0)->nr_slabs), 0);
}

zone *first_zone(void)
{
	zone *z;
	for_each_populated_zone(z)
		return z;
	return nullptr;
}

// NR_ZSPAGES: nothing else in this build counts it.
constexpr zone_stat_item probe_item = NR_ZSPAGES;

// Puts delta into every processor's own differential of the probe item.
void bump_every_cpu(zone *z, long delta)
{
	on_every_cpu([z, delta](unsigned int) { mod_zone_page_state(z, probe_item, delta); });
}

bool folded(zone *z)
{
	unsigned int cpu;
	for_each_online_cpu(cpu)
		if (zone_pzstats(z, cpu)->vm_stat_diff[probe_item])
			return false;
	return true;
}

// Gives the probe item's total back on every exit.
struct probe_restore {
	zone *z;
	long zone_total, global_total;
	explicit probe_restore(zone *zz)
	    : z(zz), zone_total(atomic_long_read(&zz->vm_stat[probe_item])),
	      global_total(atomic_long_read(&vm_zone_stat[probe_item]))
	{
	}
	~probe_restore()
	{
		on_every_cpu([this](unsigned int cpu) { zone_pzstats(z, cpu)->vm_stat_diff[probe_item] = 0; });
		atomic_long_set(&z->vm_stat[probe_item], zone_total);
		atomic_long_set(&vm_zone_stat[probe_item], global_total);
	}
};

// "stat_refresh" folds every processor's differentials before it returns.
void tc_refresh_folds_every_cpu(ktest *t)
{
	zone *z = first_zone();
	KASSERT_TRUE(t, z != nullptr);
	probe_restore r(z);
	// Each processor sees its own differential right after the change; its
	// periodic fold may take it any time after that.
	static s8 seen[NR_CPUS];
	on_every_cpu([z](unsigned int cpu) {
		mod_zone_page_state(z, probe_item, 1);
		seen[cpu] = zone_pzstats(z, cpu)->vm_stat_diff[probe_item];
	});
	unsigned int cpu;
	for_each_online_cpu(cpu)
		KEXPECT_EQ(t, seen[cpu], 1);
	KEXPECT_EQ(t, vmstat_refresh(0), 0);
	KEXPECT_TRUE(t, folded(z));
	KEXPECT_EQ(t, atomic_long_read(&z->vm_stat[probe_item]) - r.zone_total, (long)num_online_cpus());
	KEXPECT_EQ(t, atomic_long_read(&vm_zone_stat[probe_item]) - r.global_total, (long)num_online_cpus());
}

// Without anyone asking, the shepherd notices the differentials and each
// processor's work item folds them within a few intervals.
void tc_shepherd_folds_every_cpu(ktest *t)
{
	zone *z = first_zone();
	KASSERT_TRUE(t, z != nullptr);
	probe_restore r(z);
	static const long deltas[] = {2, -2};
	for (long delta : deltas) {
		bump_every_cpu(z, delta);
		unsigned long deadline = jiffies + 4 * (unsigned long)sysctl_stat_interval;
		while (!folded(z) && time_before(jiffies, deadline))
			schedule_timeout_uninterruptible(1);
		KEXPECT_TRUE(t, folded(z));
	}
	KEXPECT_EQ(t, atomic_long_read(&z->vm_stat[probe_item]), r.zone_total);
	KEXPECT_EQ(t, atomic_long_read(&vm_zone_stat[probe_item]), r.global_total);
}

} // namespace

KTEST_SUITE(mm_percpu_work, KTEST_CASE(tc_flush_empties_every_cpu), KTEST_CASE(tc_refresh_folds_every_cpu),
	    KTEST_CASE(tc_shepherd_folds_every_cpu));
