// Managed resources of devices: each carries its release function and is
// released, newest first, when the device lets go of its driver.
//
// stand-in(drivers/base): the driver core's device model; a device is only
// its record, and nothing but devres_release_all releases the resources.
#include <omvek/device.h>
#include <omvek/errno.h>
#include <omvek/slab.h>

namespace {

struct devres_node {
	list_head entry;
	dr_release_t release;
	const char *name;
	// The resource's bytes follow, aligned for any record.
	alignas(8) unsigned char data[];
};

devres_node *node_of(void *res)
{
	return (devres_node *)((char *)res - __builtin_offsetof(devres_node, data));
}

// Unlinks the first matching resource; null if none. Lock held.
devres_node *find_locked(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	devres_node *n;
	list_for_each_entry(n, &dev->devres_head, entry) {
		if (n->release != release)
			continue;
		if (match && !match(dev, n->data, match_data))
			continue;
		return n;
	}
	return nullptr;
}

struct action_res {
	void (*action)(void *);
	void *data;
};

void devm_action_release(device *, void *res)
{
	auto *a = (action_res *)res;
	a->action(a->data);
}

} // namespace

void device_initialize(device *dev, const char *name)
{
	*dev = {};
	dev->init_name = name;
	dev->coherent_dma_mask = 0xffffffffull;
	INIT_LIST_HEAD(&dev->devres_head);
	INIT_LIST_HEAD(&dev->dma_pools);
	spin_lock_init(&dev->devres_lock);
}

const char *dev_name(const device *dev)
{
	return dev->init_name ? dev->init_name : "";
}

void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char *name)
{
	auto *n = (devres_node *)kzalloc(sizeof(devres_node) + size, gfp);
	if (!n)
		return nullptr;
	INIT_LIST_HEAD(&n->entry);
	n->release = release;
	n->name = name;
	return n->data;
}

void devres_add(device *dev, void *res)
{
	devres_node *n = node_of(res);
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	list_add(&n->entry, &dev->devres_head);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
}

void devres_free(void *res)
{
	if (res)
		kfree(node_of(res));
}

void *devres_find(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	devres_node *n = find_locked(dev, release, match, match_data);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	return n ? n->data : nullptr;
}

int devres_release(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	devres_node *n = find_locked(dev, release, match, match_data);
	if (n)
		list_del(&n->entry);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	if (!n)
		return -ENOENT;
	n->release(dev, n->data);
	kfree(n);
	return 0;
}

void devres_release_all(device *dev)
{
	for (;;) {
		unsigned long flags;
		spin_lock_irqsave(&dev->devres_lock, flags);
		devres_node *n = list_empty(&dev->devres_head) ? nullptr
							       : list_first_entry(&dev->devres_head, devres_node, entry);
		if (n)
			list_del(&n->entry);
		spin_unlock_irqrestore(&dev->devres_lock, flags);
		if (!n)
			return;
		n->release(dev, n->data);
		kfree(n);
	}
}

int __devm_add_action(device *dev, void (*action)(void *), void *data, const char *name)
{
	auto *a = (action_res *)__devres_alloc_node(devm_action_release, sizeof(action_res), GFP_KERNEL, -1, name);
	if (!a)
		return -ENOMEM;
	a->action = action;
	a->data = data;
	devres_add(dev, a);
	return 0;
}
