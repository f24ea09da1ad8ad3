// In-kernel tests of niceness changes (priority fields and load weight),
// UTS namespace copies and namespace bundles.
#include <omvek/ktest.h>
#include <omvek/cred.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/nsproxy.h>
#include <omvek/utsname.h>
#include <omvek/user_namespace.h>
#include <omvek/sched.h>
#include <omvek/sched/entity.h>
#include <omvek/sched/task.h>
#include <omvek/string.h>

namespace {

// The caller's niceness comes back as it was.
struct nice_fixture {
	long saved = task_nice(current);
	~nice_fixture() { set_user_nice(current, saved); }
};

void nice_changes_priority_and_weight(ktest *t)
{
	nice_fixture fx;
	static const struct {
		long nice;
		int prio;
		unsigned long weight;
	} cases[] = {{5, 125, 335}, {-20, 100, 88761}, {19, 139, 15}, {0, 120, 1024}};
	for (const auto &c : cases) {
		set_user_nice(current, c.nice);
		KEXPECT_EQ(t, task_nice(current), (int)c.nice);
		KEXPECT_EQ(t, current->nice_prio, c.prio);
		KEXPECT_EQ(t, current->base_prio, c.prio);
		KEXPECT_EQ(t, current->eff_prio, c.prio);
		KEXPECT_EQ(t, current->se.load.weight, c.weight);
	}
	// Out of range: nothing changes.
	set_user_nice(current, 7);
	set_user_nice(current, 20);
	set_user_nice(current, -21);
	KEXPECT_EQ(t, task_nice(current), 7);
	KEXPECT_EQ(t, current->se.load.weight, sched_prio_to_weight[27]);
}

void uts_copies_are_private(ktest *t)
{
	uts_namespace *same = copy_utsname(0, &init_user_ns, &init_uts_ns);
	KEXPECT_TRUE(t, same == &init_uts_ns);
	put_uts_ns(same);
	uts_namespace *ns = copy_utsname(0x04000000ul, &init_user_ns, &init_uts_ns);
	KEXPECT_FALSE(t, IS_ERR(ns));
	if (IS_ERR(ns))
		return;
	KEXPECT_TRUE(t, ns != &init_uts_ns);
	KEXPECT_EQ(t, memcmp(&ns->name, &init_uts_ns.name, sizeof(ns->name)), 0);
	KEXPECT_EQ(t, refcount_read(&ns->count), 1u);
	strcpy(ns->name.nodename, "elsewhere");
	KEXPECT_STREQ(t, init_uts_ns.name.sysname, "Omvek");
	KEXPECT_TRUE(t, strcmp(init_uts_ns.name.nodename, "elsewhere") != 0);
	put_uts_ns(ns);
}

void bundles_share_until_a_namespace_changes(ktest *t)
{
	nsproxy *mine = current->nsproxy;
	unsigned int before = refcount_read(&mine->count);
	unsigned int uts_before = refcount_read(&mine->uts->count);
	nsproxy *copy = create_new_namespaces(0, current, current_user_ns(), current->fs);
	KEXPECT_FALSE(t, IS_ERR(copy));
	if (!IS_ERR(copy)) {
		KEXPECT_TRUE(t, copy->uts == mine->uts);
		KEXPECT_EQ(t, refcount_read(&mine->uts->count), uts_before + 1);
		put_nsproxy(copy);
	}
	KEXPECT_EQ(t, refcount_read(&mine->uts->count), uts_before);
	// Kinds this build does not have, and time namespaces, fail without
	// leaking what was taken first.
	static const unsigned long refused[] = {0x40000000ul, 0x80ul, 0x04000080ul};
	for (unsigned long flags : refused) {
		nsproxy *bad = create_new_namespaces(flags, current, current_user_ns(), current->fs);
		KEXPECT_EQ(t, PTR_ERR(bad), -EINVAL);
	}
	KEXPECT_EQ(t, refcount_read(&mine->uts->count), uts_before);
	// A new mount namespace leaves the other kinds shared.
	nsproxy *mnt = create_new_namespaces(0x20000ul, current, current_user_ns(), nullptr);
	KEXPECT_FALSE(t, IS_ERR(mnt));
	if (!IS_ERR(mnt)) {
		KEXPECT_TRUE(t, mnt->mount != mine->mount);
		KEXPECT_TRUE(t, mnt->uts == mine->uts);
		put_nsproxy(mnt);
	}
	KEXPECT_EQ(t, refcount_read(&mine->count), before);
	// Unknown unshare bits are refused before anything is made.
	KEXPECT_EQ(t, ksys_unshare(0x1), -EINVAL);
	KEXPECT_EQ(t, ksys_unshare(0), 0);
	KEXPECT_TRUE(t, current->nsproxy == mine);
}

} // namespace

KTEST_SUITE(process_attrs,
	KTEST_CASE(nice_changes_priority_and_weight),
	KTEST_CASE(uts_copies_are_private),
	KTEST_CASE(bundles_share_until_a_namespace_changes));
