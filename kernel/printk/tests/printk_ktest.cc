// The log's store (levels, continuation, limits) and the text forms of
// records. Stores go to a private ring that stands in for the log for the
// duration of a case; checks are made after the real log is back, so that
// a failure report is not stored in the private ring.
#include "../internal.h"

#include <omvek/crash_core.h>
#include <omvek/ktest.h>
#include <omvek/jiffies.h>
#include <omvek/kernel.h>
#include <omvek/sched.h>
#include <omvek/string.h>
#include <omvek/sprintf.h>

namespace {

struct store_ring {
	printk_ringbuffer rb;
	prb_desc descs[64];
	printk_info infos[64];
	char text[1 << 12] __aligned(4);
};

store_ring sring;
printk_ringbuffer *saved_prb;
u32 saved_log_buf_len;

void use_private_log(unsigned int text_bits = 12)
{
	prb_init(&sring.rb, sring.text, text_bits, sring.descs, 6, sring.infos);
	saved_prb = prb;
	saved_log_buf_len = log_buf_len;
	prb = &sring.rb;
	log_buf_len = 1u << text_bits;
}

void use_real_log(void)
{
	prb = saved_prb;
	log_buf_len = saved_log_buf_len;
}

// The private log for a scope: end() puts the real one back early, the
// destructor however the case leaves.
struct private_log {
	bool on = true;
	explicit private_log(unsigned int text_bits = 12) { use_private_log(text_bits); }
	~private_log() { end(); }
	void end(void)
	{
		if (on)
			use_real_log();
		on = false;
	}
};

__printf(1, 2) int store(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk_store(0, LOGLEVEL_DEFAULT, nullptr, fmt, args);
	va_end(args);
	return r;
}

__printf(2, 3) int store_dev(const dev_printk_info *dev, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk_store(0, LOGLEVEL_DEFAULT, dev, fmt, args);
	va_end(args);
	return r;
}

// A copy of one record of the private ring, read whether or not it is
// final yet.
struct record_copy {
	bool found;
	u64 seq;
	printk_info info;
	char text[1100];
};

void read_record(u64 seq, record_copy *c)
{
	printk_record_view r;
	prb_rec_init_rd(&r, &c->info, c->text, sizeof(c->text) - 1);
	c->found = prb_read_valid(&sring.rb, seq, &r);
	c->seq = c->found ? c->info.seq : ~0ull;
	c->text[c->found ? min((unsigned int)c->info.text_len, (unsigned int)sizeof(c->text) - 1) : 0] = 0;
}

void test_parse_prefix(ktest *t)
{
	static const struct {
		const char *text;
		u16 len;
		int level;
		u8 flags;
	} cases[] = {
		{KERN_WARNING "text", 2, 4, 0},
		{KERN_CONT KERN_INFO "text", 4, 6, PRINTK_FLAG_CONT},
		{KERN_ERR KERN_NOTICE "x", 4, 3, 0},	// the first level wins
		{"text", 0, LOGLEVEL_DEFAULT, 0},
		{KERN_SOH "x" "text", 0, LOGLEVEL_DEFAULT, 0},	// not a prefix
		{KERN_SOH, 0, LOGLEVEL_DEFAULT, 0},
		{KERN_DEBUG, 2, 7, 0},
	};
	for (const auto &c : cases) {
		int level = LOGLEVEL_DEFAULT;
		u8 flags = 0;
		KEXPECT_EQ(t, printk_parse_prefix(c.text, &level, &flags), c.len);
		KEXPECT_EQ(t, level, c.level);
		KEXPECT_EQ(t, flags, c.flags);
	}
}

// Levels, flags and text of single messages.
void test_store_single(ktest *t)
{
	static const struct {
		const char *msg;
		const char *text;
		int level;
		u8 flags;
	} cases[] = {
		{KERN_WARNING "warn\n", "warn", 4, PRINTK_FLAG_NEWLINE},
		{"plain\n", "plain", MESSAGE_LOGLEVEL_DEFAULT, PRINTK_FLAG_NEWLINE},
		{KERN_ERR "two\nlines\n", "two\nlines", 3, PRINTK_FLAG_NEWLINE},
		{KERN_INFO "\n", "", 6, PRINTK_FLAG_NEWLINE},
		{KERN_CONT KERN_INFO "alone\n", "alone", 6, PRINTK_FLAG_CONT | PRINTK_FLAG_NEWLINE},
	};
	static record_copy got[ARRAY_SIZE(cases)];
	int lens[ARRAY_SIZE(cases)];

	private_log priv;
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++)
		lens[i] = store("%s", cases[i].msg);
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++)
		read_record(i, &got[i]);
	u64 next = prb_next_seq(&sring.rb);
	priv.end();

	KEXPECT_EQ(t, next, ARRAY_SIZE(cases));
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		KEXPECT_TRUE(t, got[i].found);
		KEXPECT_EQ(t, got[i].seq, i);
		KEXPECT_STREQ(t, got[i].text, cases[i].text);
		KEXPECT_EQ(t, lens[i], strlen(cases[i].text));
		KEXPECT_EQ(t, got[i].info.level, cases[i].level);
		KEXPECT_EQ(t, got[i].info.flags, cases[i].flags);
		KEXPECT_EQ(t, got[i].info.facility, 0);
		// Written in task context: the writer's thread id.
		KEXPECT_EQ(t, got[i].info.caller_id, (u32)current->pid);
	}
	KEXPECT_TRUE(t, got[1].info.ts_nsec >= got[0].info.ts_nsec);
}

// A fragment without newline stays open; a continuation from the same
// caller joins it; a continuation after a final record is its own record,
// still marked as a continuation.
void test_continuation(ktest *t)
{
	static record_copy first, second;

	private_log priv;
	store(KERN_NOTICE "part one,");
	u64 open_next = prb_next_seq(&sring.rb);
	store(KERN_CONT " part two");
	store(KERN_CONT " end\n");
	store(KERN_CONT "late\n");
	read_record(0, &first);
	read_record(1, &second);
	u64 next = prb_next_seq(&sring.rb);
	priv.end();

	KEXPECT_EQ(t, open_next, 0);
	KEXPECT_STREQ(t, first.text, "part one, part two end");
	KEXPECT_EQ(t, first.info.level, 5);
	KEXPECT_EQ(t, first.info.flags, PRINTK_FLAG_NEWLINE);
	KEXPECT_EQ(t, second.seq, 1);
	KEXPECT_STREQ(t, second.text, "late");
	KEXPECT_EQ(t, second.info.flags, PRINTK_FLAG_CONT | PRINTK_FLAG_NEWLINE);
	KEXPECT_EQ(t, next, 2);
}

// Limits: a message is cut to 1023 characters; one the empty ring cannot
// hold is cut to a quarter of the log and marked.
void test_long_messages(ktest *t)
{
	static char msg[2001];
	static record_copy got, cut;

	// Cut texts lose their newline: the next record makes them final.
	memset(msg, 'a', 2000);
	msg[2000] = 0;
	private_log priv;
	int len = store("%s", msg);
	store("next\n");
	read_record(0, &got);
	priv.end();

	KEXPECT_EQ(t, len, 1023);
	KEXPECT_EQ(t, got.info.text_len, 1023);
	KEXPECT_EQ(t, strspn(got.text, "a"), 1023);
	KEXPECT_EQ(t, got.info.flags, 0);

	// A 1 KiB log takes at most 1016 text bytes in one record.
	memset(msg, 'b', 1100);
	msg[1100] = '\n';
	msg[1101] = 0;
	private_log small(10);
	int cut_len = store("%s", msg);
	store("next\n");
	read_record(0, &cut);
	small.end();

	KEXPECT_EQ(t, cut_len, 255);
	KEXPECT_EQ(t, cut.info.text_len, 255);
	KEXPECT_EQ(t, strspn(cut.text, "b"), 244);
	KEXPECT_STREQ(t, cut.text + 244, "<truncated>");
}

// A message that names a device is a whole record at once.
void test_device_message(ktest *t)
{
	dev_printk_info dev = {};
	static record_copy got;

	strscpy(dev.subsystem, "pci", sizeof(dev.subsystem));
	strscpy(dev.device, "+pci:0000:00:01.0", sizeof(dev.device));
	private_log priv;
	store_dev(&dev, KERN_INFO "no newline");
	u64 next = prb_next_seq(&sring.rb);
	read_record(0, &got);
	priv.end();

	KEXPECT_EQ(t, next, 1);
	KEXPECT_EQ(t, got.info.flags, PRINTK_FLAG_NEWLINE);
	KEXPECT_STREQ(t, got.info.dev_info.subsystem, "pci");
	KEXPECT_STREQ(t, got.info.dev_info.device, "+pci:0000:00:01.0");
}

void test_timed_ratelimit(ktest *t)
{
	ktest_restore keep_jiffies(&jiffies);
	unsigned long word = 0;

	jiffies = 1000;
	KEXPECT_TRUE(t, printk_timed_ratelimit(&word, 500));
	KEXPECT_EQ(t, word, 1000);
	jiffies = 1050;	// 500 ms later: not more than the interval
	KEXPECT_FALSE(t, printk_timed_ratelimit(&word, 500));
	jiffies = 1051;
	KEXPECT_TRUE(t, printk_timed_ratelimit(&word, 500));
	KEXPECT_EQ(t, word, 1051);
}

// Plain text: the prefix on every line, the newline at the end, cut when
// the buffer is small.
void test_record_print_text(ktest *t)
{
	static const struct {
		const char *text;
		bool syslog, time;
		unsigned int buf_size;
		const char *out;
	} cases[] = {
		{"a\nb", false, true, 64, "[    1.000002] a\n[    1.000002] b\n"},
		{"a\nb", true, true, 64, "<11>[    1.000002] a\n<11>[    1.000002] b\n"},
		{"a\nb", true, false, 64, "<11>a\n<11>b\n"},
		{"ends\n", false, false, 64, "ends\n\n"},
		{"", false, false, 64, "\n"},
		{"ab\ncdefgh", false, false, 8, "ab\n"},	// the cut line goes
		{"hello world", false, false, 8, ""},
	};
	printk_info info = {};
	char buf[64];

	info.ts_nsec = 1000002000ull;
	info.level = 3;
	info.facility = 1;
	for (const auto &c : cases) {
		printk_record_view r;
		info.text_len = strlen(c.text);
		memset(buf, 0, sizeof(buf));
		memcpy(buf, c.text, info.text_len);
		prb_rec_init_rd(&r, &info, buf, c.buf_size);
		unsigned int len = record_print_text(&r, c.syslog, c.time);
		KEXPECT_STREQ(t, buf, c.out);
		KEXPECT_EQ(t, len, strlen(c.out));
		unsigned int lines = 1;
		for (const char *p = c.text; *p; p++)
			lines += *p == '\n';
		if (c.buf_size == 64)
			KEXPECT_EQ(t, get_record_print_text_size(&info, lines, c.syslog, c.time), len);
	}
}

// The structured form: header, escaped text, device lines.
void test_extended_format(ktest *t)
{
	printk_info info = {};
	char buf[256];
	char text[] = "tab\there\\ \x7f";

	info.seq = 5;
	info.ts_nsec = 1234567;
	info.level = 6;
	info.facility = 1;
	info.flags = PRINTK_FLAG_CONT;
	unsigned int len = info_print_ext_header(buf, sizeof(buf), &info);
	KEXPECT_STREQ(t, buf, "14,5,1234,c;");

	dev_printk_info dev = {};
	strscpy(dev.subsystem, "pci", sizeof(dev.subsystem));
	len += msg_print_ext_body(buf + len, sizeof(buf) - len, text, strlen(text), &dev);
	buf[len] = 0;
	KEXPECT_STREQ(t, buf, "14,5,1234,c;tab\\x09here\\x5c \\x7f\n SUBSYSTEM=pci\n");

	// A full buffer ends the output, it never overflows.
	char small[8];
	memset(small, '#', sizeof(small));
	KEXPECT_EQ(t, msg_print_ext_body(small, 6, text, strlen(text), nullptr), 6);
	KEXPECT_EQ(t, small[6], '#');
}

// Dump tools find the log through the published layout.
void test_published_layout(ktest *t)
{
	static const char *const lines[] = {
		"SIZE(printk_ringbuffer)=44\n",
		"OFFSET(printk_ringbuffer.text_data_ring)=24\n",
		"OFFSET(printk_ringbuffer.fail)=40\n",
		"SIZE(prb_desc_ring)=24\n",
		"OFFSET(prb_desc_ring.tail_id)=16\n",
		"SIZE(prb_desc)=12\n",
		"OFFSET(prb_desc.text_blk_lpos)=4\n",
		"SIZE(prb_data_blk_lpos)=8\n",
		"OFFSET(prb_data_blk_lpos.next)=4\n",
		"SIZE(printk_info)=88\n",
		"OFFSET(printk_info.caller_id)=20\n",
		"OFFSET(printk_info.dev_info)=24\n",
		"SIZE(dev_printk_info)=64\n",
		"LENGTH(printk_info_subsystem)=16\n",
		"OFFSET(dev_printk_info.device)=16\n",
		"LENGTH(printk_info_device)=48\n",
		"SIZE(prb_data_ring)=16\n",
		"OFFSET(prb_data_ring.tail_lpos)=12\n",
		"SIZE(atomic_long_t)=4\n",
		"OFFSET(atomic_long_t.counter)=0\n",
		"SIZE(latched_seq)=20\n",
		"OFFSET(latched_seq.val)=4\n",
	};
	char symbol[48];

	const char *from = vmcoreinfo_data;
	snprintf(symbol, sizeof(symbol), "SYMBOL(prb)=%lx\n", (unsigned long)&prb);
	from = strstr(from, symbol);
	KASSERT_TRUE(t, from != nullptr);
	snprintf(symbol, sizeof(symbol), "SYMBOL(clear_seq)=%lx\n", (unsigned long)&clear_seq);
	KEXPECT_TRUE(t, strstr(from, symbol) != nullptr);
	for (const char *line : lines) {
		const char *at = strstr(from, line);
		if (!KEXPECT_TRUE(t, at != nullptr))
			continue;
		from = at;	// in this order
	}
}

} // namespace

KTEST_SUITE(printk_store,
	    KTEST_CASE(test_parse_prefix),
	    KTEST_CASE(test_store_single),
	    KTEST_CASE(test_continuation),
	    KTEST_CASE(test_long_messages),
	    KTEST_CASE(test_device_message),
	    KTEST_CASE(test_timed_ratelimit),
	    KTEST_CASE(test_record_print_text),
	    KTEST_CASE(test_extended_format),
	    KTEST_CASE(test_published_layout));
