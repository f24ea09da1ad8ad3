// In-kernel tests of the file-system type registry and of super blocks: the
// find-or-create lookups behind the get_tree helpers, references and
// shutdown, anonymous device numbers, the iterators and the shrinker.
#include <omvek/ktest.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/fs_context.h>
#include <omvek/gfp.h>
#include <omvek/kernel.h>
#include <omvek/rcupdate.h>
#include <omvek/shrinker.h>
#include <omvek/slab.h>
#include <omvek/string.h>

namespace {

// ---- The registry ------------------------------------------------------------

// Types registered by a case are unregistered when it ends.
struct registry_fixture {
	fs_type *registered[4] = {};
	unsigned int n = 0;
	int add(fs_type *fs)
	{
		int err = register_filesystem(fs);
		if (!err && n < 4)
			registered[n++] = fs;
		return err;
	}
	~registry_fixture()
	{
		while (n)
			(void)unregister_filesystem(registered[--n]);
	}
};

void tc_register_and_find_types(ktest *t)
{
	registry_fixture r;
	static fs_type pseudo = {.type_name = "ktpseudofs"};
	static fs_type disk = {.type_name = "ktdiskfs", .type_flags = FS_REQUIRES_DEV | FS_HAS_SUBTYPE};
	static fs_type same_name = {.type_name = "ktpseudofs"};
	static fs_type never = {.type_name = "ktneverfs"};

	KEXPECT_EQ(t, r.add(&pseudo), 0);
	KEXPECT_EQ(t, r.add(&disk), 0);
	struct {
		fs_type *fs;
		int want;
	} again[] = {
		{&pseudo, -EBUSY},    // linked already
		{&disk, -EBUSY},      // the last one: linked although next_type is null
		{&same_name, -EBUSY}, // another record, a name in use
	};
	for (auto &c : again)
		KEXPECT_EQ(t, register_filesystem(c.fs), c.want);
	KEXPECT_TRUE(t, !same_name.next_type);

	struct {
		const char *name;
		fs_type *want;
	} lookups[] = {
		{"ktpseudofs", &pseudo},
		{"ktdiskfs", &disk},
		{"ktdiskfs.fuseblk", &disk},	// subtypes allowed
		{"ktpseudofs.sub", nullptr},	// subtypes not allowed
		{"ktpseudo", nullptr},		// a prefix is not a match
		{"ktpseudofsx", nullptr},
		{"ktneverfs", nullptr},
	};
	for (auto &c : lookups) {
		fs_type *fs = get_fs_type(c.name);
		KEXPECT_TRUE(t, fs == c.want);
		if (fs)
			put_filesystem(fs);
	}

	char buf[512];
	size_t len = filesystems_proc_text(buf, sizeof(buf));
	KASSERT_TRUE(t, len < sizeof(buf));
	KEXPECT_TRUE(t, strstr(buf, "nodev\tktpseudofs\n") != nullptr);
	KEXPECT_TRUE(t, strstr(buf, "\n\tktdiskfs\n") || !strncmp(buf, "\tktdiskfs\n", 10));
	// Registration order is list order.
	KEXPECT_TRUE(t, strstr(buf, "ktpseudofs") < strstr(buf, "ktdiskfs"));

	KEXPECT_EQ(t, unregister_filesystem(&never), -EINVAL);
	KEXPECT_EQ(t, unregister_filesystem(&pseudo), 0);
	r.registered[0] = nullptr;
	KEXPECT_EQ(t, unregister_filesystem(&pseudo), -EINVAL);
	KEXPECT_TRUE(t, !get_fs_type("ktpseudofs"));
	// Unlinked, it may be registered again.
	KEXPECT_EQ(t, register_filesystem(&pseudo), 0);
	r.registered[0] = &pseudo;
}

void tc_block_device_type_names(ktest *t)
{
	registry_fixture r;
	static fs_type a = {.type_name = "ktblka", .type_flags = FS_REQUIRES_DEV};
	static fs_type nodev = {.type_name = "ktnodev"};
	static fs_type b = {.type_name = "ktblkbb", .type_flags = FS_REQUIRES_DEV};
	char all[256];
	int base = list_bdev_fs_names(all, sizeof(all));
	KASSERT_EQ(t, r.add(&a), 0);
	KASSERT_EQ(t, r.add(&nodev), 0);
	KASSERT_EQ(t, r.add(&b), 0);
	KASSERT_EQ(t, list_bdev_fs_names(all, sizeof(all)), base + 2);
	// Each name with its NUL; the pseudo type is left out.
	size_t used = 0;
	for (int i = 0; i < base; i++)
		used += strlen(all + used) + 1;
	KEXPECT_STREQ(t, all + used, "ktblka");
	KEXPECT_STREQ(t, all + used + 7, "ktblkbb");

	// Room for the first of the two only: it is stored whole, with a warning.
	char small[256];
	u64 mark = ktest_log_mark();
	KEXPECT_EQ(t, list_bdev_fs_names(small, used + 7 + 7), base + 1);
	KEXPECT_TRUE(t, ktest_log_has(mark, "list_bdev_fs_names: truncating file system list"));
	KEXPECT_STREQ(t, small + used, "ktblka");
}

// ---- Super blocks --------------------------------------------------------------

dentry *stub_lookup(inode *, dentry *, unsigned int) { return nullptr; }
const inode_ops_table dir_iops = {.lookup = stub_lookup};

// What the test file system saw.
struct tfs_record {
	int fills, kills, put_supers;
	int fill_error;
};
tfs_record rec;

void tfs_put_super(superblock *) { rec.put_supers++; }
const super_ops_table tfs_ops = {.put_super = tfs_put_super};

int tfs_fill(superblock *sb, fs_context *)
{
	rec.fills++;
	if (rec.fill_error)
		return rec.fill_error;
	sb->s_ops = &tfs_ops;
	inode *root = new_inode(sb);
	if (!root)
		return -ENOMEM;
	root->i_mode = S_IFDIR | 0755;
	root->ops = &dir_iops;
	sb->s_root_dentry = d_make_root(root);
	return sb->s_root_dentry ? 0 : -ENOMEM;
}

void tfs_kill(superblock *sb)
{
	rec.kills++;
	kill_litter_super(sb);
}

fs_type tfs_type = {.type_name = "ktsuperfs", .kill_instance = tfs_kill};

// How the context finds its super block.
enum class keying { nodev, single, keyed };

int get_tree_nodev_op(fs_context *fc) { return get_tree_nodev(fc, tfs_fill); }
int get_tree_single_op(fs_context *fc) { return get_tree_single(fc, tfs_fill); }
int get_tree_keyed_op(fs_context *fc) { return get_tree_keyed(fc, tfs_fill, fc->super_key); }
const fs_context_ops_table nodev_ctx = {.get_tree = get_tree_nodev_op};
const fs_context_ops_table single_ctx = {.get_tree = get_tree_single_op};
const fs_context_ops_table keyed_ctx = {.get_tree = get_tree_keyed_op};

// Mounts made by a case: each is one context whose tree was got, with
// s_umount released as a mount would. Undone when the case ends, after
// which every super block of the type must be gone.
struct mount_fixture {
	static constexpr int max = 6;
	fs_context fcs[max];
	int n = 0;
	long base_inodes;
	ktest *t;

	explicit mount_fixture(ktest *tc) : fcs{}, t(tc)
	{
		rec = {};
		base_inodes = (long)get_nr_inodes();
	}
	~mount_fixture()
	{
		while (n)
			release(--n);
		rcu_barrier();
		KEXPECT_TRUE(t, hlist_empty(&tfs_type.instances));
		KEXPECT_EQ(t, (long)get_nr_inodes(), base_inodes);
	}
	// The super block of mount i, or null.
	superblock *sb(int i) { return fcs[i].root_dentry ? fcs[i].root_dentry->super : nullptr; }
	// Gets a tree; the mount's index, or the error.
	int get(keying k, void *key = nullptr, bool exclusive = false)
	{
		if (n == max)
			return -ENOSPC;
		fs_context *fc = &fcs[n];
		*fc = {};
		fc->ctx_ops = k == keying::nodev ? &nodev_ctx : k == keying::single ? &single_ctx : &keyed_ctx;
		fc->fs_type_ref = &tfs_type;
		fc->log_prefix = tfs_type.type_name;
		fc->super_key = key;
		fc->exclusive_sb = exclusive;
		int err = vfs_get_tree(fc);
		if (err)
			return err;
		up_write(&fc->root_dentry->super->s_umount);
		return n++;
	}
	void release(int i)
	{
		superblock *s = sb(i);
		if (!s)
			return;
		dput(fcs[i].root_dentry);
		fcs[i].root_dentry = nullptr;
		deactivate_super(s);
	}
};

void tc_get_tree_finds_or_makes_instances(ktest *t)
{
	mount_fixture m(t);
	int k1 = 1, k2 = 2;
	struct {
		keying k;
		void *key;
		int shares_with; // index of the earlier mount it must share, or -1
	} steps[] = {
		{keying::nodev, nullptr, -1},
		{keying::nodev, nullptr, -1}, // a new anonymous instance every time
		{keying::keyed, &k1, -1},
		{keying::keyed, &k1, 2},
		{keying::keyed, &k2, -1},
	};
	int fills = 0;
	superblock *seen[5] = {};
	for (unsigned int i = 0; i < ARRAY_SIZE(steps); i++) {
		int idx = m.get(steps[i].k, steps[i].key);
		KASSERT_TRUE(t, idx >= 0);
		superblock *s = m.sb(idx);
		seen[i] = s;
		if (steps[i].shares_with >= 0) {
			KEXPECT_TRUE(t, s == seen[steps[i].shares_with]);
			KEXPECT_EQ(t, atomic_read(&s->s_active_refs), 2);
		} else {
			fills++;
			for (unsigned int j = 0; j < i; j++)
				KEXPECT_TRUE(t, s != seen[j]);
			KEXPECT_EQ(t, atomic_read(&s->s_active_refs), 1);
		}
		KEXPECT_EQ(t, rec.fills, fills);
		KEXPECT_TRUE(t, (s->s_mount_flags & (SB_BORN | SB_ACTIVE)) == (SB_BORN | SB_ACTIVE));
		KEXPECT_STREQ(t, s->s_ident, "ktsuperfs");
		KEXPECT_STREQ(t, s->s_shrinker->name, "sb-ktsuperfs");
		KEXPECT_TRUE(t, s->s_fs_type == &tfs_type && s->s_dev_number && !(s->s_dev_number >> 20));
	}
	KEXPECT_NE(t, seen[0]->s_dev_number, seen[1]->s_dev_number);
	KEXPECT_TRUE(t, seen[2]->s_fs_private == &k1);

	// Dropping one of two mounts of an instance keeps it alive.
	m.release(3);
	KEXPECT_EQ(t, rec.kills, 0);
	KEXPECT_EQ(t, atomic_read(&seen[2]->s_active_refs), 1);
	m.release(2);
	KEXPECT_EQ(t, rec.kills, 1);
	KEXPECT_EQ(t, rec.put_supers, 1);
}

void tc_single_instance_and_refusals(ktest *t)
{
	mount_fixture m(t);
	int a = m.get(keying::single);
	int b = m.get(keying::single);
	KASSERT_TRUE(t, a >= 0 && b >= 0);
	// The second call shares the instance without filling it again.
	KEXPECT_TRUE(t, m.sb(a) == m.sb(b));
	KEXPECT_EQ(t, rec.fills, 1);

	// An exclusive request refuses to share, with a warning.
	u64 mark = ktest_log_mark();
	KEXPECT_EQ(t, m.get(keying::single, nullptr, true), -EBUSY);
	KEXPECT_TRUE(t, ktest_log_has(mark, "ktsuperfs: reusing existing filesystem not allowed"));

	// A context that already has a root is not run again.
	fs_context busy = {};
	busy.ctx_ops = &single_ctx;
	busy.fs_type_ref = &tfs_type;
	busy.root_dentry = m.sb(a)->s_root_dentry;
	KEXPECT_EQ(t, vfs_get_tree(&busy), -EBUSY);
	KEXPECT_EQ(t, rec.fills, 1);

	// A failing fill shuts the half-built instance down.
	m.release(b);
	m.release(a);
	m.n = 0;
	KEXPECT_EQ(t, rec.kills, 1);
	rec.fill_error = -EIO;
	KEXPECT_EQ(t, m.get(keying::nodev), -EIO);
	KEXPECT_EQ(t, rec.kills, 2);
	KEXPECT_TRUE(t, hlist_empty(&tfs_type.instances));
}

// An inode still referenced at unmount is reported and its operation,
// super block and mapping words are poisoned so that later use faults.
void tc_busy_inodes_poisoned_at_shutdown(ktest *t)
{
	mount_fixture m(t);
	int a = m.get(keying::nodev);
	KASSERT_TRUE(t, a >= 0);
	superblock *s = m.sb(a);
	inode *held = new_inode(s);
	KASSERT_TRUE(t, held);
	const inode_ops_table *ops = held->ops;
	u64 mark = ktest_log_mark();
	m.release(a);
	KEXPECT_TRUE(t, ktest_log_has(mark, "VFS: Busy inodes after unmount of ktsuperfs (ktsuperfs)"));
	KEXPECT_EQ(t, rec.put_supers, 1);
	constexpr unsigned long poison = 0xf5f5f5f5ul;
	KEXPECT_EQ(t, (unsigned long)held->sb, poison);
	KEXPECT_EQ(t, (unsigned long)held->ops, poison);
	KEXPECT_EQ(t, (unsigned long)held->mapping, poison);
	// Repaired by hand, the inode goes before the super block's record is
	// freed after the grace period.
	held->sb = s;
	held->ops = ops;
	held->mapping = &held->data;
	iput(held);
}

int refuse_set(superblock *, fs_context *) { return -EOVERFLOW; }

void tc_sget_set_failure_publishes_nothing(ktest *t)
{
	fs_context fc = {};
	fc.fs_type_ref = &tfs_type;
	long inodes = (long)get_nr_inodes();
	superblock *s = sget_fc(&fc, nullptr, refuse_set);
	KEXPECT_EQ(t, PTR_ERR(s), -EOVERFLOW);
	KEXPECT_TRUE(t, hlist_empty(&tfs_type.instances));
	KEXPECT_EQ(t, (long)get_nr_inodes(), inodes);
}

void count_visit(superblock *sb, void *arg)
{
	if (sb->s_fs_type == &tfs_type)
		++*(int *)arg;
}

void tc_iterators_and_device_lookup(ktest *t)
{
	mount_fixture m(t);
	int a = m.get(keying::nodev), b = m.get(keying::nodev);
	KASSERT_TRUE(t, a >= 0 && b >= 0);
	int visits = 0;
	iterate_supers(count_visit, &visits);
	KEXPECT_EQ(t, visits, 2);
	visits = 0;
	iterate_supers_type(&tfs_type, count_visit, &visits);
	KEXPECT_EQ(t, visits, 2);

	superblock *found = user_get_super(m.sb(b)->s_dev_number, false);
	KEXPECT_TRUE(t, found == m.sb(b));
	if (found)
		drop_super(found);
	found = user_get_super(m.sb(a)->s_dev_number, true);
	KEXPECT_TRUE(t, found == m.sb(a));
	if (found)
		drop_super_exclusive(found);
	KEXPECT_TRUE(t, !user_get_super(0xfffff, false));
}

void tc_anonymous_device_numbers_lowest_free(ktest *t)
{
	u32 d[3];
	for (u32 &dev : d)
		KASSERT_EQ(t, get_anon_bdev(&dev), 0);
	KEXPECT_TRUE(t, d[0] && d[1] == d[0] + 1 && d[2] == d[1] + 1);
	free_anon_bdev(d[1]);
	u32 again;
	KASSERT_EQ(t, get_anon_bdev(&again), 0);
	KEXPECT_EQ(t, again, d[1]);
	free_anon_bdev(again);
	free_anon_bdev(d[0]);
	free_anon_bdev(d[2]);
}

void tc_shrinker_counts_and_scans(ktest *t)
{
	mount_fixture m(t);
	int a = m.get(keying::nodev);
	KASSERT_TRUE(t, a >= 0);
	superblock *s = m.sb(a);
	sb_shrinker *shr = s->s_shrinker;
	KEXPECT_TRUE(t, shr->registered && shr->batch == 1024 && shr->seeks == 2);
	shrink_request sc = {.gfp = GFP_KERNEL, .node = 0, .to_scan = 0, .scanned = 0, .memcg = nullptr};
	KEXPECT_EQ(t, shr->count_objects(shr, &sc), shrink_empty);

	// 150 unused entries below the root, counted at the default pressure.
	dentry *root = s->s_root_dentry;
	for (int i = 0; i < 150; i++) {
		char name[8] = {'n', (char)('a' + i / 26 % 26), (char)('a' + i % 26), (char)('0' + i / 676), 0};
		dentry *d = d_alloc_name(root, name);
		KASSERT_TRUE(t, d);
		d_add(d, nullptr);
		dput(d);
	}
	int pressure = sysctl_vfs_cache_pressure;
	KEXPECT_EQ(t, shr->count_objects(shr, &sc), 150ul * (unsigned long)pressure / 100);
	sysctl_vfs_cache_pressure = 200;
	KEXPECT_EQ(t, shr->count_objects(shr, &sc), 300ul);
	sysctl_vfs_cache_pressure = pressure;

	// Reclaim that may not enter file systems stops at once.
	shrink_request nofs = sc;
	nofs.gfp = GFP_KERNEL & ~__GFP_FS;
	nofs.to_scan = 1000;
	KEXPECT_EQ(t, shr->scan_objects(shr, &nofs), shrink_stop);
	// Otherwise the share of dentries is scanned and freed.
	sc.to_scan = 1000;
	KEXPECT_EQ(t, shr->scan_objects(shr, &sc), 150ul);
	KEXPECT_EQ(t, list_lru_count(&s->s_dentry_lru_list), 0ul);
}

} // namespace

KTEST_SUITE(super, KTEST_CASE(tc_register_and_find_types), KTEST_CASE(tc_block_device_type_names),
	    KTEST_CASE(tc_get_tree_finds_or_makes_instances), KTEST_CASE(tc_single_instance_and_refusals),
	    KTEST_CASE(tc_sget_set_failure_publishes_nothing), KTEST_CASE(tc_iterators_and_device_lookup),
	    KTEST_CASE(tc_anonymous_device_numbers_lowest_free), KTEST_CASE(tc_shrinker_counts_and_scans),
	    KTEST_CASE(tc_busy_inodes_poisoned_at_shutdown));
