// Readiness: the poll table's registrations and wake-ups (inline entries,
// entry pages, keyed wake-ups, teardown), the time-out and slack rules, and
// epoll's control operation with its loop and path limits, on fixture files
// whose poll mask a case sets and whose queue it wakes.
#include <omvek/anon_inodes.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/eventpoll.h>
#include <omvek/fdtable.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/delay.h>
#include <omvek/kernel.h>
#include <omvek/kthread.h>
#include <omvek/ktest.h>
#include <omvek/poll.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/syscalls.h>
#include <omvek/timekeeping.h>
#include <asm/msr.h>
#include <asm/ptrace.h>
#include <asm/user_space.h>

namespace {

// A file whose readiness the case sets: poll registers on `queue` (and on
// `extra` queues when the case asks for many registrations).
struct fixture_state {
	waitqueue_head queue;
	poll_mask_t mask;
	waitqueue_head *extra;
	unsigned int nr_extra;
};

unsigned int fixture_poll(file *f, poll_wait_table *pt)
{
	fixture_state *st = (fixture_state *)f->private_data;
	poll_wait(f, &st->queue, pt);
	for (unsigned int i = 0; i < st->nr_extra; i++)
		poll_wait(f, &st->extra[i], pt);
	return st->mask;
}

constexpr file_ops_table fixture_fops = {.poll = fixture_poll};
constexpr file_ops_table plain_fops = {};

struct poll_fixture {
	fixture_state st;
	file *f;
	explicit poll_fixture(poll_mask_t mask = 0, const file_ops_table *ops = &fixture_fops)
	{
		init_waitqueue_head(&st.queue);
		st.mask = mask;
		st.extra = nullptr;
		st.nr_extra = 0;
		f = anon_inode_getfile("[pollfix]", ops, &st, 2);
	}
	~poll_fixture()
	{
		// The queue dies with the fixture while a descriptor table may
		// still keep the file, and epoll items on it, until a later release.
		__wake_up_pollfree(&st.queue);
		if (!IS_ERR(f))
			fput(f);
		ktest_flush_fput();
	}
	bool ok() const { return !IS_ERR(f); }
	// Changes the mask and wakes the queue with key.
	void signal(poll_mask_t mask, poll_mask_t key)
	{
		st.mask = mask;
		__wake_up(&st.queue, TASK_NORMAL, 0, (void *)(unsigned long)key);
	}
};

// A fresh descriptor table for the case, dropped with everything in it.
struct table_fixture {
	files_struct *saved;
	files_struct *files;
	table_fixture()
	{
		files = dup_fd(&init_files, nullptr);
		saved = IS_ERR(files) ? current_files() : set_current_files(files);
	}
	~table_fixture()
	{
		if (!IS_ERR(files))
			put_files_struct(set_current_files(saved));
		ktest_flush_fput();
	}
	bool ok() const { return !IS_ERR(files); }
	int install(file *f)
	{
		int fd = get_unused_fd_flags(0);
		if (fd >= 0)
			fd_install((unsigned int)fd, get_file(f));
		return fd;
	}
};

int epoll_new()
{
	entry_register_frame r = {};
	r.bx = 0;
	return (int)__ia32_sys_epoll_create1(&r);
}

int ctl(int epfd, int op, int fd, u32 events, u64 data = 0)
{
	epoll_event ev = {events, data};
	return do_epoll_ctl(epfd, op, fd, &ev, false);
}

// The instance's own poll: whether it reports an item ready.
poll_mask_t epoll_ready(int epfd)
{
	file *f = fget((unsigned int)epfd);
	if (!f)
		return POLLNVAL;
	poll_mask_t m = vfs_poll(f, nullptr);
	fput(f);
	ktest_flush_fput();
	return m;
}

void no_poll_operation_is_always_ready(ktest *t)
{
	poll_fixture plain(0, &plain_fops), fx(POLLOUT | POLLWRNORM);
	KASSERT_TRUE(t, plain.ok() && fx.ok());
	KEXPECT_EQ(t, vfs_poll(plain.f, nullptr), 0x145u);
	KEXPECT_EQ(t, vfs_poll(fx.f, nullptr), POLLOUT | POLLWRNORM);
}

void keyed_wakeups_trigger_only_matching_entries(ktest *t)
{
	poll_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	long refs = file_count(fx.f);
	poll_waiters pw;
	poll_initwait(&pw);
	pw.table.key = POLLIN | POLLRDNORM;
	KEXPECT_EQ(t, vfs_poll(fx.f, &pw.table), 0u);
	KEXPECT_TRUE(t, waitqueue_active(&fx.st.queue));
	KEXPECT_EQ(t, file_count(fx.f), refs + 1);
	KEXPECT_EQ(t, pw.inline_index, 1);

	// A wake-up for writers only does not concern a reader.
	fx.signal(POLLOUT, POLLOUT);
	KEXPECT_EQ(t, pw.triggered, 0);
	// One without a key concerns everybody; one with POLLIN the reader.
	fx.signal(0, 0);
	KEXPECT_EQ(t, pw.triggered, 1);
	pw.triggered = 0;
	fx.signal(POLLIN, POLLIN);
	KEXPECT_EQ(t, pw.triggered, 1);
	__set_current_state(TASK_RUNNING);

	poll_freewait(&pw);
	KEXPECT_FALSE(t, waitqueue_active(&fx.st.queue));
	KEXPECT_EQ(t, file_count(fx.f), refs);
}

void registrations_spill_into_entry_pages(ktest *t)
{
	// 18 inline entries, one full page of 127 and 5 more on a second page.
	constexpr unsigned int queues = 150;
	static waitqueue_head extra[queues - 1];
	for (waitqueue_head &q : extra)
		init_waitqueue_head(&q);
	poll_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	fx.st.extra = extra;
	fx.st.nr_extra = queues - 1;
	long refs = file_count(fx.f);

	poll_waiters pw;
	poll_initwait(&pw);
	(void)vfs_poll(fx.f, &pw.table);
	KEXPECT_EQ(t, pw.error, 0);
	KEXPECT_EQ(t, pw.inline_index, POLL_INLINE_ENTRIES);
	KEXPECT_EQ(t, file_count(fx.f), refs + (long)queues);
	unsigned int pages = 0, entries = 0;
	for (poll_entry_page *p = pw.pages; p; p = p->next) {
		pages++;
		entries += (unsigned int)(p->next_free - p->entries);
	}
	KEXPECT_EQ(t, pages, 2u);
	KEXPECT_EQ(t, entries, queues - POLL_INLINE_ENTRIES);
	// The newest page is first and holds the last five.
	KEXPECT_EQ(t, pw.pages ? (unsigned int)(pw.pages->next_free - pw.pages->entries) : 0u, 5u);
	KEXPECT_TRUE(t, waitqueue_active(&extra[queues - 2]));

	// A wake-up on a queue registered in a page triggers too.
	__wake_up(&extra[100], TASK_NORMAL, 0, nullptr);
	KEXPECT_EQ(t, pw.triggered, 1);
	__set_current_state(TASK_RUNNING);

	poll_freewait(&pw);
	bool any = waitqueue_active(&fx.st.queue);
	for (waitqueue_head &q : extra)
		any |= waitqueue_active(&q);
	KEXPECT_FALSE(t, any);
	KEXPECT_EQ(t, file_count(fx.f), refs);
}

void timeout_rules(ktest *t)
{
	struct row {
		time64_t sec;
		long nsec;
		int err;
	};
	constexpr row rows[] = {
		{0, 0, 0}, {1, 500000000, 0}, {-1, 0, -EINVAL}, {0, -1, -EINVAL},
		{0, 1000000000, -EINVAL}, {0, 999999999, 0}, {TIME64_MAX / 2, 0, 0},
	};
	for (const row &r : rows) {
		timespec64 end = {7, 7};
		ktime_t before = ktime_get();
		int err = poll_select_set_timeout(&end, r.sec, r.nsec);
		KEXPECT_EQ(t, err, r.err);
		if (err)
			continue;
		if (!r.sec && !r.nsec) {
			KEXPECT_TRUE(t, end.tv_sec == 0 && end.tv_nsec == 0);
		} else if (r.sec > KTIME_SEC_MAX) {
			// Saturates instead of wrapping into the past.
			KEXPECT_TRUE(t, end.tv_sec >= r.sec);
		} else {
			ktime_t e = timespec64_to_ktime(end);
			KEXPECT_TRUE(t, e >= before + r.sec * NSEC_PER_SEC + r.nsec);
			KEXPECT_TRUE(t, e <= ktime_get() + r.sec * NSEC_PER_SEC + r.nsec);
		}
	}
}

void slack_estimates(ktest *t)
{
	ktest_restore<unsigned long> slack_setting(&current->timer_slack_ns, 50000ul);
	timespec64 end;
	// 10 s ahead: 0.1 % is 10 ms.
	KASSERT_EQ(t, poll_select_set_timeout(&end, 10, 0), 0);
	u64 s = select_estimate_accuracy(&end);
	KEXPECT_TRUE(t, s <= 10 * NSEC_PER_MSEC && s > 9 * NSEC_PER_MSEC);
	// 200 s ahead: capped at 100 ms.
	KASSERT_EQ(t, poll_select_set_timeout(&end, 200, 0), 0);
	KEXPECT_EQ(t, select_estimate_accuracy(&end), (u64)(100 * NSEC_PER_MSEC));
	// 1 ms ahead: 1 us, below the task's own slack, which wins.
	KASSERT_EQ(t, poll_select_set_timeout(&end, 0, 1000000), 0);
	KEXPECT_EQ(t, select_estimate_accuracy(&end), 50000u);
	// Passed already: the task's slack.
	end = {0, 1};
	KEXPECT_EQ(t, select_estimate_accuracy(&end), 50000u);
	// No slack at all for a task that asks for none.
	current->timer_slack_ns = 0;
	KASSERT_EQ(t, poll_select_set_timeout(&end, 10, 0), 0);
	KEXPECT_EQ(t, select_estimate_accuracy(&end), 0u);
}

void poll_count_above_open_file_limit(ktest *t)
{
	// Refused before the records are read: no user memory is needed.
	ktest_restore<unsigned long> nofile{&current->signal->rlim[RLIMIT_NOFILE].rlim_cur, 64ul};
	timespec64 end = {0, 0};
	KEXPECT_EQ(t, do_sys_poll(nullptr, 65, &end), -EINVAL);
	KEXPECT_EQ(t, do_sys_poll(nullptr, 0, &end), 0);
}

void epoll_control_errors(ktest *t)
{
	table_fixture tf;
	poll_fixture fx, plain(0, &plain_fops);
	KASSERT_TRUE(t, tf.ok() && fx.ok() && plain.ok());
	int ep = epoll_new();
	KASSERT_TRUE(t, ep >= 0);
	int fd = tf.install(fx.f);
	int fd2 = tf.install(fx.f);
	int pfd = tf.install(plain.f);
	KASSERT_TRUE(t, fd >= 0 && fd2 >= 0 && pfd >= 0);

	struct row {
		int epfd, op, fd;
		u32 events;
		int want;
	};
	const row rows[] = {
		{ep, EPW_CTL_ADD, fd, POLLIN, 0},
		{ep, EPW_CTL_ADD, fd, POLLIN, -EEXIST},
		{ep, EPW_CTL_ADD, fd2, POLLIN, 0},	// the same file under another descriptor
		{ep, EPW_CTL_MOD, fd2, POLLOUT, 0},
		{ep, EPW_CTL_DEL, fd2, 0, 0},
		{ep, EPW_CTL_DEL, fd2, 0, -ENOENT},
		{ep, EPW_CTL_MOD, fd2, POLLIN, -ENOENT},
		{ep, EPW_CTL_ADD, pfd, POLLIN, -EPERM},
		{ep, EPW_CTL_ADD, ep, POLLIN, -EINVAL},
		{fd, EPW_CTL_ADD, fd2, POLLIN, -EINVAL},
		{ep, 7, fd2, POLLIN, -EINVAL},
		{ep, EPW_CTL_ADD, 900, POLLIN, -EBADF},
		{900, EPW_CTL_ADD, fd, POLLIN, -EBADF},
		{ep, EPW_CTL_ADD, fd2, EPW_EXCLUSIVE | POLLPRI, -EINVAL},
		{ep, EPW_CTL_ADD, fd2, EPW_EXCLUSIVE | POLLIN, 0},
		{ep, EPW_CTL_MOD, fd2, POLLIN, -EINVAL},
		{ep, EPW_CTL_MOD, fd2, EPW_EXCLUSIVE | POLLIN, -EINVAL},
	};
	for (const row &r : rows)
		if (!KEXPECT_EQ(t, ctl(r.epfd, r.op, r.fd, r.events), r.want))
			ktest_fail(t, __FILE__, __LINE__, "row op %d fd %d events %#x", r.op, r.fd, r.events);
	int ep2 = epoll_new();
	KASSERT_TRUE(t, ep2 >= 0);
	KEXPECT_EQ(t, ctl(ep, EPW_CTL_ADD, ep2, EPW_EXCLUSIVE | POLLIN), -EINVAL);
}

void epoll_readiness_through_instance_poll(ktest *t)
{
	table_fixture tf;
	poll_fixture fx;
	KASSERT_TRUE(t, tf.ok() && fx.ok());
	int ep = epoll_new();
	int fd = tf.install(fx.f);
	KASSERT_TRUE(t, ep >= 0 && fd >= 0);
	KASSERT_EQ(t, ctl(ep, EPW_CTL_ADD, fd, POLLIN), 0);
	KEXPECT_EQ(t, epoll_ready(ep), 0u);
	// A writer's wake-up does not queue a reader's item...
	fx.signal(POLLOUT, POLLOUT);
	KEXPECT_EQ(t, epoll_ready(ep), 0u);
	// ...a reader's does.
	fx.signal(POLLIN, POLLIN);
	KEXPECT_EQ(t, epoll_ready(ep), POLLIN | POLLRDNORM);
	// Level-triggered: still there while the file stays ready.
	KEXPECT_EQ(t, epoll_ready(ep), POLLIN | POLLRDNORM);
	// Gone once the file is not ready any more.
	fx.st.mask = 0;
	KEXPECT_EQ(t, epoll_ready(ep), 0u);
	// Added while ready: queued at once.
	fx.st.mask = POLLIN;
	KASSERT_EQ(t, ctl(ep, EPW_CTL_DEL, fd, 0), 0);
	KEXPECT_FALSE(t, waitqueue_active(&fx.st.queue));
	KASSERT_EQ(t, ctl(ep, EPW_CTL_ADD, fd, POLLIN), 0);
	KEXPECT_EQ(t, epoll_ready(ep), POLLIN | POLLRDNORM);
	// A disarmed one-shot item ignores wake-ups until modified.
	KASSERT_EQ(t, ctl(ep, EPW_CTL_MOD, fd, POLLIN | EPW_ONESHOT), 0);
	KASSERT_EQ(t, ctl(ep, EPW_CTL_MOD, fd, EPW_ONESHOT), 0);
	fx.signal(POLLIN, POLLIN);
	KEXPECT_EQ(t, epoll_ready(ep), 0u);
}

// A user page at 0x10000 for the events epoll_wait writes, with nothing
// mapped at 0x12000.
struct events_page {
	user_space us;
	epoll_event *ev = nullptr;
	events_page()
	{
		if (user_space_init(&us))
			return;
		ev = (epoll_event *)user_space_map(&us, 0x10000);
		if (ev)
			user_space_load(&us);
	}
	~events_page() { user_space_destroy(&us); }
	bool ok() const { return ev != nullptr; }
};

long epoll_wait_at(int ep, unsigned long uaddr, int maxevents, long ms)
{
	entry_register_frame r = {};
	r.bx = (unsigned long)ep;
	r.cx = uaddr;
	r.dx = (unsigned long)maxevents;
	r.si = (unsigned long)ms;
	return __ia32_sys_epoll_wait(&r);
}

void epoll_wait_level_edge_oneshot(ktest *t)
{
	table_fixture tf;
	events_page pg;
	poll_fixture lv(POLLIN), et(POLLIN), os(POLLIN);
	KASSERT_TRUE(t, tf.ok() && pg.ok() && lv.ok() && et.ok() && os.ok());
	int ep = epoll_new();
	KASSERT_TRUE(t, ep >= 0);
	int lvfd = tf.install(lv.f), etfd = tf.install(et.f), osfd = tf.install(os.f);
	KASSERT_EQ(t, ctl(ep, EPW_CTL_ADD, lvfd, POLLIN, 1), 0);
	KASSERT_EQ(t, ctl(ep, EPW_CTL_ADD, etfd, POLLIN | EPW_EDGE, 2), 0);
	KASSERT_EQ(t, ctl(ep, EPW_CTL_ADD, osfd, POLLIN | EPW_ONESHOT, 3), 0);
	// Ready at addition: all three, in order, with the caller's data.
	KEXPECT_EQ(t, epoll_wait_at(ep, 0x10000, 4, 0), 3);
	KEXPECT_EQ(t, pg.ev[0].data + 10 * pg.ev[1].data + 100 * pg.ev[2].data, 321ull);
	KEXPECT_EQ(t, pg.ev[0].events, POLLIN);
	// Only the level-triggered item again.
	KEXPECT_EQ(t, epoll_wait_at(ep, 0x10000, 4, 0), 1);
	KEXPECT_EQ(t, pg.ev[0].data, 1ull);
	// A new wake-up: the edge item fires, the one-shot item stays disarmed.
	et.signal(POLLIN, POLLIN);
	os.signal(POLLIN, POLLIN);
	KEXPECT_EQ(t, epoll_wait_at(ep, 0x10000, 4, 0), 2);
	KEXPECT_EQ(t, pg.ev[0].data + pg.ev[1].data, 3ull);
	// maxevents 1 alternates between two level items (the one-shot item
	// re-armed as one).
	KASSERT_EQ(t, ctl(ep, EPW_CTL_MOD, osfd, POLLIN, 5), 0);
	u64 seen[4];
	for (u64 &d : seen) {
		KEXPECT_EQ(t, epoll_wait_at(ep, 0x10000, 1, 0), 1);
		d = pg.ev[0].data;
	}
	KEXPECT_TRUE(t, seen[0] != seen[1] && seen[0] == seen[2] && seen[1] == seen[3]);
	// A buffer that cannot be written: -EFAULT, and the item is still
	// there for the next call.
	lv.st.mask = 0;
	KEXPECT_EQ(t, epoll_wait_at(ep, 0x12000, 1, 0), -EFAULT);
	KEXPECT_EQ(t, epoll_wait_at(ep, 0x10000, 4, 0), 1);
	KEXPECT_EQ(t, pg.ev[0].data, 5ull);
	// Nothing ready: a 5 ms wait takes at least 5 ms.
	os.st.mask = 0;
	KASSERT_EQ(t, ctl(ep, EPW_CTL_DEL, osfd, 0), 0);
	ktime_t start = ktime_get();
	KEXPECT_EQ(t, epoll_wait_at(ep, 0x10000, 4, 5), 0);
	KEXPECT_TRUE(t, ktime_get() - start >= 5 * NSEC_PER_MSEC);
}

// An exclusive item whose instance has nobody waiting does not count as a
// woken exclusive waiter: a wake-up of one exclusive waiter passes on to
// the next instance, and both queue the item.
void exclusive_wakeup_passes_on_without_waiters(ktest *t)
{
	table_fixture tf;
	poll_fixture fx;
	KASSERT_TRUE(t, tf.ok() && fx.ok());
	int fd = tf.install(fx.f);
	int ep1 = epoll_new(), ep2 = epoll_new();
	KASSERT_TRUE(t, fd >= 0 && ep1 >= 0 && ep2 >= 0);
	KASSERT_EQ(t, ctl(ep1, EPW_CTL_ADD, fd, POLLIN | EPW_EXCLUSIVE), 0);
	KASSERT_EQ(t, ctl(ep2, EPW_CTL_ADD, fd, POLLIN | EPW_EXCLUSIVE), 0);
	// A writer's wake-up concerns neither, although the file is readable.
	fx.st.mask = POLLIN;
	KEXPECT_EQ(t, __wake_up(&fx.st.queue, TASK_NORMAL, 1, (void *)(unsigned long)POLLOUT), 0);
	KEXPECT_EQ(t, epoll_ready(ep1) | epoll_ready(ep2), 0u);
	KEXPECT_EQ(t, __wake_up(&fx.st.queue, TASK_NORMAL, 1, (void *)(unsigned long)POLLIN), 0);
	KEXPECT_EQ(t, epoll_ready(ep1), POLLIN | POLLRDNORM);
	KEXPECT_EQ(t, epoll_ready(ep2), POLLIN | POLLRDNORM);
}

void watched_file_release_and_pollfree(ktest *t)
{
	table_fixture tf;
	poll_fixture fx(POLLIN);
	KASSERT_TRUE(t, tf.ok() && fx.ok());
	int ep = epoll_new();
	int fd = tf.install(fx.f);
	KASSERT_TRUE(t, ep >= 0 && fd >= 0);
	KASSERT_EQ(t, ctl(ep, EPW_CTL_ADD, fd, POLLIN), 0);
	KEXPECT_TRUE(t, fx.f->epoll_links != nullptr);
	// Closing the descriptor while the fixture keeps the file open leaves
	// the item.
	KEXPECT_EQ(t, close_fd((unsigned int)fd), 0);
	KEXPECT_EQ(t, epoll_ready(ep), POLLIN | POLLRDNORM);
	// The queue announces its freeing: the hook goes, the item stays.
	__wake_up_pollfree(&fx.st.queue);
	KEXPECT_FALSE(t, waitqueue_active(&fx.st.queue));
	KEXPECT_TRUE(t, fx.f->epoll_links != nullptr);
	// The last reference removes the item from the instance.
	file *f = fx.f;
	fx.f = (file *)ERR_PTR(-EBADF);
	fput(f);
	ktest_flush_fput();
	KEXPECT_EQ(t, epoll_ready(ep), 0u);
}

// A watched file whose poll closes its own descriptor, as another thread's
// close would between epoll taking its reference and dropping it: epoll's
// reference is then the last, and it drops it holding the instance's
// mutex, which the release needs to take the item out.
struct closing_state {
	int fd;
	int releases;
};

unsigned int closing_poll(file *f, poll_wait_table *)
{
	closing_state *st = (closing_state *)f->private_data;
	if (st->fd >= 0) {
		(void)close_fd((unsigned int)st->fd);
		st->fd = -1;
	}
	return POLLIN;
}

int closing_release(inode *, file *f)
{
	((closing_state *)f->private_data)->releases++;
	return 0;
}

constexpr file_ops_table closing_fops = {.poll = closing_poll, .release = closing_release};

// The last reference dropped under the instance's mutex is released later,
// not inside fput, and its release still removes the item.
void last_reference_dropped_under_epoll_mutex(ktest *t)
{
	table_fixture tf;
	KASSERT_TRUE(t, tf.ok());
	closing_state st = {-1, 0};
	file *f = anon_inode_getfile("[closing]", &closing_fops, &st, 2);
	KASSERT_TRUE(t, !IS_ERR(f));
	int ep = epoll_new();
	int fd = tf.install(f);
	fput(f);	// the descriptor holds the only reference now
	KASSERT_TRUE(t, ep >= 0 && fd >= 0);
	st.fd = fd;
	KEXPECT_EQ(t, ctl(ep, EPW_CTL_ADD, fd, POLLIN), 0);
	KEXPECT_EQ(t, st.fd, -1);
	ktest_flush_fput();
	KEXPECT_EQ(t, st.releases, 1);
	KEXPECT_EQ(t, epoll_ready(ep), 0u);
}

void nesting_depth_and_loops(ktest *t)
{
	table_fixture tf;
	KASSERT_TRUE(t, tf.ok());
	int eps[6];
	for (int &e : eps) {
		e = epoll_new();
		KASSERT_TRUE(t, e >= 0);
	}
	// Five chained instances are accepted; a sixth is one too deep.
	for (int i = 0; i < 4; i++)
		KEXPECT_EQ(t, ctl(eps[i], EPW_CTL_ADD, eps[i + 1], POLLIN), 0);
	KEXPECT_EQ(t, ctl(eps[4], EPW_CTL_ADD, eps[5], POLLIN), -ELOOP);
	// Into one of its own watchers: a cycle.
	KEXPECT_EQ(t, ctl(eps[3], EPW_CTL_ADD, eps[1], POLLIN), -ELOOP);
	KEXPECT_EQ(t, ctl(eps[2], EPW_CTL_ADD, eps[0], POLLIN), -ELOOP);
	// Readiness travels up the chain.
	poll_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	int fd = tf.install(fx.f);
	KASSERT_EQ(t, ctl(eps[4], EPW_CTL_ADD, fd, POLLIN), 0);
	KEXPECT_EQ(t, epoll_ready(eps[0]), 0u);
	fx.signal(POLLIN, POLLIN);
	KEXPECT_EQ(t, epoll_ready(eps[0]), POLLIN | POLLRDNORM);
}

void wakeup_path_limit(ktest *t)
{
	// One file watched by 500 instances, each watched by an outer one:
	// 500 paths of length 1 are allowed, the 501st is refused.
	table_fixture tf;
	poll_fixture fx;
	KASSERT_TRUE(t, tf.ok() && fx.ok());
	ktest_restore<unsigned long> nofile{&current->signal->rlim[RLIMIT_NOFILE].rlim_cur, 4096ul};
	int fd = tf.install(fx.f);
	KASSERT_TRUE(t, fd >= 0);
	for (int i = 0; i < 501; i++) {
		int inner = epoll_new(), outer = epoll_new();
		KASSERT_TRUE(t, inner >= 0 && outer >= 0);
		KASSERT_EQ(t, ctl(outer, EPW_CTL_ADD, inner, POLLIN), 0);
		int r = ctl(inner, EPW_CTL_ADD, fd, POLLIN);
		if (i < 500) {
			KASSERT_EQ(t, r, 0);
		} else {
			KEXPECT_EQ(t, r, -EINVAL);
		}
	}
}

// A kernel thread that makes a fixture ready after a delay, and waits to
// be stopped.
struct waker {
	poll_fixture *fx;
	unsigned int ms;
	task_struct *task = nullptr;

	static int run(void *arg)
	{
		waker *w = (waker *)arg;
		msleep(w->ms);
		w->fx->signal(POLLIN, POLLIN);
		for (;;) {
			set_current_state(TASK_INTERRUPTIBLE);
			if (kthread_should_stop())
				break;
			schedule();
		}
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	waker(poll_fixture *f, unsigned int delay_ms) : fx(f), ms(delay_ms)
	{
		task_struct *k = kthread_run(run, this, "pollwaker");
		if (!IS_ERR(k))
			task = get_task_struct(k);
	}
	~waker()
	{
		if (task)
			(void)kthread_stop_put(task);
	}
};

void sleepers_woken_by_readiness(ktest *t)
{
	table_fixture tf;
	events_page pg;
	poll_fixture fx;
	KASSERT_TRUE(t, tf.ok() && pg.ok() && fx.ok());
	int fd = tf.install(fx.f);
	char *page = (char *)pg.ev;

	// poll with a long time-out, woken after 10 ms.
	struct urec {
		int fd;
		short events, revents;
	} *rec = (urec *)page;
	*rec = {fd, (short)POLLIN, 0};
	ktime_t start = ktime_get();
	{
		waker w(&fx, 10);
		KASSERT_TRUE(t, w.task != nullptr);
		entry_register_frame r = {};
		r.bx = 0x10000;
		r.cx = 1;
		r.dx = 5000;
		KEXPECT_EQ(t, __ia32_sys_poll(&r), 1);
	}
	KEXPECT_EQ(t, rec->revents, (short)POLLIN);
	KEXPECT_TRUE(t, ktime_get() - start >= 10 * NSEC_PER_MSEC);
	KEXPECT_FALSE(t, waitqueue_active(&fx.st.queue));

	// select, with the time left written back.
	fx.st.mask = 0;
	u32 *rd = (u32 *)(page + 0x100);
	s32 *tv = (s32 *)(page + 0x200);
	*rd = 1u << fd;
	tv[0] = 5;
	tv[1] = 0;
	{
		waker w(&fx, 10);
		KASSERT_TRUE(t, w.task != nullptr);
		entry_register_frame r = {};
		r.bx = (unsigned long)fd + 1;
		r.cx = 0x10100;
		r.di = 0x10200;
		KEXPECT_EQ(t, __ia32_sys_select(&r), 1);
	}
	KEXPECT_EQ(t, *rd, 1u << fd);
	KEXPECT_TRUE(t, tv[0] == 4 && tv[1] > 0);

	// epoll_wait asleep with no time-out.
	fx.st.mask = 0;
	int ep = epoll_new();
	KASSERT_EQ(t, ctl(ep, EPW_CTL_ADD, fd, POLLIN | EPW_EDGE, 9), 0);
	{
		waker w(&fx, 10);
		KASSERT_TRUE(t, w.task != nullptr);
		KEXPECT_EQ(t, epoll_wait_at(ep, 0x10000, 4, -1), 1);
	}
	KEXPECT_EQ(t, pg.ev[0].data, 9ull);
}

// epoll_wait through its system-call handler returning one ready
// level-triggered event; poll of the same file for comparison.
void bench_epoll_wait_one_ready(ktest *t)
{
	table_fixture tf;
	events_page pg;
	poll_fixture fx(POLLIN);
	KASSERT_TRUE(t, tf.ok() && pg.ok() && fx.ok());
	int ep = epoll_new();
	int fd = tf.install(fx.f);
	KASSERT_EQ(t, ctl(ep, EPW_CTL_ADD, fd, POLLIN, 1), 0);
	u64 best = ~0ull;
	bool all = true;
	for (int i = 0; i < 200; i++) {
		u64 start = rdtsc();
		long r = epoll_wait_at(ep, 0x10000, 1, 0);
		u64 d = rdtsc() - start;
		all &= r == 1;
		best = d < best ? d : best;
	}
	KEXPECT_TRUE(t, all);
	ktest_bench_report(t, "epoll_wait returning one ready event: %llu instructions (best of 200)",
			   (unsigned long long)best);
}

} // namespace

KTEST_SUITE(poll,
	    KTEST_CASE(no_poll_operation_is_always_ready),
	    KTEST_CASE(keyed_wakeups_trigger_only_matching_entries),
	    KTEST_CASE(registrations_spill_into_entry_pages),
	    KTEST_CASE(timeout_rules),
	    KTEST_CASE(slack_estimates),
	    KTEST_CASE(poll_count_above_open_file_limit),
	    KTEST_CASE(epoll_control_errors),
	    KTEST_CASE(epoll_readiness_through_instance_poll),
	    KTEST_CASE(epoll_wait_level_edge_oneshot),
	    KTEST_CASE(sleepers_woken_by_readiness),
	    KTEST_CASE(exclusive_wakeup_passes_on_without_waiters),
	    KTEST_CASE(watched_file_release_and_pollfree),
	    KTEST_CASE(last_reference_dropped_under_epoll_mutex),
	    KTEST_CASE(nesting_depth_and_loops),
	    KTEST_CASE(wakeup_path_limit),
	    KTEST_BENCH(bench_epoll_wait_one_ready));
