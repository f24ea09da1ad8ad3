// The dentry cache on a fixture super block: names created in bulk and
// found without locks, negative entries, the lookup rules, binding to
// inodes, the LRU and shrinking back to zero, and moves that keep the hash
// consistent.
#include <omvek/ktest.h>
#include <omvek/dcache.h>
#include <omvek/bug.h>
#include <omvek/ctype.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/kthread.h>
#include <omvek/sched.h>
#include <omvek/kernel.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/rcupdate.h>
#include <omvek/wait.h>
#include <asm/msr.h>

namespace {

constexpr umode_t mode_dir = 0x4000, mode_reg = 0x8000, mode_chr = 0x2000, mode_lnk = 0xA000;

dentry *stub_lookup(inode *, dentry *, unsigned int) { return nullptr; }
const char *stub_get_link(dentry *, inode *, delayed_call *) { return nullptr; }
const inode_ops_table dir_iops = {.lookup = stub_lookup};
const inode_ops_table link_iops = {.get_link = stub_get_link};

fs_type fixture_fs_type = {.type_name = "fixturefs"};

// The super block lives on the heap: it is too large for a test's stack.
superblock *new_test_sb()
{
	superblock *sb = (superblock *)kzalloc(sizeof(superblock), GFP_KERNEL);
	BUG_ON(!sb);
	return sb;
}

// A super block with a root directory. The fixture keeps one reference on
// every inode it makes, so that refs() (the references beyond its own) can
// be read after the entries holding them are gone. Whatever a case leaves
// unreferenced is shrunk away, and the entry and inode counts must be back
// where they started.
struct fixture {
	static constexpr unsigned int max_inodes = 24;
	superblock &sb;
	inode *made[max_inodes] = {};
	unsigned int nr_made = 0;
	inode *root_inode = nullptr;
	dentry *root = nullptr;
	long base_entries, base_inodes;
	ktest *t;

	explicit fixture(ktest *tc, const dentry_ops_table *ops = nullptr)
		: sb(*new_test_sb()), t(tc)
	{
		base_entries = dentry_count(0);
		base_inodes = (long)get_nr_inodes();
		sb.s_dentry_ops = ops;
		sb.s_fs_type = &fixture_fs_type;
		strscpy(sb.s_ident, "fx0", sizeof(sb.s_ident));
		(void)list_lru_init(&sb.s_dentry_lru_list);
		(void)list_lru_init(&sb.s_inode_lru_list);
		spin_lock_init(&sb.s_inodes_lock);
		INIT_LIST_HEAD(&sb.s_all_inodes);
		spin_lock_init(&sb.s_wb_inodes_lock);
		INIT_LIST_HEAD(&sb.s_wb_inodes);
		init_rwsem(&sb.s_umount);
		mutex_init(&sb.s_vfs_rename_mutex);
		root_inode = make(mode_dir);
		if (root_inode)
			root = d_make_root(hold(root_inode));
	}
	~fixture()
	{
		if (root) {
			d_drop(root);
			dput(root);
		}
		shrink_dcache_sb(super());
		KEXPECT_EQ(t, dentry_count(0), base_entries);
		for (unsigned int i = 0; i < nr_made; i++)
			iput(made[i]);
		rcu_barrier();
		KEXPECT_EQ(t, (long)get_nr_inodes(), base_inodes);
		kfree(&sb);
	}
	// A directory (with a lookup slot unless told otherwise), a regular
	// file, a device or a symbolic link.
	inode *make(umode_t mode, const inode_ops_table *ops = nullptr)
	{
		if (nr_made == max_inodes)
			return nullptr;
		inode *i = new_inode(super());
		if (!i)
			return nullptr;
		i->i_mode = mode;
		i->ops = ops ? ops : S_ISDIR(mode) ? &dir_iops : S_ISLNK(mode) ? &link_iops : i->ops;
		made[nr_made++] = i;
		return i;
	}
	static inode *hold(inode *i)
	{
		if (i)
			ihold(i);
		return i;
	}
	static int refs(inode *i) { return atomic_read(&i->refcount) - 1; }
	superblock *super() { return &sb; }

	hashed_name key(dentry *parent, const char *name)
	{
		u64 hl = hashlen_string(parent, name);
		return {(u32)hl, (u32)(hl >> 32), (const unsigned char *)name};
	}
	// Binds a new entry, which takes a reference of its own on the inode.
	dentry *add(dentry *parent, const char *name, inode *i = nullptr)
	{
		dentry *d = d_alloc_name(parent, name);
		if (d)
			d_add(d, hold(i));
		return d;
	}
	dentry *find_rcu(dentry *parent, const char *name)
	{
		hashed_name k = key(parent, name);
		unsigned int seq;
		dentry *d = __d_lookup_rcu(parent, &k, &seq);
		if (d && READ_ONCE(d->entry_seq) != seq)
			return nullptr;
		return d;
	}
};

void name_of(char *buf, unsigned int i)
{
	// Every 16th name is long enough to live outside the entry.
	if (i % 16 == 0)
		snprintf(buf, 64, "a-rather-long-name-that-is-stored-outside-%u", i);
	else
		snprintf(buf, 64, "n%u", i);
}

void tc_many_names_found_lock_free_and_shrunk(ktest *t)
{
	constexpr unsigned int n = 10000;
	fixture f(t);
	KASSERT_TRUE(t, f.root);
	inode *files[4];
	for (auto &v : files)
		KASSERT_TRUE(t, (v = f.make(mode_reg)));
	dentry **made = (dentry **)kcalloc(n, sizeof(dentry *), GFP_KERNEL);
	KASSERT_TRUE(t, made);
	char buf[64];
	unsigned int created = 0;
	for (unsigned int i = 0; i < n; i++) {
		name_of(buf, i);
		// Odd names are negative; even ones are hard links of 4 files.
		made[i] = f.add(f.root, buf, i % 2 ? nullptr : files[i / 2 % 4]);
		created += made[i] != nullptr;
	}
	KEXPECT_EQ(t, created, n);
	KEXPECT_EQ(t, dentry_count(0), f.base_entries + n + 1);

	unsigned int found = 0, negative = 0, locked = 0;
	for (unsigned int i = 0; i < n && made[i]; i++) {
		name_of(buf, i);
		dentry *d = f.find_rcu(f.root, buf);
		found += d == made[i];
		negative += d && d_really_is_negative(d) && d_entry_type(d) == DENTRY_MISS_TYPE;
		hashed_name k = f.key(f.root, buf);
		dentry *l = d_lookup(f.root, &k);
		locked += l == made[i] && l->ref_count == 2;
		dput(l);
	}
	KEXPECT_EQ(t, found, n);
	KEXPECT_EQ(t, negative, n / 2);
	KEXPECT_EQ(t, locked, n);
	KEXPECT_TRUE(t, f.find_rcu(f.root, "n1") && !f.find_rcu(f.root, "n") && !f.find_rcu(f.root, "n10000"));
	KEXPECT_EQ(t, d_entry_type(made[2]), DENTRY_REGULAR_TYPE);
	KEXPECT_TRUE(t, made[1]->name.name == made[1]->d_iname);
	KEXPECT_TRUE(t, made[16]->name.name != made[16]->d_iname);

	// Dropped, the hashed entries stay cached on the LRU.
	long unused = dentry_count(1), neg = dentry_count(2);
	for (unsigned int i = 0; i < n; i++)
		dput(made[i]);
	KEXPECT_EQ(t, list_lru_count(&f.sb.s_dentry_lru_list), n);
	KEXPECT_EQ(t, dentry_count(1) - unused, n);
	KEXPECT_EQ(t, dentry_count(2) - neg, n / 2);
	KEXPECT_TRUE(t, f.find_rcu(f.root, "n9999"));

	shrink_dcache_sb(f.super());
	KEXPECT_EQ(t, list_lru_count(&f.sb.s_dentry_lru_list), 0);
	KEXPECT_EQ(t, dentry_count(1), unused);
	KEXPECT_EQ(t, dentry_count(2), neg);
	KEXPECT_EQ(t, dentry_count(0), f.base_entries + 1);
	KEXPECT_TRUE(t, !f.find_rcu(f.root, "n9999") && !f.find_rcu(f.root, "n2"));
	KEXPECT_TRUE(t, hlist_empty(&files[0]->aliases) && fixture::refs(files[0]) == 0);
	KEXPECT_TRUE(t, list_empty(&f.root->children));
	kfree(made);
}

// Case-insensitive names: hash and compare fold ASCII case.
int fold_hash(const dentry *parent, hashed_name *key)
{
	char lower[64];
	unsigned int len = min(key->len, 63U);
	for (unsigned int i = 0; i < len; i++)
		lower[i] = (char)tolower(key->name[i]);
	key->hash = full_name_hash(parent, lower, len);
	return 0;
}

int fold_compare(const dentry *, unsigned int len, const char *str, const hashed_name *key)
{
	return len == key->len && !strncasecmp(str, (const char *)key->name, len) ? 0 : 1;
}

const dentry_ops_table fold_ops = {.hash = fold_hash, .compare = fold_compare};

void tc_lookup_rules(ktest *t)
{
	fixture f(t);
	KASSERT_TRUE(t, f.root);
	dentry *a = f.add(f.root, "a", f.make(mode_dir));
	dentry *b = f.add(f.root, "b", f.make(mode_dir));
	KASSERT_TRUE(t, a && b);
	dentry *x = f.add(a, "name");
	dentry *unhashed = d_alloc_name(a, "ghost");
	KASSERT_TRUE(t, x && unhashed);

	struct {
		dentry *parent;
		hashed_name k;
		dentry *want;
	} cases[] = {
		{a, f.key(a, "name"), x},
		{a, f.key(a, "ghost"), nullptr},	    // allocated but never hashed
		{b, f.key(a, "name"), nullptr},	    // same hash, other parent
		{a, {f.key(a, "name").hash, 3, (const unsigned char *)"name"}, nullptr}, // length differs
		{a, f.key(a, "namf"), nullptr},	    // last byte differs
	};
	for (auto &c : cases) {
		unsigned int seq;
		KEXPECT_TRUE(t, __d_lookup_rcu(c.parent, &c.k, &seq) == c.want);
		dentry *l = __d_lookup(c.parent, &c.k);
		KEXPECT_TRUE(t, l == c.want);
		dput(l);
	}

	// Unhashing bumps the sequence so an earlier reader's check fails.
	hashed_name k = f.key(a, "name");
	unsigned int seq;
	KEXPECT_TRUE(t, __d_lookup_rcu(a, &k, &seq) == x);
	d_drop(x);
	KEXPECT_EQ(t, x->entry_seq, seq + 2);
	KEXPECT_TRUE(t, !__d_lookup_rcu(a, &k, &seq));

	// With a compare slot an upper-case key finds the lower-case name.
	dentry *ci = d_alloc_name(f.root, "ci");
	KASSERT_TRUE(t, ci);
	d_set_d_op(ci, &fold_ops);
	KEXPECT_EQ(t, ci->entry_flags & (DENTRY_HASH_OP | DENTRY_COMPARE_OP),
		   DENTRY_HASH_OP | DENTRY_COMPARE_OP);
	d_add(ci, fixture::hold(f.make(mode_dir)));
	hashed_name lower = {0, 6, (const unsigned char *)"readme"};
	dentry *r = d_alloc(ci, &lower);
	KASSERT_TRUE(t, r);
	KEXPECT_EQ(t, fold_hash(ci, &r->name), 0);
	d_rehash(r);
	hashed_name upper = {0, 6, (const unsigned char *)"README"};
	dentry *hit = d_hash_and_lookup(ci, &upper);
	KEXPECT_TRUE(t, hit == r);
	hit = __d_lookup_rcu(ci, &upper, &seq);
	KEXPECT_TRUE(t, hit == r);

	dput(r);
	dput(r);
	dput(ci);
	dput(unhashed);
	dput(x);
	dput(a);
	dput(b);
}

void tc_names_and_snapshots(ktest *t)
{
	fixture f(t);
	KASSERT_TRUE(t, f.root);
	char n35[36], n36[37];
	memset(n35, 'x', 35);
	n35[35] = 0;
	memset(n36, 'y', 36);
	n36[36] = 0;
	dentry *in = d_alloc_name(f.root, n35);
	dentry *ext = d_alloc_name(f.root, n36);
	KASSERT_TRUE(t, in && ext);
	KEXPECT_TRUE(t, in->name.name == in->d_iname && in->name.len == 35);
	KEXPECT_TRUE(t, ext->name.name != ext->d_iname && ext->name.len == 36);
	KEXPECT_EQ(t, ext->name.name[36], 0);
	KEXPECT_EQ(t, in->d_iname[35], 0);

	// A snapshot of a long name shares it and outlives the entry.
	name_snapshot snap;
	take_dentry_name_snapshot(&snap, ext);
	KEXPECT_TRUE(t, snap.name.name == ext->name.name);
	dput(ext);
	KEXPECT_EQ(t, memcmp(snap.name.name, n36, 37), 0);
	release_dentry_name_snapshot(&snap);
	take_dentry_name_snapshot(&snap, in);
	KEXPECT_TRUE(t, snap.name.name == snap.inline_name && !strcmp((const char *)snap.inline_name, n35));
	release_dentry_name_snapshot(&snap);
	dput(in);

	KEXPECT_TRUE(t, IS_ROOT(f.root) && f.root->name.len == 1 && f.root->name.name[0] == '/');
}

void tc_binding_types_and_aliases(ktest *t)
{
	fixture f(t);
	KASSERT_TRUE(t, f.root);
	struct {
		umode_t mode;
		bool lookup, get_link;
		u32 attr;
		u32 want;
	} types[] = {
		{mode_dir, true, false, 0, DENTRY_DIRECTORY_TYPE},
		{mode_dir, false, false, 0, DENTRY_AUTODIR_TYPE},
		{mode_reg, false, false, 0, DENTRY_REGULAR_TYPE},
		{mode_chr, false, false, 0, DENTRY_SPECIAL_TYPE},
		{mode_lnk, false, true, 0, DENTRY_SYMLINK_TYPE},
		{mode_dir, true, false, 0x800, DENTRY_DIRECTORY_TYPE | DENTRY_NEEDS_AUTOMOUNT},
	};
	for (auto &c : types) {
		static const inode_ops_table no_iops = {};
		inode *v = f.make(c.mode, c.lookup ? &dir_iops : c.get_link ? &link_iops : &no_iops);
		KASSERT_TRUE(t, v);
		v->attr_flags = c.attr;
		KEXPECT_EQ(t, d_flags_for_inode(v), c.want);
		// The answer is cached for the next binding.
		KEXPECT_EQ(t, d_flags_for_inode(v), c.want);
	}
	KEXPECT_EQ(t, d_flags_for_inode(nullptr), 0);

	// A file's only alias unhashed: not found; a directory's: found.
	inode *file = f.make(mode_reg), *dir = f.make(mode_dir);
	KASSERT_TRUE(t, file && dir);
	dentry *fd = f.add(f.root, "file", file);
	dentry *dd = f.add(f.root, "dir", dir);
	KASSERT_TRUE(t, fd && dd);
	d_drop(fd);
	d_drop(dd);
	KEXPECT_TRUE(t, !d_find_alias(file));
	dentry *a = d_find_alias(dir);
	KEXPECT_TRUE(t, a == dd);
	dput(a);

	// A second lookup reaching the directory moves its one alias.
	d_rehash(dd);
	dentry *other = d_alloc_name(f.root, "elsewhere");
	KASSERT_TRUE(t, other);
	ihold(dir);
	dentry *spliced = d_splice_alias(dir, other);
	KEXPECT_TRUE(t, spliced == dd);
	KEXPECT_TRUE(t, f.find_rcu(f.root, "elsewhere") == dd && !f.find_rcu(f.root, "dir"));
	KEXPECT_EQ(t, fixture::refs(dir), 1);
	dput(spliced);
	dput(other);

	// Splicing the directory below itself is a loop.
	dentry *below = d_alloc_name(dd, "child");
	KASSERT_TRUE(t, below);
	ihold(dir);
	u64 mark = ktest_log_mark();
	KEXPECT_EQ(t, PTR_ERR(d_splice_alias(dir, below)), -ELOOP);
	KEXPECT_TRUE(t, ktest_log_has(mark, "VFS: Lookup of 'child' in fixturefs fx0 would have caused loop"));
	KEXPECT_EQ(t, fixture::refs(dir), 1);
	dput(below);

	// Moving an alias out of another directory only tries the rename
	// mutex: busy, the splice is stale.
	inode *sub = f.make(mode_dir);
	dentry *sd = f.add(dd, "sub", sub);
	KASSERT_TRUE(t, sd);
	constexpr bool busy_states[] = {true, false};
	for (bool busy : busy_states) {
		dentry *up = d_alloc_name(f.root, "up");
		KASSERT_TRUE(t, up);
		if (busy)
			KASSERT_TRUE(t, mutex_trylock(&f.sb.s_vfs_rename_mutex));
		ihold(sub);
		dentry *res = d_splice_alias(sub, up);
		if (busy) {
			mutex_unlock(&f.sb.s_vfs_rename_mutex);
			KEXPECT_EQ(t, PTR_ERR(res), -ESTALE);
			KEXPECT_TRUE(t, sd->parent == dd && f.find_rcu(dd, "sub") == sd);
		} else {
			KEXPECT_TRUE(t, res == sd && sd->parent == f.root && f.find_rcu(f.root, "up") == sd);
			KEXPECT_TRUE(t, !f.find_rcu(dd, "sub") && list_empty(&dd->children));
			dput(res);
		}
		KEXPECT_EQ(t, fixture::refs(sub), 1);
		dput(up);
	}
	KEXPECT_EQ(t, dd->ref_count, 1);
	dput(sd);

	// Hard links of a file each bind their own entry.
	d_rehash(fd);
	dentry *link = d_alloc_name(f.root, "link");
	KASSERT_TRUE(t, link);
	KEXPECT_TRUE(t, !d_splice_alias(fixture::hold(file), link));
	KEXPECT_TRUE(t, link->inode == file && fd->inode == link->inode);

	KEXPECT_EQ(t, PTR_ERR(d_obtain_alias(nullptr)), -ESTALE);
	ihold(file);
	dentry *obtained = d_obtain_alias(file);
	KEXPECT_TRUE(t, obtained == fd || obtained == link);
	KEXPECT_EQ(t, fixture::refs(file), 2);
	dput(obtained);

	KEXPECT_EQ(t, d_set_mounted(dd), 0);
	KEXPECT_EQ(t, d_set_mounted(dd), -EBUSY);
	d_drop(link);
	KEXPECT_EQ(t, d_set_mounted(link), -ENOENT);
	dd->entry_flags &= ~DENTRY_MOUNTED;

	// An unnamed temporary file is named after its inode number.
	inode *tmp = f.make(mode_reg);
	KASSERT_TRUE(t, tmp);
	tmp->ino = 1234;
	struct file filp = {};
	filp.path.dentry = d_alloc_name(f.root, "tmp");
	KASSERT_TRUE(t, filp.path.dentry);
	d_tmpfile(&filp, fixture::hold(tmp));
	KEXPECT_STREQ(t, (const char *)filp.path.dentry->name.name, "#1234");
	KEXPECT_TRUE(t, filp.path.dentry->name.len == 5 && tmp->nlink == 0 && d_unhashed(filp.path.dentry));
	KEXPECT_TRUE(t, d_inode(filp.path.dentry) == tmp);
	dput(filp.path.dentry);

	// The exact name of a case-folding directory gets its own entry.
	dentry *folded = f.add(f.root, "readme");
	KASSERT_TRUE(t, folded);
	hashed_name exact = {0, 6, (const unsigned char *)"ReadMe"};
	ihold(file);
	dentry *ci = d_add_ci(folded, file, &exact);
	KASSERT_TRUE(t, !IS_ERR_OR_NULL(ci));
	KEXPECT_TRUE(t, ci != folded && ci->inode == file && f.find_rcu(f.root, "ReadMe") == ci);
	ihold(file);
	KEXPECT_TRUE(t, d_add_ci(folded, file, &exact) == ci && ci->ref_count == 2);
	KEXPECT_EQ(t, fixture::refs(file), 3);
	dput(ci);
	dput(ci);
	dput(folded);

	dput(link);
	dput(fd);
	dput(dd);
}

void tc_parallel_lookup_ends_with_d_add(ktest *t)
{
	fixture f(t);
	KASSERT_TRUE(t, f.root);
	waitqueue_head wq;
	init_waitqueue_head(&wq);
	hashed_name k = f.key(f.root, "racing");
	dentry *d = d_alloc_parallel(f.root, &k, &wq);
	KASSERT_TRUE(t, !IS_ERR_OR_NULL(d));
	KEXPECT_TRUE(t, d_in_lookup(d) && d_unhashed(d));
	u32 dir_seq = f.root_inode->dir_seq;
	d_add(d, nullptr);
	KEXPECT_TRUE(t, !d_in_lookup(d) && !d_unhashed(d));
	KEXPECT_EQ(t, f.root_inode->dir_seq, dir_seq + 2);
	dentry *again = d_alloc_parallel(f.root, &k, &wq);
	KEXPECT_TRUE(t, again == d && d->ref_count == 2);
	dput(again);

	// An abandoned lookup returns the entry to plain allocated state.
	hashed_name k2 = f.key(f.root, "abandoned");
	dentry *e = d_alloc_parallel(f.root, &k2, &wq);
	KASSERT_TRUE(t, !IS_ERR_OR_NULL(e));
	__d_lookup_unhash_wake(e);
	KEXPECT_TRUE(t, !d_in_lookup(e) && d_unhashed(e));
	dput(e);
	dput(d);
}

struct lookup_waiter {
	dentry *parent;
	hashed_name key;
	waitqueue_head *wq;
	dentry *got;
	atomic_t stage;
};

int lookup_waiter_fn(void *arg)
{
	auto *w = (lookup_waiter *)arg;
	atomic_set(&w->stage, 1);
	w->got = d_alloc_parallel(w->parent, &w->key, w->wq);
	atomic_set(&w->stage, 2);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

// A second lookup of a name whose lookup is in progress sleeps on that
// lookup's queue and, woken by its end, returns the entry it made.
void tc_parallel_lookup_waiter_sleeps(ktest *t)
{
	fixture f(t);
	KASSERT_TRUE(t, f.root);
	waitqueue_head wq;
	init_waitqueue_head(&wq);
	lookup_waiter w = {f.root, f.key(f.root, "contended"), &wq, nullptr, ATOMIC_INIT(0)};
	dentry *d = d_alloc_parallel(f.root, &w.key, &wq);
	KASSERT_TRUE(t, !IS_ERR_OR_NULL(d));
	task_struct *k = kthread_run(lookup_waiter_fn, &w, "kt-lookup");
	if (KEXPECT_FALSE(t, IS_ERR(k))) {
		for (int i = 0; i < 200 && !(atomic_read(&w.stage) == 1 && waitqueue_active(&wq)); i++)
			schedule_timeout_uninterruptible(1);
		KEXPECT_TRUE(t, waitqueue_active(&wq));
		KEXPECT_EQ(t, atomic_read(&w.stage), 1);
	}
	d_add(d, nullptr);
	if (!IS_ERR(k)) {
		for (int i = 0; i < 200 && atomic_read(&w.stage) < 2; i++)
			schedule_timeout_uninterruptible(1);
		KEXPECT_EQ(t, atomic_read(&w.stage), 2);
		KEXPECT_TRUE(t, w.got == d);
		kthread_stop(k);
		if (!IS_ERR_OR_NULL(w.got))
			dput(w.got);
	}
	dput(d);
}

void tc_moves_keep_hash_consistent(ktest *t)
{
	fixture f(t);
	KASSERT_TRUE(t, f.root);
	inode *fy = f.make(mode_reg);
	dentry *a = f.add(f.root, "a", f.make(mode_dir));
	dentry *b = f.add(f.root, "b", f.make(mode_dir));
	dentry *x = f.add(a, "x-with-a-name-long-enough-to-be-external", f.make(mode_reg));
	dentry *y = f.add(b, "y", fy);
	KASSERT_TRUE(t, a && b && x && y);

	// Rename onto a new name in another directory.
	dentry *target = f.add(b, "moved");
	KASSERT_TRUE(t, target);
	u32 seq = x->entry_seq;
	d_move(x, target);
	KEXPECT_EQ(t, x->entry_seq, seq + 2);
	KEXPECT_TRUE(t, x->parent == b && !strcmp((const char *)x->name.name, "moved"));
	KEXPECT_TRUE(t, f.find_rcu(b, "moved") == x);
	KEXPECT_TRUE(t, !f.find_rcu(a, "x-with-a-name-long-enough-to-be-external"));
	KEXPECT_TRUE(t, d_unhashed(target) && target->parent == b && list_empty(&a->children));
	KEXPECT_EQ(t, a->ref_count, 1);
	KEXPECT_EQ(t, b->ref_count, 4);
	dput(target);

	// Exchange: each takes the other's parent and name.
	d_exchange(x, y);
	KEXPECT_TRUE(t, f.find_rcu(b, "y") == x && f.find_rcu(b, "moved") == y);
	dentry *target2 = f.add(a, "a-second-name-long-enough-to-be-external");
	KASSERT_TRUE(t, target2);
	d_move(y, target2);
	d_exchange(x, y);
	KEXPECT_TRUE(t, f.find_rcu(b, "y") == y);
	KEXPECT_TRUE(t, f.find_rcu(a, "a-second-name-long-enough-to-be-external") == x);
	KEXPECT_TRUE(t, !f.find_rcu(a, "y") && !f.find_rcu(b, "moved"));
	KEXPECT_TRUE(t, is_subdir(x, a) && !is_subdir(x, b) && is_subdir(y, f.root));
	KEXPECT_TRUE(t, d_ancestor(f.root, x) == a);
	dput(target2);

	// Deleting the last user's entry leaves a negative one.
	d_delete(y);
	KEXPECT_TRUE(t, d_really_is_negative(y) && !d_unhashed(y) && fixture::refs(fy) == 0);
	dput(x);
	dput(y);
	dput(a);
	dput(b);
}

// A tree a/{f0..f3, sub/{g0, g1}}, b/{h}: reclaim of parts of it.
void tc_reclaim_subtrees_and_the_lru(ktest *t)
{
	fixture f(t);
	KASSERT_TRUE(t, f.root);
	inode *file = f.make(mode_reg);
	KASSERT_TRUE(t, file);
	dentry *a = f.add(f.root, "a", f.make(mode_dir));
	dentry *b = f.add(f.root, "b", f.make(mode_dir));
	KASSERT_TRUE(t, a && b);
	dentry *sub = f.add(a, "sub", f.make(mode_dir));
	KASSERT_TRUE(t, sub);
	const char *names[] = {"f0", "f1", "f2", "f3"};
	for (const char *n : names)
		dput(f.add(a, n, file));
	dput(f.add(sub, "g0"));
	dput(f.add(sub, "g1"));
	dput(f.add(b, "h"));
	dput(sub);
	long before = dentry_count(0);
	// sub is held by its children, so it is not on the LRU.
	KEXPECT_EQ(t, list_lru_count(&f.sb.s_dentry_lru_list), 7);

	// A walk sees every entry below a once, cursors aside.
	dentry *cursor = d_alloc_cursor(a);
	KASSERT_TRUE(t, cursor);
	list_add(&cursor->sibling_link, &a->children);
	struct counter {
		static d_walk_ret count(void *p, dentry *) { ++*(int *)p; return TREE_CONTINUE; }
	};
	int seen = 0;
	d_walk(a, &seen, counter::count);
	KEXPECT_EQ(t, seen, 8);
	list_del_init(&cursor->sibling_link);
	dput(cursor);

	// From the old end: f0 is referenced and leaves the LRU, f1 was used
	// again and gets another pass, f2 is freed. Both f0 and f2 count as
	// taken off the LRU.
	dentry *held = dget(f.find_rcu(a, "f0"));
	dput(dget(f.find_rcu(a, "f1")));
	KEXPECT_TRUE(t, f.find_rcu(a, "f1")->entry_flags & DENTRY_RECENT);
	KEXPECT_EQ(t, prune_dcache_sb(f.super(), 3), 2);
	KEXPECT_EQ(t, list_lru_count(&f.sb.s_dentry_lru_list), 5);
	KEXPECT_TRUE(t, !(f.find_rcu(a, "f1")->entry_flags & DENTRY_RECENT));
	KEXPECT_TRUE(t, !f.find_rcu(a, "f2") && !(held->entry_flags & DENTRY_ON_LRU));
	KEXPECT_EQ(t, dentry_count(0), before - 1);
	dput(held);
	KEXPECT_EQ(t, list_lru_count(&f.sb.s_dentry_lru_list), 6);

	// Everything below a goes, b's subtree stays.
	shrink_dcache_parent(a);
	KEXPECT_TRUE(t, list_empty(&a->children));
	KEXPECT_EQ(t, dentry_count(0), before - 7);
	KEXPECT_TRUE(t, f.find_rcu(b, "h") && !f.find_rcu(a, "f0") && hlist_empty(&file->aliases));

	// Aliases: unreferenced ones are pruned, referenced ones stay.
	dentry *x = f.add(b, "x", file);
	dentry *y = f.add(b, "y", file);
	KASSERT_TRUE(t, x && y);
	dput(y);
	d_prune_aliases(file);
	KEXPECT_TRUE(t, file->aliases.first == &x->alias_link && !x->alias_link.next);

	// An invalidated directory is unhashed and loses its unused children.
	d_invalidate(b);
	KEXPECT_TRUE(t, d_unhashed(b) && !f.find_rcu(b, "h") && !f.find_rcu(f.root, "b"));
	KEXPECT_TRUE(t, b->children.next == &x->sibling_link && x->sibling_link.next == &b->children);

	// An entry dropped to a private list dies when the list is shrunk.
	LIST_HEAD(dispose);
	d_drop(x);
	dput_to_list(x, &dispose);
	KEXPECT_TRUE(t, x->entry_flags & DENTRY_ON_SHRINK_LIST);
	shrink_dentry_list(&dispose);
	KEXPECT_TRUE(t, list_empty(&b->children) && hlist_empty(&file->aliases));
	dput(b);
	dput(a);
}

// A pseudo file system keeps one reference on each of its entries; the
// tree's references go once, then unmount tears down the root tree and
// the anonymous roots.
void tc_genocide_and_unmount(ktest *t)
{
	fixture f(t);
	KASSERT_TRUE(t, f.root);
	inode *dir = f.make(mode_dir), *anon = f.make(mode_dir);
	KASSERT_TRUE(t, dir && anon);
	dentry *d = f.add(f.root, "d", dir);
	dentry *f0 = f.add(d, "f0", f.make(mode_reg));
	dentry *f1 = f.add(d, "f1", f.make(mode_reg));
	dentry *neg = f.add(d, "neg");
	KASSERT_TRUE(t, d && f0 && f1 && neg);
	dput(neg);
	d_genocide(f.root);
	d_genocide(f.root);
	KEXPECT_TRUE(t, d->ref_count == 3 && f0->ref_count == 0 && f1->ref_count == 0);
	KEXPECT_TRUE(t, (f0->entry_flags & DENTRY_TREE_DROPPED) && !(neg->entry_flags & DENTRY_TREE_DROPPED));

	dentry *alt = d_obtain_root(fixture::hold(anon));
	KASSERT_TRUE(t, !IS_ERR_OR_NULL(alt));
	KEXPECT_TRUE(t, !d_unhashed(alt) && IS_ROOT(alt) && !(alt->entry_flags & DENTRY_DISCONNECTED));
	KEXPECT_TRUE(t, f.sb.s_alt_roots.first == &alt->hash_link);

	dput(alt);
	f.sb.s_root_dentry = f.root;
	f.root = nullptr;
	u64 mark = ktest_log_mark();
	down_write(&f.sb.s_umount);
	shrink_dcache_for_umount(f.super());
	up_write(&f.sb.s_umount);
	KEXPECT_FALSE(t, ktest_log_has(mark, "still in use"));
	KEXPECT_TRUE(t, !f.sb.s_root_dentry && hlist_empty(&f.sb.s_alt_roots));
	KEXPECT_TRUE(t, hlist_empty(&dir->aliases) && hlist_empty(&anon->aliases) && fixture::refs(anon) == 0);
}

void tc_bench_cached_lookup(ktest *t)
{
	fixture f(t);
	KASSERT_TRUE(t, f.root);
	dentry *d = f.add(f.root, "component");
	KASSERT_TRUE(t, d);
	constexpr unsigned int rounds = 10000;
	unsigned int hits = 0;
	u64 start = rdtsc();
	for (unsigned int i = 0; i < rounds; i++) {
		u64 hl = hashlen_string(f.root, "component");
		hashed_name k = {(u32)hl, (u32)(hl >> 32), (const unsigned char *)"component"};
		unsigned int seq;
		dentry *hit = __d_lookup_rcu(f.root, &k, &seq);
		hits += hit == d && READ_ONCE(hit->entry_seq) == seq;
	}
	u64 ticks = (rdtsc() - start) / rounds;
	KEXPECT_EQ(t, hits, rounds);
	ktest_bench_report(t, "dcache hit, hash and lockless lookup of a cached component: %llu ticks",
			   ticks);
	dput(d);
}

} // namespace

KTEST_SUITE(dcache, KTEST_CASE(tc_many_names_found_lock_free_and_shrunk), KTEST_CASE(tc_lookup_rules),
	    KTEST_CASE(tc_names_and_snapshots), KTEST_CASE(tc_binding_types_and_aliases),
	    KTEST_CASE(tc_parallel_lookup_ends_with_d_add),
	    KTEST_CASE(tc_parallel_lookup_waiter_sleeps), KTEST_CASE(tc_moves_keep_hash_consistent),
	    KTEST_CASE(tc_reclaim_subtrees_and_the_lru), KTEST_CASE(tc_genocide_and_unmount),
	    KTEST_BENCH(tc_bench_cached_lookup));
