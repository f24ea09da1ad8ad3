// The attribute files every device carries ("uevent", "dev", "online",
// "removable"), attribute files and groups of drivers' own, the generic
// show/store pairs of plain variables, and the uevent variables of devices.
#include "base.h"

#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/kdev_t.h>
#include <omvek/kstrtox.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/uidgid.h>

namespace {

// ---- Uevents -----------------------------------------------------------------------

int dev_uevent_filter(const kobject *kobj)
{
	if (kobj->ktype != &device_ktype)
		return 0;
	const device *dev = kobj_to_dev(kobj);
	return dev->bus || dev->class_;
}

const char *dev_uevent_name(const kobject *kobj)
{
	const device *dev = kobj_to_dev(kobj);
	if (dev->bus)
		return dev->bus->name;
	if (dev->class_)
		return dev->class_->name;
	return nullptr;
}

} // namespace

const char *device_get_devnode(const device *dev, umode_t *mode, u32 *uid, u32 *gid, const char **tmp)
{
	*tmp = nullptr;
	if (dev->type && dev->type->devnode) {
		*tmp = dev->type->devnode(dev, mode, uid, gid);
		if (*tmp)
			return *tmp;
	}
	if (dev->class_ && dev->class_->devnode) {
		*tmp = dev->class_->devnode(dev, mode);
		if (*tmp)
			return *tmp;
	}
	const char *name = dev_name(dev);
	if (!strchr(name, '!'))
		return name;
	// Names may not hold '/'; '!' stands for it.
	char *s = kstrdup(name, GFP_KERNEL);
	if (!s)
		return nullptr;
	for (char *c = s; *c; c++)
		if (*c == '!')
			*c = '/';
	*tmp = s;
	return s;
}

int dev_uevent(const kobject *kobj, kobj_uevent_env *env)
{
	const device *dev = kobj_to_dev(kobj);
	int retval = 0;
	if (MAJOR(dev->devt)) {
		if (add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt)) ||
		    add_uevent_var(env, "MINOR=%u", MINOR(dev->devt)))
			return -ENOMEM;
		umode_t mode = 0;
		u32 uid = 0, gid = 0;
		const char *tmp;
		const char *name = device_get_devnode(dev, &mode, &uid, &gid, &tmp);
		if (name) {
			int r = add_uevent_var(env, "DEVNAME=%s", name);
			if (!r && mode)
				r = add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
			if (!r && uid)
				r = add_uevent_var(env, "DEVUID=%u", uid);
			if (!r && gid)
				r = add_uevent_var(env, "DEVGID=%u", gid);
			kfree(tmp);
			if (r)
				return r;
		}
	}
	if (dev->type && dev->type->name && add_uevent_var(env, "DEVTYPE=%s", dev->type->name))
		return -ENOMEM;
	if (subsys_core_state *sp = bus_to_subsys(dev->bus)) {
		// A driver leaves its bus's list under this lock, so the name of
		// the bound one stays valid while it is held.
		int r = 0;
		spin_lock(&sp->klist_drivers.k_lock);
		if (dev->driver)
			r = add_uevent_var(env, "DRIVER=%s", dev->driver->name);
		spin_unlock(&sp->klist_drivers.k_lock);
		subsys_put(sp);
		if (r)
			return r;
	}
	if (dev->bus && dev->bus->uevent)
		retval = dev->bus->uevent(dev, env);
	if (dev->class_ && dev->class_->dev_uevent)
		retval = dev->class_->dev_uevent(dev, env);
	if (dev->type && dev->type->uevent)
		retval = dev->type->uevent(dev, env);
	return retval;
}

const kset_uevent_ops device_uevent_ops = {
	.filter = dev_uevent_filter,
	.name = dev_uevent_name,
	.uevent = dev_uevent,
};

namespace {

ssize_t uevent_show(device *dev, device_attribute *, char *buf)
{
	kobject *top = &dev->kobj;
	while (!top->kset && top->parent)
		top = top->parent;
	kset *set = top->kset;
	if (!set || !set->uevent_ops || !set->uevent_ops->uevent)
		return 0;
	if (set->uevent_ops->filter && !set->uevent_ops->filter(&dev->kobj))
		return 0;
	auto *env = (kobj_uevent_env *)kzalloc(sizeof(kobj_uevent_env), GFP_KERNEL);
	if (!env)
		return -ENOMEM;
	ssize_t len = 0;
	if (!set->uevent_ops->uevent(&dev->kobj, env))
		for (int i = 0; i < env->envp_idx; i++)
			len += sysfs_emit_at(buf, (int)len, "%s\n", env->envp[i]);
	kfree(env);
	return len;
}

ssize_t uevent_store(device *dev, device_attribute *, const char *buf, size_t count)
{
	int rc = kobject_synth_uevent(&dev->kobj, buf, count);
	if (rc) {
		dev_err(dev, "uevent: failed to send synthetic uevent: %d\n", rc);
		return rc;
	}
	return (ssize_t)count;
}

ssize_t dev_show(device *dev, device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}

ssize_t online_show(device *dev, device_attribute *, char *buf)
{
	device_lock(dev);
	bool val = !dev->offline;
	device_unlock(dev);
	return sysfs_emit(buf, "%u\n", val);
}

ssize_t online_store(device *dev, device_attribute *, const char *buf, size_t count)
{
	bool val;
	int ret = kstrtobool(buf, &val);
	if (ret < 0)
		return ret;
	// stand-in(drivers/base): the device hot-plug lock and the children's
	// offline checks of online/offline come with shutdown and offline
	// handling; the bus callbacks are called directly.
	device_lock(dev);
	ret = 0;
	if (dev->offline == val) {
		ret = val ? dev->bus->online(dev) : dev->bus->offline(dev);
		if (!ret) {
			dev->offline = !val;
			kobject_uevent(&dev->kobj, val ? KOBJ_ONLINE : KOBJ_OFFLINE);
		}
	}
	device_unlock(dev);
	return ret < 0 ? ret : (ssize_t)count;
}

ssize_t removable_show(device *dev, device_attribute *, char *buf)
{
	const char *loc;
	switch (dev->removable) {
	case DEVICE_REMOVABLE:
		loc = "removable";
		break;
	case DEVICE_FIXED:
		loc = "fixed";
		break;
	default:
		loc = "unknown";
	}
	return sysfs_emit(buf, "%s\n", loc);
}

DEVICE_ATTR_RW(online);
DEVICE_ATTR_RO(removable);

bool device_supports_offline(const device *dev)
{
	return dev->bus && dev->bus->online && dev->bus->offline;
}

} // namespace

const device_attribute dev_attr_uevent = DEVICE_ATTR_INIT(uevent, 0644, uevent_show, uevent_store);
const device_attribute dev_attr_dev = DEVICE_ATTR_INIT(dev, 0444, dev_show, nullptr);

int device_add_attrs(device *dev)
{
	const device_class *cls = dev->class_;
	const device_type *type = dev->type;
	int error;
	if (cls) {
		error = device_add_groups(dev, cls->dev_groups);
		if (error)
			return error;
	}
	if (type) {
		error = device_add_groups(dev, type->groups);
		if (error)
			goto err_remove_class_groups;
	}
	error = device_add_groups(dev, dev->groups);
	if (error)
		goto err_remove_type_groups;
	if (device_supports_offline(dev) && !dev->offline_disabled) {
		error = device_create_file(dev, &dev_attr_online);
		if (error)
			goto err_remove_dev_groups;
	}
	// stand-in(drivers/base): "waiting_for_supplier" is shown only with
	// firmware-node links, which no device has here.
	if (dev->removable != DEVICE_REMOVABLE_NOT_SUPPORTED) {
		error = device_create_file(dev, &dev_attr_removable);
		if (error)
			goto err_remove_online;
	}
	// stand-in(drivers/acpi): "physical_location" needs an ACPI companion,
	// which no device has here.
	return 0;

err_remove_online:
	device_remove_file(dev, &dev_attr_online);
err_remove_dev_groups:
	device_remove_groups(dev, dev->groups);
err_remove_type_groups:
	if (type)
		device_remove_groups(dev, type->groups);
err_remove_class_groups:
	if (cls)
		device_remove_groups(dev, cls->dev_groups);
	return error;
}

void device_remove_attrs(device *dev)
{
	device_remove_file(dev, &dev_attr_removable);
	device_remove_file(dev, &dev_attr_online);
	device_remove_groups(dev, dev->groups);
	if (dev->type)
		device_remove_groups(dev, dev->type->groups);
	if (dev->class_)
		device_remove_groups(dev, dev->class_->dev_groups);
}

// ---- Files and groups -------------------------------------------------------------------

int device_create_file(device *dev, const device_attribute *attr)
{
	if (!dev)
		return 0;
	if ((attr->attr.mode & 0222) && !attr->store)
		pr_warn("Attribute %s: write permission without 'store'\n", attr->attr.name);
	else if ((attr->attr.mode & 0444) && !attr->show)
		pr_warn("Attribute %s: read permission without 'show'\n", attr->attr.name);
	return sysfs_create_file(&dev->kobj, &attr->attr);
}

void device_remove_file(device *dev, const device_attribute *attr)
{
	if (dev)
		sysfs_remove_file(&dev->kobj, &attr->attr);
}

bool device_remove_file_self(device *dev, const device_attribute *attr)
{
	return dev ? sysfs_remove_file_self(&dev->kobj, &attr->attr) : false;
}

int device_create_bin_file(device *dev, const bin_attribute *attr)
{
	return dev ? sysfs_create_bin_file(&dev->kobj, attr) : -EINVAL;
}

void device_remove_bin_file(device *dev, const bin_attribute *attr)
{
	if (dev)
		sysfs_remove_bin_file(&dev->kobj, attr);
}

int device_add_groups(device *dev, const attribute_group **groups)
{
	return sysfs_create_groups(&dev->kobj, groups);
}

void device_remove_groups(device *dev, const attribute_group **groups)
{
	sysfs_remove_groups(&dev->kobj, groups);
}

namespace {

union devres_groups_ptr {
	const attribute_group *group;
	const attribute_group **groups;
};

void devm_attr_group_remove(device *dev, void *res)
{
	sysfs_remove_group(&dev->kobj, ((devres_groups_ptr *)res)->group);
}

void devm_attr_groups_remove(device *dev, void *res)
{
	sysfs_remove_groups(&dev->kobj, ((devres_groups_ptr *)res)->groups);
}

} // namespace

int devm_device_add_group(device *dev, const attribute_group *grp)
{
	auto *p = (devres_groups_ptr *)__devres_alloc_node(devm_attr_group_remove, sizeof(devres_groups_ptr),
							   GFP_KERNEL, -1, "devm_attr_group_remove");
	if (!p)
		return -ENOMEM;
	int error = sysfs_create_group(&dev->kobj, grp);
	if (error) {
		devres_free(p);
		return error;
	}
	p->group = grp;
	devres_add(dev, p);
	return 0;
}

int devm_device_add_groups(device *dev, const attribute_group **groups)
{
	auto *p = (devres_groups_ptr *)__devres_alloc_node(devm_attr_groups_remove, sizeof(devres_groups_ptr),
							   GFP_KERNEL, -1, "devm_attr_groups_remove");
	if (!p)
		return -ENOMEM;
	int error = sysfs_create_groups(&dev->kobj, groups);
	if (error) {
		devres_free(p);
		return error;
	}
	p->groups = groups;
	devres_add(dev, p);
	return 0;
}

// ---- Plain variables -----------------------------------------------------------------------

ssize_t device_show_ulong(device *, device_attribute *attr, char *buf)
{
	auto *ea = container_of(attr, dev_ext_attribute, attr);
	return sysfs_emit(buf, "%lx\n", *(unsigned long *)ea->var);
}

ssize_t device_store_ulong(device *, device_attribute *attr, const char *buf, size_t count)
{
	auto *ea = container_of(attr, dev_ext_attribute, attr);
	unsigned long new_val;
	int ret = kstrtoul(buf, 0, &new_val);
	if (ret)
		return ret;
	*(unsigned long *)ea->var = new_val;
	return (ssize_t)count;
}

ssize_t device_show_int(device *, device_attribute *attr, char *buf)
{
	auto *ea = container_of(attr, dev_ext_attribute, attr);
	return sysfs_emit(buf, "%d\n", *(int *)ea->var);
}

ssize_t device_store_int(device *, device_attribute *attr, const char *buf, size_t count)
{
	auto *ea = container_of(attr, dev_ext_attribute, attr);
	long new_val;
	int ret = kstrtol(buf, 0, &new_val);
	if (ret)
		return ret;
	*(int *)ea->var = (int)new_val;
	return (ssize_t)count;
}

ssize_t device_show_bool(device *, device_attribute *attr, char *buf)
{
	auto *ea = container_of(attr, dev_ext_attribute, attr);
	return sysfs_emit(buf, "%d\n", *(bool *)ea->var);
}

ssize_t device_store_bool(device *, device_attribute *attr, const char *buf, size_t count)
{
	auto *ea = container_of(attr, dev_ext_attribute, attr);
	if (kstrtobool(buf, (bool *)ea->var) < 0)
		return -EINVAL;
	return (ssize_t)count;
}
