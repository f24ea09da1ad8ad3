// What the sysfs files share among themselves.
#pragma once

#include <omvek/kernfs.h>
#include <omvek/sysfs.h>

// Prints the duplicate-name warning with the parent's path and a stack dump.
void sysfs_warn_dup(kernfs_node *parent, const char *name);
[[nodiscard]] int sysfs_add_file_mode_ns(kernfs_node *parent, const attribute *attr, umode_t mode, u32 uid,
					 u32 gid, const void *ns);
[[nodiscard]] int sysfs_add_bin_file_mode_ns(kernfs_node *parent, const bin_attribute *battr, umode_t mode,
					     u32 uid, u32 gid, const void *ns);
