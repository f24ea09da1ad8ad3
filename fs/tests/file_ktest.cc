// Open files and descriptor tables: the lowest free descriptor through
// table growth, dup2 over an open descriptor, close_range, the limits'
// errors, and a release that runs exactly once at the last reference.
#include <omvek/capability.h>
#include <omvek/cred.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/fdtable.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/jiffies.h>
#include <omvek/kernel.h>
#include <omvek/kthread.h>
#include <omvek/ktest.h>
#include <omvek/sched/signal.h>
#include <omvek/pid.h>
#include <omvek/preempt.h>
#include <omvek/task_work.h>
#include <asm/msr.h>

namespace {

constexpr unsigned int O_RDWR_MODE = 2;

// Release counts per file, by the slot number kept in private_data.
int release_counts[8];
int flush_count;

int count_release(inode *, file *f)
{
	release_counts[(unsigned long)f->private_data]++;
	return 0;
}

int count_flush(file *, files_struct *)
{
	flush_count++;
	return 0;
}

constexpr file_ops_table counted_fops = {.flush = count_flush, .release = count_release};

// A fresh, empty table as the current task's, with the limits restored
// afterwards. Whatever table is current at the end is dropped, and every
// pending release has run before the next case.
struct table_fixture {
	ktest_restore<unsigned long> nofile{&current->signal->rlim[RLIMIT_NOFILE].rlim_cur};
	ktest_restore<unsigned int> nr_open{&sysctl_nr_open};
	files_struct *saved;
	files_struct *files;

	table_fixture()
	{
		files = dup_fd(&init_files, nullptr);
		saved = IS_ERR(files) ? current_files() : set_current_files(files);
		for (int &c : release_counts)
			c = 0;
		flush_count = 0;
	}
	~table_fixture()
	{
		if (!IS_ERR(files))
			put_files_struct(set_current_files(saved));
		ktest_flush_fput();
	}
	bool ok() const { return !IS_ERR(files); }
	fdtable *table() const { return current_files()->table; }
};

// An opened file whose releases are counted in release_counts[slot].
file *new_file(unsigned int slot)
{
	struct path p = {};
	file *f = alloc_file(&p, O_RDWR_MODE, &counted_fops);
	if (!IS_ERR(f))
		f->private_data = (void *)(unsigned long)slot;
	return IS_ERR(f) ? nullptr : f;
}

// Reserves the lowest descriptor and installs f there (the caller's
// reference moves in); the descriptor or an error.
int install(file *f)
{
	int fd = get_unused_fd_flags(0);
	if (fd >= 0)
		fd_install(fd, f);
	return fd;
}

// Descriptors come out lowest first while the table grows through 32, 256
// and 1024; closing them all keeps the largest table, and the file shared
// by every slot is released once, after its last descriptor is closed.
void lowest_free_and_growth(ktest *t)
{
	table_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	// The table grows past the default soft limit of 1024 descriptors.
	current->signal->rlim[RLIMIT_NOFILE].rlim_cur = 4096;
	file *f = new_file(0);
	KASSERT_TRUE(t, f != nullptr);

	static constexpr struct {
		unsigned int fd;
		unsigned int capacity;	// after fd is installed
	} steps[] = {{0, 32}, {31, 32}, {32, 64}, {63, 64}, {64, 128}, {255, 256},
		     {256, 512}, {1023, 1024}, {1024, 2048}, {1099, 2048}};
	unsigned int step = 0;
	for (unsigned int i = 0; i < 1100; i++) {
		int fd = install(get_file(f));
		KASSERT_EQ(t, fd, (int)i);
		if (step < ARRAY_SIZE(steps) && steps[step].fd == i) {
			KEXPECT_EQ(t, fx.table()->capacity, steps[step].capacity);
			step++;
		}
	}
	KEXPECT_EQ(t, step, ARRAY_SIZE(steps));

	// Holes are refilled lowest first, then the end.
	static constexpr unsigned int holes[] = {700, 3, 64};
	static constexpr int refills[] = {3, 64, 700, 1100};
	for (unsigned int fd : holes)
		KEXPECT_EQ(t, close_fd(fd), 0);
	for (int expect : refills)
		KEXPECT_EQ(t, install(get_file(f)), expect);

	fput(f);
	ktest_flush_fput();
	KEXPECT_EQ(t, release_counts[0], 0);
	KEXPECT_EQ(t, __close_range(0, ~0u, 0), 0);
	ktest_flush_fput();
	KEXPECT_EQ(t, release_counts[0], 1);
	KEXPECT_EQ(t, flush_count, 3 + 1101);	// every close flushes
	KEXPECT_EQ(t, fx.table()->capacity, 2048u);
	KEXPECT_EQ(t, install(new_file(1)), 0);
}

// dup2 onto an open descriptor closes the old file (its only reference)
// and shares the new one; close-on-exec follows the flags of each call.
void dup2_over_open(ktest *t)
{
	table_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	file *a = new_file(0), *b = new_file(1);
	KASSERT_TRUE(t, a && b);
	int fa = install(a), fb = install(b);
	KASSERT_EQ(t, fa, 0);
	KASSERT_EQ(t, fb, 1);

	KEXPECT_EQ(t, ksys_dup3(fa, fb, O_CLOEXEC), fb);
	ktest_flush_fput();
	KEXPECT_EQ(t, release_counts[1], 1);
	KEXPECT_EQ(t, release_counts[0], 0);
	KEXPECT_EQ(t, file_count(a), 2);
	KEXPECT_TRUE(t, get_close_on_exec(fb));
	KEXPECT_EQ(t, ksys_dup2(fa, fb), fb);		// same file again: no release
	KEXPECT_FALSE(t, get_close_on_exec(fb));
	KEXPECT_EQ(t, file_count(a), 2);

	// A far target grows the table; dup picks the lowest free descriptor.
	KEXPECT_EQ(t, ksys_dup2(fa, 300), 300);
	KEXPECT_EQ(t, fx.table()->capacity, 512u);
	KEXPECT_EQ(t, ksys_dup(300), 2);
	KEXPECT_EQ(t, file_count(a), 4);
	fd_ref r = fdget(2);
	KEXPECT_TRUE(t, fd_file(r) == a && !(r.word & FDPUT_FPUT));
	fdput(r);

	// A reserved descriptor is not a target until it is installed.
	int reserved = get_unused_fd_flags(0);
	KEXPECT_EQ(t, reserved, 3);
	KEXPECT_EQ(t, ksys_dup2(fa, reserved), -EBUSY);
	put_unused_fd(reserved);
	KEXPECT_EQ(t, ksys_dup2(fa, reserved), reserved);
	KEXPECT_EQ(t, release_counts[0], 0);
}

// Position updates are serialised only for files with atomic positions that
// are shared or are directories; the light reference says what to undo.
void position_lock(ktest *t)
{
	table_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	static constexpr file_ops_table dir_fops = {.iterate_shared = [](file *, dir_reader *) { return 0; }};
	static constexpr struct {
		const char *what;
		unsigned int mode;
		bool directory;
		int extra_refs;
		bool locks;
	} cases[] = {
		{"single reference", FILE_MODE_ATOMIC_POS, false, 0, false},
		{"shared by two descriptors", FILE_MODE_ATOMIC_POS, false, 1, true},
		{"directory", FILE_MODE_ATOMIC_POS, true, 0, true},
		{"stream, shared", 0, false, 1, false},
	};
	for (const auto &c : cases) {
		file *f = new_file(0);
		KASSERT_TRUE(t, f != nullptr);
		f->mode_bits |= c.mode;
		if (c.directory)
			f->ops = &dir_fops;
		int fd = install(f);
		KASSERT_TRUE(t, fd >= 0);
		if (c.extra_refs)
			KASSERT_TRUE(t, receive_fd(f, 0) >= 0);
		fd_ref r = fdget_pos(fd);
		bool locked = (r.word & FDPUT_POS_UNLOCK) && mutex_is_locked(&f->f_pos_lock);
		fdput_pos(r);
		if (locked != c.locks)
			ktest_fail(t, __FILE__, __LINE__, "%s: locked %d", c.what, locked);
		t->checks++;
		KEXPECT_FALSE(t, mutex_is_locked(&f->f_pos_lock));
		KEXPECT_EQ(t, __close_range(0, ~0u, 0), 0);
	}
}

// One environment for the error table: descriptor 0 open, 10 empty, the
// limits as the case sets them.
struct limit_case {
	const char *what;
	unsigned long nofile;
	unsigned int nr_open;
	int (*op)(file *f);
	int expected;
};

constexpr unsigned long NOLIMIT = ~0ul;

const limit_case limit_cases[] = {
	{"dup3 onto itself", NOLIMIT, 0x100000, [](file *) { return ksys_dup3(0, 0, 0); }, -EINVAL},
	{"dup3 unknown flag", NOLIMIT, 0x100000, [](file *) { return ksys_dup3(0, 5, 1); }, -EINVAL},
	{"dup3 from empty", NOLIMIT, 0x100000, [](file *) { return ksys_dup3(10, 5, 0); }, -EBADF},
	{"dup2 empty onto itself", NOLIMIT, 0x100000, [](file *) { return ksys_dup2(10, 10); }, -EBADF},
	{"dup2 open onto itself", NOLIMIT, 0x100000, [](file *) { return ksys_dup2(0, 0); }, 0},
	{"dup3 at RLIMIT_NOFILE", 64, 0x100000, [](file *) { return ksys_dup3(0, 64, 0); }, -EBADF},
	{"dup3 below RLIMIT_NOFILE", 64, 0x100000, [](file *) { return ksys_dup3(0, 63, 0); }, 63},
	{"dup3 at nr_open", NOLIMIT, 100, [](file *) { return ksys_dup3(0, 100, 0); }, -EBADF},
	{"dup3 past what nr_open allows", NOLIMIT, 100, [](file *) { return ksys_dup3(0, 96, 0); }, -EBADF},
	{"last descriptor nr_open allows", NOLIMIT, 100, [](file *) { return alloc_fd(95, ~0u, 0); }, 95},
	{"alloc past nr_open", NOLIMIT, 100, [](file *) { return alloc_fd(96, ~0u, 0); }, -EMFILE},
	{"alloc at the end", NOLIMIT, 0x100000, [](file *) { return alloc_fd(5, 5, 0); }, -EMFILE},
	{"all below RLIMIT_NOFILE used", 1, 0x100000, [](file *) { return get_unused_fd_flags(0); }, -EMFILE},
	{"dup with all used", 1, 0x100000, [](file *) { return ksys_dup(0); }, -EMFILE},
	{"dup of empty", NOLIMIT, 0x100000, [](file *) { return ksys_dup(10); }, -EBADF},
	{"F_DUPFD from RLIMIT_NOFILE", 64, 0x100000, [](file *f) { return f_dupfd(64, f, 0); }, -EINVAL},
	{"F_DUPFD below RLIMIT_NOFILE", 64, 0x100000, [](file *f) { return f_dupfd(40, f, 0); }, 40},
	{"replace at RLIMIT_NOFILE", 64, 0x100000, [](file *f) { return replace_fd(64, f, 0); }, -EBADF},
	{"close empty", NOLIMIT, 0x100000, [](file *) { return close_fd(10); }, -EBADF},
	{"close_range backwards", NOLIMIT, 0x100000, [](file *) { return __close_range(5, 4, 0); }, -EINVAL},
	{"close_range unknown flag", NOLIMIT, 0x100000, [](file *) { return __close_range(0, 1, 8); }, -EINVAL},
};

void limits_errors(ktest *t)
{
	for (const limit_case &c : limit_cases) {
		table_fixture fx;
		KASSERT_TRUE(t, fx.ok());
		file *f = new_file(0);
		KASSERT_TRUE(t, f && install(f) == 0);
		current->signal->rlim[RLIMIT_NOFILE].rlim_cur = c.nofile;
		sysctl_nr_open = c.nr_open;
		int got = c.op(f);
		if (got != c.expected)
			ktest_fail(t, __FILE__, __LINE__, "%s: got %d, expected %d", c.what, got,
				   c.expected);
		t->checks++;
	}
}

// The current task acts without one capability until the end of the
// scope.
struct without_cap {
	const cred *saved = nullptr;
	cred *c;

	explicit without_cap(int cap) : c(prepare_creds())
	{
		if (!c)
			return;
		c->effective_caps &= ~cap_bit(cap);
		saved = override_creds(c);
	}
	~without_cap()
	{
		if (!c)
			return;
		revert_creds(saved);
		put_cred(c);
	}
	bool ok() const { return c != nullptr; }
};

// Over file-max an ordinary caller gets -ENFILE; the message is logged
// again only at a new high-water mark, and kernel-internal files are not
// limited. The administrator (CAP_SYS_ADMIN) passes file-max.
void file_max(ktest *t)
{
	ktest_restore<unsigned long> file_max_saved(&files_stat.max_files);
	file *held = alloc_empty_file(0, nullptr);
	KASSERT_TRUE(t, !IS_ERR(held));

	files_stat.max_files = get_nr_files();
	file *admin = alloc_empty_file(0, nullptr);
	KEXPECT_FALSE(t, IS_ERR(admin));
	if (!IS_ERR(admin))
		fput(admin);
	flush_delayed_fput();

	without_cap ordinary(CAP_SYS_ADMIN);
	KASSERT_TRUE(t, ordinary.ok());

	static constexpr struct {
		int raise;	// files allowed beyond those open
		bool allocates;
		int messages;
	} steps[] = {{0, false, 1}, {0, false, 0}, {1, true, 0}, {0, false, 1}, {0, false, 0}};
	file *got[ARRAY_SIZE(steps)] = {};
	unsigned int i = 0;
	for (const auto &s : steps) {
		files_stat.max_files = get_nr_files() + s.raise;
		u64 mark = ktest_log_mark();
		got[i] = alloc_empty_file(0, nullptr);
		KEXPECT_EQ(t, !IS_ERR(got[i]), s.allocates);
		if (!s.allocates)
			KEXPECT_EQ(t, PTR_ERR(got[i]), -ENFILE);
		KEXPECT_EQ(t, ktest_log_count(mark, "VFS: file-max limit"), s.messages);
		i++;
	}
	file *internal = alloc_empty_file_noaccount(0, nullptr);
	KEXPECT_FALSE(t, IS_ERR(internal));
	for (file *f : got)
		if (!IS_ERR_OR_NULL(f))
			fput(f);
	if (!IS_ERR(internal))
		fput(internal);
	fput(held);
	ktest_flush_fput();
}

// The signal owner F_SETOWN records holds a pid reference, dropped when
// the file is released; replacing the owner drops the old one.
void owner_pid_dropped_at_release(ktest *t)
{
	table_fixture fx;
	file *f = new_file(4);
	KASSERT_TRUE(t, f != nullptr);
	pid *me = get_pid(task_tgid(current));
	unsigned int base = refcount_read(&me->count);
	__f_setown(f, me, F_OWNER_PID, true);
	KEXPECT_EQ(t, refcount_read(&me->count), base + 1);
	__f_setown(f, me, F_OWNER_PID, true);
	KEXPECT_EQ(t, refcount_read(&me->count), base + 1);
	fput(f);
	ktest_flush_fput();
	KEXPECT_EQ(t, release_counts[4], 1);
	KEXPECT_EQ(t, refcount_read(&me->count), base);
	put_pid(me);
}

// close_range with close-on-exec only marks; without it closes; with
// unshare on a shared table the caller gets a private copy without the
// range while the other user keeps it. A reserved descriptor is not
// inherited by a copy.
void close_range_modes(ktest *t)
{
	table_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	file *f = new_file(0);
	KASSERT_TRUE(t, f != nullptr);
	for (int i = 0; i < 10; i++)
		KASSERT_EQ(t, install(get_file(f)), i);
	fput(f);

	KEXPECT_EQ(t, __close_range(3, ~0u, CLOSE_RANGE_CLOEXEC), 0);
	for (unsigned int fd = 0; fd < 12; fd++)
		KEXPECT_EQ(t, get_close_on_exec(fd), fd >= 3 && fd < 32);
	KEXPECT_EQ(t, file_count(f), 10);

	KEXPECT_EQ(t, __close_range(7, ~0u, 0), 0);
	KEXPECT_EQ(t, file_count(f), 7);
	KEXPECT_EQ(t, install(get_file(f)), 7);

	// A second user of the table, as a thread sharing it would be.
	files_struct *shared = current_files();
	atomic_inc(&shared->users);
	KEXPECT_EQ(t, __close_range(1, 2, CLOSE_RANGE_UNSHARE), 0);
	files_struct *own = current_files();
	KEXPECT_TRUE(t, own != shared);
	KEXPECT_EQ(t, atomic_read(&shared->users), 1);
	KEXPECT_TRUE(t, files_lookup_fd_raw(shared, 1) == f);
	KEXPECT_TRUE(t, files_lookup_fd_raw(own, 1) == nullptr);
	KEXPECT_TRUE(t, files_lookup_fd_raw(own, 3) == f);
	KEXPECT_EQ(t, install(get_file(f)), 1);

	// A reservation in flight is free in a copy.
	int reserved = get_unused_fd_flags(0);
	KEXPECT_EQ(t, reserved, 2);
	files_struct *copy = dup_fd(own, nullptr);
	KASSERT_TRUE(t, !IS_ERR(copy));
	KEXPECT_FALSE(t, fd_is_open(2, copy->table));
	KEXPECT_TRUE(t, fd_is_open(3, copy->table));
	put_files_struct(copy);
	put_unused_fd(reserved);

	put_files_struct(shared);
	ktest_flush_fput();
	KEXPECT_EQ(t, release_counts[0], 0);
	KEXPECT_EQ(t, file_count(f), 7);
}

// The last reference releases exactly once: never while others remain,
// never synchronously from interrupt context, and __fput_sync at once.
void last_fput_releases_once(ktest *t)
{
	table_fixture fx;
	file *f = new_file(2), *g = new_file(3);
	KASSERT_TRUE(t, f && g);
	get_file(f);
	get_file(f);
	fput(f);
	fput(f);
	ktest_flush_fput();
	KEXPECT_EQ(t, release_counts[2], 0);

	local_bh_disable();
	fput(f);
	int in_irq = release_counts[2];
	local_bh_enable();
	KEXPECT_EQ(t, in_irq, 0);
	ktest_flush_fput();
	ktest_flush_fput();
	KEXPECT_EQ(t, release_counts[2], 1);

	get_file(g);
	__fput_sync(g);
	KEXPECT_EQ(t, release_counts[3], 0);
	__fput_sync(g);
	KEXPECT_EQ(t, release_counts[3], 1);
	ktest_flush_fput();
	KEXPECT_EQ(t, release_counts[3], 1);
}

// The last fput of a task that returns to user mode releases as its task
// work, not inside fput and not from the workqueue; the last fput of a
// kernel thread releases from the workqueue a tick later.
int kthread_drops(void *data)
{
	fput((file *)data);
	return 0;
}

void last_fput_release_context(ktest *t)
{
	table_fixture fx;
	if (current->flags & PF_KTHREAD) {
		ktest_skip(t, "the cases run in a kernel thread");
		return;
	}
	file *f = new_file(4), *g = new_file(5);
	KASSERT_TRUE(t, f && g);
	fput(f);
	KEXPECT_EQ(t, release_counts[4], 0);
	KEXPECT_TRUE(t, task_work_pending(current));
	flush_delayed_fput();
	KEXPECT_EQ(t, release_counts[4], 0);
	task_work_run();
	KEXPECT_EQ(t, release_counts[4], 1);

	task_struct *k = kthread_run(kthread_drops, g, "ktest-fput");
	KASSERT_TRUE(t, !IS_ERR(k));
	unsigned long j0 = jiffies;
	while (!release_counts[5] && jiffies - j0 < 5 * HZ)
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(t, release_counts[5], 1);
	KEXPECT_FALSE(t, task_work_pending(current));
}

// fdget on a table with one user takes no reference; with two users it
// takes and drops one.
void bench_fdget(ktest *t)
{
	table_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	file *f = new_file(0);
	KASSERT_TRUE(t, f && install(f) == 0);

	constexpr unsigned int rounds = 1000;
	u64 cost[2];
	for (int shared = 0; shared < 2; shared++) {
		if (shared)
			atomic_inc(&fx.files->users);
		bool all = true;
		u64 start = rdtsc();
		for (unsigned int i = 0; i < rounds; i++) {
			fd_ref r = fdget(0);
			all &= fd_file(r) == f;
			fdput(r);
		}
		cost[shared] = rdtsc() - start;
		if (shared)
			atomic_dec(&fx.files->users);
		KEXPECT_TRUE(t, all);
	}
	ktest_bench_report(t, "fdget+fdput: single-threaded table %u ticks/pair, shared table %u ticks/pair",
			   (unsigned int)(cost[0] / rounds), (unsigned int)(cost[1] / rounds));
}

} // namespace

KTEST_SUITE(file_table,
	    KTEST_CASE(lowest_free_and_growth),
	    KTEST_CASE(dup2_over_open),
	    KTEST_CASE(position_lock),
	    KTEST_CASE(limits_errors),
	    KTEST_CASE(file_max),
	    KTEST_CASE(owner_pid_dropped_at_release),
	    KTEST_CASE(close_range_modes),
	    KTEST_CASE(last_fput_releases_once),
	    KTEST_CASE(last_fput_release_context),
	    KTEST_BENCH(bench_fdget));
