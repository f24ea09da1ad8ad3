// Devices: initialisation, naming, adding to sysfs with the exact order of
// the steps and of their unwinding, deletion, release, glue directories of
// classes, the /sys/dev links, root devices and the children of a device.
#include "base.h"

#include <omvek/bug.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/kdev_t.h>
#include <omvek/kernel.h>
#include <omvek/kernfs.h>
#include <omvek/panic.h>
#include <omvek/bitops.h>
#include <omvek/module.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/string_helpers.h>
#include <omvek/workqueue.h>

kset *devices_kset;
kobject *sysfs_dev_block_kobj;
kobject *sysfs_dev_char_kobj;
driver_core_counts driver_core_live;

namespace {

kobject *dev_kobj;
kobject *virtual_dir;
DEFINE_MUTEX(virtual_dir_lock);
DEFINE_MUTEX(gdp_mutex);	// creation and deletion of glue directories
workqueue_struct *device_link_wq;

// A class directory between a parent that is not of the class and the
// class devices below it.
struct class_glue_dir {
	kobject kobj;
	const device_class *class_;
};

void class_dir_release(kobject *kobj)
{
	atomic_dec(&driver_core_live.glue_dirs);
	kfree(container_of(kobj, class_glue_dir, kobj));
}

const kobj_ns_type_operations *class_dir_child_ns_type(const kobject *kobj)
{
	return container_of((kobject *)kobj, class_glue_dir, kobj)->class_->ns_type;
}

const kobj_type class_dir_ktype = {
	.release = class_dir_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.child_ns_type = class_dir_child_ns_type,
};

void klist_children_get(klist_node *n) { get_device(to_device_private_parent(n)->device); }
void klist_children_put(klist_node *n) { put_device(to_device_private_parent(n)->device); }

// Partitions carry no "device" link and block devices are listed under
// /sys/dev/block; the block layer's class and type are known by name.
bool device_is_partition(const device *dev)
{
	return dev->type && dev->type->name && !strcmp(dev->type->name, "partition");
}

bool device_is_block(const device *dev) { return dev->class_ && !strcmp(dev->class_->name, "block"); }

kobject *device_to_dev_kobj(device *dev)
{
	return device_is_block(dev) ? sysfs_dev_block_kobj : sysfs_dev_char_kobj;
}

void format_devt(char *buf, size_t size, u32 devt) { snprintf(buf, size, "%u:%u", MAJOR(devt), MINOR(devt)); }

[[nodiscard]] int device_create_sys_dev_entry(device *dev)
{
	char devt_str[16];
	format_devt(devt_str, sizeof(devt_str), dev->devt);
	return sysfs_create_link(device_to_dev_kobj(dev), &dev->kobj, devt_str);
}

void device_remove_sys_dev_entry(device *dev)
{
	char devt_str[16];
	format_devt(devt_str, sizeof(devt_str), dev->devt);
	sysfs_remove_link(device_to_dev_kobj(dev), devt_str);
}

// The directory a device's own directory is made in: an error pointer, or
// null for the top of the device set.
kobject *get_device_parent(device *dev, device *parent)
{
	if (dev->class_) {
		kobject *parent_kobj;
		if (!parent) {
			parent_kobj = virtual_device_parent();
			if (!parent_kobj)
				return (kobject *)ERR_PTR(-ENOMEM);
		} else if (parent->class_ && !dev->class_->ns_type) {
			return &parent->kobj;
		} else {
			parent_kobj = &parent->kobj;
		}

		subsys_core_state *sp = class_to_subsys(dev->class_);
		if (!sp)
			return (kobject *)ERR_PTR(-EINVAL);
		mutex_lock(&gdp_mutex);
		kobject *found = nullptr;
		spin_lock(&sp->glue_dirs.list_lock);
		kobject *k;
		list_for_each_entry(k, &sp->glue_dirs.list, entry) {
			if (k->parent == parent_kobj) {
				found = kobject_get(k);
				break;
			}
		}
		spin_unlock(&sp->glue_dirs.list_lock);
		if (found) {
			mutex_unlock(&gdp_mutex);
			subsys_put(sp);
			return found;
		}
		auto *dir = (class_glue_dir *)kzalloc(sizeof(class_glue_dir), GFP_KERNEL);
		if (!dir) {
			mutex_unlock(&gdp_mutex);
			subsys_put(sp);
			return (kobject *)ERR_PTR(-ENOMEM);
		}
		atomic_inc(&driver_core_live.glue_dirs);
		dir->class_ = dev->class_;
		kobject_init(&dir->kobj, &class_dir_ktype);
		dir->kobj.kset = &sp->glue_dirs;
		int r = kobject_add(&dir->kobj, parent_kobj, "%s", dev->class_->name);
		mutex_unlock(&gdp_mutex);
		subsys_put(sp);
		if (r) {
			kobject_put(&dir->kobj);
			return (kobject *)ERR_PTR(r);
		}
		return &dir->kobj;
	}
	if (parent)
		return &parent->kobj;
	if (dev->bus) {
		// The root device outlives its bus's devices; the directory
		// reference is the one kobject_add takes.
		device *root = bus_get_dev_root(dev->bus);
		if (root) {
			put_device(root);
			return &root->kobj;
		}
	}
	return nullptr;
}

bool live_in_glue_dir(kobject *kobj, device *dev)
{
	if (!kobj || !dev->class_)
		return false;
	return kobj->kset && kobj->ktype == &class_dir_ktype &&
	       container_of(kobj, class_glue_dir, kobj)->class_ == dev->class_;
}

kobject *get_glue_dir(device *dev) { return dev->kobj.parent; }

// Deletes an empty glue directory with its last user; a reference is
// dropped in every case.
void cleanup_glue_dir(device *dev, kobject *glue)
{
	if (!live_in_glue_dir(glue, dev))
		return;
	mutex_lock(&gdp_mutex);
	if (glue->sd && !glue->sd->dir.subdir_count && refcount_read(&glue->kref) == 1)
		kobject_del(glue);
	kobject_put(glue);
	mutex_unlock(&gdp_mutex);
}

[[nodiscard]] int device_add_class_symlinks(device *dev)
{
	if (!dev->class_)
		return 0;
	subsys_core_state *sp = class_to_subsys(dev->class_);
	if (!sp)
		return 0;
	int error = sysfs_create_link(&dev->kobj, &sp->subsys.kobj, "subsystem");
	if (error)
		goto out;
	if (dev->parent && !device_is_partition(dev)) {
		error = sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device");
		if (error)
			goto out_subsys;
	}
	error = sysfs_create_link(&sp->subsys.kobj, &dev->kobj, dev_name(dev));
	if (error)
		goto out_device;
	goto out;
out_device:
	if (dev->parent && !device_is_partition(dev))
		sysfs_remove_link(&dev->kobj, "device");
out_subsys:
	sysfs_remove_link(&dev->kobj, "subsystem");
out:
	subsys_put(sp);
	return error;
}

void device_remove_class_symlinks(device *dev)
{
	if (!dev->class_)
		return;
	subsys_core_state *sp = class_to_subsys(dev->class_);
	if (!sp)
		return;
	if (dev->parent && !device_is_partition(dev))
		sysfs_remove_link(&dev->kobj, "device");
	sysfs_remove_link(&dev->kobj, "subsystem");
	sysfs_delete_link(&sp->subsys.kobj, &dev->kobj, dev_name(dev));
	subsys_put(sp);
}

[[nodiscard]] int device_private_init(device *dev)
{
	dev->core_state = (device_core_state *)kzalloc(sizeof(device_core_state), GFP_KERNEL);
	if (!dev->core_state)
		return -ENOMEM;
	atomic_inc(&driver_core_live.core_states);
	dev->core_state->device = dev;
	klist_init(&dev->core_state->klist_children, klist_children_get, klist_children_put);
	INIT_LIST_HEAD(&dev->core_state->deferred_probe);
	return 0;
}

void device_private_free(device *dev)
{
	if (!dev->core_state)
		return;
	kfree(dev->core_state->deferred_probe_reason);
	kfree(dev->core_state);
	dev->core_state = nullptr;
	atomic_dec(&driver_core_live.core_states);
}

void device_release(kobject *kobj)
{
	device *dev = kobj_to_dev(kobj);
	// Drivers may add resources after deletion; they go with the device.
	devres_release_all(dev);
	kfree(dev->dma_range_map);
	dev->dma_range_map = nullptr;
	kfree_const(dev->driver_override);
	dev->driver_override = nullptr;
	device_core_state *p = dev->core_state;
	if (dev->release)
		dev->release(dev);
	else if (dev->type && dev->type->release)
		dev->type->release(dev);
	else if (dev->class_ && dev->class_->dev_release)
		dev->class_->dev_release(dev);
	else
		pr_err("Device '%s' does not have a release() function, it is broken and must be fixed.\n",
		       dev_name(dev));
	// The record may be gone; only the private state is ours to free.
	if (p) {
		kfree(p->deferred_probe_reason);
		kfree(p);
		atomic_dec(&driver_core_live.core_states);
	}
}

const void *device_namespace(const kobject *kobj)
{
	const device *dev = kobj_to_dev(kobj);
	if (dev->class_ && dev->class_->ns_type && dev->class_->namespace_)
		return dev->class_->namespace_(dev);
	return nullptr;
}

void device_get_ownership(const kobject *kobj, u32 *uid, u32 *gid)
{
	const device *dev = kobj_to_dev(kobj);
	if (dev->class_ && dev->class_->get_ownership)
		dev->class_->get_ownership(dev, uid, gid);
}

ssize_t dev_attr_show(kobject *kobj, attribute *attr, char *buf)
{
	auto *da = container_of(attr, device_attribute, attr);
	if (!da->show)
		return -EIO;
	ssize_t r = da->show(kobj_to_dev(kobj), da, buf);
	if (r >= (ssize_t)PAGE_SIZE)
		printk(KERN_ERR "dev_attr_show: %pS returned bad count\n", (void *)da->show);
	return r;
}

ssize_t dev_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
	auto *da = container_of(attr, device_attribute, attr);
	return da->store ? da->store(kobj_to_dev(kobj), da, buf, count) : -EIO;
}

const sysfs_ops dev_sysfs_ops = {
	.show = dev_attr_show,
	.store = dev_attr_store,
};

} // namespace

const kobj_type device_ktype = {
	.release = device_release,
	.sysfs_ops = &dev_sysfs_ops,
	.ns = device_namespace,
	.get_ownership = device_get_ownership,
};

void device_initialize(device *dev)
{
	dev->kobj.kset = devices_kset;
	kobject_init(&dev->kobj, &device_ktype);
	INIT_LIST_HEAD(&dev->dma_pools);
	mutex_init(&dev->mutex);
	spin_lock_init(&dev->driver_override_lock);
	spin_lock_init(&dev->devres_lock);
	INIT_LIST_HEAD(&dev->devres_head);
	INIT_LIST_HEAD(&dev->links.suppliers);
	INIT_LIST_HEAD(&dev->links.consumers);
	INIT_LIST_HEAD(&dev->links.defer_sync);
	dev->links.status = DL_DEV_NO_DRIVER;
	// stand-in(drivers/base): the early power state and runtime PM
	// of the device are set up with power management.
}

int dev_set_name(device *dev, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = kobject_set_name_vargs(&dev->kobj, fmt, ap);
	va_end(ap);
	return r;
}

device *get_device(device *dev)
{
	return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr;
}

void put_device(device *dev)
{
	if (dev)
		kobject_put(&dev->kobj);
}

bool kill_device(device *dev)
{
	device_lock_assert(dev);
	if (dev->core_state->dead)
		return false;
	dev->core_state->dead = true;
	return true;
}

const char *dev_driver_string(const device *dev)
{
	// The driver pointer may be cleared by a concurrent unbind; read it once.
	const driver *drv = READ_ONCE(dev->driver);
	if (drv)
		return drv->name;
	if (dev->bus)
		return dev->bus->name;
	if (dev->class_)
		return dev->class_->name;
	return "";
}

kobject *virtual_device_parent(void)
{
	kobject *k = smp_load_acquire(&virtual_dir);
	if (k)
		return k;
	mutex_lock(&virtual_dir_lock);
	if (!virtual_dir)
		smp_store_release(&virtual_dir, kobject_create_and_add("virtual", &devices_kset->kobj));
	mutex_unlock(&virtual_dir_lock);
	return virtual_dir;
}

int device_add(device *dev)
{
	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	int error = 0;
	device *parent = nullptr;
	kobject *kobj;
	kobject *glue_dir = nullptr;

	if (!dev->core_state) {
		error = device_private_init(dev);
		if (error)
			goto name_error;
	}

	// Statically named devices are named once, here.
	if (dev->init_name) {
		error = dev_set_name(dev, "%s", dev->init_name);
		dev->init_name = nullptr;
	}
	if (!error && !kobject_name(&dev->kobj)) {
		if (dev->bus && dev->bus->dev_name)
			error = dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
		else
			error = -EINVAL;
	}
	if (error)
		goto name_error;

	parent = get_device(dev->parent);
	kobj = get_device_parent(dev, parent);
	if (IS_ERR(kobj)) {
		error = (int)PTR_ERR(kobj);
		goto parent_error;
	}
	if (kobj)
		dev->kobj.parent = kobj;

	error = kobject_add(&dev->kobj, dev->kobj.parent, nullptr);
	if (error) {
		glue_dir = kobj;
		goto Error;
	}

	// stand-in(drivers/acpi): the ACPI companion and software-node
	// notifications; no device has a firmware companion here.

	error = device_create_file(dev, &dev_attr_uevent);
	if (error)
		goto attrError;
	error = device_add_class_symlinks(dev);
	if (error)
		goto SymlinkError;
	error = device_add_attrs(dev);
	if (error)
		goto AttrsError;
	error = bus_add_device(dev);
	if (error)
		goto BusError;
	// stand-in(drivers/base): dpm_sysfs_add and device_pm_add, with
	// the "power" directory.

	if (MAJOR(dev->devt)) {
		error = device_create_file(dev, &dev_attr_dev);
		if (error)
			goto DevAttrError;
		error = device_create_sys_dev_entry(dev);
		if (error) {
			device_remove_file(dev, &dev_attr_dev);
			goto DevAttrError;
		}
	}

	bus_notify(dev, BUS_NOTIFY_ADD_DEVICE);
	kobject_uevent(&dev->kobj, KOBJ_ADD);
	// stand-in(drivers/base): firmware-node links; no device has a node.

	device_lock(dev);
	set_bit(0, &dev->ready_to_probe);
	device_unlock(dev);
	bus_probe_device(dev);

	if (parent)
		klist_add_tail(&dev->core_state->knode_parent, &parent->core_state->klist_children);

	if (dev->class_) {
		subsys_core_state *sp = class_to_subsys(dev->class_);
		if (sp) {
			mutex_lock(&sp->mutex);
			klist_add_tail(&dev->core_state->knode_class, &sp->klist_devices);
			class_interface *intf;
			list_for_each_entry(intf, &sp->interfaces, node)
				if (intf->add_dev)
					intf->add_dev(dev);
			mutex_unlock(&sp->mutex);
			subsys_put(sp);
		}
	}
	put_device(dev);
	return 0;

DevAttrError:
	dev->driver = nullptr;
	bus_remove_device(dev);
BusError:
	device_remove_attrs(dev);
AttrsError:
	device_remove_class_symlinks(dev);
SymlinkError:
	device_remove_file(dev, &dev_attr_uevent);
attrError:
	kobject_uevent(&dev->kobj, KOBJ_REMOVE);
	glue_dir = get_glue_dir(dev);
	kobject_del(&dev->kobj);
Error:
	cleanup_glue_dir(dev, glue_dir);
parent_error:
	put_device(parent);
name_error:
	device_private_free(dev);
	put_device(dev);
	return error;
}

int device_register(device *dev)
{
	device_initialize(dev);
	return device_add(dev);
}

void device_del(device *dev)
{
	device *parent = dev->parent;
	device_lock(dev);
	(void)kill_device(dev);
	device_unlock(dev);

	bus_notify(dev, BUS_NOTIFY_DEL_DEVICE);
	if (parent)
		klist_del(&dev->core_state->knode_parent);
	if (MAJOR(dev->devt)) {
		device_remove_sys_dev_entry(dev);
		device_remove_file(dev, &dev_attr_dev);
	}
	if (dev->class_) {
		device_remove_class_symlinks(dev);
		subsys_core_state *sp = class_to_subsys(dev->class_);
		if (sp) {
			mutex_lock(&sp->mutex);
			class_interface *intf;
			list_for_each_entry(intf, &sp->interfaces, node)
				if (intf->remove_dev)
					intf->remove_dev(dev);
			klist_del(&dev->core_state->knode_class);
			mutex_unlock(&sp->mutex);
			subsys_put(sp);
		}
	}
	device_remove_file(dev, &dev_attr_uevent);
	device_remove_attrs(dev);
	bus_remove_device(dev);
	driver_deferred_probe_del(dev);
	// stand-in(drivers/base): device links; none are made yet, so there are
	// none to delete.
	devres_release_all(dev);

	bus_notify(dev, BUS_NOTIFY_REMOVED_DEVICE);
	kobject_uevent(&dev->kobj, KOBJ_REMOVE);
	kobject *glue_dir = get_glue_dir(dev);
	kobject_del(&dev->kobj);
	cleanup_glue_dir(dev, glue_dir);
	put_device(parent);
}

void device_unregister(device *dev)
{
	device_del(dev);
	put_device(dev);
}

namespace {

void device_create_release(device *dev) { kfree(dev); }

__printf(6, 0) device *device_create_groups_vargs(const device_class *cls, device *parent, u32 devt,
						  void *drvdata, const attribute_group **groups,
						  const char *fmt, va_list args)
{
	if (IS_ERR_OR_NULL(cls))
		return (device *)ERR_PTR(-ENODEV);
	auto *dev = (device *)kzalloc(sizeof(device), GFP_KERNEL);
	if (!dev)
		return (device *)ERR_PTR(-ENOMEM);
	device_initialize(dev);
	dev->devt = devt;
	dev->class_ = cls;
	dev->parent = parent;
	dev->groups = groups;
	dev->release = device_create_release;
	dev_set_drvdata(dev, drvdata);
	int r = kobject_set_name_vargs(&dev->kobj, fmt, args);
	if (!r)
		r = device_add(dev);
	if (r) {
		put_device(dev);
		return (device *)ERR_PTR(r);
	}
	return dev;
}

} // namespace

device *device_create(const device_class *cls, device *parent, u32 devt, void *drvdata, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	device *d = device_create_groups_vargs(cls, parent, devt, drvdata, nullptr, fmt, ap);
	va_end(ap);
	return d;
}

device *device_create_with_groups(const device_class *cls, device *parent, u32 devt, void *drvdata,
				  const attribute_group **groups, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	device *d = device_create_groups_vargs(cls, parent, devt, drvdata, groups, fmt, ap);
	va_end(ap);
	return d;
}

void device_destroy(const device_class *cls, u32 devt)
{
	device *dev = class_find_device_by_devt(cls, devt);
	if (dev) {
		put_device(dev);
		device_unregister(dev);
	}
}

namespace {

struct root_device {
	device dev;
	module *owner;
};

void root_device_release(device *dev) { kfree(container_of(dev, root_device, dev)); }

} // namespace

device *__root_device_register(const char *name, module *owner)
{
	auto *root = (root_device *)kzalloc(sizeof(root_device), GFP_KERNEL);
	if (!root)
		return (device *)ERR_PTR(-ENOMEM);
	int err = dev_set_name(&root->dev, "%s", name);
	if (err) {
		kfree(root);
		return (device *)ERR_PTR(err);
	}
	root->dev.release = root_device_release;
	err = device_register(&root->dev);
	if (err) {
		put_device(&root->dev);
		return (device *)ERR_PTR(err);
	}
	// stand-in(drivers/base): the "module" link of a root device comes with
	// the module objects in sysfs; the owner is only remembered.
	root->owner = owner;
	return &root->dev;
}

void root_device_unregister(device *dev)
{
	device_unregister(dev);
}

// ---- Children --------------------------------------------------------------------

int device_for_each_child(device *parent, void *data, int (*fn)(device *dev, void *data))
{
	if (!parent || !parent->core_state)
		return 0;
	klist_iter i;
	klist_iter_init(&parent->core_state->klist_children, &i);
	int error = 0;
	klist_node *n;
	while (!error && (n = klist_next(&i)))
		error = fn(to_device_private_parent(n)->device, data);
	klist_iter_exit(&i);
	return error;
}

int device_for_each_child_reverse(device *parent, void *data, int (*fn)(device *dev, void *data))
{
	return device_for_each_child_reverse_from(parent, nullptr, data, fn);
}

int device_for_each_child_reverse_from(device *parent, device *from, void *data,
				       int (*fn)(device *dev, void *data))
{
	if (!parent || !parent->core_state)
		return 0;
	klist_iter i;
	klist_iter_init_node(&parent->core_state->klist_children, &i,
			     from && from->core_state ? &from->core_state->knode_parent : nullptr);
	int error = 0;
	klist_node *n;
	while (!error && (n = klist_prev(&i)))
		error = fn(to_device_private_parent(n)->device, data);
	klist_iter_exit(&i);
	return error;
}

device *device_find_child(device *parent, void *data, int (*match)(device *dev, void *data))
{
	if (!parent || !parent->core_state)
		return nullptr;
	klist_iter i;
	klist_iter_init(&parent->core_state->klist_children, &i);
	device *child = nullptr;
	klist_node *n;
	while ((n = klist_next(&i))) {
		device *d = to_device_private_parent(n)->device;
		if (match(d, data)) {
			child = get_device(d);
			break;
		}
	}
	klist_iter_exit(&i);
	return child;
}

namespace {

int match_child_name(device *dev, void *name) { return sysfs_streq(dev_name(dev), (const char *)name); }
int match_any_child(device *, void *) { return 1; }

} // namespace

device *device_find_child_by_name(device *parent, const char *name)
{
	return device_find_child(parent, (void *)name, match_child_name);
}

device *device_find_any_child(device *parent) { return device_find_child(parent, nullptr, match_any_child); }

int device_match_name(device *dev, const void *name) { return sysfs_streq(dev_name(dev), (const char *)name); }
int device_match_devt(device *dev, const void *pdevt) { return dev->devt == *(const u32 *)pdevt; }
int device_match_fwnode(device *dev, const void *fwnode) { return dev->fwnode == fwnode; }
int device_match_of_node(device *dev, const void *np) { return dev->of_node == np; }
int device_match_any(device *, const void *) { return 1; }

void device_set_node(device *dev, fwnode_handle *fwnode)
{
	dev->fwnode = fwnode;
	dev->of_node = nullptr;
}

// ---- Start-up -----------------------------------------------------------------------

int devices_init(void)
{
	devices_kset = kset_create_and_add("devices", &device_uevent_ops, nullptr);
	if (!devices_kset)
		return -ENOMEM;
	dev_kobj = kobject_create_and_add("dev", nullptr);
	if (!dev_kobj)
		goto dev_kobj_err;
	sysfs_dev_block_kobj = kobject_create_and_add("block", dev_kobj);
	if (!sysfs_dev_block_kobj)
		goto block_kobj_err;
	sysfs_dev_char_kobj = kobject_create_and_add("char", dev_kobj);
	if (!sysfs_dev_char_kobj)
		goto char_kobj_err;
	device_link_wq = alloc_workqueue("device_link_wq", 0, 0);
	if (!device_link_wq)
		goto wq_err;
	return 0;

wq_err:
	kobject_put(sysfs_dev_char_kobj);
char_kobj_err:
	kobject_put(sysfs_dev_block_kobj);
block_kobj_err:
	kobject_put(dev_kobj);
dev_kobj_err:
	kset_unregister(devices_kset);
	return -ENOMEM;
}

void __init driver_init(void)
{
	// A core that cannot make its top directories leaves every driver
	// without a place; that is fatal at start-up.
	if (devices_init() || buses_init() || classes_init())
		panic("driver core: cannot create the device directories\n");
	driver_deferred_probe_init();
}
