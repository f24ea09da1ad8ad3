// Niceness: the three selectors, the permission and nice-limit rules of
// setpriority and nice, getpriority's 20 - nice form, and the result
// folding over several targets.
#include "../lib/u.h"

namespace {

enum : int { PRIO_PROCESS = 0, PRIO_PGRP = 1, PRIO_USER = 2 };

long nice_of(long pid) { return 20 - u_getpriority(PRIO_PROCESS, pid); }

void selectors_and_ranges()
{
	CHECK_EQ(u_getpriority(PRIO_PROCESS, 0), 20);
	CHECK_EQ(u_setpriority(PRIO_PROCESS, 0, 5), 0);
	CHECK_EQ(nice_of(0), 5);
	CHECK_EQ(nice_of(getpid()), 5);
	// Values outside -20..19 are clamped.
	CHECK_EQ(u_setpriority(PRIO_PROCESS, 0, 100), 0);
	CHECK_EQ(u_getpriority(PRIO_PROCESS, 0), 1);
	CHECK_EQ(u_setpriority(PRIO_PROCESS, 0, -100), 0);
	CHECK_EQ(u_getpriority(PRIO_PROCESS, 0), 40);
	CHECK_EQ(u_setpriority(PRIO_PROCESS, 0, 0), 0);
	// nice adds to the current value, clamped.
	CHECK_EQ(sys(NR_nice, 3), 0);
	CHECK_EQ(nice_of(0), 3);
	CHECK_EQ(sys(NR_nice, 100), 0);
	CHECK_EQ(nice_of(0), 19);
	CHECK_EQ(sys(NR_nice, -39), 0);
	CHECK_EQ(nice_of(0), -20);
	CHECK_EQ(u_setpriority(PRIO_PROCESS, 0, 0), 0);

	struct {
		int which;
		long who;
		long err;
	} bad[] = {{3, 0, -EINVAL}, {-1, 0, -EINVAL}, {PRIO_PROCESS, 0x7ffffff0, -ESRCH},
		   {PRIO_PGRP, 0x7ffffff0, -ESRCH}, {PRIO_USER, 54321, -ESRCH}};
	for (auto &b : bad) {
		CHECK_EQ(u_getpriority(b.which, b.who), b.err);
		CHECK_EQ(u_setpriority(b.which, b.who, 1), b.err);
	}
}

// A process group of three: setpriority on the group reaches every member,
// getpriority reports the highest 20 - nice among them.
void whole_group()
{
	long kids[2];
	for (long &k : kids) {
		k = fork();
		if (k == 0) {
			for (;;)
				sys_int80(NR_pause);
		}
	}
	CHECK_EQ(sys(NR_setpgid, kids[0], kids[0]), 0);
	CHECK_EQ(sys(NR_setpgid, kids[1], kids[0]), 0);
	CHECK_EQ(u_setpriority(PRIO_PGRP, kids[0], 100), 0);
	CHECK_EQ(nice_of(kids[0]), 19);
	CHECK_EQ(nice_of(kids[1]), 19);
	CHECK_EQ(u_getpriority(PRIO_PGRP, kids[0]), 1);
	CHECK_EQ(u_setpriority(PRIO_PROCESS, kids[1], 4), 0);
	CHECK_EQ(u_getpriority(PRIO_PGRP, kids[0]), 16);
	// The caller's own group is not touched.
	CHECK_EQ(nice_of(0), 0);
	for (long k : kids) {
		CHECK_EQ(kill(k, SIGKILL), 0);
		CHECK_EQ(wait_for(k), killed_by(SIGKILL));
	}
}

// Without CAP_SYS_NICE: raising the niceness is allowed on one's own
// processes, lowering it needs the nice limit, and other users' processes
// are out of reach.
int unprivileged(ulong other)
{
	rlimit_rec lim = {30, 30};	// 20 - nice <= 30: down to nice -10
	CHECK_EQ(u_setrlimit(RLIMIT_NICE, &lim), 0);
	CHECK_EQ(u_become(1000), 0);
	CHECK_EQ(u_setpriority(PRIO_PROCESS, 0, 10), 0);
	CHECK_EQ(u_setpriority(PRIO_PROCESS, 0, -10), 0);
	CHECK_EQ(nice_of(0), -10);
	CHECK_EQ(u_setpriority(PRIO_PROCESS, 0, -11), -EACCES);
	CHECK_EQ(nice_of(0), -10);
	CHECK_EQ(sys(NR_nice, -1), -EPERM);
	CHECK_EQ(sys(NR_nice, 5), 0);
	CHECK_EQ(nice_of(0), -5);
	// A process of another user: readable, not changeable.
	CHECK_EQ(u_getpriority(PRIO_PROCESS, (long)other), 20);
	CHECK_EQ(u_setpriority(PRIO_PROCESS, (long)other, 5), -EPERM);
	// The user selector: 0 means the caller's real uid.
	CHECK_EQ(u_setpriority(PRIO_USER, 0, 7), 0);
	CHECK_EQ(u_getpriority(PRIO_USER, 0), 13);
	CHECK_EQ(u_getpriority(PRIO_USER, 1000), 13);
	return failures;
}

void permissions()
{
	long other = fork();
	if (other == 0) {
		u_become(2000);
		for (;;)
			sys_int80(NR_pause);
	}
	CHECK_EQ(in_child(unprivileged, (ulong)other), exited_with(0));
	// Root may change any process; a failure on one target and success on
	// another leave the failure's error.
	CHECK_EQ(u_setpriority(PRIO_PROCESS, other, 3), 0);
	CHECK_EQ(nice_of(other), 3);
	CHECK_EQ(u_setpriority(PRIO_USER, 2000, 6), 0);
	CHECK_EQ(nice_of(other), 6);
	CHECK_EQ(kill(other, SIGKILL), 0);
	CHECK_EQ(wait_for(other), killed_by(SIGKILL));
}


} // namespace

int main(int, char **)
{
	selectors_and_ranges();
	whole_group();
	permissions();
	return failures;
}
