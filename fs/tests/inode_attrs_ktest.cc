// In-kernel tests of inode ownership, timestamps and privilege dropping:
// granularity and range of stored times, the access-time policy, the owner
// and group of new inodes, set-id bits on write, the change counter.
#include <omvek/ktest.h>
#include <omvek/bug.h>
#include <omvek/capability.h>
#include <omvek/cred.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/init_syscalls.h>
#include <omvek/mount.h>
#include <omvek/rcupdate.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/timekeeping.h>
#include <omvek/writeback.h>
#include <asm/atomic64_32.h>

namespace {

// A bare super block and one inode on it, enough for the time and owner
// functions; the inode is never hashed, so dirtying queues nothing.
struct attr_fixture {
	superblock *sb;
	inode *ino;

	attr_fixture()
	{
		sb = (superblock *)kzalloc(sizeof(*sb), GFP_KERNEL);
		BUG_ON(!sb);
		sb->s_block_bits = 12;
		sb->s_block_size = 4096;
		sb->s_mount_flags = SB_ACTIVE;
		sb->s_time_granularity = 1;
		sb->s_time_earliest = -0x80000000ll;
		sb->s_time_latest = 0x7fffffffll;
		(void)list_lru_init(&sb->s_dentry_lru_list);
		(void)list_lru_init(&sb->s_inode_lru_list);
		spin_lock_init(&sb->s_inodes_lock);
		INIT_LIST_HEAD(&sb->s_all_inodes);
		spin_lock_init(&sb->s_wb_inodes_lock);
		INIT_LIST_HEAD(&sb->s_wb_inodes);
		ino = new_inode(sb);
		BUG_ON(!ino);
		ino->i_mode = S_IFREG | 0644;
	}
	~attr_fixture()
	{
		ino->state &= ~I_DIRTY_ALL;
		iput(ino);
		sb->s_mount_flags &= ~SB_ACTIVE;
		evict_inodes(sb);
		rcu_barrier();
		kfree(sb);
	}
};

// Runs as a caller with the given file-system ids, with or without the
// capability to keep set-id bits.
struct as_caller {
	cred *c;
	const cred *old;
	as_caller(kuid_t fsuid, kgid_t fsgid, bool keep_setid)
	{
		c = prepare_creds();
		BUG_ON(!c);
		c->fs_uid = fsuid;
		c->fs_gid = fsgid;
		if (!keep_setid)
			c->effective_caps &= ~cap_bit(CAP_FSETID);
		old = override_creds(c);
	}
	~as_caller()
	{
		revert_creds(old);
		put_cred(c);
	}
};

timespec64 ts(s64 sec, long nsec)
{
	timespec64 t;
	t.tv_sec = sec;
	t.tv_nsec = nsec;
	return t;
}

// Stored times follow the super block's granularity and range.
void timestamp_truncate_table(ktest *t)
{
	struct row {
		u32 gran;
		s64 earliest, latest;
		s64 sec;
		long nsec;
		s64 want_sec;
		long want_nsec;
	};
	static const row rows[] = {
		{1, -100, 100000, 50, 123456789, 50, 123456789},
		{100, -100, 100000, 50, 123456789, 50, 123456700},
		{1000000000, -100, 100000, 50, 999999999, 50, 0},
		{1000, -100, 100000, 50, 999, 50, 0},
		{1, -100, 100000, 200000, 5, 100000, 0},  // beyond the latest
		{1, -100, 100000, 100000, 5, 100000, 0},  // at the latest
		{1, -100, 100000, -500, 77, -100, 0},	   // before the earliest
		{100, 0, 0x7fffffff, 0, 150, 0, 0},	   // at the earliest
	};
	attr_fixture f;
	for (const row &r : rows) {
		f.sb->s_time_granularity = r.gran;
		f.sb->s_time_earliest = r.earliest;
		f.sb->s_time_latest = r.latest;
		timespec64 got = timestamp_truncate(ts(r.sec, r.nsec), f.ino);
		KEXPECT_EQ(t, got.tv_sec, r.want_sec);
		KEXPECT_EQ(t, got.tv_nsec, r.want_nsec);
	}
	// current_time is truncated the same way.
	f.sb->s_time_granularity = 1000000000;
	f.sb->s_time_earliest = 0;
	f.sb->s_time_latest = 0x7fffffff;
	KEXPECT_EQ(t, current_time(f.ino).tv_nsec, 0l);
}

// The access-time policy: which mount, super block and inode settings
// skip the update, and the relative rule's day.
void atime_policy_table(ktest *t)
{
	constexpr s64 DAY = 86400;
	struct row {
		const char *name;
		u32 mnt_flags;
		unsigned long sb_flags;
		unsigned int attr;
		bool dir;
		s64 atime_ago, mtime_ago, ctime_ago; // seconds before now
		bool want;
	};
	static const row rows[] = {
		{"strict, old", 0, 0, 0, false, 10, 20, 20, true},
		{"strict, now", 0, 0, 0, false, 0, 20, 20, false},
		{"noatime inode", 0, 0, S_NOATIME, false, 10, 20, 20, false},
		{"read-only sb", 0, SB_RDONLY, 0, false, 10, 20, 20, false},
		{"noatime sb", 0, SB_NOATIME, 0, false, 10, 20, 20, false},
		{"nodiratime sb, dir", 0, SB_NODIRATIME, 0, true, 10, 20, 20, false},
		{"nodiratime sb, file", 0, SB_NODIRATIME, 0, false, 10, 20, 20, true},
		{"noatime mount", MOUNT_NOATIME, 0, 0, false, 10, 20, 20, false},
		{"nodiratime mount, dir", MOUNT_NODIRATIME, 0, 0, true, 10, 20, 20, false},
		{"nodiratime mount, file", MOUNT_NODIRATIME, 0, 0, false, 10, 20, 20, true},
		{"relatime, atime newest", MOUNT_RELATIME, 0, 0, false, 10, 20, 20, false},
		{"relatime, modified since", MOUNT_RELATIME, 0, 0, false, 10, 5, 20, true},
		{"relatime, changed since", MOUNT_RELATIME, 0, 0, false, 10, 20, 5, true},
		{"relatime, same second", MOUNT_RELATIME, 0, 0, false, 10, 10, 20, true},
		{"relatime, a day old", MOUNT_RELATIME, 0, 0, false, DAY, DAY + 5, DAY + 5, true},
		{"relatime, under a day", MOUNT_RELATIME, 0, 0, false, DAY - 1, DAY + 5, DAY + 5, false},
	};
	attr_fixture f;
	f.sb->s_time_granularity = 1000000000;
	mount_handle mnt = {};
	path p = {};
	p.mnt = &mnt;
	for (const row &r : rows) {
		mnt.flags = r.mnt_flags;
		f.sb->s_mount_flags = SB_ACTIVE | r.sb_flags;
		f.ino->attr_flags = r.attr;
		f.ino->i_mode = r.dir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
		timespec64 now = current_time(f.ino);
		f.ino->access_time = ts(now.tv_sec - r.atime_ago, 0);
		f.ino->modify_time = ts(now.tv_sec - r.mtime_ago, 0);
		f.ino->change_time = ts(now.tv_sec - r.ctime_ago, 0);
		bool got = atime_needs_update(&p, f.ino);
		if (got != r.want)
			ktest_fail(t, __FILE__, __LINE__, "row \"%s\"", r.name);
		KEXPECT_EQ(t, got, r.want);
	}
	// An owner without a mapping never gets its access time written.
	mnt.flags = 0;
	f.sb->s_mount_flags = SB_ACTIVE;
	f.ino->attr_flags = 0;
	f.ino->access_time = ts(0, 0);
	f.ino->owner_uid = 0xffffffffu;
	KEXPECT_FALSE(t, atime_needs_update(&p, f.ino));
	f.ino->owner_uid = 0;
}

// A new inode's owner is the caller; its group the caller's, or that of a
// set-group-id directory, which a new directory inherits with the bit.
void inode_init_owner_table(ktest *t)
{
	struct row {
		bool have_dir;
		umode_t dir_mode;
		umode_t mode;
		umode_t want_mode;
		u32 want_gid;
	};
	constexpr u32 CALLER_UID = 1234, CALLER_GID = 567, DIR_GID = 890;
	static const row rows[] = {
		{false, 0, S_IFREG | 0644, S_IFREG | 0644, CALLER_GID},
		{true, S_IFDIR | 0755, S_IFREG | 0644, S_IFREG | 0644, CALLER_GID},
		{true, S_IFDIR | 0755, S_IFDIR | 0755, S_IFDIR | 0755, CALLER_GID},
		{true, S_IFDIR | S_ISGID | 0775, S_IFREG | 0644, S_IFREG | 0644, DIR_GID},
		{true, S_IFDIR | S_ISGID | 0775, S_IFDIR | 0755, S_IFDIR | S_ISGID | 0755, DIR_GID},
		// Set-group-id on a new file is left to the creator's mode rules.
		{true, S_IFDIR | S_ISGID | 0775, S_IFREG | S_ISGID | 0755, S_IFREG | S_ISGID | 0755, DIR_GID},
	};
	attr_fixture f, d;
	d.ino->owner_gid = DIR_GID;
	as_caller who(CALLER_UID, CALLER_GID, false);
	for (const row &r : rows) {
		d.ino->i_mode = r.dir_mode;
		inode_init_owner(nullptr, f.ino, r.have_dir ? d.ino : nullptr, r.mode);
		KEXPECT_EQ(t, f.ino->owner_uid, CALLER_UID);
		KEXPECT_EQ(t, f.ino->owner_gid, r.want_gid);
		KEXPECT_EQ(t, f.ino->i_mode, r.want_mode);
	}
	f.ino->owner_uid = f.ino->owner_gid = 0;
}

// Changing times marks the inode dirty by the super block's kind; the
// change counter moves only when it was queried or forced.
void update_time_dirty_kind_and_iversion(ktest *t)
{
	attr_fixture f;
	f.ino->modify_time = f.ino->change_time = f.ino->access_time = ts(1, 0);
	KEXPECT_EQ(t, inode_needs_update_time(f.ino), S_MTIME | S_CTIME);
	KEXPECT_EQ(t, generic_update_time(f.ino, S_MTIME | S_CTIME), S_MTIME | S_CTIME);
	KEXPECT_EQ(t, f.ino->state & I_DIRTY_ALL, I_DIRTY_SYNC);
	// Nothing left to change: no bits, no dirtying.
	f.ino->state &= ~I_DIRTY_ALL;
	f.sb->s_time_granularity = 1000000000;
	f.ino->access_time = current_time(f.ino);
	f.ino->modify_time = f.ino->change_time = f.ino->access_time;
	KEXPECT_EQ(t, generic_update_time(f.ino, S_ATIME), 0);
	KEXPECT_EQ(t, f.ino->state & I_DIRTY_ALL, 0ul);
	// Lazy timestamps only mark the times dirty.
	f.sb->s_time_granularity = 1;
	f.sb->s_mount_flags |= SB_LAZYTIME;
	f.ino->access_time = ts(1, 0);
	KEXPECT_EQ(t, generic_update_time(f.ino, S_ATIME), S_ATIME);
	KEXPECT_EQ(t, f.ino->state & I_DIRTY_ALL, I_DIRTY_TIME);
	f.ino->state &= ~I_DIRTY_ALL;
	// No change/modify-time attribute: a write updates nothing.
	f.ino->attr_flags |= S_NOCMTIME;
	KEXPECT_EQ(t, inode_needs_update_time(f.ino), 0);
	f.ino->attr_flags &= ~S_NOCMTIME;

	atomic64_set(&f.ino->change_version, 0);
	KEXPECT_FALSE(t, inode_maybe_inc_iversion(f.ino, false));
	KEXPECT_EQ(t, (u64)atomic64_read(&f.ino->change_version), 0ull);
	KEXPECT_EQ(t, inode_query_iversion(f.ino), 0ull);
	KEXPECT_TRUE(t, inode_maybe_inc_iversion(f.ino, false));
	KEXPECT_EQ(t, inode_query_iversion(f.ino), 1ull);
	KEXPECT_TRUE(t, inode_maybe_inc_iversion(f.ino, true));
	KEXPECT_FALSE(t, inode_maybe_inc_iversion(f.ino, false));
	KEXPECT_EQ(t, inode_query_iversion(f.ino), 2ull);
	// A queried counter makes a write need a version bump.
	f.sb->s_mount_flags |= SB_I_VERSION;
	KEXPECT_TRUE(t, inode_needs_update_time(f.ino) & S_VERSION);
}

// A write clears set-user-id, and set-group-id with group execute, unless
// the writer may keep set-id bits; a do-not-block request gets EAGAIN.
void write_drops_setid_bits(ktest *t)
{
	struct row {
		umode_t mode;
		bool keep_setid;
		umode_t want;
	};
	static const row rows[] = {
		{04755, false, 0755},
		{02755, false, 0755},
		{06755, false, 0755},
		{06745, false, 02745}, // no group execute: a locking mark, kept
		{04755, true, 04755},
		{06755, true, 06755},
		{0755, false, 0755},
	};
	const char *name = "/wback_setid_test";
	for (const row &r : rows) {
		file *f = filp_open(name, O_CREAT | O_RDWR | O_TRUNC, 0644);
		KASSERT_TRUE(t, !IS_ERR(f));
		inode *ino = file_inode(f);
		ino->i_mode = (umode_t)(S_IFREG | r.mode);
		ino->attr_flags &= ~S_NOSEC;
		loff_t pos = 0;
		{
			as_caller who(0, 0, r.keep_setid);
			KEXPECT_EQ(t, kernel_write(f, "x", 1, &pos), 1);
		}
		KEXPECT_EQ(t, ino->i_mode, (umode_t)(S_IFREG | r.want));
		(void)filp_close(f, nullptr);
	}

	file *f = filp_open(name, O_RDWR, 0);
	KASSERT_TRUE(t, !IS_ERR(f));
	inode *ino = file_inode(f);
	ino->i_mode = S_IFREG | 04755;
	{
		as_caller who(0, 0, false);
		inode_lock(ino);
		KEXPECT_EQ(t, __file_remove_privs(f, KIO_NOWAIT), -EAGAIN);
		KEXPECT_EQ(t, ino->i_mode, (umode_t)(S_IFREG | 04755));
		KEXPECT_EQ(t, file_remove_privs(f), 0);
		KEXPECT_EQ(t, ino->i_mode, (umode_t)(S_IFREG | 0755));
		inode_unlock(ino);
	}
	(void)filp_close(f, nullptr);
	KEXPECT_EQ(t, init_unlink(name), 0);
}

} // namespace

KTEST_SUITE(inode_attrs, KTEST_CASE(timestamp_truncate_table), KTEST_CASE(atime_policy_table),
	    KTEST_CASE(inode_init_owner_table), KTEST_CASE(update_time_dirty_kind_and_iversion),
	    KTEST_CASE(write_drops_setid_bits));
