// In-kernel tests of the identity calls (values, permission rules and
// errors), the reboot call's checks and handler chains, and the calls not
// built in.
#include <omvek/ktest.h>
#include <omvek/cred.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/reboot.h>
#include <omvek/security.h>
#include <omvek/string.h>
#include <omvek/syscalls.h>
#include <omvek/sys_ni.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <asm/ptrace.h>
#include <asm/syscall.h>
#include <asm/user_space.h>

namespace {

// The caller's credentials come back as they were.
struct cred_fixture {
	const cred *saved = get_cred(current_cred());
	unsigned int flags = current->flags;
	~cred_fixture()
	{
		current->flags = flags;
		if (current_cred() != saved)
			commit_creds(const_cast<cred *>(saved));
		else
			put_cred(saved);
	}
};

// Becomes a user with these ids; capabilities follow as for setresuid.
void become(u32 r, u32 e, u32 s)
{
	cred *c = prepare_creds();
	if (!c)
		return;
	c->real_uid = r;
	c->effective_uid = c->fs_uid = e;
	c->saved_uid = s;
	if (r || e || s)
		c->permitted_caps = c->effective_caps = 0;
	// The user's own record, so that the process count moves with it.
	uid_record *u = alloc_uid(r);
	if (!u) {
		abort_creds(c);
		return;
	}
	free_uid(c->user_record);
	c->user_record = u;
	if (set_cred_ucounts(c)) {
		abort_creds(c);
		return;
	}
	(void)commit_creds(c);
}

long call(long (*fn)(entry_register_frame *), unsigned long a = 0, unsigned long b = 0, unsigned long c = 0)
{
	entry_register_frame r = {};
	r.bx = a;
	r.cx = b;
	r.dx = c;
	return fn(&r);
}

// The uid calls' rules: each row starts from ids (r, e, s), makes one
// call and expects its result and the ids after it.
void uid_calls_follow_the_rules(ktest *t)
{
	enum { SETUID, SETREUID, SETRESUID, SETFSUID };
	static const struct {
		u32 r, e, s;
		int call;
		u32 a, b, c;
		long result;
		u32 nr, ne, ns, nf;
	} cases[] = {
		{1000, 2000, 3000, SETREUID, 2000, ~0u, 0, 0, 2000, 2000, 2000, 2000},	// real may be the effective
		{1000, 2000, 3000, SETREUID, 3000, ~0u, 0, -EPERM, 1000, 2000, 3000, 2000},	// not the saved
		{1000, 2000, 3000, SETREUID, ~0u, 3000, 0, 0, 1000, 3000, 3000, 3000},	// effective may be the saved
		{1000, 2000, 3000, SETREUID, ~0u, 1000, 0, 0, 1000, 1000, 3000, 1000},	// e = old R: S unchanged
		{1000, 2000, 3000, SETUID, 3000, 0, 0, 0, 1000, 3000, 3000, 3000},
		{1000, 2000, 3000, SETUID, 0, 0, 0, -EPERM, 1000, 2000, 3000, 2000},	// no way back to root
		{1000, 2000, 3000, SETRESUID, ~0u, ~0u, ~0u, 0, 1000, 2000, 3000, 2000},
		{1000, 2000, 3000, SETRESUID, 3000, 1000, 2000, 0, 3000, 1000, 2000, 1000},
		{1000, 2000, 3000, SETRESUID, 4000, ~0u, ~0u, -EPERM, 1000, 2000, 3000, 2000},
		{0, 0, 0, SETRESUID, 5, 6, 7, 0, 5, 6, 7, 6},	// privileged
		{0, 0, 0, SETUID, 77, 0, 0, 0, 77, 77, 77, 77},
		{1000, 2000, 3000, SETFSUID, ~0u, 0, 0, 2000, 1000, 2000, 3000, 2000},	// reports, no change
		{1000, 2000, 3000, SETFSUID, 3000, 0, 0, 2000, 1000, 2000, 3000, 3000},
		{1000, 2000, 3000, SETFSUID, 9, 0, 0, 2000, 1000, 2000, 3000, 2000},
	};
	for (const auto &k : cases) {
		cred_fixture fx;
		become(k.r, k.e, k.s);
		long got = 0;
		switch (k.call) {
		case SETUID: got = __sys_setuid(k.a); break;
		case SETREUID: got = __sys_setreuid(k.a, k.b); break;
		case SETRESUID: got = __sys_setresuid(k.a, k.b, k.c); break;
		case SETFSUID: got = __sys_setfsuid(k.a); break;
		}
		const cred *c = current_cred();
		KEXPECT_EQ(t, got, k.result);
		KEXPECT_EQ(t, c->real_uid, k.nr);
		KEXPECT_EQ(t, c->effective_uid, k.ne);
		KEXPECT_EQ(t, c->saved_uid, k.ns);
		KEXPECT_EQ(t, c->fs_uid, k.nf);
	}
}

// Leaving root drops the capabilities with the ids; setresuid(-1, -1, -1)
// commits nothing; a new real uid takes its user's record and counters.
void leaving_root_drops_privilege(ktest *t)
{
	cred_fixture fx;
	const cred *before = current_cred();
	KEXPECT_EQ(t, __sys_setresuid(~0u, ~0u, ~0u), 0);
	KEXPECT_TRUE(t, current_cred() == before);
	KEXPECT_EQ(t, __sys_setresuid(1000, 1000, 1000), 0);
	const cred *c = current_cred();
	KEXPECT_EQ(t, c->permitted_caps, 0ull);
	KEXPECT_EQ(t, c->effective_caps, 0ull);
	KEXPECT_EQ(t, c->user_record->uid, 1000u);
	KEXPECT_EQ(t, c->counts->uid, 1000u);
	KEXPECT_EQ(t, get_rlimit_value(c->counts, UCOUNT_RLIMIT_NPROC), 1);
	KEXPECT_EQ(t, __sys_setuid(0), -EPERM);
	KEXPECT_EQ(t, __sys_setgid(5), -EPERM);	// gid 0 is still its own
	KEXPECT_EQ(t, __sys_setresgid(~0u, 5, ~0u), -EPERM);
	KEXPECT_FALSE(t, capable(CAP_SYS_ADMIN));
	// Unmapped ids are refused first.
	KEXPECT_EQ(t, __sys_setuid(~0u), -EINVAL);
	KEXPECT_EQ(t, call(__ia32_sys_setuid16, 0xffff), -EINVAL);
}

// The read side and the 16-bit forms, and the group calls.
void ids_groups_and_16_bit_forms(ktest *t)
{
	cred_fixture fx;
	user_space us;
	KASSERT_EQ(t, user_space_init(&us), 0);
	u8 *k = (u8 *)user_space_map(&us, 0x40000);
	if (!KEXPECT_TRUE(t, k)) {
		user_space_destroy(&us);
		return;
	}
	user_space_load(&us);
	const unsigned long u = 0x40000;

	KEXPECT_EQ(t, __sys_setresgid(10, 20, 30), 0);
	KEXPECT_EQ(t, call(__ia32_sys_getresgid, u, u + 4, u + 8), 0);
	KEXPECT_TRUE(t, ((u32 *)k)[0] == 10 && ((u32 *)k)[1] == 20 && ((u32 *)k)[2] == 30);
	KEXPECT_EQ(t, call(__ia32_sys_getresuid, u, u + 4, 0x20000), -EFAULT);
	KEXPECT_EQ(t, call(__ia32_sys_getegid), 20);
	KEXPECT_EQ(t, current_cred()->fs_gid, 20u);

	// Groups: sorted on the way in, the count for size 0, -EINVAL when
	// too small or too many.
	u32 *list = (u32 *)(k + 64);
	list[0] = 300;
	list[1] = 100;
	list[2] = 200;
	KEXPECT_EQ(t, call(__ia32_sys_setgroups, 3, u + 64), 0);
	KEXPECT_EQ(t, in_group_p(100), 1);
	KEXPECT_EQ(t, call(__ia32_sys_getgroups, 0, 0), 3);
	KEXPECT_EQ(t, call(__ia32_sys_getgroups, 2, u + 128), -EINVAL);
	KEXPECT_EQ(t, call(__ia32_sys_getgroups, 3, u + 128), 3);
	u32 *out = (u32 *)(k + 128);
	KEXPECT_TRUE(t, out[0] == 100 && out[1] == 200 && out[2] == 300);
	KEXPECT_EQ(t, call(__ia32_sys_setgroups, 65537, u + 64), -EINVAL);
	KEXPECT_EQ(t, call(__ia32_sys_setgroups, (unsigned long)-1, u + 64), -EINVAL);
	KEXPECT_EQ(t, call(__ia32_sys_setgroups, 2, 0x20000), -EFAULT);
	KEXPECT_EQ(t, call(__ia32_sys_setgroups, 0, 0), 0);
	KEXPECT_EQ(t, call(__ia32_sys_getgroups, 0, 0), 0);

	// 16-bit: wide ids read as the overflow id; 0xffff means -1.
	KEXPECT_EQ(t, __sys_setresuid(70000, 70000, 70000), 0);
	KEXPECT_EQ(t, call(__ia32_sys_getuid16), 65534);
	KEXPECT_EQ(t, call(__ia32_sys_getuid), 70000);
	KEXPECT_EQ(t, call(__ia32_sys_getresuid16, u + 256, u + 258, u + 260), 0);
	KEXPECT_EQ(t, *(u16 *)(k + 256), 65534);
	KEXPECT_EQ(t, call(__ia32_sys_setreuid16, 0xffff, 0xffff), 0);
	KEXPECT_EQ(t, call(__ia32_sys_setgroups16, 0, 0), -EPERM);	// no CAP_SETGID now
	user_space_destroy(&us);
}

// The reboot call's checks; restart handlers run highest priority first
// with the command; unique priorities.
int order[4], norder;
const char *seen_cmd;
int record_a(sys_off_data *d) { order[norder++] = 1; seen_cmd = d->cmd; return 0; }
int record_b(sys_off_data *d) { (void)d; order[norder++] = 2; return 0; }

void reboot_checks_and_handlers(ktest *t)
{
	cred_fixture fx;
	ktest_restore<int> cad(&C_A_D);
	entry_register_frame r = {};
	r.bx = LINUX_REBOOT_MAGIC1;
	r.cx = 0x12345678;
	r.dx = LINUX_REBOOT_CMD_CAD_OFF;
	KEXPECT_EQ(t, __ia32_sys_reboot(&r), -EINVAL);
	r.cx = LINUX_REBOOT_MAGIC2C;
	KEXPECT_EQ(t, __ia32_sys_reboot(&r), 0);
	KEXPECT_EQ(t, C_A_D, 0);
	r.dx = LINUX_REBOOT_CMD_CAD_ON;
	KEXPECT_EQ(t, __ia32_sys_reboot(&r), 0);
	KEXPECT_EQ(t, C_A_D, 1);
	r.dx = 0x11111111;
	KEXPECT_EQ(t, __ia32_sys_reboot(&r), -EINVAL);
	KEXPECT_TRUE(t, kernel_can_power_off());

	norder = 0;
	sys_off_handler *b = register_sys_off_handler(SYS_OFF_MODE_RESTART, SYS_OFF_PRIO_DEFAULT, record_b, nullptr);
	sys_off_handler *a = register_sys_off_handler(SYS_OFF_MODE_RESTART, SYS_OFF_PRIO_FIRMWARE, record_a, nullptr);
	sys_off_handler *dup = register_sys_off_handler(SYS_OFF_MODE_RESTART, SYS_OFF_PRIO_FIRMWARE, record_a, nullptr);
	KEXPECT_FALSE(t, IS_ERR(a));
	KEXPECT_FALSE(t, IS_ERR(b));
	KEXPECT_EQ(t, PTR_ERR(dup), -EBUSY);
	KEXPECT_EQ(t, PTR_ERR(register_sys_off_handler((sys_off_mode)9, 0, record_a, nullptr)), -EINVAL);
	do_kernel_restart("again");
	unregister_sys_off_handler(a);
	unregister_sys_off_handler(b);
	unregister_sys_off_handler(dup);
	KEXPECT_EQ(t, norder, 2);
	KEXPECT_EQ(t, order[0], 1);
	KEXPECT_EQ(t, order[1], 2);
	KEXPECT_STREQ(t, seen_cmd, "again");

	// Without the boot capability, even the right magic is refused.
	become(1000, 1000, 1000);
	r.dx = LINUX_REBOOT_CMD_CAD_OFF;
	KEXPECT_EQ(t, __ia32_sys_reboot(&r), -EPERM);
}

// Each call not built in answers -ENOSYS under its own name and through
// the table.
void calls_not_built_in(ktest *t)
{
	unsigned int last = 0;
	for (const ni_syscall_stub &s : sys_ni_syscall_stubs) {
		entry_register_frame r = {};
		r.bx = 1;
		KEXPECT_EQ(t, s.handler(&r), -ENOSYS);
		KEXPECT_EQ(t, ia32_sys_call(&r, s.nr), -ENOSYS);
		KEXPECT_TRUE(t, syscall_name(s.nr) == nullptr);
		KEXPECT_TRUE(t, s.nr > last);
		last = s.nr;
	}
	KEXPECT_EQ(t, sys_ni_syscall(), -ENOSYS);
}

} // namespace

KTEST_SUITE(sys,
	KTEST_CASE(uid_calls_follow_the_rules),
	KTEST_CASE(leaving_root_drops_privilege),
	KTEST_CASE(ids_groups_and_16_bit_forms),
	KTEST_CASE(reboot_checks_and_handlers),
	KTEST_CASE(calls_not_built_in));
