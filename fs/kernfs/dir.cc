// The kernfs node tree: creation and linking of nodes in a sibling tree
// sorted by name hash, tag and name; active references that let a node be
// removed while callbacks run in it; removal of subtrees, renaming, and
// lookups by name, path and id.
#include "kernfs-internal.h"

#include <omvek/bug.h>
#include <omvek/err.h>
#include <omvek/fs.h>
#include <omvek/errno.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/spinlock.h>
#include <omvek/string.h>
#include <omvek/timekeeping.h>

namespace {

// Writers change parent, ns and name; readers are the name and path
// queries that do not hold kernfs_rwsem.
DEFINE_RWLOCK(kernfs_rename_lock);
DEFINE_SPINLOCK(kernfs_idr_lock);
DEFINE_SPINLOCK(kernfs_pr_cont_lock);
char kernfs_pr_cont_buf[4096];	// under kernfs_pr_cont_lock

kmem_cache *kernfs_node_cache;
kmem_cache *kernfs_iattrs_cache;

kernfs_node *kernfs_rb_node(rbtree_node *rb) { return rb ? container_of(rb, kernfs_node, rb) : nullptr; }

kernfs_node *kernfs_leftmost_descendant(kernfs_node *pos)
{
	for (;;) {
		if (kernfs_type(pos) != KERNFS_DIR)
			return pos;
		rbtree_node *rb = rb_first(&pos->dir.children);
		if (!rb)
			return pos;
		pos = kernfs_rb_node(rb);
	}
}

// Post-order successor of pos within the subtree of root.
kernfs_node *kernfs_next_descendant_post(kernfs_node *pos, kernfs_node *root)
{
	if (!pos)
		return kernfs_leftmost_descendant(root);
	if (pos == root)
		return nullptr;
	rbtree_node *rb = rb_next(&pos->rb);
	if (rb)
		return kernfs_leftmost_descendant(kernfs_rb_node(rb));
	return pos->parent;
}

void kernfs_set_parent_times(kernfs_node *parent)
{
	kernfs_root *root = kernfs_root_of(parent);
	down_write(&root->kernfs_iattr_rwsem);
	if (parent->iattr) {
		timespec64 now;
		ktime_get_real_ts64(&now);
		parent->iattr->ia_ctime = now;
		parent->iattr->ia_mtime = now;
	}
	up_write(&root->kernfs_iattr_rwsem);
}

[[nodiscard]] int kernfs_link_sibling(kernfs_node *kn)
{
	rbtree_node **node = &kn->parent->dir.children.rb_node;
	rbtree_node *parent = nullptr;
	while (*node) {
		kernfs_node *pos = kernfs_rb_node(*node);
		parent = *node;
		int result = kernfs_name_compare(kn->hash, kn->name, kn->ns, pos);
		if (result < 0)
			node = &pos->rb.rb_left;
		else if (result > 0)
			node = &pos->rb.rb_right;
		else
			return -EEXIST;
	}
	rb_link_node(&kn->rb, parent, node);
	rb_insert_color(&kn->rb, &kn->parent->dir.children);

	kernfs_root *root = kernfs_root_of(kn);
	down_write(&root->kernfs_iattr_rwsem);
	if (kernfs_type(kn) == KERNFS_DIR)
		kn->parent->dir.subdir_count++;
	kn->parent->dir.revision++;
	up_write(&root->kernfs_iattr_rwsem);
	return 0;
}

bool kernfs_unlink_sibling(kernfs_node *kn)
{
	if (RB_EMPTY_NODE(&kn->rb))
		return false;
	kernfs_root *root = kernfs_root_of(kn);
	down_write(&root->kernfs_iattr_rwsem);
	if (kernfs_type(kn) == KERNFS_DIR)
		kn->parent->dir.subdir_count--;
	kn->parent->dir.revision++;
	up_write(&root->kernfs_iattr_rwsem);
	rb_erase(&kn->rb, &kn->parent->dir.children);
	RB_CLEAR_NODE(&kn->rb);
	return true;
}

void kernfs_activate_one(kernfs_node *kn)
{
	kn->flags |= KERNFS_ACTIVATED;
	if (kernfs_active(kn) || (kn->flags & (KERNFS_HIDDEN | KERNFS_REMOVING)))
		return;
	WARN_ON_ONCE(kn->parent && RB_EMPTY_NODE(&kn->rb));
	WARN_ON_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS);
	atomic_sub(KN_DEACTIVATED_BIAS, &kn->active);
}

// With kernfs_rwsem held for writing and kn deactivated: waits until no
// active user is left and the open files no longer need the node.
void kernfs_drain(kernfs_node *kn)
{
	kernfs_root *root = kernfs_root_of(kn);
	WARN_ON_ONCE(kernfs_active(kn));
	if (atomic_read(&kn->active) == KN_DEACTIVATED_BIAS && !kernfs_should_drain_open_files(kn))
		return;
	up_write(&root->kernfs_rwsem);
	if (atomic_read(&kn->active) != KN_DEACTIVATED_BIAS)
		wait_event(root->deactivate_waitq, atomic_read(&kn->active) == KN_DEACTIVATED_BIAS);
	if (kernfs_should_drain_open_files(kn))
		kernfs_drain_open_files(kn);
	down_write(&root->kernfs_rwsem);
}

void __kernfs_remove(kernfs_node *kn)
{
	if (!kn)
		return;
	// A node with a parent that is not linked is already gone.
	if (kn->parent && RB_EMPTY_NODE(&kn->rb))
		return;
	kernfs_node *pos = nullptr;
	while ((pos = kernfs_next_descendant_post(pos, kn))) {
		pos->flags |= KERNFS_REMOVING;
		if (kernfs_active(pos))
			atomic_add(KN_DEACTIVATED_BIAS, &pos->active);
	}
	do {
		pos = kernfs_leftmost_descendant(kn);
		// Draining drops kernfs_rwsem, so hold pos across it.
		kernfs_get(pos);
		kernfs_drain(pos);
		kernfs_node *parent = pos->parent;
		if (!parent || kernfs_unlink_sibling(pos)) {
			if (parent)
				kernfs_set_parent_times(parent);
			kernfs_put(pos);
		}
		kernfs_put(pos);
	} while (pos != kn);
}

void kernfs_free_rcu(rcu_head *head)
{
	kernfs_node *kn = container_of(head, kernfs_node, rcu);
	kfree_const(kn->name);
	if (kn->iattr)
		kernfs_free_iattrs(kn->iattr);
	kmem_cache_free(kernfs_node_cache, kn);
}

void kernfs_root_free_rcu(rcu_head *head)
{
	kfree(container_of(head, kernfs_root, rcu));
}

kernfs_node *__kernfs_new_node(kernfs_root *root, kernfs_node *parent, const char *name, umode_t mode,
			       u32 uid, u32 gid, unsigned int flags)
{
	const char *copy = kstrdup_const(name, GFP_KERNEL);
	if (!copy)
		return nullptr;
	kernfs_node *kn = (kernfs_node *)kmem_cache_zalloc(kernfs_node_cache, GFP_KERNEL);
	if (!kn) {
		kfree_const(copy);
		return nullptr;
	}
	idr_preload(GFP_KERNEL);
	int ret;
	{
		spin_lock(&kernfs_idr_lock);
		ret = idr_alloc_cyclic(&root->ino_idr, kn, 1, 0, GFP_ATOMIC);
		if (ret >= 0 && (u32)ret < root->last_id_lowbits)
			root->id_highbits++;
		if (ret >= 0)
			root->last_id_lowbits = (u32)ret;
		spin_unlock(&kernfs_idr_lock);
	}
	idr_preload_end();
	if (ret < 0) {
		kmem_cache_free(kernfs_node_cache, kn);
		kfree_const(copy);
		return nullptr;
	}
	kn->id = (u64)root->id_highbits << 32 | (u32)ret;
	atomic_set(&kn->count, 1);
	atomic_set(&kn->active, KN_DEACTIVATED_BIAS);
	RB_CLEAR_NODE(&kn->rb);
	kn->name = copy;
	kn->mode = mode;
	kn->flags = (u16)flags;
	// Set before the owner is applied, which looks for the node's root.
	kn->parent = parent;
	if ((flags & KERNFS_TYPE_MASK) == KERNFS_DIR)
		kn->dir.root = root;

	if (uid || gid) {
		iattr change = {};
		change.change_mask = CHANGE_UID | CHANGE_GID;
		change.new_uid = uid;
		change.new_gid = gid;
		if (kernfs_setattr(kn, &change)) {
			spin_lock(&kernfs_idr_lock);
			idr_remove(&root->ino_idr, kernfs_ino(kn));
			spin_unlock(&kernfs_idr_lock);
			kfree_const(copy);
			kmem_cache_free(kernfs_node_cache, kn);
			return nullptr;
		}
	}
	return kn;
}

kernfs_node *kernfs_create_dir_flags(kernfs_node *parent, const char *name, umode_t mode, u32 uid, u32 gid,
				     void *priv, const void *ns, unsigned int extra)
{
	kernfs_node *kn = kernfs_new_node(parent, name, mode | S_IFDIR, uid, gid, KERNFS_DIR | extra);
	if (!kn)
		return (kernfs_node *)ERR_PTR(-ENOMEM);
	kn->ns = ns;
	kn->priv = priv;
	int rc = kernfs_add_one(kn);
	if (!rc)
		return kn;
	kernfs_put(kn);
	return (kernfs_node *)ERR_PTR(rc);
}

} // namespace

bool kernfs_active(const kernfs_node *kn) { return atomic_read(&kn->active) >= 0; }

kernfs_root *kernfs_root_of(const kernfs_node *kn)
{
	// A node that is not a directory takes its parent's root.
	if (kernfs_type(kn) != KERNFS_DIR)
		kn = kn->parent;
	return kn->dir.root;
}

void kernfs_init(void)
{
	kernfs_node_cache =
		kmem_cache_create("kernfs_node_cache", sizeof(kernfs_node), 0, SLAB_PANIC, nullptr);
	// Unmerged: the records stay countable in the slab statistics rather
	// than vanishing into a shared 64-byte cache.
	kernfs_iattrs_cache = kmem_cache_create("kernfs_iattrs_cache", sizeof(kernfs_iattrs), 0,
						SLAB_PANIC | SLAB_NO_MERGE, nullptr);
	kernfs_file_init();
}

kernfs_iattrs *kernfs_iattrs_get(kernfs_node *kn)
{
	static DEFINE_MUTEX(iattr_mutex);
	mutex_guard g(&iattr_mutex);
	if (kn->iattr)
		return kn->iattr;
	kernfs_iattrs *a = (kernfs_iattrs *)kmem_cache_zalloc(kernfs_iattrs_cache, GFP_KERNEL);
	if (!a)
		return nullptr;
	INIT_LIST_HEAD(&a->xattrs);
	timespec64 now;
	ktime_get_real_ts64(&now);
	a->ia_atime = a->ia_mtime = a->ia_ctime = now;
	kn->iattr = a;
	return a;
}

void kernfs_free_iattrs(kernfs_iattrs *attrs)
{
	list_head *pos, *n;
	list_for_each_safe(pos, n, &attrs->xattrs) {
		list_del(pos);
		kernfs_xattr *x = container_of(pos, kernfs_xattr, list);
		kfree(x->name);
		kfree(x);
	}
	kmem_cache_free(kernfs_iattrs_cache, attrs);
}

kernfs_root *kernfs_create_root(const kernfs_syscall_ops_table *scops, unsigned int flags, void *priv)
{
	kernfs_root *root = (kernfs_root *)kzalloc(sizeof(*root), GFP_KERNEL);
	if (!root)
		return (kernfs_root *)ERR_PTR(-ENOMEM);
	idr_init(&root->ino_idr);
	init_rwsem(&root->kernfs_rwsem);
	init_rwsem(&root->kernfs_iattr_rwsem);
	init_rwsem(&root->kernfs_supers_rwsem);
	INIT_LIST_HEAD(&root->supers);
	init_waitqueue_head(&root->deactivate_waitq);
	root->id_highbits = 1;
	root->flags = flags;
	root->syscall_ops = scops;

	kernfs_node *kn = __kernfs_new_node(root, nullptr, "", S_IFDIR | 0555, 0, 0, KERNFS_DIR);
	if (!kn) {
		idr_destroy(&root->ino_idr);
		kfree(root);
		return (kernfs_root *)ERR_PTR(-ENOMEM);
	}
	kn->priv = priv;
	kn->dir.root = root;
	root->kn = kn;
	if (!(flags & KERNFS_ROOT_CREATE_DEACTIVATED))
		kernfs_activate(kn);
	return root;
}

void kernfs_destroy_root(kernfs_root *root)
{
	// The root node's last reference frees the record.
	kernfs_node *kn = root->kn;
	kernfs_get(kn);
	kernfs_remove(kn);
	kernfs_put(kn);
}

kernfs_node *kernfs_root_to_node(kernfs_root *root) { return root->kn; }

kernfs_node *kernfs_new_node(kernfs_node *parent, const char *name, umode_t mode, u32 uid, u32 gid,
			     unsigned int flags)
{
	if (parent->mode & S_ISGID) {
		if (parent->iattr)
			gid = parent->iattr->ia_gid;
		if ((flags & KERNFS_TYPE_MASK) == KERNFS_DIR)
			mode |= S_ISGID;
	}
	kernfs_node *kn = __kernfs_new_node(kernfs_root_of(parent), parent, name, mode, uid, gid, flags);
	if (kn)
		kernfs_get(parent);
	return kn;
}

int kernfs_add_one(kernfs_node *kn)
{
	kernfs_node *parent = kn->parent;
	kernfs_root *root = kernfs_root_of(parent);
	int ret;
	down_write(&root->kernfs_rwsem);
	bool has_ns = (parent->flags & KERNFS_NS) != 0;
	if (WARN(has_ns != (kn->ns != nullptr), "kernfs: ns %s in '%s' for '%s'\n",
		 has_ns ? "required" : "invalid", parent->name, kn->name)) {
		ret = -EINVAL;
		goto out_unlock;
	}
	ret = -EINVAL;
	if (kernfs_type(parent) != KERNFS_DIR)
		goto out_unlock;
	ret = -ENOENT;
	if (parent->flags & (KERNFS_REMOVING | KERNFS_EMPTY_DIR))
		goto out_unlock;
	kn->hash = kernfs_name_hash(kn->name, kn->ns);
	ret = kernfs_link_sibling(kn);
	if (ret)
		goto out_unlock;
	up_write(&root->kernfs_rwsem);
	kernfs_set_parent_times(parent);
	if (!(root->flags & KERNFS_ROOT_CREATE_DEACTIVATED))
		kernfs_activate(kn);
	return 0;
out_unlock:
	up_write(&root->kernfs_rwsem);
	return ret;
}

kernfs_node *kernfs_create_dir_ns(kernfs_node *parent, const char *name, umode_t mode, u32 uid, u32 gid,
				  void *priv, const void *ns)
{
	return kernfs_create_dir_flags(parent, name, mode, uid, gid, priv, ns, 0);
}

kernfs_node *kernfs_create_empty_dir(kernfs_node *parent, const char *name)
{
	return kernfs_create_dir_flags(parent, name, 0555, 0, 0, nullptr, nullptr, KERNFS_EMPTY_DIR);
}

kernfs_node *__kernfs_create_file(kernfs_node *parent, const char *name, umode_t mode, u32 uid, u32 gid,
				  loff_t size, const kernfs_ops_table *ops, void *priv, const void *ns,
				  void *)
{
	unsigned int flags = KERNFS_FILE;
	kernfs_node *kn = kernfs_new_node(parent, name, (umode_t)((mode & 0xfff) | S_IFREG), uid, gid, flags);
	if (!kn)
		return (kernfs_node *)ERR_PTR(-ENOMEM);
	kn->attr.ops = ops;
	kn->attr.size = size;
	kn->ns = ns;
	kn->priv = priv;
	if (ops->seq_show)
		kn->flags |= KERNFS_HAS_SEQ_SHOW;
	if (ops->mmap)
		kn->flags |= KERNFS_HAS_MMAP;
	if (ops->release)
		kn->flags |= KERNFS_HAS_RELEASE;
	int rc = kernfs_add_one(kn);
	if (!rc)
		return kn;
	kernfs_put(kn);
	return (kernfs_node *)ERR_PTR(rc);
}

kernfs_node *kernfs_create_link(kernfs_node *parent, const char *name, kernfs_node *target)
{
	u32 uid = 0, gid = 0;
	if (target->iattr) {
		uid = target->iattr->ia_uid;
		gid = target->iattr->ia_gid;
	}
	kernfs_node *kn = kernfs_new_node(parent, name, S_IFLNK | 0777, uid, gid, KERNFS_LINK);
	if (!kn)
		return (kernfs_node *)ERR_PTR(-ENOMEM);
	if (parent->flags & KERNFS_NS)
		kn->ns = target->ns;
	kn->symlink.target_kn = target;
	kernfs_get(target);
	int rc = kernfs_add_one(kn);
	if (!rc)
		return kn;
	kernfs_put(kn);
	return (kernfs_node *)ERR_PTR(rc);
}

void kernfs_activate(kernfs_node *kn)
{
	kernfs_root *root = kernfs_root_of(kn);
	down_write(&root->kernfs_rwsem);
	kernfs_node *pos = nullptr;
	while ((pos = kernfs_next_descendant_post(pos, kn)))
		kernfs_activate_one(pos);
	up_write(&root->kernfs_rwsem);
}

void kernfs_show(kernfs_node *kn, bool show)
{
	if (WARN_ON_ONCE(kernfs_type(kn) == KERNFS_DIR))
		return;
	kernfs_root *root = kernfs_root_of(kn);
	down_write(&root->kernfs_rwsem);
	if (show) {
		kn->flags &= ~KERNFS_HIDDEN;
		if (kn->flags & KERNFS_ACTIVATED)
			kernfs_activate_one(kn);
	} else {
		kn->flags |= KERNFS_HIDDEN;
		if (kernfs_active(kn))
			atomic_add(KN_DEACTIVATED_BIAS, &kn->active);
		kernfs_drain(kn);
	}
	up_write(&root->kernfs_rwsem);
}

void kernfs_remove(kernfs_node *kn)
{
	if (!kn)
		return;
	kernfs_root *root = kernfs_root_of(kn);
	down_write(&root->kernfs_rwsem);
	__kernfs_remove(kn);
	up_write(&root->kernfs_rwsem);
}

int kernfs_remove_by_name_ns(kernfs_node *parent, const char *name, const void *ns)
{
	if (!parent) {
		WARN(1, "kernfs: can not remove '%s', no directory\n", name);
		return -ENOENT;
	}
	kernfs_root *root = kernfs_root_of(parent);
	down_write(&root->kernfs_rwsem);
	kernfs_node *kn = kernfs_find_ns(parent, name, ns);
	if (kn) {
		kernfs_get(kn);
		__kernfs_remove(kn);
		kernfs_put(kn);
	}
	up_write(&root->kernfs_rwsem);
	return kn ? 0 : -ENOENT;
}

void kernfs_break_active_protection(kernfs_node *kn) { kernfs_put_active(kn); }

void kernfs_unbreak_active_protection(kernfs_node *kn) { atomic_inc(&kn->active); }

bool kernfs_remove_self(kernfs_node *kn)
{
	kernfs_root *root = kernfs_root_of(kn);
	bool ret;
	down_write(&root->kernfs_rwsem);
	kernfs_break_active_protection(kn);
	if (!(kn->flags & KERNFS_SUICIDAL)) {
		kn->flags |= KERNFS_SUICIDAL;
		__kernfs_remove(kn);
		kn->flags |= KERNFS_SUICIDED;
		ret = true;
	} else {
		// Another caller removes it: wait until it is done.
		for (;;) {
			if ((kn->flags & KERNFS_SUICIDED) && atomic_read(&kn->active) == KN_DEACTIVATED_BIAS)
				break;
			up_write(&root->kernfs_rwsem);
			wait_event(root->deactivate_waitq, (READ_ONCE(kn->flags) & KERNFS_SUICIDED) &&
								   atomic_read(&kn->active) == KN_DEACTIVATED_BIAS);
			down_write(&root->kernfs_rwsem);
		}
		WARN_ON_ONCE(!RB_EMPTY_NODE(&kn->rb));
		ret = false;
	}
	// The caller's kernfs_put_active takes this off again.
	kernfs_unbreak_active_protection(kn);
	up_write(&root->kernfs_rwsem);
	return ret;
}

int kernfs_rename_ns(kernfs_node *kn, kernfs_node *new_parent, const char *new_name, const void *new_ns)
{
	if (!kn->parent)
		return -EINVAL;
	kernfs_root *root = kernfs_root_of(kn);
	down_write(&root->kernfs_rwsem);
	int error = -ENOENT;
	const char *old_name = nullptr;
	kernfs_node *old_parent;
	if (!kernfs_active(kn) || !kernfs_active(new_parent) || (new_parent->flags & KERNFS_EMPTY_DIR))
		goto out;
	error = 0;
	if (kn->parent == new_parent && kn->ns == new_ns && !strcmp(kn->name, new_name))
		goto out;
	error = -EEXIST;
	if (kernfs_find_ns(new_parent, new_name, new_ns))
		goto out;
	if (strcmp(kn->name, new_name)) {
		error = -ENOMEM;
		new_name = kstrdup_const(new_name, GFP_KERNEL);
		if (!new_name)
			goto out;
	} else {
		new_name = nullptr;
	}
	kernfs_unlink_sibling(kn);
	kernfs_get(new_parent);
	{
		unsigned long flags;
		write_lock_irqsave(&kernfs_rename_lock, flags);
		old_parent = kn->parent;
		kn->parent = new_parent;
		kn->ns = new_ns;
		if (new_name) {
			old_name = kn->name;
			kn->name = new_name;
		}
		write_unlock_irqrestore(&kernfs_rename_lock, flags);
	}
	kn->hash = kernfs_name_hash(kn->name, kn->ns);
	error = kernfs_link_sibling(kn);
	WARN_ON_ONCE(error);
	kernfs_put(old_parent);
	kfree_const(old_name);
	error = 0;
out:
	up_write(&root->kernfs_rwsem);
	return error;
}

void kernfs_get(kernfs_node *kn)
{
	if (kn) {
		WARN_ON(!atomic_read(&kn->count));
		atomic_inc(&kn->count);
	}
}

void kernfs_put(kernfs_node *kn)
{
	while (kn && atomic_dec_and_test(&kn->count)) {
		kernfs_node *parent = kn->parent;
		kernfs_root *root = kernfs_root_of(kn);
		WARN_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS,
			  "kernfs_put: %s/%s: released with incorrect active_ref %d\n",
			  parent ? parent->name : "", kn->name, atomic_read(&kn->active));
		if (kernfs_type(kn) == KERNFS_LINK)
			kernfs_put(kn->symlink.target_kn);
		spin_lock(&kernfs_idr_lock);
		idr_remove(&root->ino_idr, kernfs_ino(kn));
		spin_unlock(&kernfs_idr_lock);
		call_rcu(&kn->rcu, kernfs_free_rcu);
		if (!parent) {
			// The root node went: the hierarchy goes with it.
			idr_destroy(&root->ino_idr);
			call_rcu(&root->rcu, kernfs_root_free_rcu);
			return;
		}
		kn = parent;
	}
}

kernfs_node *kernfs_get_active(kernfs_node *kn)
{
	if (!kn)
		return nullptr;
	int v = atomic_read(&kn->active);
	do {
		if (v < 0)
			return nullptr;
	} while (!atomic_try_cmpxchg(&kn->active, &v, v + 1));
	return kn;
}

void kernfs_put_active(kernfs_node *kn)
{
	if (!kn)
		return;
	int v = atomic_dec_return(&kn->active);
	if (v != KN_DEACTIVATED_BIAS)
		return;
	wake_up_all(&kernfs_root_of(kn)->deactivate_waitq);
}

kernfs_node *kernfs_find_ns(kernfs_node *parent, const char *name, const void *ns)
{
	bool has_ns = (parent->flags & KERNFS_NS) != 0;
	if (has_ns != (ns != nullptr)) {
		WARN(1, "kernfs: ns %s in '%s' for '%s'\n", has_ns ? "required" : "invalid", parent->name,
		     name);
		return nullptr;
	}
	if (kernfs_type(parent) != KERNFS_DIR)
		return nullptr;
	u32 hash = kernfs_name_hash(name, ns);
	rbtree_node *node = parent->dir.children.rb_node;
	while (node) {
		kernfs_node *kn = kernfs_rb_node(node);
		int result = kernfs_name_compare(hash, name, ns, kn);
		if (result < 0)
			node = node->rb_left;
		else if (result > 0)
			node = node->rb_right;
		else
			return kn;
	}
	return nullptr;
}

kernfs_node *kernfs_find_and_get_ns(kernfs_node *parent, const char *name, const void *ns)
{
	if (!parent)
		return nullptr;
	kernfs_root *root = kernfs_root_of(parent);
	down_read(&root->kernfs_rwsem);
	kernfs_node *kn = kernfs_find_ns(parent, name, ns);
	kernfs_get(kn);
	up_read(&root->kernfs_rwsem);
	return kn;
}

kernfs_node *kernfs_walk_and_get_ns(kernfs_node *parent, const char *path, const void *ns)
{
	kernfs_root *root = kernfs_root_of(parent);
	kernfs_node *kn = nullptr;
	down_read(&root->kernfs_rwsem);
	unsigned long flags;
	spin_lock_irqsave(&kernfs_pr_cont_lock, flags);
	size_t len = strlcpy(kernfs_pr_cont_buf, path, sizeof(kernfs_pr_cont_buf));
	if (len < sizeof(kernfs_pr_cont_buf)) {
		kn = parent;
		char *p = kernfs_pr_cont_buf;
		char *name;
		while ((name = strsep(&p, "/")) && kn) {
			if (!*name)
				continue;
			kn = kernfs_find_ns(kn, name, ns);
		}
	}
	spin_unlock_irqrestore(&kernfs_pr_cont_lock, flags);
	kernfs_get(kn);
	up_read(&root->kernfs_rwsem);
	return kn;
}

kernfs_node *kernfs_find_and_get_node_by_id(kernfs_root *root, u64 id)
{
	rcu_read_lock();
	kernfs_node *kn = (kernfs_node *)idr_find(&root->ino_idr, kernfs_id_ino(id));
	if (kn) {
		if (kernfs_id_gen(id) && kernfs_id_gen(id) != kernfs_id_gen(kn->id))
			kn = nullptr;
		else if (!kernfs_active(kn) || !atomic_inc_not_zero(&kn->count))
			kn = nullptr;
	}
	rcu_read_unlock();
	return kn;
}

kernfs_node *kernfs_get_parent(kernfs_node *kn)
{
	unsigned long flags;
	read_lock_irqsave(&kernfs_rename_lock, flags);
	kernfs_node *parent = kn->parent;
	kernfs_get(parent);
	read_unlock_irqrestore(&kernfs_rename_lock, flags);
	return parent;
}

int kernfs_name(kernfs_node *kn, char *buf, size_t buflen)
{
	unsigned long flags;
	read_lock_irqsave(&kernfs_rename_lock, flags);
	const char *src = !kn ? "(null)" : kn->parent ? kn->name : "/";
	int ret = (int)strlcpy(buf, src, buflen);
	read_unlock_irqrestore(&kernfs_rename_lock, flags);
	return ret;
}

namespace {

size_t kernfs_depth(kernfs_node *from, kernfs_node *to)
{
	size_t depth = 0;
	while (to->parent && to != from) {
		depth++;
		to = to->parent;
	}
	return depth;
}

kernfs_node *kernfs_common_ancestor(kernfs_node *a, kernfs_node *b)
{
	if (a == b)
		return a;
	size_t da = kernfs_depth(kernfs_root_of(a)->kn, a);
	size_t db = kernfs_depth(kernfs_root_of(b)->kn, b);
	while (da > db) {
		a = a->parent;
		da--;
	}
	while (db > da) {
		b = b->parent;
		db--;
	}
	while (a != b && a && b) {
		a = a->parent;
		b = b->parent;
	}
	return a;
}

int kernfs_path_from_node_locked(kernfs_node *kn_to, kernfs_node *kn_from, char *buf, size_t buflen)
{
	if (!kn_to)
		return (int)strlcpy(buf, "(null)", buflen);
	if (!kn_from)
		kn_from = kernfs_root_of(kn_to)->kn;
	if (kn_from == kn_to)
		return (int)strlcpy(buf, "/", buflen);
	if (kernfs_root_of(kn_from) != kernfs_root_of(kn_to)) {
		WARN_ON(1);
		return -EINVAL;
	}
	kernfs_node *common = kernfs_common_ancestor(kn_from, kn_to);
	if (WARN_ON(!common))
		return -EINVAL;
	size_t depth_to = kernfs_depth(common, kn_to);
	size_t depth_from = kernfs_depth(common, kn_from);
	if (buflen)
		buf[0] = 0;
	size_t len = 0;
	for (size_t i = 0; i < depth_from; i++) {
		if (len + 3 >= buflen)
			return -E2BIG;
		memcpy(buf + len, "/..", 4);
		len += 3;
	}
	// Names from below the common ancestor down to the target.
	for (size_t i = depth_to; i > 0; i--) {
		kernfs_node *kn = kn_to;
		for (size_t j = 1; j < i; j++)
			kn = kn->parent;
		if (len < buflen)
			len += strlcpy(buf + len, "/", buflen - len);
		else
			len += 1;
		if (len < buflen)
			len += strlcpy(buf + len, kn->name, buflen - len);
		else
			len += strlen(kn->name);
	}
	return (int)(len < buflen ? len : buflen ? buflen - 1 : 0);
}

} // namespace

int kernfs_path_from_node(kernfs_node *to, kernfs_node *from, char *buf, size_t buflen)
{
	unsigned long flags;
	read_lock_irqsave(&kernfs_rename_lock, flags);
	int ret = kernfs_path_from_node_locked(to, from, buf, buflen);
	read_unlock_irqrestore(&kernfs_rename_lock, flags);
	return ret;
}

void pr_cont_kernfs_name(kernfs_node *kn)
{
	unsigned long flags;
	spin_lock_irqsave(&kernfs_pr_cont_lock, flags);
	kernfs_name(kn, kernfs_pr_cont_buf, sizeof(kernfs_pr_cont_buf));
	pr_cont("%s", kernfs_pr_cont_buf);
	spin_unlock_irqrestore(&kernfs_pr_cont_lock, flags);
}

void pr_cont_kernfs_path(kernfs_node *kn)
{
	unsigned long flags;
	spin_lock_irqsave(&kernfs_pr_cont_lock, flags);
	int sz = kernfs_path_from_node(kn, nullptr, kernfs_pr_cont_buf, sizeof(kernfs_pr_cont_buf));
	if (sz < 0)
		pr_cont("%s", sz == -E2BIG ? "(name too long)" : "(error)");
	else
		pr_cont("%s", kernfs_pr_cont_buf);
	spin_unlock_irqrestore(&kernfs_pr_cont_lock, flags);
}
