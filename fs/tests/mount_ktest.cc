// In-kernel tests of the mount tree: mount records, ids and references,
// write access and read-only transitions, mount points and the mount hash
// that path walk crosses mounts through.
#include <omvek/ktest.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/fs_context.h>
#include <omvek/mount.h>
#include <omvek/rcupdate.h>
#include <omvek/string.h>
#include "../mount.h"

namespace {

dentry *stub_lookup(inode *, dentry *, unsigned int) { return nullptr; }
const inode_ops_table dir_iops = {.lookup = stub_lookup};

inode *new_dir_inode(superblock *sb)
{
	inode *i = new_inode(sb);
	if (i) {
		i->i_mode = S_IFDIR | 0755;
		i->ops = &dir_iops;
	}
	return i;
}

int mtfs_fill(superblock *sb, fs_context *)
{
	inode *root = new_dir_inode(sb);
	if (!root)
		return -ENOMEM;
	sb->s_root_dentry = d_make_root(root);
	return sb->s_root_dentry ? 0 : -ENOMEM;
}

int mtfs_get_tree(fs_context *fc) { return get_tree_nodev(fc, mtfs_fill); }
const fs_context_ops_table mtfs_ctx = {.get_tree = mtfs_get_tree};
int mtfs_init_context(fs_context *fc)
{
	fc->ctx_ops = &mtfs_ctx;
	return 0;
}
fs_type mtfs_type = {.type_name = "ktmountfs", .init_context = mtfs_init_context,
		     .kill_instance = kill_anon_super};

// A detached mount of a new instance; the mount holds the only active
// reference, so its last mntput shuts the instance down.
mount_handle *new_mount(const char *source)
{
	fs_context fc = {};
	fc.ctx_ops = &mtfs_ctx;
	fc.fs_type_ref = &mtfs_type;
	fc.source_text = source;
	mount_handle *m = fc_mount(&fc);
	if (fc.root_dentry) {
		superblock *sb = fc.root_dentry->super;
		dput(fc.root_dentry);
		deactivate_super(sb);
	}
	return m;
}

// Whatever a case leaves is checked for when it ends: every instance and
// inode of the type gone.
struct mount_fixture {
	long base_inodes;
	ktest *t;
	explicit mount_fixture(ktest *tc) : base_inodes(0), t(tc)
	{
		// Teardowns other cases left queued would count as this one's.
		flush_delayed_mntput();
		rcu_barrier();
		base_inodes = (long)get_nr_inodes();
	}
	~mount_fixture()
	{
		flush_delayed_mntput();
		rcu_barrier();
		KEXPECT_TRUE(t, hlist_empty(&mtfs_type.instances));
		KEXPECT_EQ(t, (long)get_nr_inodes(), base_inodes);
	}
};

void tc_create_count_and_tear_down(ktest *t)
{
	mount_fixture f(t);
	fs_context empty = {};
	KEXPECT_EQ(t, PTR_ERR(vfs_create_mount(&empty)), -EINVAL);

	mount_handle *m = new_mount(nullptr);
	KASSERT_TRUE(t, !IS_ERR(m));
	mount *r = real_mount(m);
	superblock *sb = m->sb;
	KEXPECT_TRUE(t, r->parent == r && r->covered_dentry == m->root && m->root == sb->s_root_dentry);
	KEXPECT_TRUE(t, !mnt_has_parent(r) && !r->ns && m->flags == 0);
	KEXPECT_STREQ(t, r->dev_name, "none");
	KEXPECT_TRUE(t, sb->s_mount_list.next == &r->sb_link);
	KEXPECT_EQ(t, atomic_read(&sb->s_active_refs), 1);
	KEXPECT_EQ(t, mnt_get_count(m), 1);
	KEXPECT_TRUE(t, mntget(m) == m && mnt_get_count(m) == 2);
	r->expiry_mark = 1;
	mntput(m);
	KEXPECT_EQ(t, mnt_get_count(m), 1);
	KEXPECT_EQ(t, r->expiry_mark, 0);
	KEXPECT_TRUE(t, mntget(nullptr) == nullptr);
	mntput(nullptr);

	mount_handle *named = new_mount("ktsrc");
	KASSERT_TRUE(t, !IS_ERR(named));
	KEXPECT_STREQ(t, real_mount(named)->dev_name, "ktsrc");
	mntput(named);
	// The last reference tears the mount down and with it the instance.
	mntput(m);
	flush_delayed_mntput();
	KEXPECT_TRUE(t, hlist_empty(&mtfs_type.instances));
}

void tc_mount_ids_are_lowest_free(ktest *t)
{
	mount_fixture f(t);
	mount_handle *m[3];
	for (auto &h : m) {
		h = new_mount(nullptr);
		KASSERT_TRUE(t, !IS_ERR(h));
	}
	int id0 = real_mount(m[0])->mount_id, id1 = real_mount(m[1])->mount_id;
	KEXPECT_TRUE(t, id1 != id0 && real_mount(m[2])->mount_id != id1);
	mntput(m[1]);
	flush_delayed_mntput();
	mount_handle *again = new_mount(nullptr);
	KASSERT_TRUE(t, !IS_ERR(again));
	// The freed id is the lowest free one again.
	KEXPECT_EQ(t, real_mount(again)->mount_id, id1);
	mntput(again);
	mntput(m[0]);
	mntput(m[2]);
}

void tc_write_access_and_read_only(ktest *t)
{
	mount_fixture f(t);
	mount_handle *m = new_mount(nullptr);
	KASSERT_TRUE(t, !IS_ERR(m));
	superblock *sb = m->sb;
	struct {
		u32 mnt_flags;
		unsigned long sb_flags;
		int switching;
		int want;
	} cases[] = {
		{0, 0, 0, 0},
		{MOUNT_READONLY, 0, 0, -EROFS},
		{0, SB_RDONLY, 0, -EROFS},
		{0, 0, 1, -EROFS}, // a switch to read-only under way
		{MOUNT_NOEXEC | MOUNT_NODEV, 0, 0, 0},
	};
	for (auto &c : cases) {
		m->flags = c.mnt_flags;
		sb->s_mount_flags ^= c.sb_flags;
		sb->s_ro_switching = c.switching;
		KEXPECT_EQ(t, mnt_want_write(m), c.want);
		KEXPECT_EQ(t, mnt_get_writers(m), c.want ? 0 : 1);
		if (!c.want)
			mnt_drop_write(m);
		KEXPECT_EQ(t, __mnt_is_readonly(m), (c.mnt_flags & MOUNT_READONLY) || c.sb_flags);
		sb->s_mount_flags ^= c.sb_flags;
		sb->s_ro_switching = 0;
		m->flags = 0;
	}

	// Read-only while a writer is present fails and leaves the flags.
	KASSERT_EQ(t, __mnt_want_write(m), 0);
	KEXPECT_EQ(t, mnt_make_readonly(real_mount(m)), -EBUSY);
	KEXPECT_EQ(t, m->flags, 0u);
	KEXPECT_EQ(t, sb_prepare_remount_readonly(sb), -EBUSY);
	KEXPECT_TRUE(t, !(m->flags & MOUNT_HOLD_WRITERS) && !sb->s_ro_switching);
	__mnt_drop_write(m);

	// Inodes waiting for removal also keep the super block writable.
	atomic_inc(&sb->s_pending_removals);
	KEXPECT_EQ(t, sb_prepare_remount_readonly(sb), -EBUSY);
	atomic_dec(&sb->s_pending_removals);
	KEXPECT_EQ(t, sb_prepare_remount_readonly(sb), 0);
	KEXPECT_EQ(t, sb->s_ro_switching, 1);
	KEXPECT_EQ(t, __mnt_want_write(m), -EROFS);
	sb->s_ro_switching = 0;

	KEXPECT_EQ(t, mnt_make_readonly(real_mount(m)), 0);
	KEXPECT_EQ(t, m->flags, MOUNT_READONLY);
	KEXPECT_EQ(t, __mnt_want_write(m), -EROFS);
	KEXPECT_EQ(t, mnt_get_writers(m), 0);

	// A file opened for writing already holds write access.
	file filp = {};
	filp.path.mnt = m;
	filp.mode_bits = FILE_MODE_WRITER;
	KEXPECT_EQ(t, __mnt_want_write_file(&filp), -EROFS);
	m->flags = 0;
	KEXPECT_EQ(t, __mnt_want_write_file(&filp), 0);
	KEXPECT_EQ(t, mnt_get_writers(m), 0);
	__mnt_drop_write_file(&filp);
	KEXPECT_EQ(t, mnt_get_writers(m), 0);
	mntput(m);
}

void tc_mount_points_and_hash_lookup(ktest *t)
{
	mount_fixture f(t);
	mount_handle *parent = new_mount(nullptr);
	mount_handle *child = new_mount(nullptr);
	KASSERT_TRUE(t, !IS_ERR(parent) && !IS_ERR(child));
	dentry *dir = d_alloc_name(parent->root, "mnt");
	dentry *other = d_alloc_name(parent->root, "other");
	KASSERT_TRUE(t, dir && other);
	d_add(dir, new_dir_inode(parent->sb));
	d_add(other, new_dir_inode(parent->sb));

	mountpoint *mp = get_mountpoint(dir);
	KASSERT_TRUE(t, !IS_ERR(mp));
	KEXPECT_TRUE(t, mp->dentry == dir && mp->count == 1 && (dir->entry_flags & DENTRY_MOUNTED));
	mountpoint *same = get_mountpoint(dir);
	KEXPECT_TRUE(t, same == mp && mp->count == 2);
	put_mountpoint(same);

	mount *p = real_mount(parent), *c = real_mount(child);
	lock_mount_hash();
	attach_mnt(c, p, mp);
	unlock_mount_hash();
	KEXPECT_TRUE(t, c->parent == p && c->covered_dentry == dir && c->mountpoint == mp);
	KEXPECT_TRUE(t, p->children.next == &c->sibling_link && mp->count == 2);
	KEXPECT_EQ(t, mnt_get_count(parent), 2); // the child's reference

	struct {
		mount_handle *mnt;
		dentry *at;
		mount_handle *want;
	} lookups[] = {
		{parent, dir, child},
		{parent, other, nullptr},	 // another dentry of the same mount
		{child, dir, nullptr},		 // the same dentry under another mount
		{parent, parent->root, nullptr}, // the mount's own root
	};
	for (auto &l : lookups) {
		path pt = {l.mnt, l.at};
		mount_handle *found = lookup_mnt(&pt);
		KEXPECT_TRUE(t, found == l.want);
		if (found) {
			KEXPECT_EQ(t, mnt_get_count(found), 2);
			mntput(found);
		}
		KEXPECT_EQ(t, path_is_mountpoint(&pt), l.want != nullptr);
	}

	// Tree references: at most two per mount means not busy.
	KEXPECT_EQ(t, may_umount_tree(parent), 1);
	mntget(child);
	mntget(child);
	KEXPECT_EQ(t, may_umount_tree(parent), 0);
	mntput(child);
	mntput(child);

	lock_mount_hash();
	mountpoint *old = unhash_mnt(c);
	unlock_mount_hash();
	KEXPECT_TRUE(t, old == mp && c->parent == c && c->covered_dentry == child->root);
	KEXPECT_TRUE(t, list_empty(&p->children));
	put_mountpoint(old);
	KEXPECT_TRUE(t, dir->entry_flags & DENTRY_MOUNTED);
	put_mountpoint(mp);
	KEXPECT_FALSE(t, dir->entry_flags & DENTRY_MOUNTED);
	path pt = {parent, dir};
	KEXPECT_TRUE(t, !lookup_mnt(&pt));
	mntput(parent); // the reference the child held

	dput(dir);
	dput(other);
	mntput(child);
	mntput(parent);
}

void tc_long_term_kernel_mounts(ktest *t)
{
	mount_fixture f(t);
	mount_handle *m = kern_mount(&mtfs_type);
	KASSERT_TRUE(t, !IS_ERR(m));
	KEXPECT_TRUE(t, m->flags & MOUNT_KERNEL_INTERNAL);
	KEXPECT_TRUE(t, real_mount(m)->ns == MNT_NS_INTERNAL);
	KEXPECT_STREQ(t, real_mount(m)->dev_name, "ktmountfs");
	KEXPECT_EQ(t, atomic_read(&m->sb->s_active_refs), 1);
	// The fast path only counts down while the marker is set.
	mntget(m);
	mntput(m);
	KEXPECT_EQ(t, mnt_get_count(m), 1);
	kern_unmount(m);
	kern_unmount((mount_handle *)ERR_PTR(-ENOMEM));
	kern_unmount(nullptr);

	static fs_type no_context = {.type_name = "ktnoctx"};
	KEXPECT_EQ(t, PTR_ERR(vfs_kern_mount(nullptr, 0, "x", nullptr)), -EINVAL);
	KEXPECT_EQ(t, PTR_ERR(vfs_kern_mount(&no_context, 0, "x", nullptr)), -ENODEV);
}

dentry *make_dir(dentry *parent, const char *name)
{
	dentry *d = d_alloc_name(parent, name);
	if (d)
		d_add(d, new_dir_inode(parent->super));
	return d;
}

// Attaches child on at; the tree now owns the creator's reference.
bool attach(mount_handle *child, mount_handle *parent, dentry *at)
{
	mountpoint *mp = get_mountpoint(at);
	if (IS_ERR(mp))
		return false;
	lock_mount_hash();
	attach_mnt(real_mount(child), real_mount(parent), mp);
	unlock_mount_hash();
	put_mountpoint(mp);
	return true;
}

mount *first_child(mount *m)
{
	return list_empty(&m->children) ? nullptr : list_first_entry(&m->children, mount, sibling_link);
}

// P with c1 on P:/a and c2 on c1:/x; a copy of the whole tree, unmounted
// again; then invalidating /a detaches c1 and, with it, c2.
void tc_copy_and_detach_trees(ktest *t)
{
	mount_fixture f(t);
	mount_handle *top = new_mount(nullptr), *c1 = new_mount(nullptr), *c2 = new_mount(nullptr);
	KASSERT_TRUE(t, !IS_ERR(top) && !IS_ERR(c1) && !IS_ERR(c2));
	dentry *a = make_dir(top->root, "a"), *x = make_dir(c1->root, "x");
	KASSERT_TRUE(t, a && x);
	KASSERT_TRUE(t, attach(c1, top, a) && attach(c2, c1, x));
	mount *p = real_mount(top);
	KEXPECT_TRUE(t, next_mnt(p, p) == real_mount(c1) && next_mnt(real_mount(c1), p) == real_mount(c2));
	KEXPECT_TRUE(t, !next_mnt(real_mount(c2), p) && skip_mnt_tree(p) == real_mount(c2));

	namespace_lock();
	mount *copy = copy_tree(p, top->root, TREE_COPY_PRIVATE);
	namespace_unlock();
	KASSERT_TRUE(t, !IS_ERR(copy));
	mount *k1 = first_child(copy);
	mount *k2 = k1 ? first_child(k1) : nullptr;
	KASSERT_TRUE(t, copy != p && k1 && k2);
	KEXPECT_TRUE(t, k1 != real_mount(c1) && k1->handle.sb == c1->sb && k1->covered_dentry == a);
	KEXPECT_TRUE(t, k2->handle.sb == c2->sb && k2->covered_dentry == x && !first_child(k2));
	KEXPECT_TRUE(t, copy->ns_link.next == &k1->ns_link && k1->ns_link.next == &k2->ns_link);
	KEXPECT_EQ(t, atomic_read(&c1->sb->s_active_refs), 2);
	path at_a = {&copy->handle, a};
	mount_handle *crossed = lookup_mnt(&at_a);
	KEXPECT_TRUE(t, crossed == &k1->handle);
	mntput(crossed);

	namespace_lock();
	lock_mount_hash();
	umount_tree(copy, DETACH_SYNC);
	unlock_mount_hash();
	namespace_unlock();
	flush_delayed_mntput();
	KEXPECT_EQ(t, atomic_read(&c1->sb->s_active_refs), 1);
	KEXPECT_EQ(t, atomic_read(&c2->sb->s_active_refs), 1);
	KEXPECT_TRUE(t, (a->entry_flags & DENTRY_MOUNTED) && (x->entry_flags & DENTRY_MOUNTED));

	// Invalidating the covered directory takes its mounts away.
	dput(x); // c2's mount point keeps it
	superblock *sb1 = c1->sb;
	long instances = 0;
	for (hlist_node *n = mtfs_type.instances.first; n; n = n->next)
		instances++;
	KEXPECT_EQ(t, instances, 3);
	d_invalidate(a);
	flush_delayed_mntput();
	path top_a = {top, a};
	KEXPECT_TRUE(t, !lookup_mnt(&top_a) && !(a->entry_flags & DENTRY_MOUNTED));
	KEXPECT_TRUE(t, list_empty(&p->children) && mnt_get_count(top) == 1);
	instances = 0;
	for (hlist_node *n = mtfs_type.instances.first; n; n = n->next)
		instances += hlist_entry(n, superblock, s_type_link) == sb1;
	KEXPECT_EQ(t, instances, 0);
	dput(a);
	mntput(top);
}

} // namespace

namespace {

// Freezing: writers are shut out until the last holder thaws; one holder
// cannot freeze twice nor thaw what it did not freeze; a read-only super
// block is frozen at once. Each freezer holds an active reference.
void tc_freeze_and_thaw(ktest *t)
{
	mount_fixture f(t);
	mount_handle *m = new_mount(nullptr);
	KASSERT_TRUE(t, !IS_ERR(m));
	superblock *sb = m->sb;
	KEXPECT_EQ(t, thaw_super(sb, FREEZE_HOLDER_USERSPACE), -EINVAL);
	KEXPECT_EQ(t, freeze_super(sb, FREEZE_HOLDER_USERSPACE), 0);
	KEXPECT_EQ(t, sb->s_freeze.level, SB_FREEZE_COMPLETE);
	KEXPECT_EQ(t, atomic_read(&sb->s_active_refs), 2);
	KEXPECT_FALSE(t, sb_start_write_trylock(sb));
	KEXPECT_EQ(t, freeze_super(sb, FREEZE_HOLDER_USERSPACE), -EBUSY);
	KEXPECT_EQ(t, atomic_read(&sb->s_active_refs), 2);
	KEXPECT_EQ(t, freeze_super(sb, FREEZE_HOLDER_KERNEL), 0);
	KEXPECT_EQ(t, atomic_read(&sb->s_active_refs), 3);
	KEXPECT_EQ(t, thaw_super(sb, FREEZE_HOLDER_USERSPACE), 0);
	KEXPECT_EQ(t, sb->s_freeze.level, SB_FREEZE_COMPLETE);
	KEXPECT_FALSE(t, sb_start_write_trylock(sb));
	KEXPECT_EQ(t, thaw_super(sb, FREEZE_HOLDER_USERSPACE), -EINVAL);
	KEXPECT_EQ(t, thaw_super(sb, FREEZE_HOLDER_KERNEL), 0);
	KEXPECT_EQ(t, sb->s_freeze.level, SB_UNFROZEN);
	KEXPECT_EQ(t, atomic_read(&sb->s_active_refs), 1);
	bool writable = sb_start_write_trylock(sb);
	KEXPECT_TRUE(t, writable);
	if (writable)
		sb_end_write(sb);

	// Read-only: nothing to stop, nothing to sync.
	sb->s_mount_flags |= SB_RDONLY;
	KEXPECT_EQ(t, freeze_super(sb, FREEZE_HOLDER_USERSPACE), 0);
	KEXPECT_EQ(t, sb->s_freeze.level, SB_FREEZE_COMPLETE);
	writable = sb_start_write_trylock(sb);
	KEXPECT_TRUE(t, writable);
	if (writable)
		sb_end_write(sb);
	KEXPECT_EQ(t, thaw_super(sb, FREEZE_HOLDER_USERSPACE), 0);
	KEXPECT_EQ(t, sb->s_freeze.level, SB_UNFROZEN);
	sb->s_mount_flags &= ~SB_RDONLY;
	mntput(m);
}

} // namespace

KTEST_SUITE(mount, KTEST_CASE(tc_create_count_and_tear_down), KTEST_CASE(tc_mount_ids_are_lowest_free),
	    KTEST_CASE(tc_write_access_and_read_only), KTEST_CASE(tc_mount_points_and_hash_lookup),
	    KTEST_CASE(tc_long_term_kernel_mounts), KTEST_CASE(tc_copy_and_detach_trees),
	    KTEST_CASE(tc_freeze_and_thaw));
