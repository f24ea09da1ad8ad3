// CPU affinity reverse maps and their interrupt glue.
#include <omvek/cpu_rmap.h>
#include <omvek/errno.h>
#include <omvek/interrupt.h>
#include <omvek/kernel.h>
#include <omvek/printk.h>
#include <omvek/slab.h>
#include <omvek/topology.h>

namespace {

// One per object registered through irq_cpu_rmap_add; the glue itself is
// the object in the slot.
struct irq_glue {
	irq_affinity_notify notify;
	cpu_rmap *rmap;
	u16 index;
};

void cpu_rmap_release(kref *ref)
{
	kfree(container_of(ref, cpu_rmap, refcount));
}

void cpu_rmap_get(cpu_rmap *rmap)
{
	kref_get(&rmap->refcount);
}

// Takes a neighbour's object for cpu when that is nearer than what cpu
// has; true when it did.
bool copy_neigh(cpu_rmap *rmap, unsigned int cpu, const cpumask *mask, u16 dist)
{
	unsigned int neigh;

	for_each_cpu(neigh, mask) {
		if (rmap->near[cpu].distance > dist && rmap->near[neigh].distance <= dist) {
			rmap->near[cpu].nearest = rmap->near[neigh].nearest;
			rmap->near[cpu].distance = dist;
			return true;
		}
	}
	return false;
}

void irq_cpu_rmap_notify(irq_affinity_notify *notify, const cpumask *mask)
{
	irq_glue *glue = container_of(notify, irq_glue, notify);
	int rc = cpu_rmap_update(glue->rmap, glue->index, mask);

	if (rc)
		pr_warn("irq_cpu_rmap_notify: update failed: %d\n", rc);
}

void irq_cpu_rmap_release(kref *ref)
{
	irq_glue *glue = container_of(ref, irq_glue, notify.kref);

	glue->rmap->objects[glue->index] = nullptr;
	cpu_rmap_put(glue->rmap);
	kfree(glue);
}

} // namespace

cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags)
{
	if (size > 0xffff)
		return nullptr;

	// The object slots follow the record, pointer-aligned.
	size_t obj_offset = ALIGN(sizeof(cpu_rmap), sizeof(void *));
	cpu_rmap *rmap = (cpu_rmap *)kzalloc(obj_offset + size * sizeof(void *), flags);
	if (!rmap)
		return nullptr;

	kref_init(&rmap->refcount);
	rmap->objects = (void **)((char *)rmap + obj_offset);

	// Processors that are not present yet still get some object.
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		rmap->near[cpu].nearest = size ? cpu % size : 0;
		rmap->near[cpu].distance = CPU_RMAP_DIST_INF;
	}
	rmap->slot_count = (u16)size;
	return rmap;
}

int cpu_rmap_put(cpu_rmap *rmap)
{
	return kref_put(&rmap->refcount, cpu_rmap_release);
}

int cpu_rmap_add(cpu_rmap *rmap, void *obj)
{
	for (u16 i = 0; i < rmap->slot_count; i++) {
		if (!rmap->objects[i]) {
			rmap->objects[i] = obj;
			return i;
		}
	}
	return -ENOSPC;
}

int cpu_rmap_update(cpu_rmap *rmap, u16 index, const cpumask *affinity)
{
	cpumask update_mask = {};
	unsigned int cpu;

	// An index outside the map would make lookups read past the slots.
	if (index >= rmap->slot_count)
		return -EINVAL;

	// Processors whose nearest object this was must look again.
	for_each_online_cpu(cpu) {
		if (rmap->near[cpu].nearest == index) {
			rmap->near[cpu].distance = CPU_RMAP_DIST_INF;
			cpumask_set_cpu(cpu, &update_mask);
		}
	}

	// The object is nearest of all to its own processors; everything in
	// their nodes is worth another look.
	for_each_cpu(cpu, affinity) {
		rmap->near[cpu].nearest = index;
		rmap->near[cpu].distance = 0;
		cpumask node = cpumask_of_node(cpu_to_node(cpu));
		cpumask_or(&update_mask, &update_mask, &node);
	}

	for_each_cpu(cpu, &update_mask) {
		if (copy_neigh(rmap, cpu, topology_sibling_cpumask(cpu), 1))
			continue;
		if (copy_neigh(rmap, cpu, topology_core_cpumask(cpu), 2))
			continue;
		cpumask node = cpumask_of_node(cpu_to_node(cpu));
		copy_neigh(rmap, cpu, &node, 3);
	}
	return 0;
}

int irq_cpu_rmap_add(cpu_rmap *rmap, int irq)
{
	irq_glue *glue = (irq_glue *)kzalloc(sizeof(*glue), GFP_KERNEL);
	int rc;

	if (!glue)
		return -ENOMEM;
	glue->notify.notify = irq_cpu_rmap_notify;
	glue->notify.release = irq_cpu_rmap_release;
	glue->rmap = rmap;
	cpu_rmap_get(rmap);

	rc = cpu_rmap_add(rmap, glue);
	if (rc < 0)
		goto err_add;
	glue->index = (u16)rc;

	rc = irq_set_affinity_notifier(irq, &glue->notify);
	if (rc)
		goto err_set;
	return 0;

err_set:
	rmap->objects[glue->index] = nullptr;
err_add:
	cpu_rmap_put(glue->rmap);
	kfree(glue);
	return rc;
}

int irq_cpu_rmap_remove(cpu_rmap *rmap, int irq)
{
	return irq_set_affinity_notifier(irq, nullptr);
}

void free_irq_cpu_rmap(cpu_rmap *rmap)
{
	if (!rmap)
		return;

	for (u16 index = 0; index < rmap->slot_count; index++) {
		irq_glue *glue = (irq_glue *)rmap->objects[index];
		if (glue)
			irq_set_affinity_notifier(glue->notify.irq, nullptr);
	}
	cpu_rmap_put(rmap);
}
