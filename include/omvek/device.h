// Devices of the driver core, and the resources a driver binds to a device:
// they are released, newest first, when the driver detaches or its probe
// fails.
//
// stand-in(drivers/base): the device record and the driver core itself; this is the
// part of its interface that library code already calls.
#pragma once

#include <omvek/types.h>
#include <omvek/gfp.h>
#include <omvek/list.h>
#include <omvek/spinlock.h>
#include <omvek/printk.h>

struct device;

typedef void (*dr_release_t)(device *dev, void *res);
typedef int (*dr_match_t)(device *dev, void *res, void *match_data);

// The least device record: a name, the DMA mask, the managed resources and
// the DMA pools. Drivers and tests set it up with device_initialize.
struct device {
	const char *init_name;
	u64 coherent_dma_mask;
	list_head devres_head;	// newest first
	spinlock_t devres_lock;
	list_head dma_pools;	// newest first; guarded by the pools mutex
	bool pools_attr;	// the "pools" attribute file exists
};

void device_initialize(device *dev, const char *name);
const char *dev_name(const device *dev);
// Releases every managed resource of dev, newest first.
void devres_release_all(device *dev);
// Destroys the first resource of dev with this release that match accepts,
// running its release: 0, or -ENOENT when there is none.
int devres_release(device *dev, dr_release_t release, dr_match_t match, void *match_data);


// A zeroed resource of size bytes whose release runs on detach; null when
// out of memory. It belongs to no device until devres_add.
void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char *name);
void devres_add(device *dev, void *res);
// Frees a resource that was never added.
void devres_free(void *res);
// The first resource of dev with this release for which match (if any)
// says yes, or null.
void *devres_find(device *dev, dr_release_t release, dr_match_t match, void *match_data);
// Runs action(data) on detach; 0 or -ENOMEM.
int __devm_add_action(device *dev, void (*action)(void *), void *data, const char *name);

// Device log lines: the device's name, then the message.
#define dev_err(dev, fmt, ...) printk(KERN_ERR "%s: " fmt, dev_name(dev), ##__VA_ARGS__)
#define dev_warn(dev, fmt, ...) printk(KERN_WARNING "%s: " fmt, dev_name(dev), ##__VA_ARGS__)
