#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <omvek/base64.h>
#include <omvek/bcd.h>
#include <omvek/bucket_locks.h>
#include <omvek/errno.h>
#include <omvek/errseq.h>
#include <omvek/once.h>
#include <omvek/percpu.h>
#include <omvek/usercopy.h>

#include "host_module.h"
#include "host_support.h"
#include "host_uaccess.h"
#include "host_work.h"

// ---- base64 ---------------------------------------------------------------

TEST(base64, encode)
{
	struct {
		std::string in, out;
	} cases[] = {
		{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"abcd", "YWJjZA=="},
		{std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="}, {"hello world", "aGVsbG8gd29ybGQ="},
	};
	for (auto &c : cases) {
		char buf[64];
		memset(buf, '#', sizeof(buf));
		int n = base64_encode((const u8 *)c.in.data(), (int)c.in.size(), buf);
		EXPECT_EQ(c.out, std::string(buf, n)) << c.in;
		EXPECT_EQ('#', buf[n]);
	}
	char buf[4] = "###";
	EXPECT_EQ(0, base64_encode((const u8 *)"x", -1, buf));
	EXPECT_EQ('#', buf[0]);
}

TEST(base64, decode)
{
	struct {
		std::string in;
		int res;
		std::string out;
	} cases[] = {
		{"YQ==", 1, "a"}, {"YQ", 1, "a"}, {"YR", -1, ""}, {"YR==", 1, "a"}, {"Y*==", -1, ""},
		{"YWJj", 3, "abc"}, {"YWI=", 2, "ab"}, {"//4AAQ==", 4, std::string("\xff\xfe\x00\x01", 4)},
		{"", 0, ""}, {std::string("YQ\0=", 4), -1, ""}, 
		// "=" anywhere is six zero bits and never a byte of its own.
		{"=YQ", 2, "\x01\x84"}, {"Y=Q=", 1, "\x04"},
		{"aGVsbG8gd29ybGQ", 11, "hello world"},
	};
	for (auto &c : cases) {
		u8 buf[32];
		int n = base64_decode(c.in.data(), (int)c.in.size(), buf);
		EXPECT_EQ(c.res, n) << c.in;
		if (n >= 0) {
			EXPECT_EQ(c.out, std::string((char *)buf, n)) << c.in;
		}
	}

	// Everything encoded decodes back.
	for (int len = 0; len < 40; len++) {
		u8 in[40], dec[40];
		char enc[64];
		for (int i = 0; i < len; i++)
			in[i] = (u8)(i * 37 + len);
		int e = base64_encode(in, len, enc);
		EXPECT_EQ((len + 2) / 3 * 4, e);
		ASSERT_EQ(len, base64_decode(enc, e, dec));
		EXPECT_EQ(0, memcmp(in, dec, len));
	}
}

TEST(bcd, conversions)
{
	EXPECT_EQ(59u, bcd2bin(0x59));
	EXPECT_EQ(0x59, bin2bcd(59));
	EXPECT_EQ(0u, bcd2bin(0));
	EXPECT_EQ(99u, bcd2bin(0x99));
	for (unsigned v = 0; v < 100; v++)
		EXPECT_EQ(v, bcd2bin(bin2bcd(v)));
}

// ---- Error sequences ------------------------------------------------------

TEST(errseq, openers_each_see_an_error_once)
{
	errseq_t eseq = 0;

	host::clear_warnings();
	host::clear_log();
	EXPECT_EQ(0u, errseq_set(&eseq, 0));
	EXPECT_EQ(0u, errseq_set(&eseq, -5000));
	EXPECT_EQ(0u, errseq_set(&eseq, 5));
	EXPECT_EQ(3u, host::warnings());
	EXPECT_NE(std::string::npos, host::log().find("err = -5000"));
	EXPECT_EQ(0u, eseq);

	// An opener that sampled before any error sees the first one.
	errseq_t a = errseq_sample(&eseq);
	EXPECT_EQ((errseq_t)EIO, errseq_set(&eseq, -EIO));
	// Two errors before anyone looks: the counter stays, the later wins.
	EXPECT_EQ((errseq_t)ENOSPC, errseq_set(&eseq, -ENOSPC));
	// The error was never seen, so a sample now still reports it later.
	errseq_t b = errseq_sample(&eseq);
	EXPECT_EQ(0u, b);
	EXPECT_EQ(-ENOSPC, errseq_check(&eseq, b));

	EXPECT_EQ(-ENOSPC, errseq_check_and_advance(&eseq, &a));
	EXPECT_EQ(0, errseq_check_and_advance(&eseq, &a));
	EXPECT_EQ(ENOSPC | ERRSEQ_SEEN, eseq);
	EXPECT_EQ(-ENOSPC, errseq_check_and_advance(&eseq, &b));
	EXPECT_EQ(a, b);

	// Seen, so the next error moves the counter, even if it is the same.
	errseq_t c = errseq_sample(&eseq);
	EXPECT_EQ(eseq, c);
	EXPECT_EQ(ERRSEQ_CTR_INC | ENOSPC, errseq_set(&eseq, -ENOSPC));
	EXPECT_EQ(-ENOSPC, errseq_check(&eseq, c));
	EXPECT_EQ(-ENOSPC, errseq_check_and_advance(&eseq, &a));
	EXPECT_EQ(0, errseq_check(&eseq, a));
	// Unseen: recording the same error again changes nothing.
	eseq = ERRSEQ_CTR_INC | ENOSPC;
	EXPECT_EQ(ERRSEQ_CTR_INC | ENOSPC, errseq_set(&eseq, -ENOSPC));
	EXPECT_EQ(ERRSEQ_CTR_INC | ENOSPC, eseq);
}

TEST(errseq, counter_wraps_into_the_high_bits_only)
{
	errseq_t eseq = 0xffffe000u | ERRSEQ_SEEN | EIO;
	EXPECT_EQ((errseq_t)EROFS, errseq_set(&eseq, -EROFS));
}

// ---- Bucket locks ---------------------------------------------------------

TEST(bucket_locks, sizes)
{
	unsigned long saved = cpu_possible_bits;
	cpu_possible_bits = 0xf; // four processors
	long live = host::live_objects();
	struct {
		size_t max_size;
		unsigned cpu_mult, mask;
	} cases[] = {{1024, 0, 1023}, {1024, 2, 7}, {4, 8, 3}, {64, 16, 63}};
	for (auto &c : cases) {
		spinlock_t *locks = nullptr;
		unsigned mask = 0;
		ASSERT_EQ(0, alloc_bucket_spinlocks(&locks, &mask, c.max_size, c.cpu_mult, GFP_KERNEL));
		EXPECT_EQ(c.mask, mask);
		for (unsigned i = 0; i <= mask; i++)
			EXPECT_FALSE(spin_is_locked(&locks[i]));
		free_bucket_spinlocks(locks);
	}
	host::fail_alloc_after(0);
	spinlock_t *locks = nullptr;
	unsigned mask = 0;
	EXPECT_EQ(-ENOMEM, alloc_bucket_spinlocks(&locks, &mask, 16, 0, GFP_KERNEL));
	host::reset_alloc_stats();
	EXPECT_EQ(live, host::live_objects());
	cpu_possible_bits = saved;
}

// ---- One-time initialisation ---------------------------------------------

namespace {
int once_runs;
void count_run(int by) { once_runs += by; }

bool call_site()
{
	return DO_ONCE(count_run, 1);
}

bool sleepable_site()
{
	return DO_ONCE_SLEEPABLE(count_run, 10);
}
} // namespace

TEST(once, runs_once_and_switches_its_key_off)
{
	static_key_initialized = true;
	host::run_work();
	once_runs = 0;
	EXPECT_TRUE(call_site());
	EXPECT_FALSE(call_site());
	EXPECT_EQ(1, once_runs);
	// The key goes off later, from the work queue.
	EXPECT_EQ(1u, host::work_queued());
	EXPECT_EQ(1u, host::run_work());
	EXPECT_FALSE(call_site());
	EXPECT_EQ(1, once_runs);

	std::vector<std::thread> ts;
	for (int i = 0; i < 4; i++)
		ts.emplace_back([] {
			for (int j = 0; j < 100; j++)
				sleepable_site();
		});
	for (auto &t : ts)
		t.join();
	EXPECT_EQ(11, once_runs);
	EXPECT_EQ(1u, host::run_work());
}

TEST(once, key_disabling_reports_and_module_references)
{
	static_key key = STATIC_KEY_INIT_TRUE;
	bool done = false;
	module *mod = (module *)0x1234;
	unsigned long flags;

	static_key_initialized = false;
	host::clear_log();
	host::clear_warnings();
	ASSERT_TRUE(__do_once_start(&done, &flags));
	__do_once_done(&done, &key, &flags, mod);
	EXPECT_EQ(1, host::module_refs(mod));
	EXPECT_EQ(1u, host::run_work());
	EXPECT_EQ(0, host::module_refs(mod));
	EXPECT_FALSE(static_key_enabled(&key));
	EXPECT_EQ(1u, host::warnings());
	EXPECT_NE(std::string::npos,
		  host::log().find("static_key_disable(): static key '"));
	EXPECT_NE(std::string::npos, host::log().find("' used before call to jump_label_init()"));
	EXPECT_FALSE(__do_once_start(&done, &flags));
	static_key_initialized = true;

	// A key enabled twice is left alone, with a warning.
	static_key twice = {ATOMIC_INIT(2)};
	done = false;
	host::clear_warnings();
	ASSERT_TRUE(__do_once_start(&done, &flags));
	__do_once_done(&done, &twice, &flags, nullptr);
	host::run_work();
	EXPECT_EQ(2, atomic_read(&twice.enabled));
	EXPECT_EQ(1u, host::warnings());

	// Without memory for the work record the key simply stays on.
	static_key kept = STATIC_KEY_INIT_TRUE;
	done = false;
	ASSERT_TRUE(__do_once_start(&done, &flags));
	host::fail_alloc_after(0);
	__do_once_done(&done, &kept, &flags, mod);
	host::reset_alloc_stats();
	EXPECT_EQ(0u, host::work_queued());
	EXPECT_TRUE(static_key_enabled(&kept));
	EXPECT_EQ(0, host::module_refs(mod));
	EXPECT_FALSE(__do_once_start(&done, &flags));
}

// ---- User copies ----------------------------------------------------------

TEST(usercopy, range_checks_and_zero_fill)
{
	char src[64], dst[64];
	for (int i = 0; i < 64; i++)
		src[i] = (char)(i + 1);

	memset(dst, 'x', sizeof(dst));
	EXPECT_EQ(0u, _copy_from_user(dst, src, 64));
	EXPECT_EQ(0, memcmp(src, dst, 64));

	// A range that crosses the end of user space copies nothing and
	// zero-fills everything.
	memset(dst, 'x', sizeof(dst));
	EXPECT_EQ(16u, _copy_from_user(dst, (const void *)(TASK_SIZE_MAX - 8), 16));
	EXPECT_EQ(std::string(16, '\0'), std::string(dst, 16));
	EXPECT_EQ('x', dst[16]);
	EXPECT_EQ(8u, _copy_to_user((void *)(TASK_SIZE_MAX - 4), src, 8));
	EXPECT_EQ(8u, _copy_from_user(dst, (const void *)0xc0001000ul, 8));
	EXPECT_EQ(0u, _copy_from_user(dst, src, 0));

	// A fault part way: the copied prefix stays, the rest is zeroed.
	memset(dst, 'x', sizeof(dst));
	host::set_user_fault_range((unsigned long)src + 10, (unsigned long)src + 64);
	EXPECT_EQ(22u, _copy_from_user(dst, src, 32));
	EXPECT_EQ(0, memcmp(src, dst, 10));
	EXPECT_EQ(std::string(22, '\0'), std::string(dst + 10, 22));
	EXPECT_EQ('x', dst[32]);
	// Copies to user memory are not zero-filled on either side.
	char out[32];
	memset(out, 'y', sizeof(out));
	host::set_user_fault_range((unsigned long)out + 5, (unsigned long)out + 32);
	EXPECT_EQ(27u, _copy_to_user(out, src, 32));
	EXPECT_EQ('y', out[5]);
	host::set_user_fault_range(0, 0);
}

TEST(usercopy, check_zeroed_user)
{
	alignas(4) unsigned char buf[32] = {};
	struct {
		size_t off, size;
		int set; // index of a non-zero byte, -1 for none
		int res;
	} cases[] = {
		{1, 5, -1, 1},	{1, 5, 6, 1},	 {1, 5, 0, 1},	 {1, 5, 5, 0},	{1, 5, 1, 0},
		{0, 0, 0, 1},	{3, 1, 3, 0},	 {3, 1, 4, 1},	 {0, 32, 31, 0}, {4, 24, 28, 1},
		{4, 24, 27, 0}, {7, 13, 19, 0}, {7, 13, 20, 1},
	};
	for (auto &c : cases) {
		memset(buf, 0, sizeof(buf));
		if (c.set >= 0)
			buf[c.set] = 0x80;
		EXPECT_EQ(c.res, check_zeroed_user(buf + c.off, c.size)) << c.off << "+" << c.size << " @" << c.set;
	}
	EXPECT_EQ(-EFAULT, check_zeroed_user((const void *)(TASK_SIZE_MAX - 2), 4));
	EXPECT_EQ(1, check_zeroed_user((const void *)TASK_SIZE_MAX, 0));
	host::set_user_fault_range((unsigned long)buf + 16, (unsigned long)buf + 32);
	memset(buf, 0, sizeof(buf));
	EXPECT_EQ(-EFAULT, check_zeroed_user(buf + 2, 20));
	// Stops at the first non-zero word, before the faulting one.
	buf[3] = 1;
	EXPECT_EQ(0, check_zeroed_user(buf + 2, 20));
	host::set_user_fault_range(0, 0);
}
