// The log's sysctl entries and who may read the log: dmesg_restrict at 1
// and 0 for a reader without capabilities, the administrator-only writes
// of dmesg_restrict and kptr_restrict with their ranges, and the rate
// limit shown in seconds.
#include "../internal.h"

#include <omvek/capability.h>
#include <omvek/cred.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/ktest.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/syslog.h>

namespace {

const sysctl_entry *entry(const char *name)
{
	for (const sysctl_entry &e : printk_sysctls)
		if (!strcmp(e.name, name))
			return &e;
	return nullptr;
}

int write_entry(const char *name, const char *text)
{
	const sysctl_entry *e = entry(name);
	if (!e)
		return -ENOENT;
	char buf[32];
	strscpy(buf, text, sizeof(buf));
	size_t len = strlen(buf);
	loff_t pos = 0;
	return e->handler(e, 1, buf, &len, &pos);
}

// The settings and credentials come back however a case ends.
struct saved_settings {
	int dmesg = dmesg_restrict;
	int kptr = kptr_restrict;
	int interval = printk_limit_state.interval;
	const cred *old = nullptr;
	cred *nobody = nullptr;

	// Runs as a task without any capability until as_self().
	void as_nobody(void)
	{
		if (!nobody) {
			nobody = prepare_creds();
			if (!nobody)
				return;
			nobody->effective_caps = 0;
			nobody->permitted_caps = 0;
		}
		if (!old)
			old = override_creds(nobody);
	}
	void as_self(void)
	{
		if (old)
			revert_creds(old);
		old = nullptr;
	}
	~saved_settings()
	{
		as_self();
		if (nobody)
			put_cred(nobody);
		dmesg_restrict = dmesg;
		kptr_restrict = kptr;
		printk_limit_state.interval = interval;
	}
};

void test_dmesg_restrict(ktest *t)
{
	saved_settings keep;
	struct row {
		int restrict, action, source, ret;
	};
	const row rows[] = {
		{1, SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER, -EPERM},
		{1, SYSLOG_ACTION_SIZE_BUFFER, SYSLOG_FROM_READER, -EPERM},
		{1, SYSLOG_ACTION_OPEN, SYSLOG_FROM_PROC, -EPERM},
		// /proc/kmsg was checked when it was opened.
		{1, SYSLOG_ACTION_READ, SYSLOG_FROM_PROC, 0},
		{1, SYSLOG_ACTION_SIZE_UNREAD, SYSLOG_FROM_PROC, 0},
		{0, SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER, 0},
		{0, SYSLOG_ACTION_SIZE_BUFFER, SYSLOG_FROM_READER, 0},
		{0, SYSLOG_ACTION_READ, SYSLOG_FROM_READER, -EPERM},
		{0, SYSLOG_ACTION_READ_CLEAR, SYSLOG_FROM_READER, -EPERM},
		{0, SYSLOG_ACTION_CLEAR, SYSLOG_FROM_READER, -EPERM},
		{0, SYSLOG_ACTION_CONSOLE_LEVEL, SYSLOG_FROM_READER, -EPERM},
		{0, SYSLOG_ACTION_SIZE_UNREAD, SYSLOG_FROM_READER, -EPERM},
	};
	for (const row &r : rows) {
		dmesg_restrict = r.restrict;
		keep.as_nobody();
		int ret = check_syslog_permissions(r.action, r.source);
		keep.as_self();
		KEXPECT_EQ(t, ret, r.ret);
	}
	// The capability holder may do everything.
	dmesg_restrict = 1;
	KEXPECT_EQ(t, check_syslog_permissions(SYSLOG_ACTION_READ, SYSLOG_FROM_READER), 0);
	KEXPECT_EQ(t, do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER), (int)log_buf_len);
}

void test_restrict_writes(ktest *t)
{
	saved_settings keep;
	struct row {
		const char *name, *text;
		bool as_nobody;
		int ret, dmesg, kptr;
	};
	const row rows[] = {
		{"dmesg_restrict", "0\n", false, 0, 0, 0},
		{"dmesg_restrict", "1\n", true, -EPERM, 0, 0},
		{"dmesg_restrict", "2\n", false, -EINVAL, 0, 0},
		{"dmesg_restrict", "1\n", false, 0, 1, 0},
		{"kptr_restrict", "2\n", false, 0, 1, 2},
		{"kptr_restrict", "3\n", false, -EINVAL, 1, 2},
		{"kptr_restrict", "0\n", true, -EPERM, 1, 2},
		{"kptr_restrict", "1\n", false, 0, 1, 1},
	};
	kptr_restrict = 0;
	for (const row &r : rows) {
		if (r.as_nobody)
			keep.as_nobody();
		int ret = write_entry(r.name, r.text);
		keep.as_self();
		KEXPECT_EQ(t, ret, r.ret);
		KEXPECT_EQ(t, dmesg_restrict, r.dmesg);
		KEXPECT_EQ(t, kptr_restrict, r.kptr);
	}
}

void test_ratelimit_in_seconds(ktest *t)
{
	saved_settings keep;
	const sysctl_entry *e = entry("printk_ratelimit");
	KASSERT_TRUE(t, e != nullptr);
	char buf[16] = {};
	size_t len = sizeof(buf) - 1;
	loff_t pos = 0;
	KEXPECT_EQ(t, e->handler(e, 0, buf, &len, &pos), 0);
	KEXPECT_STREQ(t, buf, "5\n");
	KEXPECT_EQ(t, write_entry("printk_ratelimit", "7\n"), 0);
	KEXPECT_EQ(t, printk_limit_state.interval, 7 * HZ);
	KEXPECT_EQ(t, write_entry("printk_delay", "10001\n"), -EINVAL);
	KEXPECT_EQ(t, printk_delay_ms, 0);
}

} // namespace

KTEST_SUITE(printk_sysctl,
	    KTEST_CASE(test_dmesg_restrict),
	    KTEST_CASE(test_restrict_writes),
	    KTEST_CASE(test_ratelimit_in_seconds));
