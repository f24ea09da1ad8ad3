// A small in-memory tree for path-walk and path-name cases:
//
//   A:/a/b/c/f        directories and a file
//   A:/a/gone         a file the name cases unlink
//   A:/a/absb -> /b   an absolute link inside /a
//   A:/a/b/dotlink -> ../b/c
//   A:/abs -> /a/b
//   A:/p2 -> p1/c, /p1 -> p0/b, /p0 -> a   nested links
//   A:/s0 -> a, /sN -> s(N-1) up to s40
//   A:/magic          a link that jumps to /a/b without a text
//   A:/mnt            covered by B;  B:/x/m2 covered by C;  C:/z
//
// The current task's root and working directory become A's root for the
// case and are put back afterwards.
#pragma once

#include <omvek/ktest.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/fs_context.h>
#include <omvek/fs_struct.h>
#include <omvek/libfs.h>
#include <omvek/mount.h>
#include <omvek/namei.h>
#include <omvek/rcupdate.h>
#include <omvek/sched.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include "../mount.h"

namespace {

constexpr int CHAIN = 41;
char chain_names[CHAIN][4];
char chain_bodies[CHAIN][4];

int wfs_fill(superblock *sb, fs_context *)
{
	inode *root = new_inode(sb);
	if (!root)
		return -ENOMEM;
	root->i_mode = S_IFDIR | 0755;
	root->ops = &simple_dir_inode_operations;
	sb->s_root_dentry = d_make_root(root);
	return sb->s_root_dentry ? 0 : -ENOMEM;
}

int wfs_get_tree(fs_context *fc) { return get_tree_nodev(fc, wfs_fill); }
const fs_context_ops_table wfs_ctx = {.get_tree = wfs_get_tree};
int wfs_init_context(fs_context *fc)
{
	fc->ctx_ops = &wfs_ctx;
	return 0;
}
fs_type wfs_type = {.type_name = "ktwalkfs", .init_context = wfs_init_context,
		    .kill_instance = kill_litter_super};

mount_handle *wfs_mount()
{
	fs_context fc = {};
	fc.ctx_ops = &wfs_ctx;
	fc.fs_type_ref = &wfs_type;
	mount_handle *m = fc_mount(&fc);
	if (fc.root_dentry) {
		superblock *sb = fc.root_dentry->super;
		dput(fc.root_dentry);
		deactivate_super(sb);
	}
	return m;
}

path magic_target;

const char *magic_get_link(dentry *d, inode *, delayed_call *)
{
	if (!d)
		return (const char *)ERR_PTR(-ECHILD);
	path_get(&magic_target);
	int err = nd_jump_link(&magic_target);
	return err ? (const char *)ERR_PTR(err) : nullptr;
}
const inode_ops_table magic_iops = {.get_link = magic_get_link};

// A namespace that counts as real for name building.
mount_namespace walk_ns;

struct walk_fixture {
	ktest *t;
	bool ok = false;
	mount_handle *A = nullptr, *B = nullptr, *C = nullptr;
	dentry *a, *b, *c, *f, *gone, *mnt, *x, *m2, *z, *s[CHAIN];
	path saved_root, saved_pwd;

	dentry *add(dentry *dir, const char *name, umode_t mode, const char *link = nullptr)
	{
		dentry *d = d_alloc_name(dir, name);
		if (!d)
			return nullptr;
		inode *i = new_inode(dir->super);
		if (!i) {
			dput(d);
			return nullptr;
		}
		i->i_mode = mode;
		if (S_ISDIR(mode))
			i->ops = &simple_dir_inode_operations;
		if (S_ISLNK(mode)) {
			i->ops = link ? &simple_symlink_inode_operations : &magic_iops;
			i->special = (void *)link;
		}
		d_add(d, i);
		return d;
	}

	void attach(mount_handle *child, mount_handle *parent, dentry *at)
	{
		mountpoint *mp = get_mountpoint(at);
		lock_mount_hash();
		attach_mnt(real_mount(child), real_mount(parent), mp);
		unlock_mount_hash();
		put_mountpoint(mp);
	}

	void detach(mount_handle *child)
	{
		mount *parent = real_mount(child)->parent;
		lock_mount_hash();
		mountpoint *old = unhash_mnt(real_mount(child));
		unlock_mount_hash();
		put_mountpoint(old);
		mntput(&parent->handle); // the reference the child held
	}

	explicit walk_fixture(ktest *tc) : t(tc)
	{
		A = wfs_mount();
		B = wfs_mount();
		C = wfs_mount();
		if (IS_ERR(A) || IS_ERR(B) || IS_ERR(C))
			return;
		dentry *r = A->root;
		a = add(r, "a", S_IFDIR | 0755);
		b = add(a, "b", S_IFDIR | 0755);
		c = add(b, "c", S_IFDIR | 0755);
		f = add(c, "f", S_IFREG | 0644);
		gone = add(a, "gone", S_IFREG | 0644);
		add(a, "absb", S_IFLNK | 0777, "/b");
		add(b, "dotlink", S_IFLNK | 0777, "../b/c");
		add(r, "abs", S_IFLNK | 0777, "/a/b");
		add(r, "p0", S_IFLNK | 0777, "a");
		add(r, "p1", S_IFLNK | 0777, "p0/b");
		add(r, "p2", S_IFLNK | 0777, "p1/c");
		add(r, "magic", S_IFLNK | 0777);
		for (int i = 0; i < CHAIN; i++) {
			snprintf(chain_names[i], 4, "s%d", i);
			if (i)
				snprintf(chain_bodies[i], 4, "s%d", i - 1);
			else
				strcpy(chain_bodies[i], "a");
			s[i] = add(r, chain_names[i], S_IFLNK | 0777, chain_bodies[i]);
		}
		mnt = add(r, "mnt", S_IFDIR | 0755);
		x = add(B->root, "x", S_IFDIR | 0755);
		m2 = add(x, "m2", S_IFDIR | 0755);
		z = add(C->root, "z", S_IFREG | 0644);
		if (!a || !b || !c || !f || !gone || !mnt || !x || !m2 || !z || !s[CHAIN - 1])
			return;
		attach(B, A, mnt);
		attach(C, B, m2);
		walk_ns.seq = 1;
		real_mount(A)->ns = &walk_ns;
		magic_target = {A, b};

		fs_struct *fs = current->fs;
		{
			spin_lock_guard g(&fs->lock);
			saved_root = fs->root_path;
			saved_pwd = fs->cwd_path;
			fs->root_path = {};
			fs->cwd_path = {};
		}
		path root = {A, A->root};
		set_fs_root(fs, &root);
		set_fs_pwd(fs, &root);
		ok = true;
	}

	~walk_fixture()
	{
		if (ok) {
			fs_struct *fs = current->fs;
			path r, p;
			{
				spin_lock_guard g(&fs->lock);
				r = fs->root_path;
				p = fs->cwd_path;
				fs->fs_seq++;
				fs->root_path = saved_root;
				fs->cwd_path = saved_pwd;
				fs->fs_seq++;
			}
			path_put(&r);
			path_put(&p);
			real_mount(A)->ns = nullptr;
			detach(C);
			detach(B);
		}
		mount_handle *mounts[] = {C, B, A};
		for (mount_handle *m : mounts)
			if (m && !IS_ERR(m))
				mntput(m);
		flush_delayed_mntput();
		rcu_barrier();
		KEXPECT_TRUE(t, hlist_empty(&wfs_type.instances));
	}

	void set_pwd(mount_handle *m, dentry *d)
	{
		path p = {m, d};
		set_fs_pwd(current->fs, &p);
	}
	void set_root(mount_handle *m, dentry *d)
	{
		path p = {m, d};
		set_fs_root(current->fs, &p);
	}
};

} // namespace
