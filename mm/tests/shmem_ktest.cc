// In-kernel tests of tmpfs reconfiguration: limits may be changed but not
// added to an unlimited instance, nor lowered below what is in use, and
// swap cannot be turned off afterwards.
#include <omvek/ktest.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/fs_context.h>
#include <omvek/mount.h>
#include <omvek/pagemap.h>
#include <omvek/rcupdate.h>
#include <omvek/shmem_fs.h>
#include <omvek/string.h>

namespace {

struct tmpfs_mount {
	mount_handle *mnt;
	explicit tmpfs_mount(const char *options)
	{
		char opts[64];
		strscpy(opts, options, sizeof(opts));
		mnt = vfs_kern_mount(&shmem_fs_type, 0, "tmpfs", opts);
	}
	~tmpfs_mount()
	{
		if (!IS_ERR_OR_NULL(mnt))
			kern_unmount(mnt);
		rcu_barrier();
	}
	tmpfs_mount(const tmpfs_mount &) = delete;
	tmpfs_mount &operator=(const tmpfs_mount &) = delete;
	bool ok() const { return !IS_ERR_OR_NULL(mnt); }
	tmpfs_sb *info() const { return static_cast<tmpfs_sb *>(mnt->sb->s_fs_private); }
};

// Reconfigures m with one option (a flag when value is null).
int reconfigure(tmpfs_mount &m, const char *key, const char *value)
{
	fs_context *fc = fs_context_for_reconfigure(m.mnt->root, 0, 0);
	if (IS_ERR(fc))
		return (int)PTR_ERR(fc);
	int err = vfs_parse_fs_string(fc, key, value, value ? strlen(value) : 0);
	if (!err)
		err = fc->ctx_ops->reconfigure(fc);
	put_fs_context(fc);
	return err;
}

struct reconf_case {
	const char *mount_options;
	const char *key;
	const char *value;
	int want;
	unsigned long block_limit, inode_limit;	// afterwards
};

void tc_reconfigure_rules(ktest *t)
{
	static const reconf_case cases[] = {
		{"size=64k,nr_inodes=8", "size", "32k", 0, 8, 8},
		{"size=64k,nr_inodes=8", "size", "1m", 0, 256, 8},
		{"size=64k,nr_inodes=8", "size", "0", 0, 0, 8},
		{"size=64k,nr_inodes=8", "nr_inodes", "4", 0, 16, 4},
		{"size=64k,nr_inodes=8", "nr_inodes", "0", 0, 16, 0},
		{"size=0,nr_inodes=0", "size", "1m", -EINVAL, 0, 0},
		{"size=0,nr_inodes=0", "nr_inodes", "10", -EINVAL, 0, 0},
		{"size=0,nr_inodes=0", "size", "0", 0, 0, 0},
		{"size=64k", "noswap", nullptr, -EINVAL, 16, 0},
	};
	for (const reconf_case &c : cases) {
		tmpfs_mount m(c.mount_options);
		KASSERT_TRUE(t, m.ok());
		unsigned long inodes_before = m.info()->inode_limit;
		KEXPECT_EQ(t, reconfigure(m, c.key, c.value), c.want);
		KEXPECT_EQ(t, m.info()->block_limit, c.block_limit);
		if (c.inode_limit || strstr(c.mount_options, "nr_inodes"))
			KEXPECT_EQ(t, m.info()->inode_limit, c.inode_limit);
		else
			KEXPECT_EQ(t, m.info()->inode_limit, inodes_before);
	}
}

// Four pages in use: the limit may not drop below them; one inode besides
// the root: the inode limit may not drop below two.
void tc_limits_below_use_are_refused(ktest *t)
{
	tmpfs_mount m("size=64k,nr_inodes=8");
	KASSERT_TRUE(t, m.ok());
	dentry *root = m.mnt->root;
	dentry *d = d_alloc_name(root, "data");
	KASSERT_TRUE(t, d);
	inode *dir = root->inode;
	inode_lock(dir);
	int err = dir->ops->create(nullptr, dir, d, S_IFREG | 0600, false);
	inode_unlock(dir);
	KASSERT_EQ(t, err, 0);
	inode *ino = d->inode;
	for (unsigned long i = 0; i < 4; i++) {
		folio *f;
		KEXPECT_EQ(t, shmem_get_folio(ino, i, &f, SHMEM_GET_WRITE), 0);
		if (f) {
			folio_mark_uptodate(f);
			folio_unlock(f);
			folio_put(f);
		}
	}
	KEXPECT_EQ(t, reconfigure(m, "size", "8k"), -EINVAL);
	KEXPECT_EQ(t, m.info()->block_limit, 16ul);
	KEXPECT_EQ(t, reconfigure(m, "size", "16k"), 0);
	KEXPECT_EQ(t, m.info()->block_limit, 4ul);
	KEXPECT_EQ(t, reconfigure(m, "nr_inodes", "1"), -EINVAL);
	KEXPECT_EQ(t, reconfigure(m, "nr_inodes", "2"), 0);
	KEXPECT_EQ(t, m.info()->inode_space_left, 0ul);
	inode_lock(dir);
	KEXPECT_EQ(t, dir->ops->unlink(dir, d), 0);
	inode_unlock(dir);
	dput(d);
}

} // namespace

KTEST_SUITE(shmem, KTEST_CASE(tc_reconfigure_rules), KTEST_CASE(tc_limits_below_use_are_refused));
