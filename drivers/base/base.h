// Private records and glue of the driver core, shared by its files only.
#pragma once

#include <omvek/device.h>
#include <omvek/notifier.h>

// The driver core's private state of a bus or a class.
struct subsys_core_state {
	kset subsys;	// /sys/bus/<name> or /sys/class/<name>
	kset *devices_kset;
	list_head interfaces;	// guarded by mutex
	device_mutex_t mutex;	// guards interfaces and their walks
	kset *drivers_kset;
	klist klist_devices;
	klist klist_drivers;
	blocking_notifier_chain_head bus_notifier;
	unsigned int drivers_autoprobe : 1;
	const bus_type *bus;
	device *dev_root;
	kset glue_dirs;	// classes only
	const device_class *class_;
};

static inline subsys_core_state *to_subsys_private(kobject *kobj)
{
	return container_of(kobj, subsys_core_state, subsys.kobj);
}

struct driver_core_state {
	kobject kobj;
	klist klist_devices;
	klist_node knode_bus;
	kobject *mkobj;
	driver_t *driver;
};

static inline driver_core_state *to_driver(kobject *kobj) { return container_of(kobj, driver_core_state, kobj); }

using device_t = device;

struct device_core_state {
	klist klist_children;
	klist_node knode_parent;
	klist_node knode_driver;
	klist_node knode_bus;
	klist_node knode_class;
	list_head deferred_probe;
	const driver *async_driver;
	char *deferred_probe_reason;
	device_t *device;
	u8 dead : 1;
};

static inline device_core_state *to_device_private_parent(klist_node *n)
{
	return container_of(n, device_core_state, knode_parent);
}
static inline device_core_state *to_device_private_driver(klist_node *n)
{
	return container_of(n, device_core_state, knode_driver);
}
static inline device_core_state *to_device_private_bus(klist_node *n)
{
	return container_of(n, device_core_state, knode_bus);
}
static inline device_core_state *to_device_private_class(klist_node *n)
{
	return container_of(n, device_core_state, knode_class);
}

// With a reference taken; drop it with subsys_put.
subsys_core_state *bus_to_subsys(const bus_type *bus);
subsys_core_state *class_to_subsys(const device_class *cls);
static inline subsys_core_state *subsys_get(subsys_core_state *sp)
{
	if (sp)
		kobject_get(&sp->subsys.kobj);
	return sp;
}
void subsys_put(subsys_core_state *sp);

extern kset *devices_kset;
extern kobject *sysfs_dev_block_kobj;
extern kobject *sysfs_dev_char_kobj;
extern kset *system_kset;

[[nodiscard]] int bus_add_device(device *dev);
void bus_probe_device(device *dev);
void bus_remove_device(device *dev);
[[nodiscard]] int bus_add_driver(driver *drv);
void bus_remove_driver(driver *drv);
void device_release_driver_internal(device *dev, const driver *drv, device *parent);
[[nodiscard]] int driver_probe_device(const driver *drv, device *dev);
void device_driver_detach_locked(device *dev);
void driver_deferred_probe_init(void);
void device_links_unbind(device *dev);

// Binding locks: the parent's first when the bus asks for it.
static inline void device_lock_with_parent(device *dev, device *parent)
{
	if (parent && dev->bus && dev->bus->need_parent_lock)
		device_lock(parent);
	device_lock(dev);
}
static inline void device_unlock_with_parent(device *dev, device *parent)
{
	device_unlock(dev);
	if (parent && dev->bus && dev->bus->need_parent_lock)
		device_unlock(parent);
}

static inline int driver_match_device(const driver *drv, device *dev)
{
	return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}

// Module links of a driver's directory.
[[nodiscard]] int module_add_driver(module *mod, const driver *drv);
void module_remove_driver(const driver *drv);

// The attribute set of device_add step by step, and its common files.
[[nodiscard]] int device_add_attrs(device *dev);
void device_remove_attrs(device *dev);
extern const device_attribute dev_attr_uevent;
extern const device_attribute dev_attr_dev;
extern const kset_uevent_ops device_uevent_ops;

// Objects of the device set, told apart from glue directories.
extern const kobj_type device_ktype;

// The sysfs operations of bus, driver and class attributes.
extern const sysfs_ops bus_sysfs_ops;
extern const sysfs_ops driver_sysfs_ops;

// Counters the test build reads to prove that a failed device_add left
// nothing behind.
struct driver_core_counts {
	atomic_t core_states;	// device_core_state records alive
	atomic_t glue_dirs;	// glue directories alive
};
extern driver_core_counts driver_core_live;
