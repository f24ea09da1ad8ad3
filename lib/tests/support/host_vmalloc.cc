// Hosted stand-ins for vmalloc: plain allocations through the kmalloc
// stand-in, so failure injection and leak counting cover them too.
#include <omvek/slab.h>
#include <omvek/vmalloc.h>

void *vzalloc_node(unsigned long size, int node)
{
	return kzalloc(size, GFP_KERNEL);
}

void *vzalloc(unsigned long size)
{
	return kzalloc(size, GFP_KERNEL);
}

void vfree(const void *addr)
{
	kfree(addr);
}
