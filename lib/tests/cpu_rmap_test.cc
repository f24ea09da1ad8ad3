#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include <omvek/cpu_rmap.h>
#include <omvek/errno.h>
#include <omvek/topology.h>

#include "host_irq.h"
#include "host_support.h"
#include "host_work.h"

namespace {

// Four online processors: 0 and 1 are siblings, 2 and 3 are siblings, all
// in one package.
struct topology_fixture {
	topology_fixture()
	{
		cpu_online_bits = cpu_possible_bits = 0xf;
		for (unsigned cpu = 0; cpu < 4; cpu++) {
			per_cpu(cpu_sibling_map, cpu) = cpumask_of_bits(cpu < 2 ? 0x3 : 0xc);
			per_cpu(cpu_core_map, cpu) = cpumask_of_bits(0xf);
		}
	}
};

std::vector<std::pair<int, int>> entries(cpu_rmap *rmap)
{
	std::vector<std::pair<int, int>> v;
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		v.push_back({rmap->near[cpu].nearest, rmap->near[cpu].distance});
	return v;
}

using E = std::vector<std::pair<int, int>>;
constexpr int inf = CPU_RMAP_DIST_INF;

} // namespace

TEST(cpu_rmap, nearest_objects_by_topology)
{
	topology_fixture topo;
	long live = host::live_objects();
	cpu_rmap *rmap = alloc_cpu_rmap(3, GFP_KERNEL);
	ASSERT_NE(nullptr, rmap);
	EXPECT_EQ((E{{0, inf}, {1, inf}, {2, inf}, {0, inf}}), entries(rmap));

	int objs[4];
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(i, cpu_rmap_add(rmap, &objs[i]));
	EXPECT_EQ(-ENOSPC, cpu_rmap_add(rmap, &objs[3]));

	cpumask on2 = cpumask_of_bits(1u << 2);
	EXPECT_EQ(0, cpu_rmap_update(rmap, 1, &on2));
	EXPECT_EQ((E{{1, 2}, {1, 2}, {1, 0}, {1, 1}}), entries(rmap));
	EXPECT_EQ(&objs[1], cpu_rmap_lookup_obj(rmap, 0));

	cpumask on0 = cpumask_of_bits(1u << 0);
	EXPECT_EQ(0, cpu_rmap_update(rmap, 0, &on0));
	EXPECT_EQ((E{{0, 0}, {0, 1}, {1, 0}, {1, 1}}), entries(rmap));

	// Object 1 moves to processor 1: its old processors look again.
	cpumask on1 = cpumask_of_bits(1u << 1);
	EXPECT_EQ(0, cpu_rmap_update(rmap, 1, &on1));
	EXPECT_EQ((E{{0, 0}, {1, 0}, {0, 2}, {0, 2}}), entries(rmap));

	// An index outside the map is refused.
	EXPECT_EQ(-EINVAL, cpu_rmap_update(rmap, 3, &on0));

	EXPECT_EQ(1, cpu_rmap_put(rmap));
	EXPECT_EQ(live, host::live_objects());

	EXPECT_EQ(nullptr, alloc_cpu_rmap(0x10000, GFP_KERNEL));
	cpu_rmap *none = alloc_cpu_rmap(0, GFP_KERNEL);
	ASSERT_NE(nullptr, none);
	EXPECT_EQ(-ENOSPC, cpu_rmap_add(none, &objs[0]));
	EXPECT_EQ(1, cpu_rmap_put(none));
	host::fail_alloc_after(0);
	EXPECT_EQ(nullptr, alloc_cpu_rmap(2, GFP_KERNEL));
	host::reset_alloc_stats();
}

TEST(cpu_rmap, interrupt_glue_follows_affinity)
{
	topology_fixture topo;
	long live = host::live_objects();
	cpu_rmap *rmap = alloc_irq_cpu_rmap(2);
	ASSERT_NE(nullptr, rmap);

	ASSERT_EQ(0, irq_cpu_rmap_add(rmap, 5));
	ASSERT_EQ(0, irq_cpu_rmap_add(rmap, 6));
	EXPECT_EQ(-ENOSPC, irq_cpu_rmap_add(rmap, 7));
	EXPECT_EQ(-EINVAL, irq_cpu_rmap_remove(rmap, 40));
	EXPECT_EQ(3u, kref_read(&rmap->refcount));

	// Until the first change the processors keep their entries.
	E before = entries(rmap);
	host::set_irq_affinity(6, cpumask_of_bits(0x8));
	EXPECT_EQ(before, entries(rmap));
	EXPECT_EQ(1u, host::run_work());
	EXPECT_EQ((E{{1, 2}, {1, 2}, {1, 1}, {1, 0}}), entries(rmap));
	host::set_irq_affinity(5, cpumask_of_bits(0x1));
	host::run_work();
	EXPECT_EQ((E{{0, 0}, {0, 1}, {1, 1}, {1, 0}}), entries(rmap));

	// Removing the glue of interrupt 5 frees its slot for reuse.
	EXPECT_EQ(0, irq_cpu_rmap_remove(rmap, 5));
	EXPECT_EQ(nullptr, rmap->objects[0]);
	EXPECT_EQ(2u, kref_read(&rmap->refcount));
	ASSERT_EQ(0, irq_cpu_rmap_add(rmap, 9));
	EXPECT_NE(nullptr, rmap->objects[0]);

	// An interrupt without a descriptor: nothing registered, slot free.
	EXPECT_EQ(0, irq_cpu_rmap_remove(rmap, 9));
	EXPECT_EQ(-EINVAL, irq_cpu_rmap_add(rmap, 99));
	EXPECT_EQ(nullptr, rmap->objects[0]);
	EXPECT_EQ(2u, kref_read(&rmap->refcount));
	host::fail_alloc_after(0);
	EXPECT_EQ(-ENOMEM, irq_cpu_rmap_add(rmap, 3));
	host::reset_alloc_stats();

	free_irq_cpu_rmap(rmap);
	free_irq_cpu_rmap(nullptr);
	EXPECT_EQ(live, host::live_objects());
}
