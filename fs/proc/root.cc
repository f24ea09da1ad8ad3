// The "proc" file-system type: mounting with its options, the root that
// merges registered entries with one directory per process, the links
// "self" and "thread-self", and the start-up that builds the fixed tree.
#include "internal.h"

#include <omvek/cred.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs_context.h>
#include <omvek/fs_parser.h>
#include <omvek/init.h>
#include <omvek/kstrtox.h>
#include <omvek/libfs.h>
#include <omvek/namei.h>
#include <omvek/pid.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/stat.h>
#include <omvek/string.h>
#include <omvek/writeback.h>

// ---- The root --------------------------------------------------------------------------

static struct dentry *proc_root_lookup(inode *dir, struct dentry *d, unsigned int flags)
{
	struct dentry *res = proc_pid_lookup(d, flags);
	if (!IS_ERR(res))
		return res;
	return proc_lookup(dir, d, flags);
}

static int proc_root_getattr(mnt_idmap *idmap, const path *p, kstat *stat, u32 request_mask,
			     unsigned int)
{
	generic_fillattr(idmap, request_mask, p->dentry->inode, stat);
	stat->nlink = proc_root.link_count + (unsigned int)nr_processes();
	return 0;
}

static int proc_root_readdir(file *f, dir_reader *ctx)
{
	if (ctx->pos < 256) {
		int error = proc_readdir(f, ctx);
		if (error <= 0)
			return error;
		ctx->pos = 256;
	}
	return proc_pid_readdir(f, ctx);
}

static const inode_ops_table proc_root_inode_operations = {
	.lookup = proc_root_lookup,
	.getattr = proc_root_getattr,
};

static const file_ops_table proc_root_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_root_readdir,
};

proc_dir_entry proc_root = {
	.use_count = ATOMIC_INIT(0),
	.ref_count = REFCOUNT_INIT(1),
	.openers = LIST_HEAD_INIT(proc_root.openers),
	.openers_lock = __SPIN_LOCK_UNLOCKED(proc_root.openers_lock),
	.rundown_done = nullptr,
	.inode_ops = &proc_root_inode_operations,
	.dir_ops = &proc_root_operations,
	.dentry_ops = &proc_misc_dentry_ops,
	.iterator_ops = nullptr,
	.write = nullptr,
	.data = nullptr,
	.private_size = 0,
	.inode_number = 1,
	.link_count = 2,
	.uid = 0,
	.gid = 0,
	.size = 0,
	.parent = &proc_root,
	.children = RB_ROOT,
	.sibling_node = {},
	.name = proc_root.name_buffer,
	.mode = S_IFDIR | 0555,
	.flags = 0,
	.name_length = 5,
	.name_buffer = "/proc",
};

bool proc_pids_only(const superblock *sb)
{
	return sb->s_fs_type == &proc_fs_type && proc_sb_info(sb)->pids_only;
}

// ---- self and thread-self ---------------------------------------------------------------

static unsigned int self_inum, thread_self_inum;

static void free_link_text(void *text) { kfree(text); }

static const char *proc_self_get_link(struct dentry *d, inode *ino, delayed_call *done)
{
	pid_namespace *ns = proc_sb_info(ino->sb)->pid_ns;
	pid_t tgid = task_tgid_nr_ns(current, ns);
	if (!tgid)
		return (const char *)ERR_PTR(-ENOENT);
	char *name = static_cast<char *>(kmalloc(11, d ? GFP_KERNEL : GFP_ATOMIC));
	if (!name)
		return (const char *)ERR_PTR(d ? -ENOMEM : -ECHILD);
	snprintf(name, 11, "%u", (unsigned int)tgid);
	done->fn = free_link_text;
	done->arg = name;
	return name;
}

static const char *proc_thread_self_get_link(struct dentry *d, inode *ino, delayed_call *done)
{
	pid_namespace *ns = proc_sb_info(ino->sb)->pid_ns;
	pid_t tgid = task_tgid_nr_ns(current, ns);
	pid_t pid = task_pid_nr_ns(current, ns);
	if (!pid)
		return (const char *)ERR_PTR(-ENOENT);
	char *name = static_cast<char *>(kmalloc(27, d ? GFP_KERNEL : GFP_ATOMIC));
	if (!name)
		return (const char *)ERR_PTR(d ? -ENOMEM : -ECHILD);
	snprintf(name, 27, "%u/task/%u", (unsigned int)tgid, (unsigned int)pid);
	done->fn = free_link_text;
	done->arg = name;
	return name;
}

static const inode_ops_table proc_self_inode_operations = {.get_link = proc_self_get_link};
static const inode_ops_table proc_thread_self_inode_operations = {
	.get_link = proc_thread_self_get_link};

static int proc_setup_link(superblock *s, const char *name, unsigned int inum,
			   const inode_ops_table *ops, struct dentry **slot)
{
	inode *root_inode = s->s_root_dentry->inode;
	inode_lock(root_inode);
	struct dentry *self = d_alloc_name(s->s_root_dentry, name);
	if (self) {
		inode *ino = new_inode(s);
		if (ino) {
			ino->ino = inum;
			simple_inode_init_ts(ino);
			ino->i_mode = S_IFLNK | 0777;
			ino->owner_uid = 0;
			ino->owner_gid = 0;
			ino->ops = ops;
			d_add(self, ino);
		} else {
			dput(self);
			self = nullptr;
		}
	}
	inode_unlock(root_inode);
	if (!self) {
		pr_err("proc_fill_super: can't allocate /proc/%s\n", name);
		return -ENOMEM;
	}
	*slot = self;
	return 0;
}

int proc_setup_self(superblock *s)
{
	return proc_setup_link(s, "self", self_inum, &proc_self_inode_operations,
			       &proc_sb_info(s)->self);
}

int proc_setup_thread_self(superblock *s)
{
	return proc_setup_link(s, "thread-self", thread_self_inum,
			       &proc_thread_self_inode_operations, &proc_sb_info(s)->thread_self);
}

void proc_self_init(void) { (void)proc_alloc_inum(&self_inum); }
void proc_thread_self_init(void) { (void)proc_alloc_inum(&thread_self_inum); }

// ---- Mount requests ----------------------------------------------------------------------

struct proc_mount_request {
	struct pid_namespace *pid_ns;
	unsigned int mask;
	int hidepid;
	unsigned int gid;
	int pids_only;
};

constexpr unsigned int PROC_OPT_GID = 0x1, PROC_OPT_HIDEPID = 0x2, PROC_OPT_SUBSET = 0x4;

enum { Opt_gid, Opt_hidepid, Opt_subset };

static constexpr fs_param_spec proc_fs_parameters[] = {
	fsparam_u32("gid", Opt_gid),
	fsparam_string("hidepid", Opt_hidepid),
	fsparam_string("subset", Opt_subset),
	fsparam_end(),
};

static bool valid_hidepid(unsigned int value)
{
	return value == HIDEPID_OFF || value == HIDEPID_NO_ACCESS || value == HIDEPID_INVISIBLE ||
	       value == HIDEPID_NOT_PTRACEABLE;
}

static int proc_parse_hidepid_param(fs_context *fc, mount_param *param)
{
	auto *ctx = static_cast<proc_mount_request *>(fc->fs_info);
	if (param->value_type != fs_value_is_string) {
		errorf(fc, "proc: unexpected type of hidepid value\n");
		return -EINVAL;
	}
	unsigned int value;
	if (!kstrtouint(param->string, 0, &value)) {
		if (!valid_hidepid(value)) {
			errorf(fc, "proc: unknown value of hidepid - %s\n", param->string);
			return -EINVAL;
		}
		ctx->hidepid = (int)value;
		return 0;
	}
	static const constant_table words[] = {{"off", HIDEPID_OFF},
					       {"noaccess", HIDEPID_NO_ACCESS},
					       {"invisible", HIDEPID_INVISIBLE},
					       {"ptraceable", HIDEPID_NOT_PTRACEABLE},
					       {nullptr, 0}};
	int base = lookup_constant(words, param->string, -1);
	if (base < 0) {
		errorf(fc, "proc: unknown value of hidepid - %s\n", param->string);
		return -EINVAL;
	}
	ctx->hidepid = base;
	return 0;
}

static int proc_parse_subset_param(fs_context *fc, char *value)
{
	auto *ctx = static_cast<proc_mount_request *>(fc->fs_info);
	while (value) {
		char *ptr = strchr(value, ',');
		if (ptr)
			*ptr++ = 0;
		if (*value) {
			if (strcmp(value, "pid")) {
				errorf(fc, "proc: unsupported subset option - %s\n", value);
				return -EINVAL;
			}
			ctx->pids_only = 1;
		}
		value = ptr;
	}
	return 0;
}

static int proc_parse_param(fs_context *fc, mount_param *param)
{
	auto *ctx = static_cast<proc_mount_request *>(fc->fs_info);
	param_result result;
	int opt = fs_parse(fc, proc_fs_parameters, param, &result);
	if (opt < 0)
		return opt;
	switch (opt) {
	case Opt_gid:
		ctx->gid = result.uint_32;
		break;
	case Opt_hidepid:
		if (proc_parse_hidepid_param(fc, param))
			return -EINVAL;
		break;
	case Opt_subset:
		if (proc_parse_subset_param(fc, param->string) < 0)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}
	ctx->mask |= 1u << opt;
	return 0;
}

static void proc_apply_options(proc_mount_info *fs_info, proc_mount_request *ctx)
{
	// One user namespace exists: group numbers map to themselves.
	if (ctx->mask & PROC_OPT_GID)
		fs_info->exempt_gid = ctx->gid;
	if (ctx->mask & PROC_OPT_HIDEPID)
		fs_info->hide_pid = ctx->hidepid;
	if (ctx->mask & PROC_OPT_SUBSET)
		fs_info->pids_only = ctx->pids_only;
}

static void get_proc_pid_ns(pid_namespace *ns) { (void)get_pid_ns(ns); }

static void put_proc_pid_ns(pid_namespace *ns) { put_pid_ns(ns); }

static void free_mount_request(proc_mount_request *ctx)
{
	if (ctx)
		put_proc_pid_ns(ctx->pid_ns);
	kfree(ctx);
}

static int proc_fill_super(superblock *s, fs_context *)
{
	// The super block took the request over from the mount context; the
	// mount state replaces it.
	auto *ctx = static_cast<proc_mount_request *>(s->s_fs_private);
	s->s_fs_private = nullptr;
	auto *fs_info = static_cast<proc_mount_info *>(kzalloc(sizeof(proc_mount_info), GFP_KERNEL));
	if (!fs_info) {
		free_mount_request(ctx);
		return -ENOMEM;
	}
	fs_info->pid_ns = ctx->pid_ns;
	get_proc_pid_ns(fs_info->pid_ns);
	proc_apply_options(fs_info, ctx);
	free_mount_request(ctx);

	s->s_iflags |= SB_I_NODEV;
	s->s_mount_flags |= SB_NODIRATIME | SB_NOSUID | SB_NOEXEC;
	s->s_block_size = 1024;
	s->s_block_bits = 10;
	s->s_fs_magic = 0x9fa0;
	s->s_ops = &proc_sops;
	s->s_time_granularity = 1;
	s->s_fs_private = fs_info;
	// Nothing may be stacked over /proc.
	s->s_stacking_depth = 2;

	pde_get(&proc_root);
	inode *root_inode = proc_get_inode(s, &proc_root);
	if (!root_inode) {
		pr_err("proc_fill_super: get root inode failed\n");
		return -ENOMEM;
	}
	s->s_root_dentry = d_make_root(root_inode);
	if (!s->s_root_dentry) {
		pr_err("proc_fill_super: allocate dentry failed\n");
		return -ENOMEM;
	}
	int ret = proc_setup_self(s);
	if (ret)
		return ret;
	return proc_setup_thread_self(s);
}

static int proc_reconfigure(fs_context *fc)
{
	superblock *sb = fc->root_dentry->super;
	(void)sync_filesystem(sb);
	proc_apply_options(proc_sb_info(sb), static_cast<proc_mount_request *>(fc->fs_info));
	return 0;
}

static int proc_get_tree(fs_context *fc) { return get_tree_nodev(fc, proc_fill_super); }

static void proc_fs_context_free(fs_context *fc)
{
	free_mount_request(static_cast<proc_mount_request *>(fc->fs_info));
}

static const fs_context_ops_table proc_fs_context_ops = {
	.free = proc_fs_context_free,
	.parse_param = proc_parse_param,
	.get_tree = proc_get_tree,
	.reconfigure = proc_reconfigure,
};

static int proc_init_fs_context(fs_context *fc)
{
	auto *ctx = static_cast<proc_mount_request *>(kzalloc(sizeof(proc_mount_request), GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;
	ctx->pid_ns = task_active_pid_ns(current);
	get_proc_pid_ns(ctx->pid_ns);
	fc->fs_info = ctx;
	fc->ctx_ops = &proc_fs_context_ops;
	return 0;
}

static void proc_kill_sb(superblock *sb)
{
	proc_mount_info *fs_info = proc_sb_info(sb);
	if (!fs_info) {
		kill_anon_super(sb);
		return;
	}
	dput(fs_info->self);
	dput(fs_info->thread_self);
	kill_anon_super(sb);
	put_proc_pid_ns(fs_info->pid_ns);
	kfree(fs_info);
}

fs_type proc_fs_type = {
	.type_name = "proc",
	.type_flags = FS_USERNS_MOUNT | 0x10,
	.init_context = proc_init_fs_context,
	.param_table = proc_fs_parameters,
	.kill_instance = proc_kill_sb,
};

void __init proc_root_init(void)
{
	proc_init_kmemcache();
	set_proc_pid_nlink();
	proc_self_init();
	proc_thread_self_init();
	proc_symlink("mounts", nullptr, "self/mounts");
	// stand-in(fs/proc): the per-network-namespace part under "net" comes
	// with the network namespace files; the link already points there.
	proc_symlink("net", nullptr, "self/net");
	proc_mkdir("fs", nullptr);
	proc_mkdir("driver", nullptr);
	proc_create_mount_point("fs/nfsd");
	proc_mkdir("bus", nullptr);
	(void)proc_sys_init();
	if (register_filesystem(&proc_fs_type))
		pr_err("proc: cannot register the file system\n");
}
