// The cgroup2 file system over the default hierarchy's kernfs root, its
// mount options, and the lookups of cgroups by path, id and descriptor.
#include "cgroup-internal.h"

#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/fs_context.h>
#include <omvek/fs_parser.h>
#include <omvek/file.h>
#include <omvek/kernfs.h>
#include <omvek/nsproxy.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/user_namespace.h>

namespace {

constexpr unsigned long CGROUP2_SUPER_MAGIC = 0x63677270;

// The kernfs context comes first: kernfs reads it from type_private.
struct cgroup_mount_context {
	kernfs_fs_context kfc;
	cgroup_root *root;
	cgroup_namespace *ns;
	unsigned int flags;
};

cgroup_mount_context *cgroup_fc2context(fs_context *fc) { return (cgroup_mount_context *)fc->type_private; }

enum { Opt_nsdelegate, Opt_favordynmods, Opt_memory_localevents, Opt_memory_recursiveprot };

constexpr fs_param_spec cgroup2_fs_parameters[] = {
	fsparam_flag("nsdelegate", Opt_nsdelegate),
	fsparam_flag("favordynmods", Opt_favordynmods),
	fsparam_flag("memory_localevents", Opt_memory_localevents),
	fsparam_flag("memory_recursiveprot", Opt_memory_recursiveprot),
	fsparam_end(),
};

int cgroup2_parse_param(fs_context *fc, mount_param *param)
{
	cgroup_mount_context *ctx = cgroup_fc2context(fc);
	param_result result;
	int opt = fs_parse(fc, cgroup2_fs_parameters, param, &result);
	if (opt < 0)
		return opt;
	switch (opt) {
	case Opt_nsdelegate:
		ctx->flags |= root_flag_nsdelegate;
		return 0;
	case Opt_favordynmods:
		ctx->flags |= root_flag_favordynmods;
		return 0;
	case Opt_memory_localevents:
		ctx->flags |= root_flag_memory_localevents;
		return 0;
	case Opt_memory_recursiveprot:
		ctx->flags |= root_flag_memory_recursiveprot;
		return 0;
	}
	return -EINVAL;
}

void cgroup_favor_dynmods(cgroup_root *root, bool favor)
{
	bool favoring = root->flags & root_flag_favordynmods;
	if (favor == favoring)
		return;
	// Cheap migrations at the cost of readers: keep the thread-group
	// semaphore in its slow-reader mode while the option is on.
	if (favor) {
		rcu_sync_enter(&cgroup_tg_rwsem.rss);
		root->flags |= root_flag_favordynmods;
	} else {
		rcu_sync_exit(&cgroup_tg_rwsem.rss);
		root->flags &= ~root_flag_favordynmods;
	}
}

void apply_cgroup_root_flags(unsigned int root_flags)
{
	// Only the initial namespace decides the hierarchy's options.
	if (current->nsproxy->cgroup != &init_cgroup_ns)
		return;
	constexpr unsigned int plain = root_flag_nsdelegate | root_flag_memory_localevents |
				       root_flag_memory_recursiveprot;
	cgrp_dfl_root.flags = (cgrp_dfl_root.flags & ~plain) | (root_flags & plain);
	cgroup_favor_dynmods(&cgrp_dfl_root, root_flags & root_flag_favordynmods);
}

int cgroup_reconfigure(fs_context *fc)
{
	apply_cgroup_root_flags(cgroup_fc2context(fc)->flags);
	return 0;
}

int cgroup_get_tree(fs_context *fc)
{
	cgroup_mount_context *ctx = cgroup_fc2context(fc);
	{
		mutex_guard g(&cgroup_tree_mutex);
		cgrp_dfl_visible = true;
	}
	ctx->root = &cgrp_dfl_root;
	ctx->kfc.root = cgrp_dfl_root.kf_root;
	ctx->kfc.magic = CGROUP2_SUPER_MAGIC;
	int ret = kernfs_get_tree(fc);
	if (!ret)
		apply_cgroup_root_flags(ctx->flags);
	return ret;
}

void cgroup_fs_context_free(fs_context *fc)
{
	cgroup_mount_context *ctx = cgroup_fc2context(fc);
	if (!ctx)
		return;
	put_cgroup_ns(ctx->ns);
	kernfs_free_fs_context(fc);
	kfree(ctx);
	fc->type_private = nullptr;
}

const fs_context_ops_table cgroup2_fs_context_ops = {
	.free = cgroup_fs_context_free,
	.parse_param = cgroup2_parse_param,
	.get_tree = cgroup_get_tree,
	.reconfigure = cgroup_reconfigure,
};

int cgroup_init_fs_context(fs_context *fc)
{
	cgroup_mount_context *ctx = (cgroup_mount_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	ctx->ns = current->nsproxy->cgroup;
	get_cgroup_ns(ctx->ns);
	fc->type_private = ctx;
	fc->ctx_ops = &cgroup2_fs_context_ops;
	fc->global_ns = true;
	return 0;
}

void cgroup_kill_sb(superblock *sb) { kernfs_kill_sb(sb); }

fs_type cgroup2_fs_type = {
	.type_name = "cgroup2",
	.type_flags = FS_USERNS_MOUNT,
	.init_context = cgroup_init_fs_context,
	.param_table = cgroup2_fs_parameters,
	.kill_instance = cgroup_kill_sb,
};

} // namespace

int cgroup_register_fs(void) { return register_filesystem(&cgroup2_fs_type); }

// ---- Lookups ---------------------------------------------------------------------------

// A counted reference on a live group, or null when it is going away.
static bool cgroup_tryget(cgroup *cgrp)
{
	if (cgrp->self.flags & css_flag_no_ref)
		return true;
	spin_lock_irqsave_guard g(&cset_lock);
	return atomic_inc_not_zero(&cgrp->self.refcnt);
}

cgroup_subsys_state *css_tryget_online_from_dir(dentry *dentry, cgroup_subsys *ss)
{
	if (!dentry || !dentry->inode || !dentry->inode->sb ||
	    dentry->inode->sb->s_fs_type != &cgroup2_fs_type || !S_ISDIR(dentry->inode->i_mode))
		return (cgroup_subsys_state *)ERR_PTR(-EBADF);
	kernfs_node *kn = kernfs_node_from_dentry(dentry);
	// Callers may hold cgroup_tree_mutex (cloning into a cgroup): the
	// group is read under RCU and held through its count.
	rcu_read_lock();
	cgroup *cgrp = kn ? (cgroup *)READ_ONCE(kn->priv) : nullptr;
	cgroup_subsys_state *css = nullptr;
	if (cgrp)
		css = ss ? cgrp->subsys[ss->id] : &cgrp->self;
	// Controller states hold no references of their own yet.
	if (!css || !(css->flags & css_flag_online) || ss || !cgroup_tryget(cgrp))
		css = (cgroup_subsys_state *)ERR_PTR(-ENOENT);
	rcu_read_unlock();
	return css;
}

cgroup *cgroup_get_from_path(const char *path)
{
	cgroup *root_cgrp;
	{
		spin_lock_irqsave_guard g(&cset_lock);
		nsproxy *nsp = current->nsproxy;
		root_cgrp = nsp ? nsp->cgroup->root_cset->dfl_cgrp : &cgrp_dfl_root.cgrp;
	}
	kernfs_node *kn = kernfs_walk_and_get_ns(root_cgrp->kn, path, nullptr);
	if (!kn)
		return (cgroup *)ERR_PTR(-ENOENT);
	cgroup *cgrp;
	if (kernfs_type(kn) != KERNFS_DIR) {
		cgrp = (cgroup *)ERR_PTR(-ENOTDIR);
	} else {
		rcu_read_lock();
		cgrp = (cgroup *)READ_ONCE(kn->priv);
		if (!cgrp || !cgroup_tryget(cgrp))
			cgrp = (cgroup *)ERR_PTR(-ENOENT);
		rcu_read_unlock();
	}
	kernfs_put(kn);
	return cgrp;
}

cgroup *cgroup_get_from_id(u64 id)
{
	kernfs_node *kn = kernfs_find_and_get_node_by_id(cgrp_dfl_root.kf_root, id);
	if (!kn)
		return (cgroup *)ERR_PTR(-ENOENT);
	cgroup *cgrp = nullptr;
	if (kernfs_type(kn) == KERNFS_DIR) {
		rcu_read_lock();
		cgrp = (cgroup *)READ_ONCE(kn->priv);
		if (cgrp && !cgroup_tryget(cgrp))
			cgrp = nullptr;
		rcu_read_unlock();
	}
	kernfs_put(kn);
	if (!cgrp)
		return (cgroup *)ERR_PTR(-ENOENT);
	cgroup *root_cgrp;
	{
		spin_lock_irqsave_guard g(&cset_lock);
		root_cgrp = current->nsproxy->cgroup->root_cset->dfl_cgrp;
	}
	if (!cgroup_is_descendant(cgrp, root_cgrp)) {
		cgroup_put(cgrp);
		return (cgroup *)ERR_PTR(-ENOENT);
	}
	return cgrp;
}

cgroup *cgroup_get_from_fd(int fd)
{
	fd_ref f = fdget_raw((unsigned int)fd);
	if (fd_empty(f))
		return (cgroup *)ERR_PTR(-EBADF);
	cgroup_subsys_state *css = css_tryget_online_from_dir(fd_file(f)->path.dentry, nullptr);
	fdput(f);
	if (IS_ERR(css))
		return (cgroup *)css;
	cgroup *cgrp = css->cgroup;
	if (!cgroup_on_dfl(cgrp)) {
		cgroup_put(cgrp);
		return (cgroup *)ERR_PTR(-EBADF);
	}
	return cgrp;
}
