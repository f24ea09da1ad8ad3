// CPU affinity reverse map: for every processor, the nearest of a set of
// objects (a multi-queue device's queues, by their interrupts' affinity)
// and how near it is: 0 affine to this processor, 1 to a hyper-thread
// sibling, 2 to a processor of the same package, 3 of the same node.
//
// The map has no lock: the driver serialises set-up and teardown, and
// readers accept an entry that changes under them. References keep it
// alive while interrupt glue records exist.
#pragma once

#include <omvek/types.h>
#include <omvek/cpumask.h>
#include <omvek/gfp.h>
#include <omvek/refcount.h>

#define CPU_RMAP_DIST_INF 0xffff

struct cpu_rmap_entry {
	u16 nearest;	// slot of the nearest object
	u16 distance;	// CPU_RMAP_DIST_INF: none yet
};

struct cpu_rmap {
	kref refcount;
	u16 slot_count;
	void **objects;			 // slot_count slots, after near[]
	cpu_rmap_entry near[NR_CPUS];	 // per processor
};

// A map with size object slots, or null (size above 0xffff or no memory).
cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags);
// Drops a reference; 1 when that freed the map.
int cpu_rmap_put(cpu_rmap *rmap);
// The object's slot, or -ENOSPC.
int cpu_rmap_add(cpu_rmap *rmap, void *obj);
// Object index now has the given affinity; 0, or -EINVAL for an index
// outside the map.
int cpu_rmap_update(cpu_rmap *rmap, u16 index, const cpumask *affinity);

// Interrupt glue: the object for irq follows the interrupt's affinity.
[[nodiscard]] int irq_cpu_rmap_add(cpu_rmap *rmap, int irq);
int irq_cpu_rmap_remove(cpu_rmap *rmap, int irq);
void free_irq_cpu_rmap(cpu_rmap *rmap);

static inline cpu_rmap *alloc_irq_cpu_rmap(unsigned int size)
{
	return alloc_cpu_rmap(size, GFP_KERNEL);
}

static inline u16 cpu_rmap_lookup_index(cpu_rmap *rmap, unsigned int cpu)
{
	return rmap->near[cpu].nearest;
}

static inline void *cpu_rmap_lookup_obj(cpu_rmap *rmap, unsigned int cpu)
{
	return rmap->objects[rmap->near[cpu].nearest];
}
