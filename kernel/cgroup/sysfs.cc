// /sys/kernel/cgroup: the core's mount options and the files a delegatee
// may write; and the /sys/fs/cgroup mount point.
#include "cgroup-internal.h"

#include <omvek/init.h>
#include <omvek/kobject.h>
#include <omvek/printk.h>
#include <omvek/sprintf.h>
#include <omvek/sysfs.h>

namespace {

constexpr size_t PAGE_BYTES = 4096;

// The core files writable from inside a delegated subtree.
const char *const delegatable_core_files[] = {"cgroup.procs", "cgroup.threads", "cgroup.subtree_control"};

ssize_t delegate_show(kobject *, kobj_attribute *, char *buf)
{
	ssize_t ret = 0;
	for (const char *name : delegatable_core_files)
		ret += scnprintf(buf + ret, PAGE_BYTES - (size_t)ret, "%s\n", name);
	// No controller's file set is registered yet, so no controller file
	// can be delegated.
	return ret;
}

ssize_t features_show(kobject *, kobj_attribute *, char *buf)
{
	return scnprintf(buf, PAGE_BYTES, "nsdelegate\nfavordynmods\nmemory_localevents\nmemory_recursiveprot\n");
}

kobj_attribute cgroup_delegate_attr = {{"delegate", 0444}, delegate_show, nullptr};
kobj_attribute cgroup_features_attr = {{"features", 0444}, features_show, nullptr};

attribute *cgroup_sysfs_attrs[] = {&cgroup_delegate_attr.attr, &cgroup_features_attr.attr, nullptr};

const attribute_group cgroup_sysfs_attr_group = {
	.name = "cgroup",
	.attrs = cgroup_sysfs_attrs,
};

int __init cgroup_sysfs_init(void)
{
	if (fs_kobj && sysfs_create_mount_point(fs_kobj, "cgroup"))
		pr_warn("cgroup: no /sys/fs/cgroup mount point\n");
	if (!kernel_kobj)
		return 0;
	return sysfs_create_group(kernel_kobj, &cgroup_sysfs_attr_group);
}

} // namespace

subsys_initcall(cgroup_sysfs_init);
