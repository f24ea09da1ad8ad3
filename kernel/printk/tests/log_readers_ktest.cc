// The log readers seen from inside: the console-level actions of syslog,
// the unread counts and /proc/kmsg's poll and non-blocking read against a
// private log with known records, lost records moving the reader on, the
// "printk_devkmsg" sysctl, and /proc/kallsyms with the kptr_restrict rules.
#include "../internal.h"
#include "../../kallsyms_internal.h"

#include <omvek/capability.h>
#include <omvek/cred.h>
#include <omvek/errno.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/kallsyms.h>
#include <omvek/proc_fs.h>
#include <omvek/kmsg_dump.h>
#include <omvek/kernel.h>
#include <omvek/ktest.h>
#include <omvek/poll.h>
#include <omvek/sched.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/sysctl.h>
#include <omvek/syslog.h>

namespace {

// The console levels come back however a case ends.
struct saved_levels {
	int levels[4];
	saved_levels() { memcpy(levels, console_printk, sizeof(levels)); }
	~saved_levels()
	{
		// Forget any level "console off" put aside.
		(void)do_syslog(SYSLOG_ACTION_CONSOLE_ON, nullptr, 0, SYSLOG_FROM_READER);
		memcpy(console_printk, levels, sizeof(levels));
	}
};

void test_console_level_actions(ktest *t)
{
	saved_levels keep;
	const int before = console_loglevel;

	struct step {
		int action, len, ret, level;
	};
	const int min = minimum_console_loglevel;
	const step steps[] = {
		{SYSLOG_ACTION_CONSOLE_LEVEL, 0, -EINVAL, before},
		{SYSLOG_ACTION_CONSOLE_LEVEL, 9, -EINVAL, before},
		// Off twice, on once: the level before the first off.
		{SYSLOG_ACTION_CONSOLE_OFF, 0, 0, min},
		{SYSLOG_ACTION_CONSOLE_OFF, 0, 0, min},
		{SYSLOG_ACTION_CONSOLE_ON, 0, 0, before},
		{SYSLOG_ACTION_CONSOLE_ON, 0, 0, before},
		// An explicit level is not undone by "on".
		{SYSLOG_ACTION_CONSOLE_OFF, 0, 0, min},
		{SYSLOG_ACTION_CONSOLE_LEVEL, 5, 0, 5},
		{SYSLOG_ACTION_CONSOLE_ON, 0, 0, 5},
		{SYSLOG_ACTION_CONSOLE_LEVEL, 1, 0, max(1, min)},
		{SYSLOG_ACTION_CONSOLE_LEVEL, 8, 0, 8},
		{SYSLOG_ACTION_SIZE_BUFFER, 0, (int)log_buf_len, 8},
		{11, 0, -EINVAL, 8},
		{-1, 0, -EINVAL, 8},
	};
	for (const step &s : steps) {
		KEXPECT_EQ(t, do_syslog(s.action, nullptr, s.len, SYSLOG_FROM_READER), s.ret);
		KEXPECT_EQ(t, console_loglevel, s.level);
	}
	// With the minimum raised, a lower request gets the minimum.
	minimum_console_loglevel = 3;
	KEXPECT_EQ(t, do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 2, SYSLOG_FROM_READER), 0);
	KEXPECT_EQ(t, console_loglevel, 3);
}

struct small_ring {
	printk_ringbuffer rb;
	prb_desc descs[16];
	printk_info infos[16];
	char text[1 << 10] __aligned(4);
};

small_ring ring;

// A private log of 16 records with the syslog position and clear point
// at its start; everything comes back in the destructor.
struct private_reader_log {
	printk_ringbuffer *saved_prb;
	u64 saved_next, saved_clear;
	bool saved_time;

	private_reader_log()
	{
		mutex_guard guard(&syslog_mutex);
		prb_init(&ring.rb, ring.text, 10, ring.descs, 4, ring.infos);
		saved_prb = prb;
		saved_next = syslog_next_seq;
		saved_clear = latched_seq_read_nolock(&clear_seq);
		saved_time = printk_time;
		printk_time = false;
		prb = &ring.rb;
		syslog_next_seq = 0;
		latched_seq_write(&clear_seq, 0);
	}
	~private_reader_log()
	{
		mutex_guard guard(&syslog_mutex);
		prb = saved_prb;
		syslog_next_seq = saved_next;
		latched_seq_write(&clear_seq, saved_clear);
		printk_time = saved_time;
	}
};

__printf(2, 3) void store(int level, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	(void)vprintk_store(0, level, nullptr, fmt, args);
	va_end(args);
}

void test_unread_counts_and_proc_kmsg(ktest *t)
{
	unsigned int poll_empty, poll_two, bytes_two, records_two;
	unsigned int after_skip_records, poll_after;
	ssize_t nonblock_empty;
	int open_ret, release_ret;
	u64 pos_after_loss, first_valid;
	{
		private_reader_log log;
		file f = {};
		f.status_flags = O_RDONLY | O_NONBLOCK;
		open_ret = kmsg_proc_ops.open(nullptr, &f);
		poll_empty = kmsg_proc_ops.poll(&f, nullptr);
		nonblock_empty = kmsg_proc_ops.read(&f, nullptr, 64, nullptr);

		store(LOGLEVEL_INFO, "log_readers: one\n");
		store(LOGLEVEL_ERR, "log_readers: two\nlines\n");
		poll_two = kmsg_proc_ops.poll(&f, nullptr);
		records_two = do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC);
		bytes_two = do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER);

		// Overwrite the ring: the position moves on to the oldest
		// record there is.
		for (int i = 0; i < 40; i++)
			store(LOGLEVEL_INFO, "log_readers: filler %d\n", i);
		after_skip_records = do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC);
		{
			mutex_guard guard(&syslog_mutex);
			pos_after_loss = syslog_next_seq;
		}
		first_valid = prb_first_valid_seq(prb);
		{
			mutex_guard guard(&syslog_mutex);
			syslog_next_seq = prb_next_seq(prb);
		}
		poll_after = kmsg_proc_ops.poll(&f, nullptr);
		release_ret = kmsg_proc_ops.release(nullptr, &f);
	}
	KEXPECT_EQ(t, open_ret, 0);
	KEXPECT_EQ(t, release_ret, 0);
	KEXPECT_EQ(t, poll_empty, 0u);
	KEXPECT_EQ(t, nonblock_empty, -EAGAIN);
	KEXPECT_EQ(t, poll_two, POLLIN | POLLRDNORM);
	KEXPECT_EQ(t, records_two, 2u);
	// "<6>log_readers: one\n", then "<3>" before both lines of the second.
	KEXPECT_EQ(t, bytes_two, (unsigned int)(strlen("<6>log_readers: one\n") +
						   strlen("<3>log_readers: two\n<3>lines\n")));
	KEXPECT_TRUE(t, first_valid > 0);
	KEXPECT_EQ(t, pos_after_loss, first_valid);
	KEXPECT_EQ(t, (u64)after_skip_records, 42 - first_valid);
	KEXPECT_EQ(t, poll_after, 0u);
}

// A dumper's iterator: records one by one from the clear point, sizes
// without a buffer, and blocks taken from the newest end backwards.
void test_dump_iterators(ktest *t)
{
	struct line_read {
		bool ok;
		size_t len;
		char text[16];
	};
	line_read sizes[7], lines[2], blocks[4];
	line_read after_clear;
	{
		private_reader_log log;
		for (int i = 0; i < 6; i++)
			store(LOGLEVEL_INFO, "r%d\n", i);
		log_dump_iter iter;
		kmsg_dump_rewind(&iter);
		for (line_read &l : sizes)
			l.ok = kmsg_dump_get_line(&iter, false, nullptr, 0, &l.len);
		kmsg_dump_rewind(&iter);
		for (line_read &l : lines) {
			memset(l.text, 0, sizeof(l.text));
			l.ok = kmsg_dump_get_line(&iter, true, l.text, sizeof(l.text), &l.len);
		}
		kmsg_dump_rewind(&iter);
		for (line_read &b : blocks) {
			memset(b.text, 0, sizeof(b.text));
			b.ok = kmsg_dump_get_buffer(&iter, false, b.text, 8, &b.len);
			// Only len bytes count: the rest of the buffer is scratch.
			b.text[min(b.len, sizeof(b.text) - 1)] = 0;
		}
		latched_seq_write(&clear_seq, 3);
		kmsg_dump_rewind(&iter);
		memset(after_clear.text, 0, sizeof(after_clear.text));
		after_clear.ok = kmsg_dump_get_line(&iter, false, after_clear.text, sizeof(after_clear.text),
						    &after_clear.len);
	}
	for (int i = 0; i < 6; i++) {
		KEXPECT_TRUE(t, sizes[i].ok);
		KEXPECT_EQ(t, sizes[i].len, (size_t)3);
	}
	KEXPECT_FALSE(t, sizes[6].ok);
	KEXPECT_TRUE(t, lines[0].ok && lines[1].ok);
	KEXPECT_STREQ(t, lines[0].text, "<6>r0\n");
	KEXPECT_STREQ(t, lines[1].text, "<6>r1\n");
	const char *const want[] = {"r4\nr5\n", "r2\nr3\n", "r0\nr1\n"};
	for (int i = 0; i < 3; i++) {
		KEXPECT_TRUE(t, blocks[i].ok);
		KEXPECT_EQ(t, blocks[i].len, (size_t)6);
		KEXPECT_STREQ(t, blocks[i].text, want[i]);
	}
	KEXPECT_FALSE(t, blocks[3].ok);
	KEXPECT_TRUE(t, after_clear.ok);
	KEXPECT_STREQ(t, after_clear.text, "r3\n");
}

// The text and policy of "printk_devkmsg" come back after each case.
struct saved_policy {
	unsigned int policy = kmsg_write_policy;
	char text[sizeof(kmsg_write_policy_text)];
	saved_policy() { memcpy(text, kmsg_write_policy_text, sizeof(text)); }
	~saved_policy()
	{
		kmsg_write_policy = policy;
		memcpy(kmsg_write_policy_text, text, sizeof(text));
	}
};

void test_devkmsg_sysctl(ktest *t)
{
	saved_policy keep;
	sysctl_entry entry = {"printk_devkmsg", kmsg_write_policy_text, sizeof(kmsg_write_policy_text), 0644,
			      0, devkmsg_sysctl_set_loglvl, nullptr, nullptr, nullptr};
	struct row {
		const char *text;
		size_t len;
		int ret;
		unsigned int policy;
		const char *shown;
	};
	const row rows[] = {
		{"on\n", 3, 0, DEVKMSG_LOG_MASK_ON, "on"},
		{"off\n", 4, 0, DEVKMSG_LOG_MASK_OFF, "off"},
		// No terminating character, or more after it: refused, the
		// previous setting stays.
		{"ratelimit", 9, -EINVAL, DEVKMSG_LOG_MASK_OFF, "off"},
		{"on\nxx", 5, -EINVAL, DEVKMSG_LOG_MASK_OFF, "off"},
		{"onx\n", 4, -EINVAL, DEVKMSG_LOG_MASK_OFF, "off"},
		{"ratelimit\n", 10, 0, 0, "ratelimit"},
	};
	kmsg_write_policy = 0;
	for (const row &r : rows) {
		char buf[16];
		memcpy(buf, r.text, r.len);
		size_t len = r.len;
		loff_t pos = 0;
		KEXPECT_EQ(t, devkmsg_sysctl_set_loglvl(&entry, 1, buf, &len, &pos), r.ret);
		KEXPECT_EQ(t, kmsg_write_policy, r.policy);
		KEXPECT_STREQ(t, kmsg_write_policy_text, r.shown);
	}
	// The boot option's lock holds against the sysctl.
	kmsg_write_policy = DEVKMSG_LOG_MASK_ON | DEVKMSG_LOG_MASK_LOCK;
	char buf[] = "off\n";
	size_t len = 4;
	loff_t pos = 0;
	KEXPECT_EQ(t, devkmsg_sysctl_set_loglvl(&entry, 1, buf, &len, &pos), -EINVAL);
	KEXPECT_EQ(t, kmsg_write_policy, (unsigned int)(DEVKMSG_LOG_MASK_ON | DEVKMSG_LOG_MASK_LOCK));
}

// kptr_restrict comes back after each case.
struct saved_kptr_restrict {
	int value = kptr_restrict;
	~saved_kptr_restrict() { kptr_restrict = value; }
};

// One open /proc/kallsyms with the given credentials, its lines read one
// by one.
struct kallsyms_reader {
	file f = {};
	seq_file *m = nullptr;
	int open_ret;
	explicit kallsyms_reader(const cred *c)
	{
		f.opener_cred = c;
		open_ret = kallsyms_open(nullptr, &f);
		if (open_ret)
			return;
		m = (seq_file *)f.private_data;
		m->size = 1024;
		m->buffer = (char *)kmalloc(m->size, GFP_KERNEL);
	}
	~kallsyms_reader()
	{
		if (!open_ret)
			(void)kallsyms_proc_ops.release(nullptr, &f);
	}
	// The line of record v, terminated.
	const char *show(void *v)
	{
		m->count = 0;
		kallsyms_seq_ops.show(m, v);
		m->buffer[min(m->count, m->size - 1)] = 0;
		return m->buffer;
	}
};

// Reads the whole file: the number of lines, whether every line has the
// address form wanted, and the line of kallsyms_open.
struct kallsyms_scan {
	unsigned int lines = 0;
	bool all_zero = true, all_real = true;
	char open_line[96] = "";
};

void scan_kallsyms(const cred *c, kallsyms_scan *out)
{
	kallsyms_reader r(c);
	if (r.open_ret || !r.m->buffer)
		return;
	loff_t pos = 0;
	void *v = kallsyms_seq_ops.start(r.m, &pos);
	while (v) {
		const char *line = r.show(v);
		unsigned long want = kallsyms_sym_address((int)out->lines);
		char head[16];
		snprintf(head, sizeof(head), "%08lx ", want);
		if (strncmp(line, "00000000 ", 9))
			out->all_zero = false;
		if (strncmp(line, head, 9))
			out->all_real = false;
		if (strstr(line, " kallsyms_open\n"))
			strscpy(out->open_line, line, sizeof(out->open_line));
		out->lines++;
		v = kallsyms_seq_ops.next(r.m, v, &pos);
	}
	kallsyms_seq_ops.stop(r.m, v);
}

void test_proc_kallsyms(ktest *t)
{
	saved_kptr_restrict keep;
	char want[96];
	snprintf(want, sizeof(want), "%08lx T kallsyms_open\n", (unsigned long)&kallsyms_open);

	// The tests run with every capability: addresses at 0 and 1.
	kptr_restrict = 1;
	kallsyms_scan priv;
	scan_kallsyms(current_cred(), &priv);
	KEXPECT_EQ(t, priv.lines, (unsigned int)kallsyms_num_syms);
	KEXPECT_TRUE(t, priv.all_real);
	KEXPECT_STREQ(t, priv.open_line, want);

	// 2 hides them from everybody.
	kptr_restrict = 2;
	kallsyms_scan hidden;
	scan_kallsyms(current_cred(), &hidden);
	KEXPECT_EQ(t, hidden.lines, (unsigned int)kallsyms_num_syms);
	KEXPECT_TRUE(t, hidden.all_zero);
	KEXPECT_STREQ(t, hidden.open_line, "00000000 T kallsyms_open\n");

	// Without CAP_SYSLOG the addresses are zeros at 1 too.
	kptr_restrict = 1;
	cred *c = prepare_creds();
	KASSERT_TRUE(t, c != nullptr);
	c->effective_caps &= ~cap_bit(CAP_SYSLOG);
	KEXPECT_FALSE(t, kallsyms_show_value(c));
	KEXPECT_TRUE(t, kallsyms_show_value(current_cred()));
	kptr_restrict = 0;
	KEXPECT_FALSE(t, kallsyms_show_value(c));
	put_cred(c);
}

// A reader that starts in the middle gets the same line as one that read
// up to there.
void test_proc_kallsyms_positions(ktest *t)
{
	kallsyms_reader r(current_cred());
	KASSERT_EQ(t, r.open_ret, 0);
	KASSERT_TRUE(t, r.m->buffer != nullptr);
	const loff_t probes[] = {300, 5, (loff_t)kallsyms_num_syms - 1, 257};
	for (loff_t p : probes) {
		loff_t pos = p;
		void *v = kallsyms_seq_ops.start(r.m, &pos);
		KASSERT_TRUE(t, v != nullptr);
		static char line[KSYM_NAME_LEN + 32];
		strscpy(line, r.show(v), sizeof(line));
		static char name[KSYM_NAME_LEN];
		KASSERT_EQ(t, lookup_symbol_name(kallsyms_sym_address((int)p), name), 0);
		KEXPECT_TRUE(t, strstr(line, name) != nullptr);
		kallsyms_seq_ops.stop(r.m, v);
	}
	loff_t end = kallsyms_num_syms;
	KEXPECT_TRUE(t, kallsyms_seq_ops.start(r.m, &end) == nullptr);
}

} // namespace

KTEST_SUITE(log_readers,
	    KTEST_CASE(test_console_level_actions),
	    KTEST_CASE(test_unread_counts_and_proc_kmsg),
	    KTEST_CASE(test_dump_iterators),
	    KTEST_CASE(test_devkmsg_sysctl),
	    KTEST_CASE(test_proc_kallsyms),
	    KTEST_CASE(test_proc_kallsyms_positions));
