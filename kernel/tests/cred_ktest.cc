// In-kernel tests of credentials and capabilities: release after a grace
// period (or at once for an override-only record), what commit_creds
// moves, group lists, the capability rule across user namespaces, the
// capget/capset calls, and the per-user counters.
#include <omvek/ktest.h>
#include <omvek/cred.h>
#include <omvek/security.h>
#include <omvek/errno.h>
#include <omvek/string.h>
#include <omvek/rcupdate.h>
#include <omvek/syscalls.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/sched/signal.h>
#include <asm/ptrace.h>
#include <asm/user_space.h>

namespace {

// Puts the caller's credentials back as they were (process 1 runs the
// tests, so every case leaves it root again).
struct cred_fixture {
	const cred *saved = get_cred(current_cred());
	~cred_fixture()
	{
		if (current_cred() != saved)
			commit_creds(const_cast<cred *>(saved));
		else
			put_cred(saved);
	}
};

// A prepared copy of the caller's credentials for user uid (all four ids)
// with no capabilities, its own user record and counters.
cred *user_cred(kuid_t uid)
{
	cred *c = prepare_creds();
	if (!c)
		return nullptr;
	c->real_uid = c->effective_uid = c->saved_uid = c->fs_uid = uid;
	c->real_gid = c->effective_gid = c->saved_gid = c->fs_gid = uid;
	c->permitted_caps = c->effective_caps = 0;
	free_uid(c->user_record);
	c->user_record = alloc_uid(uid);
	if (!c->user_record || set_cred_ucounts(c)) {
		if (!c->user_record)
			c->user_record = get_uid(INIT_USER);
		abort_creds(c);
		return nullptr;
	}
	return c;
}

// A published record lives on for readers until a grace period has passed;
// one made free-now and only ever overridden goes at once.
void credentials_are_freed_after_a_grace_period(ktest *t)
{
	static const bool modes[] = {false, true};
	for (bool free_now : modes) {
		cred *c = user_cred(4242);
		KASSERT_TRUE(t, c);
		uid_record *u = get_uid(c->user_record);
		KEXPECT_EQ(t, refcount_read(&u->usage), 2u);
		if (free_now) {
			c->free_now = 1;
			const cred *old = override_creds(c);
			KEXPECT_TRUE(t, current_cred() == c);
			KEXPECT_TRUE(t, current->objective_cred == old);
			put_cred(c);
			revert_creds(old);
			KEXPECT_TRUE(t, current_cred() == old);
			KEXPECT_EQ(t, refcount_read(&u->usage), 1u);
		} else {
			put_cred(c);
			// The release waits for readers that may still hold it.
			KEXPECT_EQ(t, refcount_read(&u->usage), 2u);
			rcu_barrier();
			KEXPECT_EQ(t, refcount_read(&u->usage), 1u);
		}
		free_uid(u);
	}
}

// Committing a record of another user moves the process count to that
// user's counters and drops the parent-death signal with the effective
// uid; an identical record moves nothing.
void commit_moves_the_process_count_with_the_user(ktest *t)
{
	cred_fixture fx;
	ktest_restore<int> pdeath(&current->pdeath_signal, SIGUSR1);
	ucounts *root = current_ucounts();
	long before = get_rlimit_value(root, UCOUNT_RLIMIT_NPROC);

	cred *same = prepare_creds();
	KASSERT_TRUE(t, same);
	KEXPECT_EQ(t, commit_creds(same), 0);
	KEXPECT_EQ(t, get_rlimit_value(root, UCOUNT_RLIMIT_NPROC), before);
	KEXPECT_EQ(t, current->pdeath_signal, SIGUSR1);

	cred *c = user_cred(4243);
	KASSERT_TRUE(t, c);
	KEXPECT_EQ(t, commit_creds(c), 0);
	KEXPECT_TRUE(t, current->objective_cred == c && current->subjective_cred == c);
	KEXPECT_EQ(t, get_rlimit_value(c->counts, UCOUNT_RLIMIT_NPROC), 1);
	KEXPECT_EQ(t, get_rlimit_value(root, UCOUNT_RLIMIT_NPROC), before - 1);
	KEXPECT_EQ(t, current->pdeath_signal, 0);
	KEXPECT_EQ(t, atomic_read(&c->usage), 2);
}

// Supplementary groups: sorted, searched, and ordered by cred_fscmp.
void group_lists_search_and_order(ktest *t)
{
	cred_fixture fx;
	static const kgid_t gids[] = {70, 3, 0xfffffffe, 9};
	group_list *gl = groups_alloc(ARRAY_SIZE(gids));
	KASSERT_TRUE(t, gl);
	memcpy(gl->gid, gids, sizeof(gids));
	groups_sort(gl);
	KEXPECT_TRUE(t, gl->gid[0] == 3 && gl->gid[1] == 9 && gl->gid[2] == 70 && gl->gid[3] == 0xfffffffe);
	KEXPECT_EQ(t, set_current_groups(gl), 0);
	put_group_info(gl);

	cred *c = prepare_creds();
	KASSERT_TRUE(t, c);
	c->fs_gid = 500;
	c->effective_gid = 600;
	KEXPECT_EQ(t, commit_creds(c), 0);
	static const struct {
		kgid_t gid;
		int in_group, in_egroup;
	} cases[] = {
		{500, 1, 0}, {600, 0, 1}, {3, 1, 1}, {70, 1, 1}, {0xfffffffe, 1, 1}, {4, 0, 0}, {0xffffffff, 0, 0},
	};
	for (const auto &k : cases) {
		KEXPECT_EQ(t, in_group_p(k.gid), k.in_group);
		KEXPECT_EQ(t, in_egroup_p(k.gid), k.in_egroup);
	}

	// fs ids first, then the lists: none before empty before longer.
	cred a = *current_cred(), b = *current_cred();
	KEXPECT_EQ(t, cred_fscmp(&a, &b), 0);
	a.groups = nullptr;
	b.groups = &init_groups;
	KEXPECT_EQ(t, cred_fscmp(&a, &b), -1);
	KEXPECT_EQ(t, cred_fscmp(&b, &a), 1);
	a.groups = current_cred()->groups;
	KEXPECT_EQ(t, cred_fscmp(&a, &b), 1);
	a.fs_uid = 1;
	KEXPECT_EQ(t, cred_fscmp(&a, &b), 1);
	a.fs_uid = 0;
	a.fs_gid = 0;
	KEXPECT_EQ(t, cred_fscmp(&a, &b), -1);
}

// The capability rule: the effective set decides in the record's own
// namespace; the owner of a child namespace holds everything in it; an
// outsider holds nothing in a namespace it is not above.
void capabilities_follow_the_namespace_tree(ktest *t)
{
	cred *owner = user_cred(1000);
	KASSERT_TRUE(t, owner);
	cred *inside = user_cred(1000);	// the same user, about to move into a child
	if (!KEXPECT_TRUE(t, inside)) {
		abort_creds(owner);
		return;
	}
	KASSERT_EQ(t, create_user_ns(inside), 0);
	user_namespace *child = inside->user_namespace;
	KEXPECT_EQ(t, child->level, 1);
	KEXPECT_EQ(t, child->owner, 1000u);
	KEXPECT_EQ(t, user_ns_add_extent(child, false, 0, 1000, 1), 0);
	KEXPECT_EQ(t, user_ns_add_extent(child, false, 5, 0xfffffff0u, 100), -EINVAL);
	KEXPECT_EQ(t, make_kuid(child, 0), 1000u);
	KEXPECT_EQ(t, from_kuid(child, 1000), 0u);
	KEXPECT_EQ(t, from_kuid(child, 7), 0xffffffffu);
	KEXPECT_EQ(t, from_kuid_munged(child, 7), 65534u);

	cred stranger = *owner;
	stranger.effective_uid = 1001;
	cred rootc = *current_cred();
	static const struct {
		int who;	// 0 owner, 1 stranger, 2 inside, 3 root
		bool in_child;
		int cap;
		int result;
	} cases[] = {
		{0, false, CAP_KILL, -EPERM},		// no capabilities at home
		{0, true, CAP_SYS_ADMIN, 0},		// owns the child
		{1, true, CAP_SYS_ADMIN, -EPERM},	// not the owner
		{2, true, CAP_SETUID, 0},		// full set inside
		{2, false, CAP_SETUID, -EPERM},		// nothing in the parent
		{3, true, CAP_SYS_ADMIN, 0},		// root of the parent
		{3, false, CAP_LAST_CAP, 0},
	};
	const cred *who[] = {owner, &stranger, inside, &rootc};
	for (const auto &k : cases)
		KEXPECT_EQ(t, cap_capable(who[k.who], k.in_child ? child : &init_user_ns, k.cap, CAP_OPT_NONE),
			   k.result);
	abort_creds(inside);
	abort_creds(owner);
}

// A successful check marks the task as having used privilege; a failed
// one does not.
void checks_mark_the_use_of_privilege(ktest *t)
{
	cred_fixture fx;
	ktest_restore<unsigned int> flags(&current->flags);
	current->flags &= ~PF_SUPERPRIV;
	KEXPECT_TRUE(t, capable(CAP_SYS_ADMIN));
	KEXPECT_TRUE(t, current->flags & PF_SUPERPRIV);
	current->flags &= ~PF_SUPERPRIV;
	cred *c = user_cred(1000);
	KASSERT_TRUE(t, c);
	KEXPECT_EQ(t, commit_creds(c), 0);
	KEXPECT_FALSE(t, capable(CAP_SYS_ADMIN));
	KEXPECT_FALSE(t, current->flags & PF_SUPERPRIV);
	KEXPECT_TRUE(t, has_capability(&init_task, CAP_SYS_ADMIN));
	KEXPECT_FALSE(t, has_capability(current, CAP_SYS_ADMIN));
	KEXPECT_TRUE(t, ptracer_capable(current, &init_user_ns));
}

// A page of user memory at a fixed address for the system-call cases.
struct user_page {
	static constexpr unsigned long addr = 0x40000;
	user_space us;
	u8 *k = nullptr;
	bool ok = false;
	user_page()
	{
		if (user_space_init(&us))
			return;
		k = (u8 *)user_space_map(&us, addr);
		if (!k)
			return;
		user_space_load(&us);
		ok = true;
	}
	~user_page() { user_space_destroy(&us); }
	template <typename T> T *at(unsigned long off) { return (T *)(k + off); }
};

long call2(long (*fn)(entry_register_frame *), unsigned long a, unsigned long b)
{
	entry_register_frame r = {};
	r.bx = a;
	r.cx = b;
	return fn(&r);
}

// capget in the three header versions, the version probe and bad pids;
// capset drops a capability, which a later check then misses; version 1
// clears the upper capabilities.
void capget_and_capset_in_every_version(ktest *t)
{
	cred_fixture fx;
	user_page up;
	KASSERT_TRUE(t, up.ok);
	auto *hdr = up.at<user_cap_header>(0);
	auto *data = up.at<user_cap_data>(16);
	const unsigned long uh = user_page::addr, ud = user_page::addr + 16;

	static const struct {
		u32 version;
		int pid;
		bool with_data;
		long result;
		u32 version_after;
		u32 high_permitted;	// record 1, 0xdead: untouched
	} cases[] = {
		{_LINUX_CAPABILITY_VERSION_3, 0, true, 0, _LINUX_CAPABILITY_VERSION_3, 0x1ff},
		{_LINUX_CAPABILITY_VERSION_2, 0, true, 0, _LINUX_CAPABILITY_VERSION_2, 0x1ff},
		{_LINUX_CAPABILITY_VERSION_1, 0, true, 0, _LINUX_CAPABILITY_VERSION_1, 0xdead},
		{0x12345678, 0, false, 0, _LINUX_CAPABILITY_VERSION_3, 0xdead},
		{0x12345678, 0, true, -EINVAL, _LINUX_CAPABILITY_VERSION_3, 0xdead},
		{_LINUX_CAPABILITY_VERSION_3, -1, true, -EINVAL, _LINUX_CAPABILITY_VERSION_3, 0xdead},
		{_LINUX_CAPABILITY_VERSION_3, 0x7ffffff0, true, -ESRCH, _LINUX_CAPABILITY_VERSION_3, 0xdead},
		{_LINUX_CAPABILITY_VERSION_3, 1, true, 0, _LINUX_CAPABILITY_VERSION_3, 0x1ff},
	};
	for (const auto &k : cases) {
		hdr->version = k.version;
		hdr->pid = k.pid;
		memset(data, 0, 2 * sizeof(*data));
		data[1].permitted = 0xdead;
		KEXPECT_EQ(t, call2(__ia32_sys_capget, uh, k.with_data ? ud : 0), k.result);
		KEXPECT_EQ(t, hdr->version, k.version_after);
		if (k.with_data && !k.result)
			KEXPECT_EQ(t, data[0].permitted, 0xffffffffu);
		KEXPECT_EQ(t, data[1].permitted, k.high_permitted);
	}
	hdr->version = _LINUX_CAPABILITY_VERSION_3;
	hdr->pid = 0;
	KEXPECT_EQ(t, call2(__ia32_sys_capget, uh, 0x20000), -EFAULT);

	// Drop CAP_SYS_TIME from all three sets; settime is refused after.
	const u32 low = 0xffffffffu & ~(1u << CAP_SYS_TIME);
	data[0] = {low, low, 0};
	data[1] = {0x1ff, 0x1ff, 0};
	KEXPECT_EQ(t, cap_settime(nullptr, nullptr), 0);
	KEXPECT_EQ(t, call2(__ia32_sys_capset, uh, ud), 0);
	KEXPECT_FALSE(t, cap_raised(current_cred()->permitted_caps, CAP_SYS_TIME));
	KEXPECT_EQ(t, cap_settime(nullptr, nullptr), -EPERM);
	// Raising it again is refused: permitted only shrinks.
	data[0] = {0xffffffffu, 0xffffffffu, 0};
	KEXPECT_EQ(t, call2(__ia32_sys_capset, uh, ud), -EPERM);
	// Another pid may not be changed.
	hdr->pid = 1000000;
	KEXPECT_EQ(t, call2(__ia32_sys_capset, uh, ud), -EPERM);
	// Version 1 sets capabilities 0-31 only: 32-40 are cleared.
	hdr->version = _LINUX_CAPABILITY_VERSION_1;
	hdr->pid = 0;
	data[0] = {low, low, 0};
	KEXPECT_EQ(t, call2(__ia32_sys_capset, uh, ud), 0);
	KEXPECT_EQ(t, current_cred()->permitted_caps, (u64)low);
}

// Per-user records: one per uid; counters along the namespace chain.
void per_user_counters(ktest *t)
{
	uid_record *a = alloc_uid(5150), *b = alloc_uid(5150);
	KASSERT_TRUE(t, a && b);
	KEXPECT_TRUE(t, a == b);
	KEXPECT_EQ(t, refcount_read(&a->usage), 2u);
	KEXPECT_TRUE(t, find_user(5151) == nullptr);
	uid_record *f = find_user(5150);
	KEXPECT_TRUE(t, f == a);
	free_uid(f);
	free_uid(b);
	free_uid(a);
	KEXPECT_TRUE(t, find_user(5150) == nullptr);

	// A namespace maximum of 0 refuses at every level, changing nothing.
	ucounts *uc = alloc_ucounts(&init_user_ns, 5152);
	KASSERT_TRUE(t, uc);
	{
		ktest_restore<long> zero_max(&init_user_ns.ucount_max[UCOUNT_INOTIFY_WATCHES], 0);
		KEXPECT_TRUE(t, inc_ucount(&init_user_ns, 5152, UCOUNT_INOTIFY_WATCHES) == nullptr);
		KEXPECT_EQ(t, atomic_read(&uc->ucount[UCOUNT_INOTIFY_WATCHES]), 0);
	}
	ucounts *w = inc_ucount(&init_user_ns, 5152, UCOUNT_INOTIFY_WATCHES);
	KEXPECT_TRUE(t, w == uc);
	KEXPECT_EQ(t, atomic_read(&uc->ucount[UCOUNT_INOTIFY_WATCHES]), 1);
	if (w)
		dec_ucount(w, UCOUNT_INOTIFY_WATCHES);
	KEXPECT_EQ(t, atomic_read(&uc->ucount[UCOUNT_INOTIFY_WATCHES]), 0);

	// Resource counts: 0x7fffffff when a level is over; the counts stay
	// until the decrement; an infinite limit is decided above.
	KEXPECT_EQ(t, inc_rlimit_ucounts(uc, UCOUNT_RLIMIT_MSGQUEUE, 3), 3);
	KEXPECT_EQ(t, inc_rlimit_ucounts(uc, UCOUNT_RLIMIT_MSGQUEUE, -4), 0x7fffffff);
	KEXPECT_EQ(t, get_rlimit_value(uc, UCOUNT_RLIMIT_MSGQUEUE), -1);
	KEXPECT_TRUE(t, is_rlimit_overlimit(uc, UCOUNT_RLIMIT_MSGQUEUE, ~0ul));
	KEXPECT_TRUE(t, dec_rlimit_ucounts(uc, UCOUNT_RLIMIT_MSGQUEUE, -1));
	KEXPECT_EQ(t, get_rlimit_value(uc, UCOUNT_RLIMIT_MSGQUEUE), 0);
	KEXPECT_EQ(t, inc_rlimit_get_ucounts(uc, UCOUNT_RLIMIT_SIGPENDING, false), 1);
	KEXPECT_EQ(t, atomic_read(&uc->count), 2);	// the first count holds the record
	KEXPECT_FALSE(t, is_rlimit_overlimit(uc, UCOUNT_RLIMIT_SIGPENDING, 1));
	KEXPECT_TRUE(t, is_rlimit_overlimit(uc, UCOUNT_RLIMIT_SIGPENDING, 0));
	dec_rlimit_put_ucounts(uc, UCOUNT_RLIMIT_SIGPENDING);
	KEXPECT_EQ(t, atomic_read(&uc->count), 1);
	put_ucounts(uc);
}

} // namespace

KTEST_SUITE(cred,
	KTEST_CASE(credentials_are_freed_after_a_grace_period),
	KTEST_CASE(commit_moves_the_process_count_with_the_user),
	KTEST_CASE(group_lists_search_and_order),
	KTEST_CASE(capabilities_follow_the_namespace_tree),
	KTEST_CASE(checks_mark_the_use_of_privilege),
	KTEST_CASE(capget_and_capset_in_every_version),
	KTEST_CASE(per_user_counters));
