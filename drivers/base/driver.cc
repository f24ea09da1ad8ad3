// Drivers: registration on their bus with /sys/bus/<bus>/drivers/<name>
// and its "bind", "unbind" and "uevent" files, walks over a driver's
// devices, and lookups by name.
#include "base.h"

#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/slab.h>
#include <omvek/string.h>

namespace {

void driver_release(kobject *kobj)
{
	kfree(to_driver(kobj));
}

ssize_t drv_attr_show(kobject *kobj, attribute *attr, char *buf)
{
	auto *da = container_of(attr, driver_attribute, attr);
	return da->show ? da->show(to_driver(kobj)->driver, buf) : -EIO;
}

ssize_t drv_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
	auto *da = container_of(attr, driver_attribute, attr);
	return da->store ? da->store(to_driver(kobj)->driver, buf, count) : -EIO;
}

} // namespace

const sysfs_ops driver_sysfs_ops = {
	.show = drv_attr_show,
	.store = drv_attr_store,
};

namespace {

const kobj_type driver_ktype = {
	.release = driver_release,
	.sysfs_ops = &driver_sysfs_ops,
};

void klist_driver_devices_get(klist_node *n) { get_device(to_device_private_driver(n)->device); }
void klist_driver_devices_put(klist_node *n) { put_device(to_device_private_driver(n)->device); }

ssize_t drv_uevent_store(driver *drv, const char *buf, size_t count)
{
	int rc = kobject_synth_uevent(&drv->p->kobj, buf, count);
	return rc ? rc : (ssize_t)count;
}

ssize_t bind_store(driver *drv, const char *buf, size_t count)
{
	device *dev = bus_find_device_by_name(drv->bus, nullptr, buf);
	int err = -ENODEV;
	if (dev && driver_match_device(drv, dev)) {
		err = device_driver_attach(drv, dev);
		if (!err)
			err = (int)count;
	}
	put_device(dev);
	return err;
}

ssize_t unbind_store(driver *drv, const char *buf, size_t count)
{
	device *dev = bus_find_device_by_name(drv->bus, nullptr, buf);
	int err = -ENODEV;
	if (dev && dev->driver == drv) {
		device_driver_detach(dev);
		err = (int)count;
	}
	put_device(dev);
	return err;
}

const driver_attribute driver_attr_uevent = {{"uevent", 0200}, nullptr, drv_uevent_store};
const driver_attribute driver_attr_bind = {{"bind", 0200}, nullptr, bind_store};
const driver_attribute driver_attr_unbind = {{"unbind", 0200}, nullptr, unbind_store};

[[nodiscard]] int add_bind_files(driver *drv)
{
	int ret = driver_create_file(drv, &driver_attr_unbind);
	if (ret)
		return ret;
	ret = driver_create_file(drv, &driver_attr_bind);
	if (ret)
		driver_remove_file(drv, &driver_attr_unbind);
	return ret;
}

void remove_bind_files(driver *drv)
{
	driver_remove_file(drv, &driver_attr_bind);
	driver_remove_file(drv, &driver_attr_unbind);
}

device *next_driver_device(klist_iter *i)
{
	klist_node *n = klist_next(i);
	return n ? to_device_private_driver(n)->device : nullptr;
}

int match_driver_name(driver *drv, void *name) { return !strcmp(drv->name, (const char *)name); }

struct find_ctx {
	const char *name;
	driver *found;
};

int find_driver(driver *drv, void *data)
{
	auto *c = (find_ctx *)data;
	if (!match_driver_name(drv, (void *)c->name))
		return 0;
	c->found = drv;
	return 1;
}

} // namespace

int bus_add_driver(driver *drv)
{
	subsys_core_state *sp = bus_to_subsys(drv->bus);
	if (!sp)
		return -EINVAL;
	auto *priv = (driver_core_state *)kzalloc(sizeof(driver_core_state), GFP_KERNEL);
	int error;
	if (!priv) {
		error = -ENOMEM;
		goto out_put_bus;
	}
	klist_init(&priv->klist_devices, klist_driver_devices_get, klist_driver_devices_put);
	priv->driver = drv;
	drv->p = priv;
	priv->kobj.kset = sp->drivers_kset;
	error = kobject_init_and_add(&priv->kobj, &driver_ktype, nullptr, "%s", drv->name);
	if (error)
		goto out_unregister;
	klist_add_tail(&priv->knode_bus, &sp->klist_drivers);
	if (sp->drivers_autoprobe) {
		error = driver_attach(drv);
		if (error)
			goto out_del_list;
	}
	error = module_add_driver(drv->owner, drv);
	if (error) {
		printk(KERN_ERR "%s: failed to create module links for %s\n", "bus_add_driver", drv->name);
		goto out_detach;
	}
	error = driver_create_file(drv, &driver_attr_uevent);
	if (error)
		printk(KERN_ERR "%s: uevent attr (%s) failed\n", "bus_add_driver", drv->name);
	error = driver_add_groups(drv, drv->bus->drv_groups);
	if (error)
		printk(KERN_ERR "%s: driver_add_groups(%s) failed\n", "bus_add_driver", drv->name);
	if (!drv->suppress_bind_attrs) {
		error = add_bind_files(drv);
		if (error)
			printk(KERN_ERR "%s: add_bind_files(%s) failed\n", "bus_add_driver", drv->name);
	}
	// The subsystem reference stays with the registered driver.
	return 0;

out_detach:
	driver_detach(drv);
out_del_list:
	klist_del(&priv->knode_bus);
out_unregister:
	kobject_put(&priv->kobj);
	drv->p = nullptr;
out_put_bus:
	subsys_put(sp);
	return error;
}

void bus_remove_driver(driver *drv)
{
	subsys_core_state *sp = bus_to_subsys(drv->bus);
	if (!sp)
		return;
	if (!drv->suppress_bind_attrs)
		remove_bind_files(drv);
	driver_remove_groups(drv, drv->bus->drv_groups);
	driver_remove_file(drv, &driver_attr_uevent);
	klist_remove(&drv->p->knode_bus);
	driver_detach(drv);
	module_remove_driver(drv);
	kobject_put(&drv->p->kobj);
	drv->p = nullptr;
	// The lookup's reference and the registration's.
	subsys_put(sp);
	subsys_put(sp);
}

int driver_register(driver *drv)
{
	if (!bus_is_registered(drv->bus)) {
		pr_err("Driver '%s' was unable to register with bus_type '%s' because the bus was not initialized.\n",
		       drv->name, drv->bus->name);
		return -EINVAL;
	}
	if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
	    (drv->bus->shutdown && drv->shutdown))
		pr_warn("Driver '%s' needs updating - please use bus_type methods\n", drv->name);
	if (driver_find(drv->name, drv->bus)) {
		pr_err("Error: Driver '%s' is already registered, aborting...\n", drv->name);
		return -EBUSY;
	}
	int ret = bus_add_driver(drv);
	if (ret)
		return ret;
	ret = driver_add_groups(drv, drv->groups);
	if (ret) {
		bus_remove_driver(drv);
		return ret;
	}
	kobject_uevent(&drv->p->kobj, KOBJ_ADD);
	deferred_probe_extend_timeout();
	return 0;
}

void driver_unregister(driver *drv)
{
	if (!drv || !drv->p) {
		WARN(1, "Unexpected driver unregister!\n");
		return;
	}
	driver_remove_groups(drv, drv->groups);
	bus_remove_driver(drv);
}

driver *driver_find(const char *name, const bus_type *bus)
{
	find_ctx c = {name, nullptr};
	(void)bus_for_each_drv(bus, nullptr, &c, find_driver);
	return c.found;
}

int driver_for_each_device(driver *drv, device *start, void *data, int (*fn)(device *dev, void *data))
{
	if (!drv || !drv->p)
		return -EINVAL;
	klist_iter i;
	klist_iter_init_node(&drv->p->klist_devices, &i,
			     start && start->core_state ? &start->core_state->knode_driver : nullptr);
	int error = 0;
	device *dev;
	while (!error && (dev = next_driver_device(&i)))
		error = fn(dev, data);
	klist_iter_exit(&i);
	return error;
}

device *driver_find_device(driver *drv, device *start, const void *data,
			   int (*match)(device *dev, const void *data))
{
	if (!drv || !drv->p)
		return nullptr;
	klist_iter i;
	klist_iter_init_node(&drv->p->klist_devices, &i,
			     start && start->core_state ? &start->core_state->knode_driver : nullptr);
	device *dev;
	while ((dev = next_driver_device(&i)))
		if (match(dev, data)) {
			get_device(dev);
			break;
		}
	klist_iter_exit(&i);
	return dev;
}

int driver_create_file(driver *drv, const driver_attribute *attr)
{
	if (!drv)
		return -EINVAL;
	return sysfs_create_file(&drv->p->kobj, &attr->attr);
}

void driver_remove_file(driver *drv, const driver_attribute *attr)
{
	if (drv)
		sysfs_remove_file(&drv->p->kobj, &attr->attr);
}

int driver_add_groups(driver *drv, const attribute_group **groups)
{
	return sysfs_create_groups(&drv->p->kobj, groups);
}

void driver_remove_groups(driver *drv, const attribute_group **groups)
{
	sysfs_remove_groups(&drv->p->kobj, groups);
}

// stand-in(kernel/modules): module objects have no sysfs directory yet, so
// a driver gets no "module" link and its module no "drivers" directory.
int module_add_driver(module *, const driver *drv)
{
	(void)drv;
	return 0;
}

void module_remove_driver(const driver *) {}
