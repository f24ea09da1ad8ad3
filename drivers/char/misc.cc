// Character major 10, "misc": one minor per registered driver, found by a
// walk of the registry on every open.
//
// stand-in(fs/proc): /proc/misc, listing "%3i %s\n" per record.
#include <omvek/miscdevice.h>

#include <omvek/bug.h>
#include <omvek/cdev.h>
#include <omvek/device.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/idr.h>
#include <omvek/init.h>
#include <omvek/kdev_t.h>
#include <omvek/kmod.h>
#include <omvek/module.h>
#include <omvek/mutex.h>
#include <omvek/printk.h>
#include <omvek/slab.h>

namespace {

// Minors 256 and up are handed out dynamically; the device number has 20
// bits of minor.
constexpr unsigned int misc_dynamic_first = 256;
constexpr unsigned int misc_minor_max = (1u << 20) - 1;

DEFINE_MUTEX(misc_mtx);	// guards misc_list, misc_minors and every open
LIST_HEAD(misc_list);
DEFINE_IDA(misc_minors);

misc_device *find_minor(unsigned int minor)
{
	misc_device *c;
	list_for_each_entry(c, &misc_list, list)
		if ((unsigned int)c->minor == minor)
			return c;
	return nullptr;
}

int misc_open(inode *ino, file *filp)
{
	unsigned int minor = MINOR(ino->rdev);
	const file_ops_table *new_fops = nullptr;
	misc_device *c;
	int err = -ENODEV;

	mutex_lock(&misc_mtx);
	c = find_minor(minor);
	if (c && (!c->fops->owner || try_module_get(c->fops->owner)))
		new_fops = c->fops;
	// Fixed minors may belong to a module not loaded yet; ask for it with
	// the lock dropped, so that it can register itself.
	if (!new_fops && minor < (unsigned int)MISC_DYNAMIC_MINOR) {
		mutex_unlock(&misc_mtx);
		(void)request_module("char-major-%d-%d", MISC_MAJOR, minor);
		mutex_lock(&misc_mtx);
		c = find_minor(minor);
		if (c && (!c->fops->owner || try_module_get(c->fops->owner)))
			new_fops = c->fops;
	}
	if (!new_fops)
		goto fail;

	filp->private_data = c;
	if (filp->ops->owner)
		module_put(filp->ops->owner);
	filp->ops = new_fops;
	err = 0;
	if (filp->ops->open)
		err = filp->ops->open(ino, filp);
fail:
	mutex_unlock(&misc_mtx);
	return err;
}

// Node names and modes of the records that ask for their own.
char *misc_devnode(const device *dev, umode_t *mode)
{
	auto *c = (misc_device *)dev_get_drvdata(dev);
	if (mode && c->mode)
		*mode = c->mode;
	if (c->nodename)
		return kstrdup(c->nodename, GFP_KERNEL);
	return nullptr;
}

const device_class misc_class = {
	.name = "misc",
	.devnode = misc_devnode,
};

const file_ops_table misc_fops = {
	.llseek = noop_llseek,
	.open = misc_open,
};

} // namespace

int misc_register(misc_device *misc)
{
	bool is_dynamic = misc->minor == MISC_DYNAMIC_MINOR;
	int err = 0;

	INIT_LIST_HEAD(&misc->list);
	mutex_lock(&misc_mtx);
	if (is_dynamic) {
		int i = ida_alloc_range(&misc_minors, misc_dynamic_first, misc_minor_max, GFP_KERNEL);
		if (i < 0) {
			err = -EBUSY;
			goto out;
		}
		misc->minor = i;
	} else {
		if (misc->minor < 0 || (unsigned int)misc->minor > misc_minor_max ||
		    find_minor((unsigned int)misc->minor)) {
			err = -EBUSY;
			goto out;
		}
		int i = ida_alloc_range(&misc_minors, (unsigned int)misc->minor,
					(unsigned int)misc->minor, GFP_KERNEL);
		if (i < 0) {
			err = -EBUSY;
			goto out;
		}
	}
	misc->this_device = device_create_with_groups(&misc_class, misc->parent, MKDEV(MISC_MAJOR, (u32)misc->minor),
						      misc, misc->groups, "%s", misc->name);
	if (IS_ERR(misc->this_device)) {
		err = (int)PTR_ERR(misc->this_device);
		ida_free(&misc_minors, (unsigned int)misc->minor);
		if (is_dynamic)
			misc->minor = MISC_DYNAMIC_MINOR;
		goto out;
	}
	list_add(&misc->list, &misc_list);
out:
	mutex_unlock(&misc_mtx);
	return err;
}

void misc_deregister(misc_device *misc)
{
	// A record never registered may hold a zeroed link: not on the list
	// either, and not to be unlinked.
	if (WARN_ON(!misc->list.next || list_empty(&misc->list)))
		return;
	mutex_lock(&misc_mtx);
	list_del_init(&misc->list);
	device_destroy(&misc_class, MKDEV(MISC_MAJOR, (u32)misc->minor));
	ida_free(&misc_minors, (unsigned int)misc->minor);
	if (misc->minor > MISC_DYNAMIC_MINOR)
		misc->minor = MISC_DYNAMIC_MINOR;
	mutex_unlock(&misc_mtx);
}

static int __init misc_init(void)
{
	int err = class_register(&misc_class);
	if (err)
		return err;
	err = __register_chrdev(MISC_MAJOR, 0, misc_minor_max + 1, "misc", &misc_fops);
	if (err) {
		pr_err("unable to get major %d for misc devices\n", MISC_MAJOR);
		class_unregister(&misc_class);
		return err;
	}
	return 0;
}
subsys_initcall(misc_init);
