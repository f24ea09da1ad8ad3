// In-kernel tests of the random generator's kernel side and the misc
// registry: who may use which random ioctl, bounded integers, and how
// misc minors are handed out and given back.
#include <omvek/cred.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/kernel.h>
#include <omvek/ktest.h>
#include <omvek/miscdevice.h>
#include <omvek/random.h>
#include <omvek/string.h>

namespace {

// Runs as uid 1000 without any capability between as_nobody and as_self,
// and as itself again however a case ends.
struct cred_switch {
	const cred *old = nullptr;
	cred *nobody = nullptr;

	bool as_nobody(void)
	{
		if (!nobody) {
			nobody = prepare_creds();
			if (!nobody)
				return false;
			nobody->real_uid = nobody->effective_uid = 1000;
			nobody->saved_uid = nobody->fs_uid = 1000;
			nobody->effective_caps = 0;
			nobody->permitted_caps = 0;
		}
		if (!old)
			old = override_creds(nobody);
		return true;
	}
	void as_self(void)
	{
		if (old)
			revert_creds(old);
		old = nullptr;
	}
	~cred_switch()
	{
		as_self();
		if (nobody)
			put_cred(nobody);
	}
};

// The permission test comes before any look at the argument: a caller
// without CAP_SYS_ADMIN learns nothing, one with it reaches the argument
// (a kernel address here, so -EFAULT). Reading the count is open to all.
void ioctl_capability_rules(ktest *t)
{
	constexpr unsigned long bad_arg = 0xc1000000ul;
	struct row {
		const char *name;
		unsigned int cmd;
		long as_admin, as_nobody;
	} const rows[] = {
		{"RNDGETENTCNT", 0x80045200, -EFAULT, -EFAULT},
		{"RNDADDTOENTCNT", 0x40045201, -EFAULT, -EPERM},
		{"RNDADDENTROPY", 0x40085203, -EFAULT, -EPERM},
		{"RNDZAPENTCNT", 0x5204, 0, -EPERM},
		{"RNDCLEARPOOL", 0x5206, 0, -EPERM},
		{"RNDRESEEDCRNG", 0x5207, rng_is_initialized() ? 0 : -ENODATA, -EPERM},
		{"unknown", 0x5208, -EINVAL, -EINVAL},
		{"RNDGETPOOL", 0x80085202, -EINVAL, -EINVAL},
	};
	cred_switch creds;
	const file_ops_table *const nodes[] = {&random_fops, &urandom_fops};
	for (const file_ops_table *fops : nodes) {
		for (const row &r : rows) {
			KEXPECT_EQ(t, fops->unlocked_ioctl(nullptr, r.cmd, bad_arg), r.as_admin);
			KASSERT_EQ(t, creds.as_nobody(), true);
			KEXPECT_EQ(t, fops->unlocked_ioctl(nullptr, r.cmd, bad_arg), r.as_nobody);
			creds.as_self();
		}
	}
}

void bounded_values(ktest *t)
{
	for (int i = 0; i < 100; i++)
		KEXPECT_EQ(t, __get_random_u32_below(1), 0u);
	// Every value of a small range turns up, and nothing outside it.
	unsigned int seen[7] = {};
	for (int i = 0; i < 700; i++) {
		u32 v = __get_random_u32_below(7);
		KASSERT_EQ(t, v < 7, true);
		seen[v]++;
	}
	for (unsigned int c : seen)
		KEXPECT_EQ(t, c > 40 && c < 200, true);
	// A ceiling of 0 is a full 32-bit draw: some land in the top half.
	bool high = false;
	for (int i = 0; i < 64 && !high; i++)
		high = __get_random_u32_below(0) >= 0x80000000u;
	KEXPECT_EQ(t, high, true);
}

// Batched values are handed out once: a run of them is not constant and
// two byte draws differ.
void batches_and_bytes_differ(ktest *t)
{
	u64 a = get_random_u64(), b = get_random_u64();
	KEXPECT_EQ(t, a != b, true);
	u8 x[48], y[48];
	get_random_bytes(x, sizeof(x));
	get_random_bytes(y, sizeof(y));
	KEXPECT_EQ(t, memcmp(x, y, sizeof(x)) != 0, true);
	unsigned int distinct = 0;
	u8 first = get_random_u8();
	for (int i = 0; i < 200; i++)
		distinct += get_random_u8() != first;
	KEXPECT_EQ(t, distinct > 150, true);
}

const file_ops_table misc_test_fops = {};

void misc_minors(ktest *t)
{
	misc_device fixed1 = {}, fixed2 = {}, dyn1 = {}, dyn2 = {}, dyn3 = {};
	fixed1.minor = fixed2.minor = 200;
	// Each record is a device of the "misc" class: the names differ.
	fixed1.name = "misc_test_fixed1";
	fixed2.name = "misc_test_fixed2";
	dyn1.minor = dyn2.minor = dyn3.minor = MISC_DYNAMIC_MINOR;
	dyn1.name = "misc_test_dyn1";
	dyn2.name = "misc_test_dyn2";
	dyn3.name = "misc_test_dyn3";
	misc_device *const all[] = {&fixed1, &fixed2, &dyn1, &dyn2, &dyn3};
	for (misc_device *m : all)
		m->fops = &misc_test_fops;

	KASSERT_EQ(t, misc_register(&fixed1), 0);
	KEXPECT_EQ(t, misc_register(&fixed2), -EBUSY);
	KEXPECT_EQ(t, fixed2.minor, 200);
	KASSERT_EQ(t, misc_register(&dyn1), 0);
	KASSERT_EQ(t, misc_register(&dyn2), 0);
	KEXPECT_EQ(t, dyn1.minor, 256);
	KEXPECT_EQ(t, dyn2.minor, 257);
	misc_deregister(&dyn1);
	KEXPECT_EQ(t, dyn1.minor, MISC_DYNAMIC_MINOR);
	KASSERT_EQ(t, misc_register(&dyn3), 0);
	KEXPECT_EQ(t, dyn3.minor, 256);
	// A freed fixed minor can be taken again.
	misc_deregister(&fixed1);
	KEXPECT_EQ(t, fixed1.minor, 200);
	KEXPECT_EQ(t, misc_register(&fixed2), 0);
	misc_deregister(&fixed2);
	misc_deregister(&dyn2);
	misc_deregister(&dyn3);
}

} // namespace

KTEST_SUITE(random_misc,
	    KTEST_CASE(ioctl_capability_rules),
	    KTEST_CASE(bounded_values),
	    KTEST_CASE(batches_and_bytes_differ),
	    KTEST_CASE(misc_minors));
