// Credentials and capabilities from user mode: capget in its three header
// versions and the version probe, capset's subset rules, the bounding set
// that only shrinks, secure bits and their locks, keep-caps, the ambient
// set, no_new_privs, an unprivileged process that cannot become root again,
// and the capabilities behind settimeofday, kill and chown.
#include "../lib/u.h"

namespace {

enum : int { CAP_CHOWN = 0, CAP_KILL = 5, CAP_SETPCAP = 8, CAP_SYS_TIME = 25 };
enum : u32 { V1 = 0x19980330, V2 = 0x20071026, V3 = 0x20080522 };
enum : int {
	PR_GET_KEEPCAPS = 7, PR_SET_KEEPCAPS = 8, PR_CAPBSET_READ = 23, PR_CAPBSET_DROP = 24,
	PR_GET_SECUREBITS = 27, PR_SET_SECUREBITS = 28, PR_SET_NO_NEW_PRIVS = 38, PR_GET_NO_NEW_PRIVS = 39,
	PR_CAP_AMBIENT = 47,
};
enum : int { AMBIENT_IS_SET = 1, AMBIENT_RAISE = 2, AMBIENT_LOWER = 3, AMBIENT_CLEAR_ALL = 4 };

struct cap_header {
	u32 version;
	int pid;
};
struct cap_data {
	u32 effective, permitted, inheritable;
};

struct caps {
	u64 effective, permitted, inheritable;
};

caps get_caps(long pid = 0)
{
	cap_header h = {V3, (int)pid};
	cap_data d[2] = {};
	caps c = {~0ull, ~0ull, ~0ull};
	if (sys_int80(NR_capget, (long)&h, (long)d) == 0)
		c = {d[0].effective | (u64)d[1].effective << 32, d[0].permitted | (u64)d[1].permitted << 32,
		     d[0].inheritable | (u64)d[1].inheritable << 32};
	return c;
}

long set_caps(u64 effective, u64 permitted, u64 inheritable)
{
	cap_header h = {V3, 0};
	cap_data d[2] = {{(u32)effective, (u32)permitted, (u32)inheritable},
			 {(u32)(effective >> 32), (u32)(permitted >> 32), (u32)(inheritable >> 32)}};
	return sys_int80(NR_capset, (long)&h, (long)d);
}

u64 bit(int c) { return 1ull << c; }
constexpr u64 FULL = (1ull << 41) - 1;

// Runs f in a child and returns its exit status (the child's failed checks).
int in_child(void (*f)())
{
	long pid = fork();
	if (pid == 0) {
		f();
		exit(failures);
	}
	int status = -1;
	if (waitpid(pid, &status, 0) != pid)
		return -1;
	return status;
}

void header_versions()
{
	caps c = get_caps();
	CHECK_EQ(c.permitted == FULL, 1);
	CHECK_EQ(c.effective == FULL, 1);
	// Version 1: one record of 32-bit sets; the second stays untouched.
	cap_header h = {V1, 0};
	cap_data d[2] = {{1, 1, 1}, {7, 7, 7}};
	CHECK_EQ(sys_int80(NR_capget, (long)&h, (long)d), 0);
	CHECK_EQ(d[0].permitted, 0xffffffffu);
	CHECK_EQ(d[1].permitted, 7);
	// Versions 2 and 3: two records, the high one with capabilities 32-40.
	const u32 versions[] = {V2, V3};
	for (u32 v : versions) {
		h = {v, 0};
		d[1] = {7, 7, 7};
		CHECK_EQ(sys_int80(NR_capget, (long)&h, (long)d), 0);
		CHECK_EQ(d[1].permitted, 0x1ff);
		CHECK_EQ(d[1].inheritable, 0);
	}
	// The probe: an unknown version with no data is answered with the
	// preferred version and success; with data it is an error.
	h = {0, 0};
	CHECK_EQ(sys_int80(NR_capget, (long)&h, 0), 0);
	CHECK_EQ(h.version, V3);
	h = {0x12345678, 0};
	CHECK_EQ(sys_int80(NR_capget, (long)&h, (long)d), -EINVAL);
	CHECK_EQ(h.version, V3);
	h = {V3, -1};
	CHECK_EQ(sys_int80(NR_capget, (long)&h, (long)d), -EINVAL);
	h = {V3, 999999};
	CHECK_EQ(sys_int80(NR_capget, (long)&h, (long)d), -ESRCH);
	// capset of another process is refused.
	h = {V3, (int)getppid()};
	CHECK_EQ(sys_int80(NR_capset, (long)&h, (long)d), -EPERM);
}

void capset_rules()
{
	// Effective must lie within permitted; permitted may only shrink.
	CHECK_EQ(set_caps(FULL, FULL & ~bit(CAP_KILL), 0), -EPERM);
	CHECK_EQ(set_caps(FULL & ~bit(CAP_KILL), FULL & ~bit(CAP_KILL), 0), 0);
	CHECK_EQ(set_caps(FULL, FULL, 0), -EPERM);
	caps c = get_caps();
	CHECK_EQ(c.permitted == (FULL & ~bit(CAP_KILL)), 1);
	// Inheritable within inheritable and bounding (CAP_SETPCAP held).
	CHECK_EQ(set_caps(0, c.permitted, bit(CAP_KILL)), 0);
	CHECK_EQ(get_caps().inheritable, bit(CAP_KILL));
}

void bounding_only_shrinks()
{
	CHECK_EQ(prctl(PR_CAPBSET_READ, CAP_SYS_TIME), 1);
	CHECK_EQ(prctl(PR_CAPBSET_READ, 41), -EINVAL);
	CHECK_EQ(prctl(PR_CAPBSET_DROP, CAP_SYS_TIME), 0);
	CHECK_EQ(prctl(PR_CAPBSET_READ, CAP_SYS_TIME), 0);
	// Nothing raises it again: an inheritable bit outside bounding and
	// inheritable is refused even with CAP_SETPCAP.
	CHECK_EQ(set_caps(FULL, FULL, bit(CAP_SYS_TIME)), -EPERM);
	// Dropping it from the bounding set leaves permitted alone.
	CHECK_EQ(get_caps().permitted == FULL, 1);
	CHECK_EQ(set_caps(FULL & ~bit(CAP_SETPCAP), FULL, 0), 0);
	CHECK_EQ(prctl(PR_CAPBSET_DROP, CAP_KILL), -EPERM);
	CHECK_EQ(prctl(PR_CAPBSET_READ, CAP_KILL), 1);
}

void secure_bits()
{
	CHECK_EQ(prctl(PR_GET_SECUREBITS), 0);
	CHECK_EQ(prctl(PR_SET_SECUREBITS, 0x100), -EPERM);
	// NOROOT with its lock.
	CHECK_EQ(prctl(PR_SET_SECUREBITS, 0x3), 0);
	CHECK_EQ(prctl(PR_GET_SECUREBITS), 3);
	CHECK_EQ(prctl(PR_SET_SECUREBITS, 0x2), -EPERM);
	CHECK_EQ(prctl(PR_SET_SECUREBITS, 0x3), 0);
	// Without CAP_SETPCAP in effective nothing changes.
	CHECK_EQ(set_caps(FULL & ~bit(CAP_SETPCAP), FULL, 0), 0);
	CHECK_EQ(prctl(PR_SET_SECUREBITS, 0x7), -EPERM);
}

void keep_caps()
{
	CHECK_EQ(prctl(PR_SET_KEEPCAPS, 2), -EINVAL);
	CHECK_EQ(prctl(PR_SET_KEEPCAPS, 1), 0);
	CHECK_EQ(prctl(PR_GET_KEEPCAPS), 1);
	CHECK_EQ(sys_int80(NR_setresuid32, 1000, 1000, 1000), 0);
	caps c = get_caps();
	// Permitted stays, effective goes with the root euid.
	CHECK_EQ(c.permitted == FULL, 1);
	CHECK_EQ(c.effective, 0);
	CHECK_EQ(set_caps(bit(CAP_KILL), FULL, 0), 0);
	CHECK_EQ(get_caps().effective, bit(CAP_KILL));
}

void ambient()
{
	// Raising needs the capability permitted and inheritable.
	CHECK_EQ(prctl(PR_CAP_AMBIENT, AMBIENT_RAISE, CAP_KILL), -EPERM);
	CHECK_EQ(set_caps(FULL, FULL, bit(CAP_KILL) | bit(CAP_CHOWN)), 0);
	CHECK_EQ(prctl(PR_CAP_AMBIENT, AMBIENT_RAISE, CAP_KILL), 0);
	CHECK_EQ(prctl(PR_CAP_AMBIENT, AMBIENT_RAISE, CAP_CHOWN), 0);
	CHECK_EQ(prctl(PR_CAP_AMBIENT, AMBIENT_IS_SET, CAP_KILL), 1);
	CHECK_EQ(prctl(PR_CAP_AMBIENT, AMBIENT_IS_SET, CAP_SYS_TIME), 0);
	CHECK_EQ(prctl(PR_CAP_AMBIENT, AMBIENT_LOWER, CAP_CHOWN), 0);
	CHECK_EQ(prctl(PR_CAP_AMBIENT, AMBIENT_IS_SET, CAP_CHOWN), 0);
	// Lowering permitted below the ambient set takes the bit out of it.
	CHECK_EQ(set_caps(0, FULL & ~bit(CAP_KILL), bit(CAP_KILL)), 0);
	CHECK_EQ(prctl(PR_CAP_AMBIENT, AMBIENT_IS_SET, CAP_KILL), 0);
	CHECK_EQ(prctl(PR_CAP_AMBIENT, AMBIENT_CLEAR_ALL, 1), -EINVAL);
	CHECK_EQ(prctl(PR_CAP_AMBIENT, AMBIENT_CLEAR_ALL), 0);
	CHECK_EQ(prctl(PR_CAP_AMBIENT, 9, CAP_KILL), -EINVAL);
	CHECK_EQ(prctl(PR_CAP_AMBIENT, AMBIENT_IS_SET, 64), -EINVAL);
}

void no_new_privs()
{
	CHECK_EQ(prctl(PR_GET_NO_NEW_PRIVS), 0);
	CHECK_EQ(prctl(PR_SET_NO_NEW_PRIVS, 0), -EINVAL);
	CHECK_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1, 1), -EINVAL);
	CHECK_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1), 0);
	CHECK_EQ(prctl(PR_GET_NO_NEW_PRIVS), 1);
	CHECK_EQ(prctl(PR_GET_NO_NEW_PRIVS, 1), -EINVAL);
	// A child inherits it.
	long pid = fork();
	if (pid == 0)
		exit(prctl(PR_GET_NO_NEW_PRIVS) == 1 ? 0 : 1);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
}

// Leaving root for good: every set empties and no call brings root back.
void cannot_regain_root()
{
	u32 none[1] = {0};
	CHECK_EQ(sys_int80(NR_setgroups32, 0, (long)none), 0);
	CHECK_EQ(sys_int80(NR_getgroups32, 0, 0), 0);
	CHECK_EQ(sys_int80(NR_setresgid32, 1000, 1000, 1000), 0);
	CHECK_EQ(sys_int80(NR_setresuid32, 1000, 1000, 1000), 0);
	u32 r = 7, e = 7, s = 7;
	CHECK_EQ(sys_int80(NR_getresuid32, (long)&r, (long)&e, (long)&s), 0);
	CHECK_EQ(r, 1000);
	CHECK_EQ(e, 1000);
	CHECK_EQ(s, 1000);
	caps c = get_caps();
	CHECK_EQ(c.permitted, 0);
	CHECK_EQ(c.effective, 0);
	CHECK_EQ(sys_int80(NR_setuid32, 0), -EPERM);
	CHECK_EQ(sys_int80(NR_setresuid32, -1, 0, -1), -EPERM);
	CHECK_EQ(sys_int80(NR_setresuid32, 0, 0, 0), -EPERM);
	CHECK_EQ(sys_int80(NR_setresgid32, 0, 0, 0), -EPERM);
	CHECK_EQ(sys_int80(NR_setgroups32, 1, (long)none), -EPERM);
	CHECK_EQ(set_caps(0, bit(CAP_KILL), 0), -EPERM);
	CHECK_EQ(sys_int80(NR_geteuid32), 1000);
	// Among its own ids it may still move.
	CHECK_EQ(sys_int80(NR_setresuid32, 1000, -1, 1000), 0);
}

void dropped_capabilities_refuse()
{
	// CAP_SYS_TIME out of effective: the clock may not be set.
	timespec_rec tv = {1, 0};
	CHECK_EQ(set_caps(FULL & ~bit(CAP_SYS_TIME), FULL, 0), 0);
	CHECK_EQ(sys_int80(NR_settimeofday, (long)&tv, 0), -EPERM);

	// CAP_CHOWN: giving a file away.
	long fd = sys_int80(NR_open, (long)"/cap_rules_file", 0x41, 0644);
	CHECK_EQ(fd >= 0, 1);
	sys_int80(NR_close, fd);
	CHECK_EQ(sys_int80(NR_chown32, (long)"/cap_rules_file", 1000, 1000), 0);
	CHECK_EQ(set_caps(FULL & ~bit(CAP_SYS_TIME) & ~bit(CAP_CHOWN), FULL, 0), 0);
	CHECK_EQ(sys_int80(NR_chown32, (long)"/cap_rules_file", 0, 0), -EPERM);
	CHECK_EQ(set_caps(FULL, FULL, 0), 0);
	CHECK_EQ(sys_int80(NR_chown32, (long)"/cap_rules_file", 0, 0), 0);
	sys_int80(10, (long)"/cap_rules_file");

	// CAP_KILL: signalling another user's process.
	long target = fork();
	if (target == 0) {
		sys_int80(NR_setresuid32, 3000, 3000, 3000);
		for (;;)
			sys_int80(NR_pause);
	}
	CHECK_EQ(prctl(PR_SET_KEEPCAPS, 1), 0);
	CHECK_EQ(sys_int80(NR_setresuid32, 2000, 2000, 2000), 0);
	// Root or 3000, the target is another user's: without CAP_KILL in
	// effective it may not be signalled.
	CHECK_EQ(kill(target, 0), -EPERM);
	CHECK_EQ(set_caps(bit(CAP_KILL), FULL, 0), 0);
	CHECK_EQ(kill(target, 0), 0);
	CHECK_EQ(kill(target, SIGKILL), 0);
	int status = -1;
	CHECK_EQ(waitpid(target, &status, 0), target);
	CHECK_EQ(status, SIGKILL);
}

} // namespace

int main(int, char **)
{
	CHECK_EQ(sys_int80(NR_geteuid32), 0);
	header_versions();
	// Each rule in a process of its own, so the changes stay there.
	CHECK_EQ(in_child(capset_rules), 0);
	CHECK_EQ(in_child(bounding_only_shrinks), 0);
	CHECK_EQ(in_child(secure_bits), 0);
	CHECK_EQ(in_child(keep_caps), 0);
	CHECK_EQ(in_child(ambient), 0);
	CHECK_EQ(in_child(no_new_privs), 0);
	CHECK_EQ(in_child(cannot_regain_root), 0);
	CHECK_EQ(in_child(dropped_capabilities_refuse), 0);
	return failures;
}
