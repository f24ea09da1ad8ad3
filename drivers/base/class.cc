// Device classes: /sys/class/<name> with one link per member, walks and
// lookups over the members, class interfaces, class attribute files and
// the link-only "compat" class directories.
#include "base.h"

#include <omvek/bug.h>
#include <omvek/err.h>
#include <omvek/kernel.h>
#include <omvek/errno.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>

namespace {

kset *class_kset;

void class_release(kobject *kobj)
{
	subsys_core_state *cp = to_subsys_private(kobj);
	const device_class *cls = cp->class_;
	if (cls && cls->class_release)
		cls->class_release(cls);
	kfree(cp);
}

ssize_t class_attr_show(kobject *kobj, attribute *attr, char *buf)
{
	auto *ca = container_of(attr, class_attribute, attr);
	return ca->show ? ca->show(to_subsys_private(kobj)->class_, ca, buf) : -EIO;
}

ssize_t class_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
	auto *ca = container_of(attr, class_attribute, attr);
	return ca->store ? ca->store(to_subsys_private(kobj)->class_, ca, buf, count) : -EIO;
}

const sysfs_ops class_sysfs_ops = {
	.show = class_attr_show,
	.store = class_attr_store,
};

const kobj_ns_type_operations *class_child_ns_type(const kobject *kobj)
{
	return to_subsys_private((kobject *)kobj)->class_->ns_type;
}

const kobj_type class_ktype = {
	.release = class_release,
	.sysfs_ops = &class_sysfs_ops,
	.child_ns_type = class_child_ns_type,
};

void klist_class_dev_get(klist_node *n) { get_device(to_device_private_class(n)->device); }
void klist_class_dev_put(klist_node *n) { put_device(to_device_private_class(n)->device); }

void class_create_release(const device_class *cls) { kfree(cls); }

} // namespace

subsys_core_state *class_to_subsys(const device_class *cls)
{
	if (!cls || !class_kset)
		return nullptr;
	subsys_core_state *found = nullptr;
	spin_lock(&class_kset->list_lock);
	kobject *k;
	list_for_each_entry(k, &class_kset->list, entry) {
		subsys_core_state *cp = to_subsys_private(k);
		if (cp->class_ == cls) {
			found = subsys_get(cp);
			break;
		}
	}
	spin_unlock(&class_kset->list_lock);
	return found;
}

bool class_is_registered(const device_class *cls)
{
	subsys_core_state *sp = class_to_subsys(cls);
	subsys_put(sp);
	return sp != nullptr;
}

int class_register(const device_class *cls)
{
	auto *cp = (subsys_core_state *)kzalloc(sizeof(subsys_core_state), GFP_KERNEL);
	if (!cp)
		return -ENOMEM;
	klist_init(&cp->klist_devices, klist_class_dev_get, klist_class_dev_put);
	INIT_LIST_HEAD(&cp->interfaces);
	kset_init(&cp->glue_dirs);
	mutex_init(&cp->mutex);
	int error = kobject_set_name(&cp->subsys.kobj, "%s", cls->name);
	if (error) {
		kfree(cp);
		return error;
	}
	cp->subsys.kobj.kset = class_kset;
	cp->subsys.kobj.ktype = &class_ktype;
	cp->class_ = cls;
	error = kset_register(&cp->subsys);
	if (error) {
		kfree(cp);
		return error;
	}
	error = sysfs_create_groups(&cp->subsys.kobj, cls->class_groups);
	if (error) {
		kobject_del(&cp->subsys.kobj);
		kfree_const(cp->subsys.kobj.name);
		kfree(cp);
		return error;
	}
	return 0;
}

void class_unregister(const device_class *cls)
{
	subsys_core_state *sp = class_to_subsys(cls);
	if (!sp)
		return;
	sysfs_remove_groups(&sp->subsys.kobj, cls->class_groups);
	kset_unregister(&sp->subsys);
	subsys_put(sp);
}

device_class *class_create(const char *name)
{
	auto *cls = (device_class *)kzalloc(sizeof(device_class), GFP_KERNEL);
	if (!cls)
		return (device_class *)ERR_PTR(-ENOMEM);
	cls->name = name;
	cls->class_release = class_create_release;
	int retval = class_register(cls);
	if (retval) {
		kfree(cls);
		return (device_class *)ERR_PTR(retval);
	}
	return cls;
}

void class_destroy(const device_class *cls)
{
	if (IS_ERR_OR_NULL(cls))
		return;
	class_unregister(cls);
}

int class_create_file_ns(const device_class *cls, const class_attribute *attr, const void *ns)
{
	subsys_core_state *sp = class_to_subsys(cls);
	if (!sp)
		return -EINVAL;
	int error = sysfs_create_file_ns(&sp->subsys.kobj, &attr->attr, ns);
	subsys_put(sp);
	return error;
}

void class_remove_file_ns(const device_class *cls, const class_attribute *attr, const void *ns)
{
	subsys_core_state *sp = class_to_subsys(cls);
	if (!sp)
		return;
	sysfs_remove_file_ns(&sp->subsys.kobj, &attr->attr, ns);
	subsys_put(sp);
}

ssize_t show_class_attr_string(const device_class *, const class_attribute *attr, char *buf)
{
	auto *cs = container_of(attr, class_attribute_string, attr);
	return sysfs_emit(buf, "%s\n", cs->str);
}

void class_dev_iter_init(class_dev_iter *iter, const device_class *cls, const device *start,
			 const device_type *type)
{
	subsys_core_state *sp = class_to_subsys(cls);
	*iter = {};
	if (!sp) {
		pr_crit("%s: class %p was not registered yet\n", "class_dev_iter_init", (const void *)cls);
		return;
	}
	klist_iter_init_node(&sp->klist_devices, &iter->ki,
			     start && start->core_state ? &start->core_state->knode_class : nullptr);
	iter->type = type;
	iter->sp = sp;
}

device *class_dev_iter_next(class_dev_iter *iter)
{
	if (!iter->sp)
		return nullptr;
	for (;;) {
		klist_node *knode = klist_next(&iter->ki);
		if (!knode)
			return nullptr;
		device *dev = to_device_private_class(knode)->device;
		if (!iter->type || iter->type == dev->type)
			return dev;
	}
}

void class_dev_iter_exit(class_dev_iter *iter)
{
	if (!iter->sp)
		return;
	klist_iter_exit(&iter->ki);
	subsys_put(iter->sp);
	iter->sp = nullptr;
}

int class_for_each_device(const device_class *cls, const device *start, void *data,
			  int (*fn)(device *dev, void *data))
{
	if (!cls)
		return -EINVAL;
	if (!class_is_registered(cls)) {
		WARN(1, "%s called for class '%s' before it was initialized", "class_for_each_device", cls->name);
		return -EINVAL;
	}
	class_dev_iter iter;
	class_dev_iter_init(&iter, cls, start, nullptr);
	int error = 0;
	device *dev;
	while (!error && (dev = class_dev_iter_next(&iter)))
		error = fn(dev, data);
	class_dev_iter_exit(&iter);
	return error;
}

device *class_find_device(const device_class *cls, const device *start, const void *data,
			  int (*match)(device *dev, const void *data))
{
	if (!cls)
		return nullptr;
	if (!class_is_registered(cls)) {
		WARN(1, "%s called for class '%s' before it was initialized", "class_find_device", cls->name);
		return nullptr;
	}
	class_dev_iter iter;
	class_dev_iter_init(&iter, cls, start, nullptr);
	device *dev;
	while ((dev = class_dev_iter_next(&iter)))
		if (match(dev, data)) {
			get_device(dev);
			break;
		}
	class_dev_iter_exit(&iter);
	return dev;
}

int class_interface_register(class_interface *intf)
{
	if (!intf || !intf->class_)
		return -ENODEV;
	subsys_core_state *sp = class_to_subsys(intf->class_);
	if (!sp)
		return -EINVAL;
	// The interface keeps this reference until it is unregistered.
	mutex_lock(&sp->mutex);
	list_add_tail(&intf->node, &sp->interfaces);
	if (intf->add_dev) {
		class_dev_iter iter;
		class_dev_iter_init(&iter, intf->class_, nullptr, nullptr);
		device *dev;
		while ((dev = class_dev_iter_next(&iter)))
			intf->add_dev(dev);
		class_dev_iter_exit(&iter);
	}
	mutex_unlock(&sp->mutex);
	return 0;
}

void class_interface_unregister(class_interface *intf)
{
	if (!intf || !intf->class_)
		return;
	subsys_core_state *sp = class_to_subsys(intf->class_);
	if (!sp)
		return;
	mutex_lock(&sp->mutex);
	list_del_init(&intf->node);
	if (intf->remove_dev) {
		class_dev_iter iter;
		class_dev_iter_init(&iter, intf->class_, nullptr, nullptr);
		device *dev;
		while ((dev = class_dev_iter_next(&iter)))
			intf->remove_dev(dev);
		class_dev_iter_exit(&iter);
	}
	mutex_unlock(&sp->mutex);
	subsys_put(sp);
	subsys_put(sp);
}

class_compat *class_compat_register(const char *name)
{
	auto *cls = (class_compat *)kmalloc(sizeof(class_compat), GFP_KERNEL);
	if (!cls)
		return nullptr;
	cls->kobj = kobject_create_and_add(name, &class_kset->kobj);
	if (!cls->kobj) {
		kfree(cls);
		return nullptr;
	}
	return cls;
}

void class_compat_unregister(class_compat *cls)
{
	kobject_put(cls->kobj);
	kfree(cls);
}

int class_compat_create_link(class_compat *cls, device *dev, device *device_link)
{
	int error = sysfs_create_link(cls->kobj, &dev->kobj, dev_name(dev));
	if (error)
		return error;
	if (device_link) {
		error = sysfs_create_link(&dev->kobj, &device_link->kobj, "device");
		if (error)
			sysfs_remove_link(cls->kobj, dev_name(dev));
	}
	return error;
}

void class_compat_remove_link(class_compat *cls, device *dev, device *device_link)
{
	if (device_link)
		sysfs_remove_link(&dev->kobj, "device");
	sysfs_remove_link(cls->kobj, dev_name(dev));
}

int classes_init(void)
{
	class_kset = kset_create_and_add("class", nullptr, nullptr);
	return class_kset ? 0 : -ENOMEM;
}
