// A small in-memory file system ("ktvfs") and a fixture that drives the
// file system calls through their handlers from a private user address
// space.
//
// Tree of the fixture, owned by root unless noted:
//
//   A:/d/e/f          directories (0755) and a file f (0644) holding "hello"
//   A:/s0 -> d, /sN -> s(N-1) up to s40
//   A:/abs -> /d/e    an absolute link
//   A:/tmp            sticky world-writable (01777); /tmp/theirs owned by 2000
//   A:/mnt            covered by B;  B:/x/m2 covered by C;  C:/z (a file)
//
// The task's root and working directory become A's root, its credentials
// a private copy; the destructor puts everything back.
#pragma once

#include <omvek/ktest.h>
#include <omvek/cred.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/fdtable.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/fs_context.h>
#include <omvek/fs_struct.h>
#include <omvek/libfs.h>
#include <omvek/mount.h>
#include <omvek/namei.h>
#include <omvek/rcupdate.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/syscalls.h>
#include <omvek/uio.h>
#include <asm/ptrace.h>
#include <asm/user_space.h>
#include "../mount.h"

namespace {

// ---- The file system ----------------------------------------------------------

// File contents, grown as written.
struct tfs_data {
	char *buf;
	size_t cap;
};

char *tfs_strdup(const char *str)
{
	size_t n = strlen(str) + 1;
	char *p = (char *)kmalloc(n, GFP_KERNEL);
	if (p)
		memcpy(p, str, n);
	return p;
}

tfs_data *tfs_of(inode *ino) { return (tfs_data *)ino->i_private; }

ssize_t tfs_read_iter(kiocb *k, iov_iter *to)
{
	inode *ino = file_inode(k->req_file);
	tfs_data *d = tfs_of(ino);
	loff_t pos = k->req_pos;
	if (pos >= ino->size)
		return 0;
	size_t n = min(iov_iter_count(to), (size_t)(ino->size - pos));
	size_t done = copy_to_iter(d->buf + pos, n, to);
	k->req_pos = pos + (loff_t)done;
	return done ? (ssize_t)done : -EFAULT;
}

ssize_t tfs_write_iter(kiocb *k, iov_iter *from)
{
	inode *ino = file_inode(k->req_file);
	tfs_data *d = tfs_of(ino);
	inode_lock(ino);
	ssize_t ret = generic_write_checks(k, from);
	if (ret <= 0) {
		inode_unlock(ino);
		return ret;
	}
	size_t n = (size_t)ret;
	size_t end = (size_t)k->req_pos + n;
	if (end > d->cap) {
		size_t cap = max(end, (size_t)64);
		char *nb = (char *)kzalloc(cap, GFP_KERNEL);
		if (!nb) {
			inode_unlock(ino);
			return -ENOMEM;
		}
		if (d->buf)
			memcpy(nb, d->buf, (size_t)ino->size);
		kfree(d->buf);
		d->buf = nb;
		d->cap = cap;
	}
	if (k->req_pos > ino->size)
		memset(d->buf + ino->size, 0, (size_t)(k->req_pos - ino->size));
	size_t done = copy_from_iter(d->buf + k->req_pos, n, from);
	k->req_pos += (loff_t)done;
	if (k->req_pos > ino->size)
		ino->size = k->req_pos;
	inode_unlock(ino);
	return done ? (ssize_t)done : -EFAULT;
}

int tfs_release_count;
int tfs_release(inode *, file *)
{
	tfs_release_count++;
	return 0;
}

const file_ops_table tfs_file_ops = {
	.llseek = generic_file_llseek,
	.read_iter = tfs_read_iter,
	.write_iter = tfs_write_iter,
	.open = generic_file_open,
	.release = tfs_release,
};
// Lists "." and "..", then the positive children as the cache holds them.
int tfs_iterate(file *f, dir_reader *ctx)
{
	dentry *dir = f->path.dentry;
	if (ctx->pos == 0) {
		if (!dir_emit(ctx, ".", 1, dir->inode->ino, 4))
			return 0;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		if (!dir_emit(ctx, "..", 2, dir->parent->inode->ino, 4))
			return 0;
		ctx->pos = 2;
	}
	struct entry {
		char name[DNAME_INLINE_LEN];
		int len;
		u64 ino;
		unsigned int type;
	};
	constexpr int MAX = 64;
	entry *ents = (entry *)kmalloc(MAX * sizeof(entry), GFP_KERNEL);
	if (!ents)
		return -ENOMEM;
	int n = 0;
	{
		spin_lock_guard g(&dir->entry_lock);
		dentry *child;
		list_for_each_entry(child, &dir->children, sibling_link) {
			if (n == MAX || !child->inode || d_unhashed(child))
				continue;
			entry &e = ents[n++];
			e.len = (int)min(child->name.len, (u32)DNAME_INLINE_LEN - 1);
			memcpy(e.name, child->name.name, (size_t)e.len);
			e.ino = child->inode->ino;
			e.type = (child->inode->i_mode & S_IFMT) >> 12;
		}
	}
	for (int i = (int)ctx->pos - 2; i < n; i++) {
		if (!dir_emit(ctx, ents[i].name, ents[i].len, ents[i].ino, ents[i].type))
			break;
		ctx->pos = i + 3;
	}
	kfree(ents);
	return 0;
}

const file_ops_table tfs_dir_ops = {.llseek = default_llseek, .iterate_shared = tfs_iterate};

int tfs_create(mnt_idmap *idmap, inode *dir, dentry *d, umode_t mode, bool excl);
int tfs_mkdir(mnt_idmap *idmap, inode *dir, dentry *d, umode_t mode);
int tfs_mknod(mnt_idmap *, inode *dir, dentry *d, umode_t mode, u32 dev);
int tfs_symlink(mnt_idmap *, inode *dir, dentry *d, const char *target);
int tfs_tmpfile(mnt_idmap *, inode *dir, file *f, umode_t mode);
int tfs_unlink(inode *, dentry *d);
int tfs_rmdir(inode *dir, dentry *d);
int tfs_link(dentry *old, inode *dir, dentry *d);
int tfs_rename(mnt_idmap *, inode *old_dir, dentry *old, inode *new_dir, dentry *new_d,
	       unsigned int flags);

const inode_ops_table tfs_dir_iops = {
	.lookup = simple_lookup,
	.create = tfs_create,
	.link = tfs_link,
	.unlink = tfs_unlink,
	.symlink = tfs_symlink,
	.mkdir = tfs_mkdir,
	.rmdir = tfs_rmdir,
	.mknod = tfs_mknod,
	.rename = tfs_rename,
	.tmpfile = tfs_tmpfile,
};

inode *tfs_new_inode(superblock *sb, umode_t mode, const char *link = nullptr)
{
	inode *ino = new_inode(sb);
	if (!ino)
		return nullptr;
	ino->i_mode = mode;
	ino->owner_uid = current_fsuid();
	ino->owner_gid = current_fsgid();
	ino->ino = get_next_ino();
	if (S_ISDIR(mode)) {
		ino->ops = &tfs_dir_iops;
		ino->file_ops = &tfs_dir_ops;
		set_nlink(ino, 2);
	} else if (S_ISLNK(mode)) {
		ino->ops = &simple_symlink_inode_operations;
		ino->special = tfs_strdup(link);
		ino->size = (loff_t)strlen(link);
	} else {
		ino->file_ops = &tfs_file_ops;
		ino->i_private = kzalloc(sizeof(tfs_data), GFP_KERNEL);
	}
	return ino;
}

// New entries stay pinned by one reference, as in any memory-only file
// system; the super block's teardown drops them.
int tfs_mknod(mnt_idmap *, inode *dir, dentry *d, umode_t mode, u32 dev)
{
	inode *ino = tfs_new_inode(dir->sb, mode);
	if (!ino)
		return -ENOMEM;
	ino->rdev = dev;
	d_instantiate(d, ino);
	dget(d);
	if (S_ISDIR(mode))
		inc_nlink(dir);
	return 0;
}

int tfs_create(mnt_idmap *idmap, inode *dir, dentry *d, umode_t mode, bool)
{
	return tfs_mknod(idmap, dir, d, (umode_t)(mode | S_IFREG), 0);
}

int tfs_mkdir(mnt_idmap *idmap, inode *dir, dentry *d, umode_t mode)
{
	return tfs_mknod(idmap, dir, d, (umode_t)(mode | S_IFDIR), 0);
}

int tfs_symlink(mnt_idmap *, inode *dir, dentry *d, const char *target)
{
	inode *ino = tfs_new_inode(dir->sb, S_IFLNK | 0777, target);
	if (!ino)
		return -ENOMEM;
	d_instantiate(d, ino);
	dget(d);
	return 0;
}

int tfs_tmpfile(mnt_idmap *, inode *dir, file *f, umode_t mode)
{
	inode *ino = tfs_new_inode(dir->sb, (umode_t)(mode | S_IFREG));
	if (!ino)
		return -ENOMEM;
	d_tmpfile(f, ino);
	return finish_open(f, f->path.dentry, nullptr);
}

int tfs_unlink(inode *, dentry *d)
{
	drop_nlink(d->inode);
	dput(d);
	return 0;
}

int tfs_rmdir(inode *dir, dentry *d)
{
	if (!simple_empty(d))
		return -ENOTEMPTY;
	drop_nlink(d->inode);
	tfs_unlink(dir, d);
	drop_nlink(dir);
	return 0;
}

int tfs_link(dentry *old, inode *dir, dentry *d)
{
	inode *ino = old->inode;
	inc_nlink(ino);
	ihold(ino);
	d_instantiate(d, ino);
	dget(d);
	(void)dir;
	return 0;
}

int tfs_rename(mnt_idmap *, inode *old_dir, dentry *old, inode *new_dir, dentry *new_d,
	       unsigned int flags)
{
	if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE))
		return -EINVAL;
	bool old_is_dir = S_ISDIR(old->inode->i_mode);
	if (flags & RENAME_EXCHANGE) {
		bool new_is_dir = S_ISDIR(new_d->inode->i_mode);
		if (old_dir != new_dir && old_is_dir != new_is_dir) {
			if (old_is_dir) {
				drop_nlink(old_dir);
				inc_nlink(new_dir);
			} else {
				drop_nlink(new_dir);
				inc_nlink(old_dir);
			}
		}
		return 0;
	}
	if (new_d->inode) {
		if (S_ISDIR(new_d->inode->i_mode)) {
			int err = tfs_rmdir(new_dir, new_d);
			if (err)
				return err;
		} else {
			tfs_unlink(new_dir, new_d);
		}
	}
	if (old_is_dir && old_dir != new_dir) {
		drop_nlink(old_dir);
		inc_nlink(new_dir);
	}
	return 0;
}

void tfs_evict(inode *ino)
{
	if (S_ISREG(ino->i_mode) && tfs_of(ino)) {
		kfree(tfs_of(ino)->buf);
		kfree(tfs_of(ino));
	}
	if (S_ISLNK(ino->i_mode))
		kfree(ino->special);
	clear_inode(ino);
}

const super_ops_table tfs_super_ops = {.evict_inode = tfs_evict};

int tfs_fill(superblock *sb, fs_context *)
{
	sb->s_ops = &tfs_super_ops;
	sb->s_maxbytes = 0x7fffffffffffffffll;
	inode *root = tfs_new_inode(sb, S_IFDIR | 0755);
	if (!root)
		return -ENOMEM;
	sb->s_root_dentry = d_make_root(root);
	return sb->s_root_dentry ? 0 : -ENOMEM;
}

int tfs_get_tree(fs_context *fc) { return get_tree_nodev(fc, tfs_fill); }
const fs_context_ops_table tfs_ctx = {.get_tree = tfs_get_tree};
int tfs_init_context(fs_context *fc)
{
	fc->ctx_ops = &tfs_ctx;
	return 0;
}
fs_type tfs_type = {.type_name = "ktvfs", .init_context = tfs_init_context,
		    .kill_instance = kill_litter_super};

mount_handle *tfs_mount()
{
	fs_context fc = {};
	fc.ctx_ops = &tfs_ctx;
	fc.fs_type_ref = &tfs_type;
	mount_handle *m = fc_mount(&fc);
	if (fc.root_dentry) {
		superblock *sb = fc.root_dentry->super;
		dput(fc.root_dentry);
		deactivate_super(sb);
	}
	return m;
}

mount_namespace vfs_test_ns;

// A link without a text that jumps to vfs_magic_target.
path vfs_magic_target;
const char *vfs_magic_get_link(dentry *de, inode *, delayed_call *)
{
	if (!de)
		return (const char *)ERR_PTR(-ECHILD);
	path_get(&vfs_magic_target);
	int err = nd_jump_link(&vfs_magic_target);
	return err ? (const char *)ERR_PTR(err) : nullptr;
}
const inode_ops_table vfs_magic_iops = {.get_link = vfs_magic_get_link};

// ---- The fixture ------------------------------------------------------------------

constexpr unsigned long UBASE = 0x10000;
constexpr unsigned int UPAGES = 4;
constexpr int CHAIN_LEN = 41;
char vfs_chain_names[CHAIN_LEN][4];
char vfs_chain_bodies[CHAIN_LEN][4];

// The identity the cases take on and their user address space: one fixture
// exists at a time, and the records are too large for a test's stack.
inline cred vfs_fixture_cred;
inline user_space vfs_fixture_space;

struct vfs_fixture {
	ktest *t;
	bool ok = false;
	mount_handle *A = nullptr, *B = nullptr, *C = nullptr;
	dentry *d = nullptr, *e = nullptr, *f = nullptr, *tmp = nullptr, *mnt = nullptr;
	dentry *x = nullptr, *m2 = nullptr, *z = nullptr, *theirs = nullptr;
	path saved_root, saved_pwd;
	const cred *saved_cred = nullptr;
	cred &my_cred = vfs_fixture_cred;
	user_space &us = vfs_fixture_space;
	bool us_ok = false;
	char *upage[UPAGES];
	unsigned long ubump = UBASE;
	int saved_umask;

	dentry *add(dentry *dir, const char *name, umode_t mode, const char *link = nullptr)
	{
		dentry *de = d_alloc_name(dir, name);
		if (!de)
			return nullptr;
		inode *i = tfs_new_inode(dir->super, mode, link);
		if (!i) {
			dput(de);
			return nullptr;
		}
		d_add(de, i);
		return de;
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
		mntput(&parent->handle);
	}

	explicit vfs_fixture(ktest *tc) : t(tc)
	{
		// The user pages are loaded on this CPU only.
		current->migration_disabled++;
		if (user_space_init(&us))
			return;
		us_ok = true;
		for (unsigned int i = 0; i < UPAGES; i++) {
			upage[i] = (char *)user_space_map(&us, UBASE + i * 4096);
			if (!upage[i])
				return;
		}
		user_space_load(&us);

		A = tfs_mount();
		B = tfs_mount();
		C = tfs_mount();
		if (IS_ERR(A) || IS_ERR(B) || IS_ERR(C))
			return;
		dentry *r = A->root;
		d = add(r, "d", S_IFDIR | 0755);
		e = add(d, "e", S_IFDIR | 0755);
		f = add(e, "f", S_IFREG | 0644);
		add(r, "abs", S_IFLNK | 0777, "/d/e");
		for (int i = 0; i < CHAIN_LEN; i++) {
			snprintf(vfs_chain_names[i], 4, "s%d", i);
			if (i)
				snprintf(vfs_chain_bodies[i], 4, "s%d", i - 1);
			else
				strcpy(vfs_chain_bodies[i], "d");
			if (!add(r, vfs_chain_names[i], S_IFLNK | 0777, vfs_chain_bodies[i]))
				return;
		}
		tmp = add(r, "tmp", S_IFDIR | S_ISVTX | 0777);
		dentry *magic = add(r, "magic", S_IFLNK | 0777, "");
		if (!magic)
			return;
		kfree(magic->inode->special);
		magic->inode->special = nullptr;
		magic->inode->ops = &vfs_magic_iops;
		mnt = add(r, "mnt", S_IFDIR | 0755);
		x = add(B->root, "x", S_IFDIR | 0755);
		m2 = add(x, "m2", S_IFDIR | 0755);
		z = add(C->root, "z", S_IFREG | 0644);
		if (!d || !e || !f || !tmp || !mnt || !x || !m2 || !z)
			return;
		theirs = add(tmp, "theirs", S_IFREG | 0666);
		if (!theirs)
			return;
		theirs->inode->owner_uid = 2000;
		theirs->inode->owner_gid = 2000;
		{
			tfs_data *fd = tfs_of(f->inode);
			fd->buf = tfs_strdup("hello");
			fd->cap = 6;
			f->inode->size = 5;
		}
		attach(B, A, mnt);
		attach(C, B, m2);
		vfs_test_ns.seq = 1;
		real_mount(A)->ns = &vfs_test_ns;
		vfs_magic_target = {A, e};

		saved_cred = current->subjective_cred;
		my_cred = *saved_cred;
		atomic_set(&my_cred.usage, 1);
		current->subjective_cred = &my_cred;

		fs_struct *fs = current->fs;
		{
			spin_lock_guard g(&fs->lock);
			saved_root = fs->root_path;
			saved_pwd = fs->cwd_path;
			saved_umask = fs->umask;
			fs->root_path = {};
			fs->cwd_path = {};
			fs->umask = 0022;
		}
		path root = {A, A->root};
		set_fs_root(fs, &root);
		set_fs_pwd(fs, &root);
		ok = true;
	}

	~vfs_fixture()
	{
		// The case's files hold references to the fixture's credentials
		// and mounts: their deferred releases end first.
		ktest_flush_fput();
		if (ok) {
			current->subjective_cred = saved_cred;
			fs_struct *fs = current->fs;
			path r, p;
			{
				spin_lock_guard g(&fs->lock);
				r = fs->root_path;
				p = fs->cwd_path;
				fs->fs_seq++;
				fs->root_path = saved_root;
				fs->cwd_path = saved_pwd;
				fs->umask = saved_umask;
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
		KEXPECT_TRUE(t, hlist_empty(&tfs_type.instances));
		if (us_ok)
			user_space_destroy(&us);
		current->migration_disabled--;
	}

	// The caller's identity for permission cases.
	void become(kuid_t uid, kgid_t gid, u64 caps)
	{
		my_cred.real_uid = my_cred.effective_uid = my_cred.fs_uid = uid;
		my_cred.real_gid = my_cred.effective_gid = my_cred.fs_gid = gid;
		my_cred.effective_caps = my_cred.permitted_caps = caps;
	}
	void become_root() { become(0, 0, ~0ull); }

	// Copies bytes into user memory: the user address.
	unsigned long ucopy(const void *src, size_t len)
	{
		unsigned long a = ubump;
		if (a + len > UBASE + UPAGES * 4096) {
			ubump = UBASE;
			a = ubump;
		}
		memcpy(kaddr(a), src, len);
		ubump = (a + len + 7) & ~7ul;
		return a;
	}
	unsigned long ustr(const char *s) { return ucopy(s, strlen(s) + 1); }
	unsigned long ualloc(size_t len)
	{
		unsigned long a = ucopy("", 1);
		ubump = (a + len + 7) & ~7ul;
		memset(kaddr(a), 0, len);
		return a;
	}
	char *kaddr(unsigned long ua)
	{
		unsigned long off = ua - UBASE;
		return upage[off / 4096] + off % 4096;
	}
	void reset_user() { ubump = UBASE; }
};

// Calls a system-call handler with up to six argument registers.
long sys(long (*fn)(entry_register_frame *), unsigned long bx = 0, unsigned long cx = 0,
	 unsigned long dx = 0, unsigned long si = 0, unsigned long di = 0, unsigned long bp = 0)
{
	entry_register_frame r = {};
	r.bx = bx;
	r.cx = cx;
	r.dx = dx;
	r.si = si;
	r.di = di;
	r.bp = bp;
	return fn(&r);
}

} // namespace
