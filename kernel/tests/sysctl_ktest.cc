// Sysctl value handlers: the number syntax and its errors, vectors with
// partial writes, the write-position policy, unit conversions, bounds,
// strings and large bitmaps, reads in small pieces.
#include <omvek/bitmap.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/ktest.h>
#include <omvek/string.h>
#include <omvek/jump_label.h>
#include <omvek/kmod.h>
#include <omvek/panic.h>
#include <omvek/pid.h>
#include <omvek/reboot.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sprintf.h>
#include <omvek/sysctl.h>

namespace {

char io_buf[5000];

struct result {
	int ret;
	size_t len;
	loff_t pos;
};

// Writes text (its bytes, without the NUL) through the handler at pos.
result write_text(proc_handler *h, const sysctl_entry *e, const char *text, loff_t pos = 0)
{
	size_t len = strlen(text);
	memcpy(io_buf, text, len);
	result r = {0, len, pos};
	r.ret = h(e, 1, io_buf, &r.len, &r.pos);
	return r;
}

// Reads through the handler into a room of size bytes; the text read is
// NUL-terminated in io_buf.
result read_text(proc_handler *h, const sysctl_entry *e, size_t size, loff_t pos = 0)
{
	memset(io_buf, 0, sizeof(io_buf));
	result r = {0, size, pos};
	r.ret = h(e, 0, io_buf, &r.len, &r.pos);
	io_buf[r.len] = 0;
	return r;
}

sysctl_entry entry(const char *name, void *data, int len, proc_handler *h, void *min = nullptr,
		   void *max = nullptr)
{
	return sysctl_entry{name, data, len, 0644, 0, h, nullptr, min, max};
}

void int_syntax(ktest *t)
{
	ktest_restore<int> policy(&sysctl_writes_strict, SYSCTL_WRITES_STRICT);
	int v;
	sysctl_entry e = entry("v", &v, sizeof(v), proc_dointvec);
	struct {
		const char *text;
		int ret;
		int value;	// 99 if unchanged
		size_t len;	// consumed, on success
	} static constexpr cases[] = {
		{"  42\n", 0, 42, 5},
		{"42abc", -EINVAL, 99, 0},
		{"42 abc", 0, 42, 3},
		{"12\t", 0, 12, 3},
		{"-0x10", 0, -16, 5},
		{"010", 0, 8, 3},
		{"0X1f\n", 0, 31, 5},
		{"2147483647", 0, 2147483647, 10},
		{"2147483648", -EINVAL, 99, 0},
		{"-2147483648", 0, -2147483647 - 1, 11},
		{"-2147483649", -EINVAL, 99, 0},
		{"4294967296", -EINVAL, 99, 0},
		{"000000000000000000001", -EINVAL, 99, 0},
		{"00000000000000000001", 0, 1, 20},
		{"   \n", -EINVAL, 99, 0},
		{"-", -EINVAL, 99, 0},
		{"--1", -EINVAL, 99, 0},
		{"+1", -EINVAL, 99, 0},
		{"0x", -EINVAL, 99, 0},
		{"7,", -EINVAL, 99, 0},
		{"09", -EINVAL, 99, 0},
	};
	for (const auto &c : cases) {
		v = 99;
		result r = write_text(proc_dointvec, &e, c.text);
		bool ok = KEXPECT_EQ(t, r.ret, c.ret);
		ok &= KEXPECT_EQ(t, v, c.value);
		if (c.ret == 0) {
			ok &= KEXPECT_EQ(t, r.len, c.len);
			ok &= KEXPECT_EQ(t, r.pos, (loff_t)c.len);
		}
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "input \"%s\"", c.text);
	}
}

void int_vector(ktest *t)
{
	ktest_restore<int> policy(&sysctl_writes_strict, SYSCTL_WRITES_STRICT);
	int v[3] = {};
	sysctl_entry e = entry("vec", v, sizeof(v), proc_dointvec);

	result r = write_text(proc_dointvec, &e, "1\t2\t3");
	KEXPECT_EQ(t, r.ret, 0);
	KEXPECT_EQ(t, v[0] * 100 + v[1] * 10 + v[2], 123);
	r = read_text(proc_dointvec, &e, 100);
	KEXPECT_EQ(t, r.ret, 0);
	KEXPECT_STREQ(t, io_buf, "1\t2\t3\n");
	KEXPECT_EQ(t, r.len, 6);
	KEXPECT_EQ(t, r.pos, 6);
	// Reads return everything at once; another read is the end.
	r = read_text(proc_dointvec, &e, 100, 6);
	KEXPECT_EQ(t, r.len, 0);

	// A bad later element: the earlier ones stay stored.
	r = write_text(proc_dointvec, &e, "-4 5 x");
	KEXPECT_EQ(t, r.ret, -EINVAL);
	KEXPECT_EQ(t, v[0], -4);
	KEXPECT_EQ(t, v[1], 5);
	KEXPECT_EQ(t, v[2], 3);

	// Fewer elements than the vector holds, more than it holds.
	r = write_text(proc_dointvec, &e, "7\n");
	KEXPECT_EQ(t, r.ret, 0);
	KEXPECT_EQ(t, v[0], 7);
	KEXPECT_EQ(t, v[1], 5);
	r = write_text(proc_dointvec, &e, "1 2 3 4");
	KEXPECT_EQ(t, r.ret, 0);
	KEXPECT_EQ(t, r.len, 6);
	KEXPECT_EQ(t, v[2], 3);

	r = read_text(proc_dointvec, &e, 3);
	KEXPECT_STREQ(t, io_buf, "1\t2");
	v[0] = -12345;
	r = read_text(proc_dointvec, &e, 2);
	KEXPECT_STREQ(t, io_buf, "-1");
	KEXPECT_EQ(t, r.pos, 2);
	r = read_text(proc_dointvec, &e, 2, 2);
	KEXPECT_EQ(t, r.len, 0);
}

void write_position_policy(ktest *t)
{
	ktest_restore<int> policy(&sysctl_writes_strict);
	int v = 1;
	sysctl_entry e = entry("pol", &v, sizeof(v), proc_dointvec);

	sysctl_writes_strict = SYSCTL_WRITES_STRICT;
	result r = write_text(proc_dointvec, &e, "5", 3);
	KEXPECT_EQ(t, r.ret, 0);
	KEXPECT_EQ(t, v, 1);
	KEXPECT_EQ(t, r.pos, 4);

	sysctl_writes_strict = SYSCTL_WRITES_LEGACY;
	u64 mark = ktest_log_mark();
	r = write_text(proc_dointvec, &e, "6", 3);
	KEXPECT_EQ(t, r.ret, 0);
	KEXPECT_EQ(t, v, 6);
	KEXPECT_FALSE(t, ktest_log_has(mark, "when file position was not 0"));

	sysctl_writes_strict = SYSCTL_WRITES_WARN;
	r = write_text(proc_dointvec, &e, "7", 3);
	KEXPECT_EQ(t, v, 7);
	r = write_text(proc_dointvec, &e, "8", 3);
	KEXPECT_EQ(t, v, 8);
	// Once per boot: the first warned write logged it, the second not.
	// Named by the writer's command name.
	char comm[TASK_COMM_LEN], text[80];
	strscpy(comm, current->comm, sizeof(comm));
	snprintf(text, sizeof(text), "%s wrote to pol when file position was not 0!", comm);
	KEXPECT_EQ(t, ktest_log_count(mark, text), 1);
}

void int_bounds_and_units(ktest *t)
{
	ktest_restore<int> policy(&sysctl_writes_strict, SYSCTL_WRITES_STRICT);
	int v;
	int lo = 2, hi = 30;	// jiffies
	struct {
		proc_handler *h;
		void *min, *max;
		const char *text;
		int ret;
		int stored;		// with ret 0
		const char *readback;	// of the stored value
	} const cases[] = {
		{proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_THREE, "3", 0, 3, "3\n"},
		{proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_THREE, "4", -EINVAL, 0, nullptr},
		{proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_THREE, "-1", -EINVAL, 0, nullptr},
		{proc_dointvec_minmax, SYSCTL_NEG_ONE, nullptr, "-1", 0, -1, "-1\n"},
		{proc_dointvec_minmax, nullptr, SYSCTL_ONE, "2", -EINVAL, 0, nullptr},
		{proc_dointvec_jiffies, nullptr, nullptr, "2", 0, 200, "2\n"},
		{proc_dointvec_jiffies, nullptr, nullptr, "-3", 0, -300, "-3\n"},
		{proc_dointvec_jiffies, nullptr, nullptr, "21474836", 0, 2147483600, "21474836\n"},
		{proc_dointvec_jiffies, nullptr, nullptr, "21474837", -EINVAL, 0, nullptr},
		{proc_dointvec_userhz_jiffies, nullptr, nullptr, "7", 0, 7, "7\n"},
		{proc_dointvec_ms_jiffies, nullptr, nullptr, "15", 0, 2, "20\n"},
		{proc_dointvec_ms_jiffies, nullptr, nullptr, "10", 0, 1, "10\n"},
		{proc_dointvec_ms_jiffies, nullptr, nullptr, "0", 0, 0, "0\n"},
		{proc_dointvec_ms_jiffies_minmax, &lo, &hi, "300", 0, 30, "300\n"},
		{proc_dointvec_ms_jiffies_minmax, &lo, &hi, "301", -EINVAL, 0, nullptr},
		{proc_dointvec_ms_jiffies_minmax, &lo, &hi, "11", 0, 2, "20\n"},
		{proc_dointvec_ms_jiffies_minmax, &lo, &hi, "10", -EINVAL, 0, nullptr},
	};
	for (const auto &c : cases) {
		sysctl_entry e = entry("b", &v, sizeof(v), c.h, c.min, c.max);
		v = 12345;
		result r = write_text(c.h, &e, c.text);
		bool ok = KEXPECT_EQ(t, r.ret, c.ret);
		ok &= KEXPECT_EQ(t, v, c.ret ? 12345 : c.stored);
		if (!c.ret) {
			read_text(c.h, &e, 64);
			ok &= KEXPECT_STREQ(t, io_buf, c.readback);
		}
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "input \"%s\"", c.text);
	}
}

void unsigned_single(ktest *t)
{
	ktest_restore<int> policy(&sysctl_writes_strict, SYSCTL_WRITES_STRICT);
	unsigned int u = 9;
	sysctl_entry e = entry("u", &u, sizeof(u), proc_douintvec);

	result r = write_text(proc_douintvec, &e, " 7\n");
	KEXPECT_EQ(t, r.ret, 0);
	KEXPECT_EQ(t, u, 7u);
	// The whole write counts as consumed: length and position untouched.
	KEXPECT_EQ(t, r.len, 3);
	KEXPECT_EQ(t, r.pos, 0);
	KEXPECT_EQ(t, write_text(proc_douintvec, &e, "4294967295").ret, 0);
	KEXPECT_EQ(t, u, 0xffffffffu);
	read_text(proc_douintvec, &e, 20);
	KEXPECT_STREQ(t, io_buf, "4294967295\n");
	u = 5;
	static const char *const bad_values[] = {"-1", " ", "4294967296", "5x"};
	for (const char *bad : bad_values) {
		KEXPECT_EQ(t, write_text(proc_douintvec, &e, bad).ret, -EINVAL);
		KEXPECT_EQ(t, u, 5u);
	}

	// Only a single value is supported.
	unsigned int two[2];
	sysctl_entry ev = entry("u2", two, sizeof(two), proc_douintvec);
	r = write_text(proc_douintvec, &ev, "1");
	KEXPECT_EQ(t, r.ret, -EINVAL);
	KEXPECT_EQ(t, r.len, 0);

	unsigned int lo = 10, hi = 20;
	sysctl_entry em = entry("um", &u, sizeof(u), proc_douintvec_minmax, &lo, &hi);
	KEXPECT_EQ(t, write_text(proc_douintvec_minmax, &em, "21").ret, -EINVAL);
	KEXPECT_EQ(t, write_text(proc_douintvec_minmax, &em, "9").ret, -EINVAL);
	KEXPECT_EQ(t, u, 5u);
	KEXPECT_EQ(t, write_text(proc_douintvec_minmax, &em, "20").ret, 0);
	KEXPECT_EQ(t, u, 20u);
}

void byte_values(ktest *t)
{
	ktest_restore<int> policy(&sysctl_writes_strict, SYSCTL_WRITES_STRICT);
	u8 b = 1;
	unsigned int lo = 0, hi = 3, too_big = 256;
	struct {
		void *min, *max;
		const char *text;
		int ret;
		u8 after;
	} const cases[] = {
		{&lo, &hi, "5", -EINVAL, 1},
		{&lo, &hi, "3", 0, 3},
		{nullptr, nullptr, "255", 0, 255},
		{nullptr, nullptr, "256", -EINVAL, 1},
		{nullptr, &too_big, "2", -EINVAL, 1},
		{&too_big, nullptr, "2", -EINVAL, 1},
	};
	for (const auto &c : cases) {
		b = 1;
		sysctl_entry e = entry("u8", &b, 1, proc_dou8vec_minmax, c.min, c.max);
		KEXPECT_EQ(t, write_text(proc_dou8vec_minmax, &e, c.text).ret, c.ret);
		KEXPECT_EQ(t, b, c.after);
	}
	sysctl_entry e = entry("u8", &b, 1, proc_dou8vec_minmax);
	b = 200;
	read_text(proc_dou8vec_minmax, &e, 10);
	KEXPECT_STREQ(t, io_buf, "200\n");
	sysctl_entry wide = entry("u8", &b, 2, proc_dou8vec_minmax);
	KEXPECT_EQ(t, write_text(proc_dou8vec_minmax, &wide, "1").ret, -EINVAL);

	bool flag = false;
	sysctl_entry eb = entry("bool", &flag, 1, proc_dobool);
	KEXPECT_EQ(t, write_text(proc_dobool, &eb, "5").ret, 0);
	KEXPECT_EQ(t, *(u8 *)&flag, 1);
	read_text(proc_dobool, &eb, 10);
	KEXPECT_STREQ(t, io_buf, "1\n");
	KEXPECT_EQ(t, write_text(proc_dobool, &eb, "0").ret, 0);
	KEXPECT_FALSE(t, flag);
	KEXPECT_EQ(t, write_text(proc_dobool, &eb, "x").ret, -EINVAL);
	sysctl_entry eb4 = entry("bool", &flag, 4, proc_dobool);
	KEXPECT_EQ(t, write_text(proc_dobool, &eb4, "1").ret, -EINVAL);
}

void ulong_vectors(ktest *t)
{
	ktest_restore<int> policy(&sysctl_writes_strict, SYSCTL_WRITES_STRICT);
	unsigned long v[2] = {};
	sysctl_entry e = entry("ul", v, sizeof(v), proc_doulongvec_minmax);
	KEXPECT_EQ(t, write_text(proc_doulongvec_minmax, &e, "4000000000 6").ret, 0);
	KEXPECT_EQ(t, v[0], 4000000000ul);
	KEXPECT_EQ(t, v[1], 6ul);
	read_text(proc_doulongvec_minmax, &e, 40);
	KEXPECT_STREQ(t, io_buf, "4000000000\t6\n");
	KEXPECT_EQ(t, write_text(proc_doulongvec_minmax, &e, "-1").ret, -EINVAL);
	KEXPECT_EQ(t, write_text(proc_doulongvec_minmax, &e, " \t").ret, -EINVAL);

	sysctl_entry eb = entry("ul", v, sizeof(v), proc_doulongvec_minmax, SYSCTL_LONG_ONE,
				SYSCTL_LONG_MAX);
	KEXPECT_EQ(t, write_text(proc_doulongvec_minmax, &eb, "0").ret, -EINVAL);
	KEXPECT_EQ(t, write_text(proc_doulongvec_minmax, &eb, "2147483648").ret, -EINVAL);
	KEXPECT_EQ(t, write_text(proc_doulongvec_minmax, &eb, "2147483647").ret, 0);

	sysctl_entry ems = entry("ms", v, sizeof(unsigned long), proc_doulongvec_ms_jiffies_minmax);
	KEXPECT_EQ(t, write_text(proc_doulongvec_ms_jiffies_minmax, &ems, "1500\n").ret, 0);
	KEXPECT_EQ(t, v[0], 150ul);
	read_text(proc_doulongvec_ms_jiffies_minmax, &ems, 40);
	KEXPECT_STREQ(t, io_buf, "1500\n");
}

void strings(ktest *t)
{
	ktest_restore<int> policy(&sysctl_writes_strict, SYSCTL_WRITES_STRICT);
	char s[8] = "";
	sysctl_entry e = entry("str", s, sizeof(s), proc_dostring);

	result r = write_text(proc_dostring, &e, "abcdefghij");
	KEXPECT_EQ(t, r.ret, 0);
	KEXPECT_STREQ(t, s, "abcdefg");
	KEXPECT_EQ(t, r.pos, 10);

	r = read_text(proc_dostring, &e, 20);
	KEXPECT_STREQ(t, io_buf, "abcdefg\n");
	KEXPECT_EQ(t, r.len, 8);
	r = read_text(proc_dostring, &e, 20, 5);
	KEXPECT_STREQ(t, io_buf, "fg\n");
	r = read_text(proc_dostring, &e, 3);
	KEXPECT_STREQ(t, io_buf, "abc");
	r = read_text(proc_dostring, &e, 20, 9);
	KEXPECT_EQ(t, r.len, 0);

	// Strict: a write continues at the position, not past the string.
	r = write_text(proc_dostring, &e, "xy\nz", 3);
	KEXPECT_EQ(t, r.ret, 0);
	KEXPECT_STREQ(t, s, "abcxy");
	KEXPECT_EQ(t, r.pos, 7);
	r = write_text(proc_dostring, &e, "q", 6);
	KEXPECT_EQ(t, r.ret, 0);
	KEXPECT_EQ(t, r.pos, 6);
	KEXPECT_STREQ(t, s, "abcxy");

	// Other policies write from the start.
	sysctl_writes_strict = SYSCTL_WRITES_LEGACY;
	r = write_text(proc_dostring, &e, "hi", 3);
	KEXPECT_STREQ(t, s, "hi");
}

void large_bitmap(ktest *t)
{
	ktest_restore<int> policy(&sysctl_writes_strict, SYSCTL_WRITES_STRICT);
	unsigned long bits[2] = {};
	unsigned long *map = bits;
	sysctl_entry e = entry("bm", &map, 64, proc_do_large_bitmap);

	result r = write_text(proc_do_large_bitmap, &e, "1-3,8\n");
	KEXPECT_EQ(t, r.ret, 0);
	KEXPECT_EQ(t, bits[0], 0x10eul);
	r = read_text(proc_do_large_bitmap, &e, 64);
	KEXPECT_STREQ(t, io_buf, "1-3,8\n");
	KEXPECT_EQ(t, read_text(proc_do_large_bitmap, &e, 64, 3).len, 0);

	static const char *const bad_items[] = {"70", "3-1", "64", "1-64", "-1", "5x"};
	for (const char *bad : bad_items) {
		KEXPECT_EQ(t, write_text(proc_do_large_bitmap, &e, bad).ret, -EINVAL);
		KEXPECT_EQ(t, bits[0], 0x10eul);
	}

	// At position 0 the bitmap is replaced; later writes add to it.
	KEXPECT_EQ(t, write_text(proc_do_large_bitmap, &e, "63").ret, 0);
	KEXPECT_EQ(t, bits[0], 0ul);
	KEXPECT_EQ(t, bits[1], 0x80000000ul);
	KEXPECT_EQ(t, write_text(proc_do_large_bitmap, &e, "0,32-33", 2).ret, 0);
	read_text(proc_do_large_bitmap, &e, 64);
	KEXPECT_STREQ(t, io_buf, "0,32-33,63\n");
	read_text(proc_do_large_bitmap, &e, 4);
	KEXPECT_EQ(t, strncmp(io_buf, "0,32", 4), 0);

	// More than one call's worth: the item cut by the cap waits for the
	// next write.
	static char big[4100];
	memset(big, '\n', 4092);
	memcpy(big + 4092, "10,20", 6);
	size_t len = 4097;
	loff_t pos = 0;
	KEXPECT_EQ(t, proc_do_large_bitmap(&e, 1, big, &len, &pos), 0);
	KEXPECT_EQ(t, len, 4092);
	KEXPECT_EQ(t, bits[0], 0ul);
	len = 5;
	KEXPECT_EQ(t, proc_do_large_bitmap(&e, 1, big + 4092, &len, &pos), 0);
	KEXPECT_EQ(t, bits[0], (1ul << 10) | (1ul << 20));
}

void empty_requests(ktest *t)
{
	int v = 3;
	char s[4] = "ab";
	struct {
		proc_handler *h;
		void *data;
		int max_length;
	} const cases[] = {
		{proc_dointvec, nullptr, 4},
		{proc_dointvec, &v, 0},
		{proc_doulongvec_minmax, nullptr, 4},
		{proc_dostring, s, 0},
		{proc_douintvec, nullptr, 4},
	};
	for (const auto &c : cases) {
		sysctl_entry e = entry("z", c.data, c.max_length, c.h);
		result r = read_text(c.h, &e, 10);
		KEXPECT_EQ(t, r.ret, 0);
		KEXPECT_EQ(t, r.len, 0);
	}
	sysctl_entry e = entry("z", &v, sizeof(v), proc_dointvec);
	result r = write_text(proc_dointvec, &e, "");
	KEXPECT_EQ(t, r.ret, 0);
	KEXPECT_EQ(t, v, 3);
	KEXPECT_EQ(t, sysctl_vals[9], 2147483647);
	KEXPECT_EQ(t, sysctl_vals[11], -1);
}

// A static key exchanged as 0 or 1.
void static_key_values(ktest *t)
{
	static_key key = STATIC_KEY_INIT_FALSE;
	sysctl_entry e = entry("key", &key, sizeof(key), proc_do_static_key);
	KEXPECT_EQ(t, write_text(proc_do_static_key, &e, "1\n").ret, 0);
	KEXPECT_TRUE(t, static_key_enabled(&key));
	KEXPECT_EQ(t, read_text(proc_do_static_key, &e, 16).ret, 0);
	KEXPECT_STREQ(t, io_buf, "1\n");
	KEXPECT_EQ(t, write_text(proc_do_static_key, &e, "2").ret, -EINVAL);
	KEXPECT_TRUE(t, static_key_enabled(&key));
	KEXPECT_EQ(t, write_text(proc_do_static_key, &e, "0").ret, 0);
	KEXPECT_FALSE(t, static_key_enabled(&key));
	// Counted users keep their key.
	atomic_set(&key.enabled, 3);
	u64 mark = ktest_log_mark();
	KEXPECT_EQ(t, write_text(proc_do_static_key, &e, "0").ret, 0);
	KEXPECT_EQ(t, atomic_read(&key.enabled), 3);
	KEXPECT_TRUE(t, ktest_log_has(mark, "static_key_disable"));
	KEXPECT_FALSE(t, ktest_log_has(mark, "used before call to jump_label_init()"));
}

// Taints are added by number, never cleared.
void taint_mask(ktest *t)
{
	ktest_restore<unsigned long> mask(&panic_on_taint);
	ktest_restore<bool> nouser(&panic_on_taint_nousertaint);
	sysctl_entry e = entry("tainted", nullptr, sizeof(long), proc_taint);
	unsigned long before = get_taint();

	// A taint panic_on_taint forbids from user space is refused. (Nothing
	// sets that taint, so no other taint can panic meanwhile.)
	panic_on_taint = 1ul << TAINT_RANDSTRUCT;
	panic_on_taint_nousertaint = true;
	char text[24];
	snprintf(text, sizeof(text), "%lu", before | (1ul << TAINT_RANDSTRUCT));
	KEXPECT_EQ(t, write_text(proc_taint, &e, text).ret, -EINVAL);
	KEXPECT_EQ(t, get_taint(), before);
	panic_on_taint = 0;
	panic_on_taint_nousertaint = false;

	snprintf(text, sizeof(text), "%lu", before | (1ul << TAINT_USER));
	KEXPECT_EQ(t, write_text(proc_taint, &e, "abc").ret, -EINVAL);
	KEXPECT_EQ(t, write_text(proc_taint, &e, text).ret, 0);
	KEXPECT_EQ(t, get_taint(), before | (1ul << TAINT_USER));
	// Zero clears nothing.
	KEXPECT_EQ(t, write_text(proc_taint, &e, "0").ret, 0);
	KEXPECT_EQ(t, get_taint(), before | (1ul << TAINT_USER));
	KEXPECT_EQ(t, read_text(proc_taint, &e, 24).ret, 0);
	snprintf(text, sizeof(text), "%lu\n", get_taint());
	KEXPECT_STREQ(t, io_buf, text);
}

// Puts the Ctrl-Alt-Del process back.
struct cad_pid_guard {
	pid *saved;
	cad_pid_guard() : saved(get_pid(cad_pid)) {}
	~cad_pid_guard() { put_pid(xchg(&cad_pid, saved)); }
};

void cad_pid_values(ktest *t)
{
	cad_pid_guard g;
	sysctl_entry e = entry("cad_pid", nullptr, sizeof(int), proc_do_cad_pid);
	char text[16];
	snprintf(text, sizeof(text), "%d", (int)pid_vnr(task_pid(current)));
	KEXPECT_EQ(t, write_text(proc_do_cad_pid, &e, text).ret, 0);
	KEXPECT_TRUE(t, cad_pid == task_pid(current));
	KEXPECT_EQ(t, read_text(proc_do_cad_pid, &e, 16).ret, 0);
	strcat(text, "\n");
	KEXPECT_STREQ(t, io_buf, text);
	// No such process: the old one stays.
	KEXPECT_EQ(t, write_text(proc_do_cad_pid, &e, "4000000").ret, -ESRCH);
	KEXPECT_TRUE(t, cad_pid == task_pid(current));
	KEXPECT_EQ(t, write_text(proc_do_cad_pid, &e, "x1").ret, -EINVAL);
}

const sysctl_entry *find_entry(const sysctl_entry *table, size_t n, const char *name)
{
	for (size_t i = 0; i < n; i++)
		if (!strcmp(table[i].name, name))
			return &table[i];
	return nullptr;
}

// The base tables: unique names, every entry readable, and writes reach
// the owners' variables within the entries' bounds.
void base_tables(ktest *t)
{
	ktest_restore<int> policy(&sysctl_writes_strict, SYSCTL_WRITES_STRICT);
	struct {
		const sysctl_entry *table;
		size_t n;
	} const tables[] = {{kern_table, kern_table_size}, {vm_table, vm_table_size}};
	for (const auto &tb : tables) {
		for (size_t i = 0; i < tb.n; i++) {
			const sysctl_entry &e = tb.table[i];
			KEXPECT_TRUE(t, find_entry(tb.table, tb.n, e.name) == &e);
			// Readable by the handler, ending in a newline.
			result r = read_text(e.handler, &e, 300);
			KEXPECT_EQ(t, r.ret, 0);
			KEXPECT_TRUE(t, r.len > 0 && io_buf[r.len - 1] == '\n');
		}
	}

	const sysctl_entry *modprobe = find_entry(kern_table, kern_table_size, "modprobe");
	KASSERT_TRUE(t, modprobe != nullptr);
	char saved[KMOD_PATH_LEN];
	memcpy(saved, modprobe_program_path, sizeof(saved));
	KEXPECT_STREQ(t, (read_text(proc_dostring, modprobe, 300), io_buf), "/sbin/modprobe\n");
	KEXPECT_EQ(t, write_text(proc_dostring, modprobe, "/bin/kmod\n").ret, 0);
	KEXPECT_STREQ(t, modprobe_program_path, "/bin/kmod");
	memcpy(modprobe_program_path, saved, sizeof(saved));

	const sysctl_entry *pmax = find_entry(kern_table, kern_table_size, "pid_max");
	KASSERT_TRUE(t, pmax != nullptr);
	ktest_restore<int> keep_pid_max(&pid_max);
	KEXPECT_EQ(t, write_text(pmax->handler, pmax, "300").ret, -EINVAL);
	KEXPECT_EQ(t, write_text(pmax->handler, pmax, "32769").ret, -EINVAL);
	KEXPECT_EQ(t, write_text(pmax->handler, pmax, "301").ret, 0);
	KEXPECT_EQ(t, pid_max, 301);

	const sysctl_entry *strict = find_entry(kern_table, kern_table_size, "sysctl_writes_strict");
	KASSERT_TRUE(t, strict != nullptr);
	KEXPECT_EQ(t, write_text(strict->handler, strict, "-2").ret, -EINVAL);
	KEXPECT_EQ(t, write_text(strict->handler, strict, "-1").ret, 0);
	KEXPECT_EQ(t, sysctl_writes_strict, -1);

	const sysctl_entry *cap = find_entry(kern_table, kern_table_size, "cap_last_cap");
	KASSERT_TRUE(t, cap != nullptr);
	KEXPECT_EQ(t, cap->mode, 0444);
	KEXPECT_STREQ(t, (read_text(cap->handler, cap, 16), io_buf), "40\n");
}

} // namespace

KTEST_SUITE(sysctl,
	KTEST_CASE(int_syntax),
	KTEST_CASE(int_vector),
	KTEST_CASE(write_position_policy),
	KTEST_CASE(int_bounds_and_units),
	KTEST_CASE(unsigned_single),
	KTEST_CASE(byte_values),
	KTEST_CASE(ulong_vectors),
	KTEST_CASE(strings),
	KTEST_CASE(large_bitmap),
	KTEST_CASE(empty_requests),
	KTEST_CASE(static_key_values),
	KTEST_CASE(taint_mask),
	KTEST_CASE(cad_pid_values),
	KTEST_CASE(base_tables));
