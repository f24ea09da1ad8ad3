// Super blocks: allocation and the find-or-create lookups that get_tree
// operations use, the two reference counts, shutdown and the kill
// functions, anonymous device numbers, the iterators and the
// per-super-block shrinker.
//
// Lock order: s_umount, then the super-block list lock, which is never held
// while sleeping; grab_super drops the list lock before taking s_umount.
#include <omvek/fsnotify.h>
#include <omvek/fs.h>
#include <omvek/sched/signal.h>
#include <omvek/sched.h>
#include <omvek/writeback.h>
#include <omvek/workqueue.h>
#include <omvek/fs_context.h>
#include <omvek/mount.h>
#include <omvek/dcache.h>
#include <omvek/bug.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/gfp.h>
#include <omvek/idr.h>
#include <omvek/kernel.h>
#include <omvek/printk.h>
#include <omvek/rcupdate.h>
#include <omvek/shrinker.h>
#include <omvek/slab.h>
#include <omvek/spinlock.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <asm/vdso/processor.h>

namespace {

LIST_HEAD(super_blocks);
DEFINE_SPINLOCK(sb_lock);
DEFINE_IDA(unnamed_dev_ida);

const super_ops_table default_op = {};

constexpr unsigned int minor_bits = 20;
constexpr unsigned int minor_mask = (1u << minor_bits) - 1;

// total * num / den without overflowing the product.
unsigned long mult_frac_ul(unsigned long total, unsigned long num, unsigned long den)
{
	return (total / den) * num + ((total % den) * num) / den;
}

// stand-in(kernel/sched): waiting on the flags word. Until tasks sleep, a
// waiter polls the word and a waker's full barrier is all the wake-up
// there is.
void super_wake(superblock *sb)
{
	(void)sb;
	smp_mb();
}

void wait_for_flags(superblock *sb, unsigned long mask)
{
	while (!(READ_ONCE(sb->s_mount_flags) & mask))
		cpu_relax();
}

void set_flag_and_wake(superblock *sb, unsigned long flag)
{
	smp_mb();
	WRITE_ONCE(sb->s_mount_flags, sb->s_mount_flags | flag);
	super_wake(sb);
}

void super_unlock(superblock *sb, bool excl)
{
	if (excl)
		up_write(&sb->s_umount);
	else
		up_read(&sb->s_umount);
}

// Takes s_umount once the super block has settled: true when it is born
// and not dying. The caller releases s_umount whatever the answer.
bool super_lock(superblock *sb, bool excl)
{
	for (;;) {
		if (excl)
			down_write(&sb->s_umount);
		else
			down_read(&sb->s_umount);
		unsigned long flags = READ_ONCE(sb->s_mount_flags);
		if (flags & SB_DYING)
			return false;
		if (flags & SB_BORN)
			return true;
		super_unlock(sb, excl);
		wait_for_flags(sb, SB_BORN | SB_DYING);
	}
}

unsigned long super_cache_count(sb_shrinker *shrink, shrink_request *sc)
{
	superblock *sb = shrink->private_data;
	// Read without locks: a super block that is not born yet may still
	// be setting up its lists.
	if (!(READ_ONCE(sb->s_mount_flags) & SB_BORN))
		return 0;
	smp_rmb();
	unsigned long total = 0;
	if (sb->s_ops && sb->s_ops->nr_cached_objects)
		total = sb->s_ops->nr_cached_objects(sb, sc);
	total += list_lru_count_node(&sb->s_dentry_lru_list, sc->node);
	total += list_lru_count_node(&sb->s_inode_lru_list, sc->node);
	if (!total)
		return shrink_empty;
	return mult_frac_ul(total, sysctl_vfs_cache_pressure, 100);
}

unsigned long super_cache_scan(sb_shrinker *shrink, shrink_request *sc)
{
	superblock *sb = shrink->private_data;
	// Reclaim that may not enter file systems, or that would wait on a
	// task holding s_umount while it allocates, stops here.
	if (!(sc->gfp & __GFP_FS))
		return shrink_stop;
	if (!super_trylock_shared(sb))
		return shrink_stop;
	unsigned long fs_objects = 0;
	if (sb->s_ops && sb->s_ops->nr_cached_objects)
		fs_objects = sb->s_ops->nr_cached_objects(sb, sc);
	unsigned long inodes = list_lru_count_one(&sb->s_inode_lru_list, sc->node, sc->memcg);
	unsigned long dentries = list_lru_count_one(&sb->s_dentry_lru_list, sc->node, sc->memcg);
	unsigned long total = dentries + inodes + fs_objects + 1;

	// Proportional shares, at least one object of each cache.
	dentries = mult_frac_ul(sc->to_scan, dentries, total);
	inodes = mult_frac_ul(sc->to_scan, inodes, total);
	fs_objects = mult_frac_ul(sc->to_scan, fs_objects, total);
	unsigned long freed = prune_dcache_sb(sb, dentries + 1);
	sc->to_scan = inodes + 1;
	freed += prune_icache_sb(sb, sc);
	if (fs_objects) {
		sc->to_scan = fs_objects + 1;
		freed += sb->s_ops->free_cached_objects(sb, sc);
	}
	super_unlock(sb, false);
	return freed;
}

// A new super block, returned with s_umount held for writing and on no
// list; null when memory runs out.
superblock *alloc_super(fs_type *type, unsigned long flags, user_namespace *user_ns)
{
	superblock *s = (superblock *)kzalloc(sizeof(*s), GFP_KERNEL);
	if (!s)
		return nullptr;
	s->s_shrinker = (sb_shrinker *)kzalloc(sizeof(*s->s_shrinker), GFP_KERNEL);
	if (!s->s_shrinker) {
		kfree(s);
		return nullptr;
	}
	INIT_LIST_HEAD(&s->s_all_link);
	INIT_LIST_HEAD(&s->s_mount_list);
	// stand-in(kernel): user namespaces; only the initial one (null)
	// exists, so the owner is not counted and device access stays allowed.
	s->s_owner_ns = user_ns;
	if (user_ns)
		s->s_iflags |= SB_I_NODEV;
	init_rwsem(&s->s_umount);
	down_write(&s->s_umount);
	static const char *const freeze_names[SB_FREEZE_LEVELS] = {"sb_writers", "sb_pagefaults",
								    "sb_internal"};
	for (int i = 0; i < SB_FREEZE_LEVELS; i++) {
		if (__percpu_init_rwsem(&s->s_freeze.rw_sem[i], freeze_names[i], nullptr)) {
			for (int j = 0; j < i; j++)
				percpu_free_rwsem(&s->s_freeze.rw_sem[j]);
			up_write(&s->s_umount);
			kfree(s->s_shrinker);
			kfree(s);
			return nullptr;
		}
	}
	// stand-in(mm): backing devices; the no-op one is a null pointer.
	s->s_backing_dev = nullptr;
	s->s_mount_flags = flags;
	INIT_HLIST_NODE(&s->s_type_link);
	INIT_HLIST_HEAD(&s->s_alt_roots);
	INIT_HLIST_HEAD(&s->s_pin_list);
	spin_lock_init(&s->s_inodes_lock);
	INIT_LIST_HEAD(&s->s_all_inodes);
	spin_lock_init(&s->s_wb_inodes_lock);
	INIT_LIST_HEAD(&s->s_wb_inodes);
	mutex_init(&s->s_sync_lock);
	s->s_passive_refs = 1;
	atomic_set(&s->s_active_refs, 1);
	mutex_init(&s->s_vfs_rename_mutex);
	init_rwsem(&s->s_dquot.dqio_sem);
	s->s_maxbytes = 0x7fffffff;
	s->s_ops = &default_op;
	s->s_time_granularity = 1000000000;
	s->s_time_earliest = S64_MIN;
	s->s_time_latest = S64_MAX;

	sb_shrinker *shr = s->s_shrinker;
	shr->count_objects = super_cache_count;
	shr->scan_objects = super_cache_scan;
	shr->batch = 1024;
	shr->seeks = 2;
	shr->flags = SHRINKER_NUMA_AWARE | SHRINKER_MEMCG_AWARE;
	shr->private_data = s;
	(void)list_lru_init(&s->s_dentry_lru_list);
	(void)list_lru_init(&s->s_inode_lru_list);
	s->s_dentry_lru_list.cgroup_aware = 1;
	s->s_inode_lru_list.cgroup_aware = 1;
	(void)type;
	return s;
}

// Frees a super block that was never published.
void destroy_unused_super(superblock *s)
{
	if (!s)
		return;
	up_write(&s->s_umount);
	list_lru_destroy(&s->s_dentry_lru_list);
	list_lru_destroy(&s->s_inode_lru_list);
	for (auto &sem : s->s_freeze.rw_sem)
		percpu_free_rwsem(&sem);
	kfree(s->s_sub_type);
	kfree(s->s_shrinker);
	kfree(s);
}

void destroy_super_work(work_struct *work)
{
	superblock *s = container_of(work, superblock, s_free_work);
	for (auto &sem : s->s_freeze.rw_sem)
		percpu_free_rwsem(&sem);
	kfree(s->s_shrinker);
	kfree(s);
}

void destroy_super_rcu(rcu_head *head)
{
	superblock *s = container_of(head, superblock, s_free_rcu);
	INIT_WORK(&s->s_free_work, destroy_super_work);
	schedule_work(&s->s_free_work);
}

// Drops a passive reference; the super-block list lock is held.
void __put_super(superblock *s)
{
	if (--s->s_passive_refs)
		return;
	list_del_init(&s->s_all_link);
	WARN_ON(list_lru_count(&s->s_dentry_lru_list));
	WARN_ON(list_lru_count(&s->s_inode_lru_list));
	WARN_ON(!list_empty(&s->s_mount_list));
	kfree(s->s_sub_type);
	s->s_sub_type = nullptr;
	call_rcu(&s->s_free_rcu, destroy_super_rcu);
}

void kill_super_notify(superblock *sb)
{
	if (READ_ONCE(sb->s_mount_flags) & SB_DEAD)
		return;
	{
		spin_lock_guard g(&sb_lock);
		hlist_del_init(&sb->s_type_link);
	}
	// Racing mounts that wait for this one to be gone can now look again
	// without finding it.
	set_flag_and_wake(sb, SB_DEAD);
}

// Called with the list lock held, which it releases: true with s_umount
// held for writing and a new active reference when the super block is
// born, not dying and still active.
bool grab_super(superblock *sb)
{
	sb->s_passive_refs++;
	spin_unlock(&sb_lock);
	if (super_lock(sb, true)) {
		if (atomic_inc_not_zero(&sb->s_active_refs)) {
			put_super(sb);
			return true;
		}
	}
	super_unlock(sb, true);
	put_super(sb);
	return false;
}

// As grab_super, but on failure waits until the super block is dead so
// that a retry cannot find it again.
bool grab_super_dead(superblock *sb)
{
	sb->s_passive_refs++;
	if (grab_super(sb)) {
		put_super(sb);
		return true;
	}
	wait_for_flags(sb, SB_DEAD);
	put_super(sb);
	return false;
}

void register_sb_shrinker(superblock *s)
{
	snprintf(s->s_shrinker->name, sizeof(s->s_shrinker->name), "sb-%s",
		 s->s_fs_type->type_name);
	s->s_shrinker->registered = true;
}

// Publishes a new super block of type on the global and the type's lists;
// the list lock is held.
void publish_super(superblock *s, fs_type *type)
{
	s->s_fs_type = type;
	strscpy(s->s_ident, type->type_name, sizeof(s->s_ident));
	list_add_tail(&s->s_all_link, &super_blocks);
	hlist_add_head(&s->s_type_link, &type->instances);
}

// The first of type's super blocks that test accepts; the list lock is
// held.
template <typename Test> superblock *find_instance(fs_type *type, Test test)
{
	for (hlist_node *n = type->instances.first; n; n = n->next) {
		superblock *sb = hlist_entry(n, superblock, s_type_link);
		if (test(sb))
			return sb;
	}
	return nullptr;
}

} // namespace

void put_super(superblock *sb)
{
	spin_lock_guard g(&sb_lock);
	__put_super(sb);
}

superblock *sget_fc(fs_context *fc, int (*test)(superblock *, fs_context *),
		    int (*set)(superblock *, fs_context *))
{
	superblock *s = nullptr;
	user_namespace *user_ns = fc->global_ns ? nullptr : fc->owner_user_ns;
	if (user_ns && !(fc->fs_type_ref->type_flags & FS_USERNS_MOUNT)) {
		errorf(fc, "VFS: Mounting from non-initial user namespace is not allowed");
		return (superblock *)ERR_PTR(-EPERM);
	}
	for (;;) {
		spin_lock(&sb_lock);
		superblock *old = nullptr;
		if (test)
			old = find_instance(fc->fs_type_ref, [&](superblock *sb) { return test(sb, fc); });
		if (old) {
			if (user_ns != old->s_owner_ns || fc->exclusive_sb) {
				spin_unlock(&sb_lock);
				destroy_unused_super(s);
				if (fc->exclusive_sb)
					warnf(fc, "reusing existing filesystem not allowed");
				else
					warnf(fc, "reusing existing filesystem in another namespace not allowed");
				return (superblock *)ERR_PTR(-EBUSY);
			}
			if (!grab_super_dead(old))
				continue;
			destroy_unused_super(s);
			return old;
		}
		if (!s) {
			spin_unlock(&sb_lock);
			s = alloc_super(fc->fs_type_ref, fc->super_flags, user_ns);
			if (!s)
				return (superblock *)ERR_PTR(-ENOMEM);
			continue;
		}
		s->s_fs_private = fc->fs_info;
		int err = set(s, fc);
		if (err) {
			s->s_fs_private = nullptr;
			spin_unlock(&sb_lock);
			destroy_unused_super(s);
			return (superblock *)ERR_PTR(err);
		}
		fc->fs_info = nullptr;
		s->s_iflags |= fc->super_iflags;
		publish_super(s, fc->fs_type_ref);
		spin_unlock(&sb_lock);
		get_filesystem(s->s_fs_type);
		register_sb_shrinker(s);
		return s;
	}
}

superblock *sget(fs_type *type, int (*test)(superblock *, void *), int (*set)(superblock *, void *),
		 int flags, void *data)
{
	superblock *s = nullptr;
	// stand-in(kernel): user namespaces; a submount and every caller use
	// the initial one.
	user_namespace *user_ns = nullptr;
	flags &= ~(int)SB_SUBMOUNT;
	for (;;) {
		spin_lock(&sb_lock);
		superblock *old = nullptr;
		if (test)
			old = find_instance(type, [&](superblock *sb) { return test(sb, data); });
		if (old) {
			if (user_ns != old->s_owner_ns) {
				spin_unlock(&sb_lock);
				destroy_unused_super(s);
				return (superblock *)ERR_PTR(-EBUSY);
			}
			if (!grab_super_dead(old))
				continue;
			destroy_unused_super(s);
			return old;
		}
		if (!s) {
			spin_unlock(&sb_lock);
			s = alloc_super(type, (unsigned int)flags, user_ns);
			if (!s)
				return (superblock *)ERR_PTR(-ENOMEM);
			continue;
		}
		int err = set(s, data);
		if (err) {
			spin_unlock(&sb_lock);
			destroy_unused_super(s);
			return (superblock *)ERR_PTR(err);
		}
		publish_super(s, type);
		spin_unlock(&sb_lock);
		get_filesystem(type);
		register_sb_shrinker(s);
		return s;
	}
}

void generic_shutdown_super(superblock *sb)
{
	const super_ops_table *sop = sb->s_ops;
	if (sb->s_root_dentry) {
		shrink_dcache_for_umount(sb);
		// stand-in(fs): syncing the file system and ending its cgroup
		// writeback come with the sync family and writeback.
		fsnotify_sb_delete(sb);
		sb->s_mount_flags &= ~SB_ACTIVE;
		evict_inodes(sb);
		// stand-in(kernel): destroying the direct-I/O completion
		// workqueue; none is ever created yet.
		if (sop && sop->put_super)
			sop->put_super(sb);
		spin_lock_guard g(&sb->s_inodes_lock);
		if (!list_empty(&sb->s_all_inodes)) {
			pr_warn("VFS: Busy inodes after unmount of %s (%s)\n", sb->s_ident,
				sb->s_fs_type ? sb->s_fs_type->type_name : "");
			// Later use of such an inode faults on these words.
			inode *inode;
			list_for_each_entry(inode, &sb->s_all_inodes, sb_link) {
				memset((void *)&inode->ops, 0xf5, sizeof(inode->ops));
				memset((void *)&inode->sb, 0xf5, sizeof(inode->sb));
				memset((void *)&inode->mapping, 0xf5, sizeof(inode->mapping));
			}
		}
	}
	set_flag_and_wake(sb, SB_DYING);
	up_write(&sb->s_umount);
	// stand-in(mm): releasing a backing device other than the no-op one.
}

void deactivate_locked_super(superblock *s)
{
	fs_type *fs = s->s_fs_type;
	if (!atomic_dec_and_test(&s->s_active_refs)) {
		up_write(&s->s_umount);
		return;
	}
	s->s_shrinker->registered = false;
	fs->kill_instance(s);
	kill_super_notify(s);
	// May sleep, so not under the list lock.
	list_lru_destroy(&s->s_dentry_lru_list);
	list_lru_destroy(&s->s_inode_lru_list);
	put_filesystem(fs);
	put_super(s);
}

void deactivate_super(superblock *s)
{
	int c = atomic_read(&s->s_active_refs);
	do {
		if (c == 1) {
			down_write(&s->s_umount);
			deactivate_locked_super(s);
			return;
		}
	} while (!atomic_try_cmpxchg(&s->s_active_refs, &c, c - 1));
}

void drop_super(superblock *sb)
{
	super_unlock(sb, false);
	put_super(sb);
}

void drop_super_exclusive(superblock *sb)
{
	super_unlock(sb, true);
	put_super(sb);
}

bool super_trylock_shared(superblock *sb)
{
	if (down_read_trylock(&sb->s_umount)) {
		unsigned long flags = READ_ONCE(sb->s_mount_flags);
		if (!(flags & SB_DYING) && sb->s_root_dentry && (flags & SB_BORN))
			return true;
		up_read(&sb->s_umount);
	}
	return false;
}

// ---- Anonymous device numbers ----------------------------------------------

int get_anon_bdev(u32 *p)
{
	int dev = ida_alloc_range(&unnamed_dev_ida, 1, minor_mask, GFP_ATOMIC);
	if (dev == -ENOSPC)
		dev = -EMFILE;
	if (dev < 0)
		return dev;
	*p = (u32)dev; // major 0
	return 0;
}

void free_anon_bdev(u32 dev)
{
	ida_free(&unnamed_dev_ida, dev & minor_mask);
}

int set_anon_super(superblock *s, void *data)
{
	(void)data;
	return get_anon_bdev(&s->s_dev_number);
}

int set_anon_super_fc(superblock *s, fs_context *fc)
{
	(void)fc;
	return set_anon_super(s, nullptr);
}

void kill_anon_super(superblock *sb)
{
	u32 dev = sb->s_dev_number;
	generic_shutdown_super(sb);
	kill_super_notify(sb);
	free_anon_bdev(dev);
}

void kill_litter_super(superblock *sb)
{
	if (sb->s_root_dentry)
		d_genocide(sb->s_root_dentry);
	kill_anon_super(sb);
}

// ---- Getting a tree ----------------------------------------------------------

namespace {

int test_single_super(superblock *, fs_context *) { return 1; }
int test_keyed_super(superblock *sb, fs_context *fc) { return sb->s_fs_private == fc->fs_info; }

int vfs_get_super(fs_context *fc, int (*test)(superblock *, fs_context *),
		  int (*fill_super)(superblock *, fs_context *))
{
	superblock *sb = sget_fc(fc, test, set_anon_super_fc);
	if (IS_ERR(sb))
		return (int)PTR_ERR(sb);
	if (!sb->s_root_dentry) {
		int err = fill_super(sb, fc);
		if (err) {
			deactivate_locked_super(sb);
			return err;
		}
		sb->s_mount_flags |= SB_ACTIVE;
	}
	fc->root_dentry = dget(sb->s_root_dentry);
	return 0;
}

int compare_single(superblock *, void *) { return 1; }

} // namespace

int get_tree_nodev(fs_context *fc, int (*fill_super)(superblock *, fs_context *))
{
	return vfs_get_super(fc, nullptr, fill_super);
}

int get_tree_single(fs_context *fc, int (*fill_super)(superblock *, fs_context *))
{
	return vfs_get_super(fc, test_single_super, fill_super);
}

int get_tree_keyed(fs_context *fc, int (*fill_super)(superblock *, fs_context *), void *key)
{
	fc->fs_info = key;
	return vfs_get_super(fc, test_keyed_super, fill_super);
}

int vfs_get_tree(fs_context *fc)
{
	if (fc->root_dentry)
		return -EBUSY;
	int error = fc->ctx_ops->get_tree(fc);
	if (error < 0)
		return error;
	if (!fc->root_dentry) {
		pr_err("Filesystem %s get_tree() didn't set fc->root\n", fc->fs_type_ref->type_name);
		BUG();
	}
	superblock *sb = fc->root_dentry->super;
	// stand-in(mm): the warning for a super block without a backing device.
	set_flag_and_wake(sb, SB_BORN);
	if (sb->s_maxbytes < 0)
		WARN(1, "%s set sb->s_maxbytes to negative value (%lld)\n", fc->fs_type_ref->type_name,
		     (long long)sb->s_maxbytes);
	return 0;
}

struct dentry *mount_nodev(fs_type *type, int flags, void *data,
			   int (*fill_super)(superblock *, void *, int))
{
	superblock *s = sget(type, nullptr, set_anon_super, flags, nullptr);
	if (IS_ERR(s))
		return (struct dentry *)s;
	int error = fill_super(s, data, flags & SB_SILENT ? 1 : 0);
	if (error) {
		deactivate_locked_super(s);
		return (struct dentry *)ERR_PTR(error);
	}
	s->s_mount_flags |= SB_ACTIVE;
	return dget(s->s_root_dentry);
}

int reconfigure_single(superblock *s, int flags, void *data)
{
	fs_context *fc = fs_context_for_reconfigure(s->s_root_dentry, (unsigned int)flags, MS_RMT_MASK);
	if (IS_ERR(fc))
		return (int)PTR_ERR(fc);
	int ret = parse_monolithic_mount_data(fc, data);
	if (!ret)
		ret = reconfigure_super(fc);
	put_fs_context(fc);
	return ret;
}

struct dentry *mount_single(fs_type *type, int flags, void *data,
			    int (*fill_super)(superblock *, void *, int))
{
	superblock *s = sget(type, compare_single, set_anon_super, flags, nullptr);
	if (IS_ERR(s))
		return (struct dentry *)s;
	if (!s->s_root_dentry) {
		int error = fill_super(s, data, flags & SB_SILENT ? 1 : 0);
		if (error) {
			deactivate_locked_super(s);
			return (struct dentry *)ERR_PTR(error);
		}
		s->s_mount_flags |= SB_ACTIVE;
	} else {
		// The one instance takes the new mount's flags and options.
		int error = reconfigure_single(s, flags, data);
		if (error) {
			deactivate_locked_super(s);
			return (struct dentry *)ERR_PTR(error);
		}
	}
	return dget(s->s_root_dentry);
}

// ---- Iterators ---------------------------------------------------------------

void __iterate_supers(void (*f)(superblock *))
{
	superblock *sb, *p = nullptr;
	spin_lock(&sb_lock);
	list_for_each_entry(sb, &super_blocks, s_all_link) {
		if (READ_ONCE(sb->s_mount_flags) & SB_DYING)
			continue;
		sb->s_passive_refs++;
		spin_unlock(&sb_lock);
		f(sb);
		spin_lock(&sb_lock);
		if (p)
			__put_super(p);
		p = sb;
	}
	if (p)
		__put_super(p);
	spin_unlock(&sb_lock);
}

void iterate_supers(void (*f)(superblock *, void *), void *arg)
{
	superblock *sb, *p = nullptr;
	spin_lock(&sb_lock);
	list_for_each_entry(sb, &super_blocks, s_all_link) {
		if (READ_ONCE(sb->s_mount_flags) & SB_DYING)
			continue;
		sb->s_passive_refs++;
		spin_unlock(&sb_lock);
		if (super_lock(sb, false) && sb->s_root_dentry)
			f(sb, arg);
		super_unlock(sb, false);
		spin_lock(&sb_lock);
		if (p)
			__put_super(p);
		p = sb;
	}
	if (p)
		__put_super(p);
	spin_unlock(&sb_lock);
}

void iterate_supers_type(fs_type *type, void (*f)(superblock *, void *), void *arg)
{
	superblock *p = nullptr;
	spin_lock(&sb_lock);
	for (hlist_node *n = type->instances.first; n; n = n->next) {
		superblock *sb = hlist_entry(n, superblock, s_type_link);
		if (READ_ONCE(sb->s_mount_flags) & SB_DYING)
			continue;
		sb->s_passive_refs++;
		spin_unlock(&sb_lock);
		if (super_lock(sb, false) && sb->s_root_dentry)
			f(sb, arg);
		super_unlock(sb, false);
		spin_lock(&sb_lock);
		if (p)
			__put_super(p);
		p = sb;
	}
	if (p)
		__put_super(p);
	spin_unlock(&sb_lock);
}

superblock *user_get_super(u32 dev, bool excl)
{
	superblock *sb;
	spin_lock(&sb_lock);
	list_for_each_entry(sb, &super_blocks, s_all_link) {
		if (sb->s_dev_number != dev)
			continue;
		sb->s_passive_refs++;
		spin_unlock(&sb_lock);
		if (super_lock(sb, excl) && sb->s_root_dentry)
			return sb;
		super_unlock(sb, excl);
		put_super(sb);
		return nullptr;
	}
	spin_unlock(&sb_lock);
	return nullptr;
}

superblock *get_active_super(::bdev *dev)
{
	if (!dev)
		return nullptr;
	superblock *sb;
	spin_lock(&sb_lock);
	list_for_each_entry(sb, &super_blocks, s_all_link) {
		if (sb->s_block_dev != dev)
			continue;
		if (!grab_super(sb))
			return nullptr;
		super_unlock(sb, true);
		return sb;
	}
	spin_unlock(&sb_lock);
	return nullptr;
}

int reconfigure_super(fs_context *fc)
{
	superblock *sb = fc->root_dentry->super;
	bool force = fc->super_flags & SB_FORCE;
	bool remount_ro = false, remount_rw = false;
	if (fc->super_flags_mask & ~MS_RMT_MASK)
		return -EINVAL;
	if (sb->s_freeze.level != SB_UNFROZEN)
		return -EBUSY;
	if (fc->super_flags_mask & SB_RDONLY) {
		// stand-in(block): a read-only block device refusing a switch
		// to read-write (-EACCES); no block device is ever read-only.
		remount_rw = !(fc->super_flags & SB_RDONLY) && sb_rdonly(sb);
		remount_ro = (fc->super_flags & SB_RDONLY) && !sb_rdonly(sb);
	}
	// stand-in(fs): killing the file-system pins of s_pin_list before a
	// switch to read-only comes with pins; none is ever attached.
	shrink_dcache_sb(sb);
	if (remount_ro) {
		if (force) {
			WRITE_ONCE(sb->s_ro_switching, 1);
		} else {
			int err = sb_prepare_remount_readonly(sb);
			if (err)
				return err;
		}
	} else if (remount_rw) {
		// Writers must not slip in between the flag change and the
		// end of the switch.
		WRITE_ONCE(sb->s_ro_switching, 1);
	}
	if (fc->ctx_ops && fc->ctx_ops->reconfigure) {
		int err = fc->ctx_ops->reconfigure(fc);
		if (err) {
			if (!force) {
				WRITE_ONCE(sb->s_ro_switching, 0);
				return err;
			}
			pr_warn("forced remount of a %s fs returned %i\n", sb->s_fs_type->type_name,
				err);
		}
	}
	WRITE_ONCE(sb->s_mount_flags, (sb->s_mount_flags & ~(unsigned long)fc->super_flags_mask) |
					      (fc->super_flags & fc->super_flags_mask));
	// The new flags are visible before writers may start again.
	smp_wmb();
	WRITE_ONCE(sb->s_ro_switching, 0);
	return 0;
}

void sb_start_write(superblock *sb) { percpu_down_read(&sb->s_freeze.rw_sem[SB_FREEZE_WRITE - 1]); }
void sb_end_write(superblock *sb) { percpu_up_read(&sb->s_freeze.rw_sem[SB_FREEZE_WRITE - 1]); }

bool sb_start_write_trylock(superblock *sb)
{
	return percpu_down_read_trylock(&sb->s_freeze.rw_sem[SB_FREEZE_WRITE - 1]);
}

void sb_start_pagefault(superblock *sb)
{
	percpu_down_read(&sb->s_freeze.rw_sem[SB_FREEZE_PAGEFAULT - 1]);
}

void sb_end_pagefault(superblock *sb) { percpu_up_read(&sb->s_freeze.rw_sem[SB_FREEZE_PAGEFAULT - 1]); }

namespace {

// Waits, without s_umount, until no other freeze or thaw is half done.
void wait_for_freeze_settled(superblock *sb)
{
	while (READ_ONCE(sb->s_freeze.level) != SB_UNFROZEN &&
	       READ_ONCE(sb->s_freeze.level) != SB_FREEZE_COMPLETE)
		schedule();
}

void sb_freeze_unlock(superblock *sb, int level)
{
	for (level--; level >= 0; level--)
		percpu_up_write(&sb->s_freeze.rw_sem[level]);
}

void freeze_lock(superblock *sb)
{
	down_write(&sb->s_umount);
	if (READ_ONCE(sb->s_mount_flags) & SB_DYING)
		WARN(1, "Dying superblock while freezing!");
}

} // namespace

int freeze_super(superblock *sb, unsigned int who)
{
	atomic_inc(&sb->s_active_refs);
	freeze_lock(sb);
	for (;;) {
		if (sb->s_freeze.level == SB_FREEZE_COMPLETE) {
			if (sb->s_freeze.holders & who) {
				deactivate_locked_super(sb);
				return -EBUSY;
			}
			WARN_ON(!sb->s_freeze.holders);
			// Another holder keeps it frozen; this one's reference
			// stays until it thaws.
			sb->s_freeze.holders |= (u16)who;
			up_write(&sb->s_umount);
			return 0;
		}
		if (sb->s_freeze.level == SB_UNFROZEN)
			break;
		up_write(&sb->s_umount);
		wait_for_freeze_settled(sb);
		if (fatal_signal_pending(current)) {
			down_write(&sb->s_umount);
			deactivate_locked_super(sb);
			return -EINTR;
		}
		freeze_lock(sb);
	}
	if (sb_rdonly(sb)) {
		// Nothing can write: it is frozen already.
		sb->s_freeze.holders |= (u16)who;
		WRITE_ONCE(sb->s_freeze.level, SB_FREEZE_COMPLETE);
		up_write(&sb->s_umount);
		return 0;
	}
	WRITE_ONCE(sb->s_freeze.level, SB_FREEZE_WRITE);
	// Writers may need s_umount; they are waited for without it.
	up_write(&sb->s_umount);
	percpu_down_write(&sb->s_freeze.rw_sem[SB_FREEZE_WRITE - 1]);
	freeze_lock(sb);
	WRITE_ONCE(sb->s_freeze.level, SB_FREEZE_PAGEFAULT);
	percpu_down_write(&sb->s_freeze.rw_sem[SB_FREEZE_PAGEFAULT - 1]);
	int ret = sync_filesystem(sb);
	if (ret) {
		WRITE_ONCE(sb->s_freeze.level, SB_UNFROZEN);
		sb_freeze_unlock(sb, SB_FREEZE_PAGEFAULT);
		deactivate_locked_super(sb);
		return ret;
	}
	WRITE_ONCE(sb->s_freeze.level, SB_FREEZE_FS);
	percpu_down_write(&sb->s_freeze.rw_sem[SB_FREEZE_FS - 1]);
	if (sb->s_ops->freeze_fs) {
		ret = sb->s_ops->freeze_fs(sb);
		if (ret) {
			pr_err("VFS:Filesystem freeze failed\n");
			WRITE_ONCE(sb->s_freeze.level, SB_UNFROZEN);
			sb_freeze_unlock(sb, SB_FREEZE_FS);
			deactivate_locked_super(sb);
			return ret;
		}
	}
	sb->s_freeze.holders |= (u16)who;
	WRITE_ONCE(sb->s_freeze.level, SB_FREEZE_COMPLETE);
	up_write(&sb->s_umount);
	return 0;
}

namespace {

// s_umount held for writing; released on every path.
int thaw_super_locked(superblock *sb, unsigned int who)
{
	if (sb->s_freeze.level != SB_FREEZE_COMPLETE || !(sb->s_freeze.holders & who)) {
		up_write(&sb->s_umount);
		return -EINVAL;
	}
	if (sb->s_freeze.holders & ~who) {
		sb->s_freeze.holders &= (u16)~who;
		deactivate_locked_super(sb);
		return 0;
	}
	if (sb_rdonly(sb)) {
		sb->s_freeze.holders &= (u16)~who;
		WRITE_ONCE(sb->s_freeze.level, SB_UNFROZEN);
		deactivate_locked_super(sb);
		return 0;
	}
	if (sb->s_ops->unfreeze_fs) {
		int err = sb->s_ops->unfreeze_fs(sb);
		if (err) {
			pr_err("VFS:Filesystem thaw failed\n");
			up_write(&sb->s_umount);
			return err;
		}
	}
	sb->s_freeze.holders &= (u16)~who;
	WRITE_ONCE(sb->s_freeze.level, SB_UNFROZEN);
	sb_freeze_unlock(sb, SB_FREEZE_FS);
	deactivate_locked_super(sb);
	return 0;
}

} // namespace

int thaw_super(superblock *sb, unsigned int who)
{
	down_write(&sb->s_umount);
	if (READ_ONCE(sb->s_mount_flags) & SB_DYING)
		WARN(1, "Dying superblock while thawing!");
	return thaw_super_locked(sb, who);
}
