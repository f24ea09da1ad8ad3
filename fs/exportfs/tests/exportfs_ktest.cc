// In-kernel tests of file handles on a fixture file system whose tree is a
// fixed table, so that its dentries can be dropped and its inodes found
// again by number: encoding, decoding with and without acceptance, the
// reconnection of disconnected directories, stale handles, and the check
// that keeps a handle inside the mount it is opened through.
#include <omvek/ktest.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/exportfs.h>
#include <omvek/fs.h>
#include <omvek/fs_context.h>
#include <omvek/libfs.h>
#include <omvek/mount.h>
#include <omvek/ramfs.h>
#include <omvek/rcupdate.h>
#include <omvek/string.h>

namespace {

struct node {
	unsigned long ino;
	unsigned long parent;
	const char *name;
	bool dir;
	bool hidden; // not listed or found by name in its parent
};

constexpr u32 GEN = 7;

node nodes[] = {
	{1, 1, "/", true, false}, {2, 1, "a", true, false}, {3, 2, "b", true, false},
	{4, 3, "f", false, false}, {5, 1, "x", true, false},
};

node *find_node(unsigned long ino)
{
	for (node &n : nodes)
		if (n.ino == ino)
			return &n;
	return nullptr;
}

node *find_child(unsigned long dir, const char *name, unsigned int len)
{
	for (node &n : nodes)
		if (n.parent == dir && n.ino != dir && !n.hidden && strlen(n.name) == len && !memcmp(n.name, name, len))
			return &n;
	return nullptr;
}

dentry *hfs_lookup(inode *dir, dentry *d, unsigned int);
int hfs_iterate(file *f, dir_reader *r);

const inode_ops_table hfs_dir_iops = {.lookup = hfs_lookup};
const file_ops_table hfs_dir_fops = {.iterate_shared = hfs_iterate};

inode *hfs_get_inode(superblock *sb, u64 ino, u32 gen)
{
	node *n = find_node((unsigned long)ino);
	if (!n || gen != GEN)
		return (inode *)ERR_PTR(-ESTALE);
	inode *i = iget_locked(sb, n->ino);
	if (!i)
		return (inode *)ERR_PTR(-ENOMEM);
	if (i->state & I_NEW) {
		i->generation = GEN;
		if (n->dir) {
			i->i_mode = S_IFDIR | 0755;
			i->ops = &hfs_dir_iops;
			i->file_ops = &hfs_dir_fops;
			set_nlink(i, 2);
		} else {
			i->i_mode = S_IFREG | 0644;
		}
		unlock_new_inode(i);
	}
	return i;
}

dentry *hfs_lookup(inode *dir, dentry *d, unsigned int)
{
	node *n = find_child(dir->ino, (const char *)d->name.name, d->name.len);
	inode *i = n ? hfs_get_inode(dir->sb, n->ino, GEN) : nullptr;
	return d_splice_alias(i, d);
}

int hfs_iterate(file *f, dir_reader *r)
{
	unsigned long dir = f->inode->ino;
	loff_t i = 0;
	for (node &n : nodes) {
		if (n.parent != dir || n.ino == dir || n.hidden)
			continue;
		if (i++ < r->pos)
			continue;
		if (!dir_emit(r, n.name, (int)strlen(n.name), n.ino, n.dir ? 4 : 8))
			return 0;
		r->pos++;
	}
	return 0;
}

dentry *hfs_fh_to_dentry(superblock *sb, fid *h, int len, int type)
{
	return generic_fh_to_dentry(sb, h, len, type, hfs_get_inode);
}

dentry *hfs_fh_to_parent(superblock *sb, fid *h, int len, int type)
{
	return generic_fh_to_parent(sb, h, len, type, hfs_get_inode);
}

dentry *hfs_get_parent(dentry *child)
{
	node *n = find_node(child->inode->ino);
	return d_obtain_alias(hfs_get_inode(child->super, n->parent, GEN));
}

const export_ops_table hfs_export_ops = {
	.fh_to_dentry = hfs_fh_to_dentry,
	.fh_to_parent = hfs_fh_to_parent,
	.get_parent = hfs_get_parent,
};

const super_ops_table hfs_sops = {.drop_inode = generic_delete_inode};

int hfs_fill(superblock *sb, fs_context *)
{
	sb->s_ops = &hfs_sops;
	sb->s_export_ops = &hfs_export_ops;
	inode *root = hfs_get_inode(sb, 1, GEN);
	if (IS_ERR(root))
		return (int)PTR_ERR(root);
	sb->s_root_dentry = d_make_root(root);
	return sb->s_root_dentry ? 0 : -ENOMEM;
}

int hfs_get_tree(fs_context *fc) { return get_tree_nodev(fc, hfs_fill); }
const fs_context_ops_table hfs_ctx = {.get_tree = hfs_get_tree};
fs_type hfs_type = {.type_name = "kthandlefs", .kill_instance = kill_anon_super};

// A mounted instance; every case starts with an empty dentry cache below
// the root and the table as declared.
struct hfs_mount {
	mount_handle *mnt = nullptr;
	hfs_mount()
	{
		for (node &n : nodes)
			n.hidden = false;
		fs_context fc = {};
		fc.ctx_ops = &hfs_ctx;
		fc.fs_type_ref = &hfs_type;
		mnt = fc_mount(&fc);
		if (fc.root_dentry) {
			superblock *sb = fc.root_dentry->super;
			dput(fc.root_dentry);
			deactivate_super(sb);
		}
		if (IS_ERR(mnt))
			mnt = nullptr;
	}
	~hfs_mount()
	{
		for (node &n : nodes)
			n.hidden = false;
		if (mnt)
			mntput(mnt);
		rcu_barrier();
	}
	bool ok() const { return mnt; }
	superblock *sb() const { return mnt->sb; }
	// Forget every unused dentry, and with them the inodes.
	void forget() const { shrink_dcache_sb(mnt->sb); }
	dentry *walk(const char *const *names, int n) const
	{
		dentry *d = dget(mnt->root);
		for (int i = 0; i < n; i++) {
			dentry *c = d_alloc_name(d, names[i]);
			dentry *res = d->inode->ops->lookup(d->inode, c, 0);
			if (res) {
				dput(c);
				c = res;
			}
			dput(d);
			if (IS_ERR(c))
				return c;
			d = c;
		}
		return d;
	}
};

int accept_all(void *, dentry *) { return 1; }

struct encoded {
	fid h;
	int len = MAX_HANDLE_WORDS;
	int type = 0;
};

void tc_encode_room(ktest *t)
{
	hfs_mount m;
	KASSERT_TRUE(t, m.ok());
	const char *path_f[] = {"a", "b", "f"};
	dentry *f = m.walk(path_f, 3);
	KASSERT_TRUE(t, !IS_ERR(f));
	dentry *b = dget_parent(f);

	struct row {
		dentry *d;
		int room, flags, want_type, want_len;
	} rows[] = {
		{f, 1, 0, FILEID_INVALID, 2},
		{f, 3, EXPORT_FH_CONNECTABLE, FILEID_INVALID, 4},
		{f, 4, EXPORT_FH_CONNECTABLE, FILEID_INO32_GEN_PARENT, 4},
		{f, 4, 0, FILEID_INO32_GEN, 2},
		// A directory never carries its parent.
		{b, 4, EXPORT_FH_CONNECTABLE, FILEID_INO32_GEN, 2},
	};
	for (const row &r : rows) {
		encoded e;
		e.len = r.room;
		e.type = exportfs_encode_fh(r.d, &e.h, &e.len, r.flags);
		KEXPECT_EQ(t, e.type, r.want_type);
		KEXPECT_EQ(t, e.len, r.want_len);
		if (e.type == FILEID_INO32_GEN_PARENT) {
			KEXPECT_EQ(t, e.h.raw[0], 4u);
			KEXPECT_EQ(t, e.h.raw[1], GEN);
			KEXPECT_EQ(t, e.h.raw[2], 3u);
		}
	}
	// Operations that cannot decode: only an identifier can be had.
	ktest_restore<const export_ops_table *> ops{&m.sb()->s_export_ops};
	static const export_ops_table no_decode = {.get_parent = hfs_get_parent};
	m.sb()->s_export_ops = &no_decode;
	encoded e;
	KEXPECT_EQ(t, exportfs_encode_fh(f, &e.h, &e.len, 0), -EOPNOTSUPP);
	KEXPECT_EQ(t, exportfs_encode_fh(f, &e.h, &e.len, EXPORT_FH_FID), FILEID_INO32_GEN);
	dput(b);
	dput(f);
}

encoded encode_path(ktest *t, const hfs_mount &m, const char *const *names, int n, int flags)
{
	encoded e;
	dentry *d = m.walk(names, n);
	if (!KEXPECT_TRUE(t, !IS_ERR(d)))
		return e;
	e.type = exportfs_encode_fh(d, &e.h, &e.len, flags);
	dput(d);
	m.forget();
	return e;
}

// Without a callback the object comes back disconnected; with one, the
// directory is reconnected up to the root.
void tc_decode_and_reconnect_directory(ktest *t)
{
	hfs_mount m;
	KASSERT_TRUE(t, m.ok());
	const char *path_b[] = {"a", "b"};
	encoded e = encode_path(t, m, path_b, 2, 0);
	KASSERT_EQ(t, e.type, FILEID_INO32_GEN);
	KEXPECT_TRUE(t, ilookup(m.sb(), 3) == nullptr);

	dentry *d = exportfs_decode_fh_raw(m.mnt, &e.h, e.len, e.type, nullptr, nullptr);
	KASSERT_TRUE(t, !IS_ERR_OR_NULL(d));
	KEXPECT_TRUE(t, (d->entry_flags & DENTRY_DISCONNECTED) && IS_ROOT(d));
	KEXPECT_EQ(t, d->inode->ino, 3ul);
	dput(d);
	m.forget();

	d = exportfs_decode_fh(m.mnt, &e.h, e.len, e.type, exportfs_dentry_under_mount, m.mnt);
	KASSERT_TRUE(t, !IS_ERR_OR_NULL(d));
	KEXPECT_FALSE(t, d->entry_flags & DENTRY_DISCONNECTED);
	KEXPECT_FALSE(t, IS_ROOT(d));
	KEXPECT_STREQ(t, (const char *)d->name.name, "b");
	KEXPECT_STREQ(t, (const char *)d->parent->name.name, "a");
	KEXPECT_TRUE(t, d->parent->parent == m.mnt->root);
	KEXPECT_FALSE(t, d->parent->entry_flags & DENTRY_DISCONNECTED);
	dput(d);
}

// A file: its parent from the handle, reconnected, then its name found by
// reading the parent and looked up there.
void tc_decode_file_through_parent(ktest *t)
{
	hfs_mount m;
	KASSERT_TRUE(t, m.ok());
	const char *path_f[] = {"a", "b", "f"};
	encoded e = encode_path(t, m, path_f, 3, EXPORT_FH_CONNECTABLE);
	KASSERT_EQ(t, e.type, FILEID_INO32_GEN_PARENT);

	dentry *d = exportfs_decode_fh(m.mnt, &e.h, e.len, e.type, exportfs_dentry_under_mount, m.mnt);
	KASSERT_TRUE(t, !IS_ERR_OR_NULL(d));
	KEXPECT_STREQ(t, (const char *)d->name.name, "f");
	KEXPECT_STREQ(t, (const char *)d->parent->name.name, "b");
	KEXPECT_TRUE(t, d->parent->parent->parent == m.mnt->root);
	KEXPECT_FALSE(t, d->entry_flags & DENTRY_DISCONNECTED);
	// Decoding again finds the connected alias without any search.
	dentry *again = exportfs_decode_fh(m.mnt, &e.h, e.len, e.type, exportfs_dentry_under_mount, m.mnt);
	KEXPECT_TRUE(t, again == d);
	if (!IS_ERR_OR_NULL(again))
		dput(again);
	dput(d);

	// Without the parent's words a file whose alias is gone cannot be
	// placed.
	m.forget();
	KEXPECT_EQ(t, PTR_ERR(exportfs_decode_fh(m.mnt, &e.h, 2, FILEID_INO32_GEN, exportfs_dentry_under_mount,
						  m.mnt)),
		   (long)-ESTALE);
}

// Handles that lead nowhere, or out of the mount they are opened through.
void tc_stale_and_escaping_handles(ktest *t)
{
	hfs_mount m;
	KASSERT_TRUE(t, m.ok());
	const char *path_b[] = {"a", "b"};
	const char *path_f[] = {"a", "b", "f"};
	const char *path_x[] = {"x"};
	encoded eb = encode_path(t, m, path_b, 2, 0);
	encoded ef = encode_path(t, m, path_f, 3, EXPORT_FH_CONNECTABLE);
	KASSERT_EQ(t, ef.type, FILEID_INO32_GEN_PARENT);

	// A wrong generation.
	encoded bad = eb;
	bad.h.raw[1] = GEN + 1;
	KEXPECT_EQ(t, PTR_ERR(exportfs_decode_fh(m.mnt, &bad.h, bad.len, bad.type, accept_all, nullptr)),
		   (long)-ESTALE);

	// A mount showing only the subtree x: the handle of f must not open
	// through it.
	dentry *x = m.walk(path_x, 1);
	KASSERT_TRUE(t, !IS_ERR(x));
	mount_handle only_x = {x, m.sb(), 0, nullptr};
	KEXPECT_EQ(t, PTR_ERR(exportfs_decode_fh_raw(m.mnt, &ef.h, ef.len, ef.type, exportfs_dentry_under_mount,
						      &only_x)),
		   (long)-EACCES);
	KEXPECT_EQ(t, PTR_ERR(exportfs_decode_fh(m.mnt, &eb.h, eb.len, eb.type, exportfs_dentry_under_mount,
						  &only_x)),
		   (long)-ESTALE);
	dput(x);
	m.forget();

	// The parent no longer lists b: reconnection cannot reach the root.
	nodes[2].hidden = true;
	KEXPECT_EQ(t, PTR_ERR(exportfs_decode_fh(m.mnt, &eb.h, eb.len, eb.type, accept_all, nullptr)),
		   (long)-ESTALE);
	m.forget();
	nodes[2].hidden = false;
	dentry *ok = exportfs_decode_fh(m.mnt, &eb.h, eb.len, eb.type, accept_all, nullptr);
	KEXPECT_TRUE(t, !IS_ERR_OR_NULL(ok));
	if (!IS_ERR_OR_NULL(ok))
		dput(ok);
}

// ramfs brings no handle operations: only identifiers can be had, and its
// handles do not decode.
void tc_ramfs_handles(ktest *t)
{
	char opts[] = "mode=755";
	mount_handle *mnt = vfs_kern_mount(&ramfs_fs_type, 0, "ramfs", opts);
	KASSERT_TRUE(t, !IS_ERR(mnt));
	encoded e;
	KEXPECT_EQ(t, exportfs_encode_fh(mnt->root, &e.h, &e.len, EXPORT_FH_FID), FILEID_INO32_GEN);
	KEXPECT_EQ(t, e.h.raw[0], (u32)mnt->root->inode->ino);
	KEXPECT_EQ(t, PTR_ERR(exportfs_decode_fh(mnt, &e.h, e.len, e.type, accept_all, nullptr)), (long)-ESTALE);
	kern_unmount(mnt);
}

} // namespace

KTEST_SUITE(exportfs, KTEST_CASE(tc_encode_room), KTEST_CASE(tc_decode_and_reconnect_directory),
	    KTEST_CASE(tc_decode_file_through_parent), KTEST_CASE(tc_stale_and_escaping_handles),
	    KTEST_CASE(tc_ramfs_handles));
