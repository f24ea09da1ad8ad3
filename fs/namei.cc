// Path walk. A walk starts lockless: it reads the dentry cache and the
// mount hash under RCU, takes no references and validates every step with
// the entries' sequence counters. When it cannot go on it takes references
// on what it holds and goes on counted, or gives up with -ECHILD so that
// the entry point starts again in counted mode.
#include "mount.h"
#include <omvek/namei.h>
#include <omvek/bug.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/file.h>
#include <omvek/fs_struct.h>
#include <omvek/mount.h>
#include <omvek/printk.h>
#include <omvek/rwsem.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/test_hooks.h>
#include <omvek/wait.h>
#include <omvek/string.h>

#ifdef OMVEK_TEST_HOOKS
int namei_force_seq_change;
unsigned long namei_ref_walks;
#endif

namespace {

// walk_bits.
constexpr unsigned int WALK_ROOT_GIVEN = 0x1;
constexpr unsigned int WALK_ROOT_HELD = 0x2;
constexpr unsigned int WALK_JUMPED = 0x4;

// Step flags.
constexpr int STEP_TRAILING = 1;
constexpr int STEP_MORE = 2;
constexpr int STEP_NO_FOLLOW = 4;

constexpr int EMBEDDED_LINKS = 2;

struct walk_link {
	path link;
	delayed_call done;
	const char *body;
	unsigned int seq;
};

struct walk_state {
	path cur_path;
	hashed_name last;
	path root;
	inode *cur_inode;
	unsigned int walk_flags;
	unsigned int walk_bits;
	unsigned int seq;
	unsigned int next_seq;
	unsigned int mount_seq;
	unsigned int rename_seq;
	int last_type;
	int depth;
	int total_links;
	walk_link *link_stack;
	walk_link embedded_links[EMBEDDED_LINKS];
	const char *walk_name;
	walk_state *outer_walk;
	unsigned int root_seq;
	int start_fd;
	u32 dir_owner;
	umode_t dir_mode;
};

// stand-in(kernel/sched): the task keeps no pointer to its innermost walk
// yet; the walking task is remembered beside it.
walk_state *innermost_walk;
task_struct *innermost_owner;

// ---- Sequence samples ---------------------------------------------------------

// A sample taken while a writer works is odd and never matches again.
unsigned int d_seq_sample(const dentry *d)
{
	unsigned int s = READ_ONCE(d->entry_seq);
	smp_rmb();
	return s;
}

unsigned int d_seq_even(const dentry *d)
{
	unsigned int s;
	while ((s = READ_ONCE(d->entry_seq)) & 1)
		cpu_relax();
	smp_rmb();
	return s;
}

bool d_seq_moved(const dentry *d, unsigned int s)
{
	smp_rmb();
	if constexpr (test_hooks) {
		if (namei_force_seq_change > 0) {
			namei_force_seq_change--;
			return true;
		}
	}
	return (s & 1) || READ_ONCE(d->entry_seq) != s;
}

bool d_can_lookup(const dentry *d) { return d_entry_type(d) == DENTRY_DIRECTORY_TYPE; }
bool d_is_symlink(const dentry *d) { return d_entry_type(d) == DENTRY_SYMLINK_TYPE; }

void path_put_held(path *p)
{
	if (p->dentry)
		dput(p->dentry);
	mntput(p->mnt);
}

// ---- Leaving lockless mode ------------------------------------------------------

bool legitimize_path(path *p, unsigned int seq, unsigned int mseq)
{
	int res = __legitimize_mnt(p->mnt, mseq);
	if (unlikely(res)) {
		if (res > 0)
			p->mnt = nullptr;
		p->dentry = nullptr;
		return false;
	}
	if (unlikely(!lockref_get_not_dead(&p->dentry->lockref))) {
		p->dentry = nullptr;
		return false;
	}
	return !d_seq_moved(p->dentry, seq);
}

void drop_links(walk_state *nd)
{
	for (int i = nd->depth - 1; i >= 0; i--) {
		walk_link *l = &nd->link_stack[i];
		do_delayed_call(&l->done);
		clear_delayed_call(&l->done);
	}
}

bool legitimize_links(walk_state *nd)
{
	if (unlikely(nd->walk_flags & WALK_CACHED_ONLY)) {
		drop_links(nd);
		nd->depth = 0;
		return false;
	}
	for (int i = 0; i < nd->depth; i++) {
		walk_link *l = &nd->link_stack[i];
		if (unlikely(!legitimize_path(&l->link, l->seq, nd->mount_seq))) {
			drop_links(nd);
			nd->depth = i + 1;
			return false;
		}
	}
	return true;
}

bool legitimize_root(walk_state *nd)
{
	if (!nd->root.mnt || (nd->walk_bits & WALK_ROOT_GIVEN))
		return true;
	nd->walk_bits |= WALK_ROOT_HELD;
	return legitimize_path(&nd->root, nd->root_seq, nd->mount_seq);
}

void leave_rcu(walk_state *nd)
{
	nd->walk_flags &= ~WALK_LOCKLESS;
	nd->seq = nd->next_seq = 0;
	rcu_read_unlock();
}

bool try_to_unlazy(walk_state *nd)
{
	BUG_ON(!(nd->walk_flags & WALK_LOCKLESS));
	bool ok = false;
	if (unlikely(!legitimize_links(nd))) {
		nd->cur_path = {};
	} else if (likely(legitimize_path(&nd->cur_path, nd->seq, nd->mount_seq))) {
		ok = legitimize_root(nd);
	}
	leave_rcu(nd);
	return ok;
}

// As try_to_unlazy, also taking the entry being stepped into.
bool try_to_unlazy_next(walk_state *nd, dentry *d)
{
	BUG_ON(!(nd->walk_flags & WALK_LOCKLESS));
	if (unlikely(!legitimize_links(nd))) {
		nd->cur_path = {};
		leave_rcu(nd);
		return false;
	}
	int res = __legitimize_mnt(nd->cur_path.mnt, nd->mount_seq);
	if (unlikely(res)) {
		if (res > 0)
			nd->cur_path.mnt = nullptr;
		nd->cur_path.dentry = nullptr;
		leave_rcu(nd);
		return false;
	}
	if (unlikely(!lockref_get_not_dead(&nd->cur_path.dentry->lockref))) {
		nd->cur_path.dentry = nullptr;
		leave_rcu(nd);
		return false;
	}
	if (unlikely(!lockref_get_not_dead(&d->lockref))) {
		leave_rcu(nd);
		return false;
	}
	if (unlikely(d_seq_moved(d, nd->next_seq))) {
		leave_rcu(nd);
		dput(d);
		return false;
	}
	bool ok = legitimize_root(nd);
	leave_rcu(nd);
	if (!ok)
		dput(d);
	return ok;
}

void terminate_walk(walk_state *nd)
{
	drop_links(nd);
	if (!(nd->walk_flags & WALK_LOCKLESS)) {
		path_put_held(&nd->cur_path);
		for (int i = 0; i < nd->depth; i++)
			path_put_held(&nd->link_stack[i].link);
		if (nd->walk_bits & WALK_ROOT_HELD) {
			path_put_held(&nd->root);
			nd->walk_bits &= ~WALK_ROOT_HELD;
		}
	} else {
		leave_rcu(nd);
	}
	nd->depth = 0;
	nd->cur_path = {};
}

// ---- Roots and jumps -----------------------------------------------------------

[[nodiscard]] int set_root(walk_state *nd)
{
	fs_struct *fs = current->fs;
	if (WARN_ON(nd->walk_flags & WALK_SCOPE_MASK))
		return -ENOTRECOVERABLE;
	if (nd->walk_flags & WALK_LOCKLESS) {
		get_fs_root_rcu(fs, &nd->root);
		nd->root_seq = d_seq_sample(nd->root.dentry);
	} else {
		get_fs_root(fs, &nd->root);
		nd->walk_bits |= WALK_ROOT_HELD;
	}
	return 0;
}

[[nodiscard]] int nd_jump_root(walk_state *nd)
{
	if (unlikely(nd->walk_flags & WALK_BENEATH))
		return -EXDEV;
	if (unlikely(nd->walk_flags & WALK_NO_XDEV)) {
		if (nd->cur_path.mnt && nd->cur_path.mnt != nd->root.mnt)
			return -EXDEV;
	}
	if (!nd->root.mnt) {
		int err = set_root(nd);
		if (err)
			return err;
	}
	if (nd->walk_flags & WALK_LOCKLESS) {
		nd->cur_path = nd->root;
		nd->cur_inode = nd->root.dentry->inode;
		nd->seq = nd->root_seq;
		if (unlikely(d_seq_moved(nd->root.dentry, nd->seq)))
			return -ECHILD;
	} else {
		path_put_held(&nd->cur_path);
		nd->cur_path = nd->root;
		path_get(&nd->cur_path);
		nd->cur_inode = nd->root.dentry->inode;
	}
	nd->walk_bits |= WALK_JUMPED;
	return 0;
}

// ---- Mount crossing ---------------------------------------------------------------

bool path_connected(mount_handle *mnt, dentry *d)
{
	if (mnt->sb->s_root_dentry == mnt->root)
		return true;
	return is_subdir(d, mnt->root);
}

bool choose_mountpoint_rcu(mount *m, const path *root, path *p, unsigned int *seqp)
{
	while (mnt_has_parent(m)) {
		dentry *mp = READ_ONCE(m->covered_dentry);
		m = READ_ONCE(m->parent);
		if (unlikely(root->dentry == mp && root->mnt == &m->handle))
			break;
		if (mp != m->handle.root) {
			p->mnt = &m->handle;
			p->dentry = mp;
			*seqp = d_seq_sample(mp);
			return true;
		}
	}
	return false;
}

bool choose_mountpoint(mount *m, const path *root, path *p)
{
	bool found;
	rcu_read_lock();
	for (;;) {
		unsigned int mseq = read_mount_seq_begin();
		unsigned int seq;
		found = choose_mountpoint_rcu(m, root, p, &seq);
		if (unlikely(!found)) {
			if (!read_mount_seq_retry(mseq))
				break;
		} else {
			if (likely(legitimize_path(p, seq, mseq)))
				break;
			rcu_read_unlock();
			path_put_held(p);
			rcu_read_lock();
		}
	}
	rcu_read_unlock();
	return found;
}

int follow_automount(path *p, int *count, unsigned int flags)
{
	dentry *d = p->dentry;
	if (!(flags & (WALK_FOR_CREATE | WALK_FOR_OPEN | WALK_IN_PARENTS | WALK_WANT_DIR |
		       WALK_FORCE_AUTOMOUNT)) &&
	    d->inode)
		return -EISDIR;
	if (flags & WALK_NO_XDEV)
		return -EXDEV;
	if (count && (*count)++ >= MAXSYMLINKS)
		return -ELOOP;
	mount_handle *m = d->ops->automount(p);
	if (IS_ERR(m))
		return PTR_ERR(m);
	// stand-in(fs): attaching the new mount (finish_automount) comes with
	// the tree-attaching calls; until then the mount is released and the
	// walk stays on the automount point.
	if (m)
		mntput(m);
	return -EISDIR;
}

int __traverse_mounts(path *p, u32 flags, bool *jumped, int *count, unsigned int lookup_flags)
{
	mount_handle *mnt = p->mnt;
	bool need_mntput = false;
	int ret = 0;

	while (flags & DENTRY_MANAGED) {
		if (flags & DENTRY_MANAGED_TRANSIT) {
			if (lookup_flags & WALK_NO_XDEV) {
				ret = -EXDEV;
				break;
			}
			ret = p->dentry->ops->manage(p, false);
			flags = READ_ONCE(p->dentry->entry_flags);
			if (ret < 0)
				break;
		}
		if (flags & DENTRY_MOUNTED) {
			mount_handle *mounted = lookup_mnt(p);
			if (mounted) {
				dput(p->dentry);
				if (need_mntput)
					mntput(p->mnt);
				p->mnt = mounted;
				p->dentry = dget(mounted->root);
				need_mntput = true;
				flags = READ_ONCE(p->dentry->entry_flags);
				continue;
			}
		}
		if (!(flags & DENTRY_NEEDS_AUTOMOUNT))
			break;
		ret = follow_automount(p, count, lookup_flags);
		flags = READ_ONCE(p->dentry->entry_flags);
		if (ret < 0)
			break;
	}
	if (ret == -EISDIR)
		ret = 0;
	if (need_mntput && p->mnt == mnt)
		mntput(p->mnt);
	if (!ret && unlikely(!p->dentry->inode))
		ret = -ENOENT;
	*jumped = need_mntput;
	return ret;
}

int traverse_mounts(path *p, bool *jumped, int *count, unsigned int lookup_flags)
{
	u32 flags = READ_ONCE(p->dentry->entry_flags);
	if (likely(!(flags & DENTRY_MANAGED))) {
		*jumped = false;
		return p->dentry->inode ? 0 : -ENOENT;
	}
	return __traverse_mounts(p, flags, jumped, count, lookup_flags);
}

bool __follow_mount_rcu(walk_state *nd, path *p)
{
	dentry *d = p->dentry;
	u32 flags = READ_ONCE(d->entry_flags);
	if (unlikely(nd->walk_flags & WALK_NO_XDEV))
		return false;
	for (;;) {
		if (unlikely(flags & DENTRY_MANAGED_TRANSIT)) {
			int res = d->ops->manage(p, true);
			if (res)
				return res == -EISDIR;
			flags = READ_ONCE(d->entry_flags);
		}
		if (flags & DENTRY_MOUNTED) {
			mount *m = __lookup_mnt(p->mnt, d);
			if (m) {
				p->mnt = &m->handle;
				d = p->dentry = m->handle.root;
				nd->walk_bits |= WALK_JUMPED;
				nd->next_seq = d_seq_even(d);
				flags = READ_ONCE(d->entry_flags);
				if (read_mount_seq_retry(nd->mount_seq))
					return false;
				continue;
			}
			if (read_mount_seq_retry(nd->mount_seq))
				return false;
		}
		return !(flags & DENTRY_NEEDS_AUTOMOUNT);
	}
}

[[nodiscard]] int handle_mounts(walk_state *nd, dentry *d, path *p)
{
	p->mnt = nd->cur_path.mnt;
	p->dentry = d;
	if (nd->walk_flags & WALK_LOCKLESS) {
		if (likely(!(READ_ONCE(d->entry_flags) & DENTRY_MANAGED)))
			return 0;
		if (likely(__follow_mount_rcu(nd, p)))
			return 0;
		p->mnt = nd->cur_path.mnt;
		p->dentry = d;
		if (!try_to_unlazy_next(nd, d))
			return -ECHILD;
	}
	bool jumped;
	int ret = traverse_mounts(p, &jumped, &nd->total_links, nd->walk_flags);
	if (jumped) {
		if (unlikely(nd->walk_flags & WALK_NO_XDEV))
			ret = -EXDEV;
		else
			nd->walk_bits |= WALK_JUMPED;
	}
	if (unlikely(ret)) {
		dput(p->dentry);
		if (p->mnt != nd->cur_path.mnt)
			mntput(p->mnt);
	}
	return ret;
}

// ---- Symlinks ----------------------------------------------------------------------

void put_link(walk_state *nd)
{
	walk_link *last = &nd->link_stack[--nd->depth];
	do_delayed_call(&last->done);
	clear_delayed_call(&last->done);
	if (!(nd->walk_flags & WALK_LOCKLESS))
		path_put_held(&last->link);
}

[[nodiscard]] int nd_alloc_stack(walk_state *nd, gfp_t gfp)
{
	walk_link *p = (walk_link *)kmalloc_array(MAXSYMLINKS, sizeof(walk_link), gfp);
	if (unlikely(!p))
		return -ENOMEM;
	memcpy(p, nd->embedded_links, sizeof(nd->embedded_links));
	nd->link_stack = p;
	return 0;
}

[[nodiscard]] int reserve_stack(walk_state *nd, path *link)
{
	if (unlikely(nd->total_links++ >= MAXSYMLINKS))
		return -ELOOP;
	if (likely(nd->depth != EMBEDDED_LINKS) || nd->link_stack != nd->embedded_links)
		return 0;
	if (nd->walk_flags & WALK_LOCKLESS) {
		if (!nd_alloc_stack(nd, GFP_ATOMIC))
			return 0;
		// Sleeping is allowed only once everything is counted.
		bool grabbed = legitimize_path(link, nd->next_seq, nd->mount_seq);
		if (!try_to_unlazy(nd) || !grabbed)
			return -ECHILD;
	}
	return nd_alloc_stack(nd, GFP_KERNEL);
}

const char *pick_link(walk_state *nd, path *link, inode *ino, unsigned int seq, int flags)
{
	bool lockless = nd->walk_flags & WALK_LOCKLESS;
	int err = reserve_stack(nd, link);
	if (unlikely(err)) {
		if (!(nd->walk_flags & WALK_LOCKLESS))
			path_put_held(link);
		return (const char *)ERR_PTR(err);
	}
	(void)lockless;
	walk_link *last = &nd->link_stack[nd->depth++];
	last->link = *link;
	clear_delayed_call(&last->done);
	last->seq = seq;
	last->body = nullptr;

	// stand-in(fs): the protected-symlink rule for the last component and
	// the link's access-time update come with permission checks and
	// timestamps.
	(void)flags;
	if (unlikely(nd->walk_flags & WALK_NO_SYMLINKS) ||
	    unlikely(READ_ONCE(link->mnt->flags) & MOUNT_NOSYMFOLLOW))
		return (const char *)ERR_PTR(-ELOOP);

	const char *res = (const char *)READ_ONCE(ino->special);
	if (!res) {
		auto get = ino->ops->get_link;
		if (nd->walk_flags & WALK_LOCKLESS) {
			res = get(nullptr, ino, &last->done);
			if (res == ERR_PTR(-ECHILD) && try_to_unlazy(nd))
				res = get(link->dentry, ino, &last->done);
		} else {
			res = get(link->dentry, ino, &last->done);
		}
		if (!res) {
			put_link(nd);
			return nullptr;
		}
		if (IS_ERR(res))
			return res;
	}
	if (*res == '/') {
		err = nd_jump_root(nd);
		if (unlikely(err))
			return (const char *)ERR_PTR(err);
		while (unlikely(*++res == '/'))
			;
	}
	if (*res)
		return res;
	put_link(nd);
	return nullptr;
}

// ---- One step -----------------------------------------------------------------------

const char *step_into(walk_state *nd, int flags, dentry *d)
{
	path p;
	int err = handle_mounts(nd, d, &p);
	if (unlikely(err < 0))
		return (const char *)ERR_PTR(err);
	inode *ino = p.dentry->inode;
	if (likely(!d_is_symlink(p.dentry)) ||
	    ((flags & STEP_TRAILING) && !(nd->walk_flags & WALK_FOLLOW_LAST)) ||
	    (flags & STEP_NO_FOLLOW)) {
		if (nd->walk_flags & WALK_LOCKLESS) {
			if (d_seq_moved(p.dentry, nd->next_seq))
				return (const char *)ERR_PTR(-ECHILD);
			if (unlikely(!ino))
				return (const char *)ERR_PTR(-ENOENT);
		} else {
			dput(nd->cur_path.dentry);
			if (nd->cur_path.mnt != p.mnt)
				mntput(nd->cur_path.mnt);
		}
		nd->cur_path = p;
		nd->cur_inode = ino;
		nd->seq = nd->next_seq;
		return nullptr;
	}
	if (nd->walk_flags & WALK_LOCKLESS) {
		if (d_seq_moved(p.dentry, nd->next_seq))
			return (const char *)ERR_PTR(-ECHILD);
	} else if (p.mnt == nd->cur_path.mnt) {
		mntget(p.mnt);
	}
	return pick_link(nd, &p, ino, nd->next_seq, flags);
}

int d_revalidate(dentry *d, unsigned int flags)
{
	if (unlikely(d->entry_flags & DENTRY_REVALIDATE_OP))
		return d->ops->revalidate(d, flags);
	return 1;
}

dentry *lookup_fast(walk_state *nd)
{
	dentry *parent = nd->cur_path.dentry;
	dentry *d;
	int status;
	if (nd->walk_flags & WALK_LOCKLESS) {
		d = __d_lookup_rcu(parent, &nd->last, &nd->next_seq);
		if (unlikely(!d)) {
			if (!try_to_unlazy(nd))
				return (dentry *)ERR_PTR(-ECHILD);
			return nullptr;
		}
		if (unlikely(d_seq_moved(parent, nd->seq)))
			return (dentry *)ERR_PTR(-ECHILD);
		status = d_revalidate(d, nd->walk_flags);
		if (likely(status > 0))
			return d;
		if (!try_to_unlazy_next(nd, d))
			return (dentry *)ERR_PTR(-ECHILD);
		if (status == -ECHILD)
			status = d_revalidate(d, nd->walk_flags);
	} else {
		d = __d_lookup(parent, &nd->last);
		if (unlikely(!d))
			return nullptr;
		status = d_revalidate(d, nd->walk_flags);
	}
	if (unlikely(status <= 0)) {
		if (!status)
			d_invalidate(d);
		dput(d);
		return status ? (dentry *)ERR_PTR(status) : nullptr;
	}
	return d;
}

dentry *__lookup_slow(const hashed_name *name, dentry *dir, unsigned int flags)
{
	inode *ino = dir->inode;
	if (unlikely(ino->attr_flags & S_DEAD))
		return (dentry *)ERR_PTR(-ENOENT);
	waitqueue_head wq;
	init_waitqueue_head(&wq);
	for (;;) {
		dentry *d = d_alloc_parallel(dir, name, &wq);
		if (IS_ERR(d))
			return d;
		if (unlikely(!d_in_lookup(d))) {
			int err = d_revalidate(d, flags);
			if (unlikely(err <= 0)) {
				if (!err) {
					d_invalidate(d);
					dput(d);
					continue;
				}
				dput(d);
				return (dentry *)ERR_PTR(err);
			}
			return d;
		}
		dentry *old = ino->ops->lookup(ino, d, flags);
		if (d_in_lookup(d))
			__d_lookup_unhash_wake(d);
		if (unlikely(old)) {
			dput(d);
			d = old;
		}
		return d;
	}
}

dentry *lookup_slow(const hashed_name *name, dentry *dir, unsigned int flags)
{
	inode *ino = dir->inode;
	down_read(&ino->i_rwsem);
	dentry *res = __lookup_slow(name, dir, flags);
	up_read(&ino->i_rwsem);
	return res;
}

dentry *follow_dotdot_rcu(walk_state *nd)
{
	if (path_equal(&nd->cur_path, &nd->root))
		goto in_root;
	if (unlikely(nd->cur_path.dentry == nd->cur_path.mnt->root)) {
		path p;
		unsigned int seq;
		if (!choose_mountpoint_rcu(real_mount(nd->cur_path.mnt), &nd->root, &p, &seq))
			goto in_root;
		if (unlikely(nd->walk_flags & WALK_NO_XDEV))
			return (dentry *)ERR_PTR(-ECHILD);
		nd->cur_path = p;
		nd->cur_inode = p.dentry->inode;
		nd->seq = seq;
		if (read_mount_seq_retry(nd->mount_seq))
			return (dentry *)ERR_PTR(-ECHILD);
	}
	{
		dentry *old = nd->cur_path.dentry;
		dentry *parent = READ_ONCE(old->parent);
		nd->next_seq = d_seq_sample(parent);
		if (d_seq_moved(old, nd->seq))
			return (dentry *)ERR_PTR(-ECHILD);
		if (unlikely(!path_connected(nd->cur_path.mnt, parent)))
			return (dentry *)ERR_PTR(-ECHILD);
		return parent;
	}
in_root:
	if (read_mount_seq_retry(nd->mount_seq))
		return (dentry *)ERR_PTR(-ECHILD);
	if (unlikely(nd->walk_flags & WALK_BENEATH))
		return (dentry *)ERR_PTR(-ECHILD);
	nd->next_seq = nd->seq;
	return nd->cur_path.dentry;
}

dentry *follow_dotdot(walk_state *nd)
{
	if (path_equal(&nd->cur_path, &nd->root))
		goto in_root;
	if (unlikely(nd->cur_path.dentry == nd->cur_path.mnt->root)) {
		path p;
		if (!choose_mountpoint(real_mount(nd->cur_path.mnt), &nd->root, &p))
			goto in_root;
		path_put_held(&nd->cur_path);
		nd->cur_path = p;
		nd->cur_inode = p.dentry->inode;
		if (unlikely(nd->walk_flags & WALK_NO_XDEV))
			return (dentry *)ERR_PTR(-EXDEV);
	}
	{
		dentry *parent = dget_parent(nd->cur_path.dentry);
		if (unlikely(!path_connected(nd->cur_path.mnt, parent))) {
			dput(parent);
			return (dentry *)ERR_PTR(-ENOENT);
		}
		return parent;
	}
in_root:
	if (unlikely(nd->walk_flags & WALK_BENEATH))
		return (dentry *)ERR_PTR(-EXDEV);
	return dget(nd->cur_path.dentry);
}

const char *handle_dots(walk_state *nd, int type)
{
	if (type != TAIL_DOTDOT)
		return nullptr;
	if (!nd->root.mnt) {
		int err = set_root(nd);
		if (err)
			return (const char *)ERR_PTR(err);
	}
	dentry *parent = (nd->walk_flags & WALK_LOCKLESS) ? follow_dotdot_rcu(nd) : follow_dotdot(nd);
	if (IS_ERR(parent))
		return (const char *)parent;
	const char *res = step_into(nd, STEP_NO_FOLLOW, parent);
	if (IS_ERR(res))
		return res;
	if (unlikely(nd->walk_flags & WALK_SCOPE_MASK)) {
		smp_rmb();
		if (read_mount_seq_retry(nd->mount_seq) || read_rename_seq() != nd->rename_seq)
			return (const char *)ERR_PTR(-EAGAIN);
	}
	return nullptr;
}

const char *walk_component(walk_state *nd, int flags)
{
	if (unlikely(nd->last_type != TAIL_NORMAL)) {
		if (!(flags & STEP_MORE) && nd->depth)
			put_link(nd);
		return handle_dots(nd, nd->last_type);
	}
	dentry *d = lookup_fast(nd);
	if (IS_ERR(d))
		return (const char *)d;
	if (unlikely(!d)) {
		d = lookup_slow(&nd->last, nd->cur_path.dentry, nd->walk_flags);
		if (IS_ERR(d))
			return (const char *)d;
	}
	if (!(flags & STEP_MORE) && nd->depth)
		put_link(nd);
	return step_into(nd, flags, d);
}

// ---- Component parsing ----------------------------------------------------------

constexpr u32 ONES = 0x01010101u;
constexpr u32 HIGHS = 0x80808080u;
constexpr u32 SLASHES = 0x2f2f2f2fu;

inline u32 zero_bytes(u32 w) { return (w - ONES) & ~w & HIGHS; }

// Length of the component at name: it ends at the first NUL or '/'. Words
// are loaded aligned, so that no load crosses into a page the name does
// not reach.
u32 component_length(const char *name)
{
	uintptr_t addr = (uintptr_t)name;
	unsigned int skew = addr & 3;
	const u32 *w = (const u32 *)(addr - skew);
	u32 v = *w;
	// Bytes before the name read as ones, which end nothing.
	if (skew)
		v |= (1u << (skew * 8)) - 1;
	for (;;) {
		u32 stop = zero_bytes(v) | zero_bytes(v ^ SLASHES);
		if (stop) {
			u32 base = (u32)((uintptr_t)w - addr);
			return base + (__builtin_ctz(stop) >> 3);
		}
		v = *++w;
	}
}

[[nodiscard]] int may_lookup(walk_state *nd)
{
	// stand-in(fs): search permission on the directory comes with the
	// permission checks; every directory is searchable until then.
	(void)nd;
	return 0;
}

int link_path_walk(const char *name, walk_state *nd)
{
	int depth = 0;
	if (IS_ERR(name))
		return PTR_ERR(name);
	nd->last_type = TAIL_ROOT;
	nd->walk_flags |= WALK_IN_PARENTS;
	while (*name == '/')
		name++;
	if (!*name) {
		nd->dir_mode = 0;
		return 0;
	}
	for (;;) {
		int err = may_lookup(nd);
		if (unlikely(err))
			return err;
		dentry *parent = nd->cur_path.dentry;
		u32 len = component_length(name);
		hashed_name key = {full_name_hash(parent, name, len), len, (const unsigned char *)name};
		int type = TAIL_NORMAL;
		if (name[0] == '.') {
			if (len == 2 && name[1] == '.') {
				type = TAIL_DOTDOT;
				nd->walk_bits |= WALK_JUMPED;
			} else if (len == 1) {
				type = TAIL_DOT;
			}
		}
		if (likely(type == TAIL_NORMAL)) {
			nd->walk_bits &= ~WALK_JUMPED;
			if (unlikely(parent->entry_flags & DENTRY_HASH_OP)) {
				err = parent->ops->hash(parent, &key);
				if (err < 0)
					return err;
			}
		}
		nd->last = key;
		nd->last_type = type;
		name += len;
		const char *link;
		if (!*name)
			goto last_one;
		while (*++name == '/')
			;
		if (!*name)
			goto last_one;
		link = walk_component(nd, STEP_MORE);
		goto stepped;
last_one:
		if (!depth) {
			nd->dir_owner = 0;
			nd->dir_mode = nd->cur_inode->i_mode;
			nd->walk_flags &= ~WALK_IN_PARENTS;
			return 0;
		}
		// The last component of a nested link's body: follow it, then go
		// on with the rest of the enclosing text.
		name = nd->link_stack[--depth].body;
		link = walk_component(nd, 0);
stepped:
		if (unlikely(link)) {
			if (IS_ERR(link))
				return PTR_ERR(link);
			nd->link_stack[depth++].body = name;
			name = link;
			continue;
		}
		if (unlikely(!d_can_lookup(nd->cur_path.dentry))) {
			if (nd->walk_flags & WALK_LOCKLESS)
				if (!try_to_unlazy(nd))
					return -ECHILD;
			return -ENOTDIR;
		}
	}
}

const char *path_init(walk_state *nd, unsigned int flags)
{
	const char *s = nd->walk_name;
	if (unlikely((flags & (WALK_CACHED_ONLY | WALK_LOCKLESS)) == WALK_CACHED_ONLY))
		return (const char *)ERR_PTR(-EAGAIN);
	if (!*s)
		flags &= ~WALK_LOCKLESS;
	if (flags & WALK_LOCKLESS)
		rcu_read_lock();
	else
		nd->seq = nd->next_seq = 0;
	nd->walk_flags = flags;
	nd->walk_bits |= WALK_JUMPED;
	nd->mount_seq = read_mount_seq_begin();
	nd->rename_seq = read_rename_seq();
	nd->depth = 0;
	nd->link_stack = nd->embedded_links;
	nd->total_links = nd->outer_walk ? nd->outer_walk->total_links : 0;

	if (nd->walk_bits & WALK_ROOT_GIVEN) {
		dentry *root = nd->root.dentry;
		if (*s && unlikely(!d_can_lookup(root)))
			return (const char *)ERR_PTR(-ENOTDIR);
		nd->cur_path = nd->root;
		nd->cur_inode = root->inode;
		if (flags & WALK_LOCKLESS)
			nd->seq = nd->root_seq = d_seq_sample(root);
		else
			path_get(&nd->cur_path);
		return s;
	}

	nd->root = {};
	if (*s == '/' && !(flags & WALK_IN_ROOT)) {
		int err = nd_jump_root(nd);
		if (unlikely(err))
			return (const char *)ERR_PTR(err);
		return s;
	}

	if (nd->start_fd == AT_FDCWD) {
		fs_struct *fs = current->fs;
		if (flags & WALK_LOCKLESS) {
			path root;
			get_fs_root_and_pwd_rcu(fs, &root, &nd->cur_path);
			nd->seq = d_seq_sample(nd->cur_path.dentry);
		} else {
			get_fs_pwd(fs, &nd->cur_path);
		}
	} else {
		fd_ref f = fdget_raw((unsigned int)nd->start_fd);
		if (fd_empty(f))
			return (const char *)ERR_PTR(-EBADF);
		file *filp = fd_file(f);
		dentry *d = filp->path.dentry;
		if (*s && unlikely(!d_can_lookup(d))) {
			fdput(f);
			return (const char *)ERR_PTR(-ENOTDIR);
		}
		nd->cur_path = filp->path;
		if (flags & WALK_LOCKLESS)
			nd->seq = d_seq_sample(d);
		else
			path_get(&nd->cur_path);
		fdput(f);
	}
	nd->cur_inode = nd->cur_path.dentry->inode;

	if (unlikely(flags & WALK_SCOPE_MASK)) {
		nd->root = nd->cur_path;
		if (flags & WALK_LOCKLESS) {
			nd->root_seq = nd->seq;
		} else {
			path_get(&nd->root);
			nd->walk_bits |= WALK_ROOT_HELD;
		}
	}
	return s;
}

bool is_path_reachable(mount *m, dentry *d, const path *root)
{
	while (&m->handle != root->mnt && mnt_has_parent(m)) {
		d = m->covered_dentry;
		m = m->parent;
	}
	return &m->handle == root->mnt && is_subdir(d, root->dentry);
}

[[nodiscard]] int complete_walk(walk_state *nd)
{
	if (nd->walk_flags & WALK_LOCKLESS) {
		if (!(nd->walk_bits & WALK_ROOT_GIVEN) && !(nd->walk_flags & WALK_SCOPE_MASK))
			nd->root = {};
		nd->walk_flags &= ~WALK_CACHED_ONLY;
		if (!try_to_unlazy(nd))
			return -ECHILD;
	}
	if (unlikely(nd->walk_flags & WALK_SCOPE_MASK)) {
		if (!path_is_under(&nd->cur_path, &nd->root))
			return -EXDEV;
	}
	if (likely(!(nd->walk_bits & WALK_JUMPED)))
		return 0;
	dentry *d = nd->cur_path.dentry;
	if (likely(!(d->entry_flags & DENTRY_WEAK_REVALIDATE_OP)))
		return 0;
	int status = d->ops->weak_revalidate(d, nd->walk_flags);
	if (status > 0)
		return 0;
	return status ? status : -ESTALE;
}

const char *lookup_last(walk_state *nd)
{
	if (nd->last_type == TAIL_NORMAL && nd->last.name[nd->last.len])
		nd->walk_flags |= WALK_FOLLOW_LAST | WALK_WANT_DIR;
	return walk_component(nd, STEP_TRAILING);
}

int path_lookupat(walk_state *nd, unsigned int flags, path *out)
{
	const char *s = path_init(nd, flags);
	int err;
	while (!(err = link_path_walk(s, nd)) && (s = lookup_last(nd)) != nullptr)
		;
	if (!err)
		err = complete_walk(nd);
	if (!err && (nd->walk_flags & WALK_WANT_DIR) && !d_can_lookup(nd->cur_path.dentry))
		err = -ENOTDIR;
	if (!err) {
		*out = nd->cur_path;
		nd->cur_path = {};
	}
	terminate_walk(nd);
	return err;
}

void retire_walk(walk_state *nd)
{
	if (nd->link_stack != nd->embedded_links)
		kfree(nd->link_stack);
	nd->link_stack = nd->embedded_links;
}

} // namespace

int filename_lookup(int dfd, const char *name, unsigned int flags, path *out, const path *root)
{
	if (!*name && !(flags & WALK_ALLOW_EMPTY))
		return -ENOENT;
	walk_state nd = {};
	nd.walk_name = name;
	nd.start_fd = dfd;
	nd.link_stack = nd.embedded_links;
	if (root) {
		nd.root = *root;
		nd.walk_bits = WALK_ROOT_GIVEN;
	}
	bool nested = innermost_owner == current;
	nd.outer_walk = nested ? innermost_walk : nullptr;
	walk_state *saved = innermost_walk;
	task_struct *saved_owner = innermost_owner;
	innermost_walk = &nd;
	innermost_owner = current;

	int err = path_lookupat(&nd, flags | WALK_LOCKLESS, out);
	if (unlikely(err == -ECHILD)) {
		if constexpr (test_hooks)
			namei_ref_walks++;
		retire_walk(&nd);
		err = path_lookupat(&nd, flags, out);
	}
	if (unlikely(err == -ESTALE)) {
		retire_walk(&nd);
		err = path_lookupat(&nd, flags | WALK_REVALIDATE_ALL, out);
	}
	retire_walk(&nd);
	if (nd.outer_walk)
		nd.outer_walk->total_links = nd.total_links;
	innermost_walk = saved;
	innermost_owner = saved_owner;
	return err;
}

int kern_path(const char *name, unsigned int flags, path *out)
{
	return filename_lookup(AT_FDCWD, name, flags, out, nullptr);
}

int vfs_path_lookup(dentry *d, mount_handle *mnt, const char *name, unsigned int flags, path *out)
{
	path root = {mnt, d};
	return filename_lookup(AT_FDCWD, name, flags, out, &root);
}

int nd_jump_link(const path *p)
{
	walk_state *nd = innermost_owner == current ? innermost_walk : nullptr;
	int err = -ELOOP;
	path copy = *p;
	if (!nd)
		goto bad;
	if (unlikely(nd->walk_flags & WALK_NO_MAGIC_LINKS))
		goto bad;
	err = -EXDEV;
	if (unlikely(nd->walk_flags & WALK_NO_XDEV) && nd->cur_path.mnt != p->mnt)
		goto bad;
	if (unlikely(nd->walk_flags & WALK_SCOPE_MASK))
		goto bad;
	path_put_held(&nd->cur_path);
	nd->cur_path = *p;
	nd->cur_inode = p->dentry->inode;
	nd->walk_bits |= WALK_JUMPED;
	return 0;
bad:
	path_put_held(&copy);
	return err;
}

bool path_is_under(const path *p, const path *root)
{
	read_seqlock_excl();
	bool res = is_path_reachable(real_mount(p->mnt), p->dentry, root);
	read_sequnlock_excl();
	return res;
}
