// sysfs attribute groups: sets of attributes, in a subdirectory of their
// own or the kobject's directory, each shown or hidden per object by the
// group's visibility callbacks.
#include "sysfs.h"

#include <omvek/bug.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/kobject.h>
#include <omvek/printk.h>

namespace {

void remove_files(kernfs_node *parent, const attribute_group *grp)
{
	if (grp->attrs)
		for (attribute *const *attr = grp->attrs; *attr; attr++)
			(void)kernfs_remove_by_name(parent, (*attr)->name);
	if (grp->bin_attrs)
		for (bin_attribute *const *bin_attr = grp->bin_attrs; *bin_attr; bin_attr++)
			(void)kernfs_remove_by_name(parent, (*bin_attr)->attr.name);
}

int create_files(kernfs_node *parent, kobject *kobj, u32 uid, u32 gid, const attribute_group *grp, int update)
{
	int error = 0;
	if (grp->attrs) {
		int i = 0;
		for (attribute *const *attr = grp->attrs; *attr && !error; i++, attr++) {
			umode_t mode = (*attr)->mode;
			// Updating re-evaluates visibility: drop the old file first.
			if (update)
				(void)kernfs_remove_by_name(parent, (*attr)->name);
			if (grp->is_visible) {
				mode = grp->is_visible(kobj, *attr, i);
				if (!mode)
					continue;
			}
			WARN((mode & ~(SYSFS_PREALLOC | 0664)), "Attribute %s: Invalid permissions 0%o\n",
			     (*attr)->name, mode);
			mode &= SYSFS_PREALLOC | 0664;
			error = sysfs_add_file_mode_ns(parent, *attr, mode, uid, gid, nullptr);
		}
		if (error) {
			remove_files(parent, grp);
			return error;
		}
	}
	if (grp->bin_attrs) {
		int i = 0;
		for (bin_attribute *const *bin_attr = grp->bin_attrs; *bin_attr; i++, bin_attr++) {
			umode_t mode = (*bin_attr)->attr.mode;
			if (update)
				(void)kernfs_remove_by_name(parent, (*bin_attr)->attr.name);
			if (grp->is_bin_visible) {
				mode = grp->is_bin_visible(kobj, *bin_attr, i);
				if (!mode)
					continue;
			}
			WARN((mode & ~(SYSFS_PREALLOC | 0664)), "Attribute %s: Invalid permissions 0%o\n",
			     (*bin_attr)->attr.name, mode);
			mode &= SYSFS_PREALLOC | 0664;
			error = sysfs_add_bin_file_mode_ns(parent, *bin_attr, mode, uid, gid, nullptr);
			if (error)
				break;
		}
		if (error)
			remove_files(parent, grp);
	}
	return error;
}

int internal_create_group(kobject *kobj, int update, const attribute_group *grp)
{
	if (WARN_ON(!kobj || (!update && !kobj->sd)))
		return -EINVAL;
	// Updates may come before the object is shown.
	if (update && !kobj->sd)
		return -EINVAL;
	if (!grp->attrs && !grp->bin_attrs)
		return 0;
	u32 uid, gid;
	kobject_get_ownership(kobj, &uid, &gid);
	kernfs_node *kn;
	if (grp->name) {
		if (update) {
			kn = kernfs_find_and_get(kobj->sd, grp->name);
			if (!kn) {
				printk(KERN_WARNING "Can't update unknown attr grp name: %s/%s\n", kobject_name(kobj),
				       grp->name);
				return -EINVAL;
			}
		} else {
			kn = kernfs_create_dir_ns(kobj->sd, grp->name, 0755, uid, gid, kobj, nullptr);
			if (IS_ERR(kn)) {
				if (PTR_ERR(kn) == -EEXIST)
					sysfs_warn_dup(kobj->sd, grp->name);
				return (int)PTR_ERR(kn);
			}
		}
	} else {
		kn = kobj->sd;
	}
	kernfs_get(kn);
	int error = create_files(kn, kobj, uid, gid, grp, update);
	if (error && grp->name && !update)
		kernfs_remove(kn);
	kernfs_put(kn);
	if (grp->name && update)
		kernfs_put(kn);
	return error;
}

int internal_create_groups(kobject *kobj, int update, const attribute_group **groups)
{
	if (!groups)
		return 0;
	int error = 0;
	int i;
	for (i = 0; groups[i]; i++) {
		error = internal_create_group(kobj, update, groups[i]);
		if (error) {
			while (--i >= 0)
				sysfs_remove_group(kobj, groups[i]);
			break;
		}
	}
	return error;
}

} // namespace

int sysfs_create_group(kobject *kobj, const attribute_group *grp) { return internal_create_group(kobj, 0, grp); }

int sysfs_create_groups(kobject *kobj, const attribute_group **groups)
{
	return internal_create_groups(kobj, 0, groups);
}

int sysfs_update_group(kobject *kobj, const attribute_group *grp) { return internal_create_group(kobj, 1, grp); }

int sysfs_update_groups(kobject *kobj, const attribute_group **groups)
{
	return internal_create_groups(kobj, 1, groups);
}

void sysfs_remove_group(kobject *kobj, const attribute_group *grp)
{
	kernfs_node *parent = kobj->sd;
	kernfs_node *kn;
	if (grp->name) {
		kn = kernfs_find_and_get(parent, grp->name);
		if (!kn) {
			WARN(1, "sysfs group '%s' not found for kobject '%s'\n", grp->name, kobject_name(kobj));
			return;
		}
	} else {
		kn = parent;
		kernfs_get(kn);
	}
	remove_files(kn, grp);
	if (grp->name)
		kernfs_remove(kn);
	kernfs_put(kn);
}

void sysfs_remove_groups(kobject *kobj, const attribute_group **groups)
{
	if (!groups)
		return;
	for (int i = 0; groups[i]; i++)
		sysfs_remove_group(kobj, groups[i]);
}

int sysfs_merge_group(kobject *kobj, const attribute_group *grp)
{
	kernfs_node *parent = kernfs_find_and_get(kobj->sd, grp->name);
	if (!parent)
		return -ENOENT;
	u32 uid, gid;
	kobject_get_ownership(kobj, &uid, &gid);
	int error = 0;
	attribute *const *attr;
	for (attr = grp->attrs; *attr && !error; ++attr)
		error = sysfs_add_file_mode_ns(parent, *attr, (*attr)->mode, uid, gid, nullptr);
	if (error)
		while (--attr >= grp->attrs)
			(void)kernfs_remove_by_name(parent, (*attr)->name);
	kernfs_put(parent);
	return error;
}

void sysfs_unmerge_group(kobject *kobj, const attribute_group *grp)
{
	kernfs_node *parent = kernfs_find_and_get(kobj->sd, grp->name);
	if (parent) {
		for (attribute *const *attr = grp->attrs; *attr; ++attr)
			(void)kernfs_remove_by_name(parent, (*attr)->name);
		kernfs_put(parent);
	}
}

int sysfs_add_link_to_group(kobject *kobj, const char *group_name, kobject *target, const char *link_name)
{
	kernfs_node *parent = kernfs_find_and_get(kobj->sd, group_name);
	if (!parent)
		return -ENOENT;
	int error = sysfs_create_link_sd(parent, target, link_name);
	kernfs_put(parent);
	return error;
}

void sysfs_remove_link_from_group(kobject *kobj, const char *group_name, const char *link_name)
{
	kernfs_node *parent = kernfs_find_and_get(kobj->sd, group_name);
	if (parent) {
		(void)kernfs_remove_by_name(parent, link_name);
		kernfs_put(parent);
	}
}
