// In-kernel tests of the inode cache on a fixture super block whose
// operations record the order in which they are called.
#include <omvek/ktest.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/kernel.h>
#include <omvek/kthread.h>
#include <omvek/sched.h>
#include <omvek/wait_bit.h>
#include <omvek/rcupdate.h>
#include <omvek/shrinker.h>
#include <omvek/slab.h>
#include <omvek/string.h>

namespace {

// A file system's inode: the inode and its key.
struct test_inode {
	inode vfs;
	unsigned long key;
};

test_inode *TI(inode *inode) { return container_of(inode, test_inode, vfs); }

struct sb_fixture;

// What the recording operations saw of the inode while it was evicted.
struct evict_view {
	unsigned long state_at_evict;
	bool on_sb_list_at_evict;
	bool hashed_at_evict;
	unsigned long state_at_destroy;
	bool hashed_at_destroy;
};

// The super block lives on the heap (it is too large for a test's stack)
// and points back at its fixture.
superblock *new_test_sb()
{
	superblock *sb = (superblock *)kzalloc(sizeof(superblock), GFP_KERNEL);
	BUG_ON(!sb);
	return sb;
}

struct sb_fixture {
	superblock &sb;
	char log[48];
	unsigned int n;
	evict_view seen;
	int drop_result;
	long inodes_base, unused_base;

	explicit sb_fixture(const super_ops_table *ops)
		: sb(*new_test_sb()), log{}, n(0), seen{}, drop_result(0)
	{
		sb.s_fs_private = this;
		sb.s_ops = ops;
		sb.s_block_bits = 12;
		sb.s_block_size = 4096;
		sb.s_mount_flags = SB_ACTIVE;
		strscpy(sb.s_ident, "ktestfs", sizeof(sb.s_ident));
		(void)list_lru_init(&sb.s_dentry_lru_list);
		(void)list_lru_init(&sb.s_inode_lru_list);
		spin_lock_init(&sb.s_inodes_lock);
		INIT_LIST_HEAD(&sb.s_all_inodes);
		spin_lock_init(&sb.s_wb_inodes_lock);
		INIT_LIST_HEAD(&sb.s_wb_inodes);
		inodes_base = get_nr_inodes();
		unused_base = get_nr_inodes_unused();
	}

	// Unmount-style: whatever a failed case left unreferenced is evicted
	// and freed before the super block goes away.
	~sb_fixture()
	{
		sb.s_mount_flags &= ~SB_ACTIVE;
		evict_inodes(&sb);
		rcu_barrier();
		kfree(&sb);
	}

	void record(char c)
	{
		if (n < sizeof(log) - 1)
			log[n++] = c;
	}

	void clear_log() { memset(log, 0, sizeof(log)), n = 0; }
	bool counters_at_base() const
	{
		return (long)get_nr_inodes() == inodes_base &&
		       (long)get_nr_inodes_unused() == unused_base;
	}
};

sb_fixture *F(superblock *sb) { return (sb_fixture *)sb->s_fs_private; }

inode *rec_alloc_inode(superblock *sb)
{
	test_inode *ti = (test_inode *)kmalloc(sizeof(*ti), GFP_KERNEL);
	if (!ti)
		return nullptr;
	inode_init_once(&ti->vfs);
	ti->key = 0;
	F(sb)->record('a');
	return &ti->vfs;
}

void rec_destroy_inode(inode *inode)
{
	sb_fixture *f = F(inode->sb);
	f->seen.state_at_destroy = inode->state;
	f->seen.hashed_at_destroy = !inode_unhashed(inode);
	f->record('d');
}

void rec_free_inode(inode *inode)
{
	F(inode->sb)->record('f');
	kfree(TI(inode));
}

void rec_evict_inode(inode *inode)
{
	sb_fixture *f = F(inode->sb);
	f->seen.state_at_evict = inode->state;
	f->seen.on_sb_list_at_evict = !list_empty(&inode->sb_link);
	f->seen.hashed_at_evict = !inode_unhashed(inode);
	f->record('e');
	clear_inode(inode);
}

int rec_drop_inode(inode *inode)
{
	F(inode->sb)->record('p');
	return F(inode->sb)->drop_result;
}

int rec_write_inode(inode *inode, writeback_params *wbc)
{
	F(inode->sb)->record('w');
	return 0;
}

void rec_dirty_inode(inode *inode, int flags)
{
	F(inode->sb)->record('y');
}

const super_ops_table recording_ops = {
	.alloc_inode = rec_alloc_inode,
	.destroy_inode = rec_destroy_inode,
	.free_inode = rec_free_inode,
	.dirty_inode = rec_dirty_inode,
	.write_inode = rec_write_inode,
	.evict_inode = rec_evict_inode,
};

const super_ops_table recording_drop_ops = {
	.alloc_inode = rec_alloc_inode,
	.destroy_inode = rec_destroy_inode,
	.free_inode = rec_free_inode,
	.write_inode = rec_write_inode,
	.drop_inode = rec_drop_inode,
	.evict_inode = rec_evict_inode,
};

const super_ops_table deleting_ops = {
	.alloc_inode = rec_alloc_inode,
	.destroy_inode = rec_destroy_inode,
	.free_inode = rec_free_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = rec_evict_inode,
};

// No slot filled: inodes come from "inode_cache" and eviction is generic.
const super_ops_table empty_ops = {};

// The first lookup creates the inode in state new, initialised and hashed;
// once unlocked, every lookup of that number on that super block finds it.
void iget_locked_finds_by_number(ktest *t)
{
	static const xattr_prefix_handler *const no_handlers[] = {nullptr};
	sb_fixture f(&recording_ops), other(&recording_ops);
	f.sb.s_xattr_handlers = no_handlers;
	f.sb.s_iflags = SB_I_STABLE_WRITES;

	inode *inode = iget_locked(&f.sb, 42);
	KASSERT_TRUE(t, inode);
	KEXPECT_STREQ(t, f.log, "a");
	KEXPECT_EQ(t, inode->state, I_NEW);
	KEXPECT_EQ(t, inode->ino, 42ul);
	KEXPECT_EQ(t, atomic_read(&inode->refcount), 1);
	KEXPECT_FALSE(t, inode_unhashed(inode));
	KEXPECT_FALSE(t, list_empty(&inode->sb_link));
	KEXPECT_EQ(t, inode->nlink, 1u);
	KEXPECT_EQ(t, inode->block_bits, 12);
	KEXPECT_EQ(t, inode->op_flags, IOP_XATTR);
	KEXPECT_TRUE(t, inode->mapping == &inode->data);
	KEXPECT_TRUE(t, inode->data.owner_inode == inode);
	KEXPECT_TRUE(t, inode->data.ops == &empty_aops);
	KEXPECT_EQ(t, inode->data.alloc_flags, 0x100ccau);
	KEXPECT_EQ(t, inode->data.pages.flags, 0x21u);
	KEXPECT_EQ(t, inode->data.mapping_flags, 1ul << 8);
	KEXPECT_TRUE(t, inode->acl_access_cache == ACL_NOT_CACHED);
	KEXPECT_TRUE(t, inode->acl_default_cache == ACL_NOT_CACHED);
	KEXPECT_EQ(t, (long)get_nr_inodes(), f.inodes_base + 1);
	// Lock-free readers see it while it is new; waiting lookups would
	// block on the new bit, which only unlock_new_inode clears.
	KEXPECT_TRUE(t, find_inode_by_ino_rcu(&f.sb, 42) == inode);

	unlock_new_inode(inode);
	KEXPECT_EQ(t, inode->state, 0ul);
	KEXPECT_TRUE(t, ilookup(&f.sb, 42) == inode);
	KEXPECT_TRUE(t, iget_locked(&f.sb, 42) == inode);
	KEXPECT_EQ(t, atomic_read(&inode->refcount), 3);
	KEXPECT_STREQ(t, f.log, "a");
	KEXPECT_TRUE(t, ilookup(&f.sb, 43) == nullptr);
	KEXPECT_TRUE(t, ilookup(&other.sb, 42) == nullptr);
	KEXPECT_TRUE(t, igrab(inode) == inode);

	for (int i = 0; i < 4; i++)
		iput(inode);
	// Still linked and hashed on an active super block: cached, not evicted.
	KEXPECT_STREQ(t, f.log, "a");
	KEXPECT_EQ(t, (long)get_nr_inodes_unused(), f.unused_base + 1);
	KEXPECT_EQ(t, list_lru_count(&f.sb.s_inode_lru_list), 1ul);
}

struct iget_waiter {
	superblock *sb;
	inode *got;
	atomic_t stage;
};

int iget_waiter_fn(void *arg)
{
	auto *w = (iget_waiter *)arg;
	atomic_set(&w->stage, 1);
	w->got = iget_locked(w->sb, 77);
	atomic_set(&w->stage, 2);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

// A lookup of an inode under construction sleeps on the new bit's queue
// until unlock_new_inode wakes it, and then finds that inode.
void lookup_of_new_inode_sleeps(ktest *t)
{
	sb_fixture f(&recording_ops);
	inode *inode = iget_locked(&f.sb, 77);
	KASSERT_TRUE(t, inode);
	iget_waiter w = {&f.sb, nullptr, ATOMIC_INIT(0)};
	waitqueue_head *wq = bit_waitqueue(&inode->state, __I_NEW);
	task_struct *k = kthread_run(iget_waiter_fn, &w, "kt-iget");
	if (KEXPECT_FALSE(t, IS_ERR(k))) {
		for (int i = 0; i < 200 && !(atomic_read(&w.stage) == 1 && waitqueue_active(wq)); i++)
			schedule_timeout_uninterruptible(1);
		KEXPECT_TRUE(t, waitqueue_active(wq));
		KEXPECT_EQ(t, atomic_read(&w.stage), 1);
	}
	unlock_new_inode(inode);
	if (!IS_ERR(k)) {
		for (int i = 0; i < 200 && atomic_read(&w.stage) < 2; i++)
			schedule_timeout_uninterruptible(1);
		KEXPECT_EQ(t, atomic_read(&w.stage), 2);
		KEXPECT_TRUE(t, w.got == inode);
		kthread_stop(k);
		if (w.got)
			iput(w.got);
	}
	iput(inode);
}

// insert_inode_locked hashes an inode as new and creating: lookups fail
// instead of waiting, duplicates are refused, and an inode being freed is
// passed over.
void insert_inode_locked_creating_and_freeing(ktest *t)
{
	sb_fixture f(&recording_ops);

	inode *old = new_inode(&f.sb);
	KASSERT_TRUE(t, old);
	old->ino = 7;
	insert_inode_hash(old);
	// Pretend it is being evicted by someone else.
	old->state = I_FREEING;

	inode *fresh = new_inode(&f.sb);
	KASSERT_TRUE(t, fresh);
	fresh->ino = 7;
	KEXPECT_EQ(t, insert_inode_locked(fresh), 0);
	KEXPECT_EQ(t, fresh->state, I_NEW | I_CREATING);
	KEXPECT_TRUE(t, ilookup(&f.sb, 7) == nullptr);
	KEXPECT_TRUE(t, iget_locked(&f.sb, 7) == nullptr);

	inode *dup = new_inode(&f.sb);
	KASSERT_TRUE(t, dup);
	dup->ino = 7;
	KEXPECT_EQ(t, insert_inode_locked(dup), -EBUSY);

	unlock_new_inode(fresh);
	KEXPECT_EQ(t, fresh->state, 0ul);
	inode *found = ilookup(&f.sb, 7);
	KEXPECT_TRUE(t, found == fresh);
	iput(found);
	// A live duplicate is refused too.
	KEXPECT_EQ(t, insert_inode_locked(dup), -EBUSY);
	KEXPECT_TRUE(t, inode_unhashed(dup));

	old->state = 0;
	iput(dup);
	iput(old);
	iput(fresh);
}

int key_test(inode *inode, void *data)
{
	return TI(inode)->key == *(unsigned long *)data;
}

// Keys of 99 and above cannot be stored.
int key_set(inode *inode, void *data)
{
	unsigned long key = *(unsigned long *)data;
	if (key >= 99)
		return -ENOMEM;
	TI(inode)->key = key;
	return 0;
}

int match_key_or_stop(inode *inode, unsigned long hashval, void *data)
{
	unsigned long key = *(unsigned long *)data;
	if (key == 1000)
		return 2;
	return TI(inode)->key == key ? 1 : 0;
}

// iget5_locked finds inodes by the file system's key, even when keys share
// a hash value, and inserts nothing when the key cannot be set.
void iget5_by_key(ktest *t)
{
	sb_fixture f(&recording_ops);
	struct step {
		unsigned long key;
		bool is_new;	// a fresh inode in state new
		int same_as;	// index of the step whose inode it must be, or -1
	};
	static constexpr step steps[] = {
		{1, true, -1}, {1, false, 0}, {2, true, -1}, {2, false, 2}, {1, false, 0}, {99, false, -1},
	};
	inode *got[ARRAY_SIZE(steps)] = {};

	for (unsigned int i = 0; i < ARRAY_SIZE(steps); i++) {
		const step &s = steps[i];
		unsigned long key = s.key;
		got[i] = iget5_locked(&f.sb, 5, key_test, key_set, &key);
		if (s.key >= 99) {
			KEXPECT_TRUE(t, got[i] == nullptr);
			continue;
		}
		KASSERT_TRUE(t, got[i]);
		KEXPECT_EQ(t, TI(got[i])->key, s.key);
		KEXPECT_EQ(t, !!(got[i]->state & I_NEW), s.is_new);
		if (s.same_as >= 0)
			KEXPECT_TRUE(t, got[i] == got[s.same_as]);
		if (s.is_new)
			unlock_new_inode(got[i]);
	}
	// Two inodes kept; the one whose key could not be set was destroyed
	// and freed again.
	rcu_barrier();
	KEXPECT_STREQ(t, f.log, "aaadf");
	KEXPECT_EQ(t, (long)get_nr_inodes(), f.inodes_base + 2);

	unsigned long key = 2;
	KEXPECT_TRUE(t, find_inode_nowait(&f.sb, 5, match_key_or_stop, &key) == got[2]);
	key = 1000;
	KEXPECT_TRUE(t, find_inode_nowait(&f.sb, 5, match_key_or_stop, &key) == nullptr);
	key = 1;
	KEXPECT_TRUE(t, find_inode_rcu(&f.sb, 5, key_test, &key) == got[0]);

	for (unsigned int i = 0; i < ARRAY_SIZE(steps); i++)
		iput(got[i]);
}

// The last iput decides between caching and evicting; eviction calls the
// super block's operations in a fixed order and frees after a grace period.
void last_iput_evicts_in_order(ktest *t)
{
	struct iput_case {
		const char *name;
		const super_ops_table *ops;
		unsigned int nlink;
		unsigned long extra_state;
		const char *after_iput;	// operations called by the last iput
		const char *after_gp;	// ... and once a grace period passed
	};
	static const iput_case cases[] = {
		{"unlinked", &recording_ops, 0, 0, "ed", "edf"},
		{"delete-always", &deleting_ops, 1, 0, "ed", "edf"},
		{"dont-cache written first", &recording_drop_ops, 1, I_DONTCACHE | I_DIRTY_SYNC, "pwed",
		 "pwedf"},
		{"cached", &recording_drop_ops, 1, 0, "p", "p"},
		{"dirty-time marked for sync", &recording_ops, 1, I_DIRTY_TIME, "y", "y"},
	};

	for (const iput_case &c : cases) {
		sb_fixture f(c.ops);
		inode *inode = iget_locked(&f.sb, 100);
		KASSERT_TRUE(t, inode);
		unlock_new_inode(inode);
		set_nlink(inode, c.nlink);
		KEXPECT_EQ(t, atomic_read(&f.sb.s_pending_removals), c.nlink ? 0 : 1);
		inode->state |= c.extra_state;
		f.clear_log();

		iput(inode);
		if (!KEXPECT_STREQ(t, f.log, c.after_iput))
			ktest_fail(t, __FILE__, __LINE__, "in case %s", c.name);
		rcu_barrier();
		KEXPECT_STREQ(t, f.log, c.after_gp);
		if (c.after_gp[strlen(c.after_gp) - 1] == 'f') {
			// Off the super block's list before the file system's
			// evict, unhashed only after it, cleared before destroy.
			KEXPECT_EQ(t, f.seen.state_at_evict & ~I_DONTCACHE, I_FREEING);
			KEXPECT_FALSE(t, f.seen.on_sb_list_at_evict);
			KEXPECT_TRUE(t, f.seen.hashed_at_evict);
			KEXPECT_EQ(t, f.seen.state_at_destroy, I_FREEING | I_CLEAR);
			KEXPECT_FALSE(t, f.seen.hashed_at_destroy);
			KEXPECT_TRUE(t, ilookup(&f.sb, 100) == nullptr);
			KEXPECT_EQ(t, atomic_read(&f.sb.s_pending_removals), 0);
			KEXPECT_TRUE(t, f.counters_at_base());
		} else {
			KEXPECT_EQ(t, atomic_read(&inode->refcount), 0);
			KEXPECT_TRUE(t, find_inode_by_ino_rcu(&f.sb, 100) == inode);
			inode->state &= ~I_DIRTY_ALL;
		}
	}
}

struct prune {
	superblock *sb;
	long operator()(unsigned long n) const
	{
		shrink_request sc = {.gfp = GFP_KERNEL, .node = 0, .to_scan = n, .scanned = 0,
				     .memcg = nullptr};
		return prune_icache_sb(sb, &sc);
	}
};

// Unreferenced inodes wait on the LRU; the shrinker gives used ones a second
// pass, drops busy ones from the list without evicting them and evicts the
// rest, leaving the counters where they started.
void lru_shrink_to_empty(ktest *t)
{
	constexpr unsigned int N = 64;
	sb_fixture f(&empty_ops);
	prune shrink{&f.sb};
	inode *inodes[N];

	for (unsigned int i = 0; i < N; i++) {
		inodes[i] = iget_locked(&f.sb, 1000 + i);
		KASSERT_TRUE(t, inodes[i]);
		unlock_new_inode(inodes[i]);
	}
	KEXPECT_EQ(t, (long)get_nr_inodes(), f.inodes_base + N);
	for (unsigned int i = 0; i < N; i++)
		iput(inodes[i]);
	KEXPECT_EQ(t, (long)get_nr_inodes_unused(), f.unused_base + N);
	KEXPECT_EQ(t, list_lru_count(&f.sb.s_inode_lru_list), (unsigned long)N);

	// Every fourth one is used again and put back: referenced.
	for (unsigned int i = 0; i < N; i += 4)
		iput(ilookup(&f.sb, 1000 + i));
	KEXPECT_TRUE(t, inodes[0]->state & I_REFERENCED);
	// One is held while the shrinker runs.
	inode *held = ilookup(&f.sb, 1001);
	KASSERT_TRUE(t, held == inodes[1]);

	// First pass: the referenced rotate, the held one only leaves the
	// list, the others are evicted.
	KEXPECT_EQ(t, shrink(N), (long)(N - N / 4));
	KEXPECT_EQ(t, list_lru_count(&f.sb.s_inode_lru_list), (unsigned long)(N / 4));
	KEXPECT_EQ(t, (long)get_nr_inodes(), f.inodes_base + N / 4 + 1);
	KEXPECT_TRUE(t, ilookup(&f.sb, 1002) == nullptr);
	KEXPECT_TRUE(t, list_empty(&held->lru_link));

	// The held one returns to the LRU at its last iput.
	iput(held);
	KEXPECT_EQ(t, list_lru_count(&f.sb.s_inode_lru_list), (unsigned long)(N / 4 + 1));
	KEXPECT_EQ(t, shrink(N), (long)(N / 4 + 1));
	KEXPECT_EQ(t, list_lru_count(&f.sb.s_inode_lru_list), 0ul);
	KEXPECT_TRUE(t, list_empty(&f.sb.s_all_inodes));
	KEXPECT_TRUE(t, f.counters_at_base());
	KEXPECT_EQ(t, shrink(N), 0l);
}

// iunique hands out numbers above the reserved ones that no hashed inode of
// the super block uses.
void iunique_skips_hashed_numbers(ktest *t)
{
	sb_fixture f(&empty_ops);
	const unsigned long reserved = 0x7fff0000;

	KEXPECT_EQ(t, iunique(&f.sb, reserved), reserved + 1);
	KEXPECT_EQ(t, iunique(&f.sb, reserved), reserved + 2);
	inode *busy = iget_locked(&f.sb, reserved + 4);
	KASSERT_TRUE(t, busy);
	unlock_new_inode(busy);
	KEXPECT_EQ(t, iunique(&f.sb, reserved), reserved + 3);
	KEXPECT_EQ(t, iunique(&f.sb, reserved), reserved + 5);
	clear_nlink(busy);
	iput(busy);
}

// Link-count changes keep the super block's count of unlinked inodes.
void link_counts_track_pending_removals(ktest *t)
{
	sb_fixture f(&empty_ops);
	inode *inode = new_inode(&f.sb);
	KASSERT_TRUE(t, inode);
	struct step {
		char op;	// d drop, i inc, c clear, s set
		unsigned int arg;
		unsigned int nlink;
		int pending;
	};
	static constexpr step steps[] = {
		{'d', 0, 0, 1}, {'s', 3, 3, 0}, {'i', 0, 4, 0}, {'c', 0, 0, 1},
		{'c', 0, 0, 1}, {'s', 0, 0, 1}, {'s', 2, 2, 0}, {'d', 0, 1, 0},
	};
	for (const step &s : steps) {
		switch (s.op) {
		case 'd': drop_nlink(inode); break;
		case 'i': inc_nlink(inode); break;
		case 'c': clear_nlink(inode); break;
		case 's': set_nlink(inode, s.arg); break;
		}
		KEXPECT_EQ(t, inode->nlink, s.nlink);
		KEXPECT_EQ(t, atomic_read(&f.sb.s_pending_removals), s.pending);
	}
	iput(inode);
	KEXPECT_TRUE(t, f.counters_at_base());
}


// Many inodes spread over the hash: each is found by number with and
// without locks, and after the last references the shrinker empties the LRU.
void ten_thousand_inodes_round_trip(ktest *t)
{
	constexpr unsigned long N = 10000;
	sb_fixture f(&empty_ops);
	prune shrink{&f.sb};
	unsigned long made = 0, found = 0, found_rcu = 0;

	for (unsigned long i = 0; i < N; i++) {
		inode *inode = iget_locked(&f.sb, 50000 + i * 7);
		if (!inode)
			break;
		unlock_new_inode(inode);
		iput(inode);
		made++;
	}
	KASSERT_EQ(t, made, N);
	KEXPECT_EQ(t, list_lru_count(&f.sb.s_inode_lru_list), N);
	KEXPECT_EQ(t, (long)get_nr_inodes_unused(), f.unused_base + (long)N);

	for (unsigned long i = 0; i < N; i++) {
		unsigned long ino = 50000 + i * 7;
		inode *inode = find_inode_by_ino_rcu(&f.sb, ino);
		found_rcu += inode && inode->ino == ino;
		inode = ilookup(&f.sb, ino);
		found += inode && inode->ino == ino;
		iput(inode);
	}
	KEXPECT_EQ(t, found_rcu, N);
	KEXPECT_EQ(t, found, N);
	KEXPECT_TRUE(t, ilookup(&f.sb, 50001) == nullptr);

	// Every inode was used again: the first pass only rotates.
	KEXPECT_EQ(t, shrink(N), 0l);
	KEXPECT_EQ(t, shrink(N), (long)N);
	KEXPECT_EQ(t, list_lru_count(&f.sb.s_inode_lru_list), 0ul);
	KEXPECT_TRUE(t, f.counters_at_base());
}

// Special inodes keep the device number only for device files; an unknown
// type is reported and only the mode is stored.
void init_special_inode_types(ktest *t)
{
	sb_fixture f(&empty_ops);
	struct special_case {
		umode_t mode;
		u32 rdev_after;
		bool reported;
	};
	static constexpr special_case cases[] = {
		{S_IFCHR | 0620, 0x0501, false}, {S_IFBLK | 0660, 0x0501, false},
		{S_IFIFO | 0600, 0, false},	 {S_IFSOCK | 0755, 0, false},
		{0, 0, true},
	};

	for (const special_case &c : cases) {
		inode *inode = new_inode(&f.sb);
		KASSERT_TRUE(t, inode);
		inode->ino = 77;
		u64 mark = ktest_log_mark();
		init_special_inode(inode, c.mode, 0x0501);
		KEXPECT_EQ(t, inode->i_mode, c.mode);
		KEXPECT_EQ(t, inode->rdev, c.rdev_after);
		KEXPECT_EQ(t, ktest_log_has(mark, "init_special_inode: bogus i_mode (0) for inode ktestfs:77"),
			   c.reported);
		iput(inode);
	}
}

// Unmount-time eviction takes every unreferenced inode, clean or dirty,
// and leaves referenced and new ones alone.
void evict_inodes_spares_busy_ones(ktest *t)
{
	sb_fixture f(&recording_ops);
	inode *busy = iget_locked(&f.sb, 1);
	inode *fresh = iget_locked(&f.sb, 2);
	inode *idle = iget_locked(&f.sb, 3);
	inode *dirty = iget_locked(&f.sb, 4);
	KASSERT_TRUE(t, busy && fresh && idle && dirty);
	unlock_new_inode(busy);
	unlock_new_inode(idle);
	unlock_new_inode(dirty);
	dirty->state |= I_DIRTY_PAGES;
	iput(idle);
	iput(dirty);
	KEXPECT_TRUE(t, list_empty(&dirty->lru_link));
	KEXPECT_FALSE(t, list_empty(&idle->lru_link));
	f.clear_log();

	f.sb.s_mount_flags &= ~SB_ACTIVE;
	evict_inodes(&f.sb);
	KEXPECT_STREQ(t, f.log, "eded");
	KEXPECT_TRUE(t, ilookup(&f.sb, 3) == nullptr);
	KEXPECT_TRUE(t, find_inode_by_ino_rcu(&f.sb, 4) == nullptr);
	KEXPECT_TRUE(t, find_inode_by_ino_rcu(&f.sb, 2) == fresh);
	KEXPECT_EQ(t, (long)get_nr_inodes(), f.inodes_base + 2);
	KEXPECT_EQ(t, (long)get_nr_inodes_unused(), f.unused_base);

	// A discarded new inode and the last reference of a super block that
	// is no longer active are evicted at once.
	f.clear_log();
	discard_new_inode(fresh);
	iput(busy);
	KEXPECT_STREQ(t, f.log, "eded");
	KEXPECT_TRUE(t, list_empty(&f.sb.s_all_inodes));
	KEXPECT_TRUE(t, f.counters_at_base());
}

// Pseudo-inode numbers are never 0 and do not repeat across batches.
void get_next_ino_unique_nonzero(ktest *t)
{
	unsigned int prev = get_next_ino();
	bool ok = prev != 0;
	for (int i = 0; i < 3000 && ok; i++) {
		unsigned int next = get_next_ino();
		ok = next != 0 && next > prev;
		prev = next;
	}
	KEXPECT_TRUE(t, ok);
}

} // namespace

KTEST_SUITE(inode_cache, KTEST_CASE(iget_locked_finds_by_number), KTEST_CASE(lookup_of_new_inode_sleeps),
	    KTEST_CASE(insert_inode_locked_creating_and_freeing), KTEST_CASE(iget5_by_key),
	    KTEST_CASE(last_iput_evicts_in_order), KTEST_CASE(lru_shrink_to_empty),
	    KTEST_CASE(iunique_skips_hashed_numbers), KTEST_CASE(link_counts_track_pending_removals),
	    KTEST_CASE(ten_thousand_inodes_round_trip), KTEST_CASE(init_special_inode_types),
	    KTEST_CASE(evict_inodes_spares_busy_ones), KTEST_CASE(get_next_ino_unique_nonzero));
