// Path walk. A walk starts lockless: it reads the dentry cache and the
// mount hash under RCU, takes no references and validates every step with
// the entries' sequence counters. When it cannot go on it takes references
// on what it holds and goes on counted, or gives up with -ECHILD so that
// the entry point starts again in counted mode.
#include "internal.h"
#include "mount.h"
#include <omvek/init.h>
#include <omvek/namei.h>
#include <omvek/fcntl.h>
#include <omvek/sysctl.h>
#include <omvek/bug.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/file.h>
#include <omvek/fsnotify.h>
#include <omvek/fs_struct.h>
#include <omvek/mount.h>
#include <omvek/printk.h>
#include <omvek/rwsem.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/test_hooks.h>
#include <omvek/wait.h>
#include <omvek/string.h>
#include <omvek/syscalls.h>
#include <asm/ptrace.h>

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
// yet; a small table beside it maps each walking task to its innermost
// walk. Walks on other processors never see each other's entries.
constexpr int WALK_SLOTS = 64;
struct walk_slot {
	task_struct *task;
	walk_state *nd;
};
walk_slot walk_slots[WALK_SLOTS];
DEFINE_SPINLOCK(walk_slots_lock);

// The current task's innermost walk, or null.
walk_state *current_walk()
{
	task_struct *me = current;
	spin_lock_guard g(&walk_slots_lock);
	for (walk_slot &s : walk_slots)
		if (s.task == me)
			return s.nd;
	return nullptr;
}

// Makes nd the current task's innermost walk; the previous one, or null.
walk_state *push_walk(walk_state *nd)
{
	task_struct *me = current;
	walk_slot *free_slot = nullptr;
	spin_lock_guard g(&walk_slots_lock);
	for (walk_slot &s : walk_slots) {
		if (s.task == me) {
			walk_state *outer = s.nd;
			s.nd = nd;
			return outer;
		}
		if (!s.task && !free_slot)
			free_slot = &s;
	}
	// A full table only loses the sharing of the link count with an
	// enclosing walk, which then does not exist.
	if (free_slot)
		*free_slot = {me, nd};
	return nullptr;
}

void pop_walk(walk_state *nd, walk_state *outer)
{
	task_struct *me = current;
	spin_lock_guard g(&walk_slots_lock);
	for (walk_slot &s : walk_slots) {
		if (s.task == me && s.nd == nd) {
			if (outer)
				s.nd = outer;
			else
				s = {};
			return;
		}
	}
}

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

// The protected-symlink rule for a trailing link: in a sticky
// world-writable directory only links owned by the follower or by the
// directory's owner are followed.
[[nodiscard]] int may_follow_link(walk_state *nd, const inode *ino)
{
	if (!sysctl_protected_symlinks)
		return 0;
	if (ino->owner_uid == fs_caller_uid())
		return 0;
	if ((nd->dir_mode & (S_ISVTX | 0002)) != (S_ISVTX | 0002))
		return 0;
	if (nd->dir_owner != INVALID_ID && nd->dir_owner == ino->owner_uid)
		return 0;
	if (nd->walk_flags & WALK_LOCKLESS)
		return -ECHILD;
	return -EACCES;
}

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

	if (flags & STEP_TRAILING) {
		err = may_follow_link(nd, ino);
		if (unlikely(err))
			return (const char *)ERR_PTR(err);
	}
	// stand-in(fs): the link's access-time update comes with timestamps.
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
	mnt_idmap *idmap = nd->cur_path.mnt->idmap;
	if (nd->walk_flags & WALK_LOCKLESS) {
		int err = inode_permission(idmap, nd->cur_inode, PERM_EXEC | PERM_NOT_BLOCK);
		if (likely(err != -ECHILD))
			return err;
		if (!try_to_unlazy(nd))
			return -ECHILD;
	}
	return inode_permission(idmap, nd->cur_inode, PERM_EXEC);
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
			nd->dir_owner = nd->cur_inode->owner_uid;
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

// ---- Walk entry points --------------------------------------------------------------

namespace {

// Chains nd to the task's enclosing walk so that nested walks share the
// link count; undone by pop_walk.
struct walk_scope {
	walk_state *nd;

	walk_scope(walk_state *state, int dfd, const char *name, const path *root) : nd(state)
	{
		nd->walk_name = name;
		nd->start_fd = dfd;
		nd->link_stack = nd->embedded_links;
		if (root) {
			nd->root = *root;
			nd->walk_bits = WALK_ROOT_GIVEN;
		}
		nd->outer_walk = push_walk(nd);
	}
	~walk_scope()
	{
		retire_walk(nd);
		if (nd->outer_walk)
			nd->outer_walk->total_links = nd->total_links;
		pop_walk(nd, nd->outer_walk);
	}
};

int path_parentat(walk_state *nd, unsigned int flags, path *parent)
{
	const char *s = path_init(nd, flags);
	int err = link_path_walk(s, nd);
	if (!err)
		err = complete_walk(nd);
	if (!err) {
		*parent = nd->cur_path;
		nd->cur_path = {};
	}
	terminate_walk(nd);
	return err;
}

} // namespace

int filename_lookup(int dfd, path_name *name, unsigned int flags, path *out, const path *root)
{
	if (IS_ERR(name))
		return PTR_ERR(name);
	if (!*name->text && !(flags & WALK_ALLOW_EMPTY))
		return -ENOENT;
	walk_state nd = {};
	walk_scope scope(&nd, dfd, name->text, root);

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
	return err;
}

int filename_parentat(int dfd, path_name *name, unsigned int flags, path *parent,
		      hashed_name *last, int *type, const path *root)
{
	if (IS_ERR(name))
		return PTR_ERR(name);
	walk_state nd = {};
	walk_scope scope(&nd, dfd, name->text, root);
	int err = path_parentat(&nd, flags | WALK_LOCKLESS, parent);
	if (unlikely(err == -ECHILD)) {
		retire_walk(&nd);
		err = path_parentat(&nd, flags, parent);
	}
	if (unlikely(err == -ESTALE)) {
		retire_walk(&nd);
		err = path_parentat(&nd, flags | WALK_REVALIDATE_ALL, parent);
	}
	if (likely(!err)) {
		*last = nd.last;
		*type = nd.last_type;
	}
	return err;
}

int kern_path(const char *name, unsigned int flags, path *out)
{
	path_name *n = getname_kernel(name);
	int err = filename_lookup(AT_FDCWD, n, flags, out, nullptr);
	putname(n);
	return err;
}

int vfs_path_lookup(dentry *d, mount_handle *mnt, const char *name, unsigned int flags, path *out)
{
	path root = {mnt, d};
	path_name *n = getname_kernel(name);
	int err = filename_lookup(AT_FDCWD, n, flags, out, &root);
	putname(n);
	return err;
}

int user_path_at_empty(int dfd, const char __user *name, unsigned int flags, path *out, int *empty)
{
	path_name *n = getname_flags(name, flags, empty);
	int err = filename_lookup(dfd, n, flags, out, nullptr);
	putname(n);
	return err;
}

int nd_jump_link(const path *p)
{
	walk_state *nd = current_walk();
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

// ---- Path names ---------------------------------------------------------------------

// Made by vfs_caches_init.
kmem_cache *names_cachep;

namespace {

// The header of a long name: the four words before the inline text.
constexpr size_t LONG_NAME_HEADER = offsetof(path_name, inline_text) + 1;

} // namespace

path_name *getname_flags(const char __user *name, unsigned int flags, int *empty)
{
	path_name *result = (path_name *)kmem_cache_alloc(names_cachep, GFP_KERNEL);
	if (unlikely(!result))
		return (path_name *)ERR_PTR(-ENOMEM);
	char *kname = result->inline_text;
	result->text = kname;
	long len = strncpy_from_user(kname, name, PATH_NAME_INLINE_MAX);
	if (unlikely(len < 0)) {
		kmem_cache_free(names_cachep, result);
		return (path_name *)ERR_PTR(len);
	}
	if (unlikely(len == (long)PATH_NAME_INLINE_MAX)) {
		// Too long for the inline text: the whole object becomes text and
		// the header moves out.
		path_name *head = (path_name *)kzalloc(LONG_NAME_HEADER, GFP_KERNEL);
		if (unlikely(!head)) {
			kmem_cache_free(names_cachep, result);
			return (path_name *)ERR_PTR(-ENOMEM);
		}
		kname = (char *)result;
		head->text = kname;
		len = strncpy_from_user(kname, name, PATH_MAX);
		if (unlikely(len < 0 || len == PATH_MAX)) {
			kfree(head);
			kmem_cache_free(names_cachep, result);
			return (path_name *)ERR_PTR(len < 0 ? len : -ENAMETOOLONG);
		}
		result = head;
	}
	atomic_set(&result->ref_count, 1);
	result->reserved = nullptr;
	if (unlikely(!len)) {
		if (empty)
			*empty = 1;
		if (!(flags & WALK_ALLOW_EMPTY)) {
			putname(result);
			return (path_name *)ERR_PTR(-ENOENT);
		}
	}
	result->user_ptr = name;
	return result;
}

path_name *getname(const char __user *name) { return getname_flags(name, 0, nullptr); }

path_name *getname_uflags(const char __user *name, int at_flags)
{
	return getname_flags(name, (at_flags & AT_EMPTY_OK) ? WALK_ALLOW_EMPTY : 0, nullptr);
}

path_name *getname_kernel(const char *name)
{
	size_t len = strlen(name) + 1;
	path_name *result = (path_name *)kmem_cache_alloc(names_cachep, GFP_KERNEL);
	if (unlikely(!result))
		return (path_name *)ERR_PTR(-ENOMEM);
	if (likely(len <= PATH_NAME_INLINE_MAX)) {
		result->text = result->inline_text;
	} else if (len <= PATH_MAX) {
		path_name *head = (path_name *)kzalloc(LONG_NAME_HEADER, GFP_KERNEL);
		if (unlikely(!head)) {
			kmem_cache_free(names_cachep, result);
			return (path_name *)ERR_PTR(-ENOMEM);
		}
		head->text = (char *)result;
		result = head;
	} else {
		kmem_cache_free(names_cachep, result);
		return (path_name *)ERR_PTR(-ENAMETOOLONG);
	}
	memcpy((char *)result->text, name, len);
	result->user_ptr = nullptr;
	result->reserved = nullptr;
	atomic_set(&result->ref_count, 1);
	return result;
}

void putname(path_name *name)
{
	if (IS_ERR_OR_NULL(name))
		return;
	if (WARN_ON_ONCE(atomic_read(&name->ref_count) <= 0))
		return;
	if (!atomic_dec_and_test(&name->ref_count))
		return;
	if (name->text != name->inline_text) {
		kmem_cache_free(names_cachep, (void *)name->text);
		kfree(name);
	} else {
		kmem_cache_free(names_cachep, name);
	}
}

// ---- Single names under a known directory --------------------------------------------

namespace {

[[nodiscard]] int lookup_one_common(const char *name, dentry *base, int len, hashed_name *key)
{
	if (!len || len < 0)
		return -EACCES;
	if (name[0] == '.' && (len == 1 || (len == 2 && name[1] == '.')))
		return -EACCES;
	for (int i = 0; i < len; i++)
		if (name[i] == '/' || !name[i])
			return -EACCES;
	*key = {full_name_hash(base, name, (unsigned int)len), (u32)len,
		(const unsigned char *)name};
	if (base->entry_flags & DENTRY_HASH_OP) {
		int err = base->ops->hash(base, key);
		if (err < 0)
			return err;
	}
	return inode_permission(nullptr, base->inode, PERM_EXEC);
}

dentry *lookup_dcache(const hashed_name *key, dentry *dir, unsigned int flags)
{
	dentry *d = d_lookup(dir, key);
	if (d) {
		int err = d_revalidate(d, flags);
		if (unlikely(err <= 0)) {
			if (!err)
				d_invalidate(d);
			dput(d);
			return err ? (dentry *)ERR_PTR(err) : nullptr;
		}
	}
	return d;
}

bool rwsem_held(rw_semaphore *sem) { return rwsem_is_locked(sem); }

} // namespace

dentry *lookup_one_qstr_excl(const hashed_name *key, dentry *base, unsigned int flags)
{
	dentry *d = lookup_dcache(key, base, flags);
	if (d)
		return d;
	inode *dir = base->inode;
	if (unlikely(dir->attr_flags & S_DEAD))
		return (dentry *)ERR_PTR(-ENOENT);
	d = d_alloc(base, key);
	if (unlikely(!d))
		return (dentry *)ERR_PTR(-ENOMEM);
	dentry *old = dir->ops->lookup(dir, d, flags);
	if (unlikely(old)) {
		dput(d);
		d = old;
	}
	return d;
}

dentry *lookup_one_len(const char *name, dentry *base, int len)
{
	WARN_ON_ONCE(!rwsem_held(&base->inode->i_rwsem));
	hashed_name key;
	int err = lookup_one_common(name, base, len, &key);
	if (err)
		return (dentry *)ERR_PTR(err);
	dentry *d = lookup_dcache(&key, base, 0);
	return d ? d : __lookup_slow(&key, base, 0);
}

dentry *try_lookup_one_len(const char *name, dentry *base, int len)
{
	WARN_ON_ONCE(!rwsem_held(&base->inode->i_rwsem));
	hashed_name key;
	int err = lookup_one_common(name, base, len, &key);
	if (err)
		return (dentry *)ERR_PTR(err);
	return lookup_dcache(&key, base, 0);
}

dentry *lookup_one_len_unlocked(const char *name, dentry *base, int len)
{
	hashed_name key;
	int err = lookup_one_common(name, base, len, &key);
	if (err)
		return (dentry *)ERR_PTR(err);
	dentry *d = lookup_dcache(&key, base, 0);
	return d ? d : lookup_slow(&key, base, 0);
}

dentry *lookup_positive_unlocked(const char *name, dentry *base, int len)
{
	dentry *d = lookup_one_len_unlocked(name, base, len);
	if (!IS_ERR(d) && d_really_is_negative(d)) {
		dput(d);
		return (dentry *)ERR_PTR(-ENOENT);
	}
	return d;
}

dentry *kern_path_locked(const char *name, path *parent)
{
	path_name *n = getname_kernel(name);
	hashed_name last;
	int type;
	int err = filename_parentat(AT_FDCWD, n, 0, parent, &last, &type, nullptr);
	dentry *d;
	if (err) {
		d = (dentry *)ERR_PTR(err);
	} else if (unlikely(type != TAIL_NORMAL)) {
		path_put(parent);
		d = (dentry *)ERR_PTR(-EINVAL);
	} else {
		inode_lock(parent->dentry->inode);
		d = lookup_one_qstr_excl(&last, parent->dentry, 0);
		if (IS_ERR(d)) {
			inode_unlock(parent->dentry->inode);
			path_put(parent);
		}
	}
	putname(n);
	return d;
}

const char *vfs_get_link(dentry *d, delayed_call *done)
{
	inode *ino = d->inode;
	if (unlikely(!d_is_symlink(d)))
		return (const char *)ERR_PTR(-EINVAL);
	const char *res = (const char *)READ_ONCE(ino->special);
	if (!res && ino->ops && ino->ops->get_link)
		res = ino->ops->get_link(d, ino, done);
	return res ? res : (const char *)ERR_PTR(-EINVAL);
}

int follow_up(path *p)
{
	mount *m = real_mount(p->mnt);
	read_seqlock_excl();
	mount *parent = m->parent;
	if (parent == m) {
		read_sequnlock_excl();
		return 0;
	}
	mntget(&parent->handle);
	dentry *mountpoint = dget(m->covered_dentry);
	read_sequnlock_excl();
	dput(p->dentry);
	p->dentry = mountpoint;
	mntput(p->mnt);
	p->mnt = &parent->handle;
	return 1;
}

int follow_down_one(path *p)
{
	mount_handle *mounted = lookup_mnt(p);
	if (!mounted)
		return 0;
	path_put(p);
	p->mnt = mounted;
	p->dentry = dget(mounted->root);
	return 1;
}

// ---- Permission checks -----------------------------------------------------------------

// Administrator settings, all off until set.
int sysctl_protected_symlinks;
int sysctl_protected_hardlinks;
int sysctl_protected_fifos;
int sysctl_protected_regular;

namespace {

const sysctl_entry namei_sysctls[] = {
	{.name = "protected_symlinks", .data = &sysctl_protected_symlinks, .max_length = sizeof(int),
	 .mode = 0644, .handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
	{.name = "protected_hardlinks", .data = &sysctl_protected_hardlinks, .max_length = sizeof(int),
	 .mode = 0644, .handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
	{.name = "protected_fifos", .data = &sysctl_protected_fifos, .max_length = sizeof(int),
	 .mode = 0644, .handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_TWO},
	{.name = "protected_regular", .data = &sysctl_protected_regular, .max_length = sizeof(int),
	 .mode = 0644, .handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_TWO},
};

int __init init_fs_namei_sysctls(void)
{
	register_sysctl_init("fs", namei_sysctls);
	return 0;
}

// stand-in(fs): mount id mappings; every mount shows owners as stored, and
// an id is unmapped only when it is the invalid id.
inline bool id_mapped(u32 id) { return id != INVALID_ID; }
inline bool inode_ids_mapped(const inode *ino)
{
	return id_mapped(ino->owner_uid) && id_mapped(ino->owner_gid);
}

// The mode-bit part of generic_permission.
int acl_permission_check(const inode *ino, int mask)
{
	unsigned int mode = ino->i_mode;
	if (likely(ino->owner_uid == fs_caller_uid())) {
		mask &= 7;
		mode >>= 6;
		return (mask & ~mode) ? -EACCES : 0;
	}
	// stand-in(fs): POSIX access ACLs come with their Part; no super block
	// has them yet, so the group and other bits decide.
	mask &= 7;
	if (mask & (mode ^ (mode >> 3))) {
		if (fs_caller_in_group(ino->owner_gid))
			mode >>= 3;
	}
	return (mask & ~mode) ? -EACCES : 0;
}

} // namespace
fs_initcall(init_fs_namei_sysctls);

bool inode_owner_or_capable(mnt_idmap *idmap, const inode *ino)
{
	if (ino->owner_uid == fs_caller_uid())
		return true;
	return capable_wrt_inode_uidgid(idmap, ino, CAP_FOWNER);
}

int generic_permission(mnt_idmap *idmap, inode *ino, int mask)
{
	int ret = acl_permission_check(ino, mask);
	if (ret != -EACCES)
		return ret;
	if (S_ISDIR(ino->i_mode)) {
		if (!(mask & PERM_WRITE) && capable_wrt_inode_uidgid(idmap, ino, CAP_DAC_READ_SEARCH))
			return 0;
		if (capable_wrt_inode_uidgid(idmap, ino, CAP_DAC_OVERRIDE))
			return 0;
		return -EACCES;
	}
	mask &= PERM_READ | PERM_WRITE | PERM_EXEC;
	if (mask == PERM_READ && capable_wrt_inode_uidgid(idmap, ino, CAP_DAC_READ_SEARCH))
		return 0;
	if (!(mask & PERM_EXEC) || (ino->i_mode & 0111))
		if (capable_wrt_inode_uidgid(idmap, ino, CAP_DAC_OVERRIDE))
			return 0;
	return -EACCES;
}

int inode_permission(mnt_idmap *idmap, inode *ino, int mask)
{
	if (unlikely(mask & PERM_WRITE)) {
		umode_t mode = ino->i_mode;
		if (sb_rdonly(ino->sb) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
			return -EROFS;
		if (unlikely(ino->attr_flags & S_IMMUTABLE))
			return -EPERM;
		if (unlikely(!inode_ids_mapped(ino)))
			return -EACCES;
	}
	int ret;
	if (likely(ino->op_flags & IOP_FASTPERM) || !ino->ops || !ino->ops->permission) {
		if (unlikely(!(ino->op_flags & IOP_FASTPERM))) {
			spin_lock_guard g(&ino->state_lock);
			ino->op_flags |= IOP_FASTPERM;
		}
		ret = generic_permission(idmap, ino, mask);
	} else {
		ret = ino->ops->permission(idmap, ino, mask);
	}
	if (ret)
		return ret;
	// stand-in(security): the device control-group policy; every device is
	// allowed until it exists.
	return 0;
}

int __check_sticky(mnt_idmap *idmap, inode *dir, inode *ino)
{
	kuid_t fsuid = fs_caller_uid();
	if (ino->owner_uid == fsuid || dir->owner_uid == fsuid)
		return 0;
	return !capable_wrt_inode_uidgid(idmap, ino, CAP_FOWNER);
}

bool may_open_dev(const path *p)
{
	return !(p->mnt->flags & MOUNT_NODEV) && !(p->mnt->sb->s_iflags & SB_I_NODEV);
}

int may_open(mnt_idmap *idmap, const path *p, int acc_mode, unsigned int flag)
{
	dentry *d = p->dentry;
	inode *ino = d->inode;
	if (!ino)
		return -ENOENT;
	switch (ino->i_mode & S_IFMT) {
	case S_IFLNK:
		return -ELOOP;
	case S_IFDIR:
		if (acc_mode & PERM_WRITE)
			return -EISDIR;
		if (acc_mode & PERM_EXEC)
			return -EACCES;
		break;
	case S_IFBLK:
	case S_IFCHR:
		if (!may_open_dev(p))
			return -EACCES;
		[[fallthrough]];
	case S_IFIFO:
	case S_IFSOCK:
		if (acc_mode & PERM_EXEC)
			return -EACCES;
		flag &= ~O_TRUNC;
		break;
	case S_IFREG:
		if ((acc_mode & PERM_EXEC) &&
		    ((p->mnt->flags & MOUNT_NOEXEC) || (p->mnt->sb->s_mount_flags & SB_NOEXEC)))
			return -EACCES;
		break;
	default:
		break;
	}
	int err = inode_permission(idmap, ino, PERM_OPEN | acc_mode);
	if (err)
		return err;
	if (ino->attr_flags & S_APPEND) {
		if ((flag & O_ACCMODE) != O_RDONLY && !(flag & O_APPEND))
			return -EPERM;
		if (flag & O_TRUNC)
			return -EPERM;
	}
	if ((flag & OPEN_NO_ATIME) && !inode_owner_or_capable(idmap, ino))
		return -EPERM;
	return 0;
}

int may_linkat(mnt_idmap *idmap, const path *link)
{
	inode *ino = link->dentry->inode;
	if (!inode_ids_mapped(ino))
		return -EOVERFLOW;
	if (!sysctl_protected_hardlinks)
		return 0;
	umode_t mode = ino->i_mode;
	bool safe = S_ISREG(mode) && !(mode & S_ISUID) &&
		    (mode & (S_ISGID | 0010)) != (S_ISGID | 0010) &&
		    !inode_permission(idmap, ino, PERM_READ | PERM_WRITE);
	if (safe || inode_owner_or_capable(idmap, ino))
		return 0;
	return -EPERM;
}

int may_delete(mnt_idmap *idmap, inode *dir, dentry *victim, bool isdir)
{
	inode *ino = victim->inode;
	if (d_really_is_negative(victim))
		return -ENOENT;
	BUG_ON(victim->parent->inode != dir);
	if (!inode_ids_mapped(ino))
		return -EOVERFLOW;
	int err = inode_permission(idmap, dir, PERM_WRITE | PERM_EXEC);
	if (err)
		return err;
	if (dir->attr_flags & S_APPEND)
		return -EPERM;
	if (check_sticky(idmap, dir, ino) ||
	    (ino->attr_flags & (S_APPEND | S_IMMUTABLE | S_SWAPFILE)))
		return -EPERM;
	if (isdir) {
		if (!d_can_lookup(victim) && d_entry_type(victim) != DENTRY_AUTODIR_TYPE)
			return -ENOTDIR;
		if (IS_ROOT(victim))
			return -EBUSY;
	} else if (S_ISDIR(ino->i_mode)) {
		return -EISDIR;
	}
	if (dir->attr_flags & S_DEAD)
		return -ENOENT;
	if (victim->entry_flags & DENTRY_DELETE_PENDING)
		return -EBUSY;
	return 0;
}

int create_check(mnt_idmap *idmap, inode *dir, dentry *child)
{
	if (child->inode)
		return -EEXIST;
	if (dir->attr_flags & S_DEAD)
		return -ENOENT;
	if (!id_mapped(fs_caller_uid()) || !id_mapped(fs_caller_gid()))
		return -EOVERFLOW;
	return inode_permission(idmap, dir, PERM_WRITE | PERM_EXEC);
}

namespace {

// The protected FIFO and regular-file rule for an existing object met by
// an O_CREAT open, with the directory's mode and owner recorded by the walk.
[[nodiscard]] int may_create_in_sticky(umode_t dir_mode, kuid_t dir_owner, const inode *ino)
{
	bool fifo = S_ISFIFO(ino->i_mode), reg = S_ISREG(ino->i_mode);
	if ((fifo && !sysctl_protected_fifos) || (reg && !sysctl_protected_regular) ||
	    (!fifo && !reg) || !(dir_mode & S_ISVTX))
		return 0;
	if (ino->owner_uid == dir_owner || ino->owner_uid == fs_caller_uid())
		return 0;
	if (dir_mode & 0002)
		return -EACCES;
	if ((dir_mode & 0020) &&
	    ((fifo && sysctl_protected_fifos >= 2) || (reg && sysctl_protected_regular >= 2)))
		return -EACCES;
	return 0;
}

} // namespace

// ---- Opening and creating by path ---------------------------------------------------

namespace {

// POSIX ACLs in use on a super block.
constexpr unsigned long SB_POSIXACL = 0x10000;
// A file system's open asks for the lookup to be redone.
constexpr int OPEN_STALE = 518;
// Stored in an atomic open's file before the slot runs.
dentry *const PATH_NOT_SET = (dentry *)-1l;

// Set-gid is not inherited onto a group-executable file whose group the
// creator is not in, unless the creator may keep set-id bits.
umode_t mode_strip_sgid(const inode *dir, umode_t mode)
{
	if ((mode & (S_ISGID | 0010)) != (S_ISGID | 0010) || S_ISDIR(mode) ||
	    !(dir->i_mode & S_ISGID))
		return mode;
	if (fs_caller_in_group(dir->owner_gid) || capable_wrt_inode_uidgid(nullptr, dir, CAP_FSETID))
		return mode;
	return mode & ~S_ISGID;
}

[[nodiscard]] int may_o_create(mnt_idmap *idmap, const path *dir, dentry *d)
{
	if (!id_mapped(fs_caller_uid()) || !id_mapped(fs_caller_gid()))
		return -EOVERFLOW;
	return inode_permission(idmap, dir->dentry->inode, PERM_WRITE | PERM_EXEC);
}

// An atomic open by the directory's file system. Returns the entry to go
// on with (counted) or an error.
dentry *atomic_open(walk_state *nd, dentry *d, file *f, unsigned int open_flag, umode_t mode)
{
	inode *dir = nd->cur_path.dentry->inode;
	if (nd->walk_flags & WALK_WANT_DIR)
		open_flag |= O_DIRECTORY;
	f->path = {nd->cur_path.mnt, PATH_NOT_SET};
	int err = dir->ops->atomic_open(dir, d, f, (open_flag & O_ACCMODE) == 3 ? (open_flag & ~1u) :
						   open_flag, mode);
	if (d_in_lookup(d))
		__d_lookup_unhash_wake(d);
	if (!err) {
		if (f->mode_bits & FILE_MODE_OPENED) {
			if (unlikely(d != f->path.dentry)) {
				dput(d);
				d = dget(f->path.dentry);
			}
		} else if (WARN_ON(f->path.dentry == PATH_NOT_SET)) {
			err = -EIO;
		} else {
			if (f->path.dentry) {
				dput(d);
				d = f->path.dentry;
			}
			if (unlikely(d_really_is_negative(d)))
				err = -ENOENT;
		}
	}
	if (err) {
		dput(d);
		return (dentry *)ERR_PTR(err);
	}
	return d;
}

// Looks up, creates or atomically opens the last component with the
// directory's i_rwsem held.
dentry *lookup_open(walk_state *nd, file *f, const open_intent *op, bool got_write)
{
	mnt_idmap *idmap = nd->cur_path.mnt->idmap;
	dentry *dir = nd->cur_path.dentry;
	inode *dir_inode = dir->inode;
	unsigned int open_flag = op->intent_flags;
	umode_t mode = op->intent_mode;
	int create_error = 0;
	int err;

	if (unlikely(dir_inode->attr_flags & S_DEAD))
		return (dentry *)ERR_PTR(-ENOENT);
	f->mode_bits &= ~FILE_MODE_CREATED;
	waitqueue_head wq;
	init_waitqueue_head(&wq);
	dentry *d = d_lookup(dir, &nd->last);
	for (;;) {
		if (!d) {
			d = d_alloc_parallel(dir, &nd->last, &wq);
			if (IS_ERR(d))
				return d;
		}
		if (d_in_lookup(d))
			break;
		err = d_revalidate(d, nd->walk_flags);
		if (likely(err > 0))
			break;
		if (err) {
			dput(d);
			return (dentry *)ERR_PTR(err);
		}
		d_invalidate(d);
		dput(d);
		d = nullptr;
	}
	if (d->inode)
		return d;

	if (!got_write)
		open_flag &= ~O_TRUNC;
	if (open_flag & O_CREAT) {
		if (open_flag & O_EXCL)
			open_flag &= ~O_TRUNC;
		mode = vfs_prepare_mode(dir_inode, mode, mode, mode);
		create_error = got_write ? may_o_create(idmap, &nd->cur_path, d) : -EROFS;
		if (create_error)
			open_flag &= ~O_CREAT;
	}
	if (dir_inode->ops->atomic_open) {
		d = atomic_open(nd, d, f, open_flag, mode);
		if (unlikely(create_error) && d == ERR_PTR(-ENOENT))
			d = (dentry *)ERR_PTR(create_error);
		return d;
	}
	if (d_in_lookup(d)) {
		dentry *res = dir_inode->ops->lookup(dir_inode, d, nd->walk_flags);
		if (d_in_lookup(d))
			__d_lookup_unhash_wake(d);
		if (IS_ERR(res)) {
			err = PTR_ERR(res);
			goto out_dput;
		}
		if (unlikely(res)) {
			dput(d);
			d = res;
		}
	}
	if (!d->inode && (open_flag & O_CREAT)) {
		f->mode_bits |= FILE_MODE_CREATED;
		if (!dir_inode->ops->create) {
			err = -EACCES;
			goto out_dput;
		}
		err = dir_inode->ops->create(idmap, dir_inode, d, mode, open_flag & O_EXCL);
		if (err)
			goto out_dput;
	}
	if (unlikely(create_error) && !d->inode) {
		err = create_error;
		goto out_dput;
	}
	return d;
out_dput:
	dput(d);
	return (dentry *)ERR_PTR(err);
}

const char *open_last_lookups(walk_state *nd, file *f, const open_intent *op)
{
	unsigned int open_flag = op->intent_flags;
	bool got_write = false;
	dentry *d;
	const char *res;

	nd->walk_flags |= op->intent_bits;
	if (nd->last_type != TAIL_NORMAL) {
		if (nd->depth)
			put_link(nd);
		return handle_dots(nd, nd->last_type);
	}
	if (!(open_flag & O_CREAT)) {
		if (nd->last.name[nd->last.len])
			nd->walk_flags |= WALK_FOLLOW_LAST | WALK_WANT_DIR;
		d = lookup_fast(nd);
		if (IS_ERR(d))
			return (const char *)d;
		if (likely(d))
			goto finish_lookup;
		BUG_ON(nd->walk_flags & WALK_LOCKLESS);
	} else {
		if (nd->walk_flags & WALK_LOCKLESS) {
			if (!try_to_unlazy(nd))
				return (const char *)ERR_PTR(-ECHILD);
		}
		if (unlikely(nd->last.name[nd->last.len]))
			return (const char *)ERR_PTR(-EISDIR);
	}

	if (open_flag & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR))
		got_write = !mnt_want_write(nd->cur_path.mnt);
	{
		inode *dir = nd->cur_path.dentry->inode;
		if (open_flag & O_CREAT)
			inode_lock(dir);
		else
			down_read(&dir->i_rwsem);
		d = lookup_open(nd, f, op, got_write);
		if (!IS_ERR(d) && (f->mode_bits & FILE_MODE_CREATED))
			fsnotify_entry_created(dir, d);
		if (open_flag & O_CREAT)
			inode_unlock(dir);
		else
			up_read(&dir->i_rwsem);
	}
	if (got_write)
		mnt_drop_write(nd->cur_path.mnt);
	if (IS_ERR(d))
		return (const char *)d;
	if (f->mode_bits & (FILE_MODE_OPENED | FILE_MODE_CREATED)) {
		dput(nd->cur_path.dentry);
		nd->cur_path.dentry = d;
		nd->cur_inode = d->inode;
		return nullptr;
	}
finish_lookup:
	if (nd->depth)
		put_link(nd);
	res = step_into(nd, STEP_TRAILING, d);
	if (unlikely(res))
		nd->walk_flags &= ~(WALK_FOR_OPEN | WALK_FOR_CREATE | WALK_EXCLUSIVE);
	return res;
}

[[nodiscard]] int handle_truncate(mnt_idmap *idmap, file *filp)
{
	inode *ino = file_inode(filp);
	int err = get_write_access(ino);
	if (err)
		return err;
	err = do_truncate(idmap, filp->path.dentry, 0, CHANGE_MTIME | CHANGE_CTIME | CHANGE_FROM_OPEN,
			  filp);
	put_write_access(ino);
	return err;
}

[[nodiscard]] int do_open(walk_state *nd, file *f, const open_intent *op)
{
	mnt_idmap *idmap = nd->cur_path.mnt->idmap;
	unsigned int open_flag = op->intent_flags;
	int err;

	if (!(f->mode_bits & (FILE_MODE_OPENED | FILE_MODE_CREATED))) {
		err = complete_walk(nd);
		if (err)
			return err;
	}
	dentry *d = nd->cur_path.dentry;
	if (open_flag & O_CREAT) {
		if ((open_flag & O_EXCL) && !(f->mode_bits & FILE_MODE_CREATED))
			return -EEXIST;
		if (d->inode && S_ISDIR(d->inode->i_mode))
			return -EISDIR;
		if (d->inode) {
			err = may_create_in_sticky(nd->dir_mode, nd->dir_owner, d->inode);
			if (err)
				return err;
		}
	}
	if ((nd->walk_flags & WALK_WANT_DIR) && !d_can_lookup(d))
		return -ENOTDIR;

	bool truncate = false;
	int acc_mode = op->intent_access;
	if (f->mode_bits & FILE_MODE_CREATED) {
		open_flag &= ~O_TRUNC;
		acc_mode = 0;
	} else if (d->inode && S_ISREG(d->inode->i_mode) && (open_flag & O_TRUNC)) {
		err = mnt_want_write(nd->cur_path.mnt);
		if (err)
			return err;
		truncate = true;
	}
	err = may_open(idmap, &nd->cur_path, acc_mode, open_flag);
	if (!err && !(f->mode_bits & FILE_MODE_OPENED))
		err = vfs_open(&nd->cur_path, f);
	if (!err && truncate)
		err = handle_truncate(idmap, f);
	if (unlikely(err > 0)) {
		WARN_ON(1);
		err = -EINVAL;
	}
	if (truncate)
		mnt_drop_write(nd->cur_path.mnt);
	return err;
}

[[nodiscard]] int do_tmpfile(walk_state *nd, unsigned int flags, const open_intent *op, file *f)
{
	path p;
	int err = path_lookupat(nd, flags | WALK_WANT_DIR, &p);
	if (unlikely(err))
		return err;
	err = mnt_want_write(p.mnt);
	if (!err) {
		err = vfs_tmpfile(p.mnt->idmap, &p, f, op->intent_mode);
		mnt_drop_write(p.mnt);
	}
	path_put(&p);
	return err;
}

[[nodiscard]] int do_o_path(walk_state *nd, unsigned int flags, file *f)
{
	path p;
	int err = path_lookupat(nd, flags, &p);
	if (!err) {
		err = vfs_open(&p, f);
		path_put(&p);
	}
	return err;
}

file *path_openat(walk_state *nd, const open_intent *op, unsigned int flags)
{
	file *f = alloc_empty_file(op->intent_flags, current_cred());
	if (IS_ERR(f))
		return f;
	int err;
	if (unlikely(f->status_flags & OPEN_TMPFILE_BIT)) {
		err = do_tmpfile(nd, flags, op, f);
	} else if (unlikely(f->status_flags & OPEN_PATH_ONLY)) {
		err = do_o_path(nd, flags, f);
	} else {
		const char *s = path_init(nd, flags);
		while (!(err = link_path_walk(s, nd)) && (s = open_last_lookups(nd, f, op)) != nullptr)
			;
		if (!err)
			err = do_open(nd, f, op);
		terminate_walk(nd);
	}
	if (likely(!err)) {
		if (likely(f->mode_bits & FILE_MODE_OPENED))
			return f;
		WARN_ON(1);
		err = -EINVAL;
	}
	fput(f);
	if (err == -OPEN_STALE)
		err = (flags & WALK_LOCKLESS) ? -ECHILD : -ESTALE;
	return (file *)ERR_PTR(err);
}

file *open_with_retries(walk_state *nd, const open_intent *op)
{
	unsigned int flags = op->intent_walk;
	file *f = path_openat(nd, op, flags | WALK_LOCKLESS);
	if (unlikely(f == ERR_PTR(-ECHILD))) {
		if constexpr (test_hooks)
			namei_ref_walks++;
		retire_walk(nd);
		f = path_openat(nd, op, flags);
	}
	if (unlikely(f == ERR_PTR(-ESTALE))) {
		retire_walk(nd);
		f = path_openat(nd, op, flags | WALK_REVALIDATE_ALL);
	}
	return f;
}

} // namespace

umode_t vfs_prepare_mode(inode *dir, umode_t mode, umode_t mask_perms, umode_t type)
{
	mode = mode_strip_sgid(dir, mode);
	if (!(dir->sb->s_mount_flags & SB_POSIXACL))
		mode &= ~current_umask();
	mode &= mask_perms;
	mode |= type & S_IFMT;
	return mode;
}

file *do_filp_open(int dfd, path_name *name, const open_intent *op)
{
	if (IS_ERR(name))
		return (file *)name;
	walk_state nd = {};
	walk_scope scope(&nd, dfd, name->text, nullptr);
	return open_with_retries(&nd, op);
}

file *do_file_open_root(const path *root, const char *name, const open_intent *op)
{
	if (d_is_symlink(root->dentry) && (op->intent_bits & WALK_FOR_OPEN))
		return (file *)ERR_PTR(-ELOOP);
	path_name *n = getname_kernel(name);
	if (IS_ERR(n))
		return (file *)n;
	file *f;
	{
		walk_state nd = {};
		walk_scope scope(&nd, -1, n->text, root);
		f = open_with_retries(&nd, op);
	}
	putname(n);
	return f;
}

int vfs_tmpfile(mnt_idmap *idmap, const path *parent, file *f, umode_t mode)
{
	inode *dir = parent->dentry->inode;
	// Taken before the open clears the creation flags from the file.
	unsigned int open_flag = f->status_flags;
	if (!id_mapped(fs_caller_uid()) || !id_mapped(fs_caller_gid()))
		return -EOVERFLOW;
	int err = inode_permission(idmap, dir, PERM_WRITE | PERM_EXEC);
	if (err)
		return err;
	if (!dir->ops->tmpfile)
		return -EOPNOTSUPP;
	dentry *child = d_alloc(parent->dentry, &slash_name);
	if (unlikely(!child))
		return -ENOMEM;
	f->path = {parent->mnt, child};
	mode = vfs_prepare_mode(dir, mode, mode, mode);
	err = dir->ops->tmpfile(idmap, dir, f, mode);
	dput(child);
	if (err)
		return err;
	err = may_open(idmap, &f->path, 0, open_flag);
	if (err)
		return err;
	inode *ino = file_inode(f);
	if (!(open_flag & O_EXCL)) {
		spin_lock_guard g(&ino->state_lock);
		ino->state |= I_LINKABLE;
	}
	return 0;
}

int get_write_access(inode *ino)
{
	int c = atomic_read(&ino->write_count);
	do {
		if (c < 0)
			return -ETXTBSY;
	} while (!atomic_try_cmpxchg(&ino->write_count, &c, c + 1));
	return 0;
}

void put_write_access(inode *ino) { atomic_dec(&ino->write_count); }

int deny_write_access(file *f)
{
	inode *ino = file_inode(f);
	int c = atomic_read(&ino->write_count);
	do {
		if (c > 0)
			return -ETXTBSY;
	} while (!atomic_try_cmpxchg(&ino->write_count, &c, c - 1));
	return 0;
}

void allow_write_access(file *f)
{
	if (f)
		atomic_inc(&file_inode(f)->write_count);
}

// ---- Directory-changing operations ------------------------------------------------------

namespace {

inline bool d_is_dir_kind(const dentry *d)
{
	return d_can_lookup(d) || d_entry_type(d) == DENTRY_AUTODIR_TYPE;
}

// A mount sits on d in this namespace.
bool is_local_mountpoint(const dentry *d) { return d->entry_flags & DENTRY_MOUNTED; }

void dont_mount(dentry *d)
{
	spin_lock_guard g(&d->entry_lock);
	d->entry_flags |= DENTRY_NO_MOUNT;
}

} // namespace

int vfs_create(mnt_idmap *idmap, inode *dir, dentry *d, umode_t mode, bool excl)
{
	int err = create_check(idmap, dir, d);
	if (err)
		return err;
	if (!dir->ops->create)
		return -EACCES;
	mode = vfs_prepare_mode(dir, mode, 07777, S_IFREG);
	err = dir->ops->create(idmap, dir, d, mode, excl);
	if (!err)
		fsnotify_entry_created(dir, d);
	return err;
}

int vfs_mkdir(mnt_idmap *idmap, inode *dir, dentry *d, umode_t mode)
{
	int err = create_check(idmap, dir, d);
	if (err)
		return err;
	if (!dir->ops->mkdir)
		return -EPERM;
	mode = vfs_prepare_mode(dir, mode, 01777, 0);
	unsigned int max_links = dir->sb->s_link_max;
	if (max_links && dir->nlink >= max_links)
		return -EMLINK;
	err = dir->ops->mkdir(idmap, dir, d, mode);
	if (!err)
		fsnotify_dir_created(dir, d);
	return err;
}

int vfs_mknod(mnt_idmap *idmap, inode *dir, dentry *d, umode_t mode, u32 dev)
{
	bool whiteout = S_ISCHR(mode) && dev == 0;
	int err = create_check(idmap, dir, d);
	if (err)
		return err;
	if ((S_ISCHR(mode) || S_ISBLK(mode)) && !whiteout && !capable(CAP_MKNOD))
		return -EPERM;
	if (!dir->ops->mknod)
		return -EPERM;
	mode = vfs_prepare_mode(dir, mode, mode, mode);
	// stand-in(security): the device control group allows every device.
	err = dir->ops->mknod(idmap, dir, d, mode, dev);
	if (!err)
		fsnotify_entry_created(dir, d);
	return err;
}

int vfs_symlink(mnt_idmap *idmap, inode *dir, dentry *d, const char *oldname)
{
	int err = create_check(idmap, dir, d);
	if (err)
		return err;
	if (!dir->ops->symlink)
		return -EPERM;
	err = dir->ops->symlink(idmap, dir, d, oldname);
	if (!err)
		fsnotify_entry_created(dir, d);
	return err;
}

int vfs_link(dentry *old, mnt_idmap *idmap, inode *dir, dentry *new_dentry)
{
	inode *ino = old->inode;
	if (!ino)
		return -ENOENT;
	int err = create_check(idmap, dir, new_dentry);
	if (err)
		return err;
	if (dir->sb != ino->sb)
		return -EXDEV;
	if ((ino->attr_flags & (S_APPEND | S_IMMUTABLE)) || !inode_ids_mapped(ino))
		return -EPERM;
	if (!dir->ops->link || S_ISDIR(ino->i_mode))
		return -EPERM;
	inode_lock(ino);
	unsigned int max_links = ino->sb->s_link_max;
	if (ino->nlink == 0 && !(ino->state & I_LINKABLE))
		err = -ENOENT;
	else if (max_links && ino->nlink >= max_links)
		err = -EMLINK;
	else
		err = dir->ops->link(old, dir, new_dentry);
	if (!err && (ino->state & I_LINKABLE)) {
		spin_lock_guard g(&ino->state_lock);
		ino->state &= ~I_LINKABLE;
	}
	inode_unlock(ino);
	if (!err)
		fsnotify_link_added(dir, ino, new_dentry);
	return err;
}

int vfs_unlink(mnt_idmap *idmap, inode *dir, dentry *d)
{
	inode *target = d->inode;
	int err = may_delete(idmap, dir, d, false);
	if (err)
		return err;
	if (!dir->ops->unlink)
		return -EPERM;
	inode_lock(target);
	if (target->attr_flags & S_SWAPFILE)
		err = -EPERM;
	else if (is_local_mountpoint(d))
		err = -EBUSY;
	else {
		err = dir->ops->unlink(dir, d);
		if (!err) {
			dont_mount(d);
			__detach_mounts(d);
		}
	}
	inode_unlock(target);
	if (!err && !(d->entry_flags & DENTRY_DELETE_PENDING)) {
		ihold(target);
		fsnotify_link_count_changed(target);
		d_delete(d);
		fsnotify_entry_removed(dir, target, d);
		iput(target);
	} else if (!err) {
		fsnotify_entry_removed(dir, target, d);
	}
	return err;
}

int vfs_rmdir(mnt_idmap *idmap, inode *dir, dentry *d)
{
	int err = may_delete(idmap, dir, d, true);
	if (err)
		return err;
	if (!dir->ops->rmdir)
		return -EPERM;
	dget(d);
	inode *victim = d->inode;
	inode_lock(victim);
	if (is_local_mountpoint(d))
		err = -EBUSY;
	else {
		err = dir->ops->rmdir(dir, d);
		if (!err) {
			shrink_dcache_parent(d);
			victim->attr_flags |= S_DEAD;
			dont_mount(d);
			__detach_mounts(d);
		}
	}
	inode_unlock(victim);
	dput(d);
	if (!err) {
		fsnotify_entry_removed(dir, victim, d);
		d_delete(d);
	}
	return err;
}

dentry *lock_rename(dentry *p1, dentry *p2)
{
	if (p1 == p2) {
		inode_lock(p1->inode);
		return nullptr;
	}
	mutex_lock(&p1->inode->sb->s_vfs_rename_mutex);
	dentry *p = d_ancestor(p2, p1);
	if (p) {
		inode_lock(p2->inode);
		inode_lock(p1->inode);
		return p;
	}
	p = d_ancestor(p1, p2);
	inode_lock(p1->inode);
	inode_lock(p2->inode);
	return p;
}

void unlock_rename(dentry *p1, dentry *p2)
{
	inode_unlock(p1->inode);
	if (p1 != p2) {
		inode_unlock(p2->inode);
		mutex_unlock(&p1->inode->sb->s_vfs_rename_mutex);
	}
}

int vfs_rename(rename_request *rd)
{
	inode *old_dir = rd->old_dir, *new_dir = rd->new_dir;
	dentry *old_dentry = rd->old_dentry, *new_dentry = rd->new_dentry;
	unsigned int flags = rd->flags;
	inode *source = old_dentry->inode, *target = new_dentry->inode;
	bool is_dir = d_is_dir_kind(old_dentry);
	bool new_is_dir = false;
	int err;

	if (source == target)
		return 0;
	err = may_delete(rd->old_mnt_idmap, old_dir, old_dentry, is_dir);
	if (err)
		return err;
	if (!target) {
		err = create_check(rd->new_mnt_idmap, new_dir, new_dentry);
	} else {
		new_is_dir = d_is_dir_kind(new_dentry);
		if (!(flags & RENAME_EXCHANGE))
			err = may_delete(rd->new_mnt_idmap, new_dir, new_dentry, is_dir);
		else
			err = may_delete(rd->new_mnt_idmap, new_dir, new_dentry, new_is_dir);
	}
	if (err)
		return err;
	if (!old_dir->ops->rename)
		return -EPERM;
	// A directory that changes parent rewrites its "..".
	if (new_dir != old_dir) {
		if (is_dir) {
			err = inode_permission(rd->old_mnt_idmap, source, PERM_WRITE);
			if (err)
				return err;
		}
		if ((flags & RENAME_EXCHANGE) && new_is_dir) {
			err = inode_permission(rd->new_mnt_idmap, target, PERM_WRITE);
			if (err)
				return err;
		}
	}
	name_snapshot old_name;
	take_dentry_name_snapshot(&old_name, old_dentry);
	dget(new_dentry);
	if (!is_dir || new_dir != old_dir)
		inode_lock(source);
	if (target && (!new_is_dir || new_dir != old_dir || !(flags & RENAME_EXCHANGE)) &&
	    target != source)
		inode_lock(target);
	err = -EPERM;
	if ((source->attr_flags & S_SWAPFILE) || (target && (target->attr_flags & S_SWAPFILE)))
		goto out;
	err = -EBUSY;
	if (is_local_mountpoint(old_dentry) || is_local_mountpoint(new_dentry))
		goto out;
	{
		unsigned int max_links = old_dir->sb->s_link_max;
		if (max_links && new_dir != old_dir) {
			err = -EMLINK;
			if (is_dir && !new_is_dir && new_dir->nlink >= max_links)
				goto out;
			if ((flags & RENAME_EXCHANGE) && !is_dir && new_is_dir &&
			    old_dir->nlink >= max_links)
				goto out;
		}
	}
	err = old_dir->ops->rename(rd->new_mnt_idmap, old_dir, old_dentry, new_dir, new_dentry,
				   flags);
	if (err)
		goto out;
	if (!(flags & RENAME_EXCHANGE) && target) {
		if (is_dir) {
			shrink_dcache_parent(new_dentry);
			target->attr_flags |= S_DEAD;
		}
		dont_mount(new_dentry);
		__detach_mounts(new_dentry);
	}
	if (flags & RENAME_EXCHANGE)
		d_exchange(old_dentry, new_dentry);
	else
		d_move(old_dentry, new_dentry);
out:
	if (target && (!new_is_dir || new_dir != old_dir || !(flags & RENAME_EXCHANGE)) &&
	    target != source)
		inode_unlock(target);
	if (!is_dir || new_dir != old_dir)
		inode_unlock(source);
	dput(new_dentry);
	if (!err) {
		fsnotify_entry_moved(old_dir, new_dir, &old_name.name, is_dir,
				     (flags & RENAME_EXCHANGE) ? nullptr : target, old_dentry);
		if (flags & RENAME_EXCHANGE)
			fsnotify_entry_moved(new_dir, old_dir, &old_dentry->name, new_is_dir, nullptr,
					     new_dentry);
	}
	release_dentry_name_snapshot(&old_name);
	return err;
}

// ---- The directory-changing calls by name ------------------------------------------------

namespace {

// A negative entry for name's last component with the parent locked and
// write access to its mount, or an error with nothing held.
dentry *filename_create(int dfd, path_name *name, path *p, unsigned int walk_flags)
{
	hashed_name last;
	int type;
	bool is_dir = walk_flags & WALK_WANT_DIR;
	unsigned int reval = walk_flags & WALK_REVALIDATE_ALL;
	int err = filename_parentat(dfd, name, reval, p, &last, &type, nullptr);
	if (err)
		return (dentry *)ERR_PTR(err);
	if (unlikely(type != TAIL_NORMAL)) {
		path_put(p);
		return (dentry *)ERR_PTR(-EEXIST);
	}
	int err2 = mnt_want_write(p->mnt);
	unsigned int create_flags = WALK_FOR_CREATE | WALK_EXCLUSIVE;
	bool trailing = last.name[last.len] != 0;
	if (trailing && !is_dir)
		create_flags = 0;
	inode_lock(p->dentry->inode);
	dentry *d = lookup_one_qstr_excl(&last, p->dentry, reval | create_flags);
	if (IS_ERR(d))
		goto unlock;
	err = -EEXIST;
	if (d->inode)
		goto fail;
	if (unlikely(!create_flags)) {
		err = -ENOENT;
		goto fail;
	}
	if (unlikely(err2)) {
		err = err2;
		goto fail;
	}
	return d;
fail:
	dput(d);
	d = (dentry *)ERR_PTR(err);
unlock:
	inode_unlock(p->dentry->inode);
	if (!err2)
		mnt_drop_write(p->mnt);
	path_put(p);
	return d;
}

void done_path_create(path *p, dentry *d)
{
	dput(d);
	inode_unlock(p->dentry->inode);
	mnt_drop_write(p->mnt);
	path_put(p);
}

const char __user *uname(unsigned long v) { return (const char __user *)v; }
} // namespace



long do_mknodat(int dfd, path_name *name, umode_t mode, unsigned int dev)
{
	switch (mode & S_IFMT) {
	case 0:
	case S_IFREG:
	case S_IFCHR:
	case S_IFBLK:
	case S_IFIFO:
	case S_IFSOCK:
		break;
	case S_IFDIR:
		return -EPERM;
	default:
		return -EINVAL;
	}
	if (IS_ERR(name))
		return PTR_ERR(name);
	unsigned int walk = 0;
	for (;;) {
		path p;
		dentry *d = filename_create(dfd, name, &p, walk);
		long err;
		if (IS_ERR(d)) {
			err = PTR_ERR(d);
		} else {
			mnt_idmap *idmap = p.mnt->idmap;
			inode *dir = p.dentry->inode;
			u32 kdev = ((dev >> 8) & 0xfff) << 20 | (dev & 0xff) | ((dev >> 12) & 0xfff00);
			switch (mode & S_IFMT) {
			case 0:
			case S_IFREG:
				err = vfs_create(idmap, dir, d, mode, true);
				break;
			case S_IFCHR:
			case S_IFBLK:
				err = vfs_mknod(idmap, dir, d, mode, kdev);
				break;
			default:
				err = vfs_mknod(idmap, dir, d, mode, 0);
				break;
			}
			done_path_create(&p, d);
		}
		if (err == -ESTALE && !(walk & WALK_REVALIDATE_ALL)) {
			walk |= WALK_REVALIDATE_ALL;
			continue;
		}
		return err;
	}
}

long do_mkdirat(int dfd, path_name *name, umode_t mode)
{
	if (IS_ERR(name))
		return PTR_ERR(name);
	unsigned int walk = WALK_WANT_DIR;
	for (;;) {
		path p;
		dentry *d = filename_create(dfd, name, &p, walk);
		long err;
		if (IS_ERR(d)) {
			err = PTR_ERR(d);
		} else {
			err = vfs_mkdir(p.mnt->idmap, p.dentry->inode, d, mode);
			done_path_create(&p, d);
		}
		if (err == -ESTALE && !(walk & WALK_REVALIDATE_ALL)) {
			walk |= WALK_REVALIDATE_ALL;
			continue;
		}
		return err;
	}
}

long do_symlinkat(path_name *from, int newdfd, path_name *to)
{
	if (IS_ERR(from))
		return PTR_ERR(from);
	if (IS_ERR(to))
		return PTR_ERR(to);
	unsigned int walk = 0;
	for (;;) {
		path p;
		dentry *d = filename_create(newdfd, to, &p, walk);
		long err;
		if (IS_ERR(d)) {
			err = PTR_ERR(d);
		} else {
			err = vfs_symlink(p.mnt->idmap, p.dentry->inode, d, from->text);
			done_path_create(&p, d);
		}
		if (err == -ESTALE && !(walk & WALK_REVALIDATE_ALL)) {
			walk |= WALK_REVALIDATE_ALL;
			continue;
		}
		return err;
	}
}

long do_rmdir(int dfd, path_name *name)
{
	if (IS_ERR(name))
		return PTR_ERR(name);
	unsigned int walk = 0;
	for (;;) {
		path p;
		hashed_name last;
		int type;
		long err = filename_parentat(dfd, name, walk, &p, &last, &type, nullptr);
		if (err)
			return err;
		switch (type) {
		case TAIL_DOTDOT:
			err = -ENOTEMPTY;
			break;
		case TAIL_DOT:
			err = -EINVAL;
			break;
		case TAIL_ROOT:
			err = -EBUSY;
			break;
		default:
			err = mnt_want_write(p.mnt);
			if (err)
				break;
			inode_lock(p.dentry->inode);
			{
				dentry *d = lookup_one_qstr_excl(&last, p.dentry, walk);
				if (IS_ERR(d)) {
					err = PTR_ERR(d);
				} else {
					err = d->inode ? vfs_rmdir(p.mnt->idmap, p.dentry->inode, d) : -ENOENT;
					dput(d);
				}
			}
			inode_unlock(p.dentry->inode);
			mnt_drop_write(p.mnt);
			break;
		}
		path_put(&p);
		if (err == -ESTALE && !(walk & WALK_REVALIDATE_ALL)) {
			walk |= WALK_REVALIDATE_ALL;
			continue;
		}
		return err;
	}
}

long do_unlinkat(int dfd, path_name *name)
{
	if (IS_ERR(name))
		return PTR_ERR(name);
	unsigned int walk = 0;
	for (;;) {
		path p;
		hashed_name last;
		int type;
		long err = filename_parentat(dfd, name, walk, &p, &last, &type, nullptr);
		if (err)
			return err;
		inode *victim = nullptr;
		if (type != TAIL_NORMAL) {
			err = -EISDIR;
		} else if (!(err = mnt_want_write(p.mnt))) {
			inode_lock(p.dentry->inode);
			dentry *d = lookup_one_qstr_excl(&last, p.dentry, walk);
			if (IS_ERR(d)) {
				err = PTR_ERR(d);
			} else {
				if (last.name[last.len] || !d->inode)
					err = !d->inode ? -ENOENT
						       : d_is_dir_kind(d) ? -EISDIR : -ENOTDIR;
				else {
					victim = d->inode;
					ihold(victim);
					err = vfs_unlink(p.mnt->idmap, p.dentry->inode, d);
				}
				dput(d);
			}
			inode_unlock(p.dentry->inode);
			// A file's data is never freed under the directory lock.
			if (victim)
				iput(victim);
			mnt_drop_write(p.mnt);
		}
		path_put(&p);
		if (err == -ESTALE && !(walk & WALK_REVALIDATE_ALL)) {
			walk |= WALK_REVALIDATE_ALL;
			continue;
		}
		return err;
	}
}

long do_linkat(int olddfd, path_name *old, int newdfd, path_name *new_name, int flags)
{
	if (flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_OK))
		return -EINVAL;
	if ((flags & AT_EMPTY_OK) && !capable(CAP_DAC_READ_SEARCH))
		return -ENOENT;
	if (IS_ERR(old))
		return PTR_ERR(old);
	if (IS_ERR(new_name))
		return PTR_ERR(new_name);
	unsigned int walk = (flags & AT_SYMLINK_FOLLOW) ? WALK_FOLLOW_LAST : 0;
	if (flags & AT_EMPTY_OK)
		walk |= WALK_ALLOW_EMPTY;
	for (;;) {
		path old_path, new_path;
		long err = filename_lookup(olddfd, old, walk, &old_path, nullptr);
		if (err)
			return err;
		dentry *d = filename_create(newdfd, new_name, &new_path, walk & WALK_REVALIDATE_ALL);
		if (IS_ERR(d)) {
			err = PTR_ERR(d);
		} else {
			err = -EXDEV;
			if (old_path.mnt == new_path.mnt) {
				err = may_linkat(new_path.mnt->idmap, &old_path);
				if (!err)
					err = vfs_link(old_path.dentry, new_path.mnt->idmap,
						       new_path.dentry->inode, d);
			}
			done_path_create(&new_path, d);
		}
		path_put(&old_path);
		if (err == -ESTALE && !(walk & WALK_REVALIDATE_ALL)) {
			walk |= WALK_REVALIDATE_ALL;
			continue;
		}
		return err;
	}
}

long do_renameat2(int olddfd, path_name *from, int newdfd, path_name *to, unsigned int flags)
{
	if ((flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT)) ||
	    ((flags & RENAME_EXCHANGE) && (flags & (RENAME_NOREPLACE | RENAME_WHITEOUT))))
		return -EINVAL;
	if (IS_ERR(from))
		return PTR_ERR(from);
	if (IS_ERR(to))
		return PTR_ERR(to);
	unsigned int lookup_flags = 0;
	unsigned int target_flags = (flags & RENAME_EXCHANGE) ? 0 : WALK_RENAME_TARGET;
	if (flags & RENAME_NOREPLACE)
		target_flags |= WALK_EXCLUSIVE;
	for (;;) {
		path old_path, new_path;
		hashed_name old_last, new_last;
		int old_type, new_type;
		long err = filename_parentat(olddfd, from, lookup_flags, &old_path, &old_last,
					     &old_type, nullptr);
		if (err)
			return err;
		err = filename_parentat(newdfd, to, lookup_flags, &new_path, &new_last, &new_type,
					nullptr);
		if (err) {
			path_put(&old_path);
			return err;
		}
		err = -EXDEV;
		if (old_path.mnt != new_path.mnt)
			goto put;
		err = -EBUSY;
		if (old_type != TAIL_NORMAL)
			goto put;
		if (new_type != TAIL_NORMAL) {
			err = (flags & RENAME_NOREPLACE) ? -EEXIST : -EBUSY;
			goto put;
		}
		err = mnt_want_write(old_path.mnt);
		if (err)
			goto put;
		{
			dentry *trap = lock_rename(new_path.dentry, old_path.dentry);
			dentry *old_d = lookup_one_qstr_excl(&old_last, old_path.dentry, lookup_flags);
			dentry *new_d = nullptr;
			err = PTR_ERR(old_d);
			if (IS_ERR(old_d))
				goto unlock;
			err = -ENOENT;
			if (!old_d->inode)
				goto drop_old;
			new_d = lookup_one_qstr_excl(&new_last, new_path.dentry,
						     lookup_flags | target_flags);
			err = PTR_ERR(new_d);
			if (IS_ERR(new_d))
				goto drop_old;
			err = -EEXIST;
			if ((flags & RENAME_NOREPLACE) && new_d->inode)
				goto drop_new;
			if (flags & RENAME_EXCHANGE) {
				err = -ENOENT;
				if (!new_d->inode)
					goto drop_new;
				err = -ENOTDIR;
				if (!d_is_dir_kind(new_d) && new_last.name[new_last.len])
					goto drop_new;
			}
			err = -ENOTDIR;
			if (!d_is_dir_kind(old_d)) {
				if (old_last.name[old_last.len])
					goto drop_new;
				if (!(flags & RENAME_EXCHANGE) && new_last.name[new_last.len])
					goto drop_new;
			}
			err = -EINVAL;
			if (old_d == trap)
				goto drop_new;
			err = (flags & RENAME_EXCHANGE) ? -EINVAL : -ENOTEMPTY;
			if (new_d == trap)
				goto drop_new;
			{
				rename_request rd = {};
				rd.old_mnt_idmap = old_path.mnt->idmap;
				rd.old_dir = old_path.dentry->inode;
				rd.old_dentry = old_d;
				rd.new_mnt_idmap = new_path.mnt->idmap;
				rd.new_dir = new_path.dentry->inode;
				rd.new_dentry = new_d;
				rd.flags = flags;
				err = vfs_rename(&rd);
			}
drop_new:
			dput(new_d);
drop_old:
			dput(old_d);
unlock:
			unlock_rename(new_path.dentry, old_path.dentry);
		}
		mnt_drop_write(old_path.mnt);
put:
		path_put(&new_path);
		path_put(&old_path);
		if (err == -ESTALE && !(lookup_flags & WALK_REVALIDATE_ALL)) {
			lookup_flags |= WALK_REVALIDATE_ALL;
			continue;
		}
		return err;
	}
}

// Runs fn with the user names copied in, and releases them.
namespace {

template <typename Fn>
long with_name(unsigned long uptr, Fn fn)
{
	path_name *n = getname(uname(uptr));
	long ret = fn(n);
	putname(n);
	return ret;
}

} // namespace

long __ia32_sys_mknod(entry_register_frame *regs)
{
	return with_name(regs->bx, [&](path_name *n) {
		return do_mknodat(AT_FDCWD, n, (umode_t)regs->cx, (unsigned int)regs->dx);
	});
}

long __ia32_sys_mknodat(entry_register_frame *regs)
{
	return with_name(regs->cx, [&](path_name *n) {
		return do_mknodat((int)regs->bx, n, (umode_t)regs->dx, (unsigned int)regs->si);
	});
}

long __ia32_sys_mkdir(entry_register_frame *regs)
{
	return with_name(regs->bx, [&](path_name *n) { return do_mkdirat(AT_FDCWD, n, (umode_t)regs->cx); });
}

long __ia32_sys_mkdirat(entry_register_frame *regs)
{
	return with_name(regs->cx,
			 [&](path_name *n) { return do_mkdirat((int)regs->bx, n, (umode_t)regs->dx); });
}

long __ia32_sys_rmdir(entry_register_frame *regs)
{
	return with_name(regs->bx, [&](path_name *n) { return do_rmdir(AT_FDCWD, n); });
}

long __ia32_sys_unlink(entry_register_frame *regs)
{
	return with_name(regs->bx, [&](path_name *n) { return do_unlinkat(AT_FDCWD, n); });
}

long __ia32_sys_unlinkat(entry_register_frame *regs)
{
	int flag = (int)regs->dx;
	if (flag & ~AT_REMOVEDIR)
		return -EINVAL;
	return with_name(regs->cx, [&](path_name *n) {
		return (flag & AT_REMOVEDIR) ? do_rmdir((int)regs->bx, n) : do_unlinkat((int)regs->bx, n);
	});
}

long __ia32_sys_symlink(entry_register_frame *regs)
{
	return with_name(regs->bx, [&](path_name *from) {
		return with_name(regs->cx, [&](path_name *to) { return do_symlinkat(from, AT_FDCWD, to); });
	});
}

long __ia32_sys_symlinkat(entry_register_frame *regs)
{
	return with_name(regs->bx, [&](path_name *from) {
		return with_name(regs->dx,
				 [&](path_name *to) { return do_symlinkat(from, (int)regs->cx, to); });
	});
}

long __ia32_sys_link(entry_register_frame *regs)
{
	return with_name(regs->bx, [&](path_name *from) {
		return with_name(regs->cx,
				 [&](path_name *to) { return do_linkat(AT_FDCWD, from, AT_FDCWD, to, 0); });
	});
}

long __ia32_sys_linkat(entry_register_frame *regs)
{
	int flags = (int)regs->di;
	path_name *from = getname_uflags(uname(regs->cx), flags);
	long ret = with_name(regs->si, [&](path_name *to) {
		return do_linkat((int)regs->bx, from, (int)regs->dx, to, flags);
	});
	putname(from);
	return ret;
}

long __ia32_sys_rename(entry_register_frame *regs)
{
	return with_name(regs->bx, [&](path_name *from) {
		return with_name(regs->cx,
				 [&](path_name *to) { return do_renameat2(AT_FDCWD, from, AT_FDCWD, to, 0); });
	});
}

long __ia32_sys_renameat(entry_register_frame *regs)
{
	return with_name(regs->cx, [&](path_name *from) {
		return with_name(regs->si, [&](path_name *to) {
			return do_renameat2((int)regs->bx, from, (int)regs->dx, to, 0);
		});
	});
}

long __ia32_sys_renameat2(entry_register_frame *regs)
{
	return with_name(regs->cx, [&](path_name *from) {
		return with_name(regs->si, [&](path_name *to) {
			return do_renameat2((int)regs->bx, from, (int)regs->dx, to,
					    (unsigned int)regs->di);
		});
	});
}
