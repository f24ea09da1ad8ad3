// Bus resources, address translation through the host bridge's windows,
// the tree walk, making scanned functions visible, and removal.
#include <omvek/pci.h>
#include <omvek/errno.h>
#include <omvek/bitops.h>
#include <omvek/export.h>
#include <omvek/slab.h>
#include "pci.h"

static DEFINE_MUTEX(pci_rescan_remove_lock);

void pci_lock_rescan_remove(void)
{
	mutex_lock(&pci_rescan_remove_lock);
}
EXPORT_SYMBOL_GPL(pci_lock_rescan_remove);

void pci_unlock_rescan_remove(void)
{
	mutex_unlock(&pci_rescan_remove_lock);
}
EXPORT_SYMBOL_GPL(pci_unlock_rescan_remove);

void pci_add_resource_offset(list_head *resources, resource *res, u64 offset)
{
	auto *entry = (resource_entry *)kzalloc(sizeof(resource_entry), GFP_KERNEL);
	if (!entry) {
		pr_err("PCI: can't add host bridge window %pR\n", res);
		return;
	}
	entry->res = res;
	entry->offset = offset;
	list_add_tail(&entry->node, resources);
}
EXPORT_SYMBOL(pci_add_resource_offset);

void pci_add_resource(list_head *resources, resource *res)
{
	pci_add_resource_offset(resources, res, 0);
}
EXPORT_SYMBOL(pci_add_resource);

void pci_free_resource_list(list_head *resources)
{
	resource_entry *entry, *tmp;
	list_for_each_entry_safe(entry, tmp, resources, node) {
		list_del(&entry->node);
		kfree(entry);
	}
}
EXPORT_SYMBOL(pci_free_resource_list);

void pci_bus_add_resource(pci_bus *bus, resource *res, unsigned int flags)
{
	auto *r = (pci_bus_resource *)kzalloc(sizeof(pci_bus_resource), GFP_KERNEL);
	if (!r) {
		dev_err(&bus->dev, "can't add %pR resource\n", res);
		return;
	}
	r->res = res;
	r->flags = flags;
	list_add_tail(&r->list, &bus->resources);
}

resource *pci_bus_resource_n(const pci_bus *bus, int n)
{
	if (n < PCI_BRIDGE_RESOURCE_NUM)
		return bus->resource[n];
	n -= PCI_BRIDGE_RESOURCE_NUM;
	pci_bus_resource *r;
	list_for_each_entry(r, &bus->resources, list) {
		if (n-- == 0)
			return r->res;
	}
	return nullptr;
}
EXPORT_SYMBOL_GPL(pci_bus_resource_n);

void pci_bus_remove_resources(pci_bus *bus)
{
	for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++)
		bus->resource[i] = nullptr;
	pci_bus_resource *r, *tmp;
	list_for_each_entry_safe(r, tmp, &bus->resources, list) {
		list_del(&r->list);
		kfree(r);
	}
}

static bool region_contains(const pci_bus_region *r1, const pci_bus_region *r2)
{
	return r1->start <= r2->start && r1->end >= r2->end;
}

void pcibios_resource_to_bus(pci_bus *bus, pci_bus_region *region, resource *res)
{
	pci_host_bridge *bridge = pci_find_host_bridge(bus);
	u64 offset = 0;
	if (bridge) {
		resource_entry *window;
		list_for_each_entry(window, &bridge->windows, node) {
			resource *w = window->res;
			if ((w->flags & RES_UNSET) || (res->flags & RES_UNSET))
				continue;
			if ((w->flags ^ res->flags) & 0x1f00)
				continue;
			if (w->start <= res->start && w->end >= res->end) {
				offset = window->offset;
				break;
			}
		}
	}
	region->start = res->start - offset;
	region->end = res->end - offset;
}
EXPORT_SYMBOL(pcibios_resource_to_bus);

void pcibios_bus_to_resource(pci_bus *bus, resource *res, pci_bus_region *region)
{
	pci_host_bridge *bridge = pci_find_host_bridge(bus);
	u64 offset = 0;
	if (bridge) {
		resource_entry *window;
		list_for_each_entry(window, &bridge->windows, node) {
			if ((window->res->flags ^ res->flags) & 0x1f00)
				continue;
			pci_bus_region bus_region = {window->res->start - window->offset,
						     window->res->end - window->offset};
			if (region_contains(&bus_region, region)) {
				offset = window->offset;
				break;
			}
		}
	}
	res->start = region->start + offset;
	res->end = region->end + offset;
}
EXPORT_SYMBOL(pcibios_bus_to_resource);

// Depth first: a bridge before the functions behind it.
static void __pci_walk_bus(pci_bus *top, int (*cb)(pci_dev *, void *), void *userdata)
{
	pci_dev *dev;
	list_for_each_entry(dev, &top->devices, bus_list) {
		if (cb(dev, userdata))
			return;
		if (dev->subordinate)
			__pci_walk_bus(dev->subordinate, cb, userdata);
	}
}

void pci_walk_bus(pci_bus *top, int (*cb)(pci_dev *, void *), void *userdata)
{
	down_read(&pci_bus_list_sem);
	__pci_walk_bus(top, cb, userdata);
	up_read(&pci_bus_list_sem);
}
EXPORT_SYMBOL_GPL(pci_walk_bus);

void pci_bus_add_device(pci_dev *dev)
{
	if (pci_fixup_final_inited)
		pci_fixup_device(pci_fixup_final, dev);
	dev->match_driver = true;
	int retval = device_attach(&dev->dev);
	if (retval < 0 && retval != -EPROBE_DEFER)
		pci_warn(dev, "device attach failed (%d)\n", retval);
	set_bit(PCI_DEV_ADDED, &dev->priv_flags);
}
EXPORT_SYMBOL_GPL(pci_bus_add_device);

void pci_bus_add_devices(const pci_bus *bus)
{
	pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (!test_bit(PCI_DEV_ADDED, &dev->priv_flags))
			pci_bus_add_device(dev);
	}
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (test_bit(PCI_DEV_ADDED, &dev->priv_flags) && dev->subordinate)
			pci_bus_add_devices(dev->subordinate);
	}
}
EXPORT_SYMBOL(pci_bus_add_devices);

static void pci_stop_bus_device(pci_dev *dev)
{
	pci_bus *bus = dev->subordinate;
	if (bus) {
		// Reverse order: virtual functions follow their physical one.
		for (list_head *pos = bus->devices.prev, *prev = pos->prev; pos != &bus->devices;
		     pos = prev, prev = pos->prev)
			pci_stop_bus_device(list_entry(pos, pci_dev, bus_list));
	}
	if (test_bit(PCI_DEV_ADDED, &dev->priv_flags)) {
		device_release_driver(&dev->dev);
		clear_bit(PCI_DEV_ADDED, &dev->priv_flags);
	}
}

void pci_remove_bus(pci_bus *bus)
{
	down_write(&pci_bus_list_sem);
	list_del(&bus->node);
	pci_bus_release_busn_res(bus);
	up_write(&pci_bus_list_sem);
	if (bus->ops->remove_bus)
		bus->ops->remove_bus(bus);
	device_unregister(&bus->dev);
}
EXPORT_SYMBOL(pci_remove_bus);

static void pci_remove_bus_device(pci_dev *dev)
{
	pci_bus *bus = dev->subordinate;
	if (bus) {
		pci_dev *child, *tmp;
		list_for_each_entry_safe(child, tmp, &bus->devices, bus_list)
			pci_remove_bus_device(child);
		pci_remove_bus(bus);
		dev->subordinate = nullptr;
	}
	if (dev->dev.kobj.parent)
		device_del(&dev->dev);
	down_write(&pci_bus_list_sem);
	list_del(&dev->bus_list);
	up_write(&pci_bus_list_sem);
	put_device(&dev->dev);
}

void pci_stop_and_remove_bus_device(pci_dev *dev)
{
	pci_stop_bus_device(dev);
	pci_remove_bus_device(dev);
}
EXPORT_SYMBOL(pci_stop_and_remove_bus_device);

void pci_stop_and_remove_bus_device_locked(pci_dev *dev)
{
	pci_lock_rescan_remove();
	pci_stop_and_remove_bus_device(dev);
	pci_unlock_rescan_remove();
}
EXPORT_SYMBOL_GPL(pci_stop_and_remove_bus_device_locked);
