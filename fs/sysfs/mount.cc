// The sysfs hierarchy and its file-system type: one kernfs root made at
// start-up, mounted once per network namespace.
#include "sysfs.h"

#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/fs_context.h>
#include <omvek/kobject.h>
#include <omvek/printk.h>
#include <omvek/slab.h>

kernfs_node *sysfs_root_node;

namespace {

constexpr unsigned long SYSFS_MAGIC = 0x62656572;

kernfs_root *sysfs_root;

int sysfs_get_tree(fs_context *fc)
{
	return kernfs_get_tree(fc);
}

void sysfs_fs_context_free(fs_context *fc)
{
	kernfs_fs_context *kfc = (kernfs_fs_context *)fc->type_private;
	if (kfc) {
		if (kfc->ns_tag)
			kobj_ns_drop(KOBJ_NS_TYPE_NET, kfc->ns_tag);
		kfree(kfc);
		fc->type_private = nullptr;
	}
	kernfs_free_fs_context(fc);
}

const fs_context_ops_table sysfs_fs_context_ops = {
	.free = sysfs_fs_context_free,
	.get_tree = sysfs_get_tree,
};

int sysfs_init_fs_context(fs_context *fc)
{
	if (!(fc->super_flags & SB_KERNMOUNT) && !kobj_ns_current_may_mount(KOBJ_NS_TYPE_NET))
		return -EPERM;
	kernfs_fs_context *kfc = (kernfs_fs_context *)kzalloc(sizeof(*kfc), GFP_KERNEL);
	if (!kfc)
		return -ENOMEM;
	kfc->ns_tag = kobj_ns_grab_current(KOBJ_NS_TYPE_NET);
	kfc->root = sysfs_root;
	kfc->magic = SYSFS_MAGIC;
	fc->type_private = kfc;
	fc->ctx_ops = &sysfs_fs_context_ops;
	fc->global_ns = true;
	return 0;
}

void sysfs_kill_sb(superblock *sb)
{
	void *ns = (void *)kernfs_super_ns(sb);
	kernfs_kill_sb(sb);
	kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
}

fs_type sysfs_fs_type = {
	.type_name = "sysfs",
	.type_flags = FS_USERNS_MOUNT,
	.init_context = sysfs_init_fs_context,
	.kill_instance = sysfs_kill_sb,
};

} // namespace

void sysfs_init(void)
{
	sysfs_root = kernfs_create_root(nullptr, KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK, nullptr);
	if (IS_ERR(sysfs_root)) {
		sysfs_root = nullptr;
		return;
	}
	sysfs_root_node = kernfs_root_to_node(sysfs_root);
	if (register_filesystem(&sysfs_fs_type)) {
		kernfs_destroy_root(sysfs_root);
		sysfs_root = nullptr;
		sysfs_root_node = nullptr;
	}
}
