// In-kernel tests of inode writeback on a fixture file system with a
// registered backing device, whose writepages and write_inode record what
// they were asked to do.
#include <omvek/ktest.h>
#include <omvek/backing-dev.h>
#include <omvek/bug.h>
#include <omvek/delay.h>
#include <omvek/fs.h>
#include <omvek/jiffies.h>
#include <omvek/kernel.h>
#include <omvek/rcupdate.h>
#include <omvek/rwsem.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/writeback.h>

namespace {

constexpr int NR_FIXTURE_INODES = 10;

// What the fixture's writers saw of one call.
struct wb_call {
	unsigned long ino;
	char kind; // 'p' writepages, 'w' write_inode
	writeback_sync_modes mode;
	unsigned int flags;
};

struct wb_fixture;

struct fixture_inode {
	inode vfs;
	wb_fixture *f;
	long dirty_pages; // pages the fixture pretends are dirty
	bool redirty;	  // write_inode dirties the metadata again
};

fixture_inode *FI(inode *ino) { return container_of(ino, fixture_inode, vfs); }

struct wb_fixture {
	backing_dev_info *bdi;
	superblock *sb;
	int root_stub;
	inode *inodes[NR_FIXTURE_INODES];
	wb_call calls[32];
	int ncalls;
	// Settings the cases change, restored afterwards.
	unsigned int saved_interval, saved_expire, saved_dirtytime;
	unsigned long saved_bg_bytes;

	wb_fixture();
	~wb_fixture();

	void record(inode *ino, char kind, const writeback_params *wbp)
	{
		if (ncalls < (int)ARRAY_SIZE(calls))
			calls[ncalls++] = {ino->ino, kind, wbp->mode, wbp->flags};
	}
	int count(char kind, unsigned long ino = 0) const
	{
		int n = 0;
		for (int i = 0; i < ncalls; i++)
			n += calls[i].kind == kind && (!ino || calls[i].ino == ino);
		return n;
	}
	writeback_owner *wb() { return &bdi->wb; }
	// Runs the flusher now and waits until it has finished.
	void run_flusher()
	{
		mod_delayed_work(bdi_wq, &bdi->wb.flusher_work, 0);
		flush_delayed_work(&bdi->wb.flusher_work);
	}
	bool on_list(inode *ino, list_head *head)
	{
		spin_lock_guard g(&wb()->list_lock);
		list_head *p;
		list_for_each(p, head)
			if (p == &ino->io_list_link)
				return true;
		return false;
	}
};

inode *fx_alloc_inode(superblock *)
{
	fixture_inode *fi = (fixture_inode *)kzalloc(sizeof(*fi), GFP_KERNEL);
	if (!fi)
		return nullptr;
	inode_init_once(&fi->vfs);
	return &fi->vfs;
}

void fx_free_inode(inode *ino)
{
	kfree(FI(ino));
}

int fx_write_inode(inode *ino, writeback_params *wbp)
{
	FI(ino)->f->record(ino, 'w', wbp);
	if (FI(ino)->redirty)
		__mark_inode_dirty(ino, (int)I_DIRTY_SYNC);
	return 0;
}

// Writes up to the budget of the pretended dirty pages; what is left keeps
// the inode dirty, as a real mapping's dirty tag would.
int fx_writepages(address_space *mapping, writeback_params *wbp)
{
	inode *ino = mapping->owner_inode;
	fixture_inode *fi = FI(ino);
	fi->f->record(ino, 'p', wbp);
	long n = min(wbp->to_write, fi->dirty_pages);
	fi->dirty_pages -= n;
	wbp->to_write -= n;
	atomic_long_add_return(-n, &fi->f->wb()->stat[WB_RECLAIMABLE]);
	return 0;
}

const super_ops_table fx_sops = {
	.alloc_inode = fx_alloc_inode,
	.free_inode = fx_free_inode,
	.write_inode = fx_write_inode,
};

const address_space_ops_table fx_aops = {
	.writepages = fx_writepages,
};

wb_fixture::wb_fixture() : root_stub(0), inodes{}, calls{}, ncalls(0)
{
	saved_interval = dirty_writeback_interval;
	saved_expire = dirty_expire_interval;
	saved_dirtytime = dirtytime_expire_interval;
	saved_bg_bytes = dirty_background_bytes;
	// No timed pass runs unless a case asks for one.
	dirty_writeback_interval = 0;

	bdi = (backing_dev_info *)kzalloc(sizeof(*bdi), GFP_KERNEL);
	sb = (superblock *)kzalloc(sizeof(*sb), GFP_KERNEL);
	BUG_ON(!bdi || !sb);
	bdi_init(bdi);
	bdi->capabilities = BDI_CAP_WRITEBACK;
	BUG_ON(bdi_register(bdi, "wbtest") != 0);

	sb->s_ops = &fx_sops;
	sb->s_block_bits = 12;
	sb->s_block_size = 4096;
	sb->s_mount_flags = SB_ACTIVE | SB_BORN;
	sb->s_time_granularity = 1;
	sb->s_time_earliest = -0x7fffffff;
	sb->s_time_latest = 0x7fffffff;
	sb->s_backing_dev = bdi;
	// Only tested for presence by the flusher's super-block lock.
	sb->s_root_dentry = (struct dentry *)&root_stub;
	init_rwsem(&sb->s_umount);
	mutex_init(&sb->s_sync_lock);
	(void)list_lru_init(&sb->s_dentry_lru_list);
	(void)list_lru_init(&sb->s_inode_lru_list);
	spin_lock_init(&sb->s_inodes_lock);
	INIT_LIST_HEAD(&sb->s_all_inodes);
	spin_lock_init(&sb->s_wb_inodes_lock);
	INIT_LIST_HEAD(&sb->s_wb_inodes);

	for (int i = 0; i < NR_FIXTURE_INODES; i++) {
		inode *ino = iget_locked(sb, (unsigned long)i + 1);
		BUG_ON(!ino);
		FI(ino)->f = this;
		ino->i_mode = S_IFREG | 0644;
		ino->mapping->ops = &fx_aops;
		unlock_new_inode(ino);
		inodes[i] = ino;
	}
}

wb_fixture::~wb_fixture()
{
	for (inode *ino : inodes) {
		// Clean them first so the last reference does not write them.
		spin_lock(&ino->state_lock);
		ino->state &= ~I_DIRTY_ALL;
		spin_unlock(&ino->state_lock);
		iput(ino);
	}
	sb->s_mount_flags &= ~SB_ACTIVE;
	evict_inodes(sb);
	bdi_unregister(bdi);
	atomic_long_set(&bdi->wb.stat[WB_RECLAIMABLE], 0);
	rcu_barrier();
	sb->s_root_dentry = nullptr;
	kfree(sb);
	kfree(bdi);
	dirty_writeback_interval = saved_interval;
	dirty_expire_interval = saved_expire;
	dirtytime_expire_interval = saved_dirtytime;
	dirty_background_bytes = saved_bg_bytes;
}

// Marking dirty puts a hashed inode at the head of its owner's dirty list
// once, and the owner now has dirty I/O; an unhashed inode (as ramfs
// makes them) is marked but never queued.
void dirty_inode_queued_once(ktest *t)
{
	wb_fixture f;
	inode *a = f.inodes[0], *b = f.inodes[1];

	__mark_inode_dirty(a, (int)I_DIRTY_SYNC);
	unsigned long first = a->dirtied_at;
	__mark_inode_dirty(b, (int)I_DIRTY_PAGES);
	__mark_inode_dirty(a, (int)I_DIRTY_PAGES);
	KEXPECT_EQ(t, a->state & I_DIRTY, I_DIRTY_SYNC | I_DIRTY_PAGES);
	KEXPECT_EQ(t, a->dirtied_at, first);
	KEXPECT_TRUE(t, f.on_list(a, &f.wb()->dirty_list));
	// The most recent first: b is at the head, a still behind it.
	KEXPECT_TRUE(t, f.wb()->dirty_list.next == &b->io_list_link);
	KEXPECT_TRUE(t, f.wb()->dirty_list.prev == &a->io_list_link);
	KEXPECT_TRUE(t, wb_has_dirty_io(f.wb()));
	KEXPECT_TRUE(t, bdi_has_dirty_io(f.bdi));

	inode *loose = new_inode(f.sb);
	KASSERT_TRUE(t, loose);
	FI(loose)->f = &f;
	__mark_inode_dirty(loose, (int)I_DIRTY_SYNC);
	KEXPECT_EQ(t, loose->state & I_DIRTY, I_DIRTY_SYNC);
	KEXPECT_TRUE(t, list_empty(&loose->io_list_link));
	loose->state &= ~I_DIRTY_ALL;
	iput(loose);
}

// write_inode_now writes pages and metadata once, in the requested mode,
// and leaves the inode clean and off the lists.
void write_inode_now_cleans(ktest *t)
{
	struct row {
		int sync;
		unsigned long kinds;
		const char *calls;
		writeback_sync_modes mode;
	};
	static const row rows[] = {
		{1, I_DIRTY_SYNC | I_DIRTY_PAGES, "pw", WRITEBACK_INTEGRITY},
		{0, I_DIRTY_SYNC, "pw", WRITEBACK_ASYNC},
		{1, I_DIRTY_PAGES, "p", WRITEBACK_INTEGRITY},
		{1, 0, "", WRITEBACK_INTEGRITY},
	};
	for (const row &r : rows) {
		wb_fixture f;
		inode *a = f.inodes[2];
		FI(a)->dirty_pages = 3;
		if (r.kinds)
			__mark_inode_dirty(a, (int)r.kinds);
		KEXPECT_EQ(t, write_inode_now(a, r.sync), 0);
		char got[8] = {};
		for (int i = 0; i < f.ncalls && i < 7; i++) {
			got[i] = f.calls[i].kind;
			KEXPECT_EQ(t, f.calls[i].mode, r.mode);
		}
		KEXPECT_STREQ(t, got, r.calls);
		KEXPECT_EQ(t, a->state & (I_DIRTY_ALL | I_SYNC), 0ul);
		KEXPECT_TRUE(t, list_empty(&a->io_list_link));
		KEXPECT_FALSE(t, wb_has_dirty_io(f.wb()));
	}
}

// sync_inodes_sb writes every dirty inode of the super block in integrity
// mode, timestamp-only ones included, and returns only when they are done.
void sync_inodes_sb_waits(ktest *t)
{
	wb_fixture f;
	inode *a = f.inodes[0], *b = f.inodes[1], *c = f.inodes[2];
	FI(a)->dirty_pages = 5000;
	__mark_inode_dirty(a, (int)I_DIRTY_PAGES);
	__mark_inode_dirty(b, (int)I_DIRTY_SYNC);
	__mark_inode_dirty(c, (int)I_DIRTY_TIME);
	KEXPECT_TRUE(t, f.on_list(c, &f.wb()->dirty_time_list));

	down_read(&f.sb->s_umount);
	sync_inodes_sb(f.sb);
	up_read(&f.sb->s_umount);

	KEXPECT_EQ(t, f.count('p', a->ino), 1);
	KEXPECT_EQ(t, FI(a)->dirty_pages, 0l);
	KEXPECT_EQ(t, f.count('w', b->ino), 1);
	// Timestamps alone become a metadata write under sync.
	KEXPECT_EQ(t, f.count('w', c->ino), 1);
	for (int i = 0; i < f.ncalls; i++) {
		KEXPECT_EQ(t, f.calls[i].mode, WRITEBACK_INTEGRITY);
		KEXPECT_TRUE(t, f.calls[i].flags & WBP_FOR_SYNC);
	}
	inode *const written[] = {a, b, c};
	for (inode *ino : written) {
		KEXPECT_EQ(t, ino->state & (I_DIRTY_ALL | I_SYNC | I_SYNC_QUEUED), 0ul);
		KEXPECT_TRUE(t, list_empty(&ino->io_list_link));
	}
	KEXPECT_FALSE(t, wb_has_dirty_io(f.wb()));
}

// The periodic pass, armed by the first dirtying, writes inodes older than
// dirty_expire_centisecs and leaves younger ones and timestamp-only ones
// (until dirtytime_expire_seconds) for later.
void periodic_pass_writes_expired(ktest *t)
{
	wb_fixture f;
	inode *old = f.inodes[0], *young = f.inodes[1], *timeonly = f.inodes[2];
	dirty_expire_interval = 20; // 200 ms

	__mark_inode_dirty(old, (int)I_DIRTY_SYNC);
	__mark_inode_dirty(timeonly, (int)I_DIRTY_TIME);
	msleep(300);
	__mark_inode_dirty(young, (int)I_DIRTY_SYNC);
	// Due in 10 ms: the delayed wake of the next dirtying arms it.
	dirty_writeback_interval = 1;
	f.wb()->last_periodic = jiffies - 10;
	wb_wakeup_delayed(f.wb());
	unsigned long deadline = jiffies + HZ;
	while (!f.count('w', old->ino) && time_before(jiffies, deadline))
		msleep(10);
	dirty_writeback_interval = 0;
	flush_delayed_work(&f.wb()->flusher_work);

	KEXPECT_EQ(t, f.count('w', old->ino), 1);
	KEXPECT_EQ(t, f.count('w', young->ino), 0);
	KEXPECT_EQ(t, f.count('w', timeonly->ino), 0);
	for (int i = 0; i < f.ncalls; i++)
		KEXPECT_TRUE(t, f.calls[i].flags & WBP_PERIODIC);
	KEXPECT_TRUE(t, f.on_list(young, &f.wb()->dirty_list));
	KEXPECT_TRUE(t, f.on_list(timeonly, &f.wb()->dirty_time_list));
	KEXPECT_EQ(t, old->state & I_DIRTY_ALL, 0ul);
}

// Timestamp-only dirtiness is written by the periodic pass once it is
// older than dirtytime_expire_seconds, as a metadata write.
void dirty_time_expires_into_metadata_write(ktest *t)
{
	wb_fixture f;
	inode *lazy = f.inodes[3], *fresh = f.inodes[4];
	dirtytime_expire_interval = 1;
	__mark_inode_dirty(lazy, (int)I_DIRTY_TIME);
	msleep(1500);
	__mark_inode_dirty(fresh, (int)I_DIRTY_TIME);
	dirty_writeback_interval = 100;
	f.wb()->last_periodic = jiffies - 200;
	f.run_flusher();
	dirty_writeback_interval = 0;
	flush_delayed_work(&f.wb()->flusher_work);

	KEXPECT_EQ(t, f.count('w', lazy->ino), 1);
	KEXPECT_EQ(t, f.count('p', lazy->ino), 1);
	KEXPECT_EQ(t, lazy->state & I_DIRTY_ALL, 0ul);
	KEXPECT_TRUE(t, list_empty(&lazy->io_list_link));
	KEXPECT_EQ(t, f.count('w', fresh->ino), 0);
	KEXPECT_EQ(t, fresh->state & I_DIRTY_ALL, I_DIRTY_TIME);
	KEXPECT_TRUE(t, f.on_list(fresh, &f.wb()->dirty_time_list));
}

// The flusher runs a background pass only while the owner is above its
// background threshold, and the pass brings it back under.
void background_pass_follows_threshold(ktest *t)
{
	struct row {
		int dirty_inodes;
		unsigned long threshold_pages;
		bool over;
	};
	static const row rows[] = {
		{10, 4, true},
		{3, 4, false},
		{5, 4, true},
	};
	for (const row &r : rows) {
		wb_fixture f;
		dirty_background_bytes = r.threshold_pages * PAGE_SIZE;
		for (int i = 0; i < r.dirty_inodes; i++) {
			inode *ino = f.inodes[i];
			FI(ino)->dirty_pages = 1;
			atomic_long_inc(&f.wb()->stat[WB_RECLAIMABLE]);
			__mark_inode_dirty(ino, (int)I_DIRTY_PAGES);
		}
		KEXPECT_EQ(t, wb_over_bg_thresh(f.wb()), r.over);
		wb_start_background_writeback(f.wb());
		flush_delayed_work(&f.wb()->flusher_work);

		KEXPECT_FALSE(t, wb_over_bg_thresh(f.wb()));
		KEXPECT_EQ(t, f.count('p'), r.over ? r.dirty_inodes : 0);
		for (int i = 0; i < f.ncalls; i++)
			KEXPECT_TRUE(t, f.calls[i].flags & WBP_BACKGROUND);
		KEXPECT_EQ(t, wb_has_dirty_io(f.wb()), !r.over);
	}
}

// A flush-everything request writes every dirty inode of the device
// without waiting for them to expire.
void start_all_writes_everything(ktest *t)
{
	wb_fixture f;
	for (int i = 0; i < 3; i++)
		__mark_inode_dirty(f.inodes[i], (int)I_DIRTY_SYNC);
	wakeup_flusher_threads_bdi(f.bdi, REASON_SYNC);
	KEXPECT_TRUE(t, test_bit(OWNER_START_ALL, &f.wb()->state) || f.count('w') > 0);
	flush_delayed_work(&f.wb()->flusher_work);
	KEXPECT_EQ(t, f.count('w'), 3);
	KEXPECT_FALSE(t, test_bit(OWNER_START_ALL, &f.wb()->state));
	KEXPECT_FALSE(t, wb_has_dirty_io(f.wb()));
}

// writeback_inodes_sb_nr returns once its request is finished, even when
// the owner stopped taking work (the request is finished at once).
void writeback_inodes_sb_unregistered(ktest *t)
{
	wb_fixture f;
	__mark_inode_dirty(f.inodes[0], (int)I_DIRTY_SYNC);
	down_read(&f.sb->s_umount);
	writeback_inodes_sb(f.sb, REASON_SYNC);
	KEXPECT_EQ(t, f.count('w'), 1);
	__mark_inode_dirty(f.inodes[1], (int)I_DIRTY_SYNC);
	{
		spin_lock_irqsave_guard g(&f.wb()->work_lock);
		clear_bit(OWNER_REGISTERED, &f.wb()->state);
	}
	writeback_inodes_sb(f.sb, REASON_SYNC);
	set_bit(OWNER_REGISTERED, &f.wb()->state);
	up_read(&f.sb->s_umount);
	KEXPECT_EQ(t, f.count('w'), 1);
}

// An inode dirtied again while a sync writes it gets a fresh dirtying time,
// so the sync ends (it may write it again only within the same tick) and
// the inode waits on the dirty list for the next pass; a super block being
// unmounted (s_umount held for writing) is not written by the try form.
void redirtied_inode_written_once(ktest *t)
{
	wb_fixture f;
	inode *a = f.inodes[5];
	FI(a)->redirty = true;
	__mark_inode_dirty(a, (int)I_DIRTY_SYNC);
	a->dirtied_at = jiffies - 100;
	unsigned long started = jiffies;
	down_read(&f.sb->s_umount);
	sync_inodes_sb(f.sb);
	up_read(&f.sb->s_umount);
	int writes = f.count('w', a->ino);
	KEXPECT_TRUE(t, writes == 1 || writes == 2);
	KEXPECT_TRUE(t, time_after_eq(a->dirtied_at, started));
	KEXPECT_EQ(t, a->state & (I_DIRTY_ALL | I_SYNC | I_SYNC_QUEUED), I_DIRTY_SYNC);
	KEXPECT_TRUE(t, f.on_list(a, &f.wb()->dirty_list));
	FI(a)->redirty = false;

	down_write(&f.sb->s_umount);
	try_to_writeback_inodes_sb(f.sb, REASON_SYNC);
	up_write(&f.sb->s_umount);
	KEXPECT_EQ(t, f.count('w', a->ino), writes);
	down_read(&f.sb->s_umount);
	writeback_inodes_sb(f.sb, REASON_SYNC);
	up_read(&f.sb->s_umount);
	KEXPECT_EQ(t, f.count('w', a->ino), writes + 1);
	KEXPECT_EQ(t, a->state & I_DIRTY_ALL, 0ul);
}

} // namespace

KTEST_SUITE(writeback, KTEST_CASE(dirty_inode_queued_once), KTEST_CASE(write_inode_now_cleans),
	    KTEST_CASE(sync_inodes_sb_waits), KTEST_CASE(periodic_pass_writes_expired),
	    KTEST_CASE(dirty_time_expires_into_metadata_write),
	    KTEST_CASE(background_pass_follows_threshold), KTEST_CASE(start_all_writes_everything),
	    KTEST_CASE(writeback_inodes_sb_unregistered),
	    KTEST_CASE(redirtied_inode_written_once));
