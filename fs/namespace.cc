// The mount tree: mount records and their ids, the hash tables that path
// walk crosses mounts through, mount points, reference and write-access
// counting, read-only transitions and the teardown of dead mounts.
//
// Lock order: a covered directory's inode lock, namespace_rwsem, a super
// block's s_umount, mount_seqlock, a namespace's list_lock, a dentry lock.
#include <omvek/fsnotify.h>
#include <omvek/shmem_fs.h>
#include <omvek/libfs.h>
#include <omvek/preempt.h>
#include <omvek/llist.h>
#include <omvek/workqueue.h>
#include <omvek/task_work.h>
#include <omvek/usercopy.h>
#include <omvek/file.h>
#include <omvek/fcntl.h>
#include <omvek/proc_fs.h>
#include <omvek/proc_ns.h>
#include <omvek/user_namespace.h>
#include <omvek/nsproxy.h>
#include <omvek/kernfs.h>
#include <omvek/kobject.h>
#include <omvek/fs_struct.h>
#include <omvek/capability.h>
#include <omvek/cred.h>
#include <omvek/namei.h>
#include <omvek/syscalls.h>
#include <asm/ptrace.h>
#include <omvek/uaccess.h>
#include <omvek/sched/task.h>
#include "mount.h"
#include "pnode.h"
#include <omvek/dcache.h>
#include <omvek/fs_context.h>
#include <omvek/bug.h>
#include <omvek/idr.h>
#include <omvek/init.h>
#include <omvek/kstrtox.h>
#include <omvek/panic.h>
#include <omvek/memblock.h>
#include <omvek/mnt_idmapping.h>
#include <omvek/percpu.h>
#include <omvek/printk.h>
#include <omvek/rwsem.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <asm/vdso/processor.h>

namespace {

kmem_cache *mnt_cache;
hlist_head *mount_hashtable;
hlist_head *mountpoint_hashtable;
unsigned int m_hash_mask, m_hash_shift, mp_hash_mask, mp_hash_shift;
unsigned long mhash_entries, mphash_entries;

DEFINE_IDA(mnt_id_ida);
DEFINE_IDA(mnt_group_ida);
DECLARE_RWSEM(namespace_rwsem);
// Mounts detached under namespace_rwsem (through mp_link) and mount-point
// records released there (through hash_link); namespace_unlock drops them.
hlist_head detached_list;
hlist_head released_mountpoints;
u64 mount_event;

// A sequence counter beside a spin lock; odd while a writer changes the
// tree.
struct {
	spinlock_t lock;
	unsigned int seq;
} mount_seqlock;

} // namespace

unsigned int read_mount_seq_begin()
{
	unsigned int s;
	while ((s = READ_ONCE(mount_seqlock.seq)) & 1)
		cpu_relax();
	smp_rmb();
	return s;
}

bool read_mount_seq_retry(unsigned int s)
{
	smp_rmb();
	return READ_ONCE(mount_seqlock.seq) != s;
}

// Snapshot readers: the spin lock without bumping the sequence.
void read_seqlock_excl() { spin_lock(&mount_seqlock.lock); }
void read_sequnlock_excl() { spin_unlock(&mount_seqlock.lock); }

namespace {

hlist_head *m_hash(mount_handle *mnt, struct dentry *dentry)
{
	unsigned long t = (unsigned long)mnt / 128;
	t += (unsigned long)dentry / 128;
	t = t + (t >> m_hash_shift);
	return &mount_hashtable[t & m_hash_mask];
}

hlist_head *mp_hash(struct dentry *dentry)
{
	unsigned long t = (unsigned long)dentry / 128;
	t = t + (t >> mp_hash_shift);
	return &mountpoint_hashtable[t & mp_hash_mask];
}

// Hash-chain insertion that lockless readers may walk concurrently: the
// node is complete before the head publishes it.
void hash_add_head_rcu(hlist_node *n, hlist_head *h)
{
	hlist_node *first = h->first;
	n->next = first;
	n->pprev = &h->first;
	if (first)
		first->pprev = &n->next;
	smp_store_release(&h->first, n);
}

// Unlinking leaves the node's next pointer for readers standing on it.
void hash_del_init_rcu(hlist_node *n)
{
	if (!n->pprev)
		return;
	hlist_node *next = n->next;
	WRITE_ONCE(*n->pprev, next);
	if (next)
		next->pprev = n->pprev;
	n->pprev = nullptr;
}

// The kernel is not preemptible, so this processor's share stays this
// processor's until the caller sleeps.
mnt_pcp *this_pcp(const mount *m) { return &m->percpu_counts[smp_processor_id()]; }

void mnt_add_count(mount *m, int n)
{
	this_pcp(m)->pcpu_refs += n;
}

int mnt_sum_refs(const mount *m)
{
	int count = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		count += m->percpu_counts[cpu].pcpu_refs;
	return count;
}

int mnt_sum_writers(const mount *m)
{
	int count = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		count += m->percpu_counts[cpu].pcpu_writers;
	return count;
}

mount *alloc_vfsmnt(const char *name)
{
	mount *m = (mount *)kmem_cache_alloc(mnt_cache, GFP_KERNEL | __GFP_ZERO);
	if (!m)
		return nullptr;
	int id = ida_alloc(&mnt_id_ida, GFP_KERNEL);
	if (id < 0)
		goto out_free_cache;
	m->mount_id = id;
	if (name) {
		// Constant strings are shared, not copied.
		m->dev_name = kstrdup_const(name, GFP_KERNEL);
		if (!m->dev_name)
			goto out_free_id;
	}
	m->percpu_counts = (mnt_pcp *)kcalloc(NR_CPUS, sizeof(mnt_pcp), GFP_KERNEL);
	if (!m->percpu_counts)
		goto out_free_devname;
	this_pcp(m)->pcpu_refs = 1;
	INIT_HLIST_NODE(&m->hash_link);
	INIT_LIST_HEAD(&m->children);
	INIT_LIST_HEAD(&m->sibling_link);
	INIT_LIST_HEAD(&m->sb_link);
	INIT_LIST_HEAD(&m->ns_link);
	INIT_LIST_HEAD(&m->expiry_link);
	INIT_LIST_HEAD(&m->peer_link);
	INIT_LIST_HEAD(&m->slaves);
	INIT_LIST_HEAD(&m->slave_link);
	INIT_HLIST_NODE(&m->mp_link);
	INIT_LIST_HEAD(&m->umount_work_link);
	INIT_HLIST_HEAD(&m->pins);
	INIT_HLIST_HEAD(&m->stuck_children);
	// A null mapping is the identity (nop_mnt_idmap).
	m->handle.idmap = nullptr;
	return m;

out_free_devname:
	kfree_const(m->dev_name);
out_free_id:
	ida_free(&mnt_id_ida, (unsigned int)m->mount_id);
out_free_cache:
	kmem_cache_free(mnt_cache, m);
	return nullptr;
}

void free_vfsmnt(mount *m)
{
	kfree_const(m->dev_name);
	kfree(m->percpu_counts);
	kmem_cache_free(mnt_cache, m);
}

void delayed_free_vfsmnt(rcu_head *head)
{
	free_vfsmnt(container_of(head, mount, free_rcu));
}

// The final teardown of a mount whose last reference is gone.
void cleanup_mnt(mount *m)
{
	WARN_ON(mnt_sum_writers(m));
	// stand-in(fs): killing the pins attached to the mount comes with
	// file-system pins.
	__fsnotify_vfsmount_delete(m);
	while (!hlist_empty(&m->stuck_children)) {
		mount *child = hlist_entry(m->stuck_children.first, mount, mp_link);
		hlist_del_init(&child->mp_link);
		mntput(&child->handle);
	}
	mnt_idmap_put(m->handle.idmap);
	dput(m->handle.root);
	deactivate_super(m->handle.sb);
	ida_free(&mnt_id_ida, (unsigned int)m->mount_id);
	call_rcu(&m->free_rcu, delayed_free_vfsmnt);
}

void __cleanup_mnt(rcu_head *head) { cleanup_mnt(container_of(head, mount, free_rcu)); }

// Mounts whose teardown could not go to their dropper's task work.
llist_anchor deferred_put_list;

void delayed_mntput(work_struct *)
{
	llist_link *node = llist_del_all(&deferred_put_list);
	while (node) {
		llist_link *next = llist_next(node);
		cleanup_mnt(container_of(node, mount, deferred_link));
		node = next;
	}
}

delayed_work deferred_put_work;

void mntput_no_expire(mount *m)
{
	rcu_read_lock();
	if (likely(READ_ONCE(m->ns))) {
		// Attached or long-term: the tree's own reference outlives this.
		mnt_add_count(m, -1);
		rcu_read_unlock();
		return;
	}
	lock_mount_hash();
	smp_mb();
	mnt_add_count(m, -1);
	int count = mnt_sum_refs(m);
	if (count != 0) {
		WARN_ON(count < 0);
		rcu_read_unlock();
		unlock_mount_hash();
		return;
	}
	if (unlikely(m->handle.flags & MOUNT_DYING)) {
		rcu_read_unlock();
		unlock_mount_hash();
		return;
	}
	m->handle.flags |= MOUNT_DYING;
	rcu_read_unlock();
	list_del(&m->sb_link);
	// Children still attached are parked, each with the reference it
	// holds, until this teardown drops them.
	hlist_head released = {};
	while (!list_empty(&m->children)) {
		mount *p = list_first_entry(&m->children, mount, sibling_link);
		mountpoint *mp = unhash_mnt(p);
		if (mp)
			__put_mountpoint(mp, &released);
		hlist_add_head(&p->mp_link, &m->stuck_children);
	}
	unlock_mount_hash();
	release_mountpoints(&released);
	if (unlikely(m->handle.flags & MOUNT_KERNEL_INTERNAL)) {
		cleanup_mnt(m);
		return;
	}
	// The teardown takes locks (s_umount, the dentry locks) the dropper
	// may hold: it runs on the way back to user mode, or on the system
	// workqueue for kernel threads and exiting tasks.
	task_struct *task = current;
	if (likely(!in_interrupt() && !(task->flags & PF_KTHREAD))) {
		init_task_work(&m->free_rcu, __cleanup_mnt);
		if (!task_work_add(task, &m->free_rcu, TWA_RESUME))
			return;
	}
	if (llist_add(&m->deferred_link, &deferred_put_list))
		(void)schedule_delayed_work(&deferred_put_work, 1);
}

} // namespace

void __put_mountpoint(mountpoint *mp, hlist_head *released)
{
	if (--mp->count)
		return;
	struct dentry *dentry = mp->dentry;
	spin_lock(&dentry->entry_lock);
	dentry->entry_flags &= ~DENTRY_MOUNTED;
	spin_unlock(&dentry->entry_lock);
	hlist_del_init(&mp->hash_link);
	hlist_add_head(&mp->hash_link, released);
}

void release_mountpoints(hlist_head *released)
{
	while (released->first) {
		mountpoint *mp = hlist_entry(released->first, mountpoint, hash_link);
		hlist_del_init(&mp->hash_link);
		dput(mp->dentry);
		kfree(mp);
	}
}

namespace {

void set_mnt_readonly_flag(mount *m, bool ro)
{
	if (ro)
		m->handle.flags |= MOUNT_READONLY;
	else
		m->handle.flags &= ~MOUNT_READONLY;
}

} // namespace

// ---- Locks -----------------------------------------------------------------

void lock_mount_hash(void)
{
	spin_lock(&mount_seqlock.lock);
	WRITE_ONCE(mount_seqlock.seq, mount_seqlock.seq + 1);
	smp_wmb();
}

void unlock_mount_hash(void)
{
	smp_wmb();
	WRITE_ONCE(mount_seqlock.seq, mount_seqlock.seq + 1);
	spin_unlock(&mount_seqlock.lock);
}

// ---- Creation ----------------------------------------------------------------

mount_handle *vfs_create_mount(fs_context *fc)
{
	if (!fc->root_dentry)
		return (mount_handle *)ERR_PTR(-EINVAL);
	mount *m = alloc_vfsmnt(fc->source_text ?: "none");
	if (!m)
		return (mount_handle *)ERR_PTR(-ENOMEM);
	if (fc->super_flags & SB_KERNMOUNT)
		m->handle.flags = MOUNT_KERNEL_INTERNAL;
	superblock *sb = fc->root_dentry->super;
	atomic_inc(&sb->s_active_refs);
	m->handle.sb = sb;
	m->handle.root = dget(fc->root_dentry);
	m->covered_dentry = m->handle.root;
	m->parent = m;
	lock_mount_hash();
	list_add_tail(&m->sb_link, &sb->s_mount_list);
	unlock_mount_hash();
	return &m->handle;
}

mount_handle *fc_mount(fs_context *fc)
{
	int err = vfs_get_tree(fc);
	if (err)
		return (mount_handle *)ERR_PTR(err);
	up_write(&fc->root_dentry->super->s_umount);
	return vfs_create_mount(fc);
}

mount_handle *vfs_kern_mount(fs_type *type, int flags, const char *name, void *data)
{
	if (!type)
		return (mount_handle *)ERR_PTR(-EINVAL);
	fs_context *fc = fs_context_for_mount(type, (unsigned int)flags);
	if (IS_ERR(fc))
		return (mount_handle *)fc;
	int ret = 0;
	if (name)
		ret = vfs_parse_fs_string(fc, "source", name, strlen(name));
	if (!ret)
		ret = parse_monolithic_mount_data(fc, data);
	mount_handle *mnt = ret ? (mount_handle *)ERR_PTR(ret) : fc_mount(fc);
	put_fs_context(fc);
	return mnt;
}

mount_handle *kern_mount(fs_type *type)
{
	mount_handle *mnt = vfs_kern_mount(type, (int)SB_KERNMOUNT, type->type_name, nullptr);
	if (!IS_ERR(mnt))
		real_mount(mnt)->ns = MNT_NS_INTERNAL;
	return mnt;
}

void kern_unmount(mount_handle *mnt)
{
	if (IS_ERR(mnt))
		return;
	if (mnt)
		mnt_make_shortterm(mnt);
	synchronize_rcu();
	mntput(mnt);
}

void mnt_make_shortterm(mount_handle *mnt)
{
	if (mnt)
		WRITE_ONCE(real_mount(mnt)->ns, nullptr);
}

// ---- References ----------------------------------------------------------------

mount_handle *mntget(mount_handle *mnt)
{
	if (mnt)
		mnt_add_count(real_mount(mnt), 1);
	return mnt;
}

void flush_delayed_mntput(void)
{
	// Teardowns queued on the caller itself run first; they may queue
	// nothing further here.
	if (task_work_pending(current))
		task_work_run();
	delayed_mntput(nullptr);
	(void)flush_delayed_work(&deferred_put_work);
}

void mntput(mount_handle *mnt)
{
	if (!mnt)
		return;
	mount *m = real_mount(mnt);
	if (unlikely(m->expiry_mark))
		m->expiry_mark = 0;
	mntput_no_expire(m);
}

int mnt_get_count(const mount_handle *mnt) { return mnt_sum_refs(real_mount(mnt)); }

int may_umount_tree(mount_handle *mnt)
{
	mount *top = real_mount(mnt);
	int actual = 0, minimum = 0;
	read_seqlock_excl();
	// Preorder over the subtree.
	for (mount *p = top; p;) {
		actual += mnt_sum_refs(p);
		minimum += 2;
		if (!list_empty(&p->children)) {
			p = list_first_entry(&p->children, mount, sibling_link);
			continue;
		}
		while (p != top && p->sibling_link.next == &p->parent->children)
			p = p->parent;
		p = p == top ? nullptr : list_entry(p->sibling_link.next, mount, sibling_link);
	}
	read_sequnlock_excl();
	return actual <= minimum;
}

// ---- Write access ----------------------------------------------------------------

bool __mnt_is_readonly(const mount_handle *mnt)
{
	return (mnt->flags & MOUNT_READONLY) || sb_rdonly(mnt->sb);
}

int mnt_get_writers(const mount_handle *mnt) { return mnt_sum_writers(real_mount(mnt)); }

int __mnt_want_write(mount_handle *mnt)
{
	mount *m = real_mount(mnt);
	int ret = 0;
	this_pcp(m)->pcpu_writers++;
	// Pairs with the barrier of a read-only transition: either it sees
	// this writer, or this writer sees its flag.
	smp_mb();
	while (READ_ONCE(mnt->flags) & MOUNT_HOLD_WRITERS)
		cpu_relax();
	smp_rmb();
	if (READ_ONCE(mnt->sb->s_ro_switching) || __mnt_is_readonly(mnt)) {
		this_pcp(m)->pcpu_writers--;
		ret = -EROFS;
	}
	return ret;
}

int mnt_want_write(mount_handle *mnt)
{
	sb_start_write(mnt->sb);
	int ret = __mnt_want_write(mnt);
	if (ret)
		sb_end_write(mnt->sb);
	return ret;
}

int __mnt_want_write_file(file *f)
{
	if (f->mode_bits & FILE_MODE_WRITER)
		return __mnt_is_readonly(f->path.mnt) ? -EROFS : 0;
	return __mnt_want_write(f->path.mnt);
}

int mnt_want_write_file(file *f)
{
	superblock *sb = file_inode(f)->sb;
	sb_start_write(sb);
	int ret = __mnt_want_write_file(f);
	if (ret)
		sb_end_write(sb);
	return ret;
}

void __mnt_drop_write(mount_handle *mnt)
{
	this_pcp(real_mount(mnt))->pcpu_writers--;
}

void mnt_drop_write(mount_handle *mnt)
{
	__mnt_drop_write(mnt);
	sb_end_write(mnt->sb);
}

void __mnt_drop_write_file(file *f)
{
	if (!(f->mode_bits & FILE_MODE_WRITER))
		__mnt_drop_write(f->path.mnt);
}

void mnt_drop_write_file(file *f)
{
	__mnt_drop_write_file(f);
	sb_end_write(file_inode(f)->sb);
}

namespace {

// mount_seqlock held as writer.
int mnt_make_readonly_locked(mount *m)
{
	int ret = 0;
	m->handle.flags |= MOUNT_HOLD_WRITERS;
	smp_mb();
	if (mnt_sum_writers(m) > 0)
		ret = -EBUSY;
	else
		set_mnt_readonly_flag(m, true);
	smp_wmb();
	m->handle.flags &= ~MOUNT_HOLD_WRITERS;
	return ret;
}

} // namespace

int mnt_make_readonly(mount *m)
{
	int ret = 0;
	lock_mount_hash();
	m->handle.flags |= MOUNT_HOLD_WRITERS;
	smp_mb();
	if (mnt_sum_writers(m) > 0)
		ret = -EBUSY;
	else
		set_mnt_readonly_flag(m, true);
	smp_wmb();
	m->handle.flags &= ~MOUNT_HOLD_WRITERS;
	unlock_mount_hash();
	return ret;
}

int sb_prepare_remount_readonly(superblock *sb)
{
	if (atomic_read(&sb->s_pending_removals))
		return -EBUSY;
	int err = 0;
	lock_mount_hash();
	mount *m;
	list_for_each_entry(m, &sb->s_mount_list, sb_link) {
		if (!(m->handle.flags & MOUNT_READONLY)) {
			m->handle.flags |= MOUNT_HOLD_WRITERS;
			smp_mb();
			if (mnt_sum_writers(m) > 0) {
				err = -EBUSY;
				break;
			}
		}
	}
	if (!err && atomic_read(&sb->s_pending_removals))
		err = -EBUSY;
	if (!err)
		WRITE_ONCE(sb->s_ro_switching, 1);
	list_for_each_entry(m, &sb->s_mount_list, sb_link) {
		if (m->handle.flags & MOUNT_HOLD_WRITERS)
			m->handle.flags &= ~MOUNT_HOLD_WRITERS;
	}
	unlock_mount_hash();
	return err;
}

// ---- Lookup -----------------------------------------------------------------------

mount *__lookup_mnt(mount_handle *mnt, struct dentry *dentry)
{
	hlist_head *head = m_hash(mnt, dentry);
	for (hlist_node *n = rcu_dereference(head->first); n; n = rcu_dereference(n->next)) {
		mount *p = hlist_entry(n, mount, hash_link);
		if (&p->parent->handle == mnt && p->covered_dentry == dentry)
			return p;
	}
	return nullptr;
}

int __legitimize_mnt(mount_handle *mnt, unsigned int seq)
{
	if (read_mount_seq_retry(seq))
		return 1;
	if (!mnt)
		return 0;
	mount *m = real_mount(mnt);
	mnt_add_count(m, 1);
	smp_mb();
	if (likely(!read_mount_seq_retry(seq)))
		return 0;
	read_seqlock_excl();
	if (m->handle.flags & (MOUNT_DYING | MOUNT_SYNC_DETACHED)) {
		mnt_add_count(m, -1);
		read_sequnlock_excl();
		return 1;
	}
	read_sequnlock_excl();
	return -1;
}

mount_handle *lookup_mnt(const path *path)
{
	for (;;) {
		rcu_read_lock();
		unsigned int seq = read_mount_seq_begin();
		mount *child = __lookup_mnt(path->mnt, path->dentry);
		mount_handle *m = child ? &child->handle : nullptr;
		int res = __legitimize_mnt(m, seq);
		rcu_read_unlock();
		if (res == 0)
			return m;
		if (res < 0)
			mntput(m);
	}
}

bool path_is_mountpoint(const path *path)
{
	if (!(READ_ONCE(path->dentry->entry_flags) & DENTRY_MOUNTED))
		return false;
	bool res;
	unsigned int seq;
	rcu_read_lock();
	do {
		seq = read_mount_seq_begin();
		mount *m = __lookup_mnt(path->mnt, path->dentry);
		res = m && !(READ_ONCE(m->handle.flags) & MOUNT_SYNC_DETACHED);
	} while (read_mount_seq_retry(seq));
	rcu_read_unlock();
	return res;
}

// ---- Mount points and attaching ----------------------------------------------------------

mountpoint *lookup_mountpoint(struct dentry *dentry)
{
	hlist_head *chain = mp_hash(dentry);
	for (hlist_node *n = chain->first; n; n = n->next) {
		mountpoint *mp = hlist_entry(n, mountpoint, hash_link);
		if (mp->dentry == dentry) {
			mp->count++;
			return mp;
		}
	}
	return nullptr;
}

mountpoint *get_mountpoint(struct dentry *dentry)
{
	mountpoint *mp, *fresh = nullptr;
	for (;;) {
		if (READ_ONCE(dentry->entry_flags) & DENTRY_MOUNTED) {
			if (d_unlinked(dentry)) {
				mp = (mountpoint *)ERR_PTR(-ENOENT);
				break;
			}
			read_seqlock_excl();
			mp = lookup_mountpoint(dentry);
			read_sequnlock_excl();
			if (mp)
				break;
		}
		if (!fresh) {
			fresh = (mountpoint *)kmalloc(sizeof(*fresh), GFP_KERNEL);
			if (!fresh)
				return (mountpoint *)ERR_PTR(-ENOMEM);
		}
		int ret = d_set_mounted(dentry);
		if (ret == -EBUSY)
			continue; // another task set it first: look again
		if (ret) {
			mp = (mountpoint *)ERR_PTR(ret);
			break;
		}
		read_seqlock_excl();
		fresh->dentry = dget(dentry);
		fresh->count = 1;
		hlist_add_head(&fresh->hash_link, mp_hash(dentry));
		INIT_HLIST_HEAD(&fresh->mounts);
		read_sequnlock_excl();
		mp = fresh;
		fresh = nullptr;
		break;
	}
	kfree(fresh);
	return mp;
}

void put_mountpoint(mountpoint *mp)
{
	hlist_head released = {};
	__put_mountpoint(mp, &released);
	// stand-in(fs): the dentries wait on released_mountpoints for
	// namespace_unlock; until that exists they are put here.
	release_mountpoints(&released);
}

void mnt_set_mountpoint(mount *parent, mountpoint *mp, mount *child)
{
	mp->count++;
	mnt_add_count(parent, 1);
	child->covered_dentry = mp->dentry;
	child->parent = parent;
	child->mountpoint = mp;
	hlist_add_head(&child->mp_link, &mp->mounts);
}

static void __attach_mnt(mount *m, mount *parent)
{
	hash_add_head_rcu(&m->hash_link, m_hash(&parent->handle, m->covered_dentry));
	list_add_tail(&m->sibling_link, &parent->children);
}

void attach_mnt(mount *m, mount *parent, mountpoint *mp)
{
	mnt_set_mountpoint(parent, mp, m);
	__attach_mnt(m, m->parent);
}

mountpoint *unhash_mnt(mount *m)
{
	mountpoint *mp = m->mountpoint;
	m->parent = m;
	m->covered_dentry = m->handle.root;
	list_del_init(&m->sibling_link);
	hash_del_init_rcu(&m->hash_link);
	hlist_del_init(&m->mp_link);
	m->mountpoint = nullptr;
	return mp;
}

namespace {

void touch_mnt_namespace(mount_namespace *ns)
{
	mount_event++;
	if (ns) {
		ns->event = mount_event;
		wake_up_interruptible(&ns->poll_wait);
	}
}

// The unmount walk's lighter form: wakes listing readers only on a change.
void touch_mnt_namespace_light(mount_namespace *ns)
{
	if (ns->event != mount_event) {
		ns->event = mount_event;
		wake_up_interruptible(&ns->poll_wait);
	}
}

} // namespace

// ---- Detaching trees ---------------------------------------------------------------------

namespace {

void hlist_move_all(hlist_head *from, hlist_head *to)
{
	to->first = from->first;
	if (to->first)
		to->first->pprev = &to->first;
	from->first = nullptr;
}

// Whether an unmounted mount leaves its parent or stays connected to the
// detached tree.
bool disconnect_mount(mount *p, int how)
{
	if (how & DETACH_SYNC)
		return true;
	if (!mnt_has_parent(p))
		return true;
	if (!(p->parent->handle.flags & MOUNT_DETACHING))
		return true;
	if (how & DETACH_KEEP_CONNECTED)
		return false;
	return !(p->handle.flags & MOUNT_PINNED);
}

} // namespace

mount *next_mnt(mount *p, mount *root)
{
	list_head *next = p->children.next;
	if (next == &p->children) {
		for (;;) {
			if (p == root)
				return nullptr;
			next = p->sibling_link.next;
			if (next != &p->parent->children)
				break;
			p = p->parent;
		}
	}
	return list_entry(next, mount, sibling_link);
}

mount *skip_mnt_tree(mount *p)
{
	list_head *prev = p->children.prev;
	while (prev != &p->children) {
		p = list_entry(prev, mount, sibling_link);
		prev = p->children.prev;
	}
	return p;
}

void namespace_lock(void) { down_write(&namespace_rwsem); }
void namespace_read_lock(void) { down_read(&namespace_rwsem); }
void namespace_read_unlock(void) { up_read(&namespace_rwsem); }

void namespace_unlock(void)
{
	hlist_head head = {}, released = {};
	hlist_move_all(&detached_list, &head);
	hlist_move_all(&released_mountpoints, &released);
	up_write(&namespace_rwsem);
	release_mountpoints(&released);
	if (!head.first)
		return;
	// Lockless walkers may still stand on the detached mounts.
	synchronize_rcu();
	while (head.first) {
		mount *m = hlist_entry(head.first, mount, mp_link);
		hlist_del_init(&m->mp_link);
		mntput(&m->handle);
	}
}

void umount_tree(mount *mnt, int how)
{
	// Pinned copies of mnt go with it when propagation removes them.
	if ((how & DETACH_PROPAGATE) && mnt_has_parent(mnt))
		propagate_mount_unlock(mnt);
	LIST_HEAD(tmp_list);
	for (mount *p = mnt; p; p = next_mnt(p, mnt)) {
		p->handle.flags |= MOUNT_DETACHING;
		list_move(&p->ns_link, &tmp_list);
	}
	// Gathered in reverse preorder: children before their parents.
	mount *p;
	list_for_each_entry(p, &tmp_list, ns_link)
		list_del_init(&p->sibling_link);
	if (how & DETACH_PROPAGATE)
		propagate_umount(&tmp_list);
	while (!list_empty(&tmp_list)) {
		p = list_first_entry(&tmp_list, mount, ns_link);
		list_del_init(&p->expiry_link);
		list_del_init(&p->ns_link);
		mount_namespace *ns = p->ns;
		if (ns && ns != MNT_NS_INTERNAL) {
			ns->nr_mounts--;
			touch_mnt_namespace_light(ns);
		}
		p->ns = nullptr;
		if (how & DETACH_SYNC)
			p->handle.flags |= MOUNT_SYNC_DETACHED;
		bool disconnect = disconnect_mount(p, how);
		if (mnt_has_parent(p)) {
			mnt_add_count(p->parent, -1);
			if (!disconnect) {
				list_add_tail(&p->sibling_link, &p->parent->children);
			} else {
				mountpoint *mp = unhash_mnt(p);
				if (mp)
					__put_mountpoint(mp, &released_mountpoints);
			}
		}
		change_mnt_propagation(p, MS_PRIVATE);
		if (disconnect)
			hlist_add_head(&p->mp_link, &detached_list);
	}
}

void __detach_mounts(struct dentry *dentry)
{
	namespace_lock();
	lock_mount_hash();
	mountpoint *mp = lookup_mountpoint(dentry);
	if (mp) {
		mount_event++;
		while (mp->mounts.first) {
			mount *m = hlist_entry(mp->mounts.first, mount, mp_link);
			if (m->handle.flags & MOUNT_DETACHING) {
				mountpoint *old = unhash_mnt(m);
				__put_mountpoint(old, &released_mountpoints);
				hlist_add_head(&m->mp_link, &detached_list);
			} else {
				umount_tree(m, DETACH_KEEP_CONNECTED);
			}
		}
		__put_mountpoint(mp, &released_mountpoints);
	}
	unlock_mount_hash();
	namespace_unlock();
}

int mnt_alloc_group_id(mount *m)
{
	int id = ida_alloc_min(&mnt_group_ida, 1, GFP_KERNEL);
	if (id < 0)
		return id;
	m->group_id = id;
	return 0;
}

void mnt_release_group_id(mount *m)
{
	ida_free(&mnt_group_ida, (unsigned int)m->group_id);
	m->group_id = 0;
}

void mnt_change_mountpoint(mount *parent, mountpoint *mp, mount *mnt)
{
	mountpoint *old_mp = mnt->mountpoint;
	mount *old_parent = mnt->parent;
	list_del_init(&mnt->sibling_link);
	hlist_del_init(&mnt->mp_link);
	hash_del_init_rcu(&mnt->hash_link);
	attach_mnt(mnt, parent, mp);
	__put_mountpoint(old_mp, &released_mountpoints);
	mnt_add_count(old_parent, -1);
}

// The most mounts one namespace may hold.
unsigned int sysctl_mount_max = 100000;

int count_mounts(mount_namespace *ns, mount *tree)
{
	unsigned int max = READ_ONCE(sysctl_mount_max);
	if (ns->nr_mounts >= max)
		return -ENOSPC;
	max -= ns->nr_mounts;
	if (ns->nr_pending >= max)
		return -ENOSPC;
	max -= ns->nr_pending;
	unsigned int mounts = 0;
	for (mount *p = tree; p; p = next_mnt(p, tree))
		mounts++;
	if (mounts > max)
		return -ENOSPC;
	ns->nr_pending += mounts;
	return 0;
}

bool is_path_reachable(mount *m, struct dentry *dentry, const path *root)
{
	while (&m->handle != root->mnt && mnt_has_parent(m)) {
		dentry = m->covered_dentry;
		m = m->parent;
	}
	return &m->handle == root->mnt && is_subdir(dentry, root->dentry);
}

// ---- Copying trees -------------------------------------------------------------------------

mount *clone_mnt(mount *old, struct dentry *root, int flag)
{
	mount *m = alloc_vfsmnt(old->dev_name);
	if (!m)
		return (mount *)ERR_PTR(-ENOMEM);
	if (flag & (TREE_COPY_AS_SLAVE | TREE_COPY_PRIVATE | TREE_COPY_SHARED_TO_SLAVE))
		m->group_id = 0;
	else
		m->group_id = old->group_id;
	if ((flag & TREE_COPY_MAKE_SHARED) && !m->group_id) {
		int id = ida_alloc_min(&mnt_group_ida, 1, GFP_KERNEL);
		if (id < 0) {
			ida_free(&mnt_id_ida, (unsigned int)m->mount_id);
			free_vfsmnt(m);
			return (mount *)ERR_PTR(id);
		}
		m->group_id = id;
	}
	m->handle.flags = old->handle.flags & ~(MOUNT_HOLD_WRITERS | MOUNT_WALK_MARK | MOUNT_KERNEL_INTERNAL);
	superblock *sb = old->handle.sb;
	atomic_inc(&sb->s_active_refs);
	m->handle.idmap = mnt_idmap_get(old->handle.idmap);
	m->handle.sb = sb;
	m->handle.root = dget(root);
	m->covered_dentry = m->handle.root;
	m->parent = m;
	lock_mount_hash();
	list_add_tail(&m->sb_link, &sb->s_mount_list);
	unlock_mount_hash();

	if ((flag & TREE_COPY_AS_SLAVE) ||
	    ((flag & TREE_COPY_SHARED_TO_SLAVE) && (old->handle.flags & MOUNT_SHARED))) {
		list_add(&m->slave_link, &old->slaves);
		m->master = old;
		m->handle.flags &= ~MOUNT_SHARED;
	} else if (flag & TREE_COPY_PRIVATE) {
		m->handle.flags &= ~MOUNT_SHARED;
	} else {
		if ((flag & TREE_COPY_MAKE_SHARED) || (old->handle.flags & MOUNT_SHARED))
			list_add(&m->peer_link, &old->peer_link);
		if (old->master)
			list_add(&m->slave_link, &old->slave_link);
		m->master = old->master;
	}
	if (flag & TREE_COPY_MAKE_SHARED) {
		m->handle.flags &= ~MOUNT_UNBINDABLE;
		m->handle.flags |= MOUNT_SHARED;
	}
	if ((flag & TREE_COPY_EXPIRY) && !list_empty(&old->expiry_link))
		list_add(&m->expiry_link, &old->expiry_link);
	return m;
}

mount *copy_tree(mount *src_root, struct dentry *dentry, int flag)
{
	if (!(flag & TREE_COPY_UNBINDABLE) && (src_root->handle.flags & MOUNT_UNBINDABLE))
		return (mount *)ERR_PTR(-EINVAL);
	if (!(flag & TREE_COPY_NS_FILES) && mnt_ns_file_dentry(dentry))
		return (mount *)ERR_PTR(-EINVAL);
	mount *res = clone_mnt(src_root, dentry, flag);
	if (IS_ERR(res))
		return res;
	res->covered_dentry = src_root->covered_dentry;
	// A cursor in the source and its copy move together.
	mount *p = src_root, *q = res;
	mount *r;
	list_for_each_entry(r, &src_root->children, sibling_link) {
		if (!is_subdir(r->covered_dentry, dentry))
			continue;
		for (mount *s = r; s; s = next_mnt(s, r)) {
			if (!(flag & TREE_COPY_UNBINDABLE) && (s->handle.flags & MOUNT_UNBINDABLE)) {
				if (s->handle.flags & MOUNT_PINNED) {
					q = (mount *)ERR_PTR(-EPERM);
					goto out;
				}
				s = skip_mnt_tree(s);
				continue;
			}
			if (!(flag & TREE_COPY_NS_FILES) && mnt_ns_file_dentry(s->handle.root)) {
				s = skip_mnt_tree(s);
				continue;
			}
			while (p != s->parent) {
				p = p->parent;
				q = q->parent;
			}
			p = s;
			mount *copy = clone_mnt(p, p->handle.root, flag);
			if (IS_ERR(copy)) {
				q = copy;
				goto out;
			}
			lock_mount_hash();
			list_add_tail(&copy->ns_link, &res->ns_link);
			attach_mnt(copy, q, p->mountpoint);
			unlock_mount_hash();
			q = copy;
		}
	}
	return res;
out:
	if (res) {
		lock_mount_hash();
		umount_tree(res, DETACH_SYNC);
		unlock_mount_hash();
	}
	return q;
}

// ---- Mounting and unmounting from user space ---------------------------------------

namespace {

mount_namespace *current_mnt_ns()
{
	nsproxy *nsp = current->nsproxy;
	return nsp && nsp->mount ? nsp->mount : &init_mnt_ns;
}

user_namespace *mnt_ns_owner(const mount_namespace *ns)
{
	return ns->owner_userns ?: &init_user_ns;
}

bool check_mnt(const mount *m) { return m->ns == current_mnt_ns(); }

} // namespace

bool may_mount() { return ns_capable(mnt_ns_owner(current_mnt_ns()), CAP_SYS_ADMIN); }

namespace {

bool path_mounted(const path *p) { return p->mnt->root == p->dentry; }

bool dentry_is_dir(const struct dentry *d) { return d->inode && S_ISDIR(d->inode->i_mode); }

// Locks the mount point of p: the covered inode, then namespace_rwsem.
// Follows mounts stacked on p, replacing it by the top one.
mountpoint *do_lock_mount(path *p)
{
	for (;;) {
		struct dentry *dentry = p->dentry;
		inode_lock(dentry->inode);
		namespace_lock();
		mount *m = real_mount(p->mnt);
		if ((READ_ONCE(dentry->entry_flags) & DENTRY_NO_MOUNT) || !m->ns ||
		    m->ns == MNT_NS_INTERNAL) {
			namespace_unlock();
			inode_unlock(dentry->inode);
			return (mountpoint *)ERR_PTR(-ENOENT);
		}
		mount_handle *top = lookup_mnt(p);
		if (top) {
			namespace_unlock();
			inode_unlock(dentry->inode);
			path_put(p);
			p->mnt = top;
			p->dentry = dget(top->root);
			continue;
		}
		mountpoint *mp = get_mountpoint(dentry);
		if (IS_ERR(mp)) {
			namespace_unlock();
			inode_unlock(dentry->inode);
		}
		return mp;
	}
}

void unlock_mount(mountpoint *mp)
{
	struct dentry *dentry = mp->dentry;
	read_seqlock_excl();
	__put_mountpoint(mp, &released_mountpoints);
	read_sequnlock_excl();
	namespace_unlock();
	inode_unlock(dentry->inode);
}

bool is_anon_ns(const mount_namespace *ns) { return ns->seq == 0; }

// Puts a prepared tree (chained through ns_link) into its parent's
// namespace and hashes its root; mount_seqlock held as writer.
void commit_tree(mount *m)
{
	mount *parent = m->parent;
	mount_namespace *ns = parent->ns;
	BUG_ON(parent == m);
	LIST_HEAD(head);
	list_add_tail(&head, &m->ns_link);
	mount *q;
	list_for_each_entry(q, &head, ns_link)
		q->ns = ns;
	list_splice_init(&head, ns->mounts_list.prev);
	ns->nr_mounts += ns->nr_pending;
	ns->nr_pending = 0;
	hash_add_head_rcu(&m->hash_link, m_hash(&parent->handle, m->covered_dentry));
	list_add_tail(&m->sibling_link, &parent->children);
	touch_mnt_namespace(ns);
}

// Attaches the tree source below top at mp, with a copy at the same place
// in every mount that receives propagation from the destination. With
// ATTACH_MOVE the tree is moved from where it is attached now.
int attach_recursive_mnt(mount *source, mount *top, mountpoint *dest_mp, int flags)
{
	bool moving = flags & ATTACH_MOVE;
	mount_namespace *ns = top->ns;
	hlist_head tree_list = {};
	// Mounts already sitting where a copy goes are tucked onto its root.
	mountpoint *smp = get_mountpoint(source->handle.root);
	if (IS_ERR(smp))
		return (int)PTR_ERR(smp);
	int err = 0;
	mount *dest = top;
	if (!moving) {
		err = count_mounts(ns, source);
		if (err)
			goto out;
	}
	if (IS_MNT_SHARED(dest)) {
		err = invent_group_ids(source, true);
		if (err)
			goto out;
		err = propagate_mnt(dest, dest_mp, source, &tree_list);
	}
	lock_mount_hash();
	if (err)
		goto out_cleanup_ids;
	if (IS_MNT_SHARED(dest)) {
		for (mount *p = source; p; p = next_mnt(p, source))
			set_mnt_shared(p);
	}
	if (moving) {
		mountpoint *old_mp = unhash_mnt(source);
		attach_mnt(source, top, dest_mp);
		if (old_mp)
			__put_mountpoint(old_mp, &released_mountpoints);
		touch_mnt_namespace(source->ns);
	} else {
		// A detached tree's own namespace lets go of its mounts.
		if (source->ns)
			list_del_init(&source->ns->mounts_list);
		mnt_set_mountpoint(dest, dest_mp, source);
		commit_tree(source);
	}
	while (tree_list.first) {
		mount *child = hlist_entry(tree_list.first, mount, hash_link);
		hlist_del_init(&child->hash_link);
		child->handle.flags &= ~MOUNT_PINNED;
		mount *q = __lookup_mnt(&child->parent->handle, child->covered_dentry);
		if (q)
			mnt_change_mountpoint(child, smp, q);
		commit_tree(child);
	}
	__put_mountpoint(smp, &released_mountpoints);
	unlock_mount_hash();
	return 0;

out_cleanup_ids:
	while (tree_list.first) {
		mount *child = hlist_entry(tree_list.first, mount, hash_link);
		hlist_del_init(&child->hash_link);
		child->parent->ns->nr_pending = 0;
		umount_tree(child, DETACH_SYNC);
	}
	unlock_mount_hash();
	cleanup_group_ids(source, nullptr);
out:
	ns->nr_pending = 0;
	read_seqlock_excl();
	__put_mountpoint(smp, &released_mountpoints);
	read_sequnlock_excl();
	return err;
}

int graft_tree(mount *m, mount *p, mountpoint *mp)
{
	// Super blocks marked for the kernel's own use are never mounted.
	constexpr unsigned long SB_NOUSER = 0x80000000ul;
	if (m->handle.sb->s_mount_flags & SB_NOUSER)
		return -EINVAL;
	if (dentry_is_dir(mp->dentry) != dentry_is_dir(m->handle.root))
		return -ENOTDIR;
	return attach_recursive_mnt(m, p, mp, 0);
}

int do_add_mount(mount *newm, mountpoint *mp, const path *p, u32 mnt_flags)
{
	mount *parent = real_mount(p->mnt);
	mnt_flags &= ~MOUNT_INTERNAL_MASK;
	if (unlikely(!check_mnt(parent))) {
		if (!(mnt_flags & MOUNT_AUTOEXPIRE) || !parent->ns)
			return -EINVAL;
	}
	// One super block twice at the same place hides nothing new.
	if (p->mnt->sb == newm->handle.sb && path_mounted(p))
		return -EBUSY;
	if (d_entry_type(newm->handle.root) == DENTRY_SYMLINK_TYPE)
		return -EINVAL;
	newm->handle.flags = mnt_flags;
	return graft_tree(newm, parent, mp);
}

// mount(2) flag bits.
constexpr unsigned long MS_NOSUID = 0x2, MS_NODEV = 0x4, MS_NOEXEC = 0x8,
			MS_REMOUNT = 0x20, MS_MANDLOCK = 0x40, MS_NOSYMFOLLOW = 0x100,
			MS_NOATIME = 0x400, MS_NODIRATIME = 0x800, MS_BIND = 0x1000, MS_MOVE = 0x2000,
			MS_REC = 0x4000, MS_SILENT = 0x8000, MS_RELATIME = 0x200000,
			MS_STRICTATIME = 0x1000000,
			MS_NOUSER = 0x80000000ul;
constexpr unsigned long MS_MGC_MSK = 0xffff0000ul, MS_MGC_VAL = 0xc0ed0000ul;
constexpr unsigned long MS_SB_FLAGS = 0x28180d1;
// umount2 flags.
constexpr int MNT_FORCE = 0x1, MNT_DETACH = 0x2, MNT_EXPIRE = 0x4, UMOUNT_NOFOLLOW = 0x8;

u32 mount_flags_from(unsigned long flags)
{
	u32 mnt_flags = 0;
	if (!(flags & MS_NOATIME))
		mnt_flags |= MOUNT_RELATIME;
	if (flags & MS_NOSUID)
		mnt_flags |= MOUNT_NOSUID;
	if (flags & MS_NODEV)
		mnt_flags |= MOUNT_NODEV;
	if (flags & MS_NOEXEC)
		mnt_flags |= MOUNT_NOEXEC;
	if (flags & MS_NOATIME)
		mnt_flags |= MOUNT_NOATIME;
	if (flags & MS_NODIRATIME)
		mnt_flags |= MOUNT_NODIRATIME;
	if (flags & MS_STRICTATIME)
		mnt_flags &= ~(MOUNT_RELATIME | MOUNT_NOATIME);
	if (flags & 0x1)
		mnt_flags |= MOUNT_READONLY;
	if (flags & MS_NOSYMFOLLOW)
		mnt_flags |= MOUNT_NOSYMFOLLOW;
	return mnt_flags;
}

// Whether ns already shows a whole instance of sb's type with flags no
// stricter than the request's; the pins of that mount join the request.
bool mnt_already_visible(mount_namespace *ns, const superblock *sb, u32 *new_mnt_flags)
{
	u32 new_flags = *new_mnt_flags;
	bool visible = false;
	down_read(&namespace_rwsem);
	spin_lock(&ns->list_lock);
	mount *m;
	list_for_each_entry(m, &ns->mounts_list, ns_link) {
		if (m->handle.flags & MOUNT_CURSOR)
			continue;
		if (m->handle.sb->s_fs_type != sb->s_fs_type)
			continue;
		// A mount of part of the file system shows less than a new
		// mount would.
		if (m->handle.root != m->handle.sb->s_root_dentry)
			continue;
		u32 mnt_flags = m->handle.flags;
		if (sb_rdonly(m->handle.sb))
			mnt_flags |= MOUNT_PIN_READONLY;
		if ((mnt_flags & MOUNT_PIN_READONLY) && !(new_flags & MOUNT_READONLY))
			continue;
		if ((mnt_flags & MOUNT_PIN_ATIME) &&
		    ((mnt_flags & MOUNT_ATIME_MASK) != (new_flags & MOUNT_ATIME_MASK)))
			continue;
		// Pinned children that hide something would be uncovered.
		bool hides = false;
		mount *child;
		list_for_each_entry(child, &m->children, sibling_link) {
			if (!(child->handle.flags & MOUNT_PINNED))
				continue;
			if (!is_empty_dir_inode(child->covered_dentry->inode)) {
				hides = true;
				break;
			}
		}
		if (hides)
			continue;
		*new_mnt_flags |= mnt_flags & (MOUNT_PIN_READONLY | MOUNT_PIN_ATIME);
		visible = true;
		break;
	}
	spin_unlock(&ns->list_lock);
	up_read(&namespace_rwsem);
	return visible;
}

// Whether a mount of sb made in a user namespace would show what the
// namespace's mounts keep hidden (for /proc and /sys instances).
bool mount_too_revealing(const superblock *sb, u32 *new_mnt_flags)
{
	constexpr unsigned long required_iflags = SB_I_NOEXEC | SB_I_NODEV;
	mount_namespace *ns = current_mnt_ns();
	if (mnt_ns_owner(ns) == &init_user_ns)
		return false;
	if (!(sb->s_iflags & SB_I_USERNS_VISIBLE))
		return false;
	if ((sb->s_iflags & required_iflags) != required_iflags) {
		WARN_ONCE(1, "Expected s_iflags to contain 0x%lx\n", required_iflags);
		return true;
	}
	return !mnt_already_visible(ns, sb, new_mnt_flags);
}

// A new mount of type fstype on p.
int do_new_mount(path *p, const char *fstype, unsigned int sb_flags, u32 mnt_flags,
		 const char *name, void *data)
{
	if (!fstype)
		return -EINVAL;
	fs_type *type = get_fs_type(fstype);
	if (!type)
		return -ENODEV;
	const char *subtype = nullptr;
	if (type->type_flags & FS_HAS_SUBTYPE) {
		subtype = strchr(fstype, '.');
		if (subtype) {
			subtype++;
			if (!*subtype) {
				put_filesystem(type);
				return -EINVAL;
			}
		}
	}
	fs_context *fc = fs_context_for_mount(type, sb_flags);
	put_filesystem(type);
	if (IS_ERR(fc))
		return (int)PTR_ERR(fc);
	fc->old_api = true;
	int err = 0;
	if (subtype)
		err = vfs_parse_fs_string(fc, "subtype", subtype, strlen(subtype));
	if (!err && name)
		err = vfs_parse_fs_string(fc, "source", name, strlen(name));
	if (!err)
		err = parse_monolithic_mount_data(fc, data);
	if (!err && !mount_capable(fc))
		err = -EPERM;
	if (!err)
		err = vfs_get_tree(fc);
	if (!err) {
		superblock *sb = fc->root_dentry->super;
		if (mount_too_revealing(sb, &mnt_flags)) {
			fc_drop_locked(fc);
			put_fs_context(fc);
			return -EPERM;
		}
		up_write(&sb->s_umount);
		mount_handle *mnt = vfs_create_mount(fc);
		if (IS_ERR(mnt)) {
			err = (int)PTR_ERR(mnt);
		} else {
			mountpoint *mp = do_lock_mount(p);
			if (IS_ERR(mp)) {
				err = (int)PTR_ERR(mp);
			} else {
				err = do_add_mount(real_mount(mnt), mp, p, mnt_flags);
				unlock_mount(mp);
			}
			if (err < 0)
				mntput(mnt);
		}
	}
	put_fs_context(fc);
	return err;
}

// Whether a namespace's pinned flags allow the proposed mount flags.
bool can_change_locked_flags(const mount *m, u32 mnt_flags)
{
	u32 fl = m->handle.flags;
	if ((fl & MOUNT_PIN_READONLY) && !(mnt_flags & MOUNT_READONLY))
		return false;
	if ((fl & MOUNT_PIN_NODEV) && !(mnt_flags & MOUNT_NODEV))
		return false;
	if ((fl & MOUNT_PIN_NOSUID) && !(mnt_flags & MOUNT_NOSUID))
		return false;
	if ((fl & MOUNT_PIN_NOEXEC) && !(mnt_flags & MOUNT_NOEXEC))
		return false;
	if ((fl & MOUNT_PIN_ATIME) && ((fl & MOUNT_ATIME_MASK) != (mnt_flags & MOUNT_ATIME_MASK)))
		return false;
	return true;
}

// mount_seqlock held as writer.
int change_mount_ro_state(mount *m, u32 mnt_flags)
{
	bool readonly_request = mnt_flags & MOUNT_READONLY;
	if (readonly_request == __mnt_is_readonly(&m->handle))
		return 0;
	if (readonly_request)
		return mnt_make_readonly_locked(m);
	m->handle.flags &= ~MOUNT_READONLY;
	return 0;
}

// mount_seqlock held as writer.
void set_mount_attributes(mount *m, u32 mnt_flags)
{
	m->handle.flags = (m->handle.flags & ~MOUNT_USER_MASK) | (mnt_flags & MOUNT_USER_MASK);
	touch_mnt_namespace(m->ns);
}

// Remount with bind: the mount's own flags change, the super block's not.
int do_reconfigure_mnt(path *p, u32 mnt_flags)
{
	superblock *sb = p->mnt->sb;
	mount *m = real_mount(p->mnt);
	if (!check_mnt(m) || !path_mounted(p))
		return -EINVAL;
	if (!can_change_locked_flags(m, mnt_flags))
		return -EPERM;
	down_read(&sb->s_umount);
	lock_mount_hash();
	int ret = change_mount_ro_state(m, mnt_flags);
	if (ret == 0)
		set_mount_attributes(m, mnt_flags);
	unlock_mount_hash();
	up_read(&sb->s_umount);
	return ret;
}

int do_remount(path *p, unsigned int sb_flags, u32 mnt_flags, void *data)
{
	superblock *sb = p->mnt->sb;
	mount *m = real_mount(p->mnt);
	if (!check_mnt(m) || !path_mounted(p))
		return -EINVAL;
	if (!can_change_locked_flags(m, mnt_flags))
		return -EPERM;
	fs_context *fc = fs_context_for_reconfigure(p->dentry, sb_flags, MS_RMT_MASK);
	if (IS_ERR(fc))
		return (int)PTR_ERR(fc);
	fc->old_api = true;
	int err = parse_monolithic_mount_data(fc, data);
	if (!err) {
		down_write(&sb->s_umount);
		err = -EPERM;
		if (ns_capable(sb->s_owner_ns ?: &init_user_ns, CAP_SYS_ADMIN)) {
			err = reconfigure_super(fc);
			if (!err) {
				lock_mount_hash();
				set_mount_attributes(m, mnt_flags);
				unlock_mount_hash();
			}
		}
		up_write(&sb->s_umount);
	}
	put_fs_context(fc);
	return err;
}

// A pinned child at or below dentry: binding only the top mount would
// uncover what the pin hides.
bool has_locked_children(mount *m, struct dentry *dentry)
{
	mount *child;
	list_for_each_entry(child, &m->children, sibling_link) {
		if (!is_subdir(child->covered_dentry, dentry))
			continue;
		if (child->handle.flags & MOUNT_PINNED)
			return true;
	}
	return false;
}

mount *__do_loopback(const path *old_path, bool recurse)
{
	mount *old = real_mount(old_path->mnt);
	if (IS_MNT_UNBINDABLE(old))
		return (mount *)ERR_PTR(-EINVAL);
	// A namespace file may be bound from the internal nsfs mount, which
	// is in no namespace.
	if (!check_mnt(old) && !nsfs_dentry(old_path->dentry))
		return (mount *)ERR_PTR(-EINVAL);
	if (!recurse && has_locked_children(old, old_path->dentry))
		return (mount *)ERR_PTR(-EINVAL);
	mount *m = recurse ? copy_tree(old, old_path->dentry, TREE_COPY_NS_FILES)
			   : clone_mnt(old, old_path->dentry, 0);
	if (!IS_ERR(m))
		m->handle.flags &= ~MOUNT_PINNED;
	return m;
}

int do_loopback(path *p, const char *old_name, bool recurse)
{
	if (!old_name || !*old_name)
		return -EINVAL;
	path old_path;
	int err = kern_path(old_name, WALK_FOLLOW_LAST | WALK_FORCE_AUTOMOUNT, &old_path);
	if (err)
		return err;
	mountpoint *mp = do_lock_mount(p);
	if (IS_ERR(mp)) {
		path_put(&old_path);
		return (int)PTR_ERR(mp);
	}
	mount *parent = real_mount(p->mnt);
	mount *m = check_mnt(parent) ? __do_loopback(&old_path, recurse) : (mount *)ERR_PTR(-EINVAL);
	if (IS_ERR(m)) {
		err = (int)PTR_ERR(m);
	} else {
		err = graft_tree(m, parent, mp);
		if (err) {
			lock_mount_hash();
			umount_tree(m, DETACH_SYNC);
			unlock_mount_hash();
		}
	}
	unlock_mount(mp);
	path_put(&old_path);
	return err;
}

int do_change_type(path *p, unsigned long ms_flags)
{
	if (!path_mounted(p))
		return -EINVAL;
	unsigned long type = ms_flags & ~(MS_REC | MS_SILENT);
	if (type != MS_SHARED && type != MS_SLAVE && type != MS_PRIVATE && type != MS_UNBINDABLE)
		return -EINVAL;
	bool recurse = ms_flags & MS_REC;
	mount *m = real_mount(p->mnt);
	int err = 0;
	namespace_lock();
	if (!m->ns || m->ns == MNT_NS_INTERNAL) {
		err = -EINVAL;
		goto out;
	}
	if (!ns_capable(m->ns->owner_userns ?: &init_user_ns, CAP_SYS_ADMIN)) {
		err = -EPERM;
		goto out;
	}
	if (type == MS_SHARED) {
		err = invent_group_ids(m, recurse);
		if (err)
			goto out;
	}
	lock_mount_hash();
	for (mount *q = m; q; q = recurse ? next_mnt(q, m) : nullptr)
		change_mnt_propagation(q, (int)type);
	unlock_mount_hash();
out:
	namespace_unlock();
	return err;
}

bool tree_contains_unbindable(mount *m)
{
	for (mount *p = m; p; p = next_mnt(p, m))
		if (IS_MNT_UNBINDABLE(p))
			return true;
	return false;
}

int do_move_mount(path *old_path, path *new_path)
{
	mountpoint *mp = do_lock_mount(new_path);
	if (IS_ERR(mp))
		return (int)PTR_ERR(mp);
	mount *old = real_mount(old_path->mnt);
	mount *p = real_mount(new_path->mnt);
	mount *parent = old->parent;
	mount_namespace *ns = old->ns;
	bool attached = mnt_has_parent(old);
	int err = -EINVAL;
	if (!check_mnt(p))
		goto out;
	if (!ns || ns == MNT_NS_INTERNAL)
		goto out;
	if (attached ? !check_mnt(old) : !is_anon_ns(ns))
		goto out;
	if (old->handle.flags & MOUNT_PINNED)
		goto out;
	if (!path_mounted(old_path))
		goto out;
	if (dentry_is_dir(new_path->dentry) != dentry_is_dir(old_path->dentry))
		goto out;
	// A mount of a shared parent has copies that would stay behind.
	if (attached && IS_MNT_SHARED(parent))
		goto out;
	if (IS_MNT_SHARED(p) && tree_contains_unbindable(old))
		goto out;
	err = -ELOOP;
	for (mount *q = p; mnt_has_parent(q); q = q->parent)
		if (q == old)
			goto out;
	if (p == old)
		goto out;
	err = attach_recursive_mnt(old, p, mp, attached ? ATTACH_MOVE : 0);
	if (err)
		goto out;
	list_del_init(&old->expiry_link);
out:
	unlock_mount(mp);
	if (!err) {
		if (attached)
			mntput_no_expire(parent);
		else
			free_mnt_ns(ns);
	}
	return err;
}

int do_move_mount_old(path *p, const char *old_name)
{
	if (!old_name || !*old_name)
		return -EINVAL;
	path old_path;
	int err = kern_path(old_name, WALK_FOLLOW_LAST, &old_path);
	if (err)
		return err;
	err = do_move_mount(&old_path, p);
	path_put(&old_path);
	return err;
}

// A string of at most 4096 bytes from user memory, or an error pointer.
char *copy_mount_string(const char __user *data)
{
	if (!data)
		return nullptr;
	char *buf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
	if (!buf)
		return (char *)ERR_PTR(-ENOMEM);
	long len = strncpy_from_user(buf, data, PATH_MAX);
	if (len < 0) {
		kfree(buf);
		return (char *)ERR_PTR(len);
	}
	if (len == PATH_MAX) {
		kfree(buf);
		return (char *)ERR_PTR(-EINVAL);
	}
	return buf;
}

// The option page: as much of 4096 bytes as can be read.
void *copy_mount_options(const void __user *data)
{
	if (!data)
		return nullptr;
	char *copy = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!copy)
		return ERR_PTR(-ENOMEM);
	size_t left = copy_from_user(copy, data, PAGE_SIZE);
	// A partial copy continues byte by byte up to the first byte that
	// cannot be read.
	size_t offset = PAGE_SIZE - left;
	while (left) {
		char c;
		if (copy_from_user(&c, (const char __user *)data + offset, 1))
			break;
		copy[offset++] = c;
		left--;
	}
	if (left == PAGE_SIZE) {
		kfree(copy);
		return ERR_PTR(-EFAULT);
	}
	if (left)
		memset(copy + offset, 0, left);
	return copy;
}

} // namespace

int path_mount(const char *dev_name, path *p, const char *type_page, unsigned long flags,
	       void *data_page)
{
	if ((flags & MS_MGC_MSK) == MS_MGC_VAL)
		flags &= ~MS_MGC_MSK;
	if (data_page)
		((char *)data_page)[PAGE_SIZE - 1] = 0;
	if (flags & MS_NOUSER)
		return -EINVAL;
	if (!may_mount())
		return -EPERM;
	if (flags & MS_MANDLOCK)
		pr_warn_once("=======================================================\n"
			     "WARNING: The mand mount option has been deprecated and\n"
			     "         and is ignored by this kernel. Remove the mand\n"
			     "         option from the mount to silence this warning.\n"
			     "=======================================================\n");
	u32 mnt_flags = mount_flags_from(flags);
	unsigned int sb_flags = (unsigned int)(flags & MS_SB_FLAGS);
	if ((flags & (MS_REMOUNT | MS_BIND)) == (MS_REMOUNT | MS_BIND))
		return do_reconfigure_mnt(p, mnt_flags);
	if (flags & MS_REMOUNT)
		return do_remount(p, sb_flags, mnt_flags, data_page);
	if (flags & MS_BIND)
		return do_loopback(p, dev_name, flags & MS_REC);
	if (flags & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
		return do_change_type(p, flags);
	if (flags & MS_MOVE)
		return do_move_mount_old(p, dev_name);
	return do_new_mount(p, type_page, sb_flags, mnt_flags, dev_name, data_page);
}

long do_mount(const char *dev_name, const char __user *dir_name, const char *type_page,
	      unsigned long flags, void *data_page)
{
	path p;
	int ret = user_path_at(AT_FDCWD, dir_name, WALK_FOLLOW_LAST, &p);
	if (ret)
		return ret;
	ret = path_mount(dev_name, &p, type_page, flags, data_page);
	path_put(&p);
	return ret;
}

namespace {

// Unmounting the caller's root keeps it mounted and makes it read-only.
int do_umount_root(superblock *sb)
{
	int ret = 0;
	down_write(&sb->s_umount);
	if (!sb_rdonly(sb)) {
		fs_context *fc = fs_context_for_reconfigure(sb->s_root_dentry, SB_RDONLY, SB_RDONLY);
		if (IS_ERR(fc)) {
			ret = (int)PTR_ERR(fc);
		} else {
			ret = parse_monolithic_mount_data(fc, nullptr);
			if (!ret)
				ret = reconfigure_super(fc);
			put_fs_context(fc);
		}
	}
	up_write(&sb->s_umount);
	return ret;
}

int can_umount(const path *p, int flags)
{
	mount *m = real_mount(p->mnt);
	if (!may_mount())
		return -EPERM;
	if (!path_mounted(p))
		return -EINVAL;
	if (!check_mnt(m))
		return -EINVAL;
	if (m->handle.flags & MOUNT_PINNED)
		return -EINVAL;
	if ((flags & MNT_FORCE) &&
	    !ns_capable(p->mnt->sb->s_owner_ns ?: &init_user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	return 0;
}

int do_umount(mount *m, int flags)
{
	superblock *sb = m->handle.sb;
	if (flags & MNT_EXPIRE) {
		path root;
		get_fs_root(current->fs, &root);
		bool is_root = &m->handle == root.mnt;
		path_put(&root);
		if (is_root || (flags & (MNT_FORCE | MNT_DETACH)))
			return -EINVAL;
		if (mnt_sum_refs(m) != 2)
			return -EBUSY;
		if (!xchg(&m->expiry_mark, 1))
			return -EAGAIN;
	}
	if ((flags & MNT_FORCE) && sb->s_ops->umount_begin)
		sb->s_ops->umount_begin(sb);

	path root;
	get_fs_root(current->fs, &root);
	bool is_root = &m->handle == root.mnt;
	path_put(&root);
	if (is_root && !(flags & MNT_DETACH)) {
		if (!ns_capable(sb->s_owner_ns ?: &init_user_ns, CAP_SYS_ADMIN))
			return -EPERM;
		return do_umount_root(sb);
	}

	int retval;
	namespace_lock();
	lock_mount_hash();
	if (m->handle.flags & MOUNT_PINNED) {
		retval = -EINVAL;
		goto out;
	}
	mount_event++;
	if (flags & MNT_DETACH) {
		if (!list_empty(&m->ns_link))
			umount_tree(m, DETACH_PROPAGATE);
		retval = 0;
	} else {
		// stand-in(fs): shrinking automounted children comes with
		// automounts; none exist.
		retval = -EBUSY;
		if (!propagate_mount_busy(m, 2)) {
			if (!list_empty(&m->ns_link))
				umount_tree(m, DETACH_PROPAGATE | DETACH_SYNC);
			retval = 0;
		}
	}
out:
	unlock_mount_hash();
	namespace_unlock();
	return retval;
}

} // namespace

int path_umount(path *p, int flags)
{
	mount *m = real_mount(p->mnt);
	int ret = can_umount(p, flags);
	if (!ret)
		ret = do_umount(m, flags);
	// The path's references go without clearing the expiry mark.
	dput(p->dentry);
	mntput_no_expire(m);
	return ret;
}

namespace {

int ksys_umount(const char __user *name, int flags)
{
	if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW))
		return -EINVAL;
	unsigned int lookup_flags = WALK_CROSS_LAST_MOUNT;
	if (!(flags & UMOUNT_NOFOLLOW))
		lookup_flags |= WALK_FOLLOW_LAST;
	path p;
	int ret = user_path_at(AT_FDCWD, name, lookup_flags, &p);
	if (ret)
		return ret;
	return path_umount(&p, flags);
}

} // namespace

long __ia32_sys_pivot_root(entry_register_frame *regs)
{
	const char __user *new_root = (const char __user *)regs->bx;
	const char __user *put_old = (const char __user *)regs->cx;
	if (!may_mount())
		return -EPERM;
	path new_p, old_p, root;
	int err = user_path_at(AT_FDCWD, new_root, WALK_FOLLOW_LAST | WALK_WANT_DIR, &new_p);
	if (err)
		return err;
	err = user_path_at(AT_FDCWD, put_old, WALK_FOLLOW_LAST | WALK_WANT_DIR, &old_p);
	if (err) {
		path_put(&new_p);
		return err;
	}
	get_fs_root(current->fs, &root);
	mountpoint *old_mp = do_lock_mount(&old_p);
	if (IS_ERR(old_mp)) {
		err = (int)PTR_ERR(old_mp);
		goto out;
	}
	{
		mount *new_mnt = real_mount(new_p.mnt);
		mount *root_mnt = real_mount(root.mnt);
		mount *old_mnt = real_mount(old_p.mnt);
		mount *ex_parent = new_mnt->parent;
		mount *root_parent = root_mnt->parent;
		mountpoint *root_mp = nullptr;
		err = -EINVAL;
		if (IS_MNT_SHARED(old_mnt) || IS_MNT_SHARED(ex_parent) || IS_MNT_SHARED(root_parent))
			goto out_unlock;
		if (!check_mnt(root_mnt) || !check_mnt(new_mnt))
			goto out_unlock;
		if (new_mnt->handle.flags & MOUNT_PINNED)
			goto out_unlock;
		err = -ENOENT;
		if (d_unlinked(new_p.dentry))
			goto out_unlock;
		err = -EBUSY;
		if (new_mnt == root_mnt || old_mnt == root_mnt)
			goto out_unlock;
		err = -EINVAL;
		if (!path_mounted(&root))
			goto out_unlock;
		if (!mnt_has_parent(root_mnt))
			goto out_unlock;
		if (!path_mounted(&new_p))
			goto out_unlock;
		if (!mnt_has_parent(new_mnt))
			goto out_unlock;
		// The old root must end up below the new one, and the new one
		// must be inside the caller's root.
		if (!is_path_reachable(old_mnt, old_p.dentry, &new_p))
			goto out_unlock;
		if (!is_path_reachable(new_mnt, new_p.dentry, &root))
			goto out_unlock;
		lock_mount_hash();
		{
			mountpoint *new_mp = unhash_mnt(new_mnt);
			if (new_mp)
				__put_mountpoint(new_mp, &released_mountpoints);
			// root's mount point record is kept until new takes it.
			root_mp = root_mnt->mountpoint;
			hash_del_init_rcu(&root_mnt->hash_link);
			list_del_init(&root_mnt->sibling_link);
			hlist_del_init(&root_mnt->mp_link);
			root_mnt->mountpoint = nullptr;
			root_mnt->parent = root_mnt;
			root_mnt->covered_dentry = root_mnt->handle.root;
			if (root_mnt->handle.flags & MOUNT_PINNED) {
				new_mnt->handle.flags |= MOUNT_PINNED;
				root_mnt->handle.flags &= ~MOUNT_PINNED;
			}
			attach_mnt(root_mnt, old_mnt, old_mp);
			attach_mnt(new_mnt, root_parent, root_mp);
			mnt_add_count(root_parent, -1);
			touch_mnt_namespace(current_mnt_ns());
			list_del_init(&new_mnt->expiry_link);
			__put_mountpoint(root_mp, &released_mountpoints);
		}
		unlock_mount_hash();
		chroot_fs_refs(&root, &new_p);
		err = 0;
		unlock_mount(old_mp);
		mntput_no_expire(ex_parent);
		goto out;
	}
out_unlock:
	unlock_mount(old_mp);
out:
	path_put(&root);
	path_put(&old_p);
	path_put(&new_p);
	return err;
}

long __ia32_sys_mount(entry_register_frame *regs)
{
	char *kernel_type = copy_mount_string((const char __user *)regs->dx);
	if (IS_ERR(kernel_type))
		return PTR_ERR(kernel_type);
	char *kernel_dev = copy_mount_string((const char __user *)regs->bx);
	long ret = PTR_ERR_OR_ZERO(kernel_dev);
	if (!ret) {
		void *options = copy_mount_options((const void __user *)regs->di);
		ret = PTR_ERR_OR_ZERO(options);
		if (!ret) {
			ret = do_mount(kernel_dev, (const char __user *)regs->cx, kernel_type,
				       regs->si, options);
			kfree(options);
		}
		kfree(kernel_dev);
	}
	kfree(kernel_type);
	return ret;
}

long __ia32_sys_umount(entry_register_frame *regs)
{
	return ksys_umount((const char __user *)regs->bx, (int)regs->cx);
}

long __ia32_sys_oldumount(entry_register_frame *regs)
{
	return ksys_umount((const char __user *)regs->bx, 0);
}

// ---- Namespaces ----------------------------------------------------------------------------

namespace {

kmem_cache *mnt_ns_cache;
u64 ns_sequence = 1; // the boot namespace has 1

// Every mount of a tree handed to a less privileged namespace keeps the
// flags it was given and stays where it is.
void lock_mnt_tree(mount *mnt)
{
	for (mount *p = mnt; p; p = next_mnt(p, mnt)) {
		u32 flags = p->handle.flags | MOUNT_PIN_ATIME;
		if (flags & MOUNT_READONLY)
			flags |= MOUNT_PIN_READONLY;
		if (flags & MOUNT_NODEV)
			flags |= MOUNT_PIN_NODEV;
		if (flags & MOUNT_NOSUID)
			flags |= MOUNT_PIN_NOSUID;
		if (flags & MOUNT_NOEXEC)
			flags |= MOUNT_PIN_NOEXEC;
		if (list_empty(&p->expiry_link))
			flags |= MOUNT_PINNED;
		p->handle.flags = flags;
	}
}

} // namespace

mount_namespace *alloc_mnt_ns(user_namespace *owner, bool anon)
{
	owner = owner ?: &init_user_ns;
	ucounts *uc = inc_ucount(owner, current_euid(), UCOUNT_MNT_NAMESPACES);
	if (!uc)
		return (mount_namespace *)ERR_PTR(-ENOSPC);
	mount_namespace *ns = (mount_namespace *)kmem_cache_zalloc(mnt_ns_cache, GFP_KERNEL);
	if (!ns) {
		dec_ucount(uc, UCOUNT_MNT_NAMESPACES);
		return (mount_namespace *)ERR_PTR(-ENOMEM);
	}
	if (!anon) {
		int err = proc_alloc_inum(&ns->ns_header.inum);
		if (err) {
			kmem_cache_free(mnt_ns_cache, ns);
			dec_ucount(uc, UCOUNT_MNT_NAMESPACES);
			return (mount_namespace *)ERR_PTR(err);
		}
		ns->seq = __atomic_add_fetch(&ns_sequence, 1, __ATOMIC_RELAXED);
	}
	ns->ns_header.ns_count = 1;
	INIT_LIST_HEAD(&ns->mounts_list);
	spin_lock_init(&ns->list_lock);
	init_waitqueue_head(&ns->poll_wait);
	ns->owner_userns = get_user_ns(owner);
	ns->ucounts = uc;
	return ns;
}

void free_mnt_ns(mount_namespace *ns)
{
	if (!is_anon_ns(ns))
		proc_free_inum(ns->ns_header.inum);
	dec_ucount((ucounts *)ns->ucounts, UCOUNT_MNT_NAMESPACES);
	put_user_ns(ns->owner_userns);
	kmem_cache_free(mnt_ns_cache, ns);
}

void get_mnt_ns(mount_namespace *ns) { __atomic_add_fetch(&ns->ns_header.ns_count, 1, __ATOMIC_RELAXED); }

// The mount namespace as a namespace file.
static void *mntns_get(task_struct *task)
{
	mount_namespace *ns = nullptr;
	spin_lock_guard g(&task->alloc_lock);
	if (task->nsproxy && task->nsproxy->mount) {
		ns = task->nsproxy->mount;
		get_mnt_ns(ns);
	}
	return ns;
}

static void mntns_put(void *ns) { put_mnt_ns((mount_namespace *)ns); }
static unsigned int mntns_inum(const void *ns) { return ((const mount_namespace *)ns)->ns_header.inum; }
static user_namespace *mntns_owner(const void *ns)
{
	user_namespace *owner = ((const mount_namespace *)ns)->owner_userns;
	return owner ? owner : &init_user_ns;
}

const ns_kind_ops mntns_operations = {
	.name = "mnt",
	.real_ns_name = nullptr,
	.type = CLONE_NEWNS,
	.get = mntns_get,
	.put = mntns_put,
	.inum = mntns_inum,
	.owner = mntns_owner,
};

void put_mnt_ns(mount_namespace *ns)
{
	if (__atomic_sub_fetch(&ns->ns_header.ns_count, 1, __ATOMIC_ACQ_REL))
		return;
	if (ns == &init_mnt_ns)
		return;
	namespace_lock();
	lock_mount_hash();
	if (ns->root)
		umount_tree(ns->root, 0);
	unlock_mount_hash();
	namespace_unlock();
	free_mnt_ns(ns);
}

mount_namespace *copy_mnt_ns(unsigned long flags, mount_namespace *ns, user_namespace *user_ns,
			     fs_struct *new_fs)
{
	if (!(flags & CLONE_NEWNS)) {
		get_mnt_ns(ns);
		return ns;
	}
	user_ns = user_ns ?: &init_user_ns;
	mount_namespace *new_ns = alloc_mnt_ns(user_ns, false);
	if (IS_ERR(new_ns))
		return new_ns;
	bool less_privileged = user_ns != mnt_ns_owner(ns);
	int copy_flags = TREE_COPY_UNBINDABLE | TREE_COPY_EXPIRY;
	if (less_privileged)
		copy_flags |= TREE_COPY_SHARED_TO_SLAVE;
	namespace_lock();
	mount *old = ns->root;
	mount *newm = copy_tree(old, old->handle.root, copy_flags);
	if (IS_ERR(newm)) {
		namespace_unlock();
		free_mnt_ns(new_ns);
		return (mount_namespace *)newm;
	}
	if (less_privileged) {
		lock_mount_hash();
		lock_mnt_tree(newm);
		unlock_mount_hash();
	}
	new_ns->root = newm;
	list_add_tail(&new_ns->mounts_list, &newm->ns_link);
	// The copy's tree and the old one in step; what copy_tree left out is
	// skipped in the old tree.
	mount_handle *rootmnt = nullptr, *pwdmnt = nullptr;
	mount *p = old, *q = newm;
	while (p) {
		q->ns = new_ns;
		new_ns->nr_mounts++;
		if (new_fs) {
			if (&p->handle == new_fs->root_path.mnt) {
				new_fs->root_path.mnt = mntget(&q->handle);
				rootmnt = &p->handle;
			}
			if (&p->handle == new_fs->cwd_path.mnt) {
				new_fs->cwd_path.mnt = mntget(&q->handle);
				pwdmnt = &p->handle;
			}
		}
		p = next_mnt(p, old);
		q = next_mnt(q, newm);
		if (!q)
			break;
		while (p->handle.root != q->handle.root)
			p = next_mnt(skip_mnt_tree(p), old);
	}
	namespace_unlock();
	if (rootmnt)
		mntput(rootmnt);
	if (pwdmnt)
		mntput(pwdmnt);
	return new_ns;
}

// ---- Detached mounts and mount attributes ------------------------------------------------

namespace {

// open_tree, move_mount and mount_setattr flags.
constexpr unsigned int OPEN_TREE_CLONE = 0x1, OPEN_TREE_CLOEXEC = 0x80000;
constexpr unsigned int AT_RECURSIVE = 0x8000, AT_NO_AUTOMOUNT = 0x800;
constexpr unsigned int MOVE_MOUNT_F_SYMLINKS = 0x1, MOVE_MOUNT_F_AUTOMOUNTS = 0x2,
		       MOVE_MOUNT_F_EMPTY_PATH = 0x4, MOVE_MOUNT_T_SYMLINKS = 0x10,
		       MOVE_MOUNT_T_AUTOMOUNTS = 0x20, MOVE_MOUNT_T_EMPTY_PATH = 0x40,
		       MOVE_MOUNT_SET_GROUP = 0x100, MOVE_MOUNT_BENEATH = 0x200;
// Attribute bits of fsmount and mount_setattr.
constexpr u64 MOUNT_ATTR_RDONLY = 0x1, MOUNT_ATTR_NOSUID = 0x2, MOUNT_ATTR_NODEV = 0x4,
	      MOUNT_ATTR_NOEXEC = 0x8, MOUNT_ATTR__ATIME = 0x70, MOUNT_ATTR_RELATIME = 0x0,
	      MOUNT_ATTR_NOATIME = 0x10, MOUNT_ATTR_STRICTATIME = 0x20,
	      MOUNT_ATTR_NODIRATIME = 0x80, MOUNT_ATTR_IDMAP = 0x100000,
	      MOUNT_ATTR_NOSYMFOLLOW = 0x200000;
constexpr u64 FSMOUNT_VALID_FLAGS = 0x2000ff, MOUNT_SETATTR_VALID_FLAGS = 0x3000ff,
	      MOUNT_SETATTR_PROPAGATION_FLAGS = 0x1e0000;

// The mount_setattr record, version 0.
struct mount_attr {
	u64 attr_set;
	u64 attr_clr;
	u64 propagation;
	u64 userns_fd;
};
static_assert(sizeof(mount_attr) == 32);

u32 attr_flags_to_mnt_flags(u64 attr)
{
	u32 flags = 0;
	if (attr & MOUNT_ATTR_RDONLY)
		flags |= MOUNT_READONLY;
	if (attr & MOUNT_ATTR_NOSUID)
		flags |= MOUNT_NOSUID;
	if (attr & MOUNT_ATTR_NODEV)
		flags |= MOUNT_NODEV;
	if (attr & MOUNT_ATTR_NOEXEC)
		flags |= MOUNT_NOEXEC;
	if (attr & MOUNT_ATTR_NODIRATIME)
		flags |= MOUNT_NODIRATIME;
	if (attr & MOUNT_ATTR_NOSYMFOLLOW)
		flags |= MOUNT_NOSYMFOLLOW;
	return flags;
}

// Makes tree (detached, its own parent) the only content of a new
// anonymous namespace; namespace_rwsem held.
mount_namespace *make_anon_ns(mount *tree)
{
	mount_namespace *ns = alloc_mnt_ns(mnt_ns_owner(current_mnt_ns()), true);
	if (IS_ERR(ns))
		return ns;
	lock_mount_hash();
	for (mount *p = tree; p; p = next_mnt(p, tree)) {
		p->ns = ns;
		ns->nr_mounts++;
	}
	ns->root = tree;
	list_add_tail(&ns->mounts_list, &tree->ns_link);
	unlock_mount_hash();
	return ns;
}

// A path-only file on the root of a detached tree; releasing its last
// copy dissolves the tree unless it was attached meanwhile.
file *open_detached_tree(mount *tree, const cred *c)
{
	path root = {&tree->handle, tree->handle.root};
	file *f = dentry_open(&root, OPEN_PATH_ONLY, c);
	if (IS_ERR(f)) {
		dissolve_on_fput(&tree->handle);
		return f;
	}
	f->mode_bits |= FILE_MODE_NEED_UNMOUNT;
	return f;
}

file *open_detached_copy(path *p, bool recursive)
{
	namespace_lock();
	mount *m = __do_loopback(p, recursive);
	if (IS_ERR(m)) {
		namespace_unlock();
		return (file *)m;
	}
	mount_namespace *ns = make_anon_ns(m);
	if (IS_ERR(ns)) {
		lock_mount_hash();
		umount_tree(m, DETACH_SYNC);
		unlock_mount_hash();
		namespace_unlock();
		return (file *)ns;
	}
	// The tree's own reference stays with the anonymous namespace.
	mntget(&m->handle);
	namespace_unlock();
	file *f = open_detached_tree(m, current_cred());
	mntput(&m->handle);
	return f;
}

bool is_anon_root(const mount *m) { return m->ns && m->ns != MNT_NS_INTERNAL && is_anon_ns(m->ns); }

} // namespace

void dissolve_on_fput(mount_handle *mnt)
{
	mount *m = real_mount(mnt);
	mount_namespace *ns = nullptr;
	namespace_lock();
	lock_mount_hash();
	// Only a tree that was never attached goes with its file.
	if (is_anon_root(m) && !mnt_has_parent(m)) {
		ns = m->ns;
		umount_tree(m, DETACH_KEEP_CONNECTED);
	}
	unlock_mount_hash();
	namespace_unlock();
	if (ns)
		free_mnt_ns(ns);
}

long __ia32_sys_open_tree(entry_register_frame *regs)
{
	int dfd = (int)regs->bx;
	const char __user *name = (const char __user *)regs->cx;
	unsigned int flags = (unsigned int)regs->dx;
	bool detached = flags & OPEN_TREE_CLONE;
	if (flags & ~(AT_EMPTY_OK | AT_NO_AUTOMOUNT | AT_RECURSIVE | AT_SYMLINK_NOFOLLOW |
		      OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC))
		return -EINVAL;
	if ((flags & (AT_RECURSIVE | OPEN_TREE_CLONE)) == AT_RECURSIVE)
		return -EINVAL;
	unsigned int lookup_flags = 0;
	if (!(flags & AT_NO_AUTOMOUNT))
		lookup_flags |= WALK_FORCE_AUTOMOUNT;
	if (!(flags & AT_SYMLINK_NOFOLLOW))
		lookup_flags |= WALK_FOLLOW_LAST;
	if (flags & AT_EMPTY_OK)
		lookup_flags |= WALK_ALLOW_EMPTY;
	if (detached && !may_mount())
		return -EPERM;
	int fd = get_unused_fd_flags(flags & O_CLOEXEC);
	if (fd < 0)
		return fd;
	path p;
	int err = user_path_at(dfd, name, lookup_flags, &p);
	if (err) {
		put_unused_fd((unsigned int)fd);
		return err;
	}
	file *f = detached ? open_detached_copy(&p, flags & AT_RECURSIVE)
			   : dentry_open(&p, OPEN_PATH_ONLY, current_cred());
	path_put(&p);
	if (IS_ERR(f)) {
		put_unused_fd((unsigned int)fd);
		return PTR_ERR(f);
	}
	fd_install((unsigned int)fd, f);
	return fd;
}

long __ia32_sys_fsmount(entry_register_frame *regs)
{
	int fs_fd = (int)regs->bx;
	unsigned int flags = (unsigned int)regs->cx;
	u64 attr_flags = (unsigned int)regs->dx;
	if (!may_mount())
		return -EPERM;
	if (flags & ~1u)
		return -EINVAL;
	if (attr_flags & ~FSMOUNT_VALID_FLAGS)
		return -EINVAL;
	u32 mnt_flags = attr_flags_to_mnt_flags(attr_flags);
	switch (attr_flags & MOUNT_ATTR__ATIME) {
	case MOUNT_ATTR_STRICTATIME:
		break;
	case MOUNT_ATTR_NOATIME:
		mnt_flags |= MOUNT_NOATIME;
		break;
	case MOUNT_ATTR_RELATIME:
		mnt_flags |= MOUNT_RELATIME;
		break;
	default:
		return -EINVAL;
	}
	fd_ref fref = fdget((unsigned int)fs_fd);
	if (fd_empty(fref))
		return -EBADF;
	long ret = -EINVAL;
	fs_context *fc = fscontext_of(fd_file(fref));
	if (!fc) {
		fdput(fref);
		return -EINVAL;
	}
	ret = mutex_lock_interruptible(&fc->uapi_mutex);
	if (ret) {
		fdput(fref);
		return ret;
	}
	file *f = nullptr;
	mount_handle *newmount = nullptr;
	mount_namespace *ns;
	ret = -EINVAL;
	if (!fc->root_dentry)
		goto err_unlock;
	if (mount_too_revealing(fc->root_dentry->super, &mnt_flags)) {
		pr_warn("VFS: Mount too revealing\n");
		ret = -EPERM;
		goto err_unlock;
	}
	ret = -EBUSY;
	if (fc->stage != FS_CONTEXT_AWAITING_MOUNT)
		goto err_unlock;
	if (fc->super_flags & SB_MANDLOCK)
		pr_warn_once("=======================================================\n"
			     "WARNING: The mand mount option has been deprecated and\n"
			     "         and is ignored by this kernel. Remove the mand\n"
			     "         option from the mount to silence this warning.\n"
			     "=======================================================\n");
	newmount = vfs_create_mount(fc);
	if (IS_ERR(newmount)) {
		ret = PTR_ERR(newmount);
		goto err_unlock;
	}
	if (newmount->sb->s_mount_flags & 0x80000000ul) {
		ret = -EINVAL;
		mntput(newmount);
		goto err_unlock;
	}
	newmount->flags = mnt_flags;
	vfs_clean_context(fc);
	namespace_lock();
	ns = make_anon_ns(real_mount(newmount));
	namespace_unlock();
	if (IS_ERR(ns)) {
		ret = PTR_ERR(ns);
		mntput(newmount);
		goto err_unlock;
	}
	mntget(newmount);
	f = open_detached_tree(real_mount(newmount), fc->caller_cred);
	mntput(newmount);
	if (IS_ERR(f)) {
		ret = PTR_ERR(f);
		goto err_unlock;
	}
	ret = get_unused_fd_flags(flags & 1 ? O_CLOEXEC : 0);
	if (ret < 0)
		fput(f);
	else
		fd_install((unsigned int)ret, f);
err_unlock:
	mutex_unlock(&fc->uapi_mutex);
	fdput(fref);
	return ret;
}

namespace {

// Joins the target mount to the source's peer group (or its master's
// slaves) instead of moving anything.
int do_set_group(path *from_path, path *to_path)
{
	mount *from = real_mount(from_path->mnt), *to = real_mount(to_path->mnt);
	int err = 0;
	namespace_lock();
	if (!from->ns || from->ns == MNT_NS_INTERNAL || !to->ns || to->ns == MNT_NS_INTERNAL) {
		err = -EINVAL;
		goto out;
	}
	if (!ns_capable(mnt_ns_owner(from->ns), CAP_SYS_ADMIN) ||
	    !ns_capable(mnt_ns_owner(to->ns), CAP_SYS_ADMIN)) {
		err = -EPERM;
		goto out;
	}
	err = -EINVAL;
	if (!path_mounted(from_path) || !path_mounted(to_path))
		goto out;
	if (from->handle.sb != to->handle.sb)
		goto out;
	if (!is_subdir(to->handle.root, from->handle.root))
		goto out;
	if (has_locked_children(from, to->handle.root))
		goto out;
	if (IS_MNT_SHARED(to) || to->master)
		goto out;
	if (!IS_MNT_SHARED(from) && !from->master)
		goto out;
	if (from->master) {
		list_add(&to->slave_link, &from->slave_link);
		to->master = from->master;
	}
	if (IS_MNT_SHARED(from)) {
		to->group_id = from->group_id;
		list_add(&to->peer_link, &from->peer_link);
		lock_mount_hash();
		set_mnt_shared(to);
		unlock_mount_hash();
	}
	err = 0;
out:
	namespace_unlock();
	return err;
}

} // namespace

long __ia32_sys_move_mount(entry_register_frame *regs)
{
	int from_dfd = (int)regs->bx;
	const char __user *from_name = (const char __user *)regs->cx;
	int to_dfd = (int)regs->dx;
	const char __user *to_name = (const char __user *)regs->si;
	unsigned int flags = (unsigned int)regs->di;
	if (!may_mount())
		return -EPERM;
	if (flags & ~0x377u)
		return -EINVAL;
	if ((flags & (MOVE_MOUNT_BENEATH | MOVE_MOUNT_SET_GROUP)) ==
	    (MOVE_MOUNT_BENEATH | MOVE_MOUNT_SET_GROUP))
		return -EINVAL;
	// stand-in(fs): mounting beneath the top of a stack (the beneath
	// form of do_lock_mount and of attaching) is not built; it is refused.
	if (flags & MOVE_MOUNT_BENEATH)
		return -EINVAL;
	unsigned int lflags = 0;
	if (flags & MOVE_MOUNT_F_SYMLINKS)
		lflags |= WALK_FOLLOW_LAST;
	if (flags & MOVE_MOUNT_F_AUTOMOUNTS)
		lflags |= WALK_FORCE_AUTOMOUNT;
	if (flags & MOVE_MOUNT_F_EMPTY_PATH)
		lflags |= WALK_ALLOW_EMPTY;
	path from_path, to_path;
	int ret = user_path_at(from_dfd, from_name, lflags, &from_path);
	if (ret < 0)
		return ret;
	lflags = 0;
	if (flags & MOVE_MOUNT_T_SYMLINKS)
		lflags |= WALK_FOLLOW_LAST;
	if (flags & MOVE_MOUNT_T_AUTOMOUNTS)
		lflags |= WALK_FORCE_AUTOMOUNT;
	if (flags & MOVE_MOUNT_T_EMPTY_PATH)
		lflags |= WALK_ALLOW_EMPTY;
	ret = user_path_at(to_dfd, to_name, lflags, &to_path);
	if (ret < 0) {
		path_put(&from_path);
		return ret;
	}
	if (flags & MOVE_MOUNT_SET_GROUP)
		ret = do_set_group(&from_path, &to_path);
	else
		ret = do_move_mount(&from_path, &to_path);
	path_put(&to_path);
	path_put(&from_path);
	return ret;
}

namespace {

struct mount_kattr {
	unsigned int lookup_flags;
	bool recurse;
	u32 attr_set;
	u32 attr_clr;
	int propagation;
};

int build_mount_kattr(const mount_attr *attr, unsigned int flags, mount_kattr *kattr)
{
	kattr->lookup_flags = WALK_FOLLOW_LAST | WALK_FORCE_AUTOMOUNT;
	if (flags & AT_NO_AUTOMOUNT)
		kattr->lookup_flags &= ~WALK_FORCE_AUTOMOUNT;
	if (flags & AT_SYMLINK_NOFOLLOW)
		kattr->lookup_flags &= ~WALK_FOLLOW_LAST;
	if (flags & AT_EMPTY_OK)
		kattr->lookup_flags |= WALK_ALLOW_EMPTY;
	kattr->recurse = flags & AT_RECURSIVE;
	u64 prop = attr->propagation;
	if (prop & ~MOUNT_SETATTR_PROPAGATION_FLAGS)
		return -EINVAL;
	if (prop & (prop - 1))
		return -EINVAL;
	kattr->propagation = (int)prop;
	if ((attr->attr_set | attr->attr_clr) & ~MOUNT_SETATTR_VALID_FLAGS)
		return -EINVAL;
	kattr->attr_set = attr_flags_to_mnt_flags(attr->attr_set);
	kattr->attr_clr = attr_flags_to_mnt_flags(attr->attr_clr);
	if (attr->attr_clr & MOUNT_ATTR__ATIME) {
		if ((attr->attr_clr & MOUNT_ATTR__ATIME) != MOUNT_ATTR__ATIME)
			return -EINVAL;
		kattr->attr_clr |= MOUNT_RELATIME | MOUNT_NOATIME;
		switch (attr->attr_set & MOUNT_ATTR__ATIME) {
		case MOUNT_ATTR_RELATIME:
			kattr->attr_set |= MOUNT_RELATIME;
			break;
		case MOUNT_ATTR_NOATIME:
			kattr->attr_set |= MOUNT_NOATIME;
			break;
		case MOUNT_ATTR_STRICTATIME:
			break;
		default:
			return -EINVAL;
		}
	} else if (attr->attr_set & MOUNT_ATTR__ATIME) {
		return -EINVAL;
	}
	// stand-in(fs): id-mapped mounts need user-namespace files, which
	// come with namespace files; the request is refused.
	if ((attr->attr_set | attr->attr_clr) & MOUNT_ATTR_IDMAP)
		return -EINVAL;
	return 0;
}

int do_mount_setattr(path *p, mount_kattr *kattr)
{
	mount *m = real_mount(p->mnt);
	if (!path_mounted(p))
		return -EINVAL;
	if (kattr->propagation) {
		namespace_lock();
		if (kattr->propagation == MS_SHARED) {
			int err = invent_group_ids(m, kattr->recurse);
			if (err) {
				namespace_unlock();
				return err;
			}
		}
	}
	int err = -EINVAL;
	lock_mount_hash();
	mount *last = nullptr;
	if (!m->ns || m->ns == MNT_NS_INTERNAL)
		goto out;
	// A detached tree may be changed by whoever holds it.
	if ((mnt_has_parent(m) || !is_anon_ns(m->ns)) && !check_mnt(m))
		goto out;
	// Prepare every mount, so that either all change or none.
	err = 0;
	for (mount *q = m; q; q = kattr->recurse ? next_mnt(q, m) : nullptr) {
		u32 flags = (q->handle.flags & ~kattr->attr_clr) | kattr->attr_set;
		if (!can_change_locked_flags(q, flags)) {
			err = -EPERM;
			last = q;
			break;
		}
		if ((kattr->attr_set & MOUNT_READONLY) && !(q->handle.flags & MOUNT_READONLY)) {
			q->handle.flags |= MOUNT_HOLD_WRITERS;
			smp_mb();
			if (mnt_sum_writers(q) > 0) {
				err = -EBUSY;
				last = q;
				break;
			}
		}
	}
	if (err) {
		for (mount *q = m; q; q = kattr->recurse ? next_mnt(q, m) : nullptr) {
			q->handle.flags &= ~MOUNT_HOLD_WRITERS;
			if (q == last)
				break;
		}
		goto out;
	}
	for (mount *q = m; q; q = kattr->recurse ? next_mnt(q, m) : nullptr) {
		u32 flags = (q->handle.flags & ~kattr->attr_clr) | kattr->attr_set;
		WRITE_ONCE(q->handle.flags, flags & ~MOUNT_HOLD_WRITERS);
		if (kattr->propagation)
			change_mnt_propagation(q, kattr->propagation);
	}
	touch_mnt_namespace(m->ns);
out:
	unlock_mount_hash();
	if (kattr->propagation) {
		if (err)
			cleanup_group_ids(m, nullptr);
		namespace_unlock();
	}
	return err;
}

} // namespace

long __ia32_sys_mount_setattr(entry_register_frame *regs)
{
	int dfd = (int)regs->bx;
	const char __user *name = (const char __user *)regs->cx;
	unsigned int flags = (unsigned int)regs->dx;
	const void __user *uattr = (const void __user *)regs->si;
	size_t usize = regs->di;
	if (flags & ~(AT_EMPTY_OK | AT_RECURSIVE | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT))
		return -EINVAL;
	if (usize > PAGE_SIZE)
		return -E2BIG;
	if (usize < sizeof(mount_attr))
		return -EINVAL;
	if (usize > sizeof(mount_attr)) {
		int zero = check_zeroed_user((const char __user *)uattr + sizeof(mount_attr),
					     usize - sizeof(mount_attr));
		if (zero < 0)
			return zero;
		if (!zero)
			return -E2BIG;
	}
	if (!may_mount())
		return -EPERM;
	mount_attr attr;
	if (copy_from_user(&attr, uattr, sizeof(attr)))
		return -EFAULT;
	mount_kattr kattr = {};
	bool empty = !attr.attr_set && !attr.attr_clr && !attr.propagation;
	int err = 0;
	if (!empty) {
		err = build_mount_kattr(&attr, flags, &kattr);
		if (err)
			return err;
	} else {
		// Nothing to change still names an existing mount root: the
		// path is checked like any other request's.
		kattr.lookup_flags = WALK_FOLLOW_LAST | WALK_FORCE_AUTOMOUNT;
		if (flags & AT_NO_AUTOMOUNT)
			kattr.lookup_flags &= ~WALK_FORCE_AUTOMOUNT;
		if (flags & AT_SYMLINK_NOFOLLOW)
			kattr.lookup_flags &= ~WALK_FOLLOW_LAST;
		if (flags & AT_EMPTY_OK)
			kattr.lookup_flags |= WALK_ALLOW_EMPTY;
	}
	path target;
	err = user_path_at(dfd, name, kattr.lookup_flags, &target);
	if (err)
		return err;
	if (empty)
		err = path_mounted(&target) ? 0 : -EINVAL;
	else
		err = do_mount_setattr(&target, &kattr);
	path_put(&target);
	return err;
}

// ---- Start-up -------------------------------------------------------------------------------

static int __init set_mhash_entries(char *str)
{
	return str && !kstrtoul(str, 0, &mhash_entries);
}
__setup("mhash_entries=", set_mhash_entries);

static int __init set_mphash_entries(char *str)
{
	return str && !kstrtoul(str, 0, &mphash_entries);
}
__setup("mphash_entries=", set_mphash_entries);

// The boot namespace; the first namespace bundle points to it.
mount_namespace init_mnt_ns;

static char *initramfs_options;
static int __init initramfs_options_setup(char *str)
{
	initramfs_options = str;
	return 1;
}
__setup("initramfs_options=", initramfs_options_setup);

// The boot root: a "rootfs" instance pinned as the root of the initial
// namespace and the root and working directory of the boot task (whose
// fs_struct process 1 and the kernel threads share or copy).
static void __init init_mount_tree(void)
{
	mount_handle *mnt = vfs_kern_mount(&rootfs_fs_type, 0, "rootfs", initramfs_options);
	if (IS_ERR(mnt))
		panic("Can't create rootfs");
	mount_namespace *ns = &init_mnt_ns;
	INIT_LIST_HEAD(&ns->mounts_list);
	spin_lock_init(&ns->list_lock);
	init_waitqueue_head(&ns->poll_wait);
	ns->seq = 1;
	ns->ns_header.ns_count = 1;
	// Without a number the namespace would have no file to name it by.
	if (proc_alloc_inum(&ns->ns_header.inum))
		panic("Can't allocate initial namespace");
	mount *m = real_mount(mnt);
	m->ns = ns;
	ns->root = m;
	ns->nr_mounts = 1;
	list_add(&m->ns_link, &ns->mounts_list);
	mnt->flags |= MOUNT_PINNED;
	path root = {mnt, mnt->root};
	set_fs_pwd(init_task.fs, &root);
	set_fs_root(init_task.fs, &root);
}

kobject *fs_kobj;

void __init mnt_init(void)
{
	spin_lock_init(&mount_seqlock.lock);
	INIT_DELAYED_WORK(&deferred_put_work, delayed_mntput);
	mnt_cache = kmem_cache_create("mnt_cache", sizeof(mount), 0,
				      SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	mnt_ns_cache = kmem_cache_create("mnt_ns_cache", sizeof(mount_namespace), 0,
					 SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	mount_hashtable = (hlist_head *)alloc_large_system_hash(
		"Mount-cache", sizeof(hlist_head), mhash_entries, 19, HASH_ZERO, &m_hash_shift,
		&m_hash_mask, 0, 0);
	mountpoint_hashtable = (hlist_head *)alloc_large_system_hash(
		"Mountpoint-cache", sizeof(hlist_head), mphash_entries, 19, HASH_ZERO, &mp_hash_shift,
		&mp_hash_mask, 0, 0);
	if (!mount_hashtable || !mountpoint_hashtable)
		panic("Failed to allocate mount hash table\n");
	kernfs_init();
	sysfs_init();
	fs_kobj = kobject_create_and_add("fs", nullptr);
	if (!fs_kobj)
		printk(KERN_WARNING "%s: kobj create error\n", __func__);
	shmem_init();
	init_rootfs();
	init_mount_tree();
}
