// Mount propagation: peer groups and slaves, changes of propagation type,
// the two walks over the propagation graph, and propagating mounts and
// unmounts along them.
#include "pnode.h"

#include <omvek/dcache.h>
#include <omvek/namei.h>

namespace {

mount *next_peer(mount *p) { return list_entry(p->peer_link.next, mount, peer_link); }
mount *first_slave(mount *p) { return list_entry(p->slaves.next, mount, slave_link); }
mount *last_slave(mount *p) { return list_entry(p->slaves.prev, mount, slave_link); }
mount *next_slave(mount *p) { return list_entry(p->slave_link.next, mount, slave_link); }

bool peers(const mount *a, const mount *b) { return a->group_id == b->group_id && a->group_id; }

void do_make_slave(mount *m)
{
	mount *master;
	if (list_empty(&m->peer_link)) {
		if (IS_MNT_SHARED(m)) {
			mnt_release_group_id(m);
			m->handle.flags &= ~MOUNT_SHARED;
		}
		master = m->master;
		if (!master) {
			while (!list_empty(&m->slaves)) {
				mount *s = first_slave(m);
				list_del_init(&s->slave_link);
				s->master = nullptr;
			}
			return;
		}
	} else {
		// Prefer a peer that shows the same part of the file system, so
		// that m keeps receiving what it received before.
		master = next_peer(m);
		for (mount *p = next_peer(m); p != m; p = next_peer(p)) {
			if (p->handle.root == m->handle.root) {
				master = p;
				break;
			}
		}
		list_del_init(&m->peer_link);
		m->group_id = 0;
		m->handle.flags &= ~MOUNT_SHARED;
	}
	mount *s;
	list_for_each_entry(s, &m->slaves, slave_link)
		s->master = master;
	list_move(&m->slave_link, &master->slaves);
	list_splice_tail_init(&m->slaves, &master->slaves);
	m->master = master;
}

// The group walk: one member of each peer group that receives events
// from origin through slaves.
mount *next_group(mount *m, mount *origin)
{
	for (;;) {
		for (;;) {
			if (!IS_MNT_NEW(m) && !list_empty(&m->slaves))
				return first_slave(m);
			mount *next = next_peer(m);
			if (peers(m, origin)) {
				if (next == origin)
					return nullptr;
			} else if (m->slave_link.next != &next->slave_link) {
				break;
			}
			m = next;
		}
		// m is the last peer of its group on its master's list.
		for (;;) {
			mount *master = m->master;
			if (m->slave_link.next != &master->slaves)
				return next_slave(m);
			m = next_peer(master);
			if (peers(master, origin))
				break;
			if (master->slave_link.next == &m->slave_link)
				break;
			m = master;
		}
		if (m == origin)
			return nullptr;
	}
}

// The state of one propagate_mnt, shared with its per-destination step;
// namespace_rwsem serialises its users.
mount *last_dest, *first_source, *last_source, *dest_master;
hlist_head *list;

int propagate_one(mount *m, mountpoint *dest_mp)
{
	if (IS_MNT_NEW(m))
		return 0;
	// A mount whose root lies below the mount point does not show it.
	if (!is_subdir(dest_mp->dentry, m->handle.root))
		return 0;
	int type;
	if (peers(m, last_dest)) {
		type = TREE_COPY_MAKE_SHARED;
	} else {
		mount *n, *p;
		for (n = m;; n = p) {
			p = n->master;
			if (p == dest_master || IS_MNT_MARKED(p))
				break;
		}
		bool done;
		do {
			mount *parent = last_source->parent;
			if (peers(last_source, first_source))
				break;
			done = parent->master == p;
			if (done && peers(n, parent))
				break;
			last_source = last_source->master;
		} while (!done);
		type = TREE_COPY_AS_SLAVE;
		if (IS_MNT_SHARED(m))
			type |= TREE_COPY_MAKE_SHARED;
	}
	mount *child = copy_tree(last_source, last_source->handle.root, type);
	if (IS_ERR(child))
		return (int)PTR_ERR(child);
	read_seqlock_excl();
	mnt_set_mountpoint(m, dest_mp, child);
	if (m->master != dest_master)
		m->master->handle.flags |= MOUNT_WALK_MARK;
	read_sequnlock_excl();
	last_dest = m;
	last_source = child;
	hlist_add_head(&child->hash_link, list);
	return count_mounts(m->ns, child);
}

} // namespace

int invent_group_ids(mount *m, bool recurse)
{
	for (mount *p = m; p; p = recurse ? next_mnt(p, m) : nullptr) {
		if (!p->group_id && !IS_MNT_SHARED(p)) {
			int err = mnt_alloc_group_id(p);
			if (err) {
				cleanup_group_ids(m, p);
				return err;
			}
		}
	}
	return 0;
}

void cleanup_group_ids(mount *m, mount *end)
{
	for (mount *p = m; p && p != end; p = next_mnt(p, m))
		if (p->group_id && !IS_MNT_SHARED(p))
			mnt_release_group_id(p);
}

void change_mnt_propagation(mount *m, int type)
{
	if (type == MS_SHARED) {
		set_mnt_shared(m);
		return;
	}
	do_make_slave(m);
	if (type != MS_SLAVE) {
		list_del_init(&m->slave_link);
		m->master = nullptr;
		if (type == MS_UNBINDABLE)
			m->handle.flags |= MOUNT_UNBINDABLE;
		else
			m->handle.flags &= ~MOUNT_UNBINDABLE;
	}
}

mount *propagation_next(mount *m, mount *origin)
{
	if (!IS_MNT_NEW(m) && !list_empty(&m->slaves))
		return first_slave(m);
	for (;;) {
		mount *master = m->master;
		if (master == origin->master) {
			mount *next = next_peer(m);
			return next == origin ? nullptr : next;
		}
		if (m->slave_link.next != &master->slaves)
			return next_slave(m);
		m = master;
	}
}

int get_dominating_id(mount *m, const path *root)
{
	for (mount *master = m->master; master; master = master->master) {
		mount *p = master;
		do {
			if (p->ns == m->ns && is_path_reachable(p, p->handle.root, root))
				return p->group_id;
			p = next_peer(p);
		} while (p != master);
	}
	return 0;
}

int propagate_mnt(mount *dest, mountpoint *dest_mp, mount *source, hlist_head *tree_list)
{
	last_source = source;
	first_source = source;
	last_dest = dest;
	dest_master = dest->master;
	list = tree_list;
	int ret = 0;
	for (mount *n = next_peer(dest); n != dest; n = next_peer(n)) {
		ret = propagate_one(n, dest_mp);
		if (ret)
			goto out;
	}
	for (mount *m = next_group(dest, dest); m; m = next_group(m, dest)) {
		mount *n = m;
		do {
			ret = propagate_one(n, dest_mp);
			if (ret)
				goto out;
			n = next_peer(n);
		} while (n != m);
	}
out:
	read_seqlock_excl();
	for (hlist_node *h = tree_list->first; h; h = h->next) {
		mount *p = hlist_entry(h, mount, hash_link)->parent;
		if (p->master != dest->master)
			p->master->handle.flags &= ~MOUNT_WALK_MARK;
	}
	read_sequnlock_excl();
	return ret;
}

bool propagation_would_overmount(const mount *from, const mount *to, const mountpoint *mp)
{
	if (!IS_MNT_SHARED(from))
		return false;
	if (IS_MNT_NEW(to))
		return false;
	if (to->handle.root != mp->dentry)
		return false;
	for (const mount *m = to; m; m = m->master)
		if (peers(from, m))
			return true;
	return false;
}

int propagate_mount_busy(mount *mnt, int refcnt)
{
	if (!mnt_has_parent(mnt))
		return mnt_get_count(&mnt->handle) > refcnt;
	if (!list_empty(&mnt->children) || mnt_get_count(&mnt->handle) > refcnt)
		return 1;
	mount *parent = mnt->parent;
	for (mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
		mount *child = __lookup_mnt(&m->handle, mnt->covered_dentry);
		if (!child)
			continue;
		int count = 1;
		if (!list_empty(&child->children)) {
			// A single mount on the copy's root (a topper) only hides it.
			mount *top = list_first_entry(&child->children, mount, sibling_link);
			if (child->children.next != child->children.prev ||
			    top->covered_dentry != child->handle.root)
				continue;
			count = 2;
		}
		if (mnt_get_count(&child->handle) > count)
			return 1;
	}
	return 0;
}

void propagate_mount_unlock(mount *mnt)
{
	mount *parent = mnt->parent;
	for (mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
		mount *child = __lookup_mnt(&m->handle, mnt->covered_dentry);
		if (child)
			child->handle.flags &= ~MOUNT_PINNED;
	}
}

namespace {

// The three work lists of propagate_umount run through umount_work_link;
// a mount on none of them has it empty.
bool on_work_list(const mount *m) { return !list_empty(&m->umount_work_link); }

void umount_one(mount *m, list_head *to_umount)
{
	m->handle.flags &= ~MOUNT_WALK_MARK;
	m->handle.flags |= MOUNT_DETACHING;
	list_del_init(&m->sibling_link);
	list_del_init(&m->umount_work_link);
	list_move_tail(&m->ns_link, to_umount);
}

// Whether c can go (progress); a mount with children of its own stays.
bool try_umount(mount *c, list_head *to_umount, list_head *to_restore)
{
	if (c->handle.flags & (MOUNT_DETACHING | MOUNT_WALK_MARK))
		return false;
	mount *child;
	list_for_each_entry(child, &c->children, sibling_link) {
		if (child->covered_dentry == c->handle.root)
			continue;
		if (on_work_list(child) && IS_MNT_MARKED(child))
			continue;
		list_move_tail(&c->umount_work_link, to_restore);
		return false;
	}
	if (c->handle.flags & MOUNT_PINNED) {
		c->handle.flags |= MOUNT_WALK_MARK;
		list_move_tail(&c->umount_work_link, to_restore);
	} else {
		umount_one(c, to_umount);
	}
	return true;
}

} // namespace

void propagate_umount(list_head *umount_list)
{
	LIST_HEAD(visited);
	LIST_HEAD(to_restore);
	LIST_HEAD(to_umount);

	mount *mnt;
	list_for_each_entry_reverse(mnt, umount_list, ns_link) {
		// A visited mount's peers and slaves were walked already.
		if (on_work_list(mnt))
			continue;
		list_add_tail(&mnt->umount_work_link, &visited);
		mount *parent = mnt->parent;
		for (mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
			mount *child = __lookup_mnt(&m->handle, mnt->covered_dentry);
			if (!child)
				continue;
			if (on_work_list(child)) {
				if (!IS_MNT_NEW(m) && !list_empty(&m->slaves))
					m = last_slave(m);
				continue;
			}
			if (child->handle.flags & MOUNT_DETACHING) {
				list_add_tail(&child->umount_work_link, &visited);
				continue;
			}
			while (try_umount(child, &to_umount, &to_restore)) {
				child = child->parent;
				if (!on_work_list(child))
					break;
			}
		}
	}

	// Whatever hangs below an unmounted copy goes too, except toppers.
	list_for_each_entry(mnt, &to_umount, ns_link) {
		mount *child, *tmp;
		list_for_each_entry_safe(child, tmp, &mnt->children, sibling_link) {
			if (child->covered_dentry == mnt->handle.root)
				list_move_tail(&child->umount_work_link, &to_restore);
			else
				umount_one(child, &to_umount);
		}
	}

	// Toppers and pinned mounts go down onto what their unmounted
	// parents were mounted on.
	while (!list_empty(&to_restore)) {
		mount *m = list_first_entry(&to_restore, mount, umount_work_link);
		m->handle.flags &= ~MOUNT_WALK_MARK;
		list_del_init(&m->umount_work_link);
		mountpoint *mp = m->mountpoint;
		mount *p = m->parent;
		while (p->handle.flags & MOUNT_DETACHING) {
			mp = p->mountpoint;
			p = p->parent;
		}
		if (p != m->parent)
			mnt_change_mountpoint(p, mp, m);
	}

	while (!list_empty(&visited)) {
		mount *m = list_first_entry(&visited, mount, umount_work_link);
		list_del_init(&m->umount_work_link);
	}
	list_splice_tail_init(&to_umount, umount_list);
}
