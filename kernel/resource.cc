// The I/O-port and memory resource trees.
//
// stand-in(kernel): only claims of ranges directly under a root are kept
// (one level, no nesting, no insertion of windows, no /proc views); enough
// for drivers to claim the BARs they use and to be refused a range another
// owner holds.
#include <omvek/ioport.h>
#include <omvek/slab.h>
#include <omvek/spinlock.h>
#include <omvek/export.h>
#include <omvek/printk.h>

resource ioport_resource = {.start = 0, .end = 0xffff, .name = "PCI IO", .flags = IORESOURCE_IO};
EXPORT_SYMBOL(ioport_resource);
resource iomem_resource = {.start = 0, .end = ~0ull, .name = "PCI mem", .flags = IORESOURCE_MEM};
EXPORT_SYMBOL(iomem_resource);

// Guards the children of both roots.
static DEFINE_SPINLOCK(resource_lock);

resource *__request_region(resource *parent, u64 start, u64 n, const char *name, int flags)
{
	if (!n || start + n - 1 < start || start < parent->start || start + n - 1 > parent->end)
		return nullptr;
	auto *res = (resource *)kzalloc(sizeof(resource), GFP_KERNEL);
	if (!res)
		return nullptr;
	res->start = start;
	res->end = start + n - 1;
	res->name = name;
	res->flags = (parent->flags & IORESOURCE_TYPE_BITS) | IORESOURCE_BUSY | (u32)flags;
	spin_lock_guard g(&resource_lock);
	resource **p = &parent->child;
	for (; *p; p = &(*p)->sibling) {
		if ((*p)->start > res->end)
			break;
		if ((*p)->end >= res->start) {
			kfree(res);
			return nullptr;
		}
	}
	res->parent = parent;
	res->sibling = *p;
	*p = res;
	return res;
}
EXPORT_SYMBOL(__request_region);

void __release_region(resource *parent, u64 start, u64 n)
{
	resource *found = nullptr;
	{
		spin_lock_guard g(&resource_lock);
		for (resource **p = &parent->child; *p; p = &(*p)->sibling) {
			if ((*p)->start == start && (*p)->end == start + n - 1) {
				found = *p;
				*p = found->sibling;
				break;
			}
		}
	}
	if (found)
		kfree(found);
	else
		pr_warn("Trying to free nonexistent resource <%016llx-%016llx>\n", start, start + n - 1);
}
EXPORT_SYMBOL(__release_region);
