// In-kernel tests of the simple file-system library pieces that are not
// ramfs's: control file systems from a table, pseudo file systems and
// unnamed inodes, pinned internal mounts, subtree removal, the
// always-empty directory and the addressability check.
#include "../ramfs/tests/ramfs_fixture.h"
#include <omvek/fs_context.h>
#include <omvek/slab.h>

using namespace ramfs_test;

namespace {

const file_ops_table ctl_fops = {};
const file_descr ctl_files[] = {
	{nullptr, nullptr, 0}, {"one", &ctl_fops, 0644}, {"two", &ctl_fops, 0400}, {nullptr, nullptr, 0},
	{"four", &ctl_fops, 0600}, {"", nullptr, 0},
};

int ctl_fill(superblock *sb, fs_context *) { return simple_fill_super(sb, 0x6e6f6e65, ctl_files); }
int ctl_get_tree(fs_context *fc) { return get_tree_nodev(fc, ctl_fill); }
const fs_context_ops_table ctl_ctx = {.get_tree = ctl_get_tree};
int ctl_init(fs_context *fc)
{
	fc->ctx_ops = &ctl_ctx;
	return 0;
}
fs_type ctl_type = {.type_name = "ktctlfs", .init_context = ctl_init, .kill_instance = kill_litter_super};

dentry *child(dentry *dir, const char *name)
{
	u64 hl = hashlen_string(dir, name);
	hashed_name key = {(u32)hl, (u32)(hl >> 32), (const unsigned char *)name};
	return d_lookup(dir, &key);
}

// Rows become files numbered by index; a row at index 1 is warned about
// but made; null names are skipped and an empty one ends the table.
void tc_fill_super_from_table(ktest *t)
{
	u64 mark = ktest_log_mark();
	mount_handle *mnt = kern_mount(&ctl_type);
	KASSERT_TRUE(t, !IS_ERR(mnt));
	KEXPECT_TRUE(t, ktest_log_has(mark, "simple_fill_super: ktctlfs passed in a files arraywith an index of 1!"));
	dentry *root = mnt->root;
	KEXPECT_EQ(t, root->inode->ino, 1ul);
	KEXPECT_EQ(t, root->inode->i_mode, (umode_t)(S_IFDIR | 0755));
	KEXPECT_EQ(t, root->super->s_fs_magic, 0x6e6f6e65ul);
	struct row {
		const char *name;
		unsigned long ino;
		umode_t mode;
	} rows[] = {{"one", 1, 0644}, {"two", 2, 0400}, {"four", 4, 0600}};
	for (const row &r : rows) {
		dentry *d = child(root, r.name);
		KEXPECT_TRUE(t, d && d->inode);
		if (d && d->inode) {
			KEXPECT_EQ(t, d->inode->ino, r.ino);
			KEXPECT_EQ(t, d->inode->i_mode, (umode_t)(S_IFREG | r.mode));
			KEXPECT_TRUE(t, d->inode->file_ops == &ctl_fops);
		}
		dput(d);
	}
	KEXPECT_TRUE(t, child(root, "") == nullptr);
	kern_unmount(mnt);
	rcu_barrier();
	KEXPECT_TRUE(t, hlist_empty(&ctl_type.instances));
}

int pseudo_init(fs_context *fc) { return init_pseudo(fc, 0x50534555) ? 0 : -ENOMEM; }
fs_type pseudo_type = {.type_name = "ktpseudofs", .init_context = pseudo_init, .kill_instance = kill_anon_super};

void tc_pseudo_fs_and_anon_inode(ktest *t)
{
	mount_handle *mnt = nullptr;
	int count = 0;
	KASSERT_EQ(t, simple_pin_fs(&pseudo_type, &mnt, &count), 0);
	mount_handle *first = mnt;
	KEXPECT_EQ(t, simple_pin_fs(&pseudo_type, &mnt, &count), 0);
	KEXPECT_TRUE(t, mnt == first);
	KEXPECT_EQ(t, count, 2);

	superblock *sb = mnt->sb;
	KEXPECT_EQ(t, sb->s_fs_magic, 0x50534555ul);
	KEXPECT_EQ(t, mnt->root->inode->i_mode, (umode_t)(S_IFDIR | 0600));
	KEXPECT_EQ(t, sb->s_maxbytes, (1ll << 44) - (loff_t)PAGE_SIZE);
	inode *a = alloc_anon_inode(sb);
	inode *b = alloc_anon_inode(sb);
	KASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b));
	KEXPECT_NE(t, a->ino, b->ino);
	KEXPECT_EQ(t, a->i_mode, (umode_t)0600);
	KEXPECT_EQ(t, a->state & I_DIRTY, I_DIRTY);
	KEXPECT_TRUE(t, a->mapping->ops == &anon_inode_aops);
	iput(a);
	iput(b);

	simple_release_fs(&mnt, &count);
	KEXPECT_TRUE(t, mnt == first);
	simple_release_fs(&mnt, &count);
	KEXPECT_TRUE(t, mnt == nullptr);
	KEXPECT_EQ(t, count, 0);
	rcu_barrier();
	KEXPECT_TRUE(t, hlist_empty(&pseudo_type.instances));
}

int removed;
void count_removed(dentry *) { removed++; }

// A subtree of a ramfs instance removed in one call: every entry reported,
// link counts back, the files' pages gone.
void tc_recursive_removal(ktest *t)
{
	ramfs_mount m;
	KASSERT_TRUE(t, m.ok());
	long files = node_state_exact(NR_FILE_PAGES);
	dentry *top = make(m.root, "top", S_IFDIR | 0755);
	KASSERT_TRUE(t, !IS_ERR(top));
	dentry *sub = make(top, "sub", S_IFDIR | 0755);
	dentry *f1 = make(top, "f1", S_IFREG | 0644);
	dentry *f2 = make(sub, "f2", S_IFREG | 0644);
	KASSERT_TRUE(t, !IS_ERR(sub) && !IS_ERR(f1) && !IS_ERR(f2));
	{
		open_file of(m.mnt, f2);
		KEXPECT_EQ(t, of.pwrite("abc", 3, 8192), (ssize_t)3);
	}
	dput(f1);
	dput(f2);
	dput(sub);
	KEXPECT_EQ(t, m.root->inode->nlink, 3u);

	removed = 0;
	simple_recursive_removal(top, count_removed);
	KEXPECT_EQ(t, removed, 4);
	KEXPECT_EQ(t, m.root->inode->nlink, 2u);
	KEXPECT_TRUE(t, d_unhashed(top) || !top->inode);
	dput(top);
	KEXPECT_TRUE(t, child(m.root, "top") == nullptr);
	KEXPECT_EQ(t, node_state_exact(NR_FILE_PAGES), files);
}

struct entry_counter {
	dir_reader r;
	int n;
};

bool count_entry(dir_reader *r, const char *, int, loff_t, u64, unsigned int)
{
	container_of(r, entry_counter, r)->n++;
	return true;
}

void tc_empty_dir_and_addressable(ktest *t)
{
	ramfs_mount m;
	KASSERT_TRUE(t, m.ok());
	inode *ino = new_inode(m.root->super);
	KASSERT_TRUE(t, ino);
	make_empty_dir_inode(ino);
	KEXPECT_TRUE(t, is_empty_dir_inode(ino));
	KEXPECT_EQ(t, ino->i_mode, (umode_t)(S_IFDIR | 0555));
	KEXPECT_EQ(t, ino->nlink, 2u);
	KEXPECT_EQ(t, PTR_ERR(ino->ops->lookup(ino, nullptr, 0)), (long)-ENOENT);
	KEXPECT_EQ(t, ino->ops->setattr(nullptr, nullptr, nullptr), -EPERM);
	dentry *d = d_alloc_name(m.root, "empty");
	KASSERT_TRUE(t, d);
	d_instantiate(d, ino);
	{
		open_file of(m.mnt, d);
		entry_counter c = {{count_entry, 0}, 0};
		KEXPECT_EQ(t, of.f.ops->iterate_shared(&of.f, &c.r), 0);
		KEXPECT_EQ(t, c.n, 2);
		KEXPECT_EQ(t, of.f.ops->llseek(&of.f, 0, 2), (loff_t)2);
		KEXPECT_EQ(t, of.f.ops->llseek(&of.f, 1, 1), (loff_t)-EINVAL);
		KEXPECT_EQ(t, of.f.ops->read(&of.f, nullptr, 1, &of.f.position), (ssize_t)-EISDIR);
	}
	dput(d);

	struct row {
		unsigned int bits;
		u64 blocks;
		int want;
	};
	static constexpr row rows[] = {
		{12, 0, 0}, {8, 10, -EINVAL}, {13, 10, -EINVAL}, {12, (1ull << 32) + 1, -EFBIG},
		{12, 1ull << 32, 0}, {9, 1ull << 35, 0}, {9, (1ull << 35) + 1, -EFBIG},
	};
	for (const row &r : rows)
		KEXPECT_EQ(t, generic_check_addressable(r.bits, r.blocks), r.want);
}

} // namespace

KTEST_SUITE(libfs, KTEST_CASE(tc_fill_super_from_table), KTEST_CASE(tc_pseudo_fs_and_anon_inode),
	    KTEST_CASE(tc_recursive_removal), KTEST_CASE(tc_empty_dir_and_addressable));
