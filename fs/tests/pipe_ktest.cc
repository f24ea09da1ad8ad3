// In-kernel tests of the pipe record: size rounding and the "pipe-max-size"
// setting, the per-user soft and hard limits for unprivileged callers, ring
// resizing across the wrap, the slot operations' reference and stealing
// rules, a corrupt notification list, and the name of an anonymous pipe.
#include <omvek/capability.h>
#include <omvek/cred.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/file.h>
#include <omvek/gfp.h>
#include <omvek/ktest.h>
#include <omvek/mm.h>
#include <omvek/pagemap.h>
#include <omvek/pipe_fs_i.h>
#include <omvek/sched.h>
#include <omvek/sched/user.h>
#include <omvek/splice.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>

namespace {

void tc_round_pipe_size(ktest *t)
{
	struct row {
		unsigned long ask;
		unsigned int want;
	};
	static constexpr row rows[] = {
		{0, 4096}, {1, 4096}, {4095, 4096}, {4096, 4096}, {4097, 8192}, {65537, 131072},
		{1ul << 31, 1u << 31}, {(1ul << 31) + 1, 0}, {~0ul, 0},
	};
	for (const row &r : rows)
		KEXPECT_EQ(t, round_pipe_size(r.ask), r.want);
}

char io_buf[64];

// The setting's handler on a private variable: written values are rounded,
// oversized ones refused and the old value kept.
void tc_max_size_setting(ktest *t)
{
	unsigned int value = 1048576;
	sysctl_entry e = fs_pipe_sysctls[0];
	KEXPECT_EQ(t, strcmp(e.name, "pipe-max-size"), 0);
	KEXPECT_EQ(t, e.mode, (umode_t)0644);
	e.data = &value;
	struct row {
		const char *text;
		int ret;
		unsigned int stored;
	};
	static constexpr row rows[] = {
		{"4095", 0, 4096}, {"65537", 0, 131072}, {"1", 0, 4096}, {"2147483649", -EINVAL, 4096},
	};
	for (const row &r : rows) {
		size_t len = strlen(r.text);
		memcpy(io_buf, r.text, len);
		loff_t pos = 0;
		KEXPECT_EQ(t, e.handler(&e, 1, io_buf, &len, &pos), r.ret);
		KEXPECT_EQ(t, value, r.stored);
	}
	memset(io_buf, 0, sizeof(io_buf));
	size_t len = sizeof(io_buf) - 1;
	loff_t pos = 0;
	KEXPECT_EQ(t, e.handler(&e, 0, io_buf, &len, &pos), 0);
	KEXPECT_EQ(t, strncmp(io_buf, "4096\n", 5), 0);
	KEXPECT_EQ(t, strcmp(fs_pipe_sysctls[1].name, "pipe-user-pages-hard"), 0);
	KEXPECT_EQ(t, strcmp(fs_pipe_sysctls[2].name, "pipe-user-pages-soft"), 0);
}

// Runs as a caller without capabilities and with the limits given; puts
// everything back on the way out.
struct unprivileged_limits {
	unsigned long soft = pipe_user_pages_soft, hard = pipe_user_pages_hard;
	const cred *old = nullptr;
	cred *c = nullptr;
	explicit unprivileged_limits(unsigned long s, unsigned long h)
	{
		c = prepare_creds();
		if (c) {
			c->effective_caps = CAP_EMPTY_SET;
			old = override_creds(c);
		}
		pipe_user_pages_soft = s;
		pipe_user_pages_hard = h;
	}
	bool ok() const { return c != nullptr; }
	~unprivileged_limits()
	{
		pipe_user_pages_soft = soft;
		pipe_user_pages_hard = hard;
		if (c) {
			revert_creds(old);
			put_cred(c);
		}
	}
};

void tc_user_limits(ktest *t)
{
	long before = atomic_long_read(&current_user()->pipe_pages);
	{
		// Over the soft limit a new pipe gets two slots.
		unprivileged_limits lim((unsigned long)before + 1, 0);
		KASSERT_TRUE(t, lim.ok());
		pipe_info *p = alloc_pipe_info();
		KASSERT_TRUE(t, p != nullptr);
		KEXPECT_EQ(t, p->ring_size, 2u);
		KEXPECT_EQ(t, p->max_usage, 2u);
		KEXPECT_EQ(t, atomic_long_read(&current_user()->pipe_pages), before + 2);
		free_pipe_info(p);
		KEXPECT_EQ(t, atomic_long_read(&current_user()->pipe_pages), before);
	}
	{
		// Over the hard limit there is no pipe, and nothing stays charged.
		unprivileged_limits lim(0, (unsigned long)before + 1);
		KASSERT_TRUE(t, lim.ok());
		KEXPECT_TRUE(t, alloc_pipe_info() == nullptr);
		KEXPECT_EQ(t, atomic_long_read(&current_user()->pipe_pages), before);
		file *ends[2];
		KEXPECT_EQ(t, create_pipe_files(ends, 0), -ENFILE);
	}
	// A privileged caller is not limited.
	unsigned long soft = pipe_user_pages_soft;
	pipe_user_pages_soft = 1;
	pipe_info *p = alloc_pipe_info();
	pipe_user_pages_soft = soft;
	KASSERT_TRUE(t, p != nullptr);
	KEXPECT_EQ(t, p->ring_size, PIPE_DEF_BUFFERS);
	free_pipe_info(p);
}

// Slots carry their order in private_word; a resize keeps ring order
// across the wrap, refuses to go below the occupancy, and the pages are
// freed with the record.
void tc_resize_across_wrap(ktest *t)
{
	pipe_info *p = alloc_pipe_info();
	KASSERT_TRUE(t, p != nullptr);
	KASSERT_EQ(t, pipe_resize_ring(p, 4), 0);
	p->head = p->tail = 6; // the next slots are 2, 3, 0, 1
	for (unsigned long i = 0; i < 3; i++) {
		page *pg = alloc_page(GFP_KERNEL);
		KASSERT_TRUE(t, pg != nullptr);
		*pipe_buf_at(p, p->head) = {pg, 0, 1, &default_pipe_buf_ops, 0, 100 + i};
		p->head++;
	}
	KEXPECT_EQ(t, pipe_resize_ring(p, 2), -EBUSY);
	KEXPECT_EQ(t, p->ring_size, 4u);
	KEXPECT_EQ(t, pipe_resize_ring(p, 8), 0);
	KEXPECT_EQ(t, p->tail, 0u);
	KEXPECT_EQ(t, p->head, 3u);
	KEXPECT_EQ(t, p->max_usage, 8u);
	for (unsigned int i = 0; i < 3; i++)
		KEXPECT_EQ(t, p->bufs[i].private_word, 100ul + i);
	KEXPECT_TRUE(t, p->bufs[3].ops == nullptr);
	// The user was charged for the first ring; resizing here bypassed the
	// charge moves of the size command.
	p->nr_accounted = PIPE_DEF_BUFFERS;
	free_pipe_info(p);
}

// get takes a reference; stealing needs the only reference, and a user
// page only when it was a gift.
void tc_slot_operations(ktest *t)
{
	page *pg = alloc_page(GFP_KERNEL);
	KASSERT_TRUE(t, pg != nullptr);
	pipe_buf b = {pg, 0, 10, &default_pipe_buf_ops, 0, 0};
	KEXPECT_TRUE(t, pipe_buf_get(nullptr, &b));
	KEXPECT_EQ(t, page_ref_count(pg), 2);
	KEXPECT_FALSE(t, pipe_buf_try_steal(nullptr, &b));
	generic_pipe_buf_release(nullptr, &b);
	KEXPECT_EQ(t, page_ref_count(pg), 1);

	b.ops = &user_page_pipe_buf_ops;
	KEXPECT_FALSE(t, pipe_buf_try_steal(nullptr, &b));
	b.flags = PIPE_BUF_FLAG_GIFT;
	KEXPECT_TRUE(t, pipe_buf_try_steal(nullptr, &b));
	KEXPECT_TRUE(t, folio_test_locked(page_folio(pg)));
	KEXPECT_TRUE(t, (b.flags & PIPE_BUF_FLAG_LRU) != 0);
	folio_unlock(page_folio(pg));

	b.ops = &nosteal_pipe_buf_ops;
	KEXPECT_FALSE(t, pipe_buf_try_steal(nullptr, &b));
	pipe_buf_release(nullptr, &b);
	KEXPECT_TRUE(t, b.ops == nullptr);
}

// A list whose entry lost its magic is reported and not followed.
void tc_bad_notify_entry(ktest *t)
{
	notify_entry bad = {};
	bad.magic = 0x1234;
	notify_entry *list = &bad;
	u64 mark = ktest_log_mark();
	kill_fasync(&list, 29, 1);
	KEXPECT_TRUE(t, ktest_log_has(mark, "kill_fasync: bad magic number in fasync_struct!"));
	notify_entry *empty = nullptr;
	kill_fasync(&empty, 29, 1);
	KEXPECT_TRUE(t, empty == nullptr);
}

// The two ends share one pipe whose name carries the inode number; the
// read end is first, both are stream files of the pipe operations.
void tc_anonymous_pipe_files(ktest *t)
{
	file *ends[2] = {};
	KASSERT_EQ(t, create_pipe_files(ends, O_NONBLOCK), 0);
	pipe_info *p = get_pipe_info(ends[0], false);
	KEXPECT_TRUE(t, p != nullptr && p == get_pipe_info(ends[1], false));
	KEXPECT_EQ(t, ends[0]->mode_bits & (FILE_MODE_READ | FILE_MODE_WRITE), FILE_MODE_READ);
	KEXPECT_EQ(t, ends[1]->mode_bits & (FILE_MODE_READ | FILE_MODE_WRITE), FILE_MODE_WRITE);
	KEXPECT_TRUE(t, (ends[0]->mode_bits & FILE_MODE_STREAM) != 0);
	KEXPECT_EQ(t, ends[0]->status_flags & O_NONBLOCK, O_NONBLOCK);
	inode *ino = file_inode(ends[0]);
	KEXPECT_EQ(t, ino->i_mode, (umode_t)(S_IFIFO | 0600));
	KEXPECT_EQ(t, ino->sb->s_fs_magic, PIPEFS_MAGIC);
	KEXPECT_EQ(t, p->files, 2u);
	KEXPECT_EQ(t, p->readers, 1u);
	KEXPECT_EQ(t, p->writers, 1u);
	char want[32], buf[64];
	snprintf(want, sizeof(want), "pipe:[%lu]", ino->ino);
	char *name = d_path(&ends[0]->path, buf, sizeof(buf));
	KEXPECT_TRUE(t, !IS_ERR(name) && strcmp(name, want) == 0);
	KEXPECT_EQ(t, pipe_fcntl(ends[1], F_GETPIPE_SZ, 0), 65536l);
	KEXPECT_EQ(t, create_pipe_files(ends + 0, O_EXCL) == -ENOPKG, true);
	fput(ends[0]);
	fput(ends[1]);
}

} // namespace

KTEST_SUITE(pipe, KTEST_CASE(tc_round_pipe_size), KTEST_CASE(tc_max_size_setting),
	    KTEST_CASE(tc_user_limits), KTEST_CASE(tc_resize_across_wrap),
	    KTEST_CASE(tc_slot_operations), KTEST_CASE(tc_bad_notify_entry),
	    KTEST_CASE(tc_anonymous_pipe_files));
