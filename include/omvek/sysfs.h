// sysfs: kernel objects shown as directories under /sys, their attributes
// as files filled by the object kind's show and store operations, binary
// attributes, attribute groups and links, all on one kernfs hierarchy.
#pragma once

#include <omvek/types.h>
#include <omvek/compiler.h>

struct kobject;
struct kernfs_node;
struct file;
struct vm_area_struct;
struct address_space;

// Mode bit asking for buffers allocated once at open.
#define SYSFS_PREALLOC 010000

struct attribute {
	const char *name;
	umode_t mode;
};

struct bin_attribute {
	attribute attr;
	size_t size;
	void *priv;
	address_space *(*f_mapping)(void);
	ssize_t (*read)(file *f, kobject *kobj, bin_attribute *attr, char *buf, loff_t off, size_t count);
	ssize_t (*write)(file *f, kobject *kobj, bin_attribute *attr, char *buf, loff_t off, size_t count);
	int (*mmap)(file *f, kobject *kobj, bin_attribute *attr, vm_area_struct *vma);
};

struct attribute_group {
	const char *name;
	umode_t (*is_visible)(kobject *kobj, attribute *attr, int n);
	umode_t (*is_bin_visible)(kobject *kobj, bin_attribute *attr, int n);
	attribute **attrs;
	bin_attribute **bin_attrs;
};

struct sysfs_ops {
	ssize_t (*show)(kobject *kobj, attribute *attr, char *buf);
	ssize_t (*store)(kobject *kobj, attribute *attr, const char *buf, size_t count);
};

// The directory node of /sys.
extern kernfs_node *sysfs_root_node;

void sysfs_init(void);

[[nodiscard]] int sysfs_create_dir_ns(kobject *kobj, const void *ns);
void sysfs_remove_dir(kobject *kobj);
[[nodiscard]] int sysfs_rename_dir_ns(kobject *kobj, const char *new_name, const void *new_ns);
[[nodiscard]] int sysfs_move_dir_ns(kobject *kobj, kobject *new_parent_kobj, const void *new_ns);
[[nodiscard]] int sysfs_create_mount_point(kobject *parent_kobj, const char *name);
void sysfs_remove_mount_point(kobject *parent_kobj, const char *name);

[[nodiscard]] int sysfs_create_file_ns(kobject *kobj, const attribute *attr, const void *ns);
[[nodiscard]] int sysfs_create_files(kobject *kobj, const attribute *const *attr);
[[nodiscard]] int sysfs_chmod_file(kobject *kobj, const attribute *attr, umode_t mode);
kernfs_node *sysfs_break_active_protection(kobject *kobj, const attribute *attr);
void sysfs_unbreak_active_protection(kernfs_node *kn);
void sysfs_remove_file_ns(kobject *kobj, const attribute *attr, const void *ns);
bool sysfs_remove_file_self(kobject *kobj, const attribute *attr);
void sysfs_remove_files(kobject *kobj, const attribute *const *attr);
[[nodiscard]] int sysfs_create_bin_file(kobject *kobj, const bin_attribute *attr);
void sysfs_remove_bin_file(kobject *kobj, const bin_attribute *attr);
[[nodiscard]] int sysfs_add_file_to_group(kobject *kobj, const attribute *attr, const char *group);
void sysfs_remove_file_from_group(kobject *kobj, const attribute *attr, const char *group);

[[nodiscard]] int sysfs_create_link(kobject *kobj, kobject *target, const char *name);
[[nodiscard]] int sysfs_create_link_nowarn(kobject *kobj, kobject *target, const char *name);
[[nodiscard]] int sysfs_create_link_sd(kernfs_node *kn, kobject *target, const char *name);
void sysfs_remove_link(kobject *kobj, const char *name);
void sysfs_delete_link(kobject *dir, kobject *targ, const char *name);
[[nodiscard]] int sysfs_rename_link_ns(kobject *kobj, kobject *target, const char *old_name,
				       const char *new_name, const void *new_ns);

[[nodiscard]] int sysfs_create_group(kobject *kobj, const attribute_group *grp);
[[nodiscard]] int sysfs_create_groups(kobject *kobj, const attribute_group **groups);
[[nodiscard]] int sysfs_update_group(kobject *kobj, const attribute_group *grp);
[[nodiscard]] int sysfs_update_groups(kobject *kobj, const attribute_group **groups);
void sysfs_remove_group(kobject *kobj, const attribute_group *grp);
void sysfs_remove_groups(kobject *kobj, const attribute_group **groups);
[[nodiscard]] int sysfs_merge_group(kobject *kobj, const attribute_group *grp);
void sysfs_unmerge_group(kobject *kobj, const attribute_group *grp);
[[nodiscard]] int sysfs_add_link_to_group(kobject *kobj, const char *group_name, kobject *target,
					  const char *link_name);
void sysfs_remove_link_from_group(kobject *kobj, const char *group_name, const char *link_name);

// Wakes pollers of the attribute (or directory) and tells file watchers.
void sysfs_notify(kobject *kobj, const char *dir, const char *attr);

static inline int sysfs_create_file(kobject *kobj, const attribute *attr)
{
	return sysfs_create_file_ns(kobj, attr, nullptr);
}
static inline void sysfs_remove_file(kobject *kobj, const attribute *attr)
{
	sysfs_remove_file_ns(kobj, attr, nullptr);
}

// Formats into a page-aligned show buffer: the characters written (at most
// 4095), 0 with a warning for a buffer that is not a page.
__printf(2, 3) int sysfs_emit(char *buf, const char *fmt, ...);
__printf(3, 4) int sysfs_emit_at(char *buf, int at, const char *fmt, ...);
