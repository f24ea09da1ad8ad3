// File locks on a bare inode: the POSIX list after merges, splits,
// upgrades, downgrades and unlocks; conflicts and what F_GETLK reports;
// deadlock detection; a real wait released by an unlock; flock
// conversion; removal on close; the /proc/locks and fdinfo lines; and
// leases with their breaks.
#include <omvek/ktest.h>
#include <omvek/delay.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/file.h>
#include <omvek/filelock.h>
#include <omvek/fs.h>
#include <omvek/jiffies.h>
#include <omvek/kernel.h>
#include <omvek/kthread.h>
#include <omvek/sched.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>

namespace {

constexpr loff_t EOF_ = OFFSET_MAX;
constexpr unsigned long TEST_INO = 4242;

// Owners stand for descriptor tables: any distinct pointers do.
void *const OWNER[4] = {(void *)0x1000, (void *)0x2000, (void *)0x3000, (void *)0x4000};

// One inode on a super block numbered 08:01, and files opened on it. The
// destructor drops every lock and the lock context.
struct lock_fixture {
	superblock *sb = (superblock *)kzalloc(sizeof(superblock), GFP_KERNEL);
	inode *ino = (inode *)kzalloc(sizeof(inode), GFP_KERNEL);
	file *files[3] = {};
	bool ok = sb && ino;

	lock_fixture()
	{
		if (!ok)
			return;
		sb->s_dev_number = (8u << 20) | 1;
		ino->sb = sb;
		ino->ino = TEST_INO;
		ino->i_mode = S_IFREG | 0644;
		for (file *&f : files) {
			f = (file *)kzalloc(sizeof(file), GFP_KERNEL);
			if (!f) {
				ok = false;
				continue;
			}
			f->inode = ino;
			f->mode_bits = FILE_MODE_READ | FILE_MODE_WRITE;
		}
	}
	~lock_fixture()
	{
		for (void *owner : OWNER)
			if (files[0] && ino)
				locks_remove_posix(files[0], owner);
		for (file *f : files)
			if (f && ino)
				locks_remove_file(f);
		if (ino && ino->lock_context)
			locks_free_lock_context(ino);
		for (file *f : files)
			kfree(f);
		kfree(ino);
		kfree(sb);
	}
};


void make_req(file_lock *fl, file *f, int owner, int type, loff_t start, loff_t end,
	      unsigned int flags = 0)
{
	locks_init_lock(fl);
	fl->lock_owner = OWNER[owner];
	fl->lock_pid = 100u * (unsigned int)(owner + 1);
	fl->lock_file = f;
	fl->lock_flags = FLK_POSIX | flags;
	fl->lock_type = (u8)type;
	fl->range_start = start;
	fl->range_end = end;
}

int posix(lock_fixture &fx, int owner, int type, loff_t start, loff_t end, unsigned int flags = 0)
{
	file_lock fl;
	make_req(&fl, fx.files[0], owner, type, start, end, flags);
	return posix_lock_inode(fx.ino, &fl, nullptr);
}

struct held {
	int owner;
	int type;
	loff_t start, end;
};

// The POSIX list equals want, in order.
bool list_is(ktest *t, lock_fixture &fx, const held *want, int n)
{
	file_lock_ctx *ctx = fx.ino->lock_context;
	int i = 0;
	bool ok = true;
	if (ctx) {
		file_lock *fl;
		list_for_each_entry(fl, &ctx->posix_list, ctx_link) {
			if (i >= n || fl->lock_owner != OWNER[want[i].owner] || fl->lock_type != want[i].type ||
			    fl->range_start != want[i].start || fl->range_end != want[i].end) {
				ktest_fail(t, __FILE__, __LINE__, "lock %d is %d:%d [%lld, %lld]", i,
					   fl->lock_owner == OWNER[1] ? 1 : 0, fl->lock_type,
					   (long long)fl->range_start, (long long)fl->range_end);
				ok = false;
			}
			i++;
		}
	}
	return KEXPECT_EQ(t, i, n) && ok;
}

// ---- The lock list ----

struct step {
	int owner, type;
	loff_t start, end;
	unsigned int flags;
	int want;
};

struct list_case {
	const char *name;
	step steps[5];
	int nsteps;
	held after[4];
	int nafter;
};

constexpr int R = F_RDLCK, W = F_WRLCK, U = F_UNLCK;

const list_case list_cases[] = {
	{"adjacent locks merge", {{0, W, 0, 9, 0, 0}, {0, W, 10, 19, 0, 0}}, 2, {{0, W, 0, 19}}, 1},
	{"unlock in the middle splits",
	 {{0, W, 0, 9, 0, 0}, {0, W, 10, 19, 0, 0}, {0, U, 5, 14, 0, 0}}, 3,
	 {{0, W, 0, 4}, {0, W, 15, 19}}, 2},
	{"other type inside splits in three", {{0, W, 0, 19, 0, 0}, {0, R, 5, 14, 0, 0}}, 2,
	 {{0, W, 0, 4}, {0, R, 5, 14}, {0, W, 15, 19}}, 3},
	{"upgrade in place", {{0, R, 0, 9, 0, 0}, {0, W, 0, 9, 0, 0}}, 2, {{0, W, 0, 9}}, 1},
	{"downgrade of the front", {{0, W, 0, 9, 0, 0}, {0, R, 0, 4, 0, 0}}, 2,
	 {{0, R, 0, 4}, {0, W, 5, 9}}, 2},
	{"merge up to the largest offset", {{0, R, 10, EOF_, 0, 0}, {0, R, 0, 9, 0, 0}}, 2,
	 {{0, R, 0, EOF_}}, 1},
	{"largest offset adjacent from below", {{0, R, 0, EOF_ - 1, 0, 0}, {0, R, EOF_, EOF_, 0, 0}}, 2,
	 {{0, R, 0, EOF_}}, 1},
	{"one lock swallows three",
	 {{0, W, 0, 4, 0, 0}, {0, W, 10, 14, 0, 0}, {0, W, 20, 24, 0, 0}, {0, W, 3, 21, 0, 0}}, 4,
	 {{0, W, 0, 24}}, 1},
	{"write over two reads", {{0, R, 0, 9, 0, 0}, {0, R, 20, 29, 0, 0}, {0, W, 5, 24, 0, 0}}, 3,
	 {{0, R, 0, 4}, {0, W, 5, 24}, {0, R, 25, 29}}, 3},
	{"unlock across leaves the ends", {{0, W, 0, 9, 0, 0}, {0, R, 20, 29, 0, 0}, {0, U, 5, 24, 0, 0}}, 3,
	 {{0, W, 0, 4}, {0, R, 25, 29}}, 2},
	{"unlock of nothing with exists", {{0, W, 0, 9, 0, 0}, {0, U, 20, 29, FLK_EXISTS, -ENOENT}}, 2,
	 {{0, W, 0, 9}}, 1},
	{"conflict without waiting", {{0, W, 0, 9, 0, 0}, {1, R, 5, 5, 0, -EAGAIN}, {1, R, 10, 12, 0, 0}}, 3,
	 {{0, W, 0, 9}, {1, R, 10, 12}}, 2},
	{"readers share", {{0, R, 0, 9, 0, 0}, {1, R, 0, 9, 0, 0}}, 2, {{0, R, 0, 9}, {1, R, 0, 9}}, 2},
	{"test-only request changes nothing", {{0, W, 0, 9, FLK_ACCESS, 0}}, 1, {}, 0},
	{"unlock of everything", {{0, W, 0, 9, 0, 0}, {0, R, 20, 29, 0, 0}, {0, U, 0, EOF_, 0, 0}}, 3, {}, 0},
};

void t_lock_list_table(ktest *t)
{
	for (const list_case &c : list_cases) {
		lock_fixture fx;
		KASSERT_TRUE(t, fx.ok);
		bool ok = true;
		for (int i = 0; i < c.nsteps; i++) {
			const step &s = c.steps[i];
			ok &= KEXPECT_EQ(t, posix(fx, s.owner, s.type, s.start, s.end, s.flags), s.want);
		}
		ok &= list_is(t, fx, c.after, c.nafter);
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "case \"%s\"", c.name);
	}
}

// The conflicting lock is reported through the conflict record and by a
// test request; a request for one's own range finds nothing.
void t_conflict_reported(ktest *t)
{
	lock_fixture fx;
	KASSERT_TRUE(t, fx.ok);
	KASSERT_EQ(t, posix(fx, 0, W, 100, 199), 0);

	file_lock req, conf;
	make_req(&req, fx.files[1], 1, R, 150, 300);
	locks_init_lock(&conf);
	KEXPECT_EQ(t, posix_lock_inode(fx.ino, &req, &conf), -EAGAIN);
	KEXPECT_EQ(t, conf.lock_type, W);
	KEXPECT_EQ(t, conf.range_start, 100);
	KEXPECT_EQ(t, conf.range_end, 199);
	KEXPECT_EQ(t, conf.lock_pid, 100u);

	make_req(&req, fx.files[0], 1, W, 0, 99);
	posix_test_lock(fx.files[0], &req);
	KEXPECT_EQ(t, req.lock_type, U);
	make_req(&req, fx.files[0], 1, R, 199, 199);
	posix_test_lock(fx.files[0], &req);
	KEXPECT_EQ(t, req.lock_type, W);
	KEXPECT_EQ(t, req.lock_owner, OWNER[0]);
	make_req(&req, fx.files[0], 0, W, 0, EOF_);
	posix_test_lock(fx.files[0], &req);
	KEXPECT_EQ(t, req.lock_type, U);
	// An unlock-type test (F_OFD_GETLK) reports the owner's own lock.
	make_req(&req, fx.files[0], 0, U, 150, 150);
	posix_test_lock(fx.files[0], &req);
	KEXPECT_EQ(t, req.lock_type, W);
	KEXPECT_EQ(t, req.range_start, 100);
}

// Owner 1 waits behind owner 0; owner 0 then asking for owner 1's range
// closes a cycle. An OFD request is never called a deadlock.
void t_deadlock_detected(ktest *t)
{
	lock_fixture fx;
	KASSERT_TRUE(t, fx.ok);
	KASSERT_EQ(t, posix(fx, 0, W, 0, 0), 0);
	KASSERT_EQ(t, posix(fx, 1, W, 1, 1), 0);

	file_lock w1, w0, ofd;
	make_req(&w1, fx.files[0], 1, W, 0, 0, FLK_SLEEP);
	KASSERT_EQ(t, posix_lock_inode(fx.ino, &w1, nullptr), FILE_LOCK_DEFERRED);
	KEXPECT_TRUE(t, w1.blocker != nullptr);

	make_req(&w0, fx.files[0], 0, W, 1, 1, FLK_SLEEP);
	KEXPECT_EQ(t, posix_lock_inode(fx.ino, &w0, nullptr), -EDEADLK);
	KEXPECT_TRUE(t, w0.blocker == nullptr);

	// A chain through a third owner: 2 holds 2, 1 waits for 0, 0 waits
	// for 2 (allowed), 2 asks for 1's lock: cycle 2 -> 1 -> 0 -> 2.
	KASSERT_EQ(t, posix(fx, 2, W, 2, 2), 0);
	make_req(&w0, fx.files[0], 0, W, 2, 2, FLK_SLEEP);
	KEXPECT_EQ(t, posix_lock_inode(fx.ino, &w0, nullptr), FILE_LOCK_DEFERRED);
	file_lock w2;
	make_req(&w2, fx.files[0], 2, W, 1, 1, FLK_SLEEP);
	KEXPECT_EQ(t, posix_lock_inode(fx.ino, &w2, nullptr), -EDEADLK);

	make_req(&ofd, fx.files[2], 0, W, 1, 1, FLK_SLEEP | FLK_OFD);
	ofd.lock_owner = fx.files[2];
	KEXPECT_EQ(t, posix_lock_inode(fx.ino, &ofd, nullptr), FILE_LOCK_DEFERRED);

	KEXPECT_EQ(t, locks_delete_block(&w1), 0);
	KEXPECT_EQ(t, locks_delete_block(&w0), 0);
	KEXPECT_EQ(t, locks_delete_block(&ofd), 0);
	KEXPECT_EQ(t, locks_delete_block(&w2), -ENOENT);
}

// Unlocking wakes the waiter behind the lock, which then sees its request
// queued no more; a further unlock of the waiter's own lock wakes no one.
struct waiter_probe {
	lock_fixture *fx;
	file_lock req;
	atomic_t stage;
	int result;
};

int lock_waiter(void *data)
{
	waiter_probe *p = (waiter_probe *)data;
	make_req(&p->req, p->fx->files[1], 1, W, 0, 9, FLK_SLEEP);
	atomic_set(&p->stage, 1);
	p->result = locks_lock_inode_wait(p->fx->ino, &p->req);
	atomic_set(&p->stage, 2);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

void t_waiter_released_by_unlock(ktest *t)
{
	lock_fixture fx;
	KASSERT_TRUE(t, fx.ok);
	KASSERT_EQ(t, posix(fx, 0, R, 5, 5), 0);
	waiter_probe *p = (waiter_probe *)kzalloc(sizeof(*p), GFP_KERNEL);
	KASSERT_TRUE(t, p);
	p->fx = &fx;
	task_struct *k = kthread_run(lock_waiter, p, "kt-flock");
	if (!KEXPECT_FALSE(t, IS_ERR(k))) {
		kfree(p);
		return;
	}
	file_lock *held_lock = list_first_entry(&fx.ino->lock_context->posix_list, file_lock, ctx_link);
	for (int i = 0; i < 500 && (atomic_read(&p->stage) < 1 || list_empty(&held_lock->waiters)); i++)
		schedule_timeout_uninterruptible(1);
	KEXPECT_FALSE(t, list_empty(&held_lock->waiters));
	KEXPECT_EQ(t, atomic_read(&p->stage), 1);
	KEXPECT_TRUE(t, locks_owner_has_blockers(fx.ino->lock_context, OWNER[0]));

	KEXPECT_EQ(t, posix(fx, 0, U, 0, EOF_), 0);
	for (int i = 0; i < 500 && atomic_read(&p->stage) < 2; i++)
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(t, atomic_read(&p->stage), 2);
	KEXPECT_EQ(t, p->result, 0);
	kthread_stop(k);
	const held want[] = {{1, W, 0, 9}};
	list_is(t, fx, want, 1);
	kfree(p);
}

// ---- flock ----

int flk(lock_fixture &fx, int f, int type, bool wait = false)
{
	file_lock fl;
	locks_init_lock(&fl);
	fl.lock_owner = fx.files[f];
	fl.lock_file = fx.files[f];
	fl.lock_pid = 300;
	fl.lock_flags = FLK_FLOCK | (wait ? FLK_SLEEP : 0);
	fl.lock_type = (u8)type;
	fl.range_end = OFFSET_MAX;
	int err = flock_lock_inode(fx.ino, &fl);
	if (err == FILE_LOCK_DEFERRED)
		locks_delete_block(&fl);
	return err;
}

void t_flock_rules(ktest *t)
{
	lock_fixture fx;
	KASSERT_TRUE(t, fx.ok);
	KEXPECT_EQ(t, flk(fx, 0, R), 0);
	KEXPECT_EQ(t, flk(fx, 1, R), 0);
	KEXPECT_EQ(t, flk(fx, 1, W), -EAGAIN);
	// The failed conversion gave the shared lock up first.
	KEXPECT_EQ(t, flk(fx, 2, W), -EAGAIN);
	KEXPECT_EQ(t, flk(fx, 0, U), 0);
	KEXPECT_EQ(t, flk(fx, 2, W, true), 0);
	KEXPECT_EQ(t, flk(fx, 0, W, true), FILE_LOCK_DEFERRED);
	KEXPECT_EQ(t, flk(fx, 2, W), 0);
	int n = 0;
	file_lock *fl;
	list_for_each_entry(fl, &fx.ino->lock_context->flock_list, ctx_link) {
		KEXPECT_TRUE(t, fl->lock_file == fx.files[2]);
		n++;
	}
	KEXPECT_EQ(t, n, 1);
	file_lock un;
	locks_init_lock(&un);
	un.lock_file = fx.files[1];
	un.lock_owner = fx.files[1];
	un.lock_flags = FLK_FLOCK | FLK_EXISTS;
	un.lock_type = U;
	KEXPECT_EQ(t, flock_lock_inode(fx.ino, &un), -ENOENT);
	KEXPECT_TRUE(t, vfs_inode_has_locks(fx.ino));
}

// Closing any descriptor drops the owner's POSIX locks set through any
// file on the inode; OFD and flock locks of other files stay until their
// own file goes.
void t_close_removes(ktest *t)
{
	lock_fixture fx;
	KASSERT_TRUE(t, fx.ok);
	file_lock fl;
	make_req(&fl, fx.files[0], 0, W, 0, 9);
	KASSERT_EQ(t, posix_lock_inode(fx.ino, &fl, nullptr), 0);
	make_req(&fl, fx.files[1], 0, R, 20, 29);
	KASSERT_EQ(t, posix_lock_inode(fx.ino, &fl, nullptr), 0);
	make_req(&fl, fx.files[1], 0, R, 40, 49, FLK_OFD);
	fl.lock_owner = fx.files[1];
	KASSERT_EQ(t, posix_lock_inode(fx.ino, &fl, nullptr), 0);
	KASSERT_EQ(t, flk(fx, 2, W), 0);

	locks_remove_posix(fx.files[0], OWNER[0]);
	file_lock_ctx *ctx = fx.ino->lock_context;
	KEXPECT_TRUE(t, list_is_singular(&ctx->posix_list));
	KEXPECT_TRUE(t, list_first_entry(&ctx->posix_list, file_lock, ctx_link)->lock_owner == fx.files[1]);
	locks_remove_file(fx.files[1]);
	KEXPECT_TRUE(t, list_empty(&ctx->posix_list));
	KEXPECT_FALSE(t, list_empty(&ctx->flock_list));
	locks_remove_file(fx.files[2]);
	KEXPECT_FALSE(t, vfs_inode_has_locks(fx.ino));
}

// ---- Listings ----

struct text_buf {
	static constexpr size_t SIZE = 1024;
	char *mem = (char *)kzalloc(SIZE, GFP_KERNEL);
	seq_file m{};
	text_buf()
	{
		m.buffer = mem;
		m.size = mem ? SIZE - 1 : 0;
	}
	~text_buf() { kfree(mem); }
	const char *str()
	{
		if (!mem)
			return "";
		mem[m.count] = 0;
		return mem;
	}
};

// Every /proc/locks record, shown in turn.
void render_proc_locks(text_buf &b)
{
	locks_iterator iter = {};
	b.m.private_data = &iter;
	loff_t pos = 0;
	void *v = locks_seq_operations.start(&b.m, &pos);
	while (v) {
		(void)locks_seq_operations.show(&b.m, v);
		v = locks_seq_operations.next(&b.m, v, &pos);
	}
	locks_seq_operations.stop(&b.m, v);
}

// The line holding text, and the line number it carries.
const char *line_with(const char *all, const char *text, long *num)
{
	const char *p = strstr(all, text);
	if (!p)
		return nullptr;
	while (p > all && p[-1] != '\n')
		p--;
	*num = 0;
	for (const char *q = p; *q >= '0' && *q <= '9'; q++)
		*num = *num * 10 + (*q - '0');
	return p;
}

void t_proc_locks_lines(ktest *t)
{
	lock_fixture fx;
	KASSERT_TRUE(t, fx.ok);
	KASSERT_EQ(t, posix(fx, 0, W, 0, 9), 0);
	file_lock fl;
	make_req(&fl, fx.files[1], 0, R, 100, EOF_, FLK_OFD);
	fl.lock_owner = fx.files[1];
	KASSERT_EQ(t, posix_lock_inode(fx.ino, &fl, nullptr), 0);
	KASSERT_EQ(t, flk(fx, 2, W), 0);
	file_lock w1, w2;
	make_req(&w1, fx.files[0], 1, R, 5, 5, FLK_SLEEP);
	KASSERT_EQ(t, posix_lock_inode(fx.ino, &w1, nullptr), FILE_LOCK_DEFERRED);
	// Behind w1 (it conflicts with it), not beside it.
	make_req(&w2, fx.files[0], 2, W, 5, 5, FLK_SLEEP);
	KASSERT_EQ(t, posix_lock_inode(fx.ino, &w2, nullptr), FILE_LOCK_DEFERRED);

	text_buf b;
	render_proc_locks(b);
	const char *all = b.str();
	long n1 = -1, n2 = -2, n3 = -3, n4 = -4, n5 = -5;
	const char *l1 = line_with(all, ": POSIX  ADVISORY  WRITE 100 08:01:4242 0 9\n", &n1);
	const char *l2 = line_with(all, ": -> POSIX  ADVISORY  READ 200 08:01:4242 5 5\n", &n2);
	const char *l3 = line_with(all, ":  -> POSIX  ADVISORY  WRITE 300 08:01:4242 5 5\n", &n3);
	const char *l4 = line_with(all, ": OFDLCK ADVISORY  READ -1 08:01:4242 100 EOF\n", &n4);
	const char *l5 = line_with(all, ": FLOCK  ADVISORY  WRITE 300 08:01:4242 0 EOF\n", &n5);
	KEXPECT_TRUE(t, l1 && l2 && l3 && l4 && l5);
	// The waiters follow their lock, numbered as it is.
	KEXPECT_TRUE(t, l1 && l2 && strchr(l1, '\n') + 1 == l2);
	KEXPECT_TRUE(t, l2 && l3 && strchr(l2, '\n') + 1 == l3);
	KEXPECT_EQ(t, n2, n1);
	KEXPECT_EQ(t, n3, n1);
	KEXPECT_TRUE(t, n4 != n1 && n5 != n1 && n4 != n5);
	if (!l1 || !l2 || !l3 || !l4 || !l5)
		ktest_fail(t, __FILE__, __LINE__, "listing:\n%s", all);

	text_buf fd;
	show_fd_locks(&fd.m, fx.files[1], (files_struct *)OWNER[0]);
	KEXPECT_STREQ(t, fd.str(), "lock:\t1: OFDLCK ADVISORY  READ -1 08:01:4242 100 EOF\n");
	text_buf fd0;
	show_fd_locks(&fd0.m, fx.files[0], (files_struct *)OWNER[0]);
	KEXPECT_STREQ(t, fd0.str(), "lock:\t1: POSIX  ADVISORY  WRITE 100 08:01:4242 0 9\n");

	locks_delete_block(&w2);
	locks_delete_block(&w1);
}

// ---- Leases ----

// Restores the lease settings and the fake inode's open counts.
struct lease_fixture : lock_fixture {
	ktest_restore<int> enable{&leases_enable};
	ktest_restore<int> break_secs{&lease_break_time};
	lease_fixture()
	{
		if (!ok)
			return;
		// files[0] and files[1] are open for reading only.
		files[0]->mode_bits = FILE_MODE_READ;
		files[1]->mode_bits = FILE_MODE_READ;
		atomic_set(&ino->read_count, 2);
	}
};

void t_lease_set_and_report(ktest *t)
{
	lease_fixture fx;
	KASSERT_TRUE(t, fx.ok);
	// A write lease needs the holder's open to be the only one.
	KEXPECT_EQ(t, fcntl_setlease(3, fx.files[0], F_WRLCK), -EAGAIN);
	atomic_set(&fx.ino->read_count, 1);
	KEXPECT_EQ(t, fcntl_setlease(3, fx.files[0], F_WRLCK), 0);
	KEXPECT_EQ(t, fcntl_getlease(fx.files[0]), F_WRLCK);
	KEXPECT_EQ(t, fcntl_getlease(fx.files[1]), F_UNLCK);
	KEXPECT_EQ(t, fcntl_setlease(4, fx.files[1], F_WRLCK), -EAGAIN);
	// The holder changes its own lease in place.
	KEXPECT_EQ(t, fcntl_setlease(3, fx.files[0], F_RDLCK), 0);
	KEXPECT_EQ(t, fcntl_getlease(fx.files[0]), F_RDLCK);
	KEXPECT_EQ(t, fcntl_setlease(3, fx.files[0], 7), -EINVAL);
	// A read lease is refused while the inode is open for writing.
	atomic_set(&fx.ino->write_count, 1);
	KEXPECT_EQ(t, fcntl_setlease(4, fx.files[1], F_RDLCK), -EAGAIN);
	atomic_set(&fx.ino->write_count, 0);
	// Disabled leases refuse new ones; removing still works.
	leases_enable = 0;
	KEXPECT_EQ(t, fcntl_setlease(4, fx.files[1], F_RDLCK), -EINVAL);
	KEXPECT_EQ(t, fcntl_setlease(3, fx.files[0], F_UNLCK), 0);
	KEXPECT_EQ(t, fcntl_getlease(fx.files[0]), F_UNLCK);
	KEXPECT_EQ(t, fcntl_setlease(3, fx.files[0], F_UNLCK), -EAGAIN);
}

// A non-blocking open starts the break and fails; a holder that does not
// react loses the lease when the break time is over.
void t_lease_break(ktest *t)
{
	lease_fixture fx;
	KASSERT_TRUE(t, fx.ok);
	atomic_set(&fx.ino->read_count, 1);
	KASSERT_EQ(t, fcntl_setlease(3, fx.files[0], F_WRLCK), 0);
	// A reader only asks for a downgrade.
	KEXPECT_EQ(t, __break_lease(fx.ino, O_RDONLY | O_NONBLOCK, FLK_LEASE), -EWOULDBLOCK);
	KEXPECT_EQ(t, fcntl_getlease(fx.files[0]), F_RDLCK);
	text_buf b0;
	show_fd_locks(&b0.m, fx.files[0], nullptr);
	char want[80];
	snprintf(want, sizeof(want), "lock:\t1: LEASE  BREAKING  READ %d 08:01:4242 0 EOF\n", current->tgid);
	KEXPECT_STREQ(t, b0.str(), want);
	// A read lease does not stand in a reader's way.
	KEXPECT_EQ(t, fcntl_setlease(3, fx.files[0], F_RDLCK), 0);
	KEXPECT_EQ(t, __break_lease(fx.ino, O_RDONLY, FLK_LEASE), 0);
	KEXPECT_EQ(t, fcntl_getlease(fx.files[0]), F_RDLCK);
	// A writer waits the break time out, then the lease is gone.
	lease_break_time = 1;
	unsigned long start = jiffies;
	KEXPECT_EQ(t, __break_lease(fx.ino, O_WRONLY, FLK_LEASE), 0);
	KEXPECT_TRUE(t, time_after_eq(jiffies, start + HZ));
	KEXPECT_EQ(t, fcntl_getlease(fx.files[0]), F_UNLCK);
	text_buf b;
	show_fd_locks(&b.m, fx.files[0], nullptr);
	KEXPECT_STREQ(t, b.str(), "");
}

} // namespace

KTEST_SUITE(file_locks,
	    KTEST_CASE(t_lock_list_table),
	    KTEST_CASE(t_conflict_reported),
	    KTEST_CASE(t_deadlock_detected),
	    KTEST_CASE(t_waiter_released_by_unlock),
	    KTEST_CASE(t_flock_rules),
	    KTEST_CASE(t_close_removes),
	    KTEST_CASE(t_proc_locks_lines),
	    KTEST_CASE(t_lease_set_and_report),
	    KTEST_CASE(t_lease_break));
