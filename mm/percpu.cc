// Run-time per-CPU allocations.
//
// stand-in(mm): the per-CPU allocator's chunks and units; an object is
// NR_CPUS copies in one zeroed slab block, laid out as a static per-CPU
// variable is, so the accessors work unchanged.
#include <omvek/percpu.h>
#include <omvek/slab.h>
#include <omvek/gfp.h>

void *__alloc_percpu(unsigned int size, unsigned int align)
{
	(void)align;
	return kcalloc(NR_CPUS, size, GFP_KERNEL);
}

void free_percpu(void *ptr)
{
	kfree(ptr);
}
