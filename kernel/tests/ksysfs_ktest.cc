// /sys/kernel attributes: the uevent helper's write rules, the fixed
// answers, crash-size parsing and the RCU switches they set.
#include <omvek/errno.h>
#include <omvek/kobject.h>
#include <omvek/sprintf.h>
#include <omvek/ksysfs.h>
#include <omvek/ktest.h>
#include <omvek/rcupdate.h>
#include <omvek/string.h>

namespace {

char page[4096 + 1];

// The attribute's text, terminated; null when it is missing.
const char *show(ktest *t, const char *name)
{
	const kernel_attribute *a = kernel_attribute_find(name);
	if (!KEXPECT_TRUE(t, a != nullptr))
		return "";
	ssize_t n = a->show(page);
	if (!KEXPECT_TRUE(t, n >= 0 && n < (ssize_t)sizeof(page)))
		return "";
	page[n] = 0;
	return page;
}

ssize_t store(ktest *t, const char *name, const char *text, size_t len)
{
	const kernel_attribute *a = kernel_attribute_find(name);
	if (!KEXPECT_TRUE(t, a && a->store))
		return -ENOSYS;
	return a->store(text, len);
}

ssize_t store(ktest *t, const char *name, const char *text)
{
	return store(t, name, text, strlen(text));
}

// Keeps the helper path for the case's end.
struct helper_guard {
	char saved[UEVENT_HELPER_PATH_LEN];
	helper_guard() { memcpy(saved, uevent_helper, sizeof(saved)); }
	~helper_guard() { memcpy(uevent_helper, saved, sizeof(saved)); }
};

void fixed_answers(ktest *t)
{
	struct {
		const char *name;
		const char *text;
	} const cases[] = {
		{"address_bits", "32\n"},
		{"cpu_byteorder", "little\n"},
		{"kexec_loaded", "0\n"},
		{"kexec_crash_loaded", "0\n"},
		{"kexec_crash_size", "0\n"},
		{"fscaps", "1\n"},
	};
	for (const auto &c : cases)
		KEXPECT_STREQ(t, show(t, c.name), c.text);
	// Devices announce themselves while booting: the number is the last
	// event's, whatever it is by now.
	char seqnum[24];
	snprintf(seqnum, sizeof(seqnum), "%llu\n", (unsigned long long)uevent_seqnum);
	KEXPECT_STREQ(t, show(t, "uevent_seqnum"), seqnum);
	// The note's physical address, then its size in hexadecimal.
	const char *v = show(t, "vmcoreinfo");
	size_t n = strlen(v);
	KEXPECT_TRUE(t, n > 6 && !strcmp(v + n - 6, " 1024\n"));
	KEXPECT_TRUE(t, kernel_attribute_find("notes") == nullptr);
	KEXPECT_TRUE(t, kernel_attribute_find("nosuch") == nullptr);
}

// Read-only files have no store; writable ones are 0644.
void modes_match_stores(ktest *t)
{
	static const char *const names[] = {
		"uevent_seqnum", "uevent_helper", "kexec_loaded", "kexec_crash_loaded",
		"kexec_crash_size", "vmcoreinfo", "fscaps", "rcu_expedited", "rcu_normal",
		"address_bits", "cpu_byteorder",
	};
	for (const char *name : names) {
		const kernel_attribute *a = kernel_attribute_find(name);
		if (!KEXPECT_TRUE(t, a != nullptr))
			continue;
		KEXPECT_EQ(t, a->mode, a->store ? 0644 : 0444);
	}
}

void uevent_helper_writes(ktest *t)
{
	helper_guard g;
	KEXPECT_STREQ(t, show(t, "uevent_helper"), "/sbin/hotplug\n");
	KEXPECT_EQ(t, store(t, "uevent_helper", "/bin/mdev\n"), 10);
	KEXPECT_STREQ(t, show(t, "uevent_helper"), "/bin/mdev\n");
	KEXPECT_STREQ(t, uevent_helper, "/bin/mdev");

	static char long_path[300];
	memset(long_path, 'a', sizeof(long_path));
	KEXPECT_EQ(t, store(t, "uevent_helper", long_path, sizeof(long_path)), -ENOENT);
	KEXPECT_EQ(t, store(t, "uevent_helper", long_path, 256), -ENOENT);
	KEXPECT_STREQ(t, uevent_helper, "/bin/mdev");
	// 255 characters fit.
	KEXPECT_EQ(t, store(t, "uevent_helper", long_path, 255), 255);
	KEXPECT_EQ(t, strlen(uevent_helper), 255u);
	// An empty write turns the helper off.
	KEXPECT_EQ(t, store(t, "uevent_helper", "\n"), 1);
	KEXPECT_STREQ(t, show(t, "uevent_helper"), "\n");
}

void crash_size_writes(ktest *t)
{
	KEXPECT_EQ(t, store(t, "kexec_crash_size", "abc"), -EINVAL);
	KEXPECT_EQ(t, store(t, "kexec_crash_size", "-1"), -EINVAL);
	KEXPECT_EQ(t, store(t, "kexec_crash_size", "0\n"), 2);
	// Nothing is reserved to shrink from.
	KEXPECT_EQ(t, store(t, "kexec_crash_size", "4096"), -EINVAL);
	KEXPECT_STREQ(t, show(t, "kexec_crash_size"), "0\n");
}

void rcu_switches(ktest *t)
{
	ktest_restore<int> expedited(&rcu_expedited);
	ktest_restore<int> normal(&rcu_normal);
	KEXPECT_EQ(t, store(t, "rcu_expedited", "1\n"), 2);
	KEXPECT_STREQ(t, show(t, "rcu_expedited"), "1\n");
	KEXPECT_TRUE(t, rcu_gp_is_expedited());
	KEXPECT_EQ(t, store(t, "rcu_expedited", "yes"), -EINVAL);
	KEXPECT_EQ(t, rcu_expedited, 1);
	KEXPECT_EQ(t, store(t, "rcu_normal", "-3"), 2);
	KEXPECT_STREQ(t, show(t, "rcu_normal"), "-3\n");
	KEXPECT_EQ(t, store(t, "rcu_normal", "0x"), -EINVAL);
}

} // namespace

KTEST_SUITE(ksysfs,
	KTEST_CASE(fixed_answers),
	KTEST_CASE(modes_match_stores),
	KTEST_CASE(uevent_helper_writes),
	KTEST_CASE(crash_size_writes),
	KTEST_CASE(rcu_switches));
