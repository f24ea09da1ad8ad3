// sysfs directories and links: a kobject's directory under its parent's
// (or /sys itself), renaming and moving it, and links between objects'
// directories.
#include "sysfs.h"

#include <omvek/bug.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/kobject.h>
#include <omvek/printk.h>
#include <omvek/slab.h>
#include <omvek/spinlock.h>
#include <omvek/string.h>

namespace {

// Held while a kobject's directory is read as a link target and while it
// is cleared at removal.
DEFINE_SPINLOCK(sysfs_symlink_target_lock);

int sysfs_do_create_link_sd(kernfs_node *parent, kobject *target_kobj, const char *name, bool warn)
{
	if (WARN_ON(!name || !parent))
		return -EINVAL;
	kernfs_node *target;
	spin_lock(&sysfs_symlink_target_lock);
	target = target_kobj->sd;
	if (target)
		kernfs_get(target);
	spin_unlock(&sysfs_symlink_target_lock);
	if (!target)
		return -ENOENT;
	kernfs_node *kn = kernfs_create_link(parent, name, target);
	kernfs_put(target);
	if (!IS_ERR(kn))
		return 0;
	if (warn && PTR_ERR(kn) == -EEXIST)
		sysfs_warn_dup(parent, name);
	return (int)PTR_ERR(kn);
}

int sysfs_do_create_link(kobject *kobj, kobject *target, const char *name, bool warn)
{
	kernfs_node *parent = kobj ? kobj->sd : sysfs_root_node;
	if (!parent)
		return -EFAULT;
	return sysfs_do_create_link_sd(parent, target, name, warn);
}

} // namespace

void sysfs_warn_dup(kernfs_node *parent, const char *name)
{
	char *buf = (char *)kzalloc(4096, GFP_KERNEL);
	if (buf)
		(void)kernfs_path(parent, buf, 4096);
	printk(KERN_WARNING "sysfs: cannot create duplicate filename '%s/%s'\n", buf ? buf : "(null)", name);
	dump_stack();
	kfree(buf);
}

int sysfs_create_dir_ns(kobject *kobj, const void *ns)
{
	if (WARN_ON(!kobj))
		return -EINVAL;
	kernfs_node *parent = kobj->parent ? kobj->parent->sd : sysfs_root_node;
	if (!parent)
		return -ENOENT;
	u32 uid, gid;
	kobject_get_ownership(kobj, &uid, &gid);
	kernfs_node *kn = kernfs_create_dir_ns(parent, kobject_name(kobj), 0755, uid, gid, kobj, ns);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_warn_dup(parent, kobject_name(kobj));
		return (int)PTR_ERR(kn);
	}
	kobj->sd = kn;
	return 0;
}

void sysfs_remove_dir(kobject *kobj)
{
	spin_lock(&sysfs_symlink_target_lock);
	kernfs_node *kn = kobj->sd;
	kobj->sd = nullptr;
	spin_unlock(&sysfs_symlink_target_lock);
	if (kn) {
		WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
		kernfs_remove(kn);
	}
}

int sysfs_rename_dir_ns(kobject *kobj, const char *new_name, const void *new_ns)
{
	kernfs_node *parent = kernfs_get_parent(kobj->sd);
	int ret = kernfs_rename_ns(kobj->sd, parent, new_name, new_ns);
	kernfs_put(parent);
	return ret;
}

int sysfs_move_dir_ns(kobject *kobj, kobject *new_parent_kobj, const void *new_ns)
{
	kernfs_node *new_parent = new_parent_kobj && new_parent_kobj->sd ? new_parent_kobj->sd : sysfs_root_node;
	return kernfs_rename_ns(kobj->sd, new_parent, kobj->sd->name, new_ns);
}

int sysfs_create_mount_point(kobject *parent_kobj, const char *name)
{
	kernfs_node *kn = kernfs_create_empty_dir(parent_kobj->sd, name);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_warn_dup(parent_kobj->sd, name);
		return (int)PTR_ERR(kn);
	}
	return 0;
}

void sysfs_remove_mount_point(kobject *parent_kobj, const char *name)
{
	(void)kernfs_remove_by_name_ns(parent_kobj->sd, name, nullptr);
}

int sysfs_create_link_sd(kernfs_node *kn, kobject *target, const char *name)
{
	return sysfs_do_create_link_sd(kn, target, name, true);
}

int sysfs_create_link(kobject *kobj, kobject *target, const char *name)
{
	return sysfs_do_create_link(kobj, target, name, true);
}

int sysfs_create_link_nowarn(kobject *kobj, kobject *target, const char *name)
{
	return sysfs_do_create_link(kobj, target, name, false);
}

void sysfs_delete_link(kobject *kobj, kobject *targ, const char *name)
{
	const void *ns = nullptr;
	spin_lock(&sysfs_symlink_target_lock);
	if (targ->sd && (kobj->sd->flags & KERNFS_NS))
		ns = targ->sd->ns;
	spin_unlock(&sysfs_symlink_target_lock);
	(void)kernfs_remove_by_name_ns(kobj->sd, name, ns);
}

void sysfs_remove_link(kobject *kobj, const char *name)
{
	kernfs_node *parent = kobj ? kobj->sd : sysfs_root_node;
	(void)kernfs_remove_by_name(parent, name);
}

int sysfs_rename_link_ns(kobject *kobj, kobject *targ, const char *old, const char *new_name, const void *new_ns)
{
	kernfs_node *parent = kobj ? kobj->sd : sysfs_root_node;
	const void *old_ns = nullptr;
	if (targ->sd)
		old_ns = targ->sd->ns;
	kernfs_node *kn = kernfs_find_and_get_ns(parent, old, old_ns);
	if (!kn)
		return -ENOENT;
	int result = -EINVAL;
	if (kernfs_type(kn) == KERNFS_LINK && (kobject *)kn->symlink.target_kn->priv == targ)
		result = kernfs_rename_ns(kn, parent, new_name, new_ns);
	kernfs_put(kn);
	return result;
}
