// Buses: registration with /sys/bus/<name>/{devices,drivers} and the bus
// files, membership of devices, the bus notifier, subsystem interfaces,
// "system" and "virtual" subsystems with their root devices, walks and
// lookups over a bus's devices and drivers, and the "driver_override" file.
#include "base.h"

#include <omvek/bug.h>
#include <omvek/err.h>
#include <omvek/kernel.h>
#include <omvek/errno.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/string_helpers.h>

kset *system_kset;

namespace {

kset *bus_kset;

void bus_release(kobject *k)
{
	subsys_core_state *priv = to_subsys_private(k);
	kfree(priv);
}

ssize_t bus_attr_show(kobject *kobj, attribute *attr, char *buf)
{
	auto *ba = container_of(attr, bus_attribute, attr);
	return ba->show ? ba->show(to_subsys_private(kobj)->bus, buf) : -EIO;
}

ssize_t bus_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
	auto *ba = container_of(attr, bus_attribute, attr);
	return ba->store ? ba->store(to_subsys_private(kobj)->bus, buf, count) : -EIO;
}

} // namespace

const sysfs_ops bus_sysfs_ops = {
	.show = bus_attr_show,
	.store = bus_attr_store,
};

namespace {

const kobj_type bus_ktype = {
	.release = bus_release,
	.sysfs_ops = &bus_sysfs_ops,
};

int bus_uevent_filter(const kobject *kobj) { return kobj->ktype == &bus_ktype; }

const kset_uevent_ops bus_uevent_ops = {
	.filter = bus_uevent_filter,
};

void klist_devices_get(klist_node *n) { get_device(to_device_private_bus(n)->device); }
void klist_devices_put(klist_node *n) { put_device(to_device_private_bus(n)->device); }

device *next_device(klist_iter *i)
{
	klist_node *n = klist_next(i);
	return n ? to_device_private_bus(n)->device : nullptr;
}

ssize_t bus_uevent_store(const bus_type *bus, const char *buf, size_t count)
{
	subsys_core_state *sp = bus_to_subsys(bus);
	if (!sp)
		return -EINVAL;
	int ret = kobject_synth_uevent(&sp->subsys.kobj, buf, count);
	subsys_put(sp);
	return ret ? ret : (ssize_t)count;
}

// Written through its own pointer type; mode 0200.
bus_attribute bus_attr_uevent = {{"uevent", 0200}, nullptr, bus_uevent_store};

ssize_t drivers_autoprobe_show(const bus_type *bus, char *buf)
{
	subsys_core_state *sp = bus_to_subsys(bus);
	if (!sp)
		return -EINVAL;
	int v = sp->drivers_autoprobe;
	subsys_put(sp);
	return sysfs_emit(buf, "%d\n", v);
}

ssize_t drivers_autoprobe_store(const bus_type *bus, const char *buf, size_t count)
{
	subsys_core_state *sp = bus_to_subsys(bus);
	if (!sp)
		return -EINVAL;
	sp->drivers_autoprobe = buf[0] != '0';
	subsys_put(sp);
	return (ssize_t)count;
}

int bus_rescan_one(device *dev, void *)
{
	if (dev->driver)
		return 0;
	if (dev->parent && dev->bus->need_parent_lock)
		device_lock(dev->parent);
	int ret = device_attach(dev);
	if (dev->parent && dev->bus->need_parent_lock)
		device_unlock(dev->parent);
	return ret < 0 ? ret : 0;
}

ssize_t drivers_probe_store(const bus_type *bus, const char *buf, size_t count)
{
	device *dev = bus_find_device_by_name(bus, nullptr, buf);
	if (!dev)
		return -ENODEV;
	ssize_t err = bus_rescan_one(dev, nullptr) ? -EINVAL : (ssize_t)count;
	put_device(dev);
	return err;
}

bus_attribute bus_attr_drivers_autoprobe = {{"drivers_autoprobe", 0644}, drivers_autoprobe_show,
					    drivers_autoprobe_store};
bus_attribute bus_attr_drivers_probe = {{"drivers_probe", 0200}, nullptr, drivers_probe_store};

ssize_t driver_override_show(device *dev, device_attribute *, char *buf)
{
	spin_lock(&dev->driver_override_lock);
	ssize_t len = sysfs_emit(buf, "%s\n", dev->driver_override);
	spin_unlock(&dev->driver_override_lock);
	return len;
}

ssize_t driver_override_store(device *dev, device_attribute *, const char *buf, size_t count)
{
	int ret = __device_set_driver_override(dev, buf, count);
	return ret ? ret : (ssize_t)count;
}

DEVICE_ATTR_RW(driver_override);
attribute *driver_override_dev_attrs[] = {&dev_attr_driver_override.attr, nullptr};
const attribute_group driver_override_dev_group = {.attrs = driver_override_dev_attrs};

} // namespace

void subsys_put(subsys_core_state *sp)
{
	if (sp)
		kobject_put(&sp->subsys.kobj);
}

subsys_core_state *bus_to_subsys(const bus_type *bus)
{
	if (!bus || !bus_kset)
		return nullptr;
	subsys_core_state *found = nullptr;
	spin_lock(&bus_kset->list_lock);
	kobject *k;
	list_for_each_entry(k, &bus_kset->list, entry) {
		subsys_core_state *sp = to_subsys_private(k);
		if (sp->bus == bus) {
			found = subsys_get(sp);
			break;
		}
	}
	spin_unlock(&bus_kset->list_lock);
	return found;
}

bool bus_is_registered(const bus_type *bus)
{
	subsys_core_state *sp = bus_to_subsys(bus);
	subsys_put(sp);
	return sp != nullptr;
}

kset *bus_get_kset(const bus_type *bus)
{
	subsys_core_state *sp = bus_to_subsys(bus);
	if (!sp)
		return nullptr;
	kset *k = &sp->subsys;
	subsys_put(sp);
	return k;
}

device *bus_get_dev_root(const bus_type *bus)
{
	subsys_core_state *sp = bus_to_subsys(bus);
	if (!sp)
		return nullptr;
	device *d = get_device(sp->dev_root);
	subsys_put(sp);
	return d;
}

int bus_create_file(const bus_type *bus, bus_attribute *attr)
{
	subsys_core_state *sp = bus_to_subsys(bus);
	if (!sp)
		return -EINVAL;
	int r = sysfs_create_file(&sp->subsys.kobj, &attr->attr);
	subsys_put(sp);
	return r;
}

void bus_remove_file(const bus_type *bus, bus_attribute *attr)
{
	subsys_core_state *sp = bus_to_subsys(bus);
	if (!sp)
		return;
	sysfs_remove_file(&sp->subsys.kobj, &attr->attr);
	subsys_put(sp);
}

int bus_register(const bus_type *bus)
{
	auto *priv = (subsys_core_state *)kzalloc(sizeof(subsys_core_state), GFP_KERNEL);
	if (!priv)
		return -ENOMEM;
	priv->bus = bus;
	BLOCKING_INIT_NOTIFIER_HEAD(&priv->bus_notifier);
	int retval = kobject_set_name(&priv->subsys.kobj, "%s", bus->name);
	if (retval) {
		kfree(priv);
		return retval;
	}
	priv->subsys.kobj.kset = bus_kset;
	priv->subsys.kobj.ktype = &bus_ktype;
	priv->drivers_autoprobe = 1;
	INIT_LIST_HEAD(&priv->interfaces);
	mutex_init(&priv->mutex);
	klist_init(&priv->klist_devices, klist_devices_get, klist_devices_put);
	klist_init(&priv->klist_drivers, nullptr, nullptr);
	retval = kset_register(&priv->subsys);
	if (retval) {
		kfree(priv);
		return retval;
	}
	retval = bus_create_file(bus, &bus_attr_uevent);
	if (retval)
		goto bus_uevent_fail;
	priv->devices_kset = kset_create_and_add("devices", nullptr, &priv->subsys.kobj);
	if (!priv->devices_kset) {
		retval = -ENOMEM;
		goto bus_devices_fail;
	}
	priv->drivers_kset = kset_create_and_add("drivers", nullptr, &priv->subsys.kobj);
	if (!priv->drivers_kset) {
		retval = -ENOMEM;
		goto bus_drivers_fail;
	}
	retval = bus_create_file(bus, &bus_attr_drivers_probe);
	if (retval)
		goto bus_probe_files_fail;
	retval = bus_create_file(bus, &bus_attr_drivers_autoprobe);
	if (retval) {
		bus_remove_file(bus, &bus_attr_drivers_probe);
		goto bus_probe_files_fail;
	}
	retval = sysfs_create_groups(&priv->subsys.kobj, bus->bus_groups);
	if (retval)
		goto bus_groups_fail;
	return 0;

bus_groups_fail:
	bus_remove_file(bus, &bus_attr_drivers_autoprobe);
	bus_remove_file(bus, &bus_attr_drivers_probe);
bus_probe_files_fail:
	kset_unregister(priv->drivers_kset);
bus_drivers_fail:
	kset_unregister(priv->devices_kset);
bus_devices_fail:
	bus_remove_file(bus, &bus_attr_uevent);
bus_uevent_fail:
	// The set's release frees the record.
	kset_unregister(&priv->subsys);
	return retval;
}

void bus_unregister(const bus_type *bus)
{
	subsys_core_state *sp = bus_to_subsys(bus);
	if (!sp)
		return;
	if (sp->dev_root)
		device_unregister(sp->dev_root);
	sysfs_remove_groups(&sp->subsys.kobj, bus->bus_groups);
	bus_remove_file(bus, &bus_attr_drivers_autoprobe);
	bus_remove_file(bus, &bus_attr_drivers_probe);
	bus_remove_file(bus, &bus_attr_uevent);
	kset_unregister(sp->drivers_kset);
	kset_unregister(sp->devices_kset);
	kset_unregister(&sp->subsys);
	subsys_put(sp);
}

int bus_register_notifier(const bus_type *bus, notifier_block *nb)
{
	subsys_core_state *sp = bus_to_subsys(bus);
	if (!sp)
		return -EINVAL;
	int r = blocking_notifier_chain_register(&sp->bus_notifier, nb);
	subsys_put(sp);
	return r;
}

int bus_unregister_notifier(const bus_type *bus, notifier_block *nb)
{
	subsys_core_state *sp = bus_to_subsys(bus);
	if (!sp)
		return -EINVAL;
	int r = blocking_notifier_chain_unregister(&sp->bus_notifier, nb);
	subsys_put(sp);
	return r;
}

void bus_notify(device *dev, unsigned long event)
{
	subsys_core_state *sp = bus_to_subsys(dev->bus);
	if (!sp)
		return;
	blocking_notifier_call_chain(&sp->bus_notifier, event, dev);
	subsys_put(sp);
}

int bus_add_device(device *dev)
{
	if (!dev->bus)
		return 0;
	subsys_core_state *sp = bus_to_subsys(dev->bus);
	if (!sp) {
		pr_err("%s: cannot add device '%s' to unregistered bus '%s'\n", "bus_add_device", dev_name(dev),
		       dev->bus->name);
		return -EINVAL;
	}
	int error = device_add_groups(dev, dev->bus->dev_groups);
	if (error)
		goto out_put;
	if (dev->bus->driver_override) {
		error = sysfs_create_group(&dev->kobj, &driver_override_dev_group);
		if (error)
			goto out_groups;
	}
	error = sysfs_create_link(&sp->devices_kset->kobj, &dev->kobj, dev_name(dev));
	if (error)
		goto out_override;
	error = sysfs_create_link(&dev->kobj, &sp->subsys.kobj, "subsystem");
	if (error)
		goto out_subsys;
	klist_add_tail(&dev->core_state->knode_bus, &sp->klist_devices);
	// The subsystem reference stays while the device is on the bus.
	return 0;

out_subsys:
	sysfs_remove_link(&sp->devices_kset->kobj, dev_name(dev));
out_override:
	if (dev->bus->driver_override)
		sysfs_remove_group(&dev->kobj, &driver_override_dev_group);
out_groups:
	device_remove_groups(dev, dev->bus->dev_groups);
out_put:
	subsys_put(sp);
	return error;
}

void bus_probe_device(device *dev)
{
	subsys_core_state *sp = bus_to_subsys(dev->bus);
	if (!sp)
		return;
	if (sp->drivers_autoprobe)
		device_initial_probe(dev);
	mutex_lock(&sp->mutex);
	subsys_interface *sif;
	list_for_each_entry(sif, &sp->interfaces, node)
		if (sif->add_dev)
			sif->add_dev(dev, sif);
	mutex_unlock(&sp->mutex);
	subsys_put(sp);
}

void bus_remove_device(device *dev)
{
	subsys_core_state *sp = bus_to_subsys(dev->bus);
	if (!sp)
		return;
	mutex_lock(&sp->mutex);
	subsys_interface *sif;
	list_for_each_entry(sif, &sp->interfaces, node)
		if (sif->remove_dev)
			sif->remove_dev(dev, sif);
	mutex_unlock(&sp->mutex);
	sysfs_remove_link(&dev->kobj, "subsystem");
	sysfs_remove_link(&sp->devices_kset->kobj, dev_name(dev));
	if (dev->bus->driver_override)
		sysfs_remove_group(&dev->kobj, &driver_override_dev_group);
	device_remove_groups(dev, dev->bus->dev_groups);
	bool was_on = klist_node_attached(&dev->core_state->knode_bus);
	if (was_on)
		klist_del(&dev->core_state->knode_bus);
	device_release_driver(dev);
	// The lookup's reference, and the one kept while the device was on the bus.
	if (was_on)
		subsys_put(sp);
	subsys_put(sp);
}

int bus_for_each_dev(const bus_type *bus, device *start, void *data, int (*fn)(device *dev, void *data))
{
	subsys_core_state *sp = bus_to_subsys(bus);
	if (!sp)
		return -EINVAL;
	klist_iter i;
	klist_iter_init_node(&sp->klist_devices, &i,
			     start && start->core_state ? &start->core_state->knode_bus : nullptr);
	int error = 0;
	device *dev;
	while (!error && (dev = next_device(&i)))
		error = fn(dev, data);
	klist_iter_exit(&i);
	subsys_put(sp);
	return error;
}

device *bus_find_device(const bus_type *bus, device *start, const void *data,
			int (*match)(device *dev, const void *data))
{
	subsys_core_state *sp = bus_to_subsys(bus);
	if (!sp)
		return nullptr;
	klist_iter i;
	klist_iter_init_node(&sp->klist_devices, &i,
			     start && start->core_state ? &start->core_state->knode_bus : nullptr);
	device *dev;
	while ((dev = next_device(&i)))
		if (match(dev, data)) {
			get_device(dev);
			break;
		}
	klist_iter_exit(&i);
	subsys_put(sp);
	return dev;
}

int bus_for_each_drv(const bus_type *bus, driver *start, void *data, int (*fn)(driver *drv, void *data))
{
	subsys_core_state *sp = bus_to_subsys(bus);
	if (!sp)
		return -EINVAL;
	klist_iter i;
	klist_iter_init_node(&sp->klist_drivers, &i, start && start->p ? &start->p->knode_bus : nullptr);
	int error = 0;
	klist_node *n;
	while (!error && (n = klist_next(&i)))
		error = fn(container_of(n, driver_core_state, knode_bus)->driver, data);
	klist_iter_exit(&i);
	subsys_put(sp);
	return error;
}

int bus_rescan_devices(const bus_type *bus)
{
	return bus_for_each_dev(bus, nullptr, nullptr, bus_rescan_one);
}

int device_reprobe(device *dev)
{
	if (dev->driver)
		device_driver_detach(dev);
	return bus_rescan_one(dev, nullptr);
}

void bus_sort_breadthfirst(const bus_type *bus, int (*compare)(const device *a, const device *b))
{
	subsys_core_state *sp = bus_to_subsys(bus);
	if (!sp)
		return;
	LIST_HEAD(sorted);
	spin_lock(&sp->klist_devices.k_lock);
	while (!list_empty(&sp->klist_devices.k_list)) {
		klist_node *n = list_first_entry(&sp->klist_devices.k_list, klist_node, n_node);
		device *a = to_device_private_bus(n)->device;
		list_del(&n->n_node);
		list_head *pos = &sorted;
		klist_node *m;
		list_for_each_entry(m, &sorted, n_node) {
			if (compare(a, to_device_private_bus(m)->device) <= 0) {
				pos = &m->n_node;
				break;
			}
		}
		list_add_tail(&n->n_node, pos);
	}
	list_splice_init(&sorted, &sp->klist_devices.k_list);
	spin_unlock(&sp->klist_devices.k_lock);
	subsys_put(sp);
}

int subsys_interface_register(subsys_interface *sif)
{
	if (!sif || !sif->subsys)
		return -ENODEV;
	subsys_core_state *sp = bus_to_subsys(sif->subsys);
	if (!sp)
		return -EINVAL;
	mutex_lock(&sp->mutex);
	list_add_tail(&sif->node, &sp->interfaces);
	if (sif->add_dev) {
		klist_iter i;
		klist_iter_init(&sp->klist_devices, &i);
		device *dev;
		while ((dev = next_device(&i)))
			sif->add_dev(dev, sif);
		klist_iter_exit(&i);
	}
	mutex_unlock(&sp->mutex);
	// The interface keeps the subsystem reference until it goes.
	return 0;
}

void subsys_interface_unregister(subsys_interface *sif)
{
	if (!sif || !sif->subsys)
		return;
	subsys_core_state *sp = bus_to_subsys(sif->subsys);
	if (!sp)
		return;
	mutex_lock(&sp->mutex);
	list_del_init(&sif->node);
	if (sif->remove_dev) {
		klist_iter i;
		klist_iter_init(&sp->klist_devices, &i);
		device *dev;
		while ((dev = next_device(&i)))
			sif->remove_dev(dev, sif);
		klist_iter_exit(&i);
	}
	mutex_unlock(&sp->mutex);
	subsys_put(sp);
	subsys_put(sp);
}

namespace {

void system_root_device_release(device *dev) { kfree(dev); }

[[nodiscard]] int subsys_register(const bus_type *subsys, const attribute_group **groups,
				  kobject *parent_of_root)
{
	int err = bus_register(subsys);
	if (err < 0)
		return err;
	subsys_core_state *sp = bus_to_subsys(subsys);
	if (!sp) {
		err = -EINVAL;
		goto err_sp;
	}
	{
		auto *dev = (device *)kzalloc(sizeof(device), GFP_KERNEL);
		if (!dev) {
			err = -ENOMEM;
			goto err_dev;
		}
		err = dev_set_name(dev, "%s", subsys->name);
		if (err < 0) {
			kfree(dev);
			goto err_dev;
		}
		dev->kobj.parent = parent_of_root;
		dev->groups = groups;
		dev->release = system_root_device_release;
		err = device_register(dev);
		if (err < 0) {
			put_device(dev);
			goto err_dev;
		}
		sp->dev_root = dev;
		subsys_put(sp);
		return 0;
	}
err_dev:
	subsys_put(sp);
err_sp:
	bus_unregister(subsys);
	return err;
}

} // namespace

int subsys_system_register(const bus_type *subsys, const attribute_group **groups)
{
	return subsys_register(subsys, groups, &system_kset->kobj);
}

int subsys_virtual_register(const bus_type *subsys, const attribute_group **groups)
{
	kobject *virtual_dir = virtual_device_parent();
	if (!virtual_dir)
		return -ENOMEM;
	return subsys_register(subsys, groups, virtual_dir);
}

int __device_set_driver_override(device *dev, const char *s, size_t len)
{
	if (!s || len >= PAGE_SIZE - 1)
		return -EINVAL;
	len = strlen(s);
	const char *old;
	if (!len) {
		spin_lock(&dev->driver_override_lock);
		old = dev->driver_override;
		dev->driver_override = nullptr;
		spin_unlock(&dev->driver_override_lock);
		kfree(old);
		return 0;
	}
	const char *cp = strnchr(s, len, '\n');
	if (cp)
		len = (size_t)(cp - s);
	char *copy = nullptr;
	if (len) {
		copy = kstrndup(s, len, GFP_KERNEL);
		if (!copy)
			return -ENOMEM;
	}
	spin_lock(&dev->driver_override_lock);
	old = dev->driver_override;
	dev->driver_override = copy;
	spin_unlock(&dev->driver_override_lock);
	kfree(old);
	return 0;
}

int driver_set_override(device *dev, const char **override, const char *s, size_t len)
{
	if (!override || !s || len >= PAGE_SIZE - 1)
		return -EINVAL;
	len = strlen(s);
	const char *old;
	if (!len) {
		device_lock(dev);
		old = *override;
		*override = nullptr;
		device_unlock(dev);
		kfree(old);
		return 0;
	}
	const char *cp = strnchr(s, len, '\n');
	if (cp)
		len = (size_t)(cp - s);
	char *copy = nullptr;
	if (len) {
		copy = kstrndup(s, len, GFP_KERNEL);
		if (!copy)
			return -ENOMEM;
	}
	device_lock(dev);
	old = *override;
	*override = copy;
	device_unlock(dev);
	kfree(old);
	return 0;
}

int buses_init(void)
{
	bus_kset = kset_create_and_add("bus", &bus_uevent_ops, nullptr);
	if (!bus_kset)
		return -ENOMEM;
	system_kset = kset_create_and_add("system", nullptr, &devices_kset->kobj);
	if (!system_kset) {
		kset_unregister(bus_kset);
		bus_kset = nullptr;
		return -ENOMEM;
	}
	return 0;
}
