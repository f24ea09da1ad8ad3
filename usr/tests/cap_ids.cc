// The identity calls' rules: which ids an unprivileged process may take
// with setreuid, when the saved uid follows, the no-op setresuid, setfsuid
// as a query, setgroups' bounds and the 16-bit calls' overflow ids.
#include "../lib/u.h"

namespace {

enum : long { NR_setuid16 = 23, NR_getuid16 = 24, NR_setreuid32 = 203, NR_setfsuid32 = 215 };

struct ids {
	u32 r, e, s;
};

ids get_ids()
{
	ids v = {7, 7, 7};
	sys_int80(NR_getresuid32, (long)&v.r, (long)&v.e, (long)&v.s);
	return v;
}

// Runs f in a child as uid 1000, euid 2000, suid 3000; its exit status.
int as_three_ids(void (*f)())
{
	long pid = fork();
	if (pid == 0) {
		if (sys_int80(NR_setresuid32, 1000, 2000, 3000) != 0)
			exit(100);
		f();
		exit(failures);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	return status;
}

void real_may_take_effective()
{
	CHECK_EQ(sys_int80(NR_setreuid32, 2000, -1), 0);
	ids v = get_ids();
	CHECK_EQ(v.r, 2000);
	// A new real uid makes the saved uid the effective one.
	CHECK_EQ(v.s, 2000);
}

void real_may_not_take_saved()
{
	CHECK_EQ(sys_int80(NR_setreuid32, 3000, -1), -EPERM);
	ids v = get_ids();
	CHECK_EQ(v.r, 1000);
}

void effective_back_to_real_keeps_saved()
{
	CHECK_EQ(sys_int80(NR_setreuid32, -1, 1000), 0);
	ids v = get_ids();
	CHECK_EQ(v.e, 1000);
	CHECK_EQ(v.s, 3000);
}

void effective_to_saved_moves_saved()
{
	CHECK_EQ(sys_int80(NR_setreuid32, -1, 3000), 0);
	ids v = get_ids();
	CHECK_EQ(v.e, 3000);
	CHECK_EQ(v.s, 3000);
	// Nothing else is allowed.
	CHECK_EQ(sys_int80(NR_setreuid32, -1, 4000), -EPERM);
}

void queries_and_no_ops()
{
	CHECK_EQ(sys_int80(NR_setresuid32, -1, -1, -1), 0);
	ids v = get_ids();
	CHECK_EQ(v.r, 1000);
	CHECK_EQ(v.e, 2000);
	CHECK_EQ(v.s, 3000);
	// setfsuid(-1) reports the file-system uid (the effective one) and
	// changes nothing.
	CHECK_EQ(sys_int80(NR_setfsuid32, -1), 2000);
	CHECK_EQ(sys_int80(NR_setfsuid32, -1), 2000);
}

void sixteen_bit_ids()
{
	CHECK_EQ(sys_int80(NR_setuid16, 0xffff), -EINVAL);
	CHECK_EQ(sys_int80(NR_setresuid32, 70000, 70000, 70000), 0);
	CHECK_EQ(sys_int80(NR_getuid16), 65534);
	CHECK_EQ(sys_int80(NR_getuid32), 70000);
}

} // namespace

int main(int, char **)
{
	CHECK_EQ(as_three_ids(real_may_take_effective), 0);
	CHECK_EQ(as_three_ids(real_may_not_take_saved), 0);
	CHECK_EQ(as_three_ids(effective_back_to_real_keeps_saved), 0);
	CHECK_EQ(as_three_ids(effective_to_saved_moves_saved), 0);
	CHECK_EQ(as_three_ids(queries_and_no_ops), 0);
	// setgroups: too many entries, and the empty list for root.
	static u32 groups[65537];
	CHECK_EQ(sys_int80(NR_setgroups32, 65537, (long)groups), -EINVAL);
	CHECK_EQ(sys_int80(NR_setgroups32, 0, 0), 0);
	CHECK_EQ(sys_int80(NR_getgroups32, 0, 0), 0);
	groups[0] = 5;
	groups[1] = 3;
	CHECK_EQ(sys_int80(NR_setgroups32, 2, (long)groups), 0);
	u32 back[4] = {};
	CHECK_EQ(sys_int80(NR_getgroups32, 4, (long)back), 2);
	CHECK_EQ(back[0] + back[1], 8);
	CHECK_EQ(sys_int80(NR_getgroups32, 1, (long)back), -EINVAL);
	long pid = fork();
	if (pid == 0) {
		sixteen_bit_ids();
		exit(failures);
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	return failures;
}
