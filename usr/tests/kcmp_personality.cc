// Comparing process resources (kcmp) and the personality word: the same
// resource answers 0, different ones a fixed order that swaps with the
// arguments, the errors of bad descriptors, types and pids; personality's
// query value changes nothing, and its bits change what the calls do.
#include "../lib/u.h"

namespace {

enum : long { NR_personality = 136, NR_kcmp = 349, EBADF_ = 9 };
enum : long { KCMP_FILE = 0, KCMP_VM = 1, KCMP_FILES = 2, KCMP_FS = 3, KCMP_SIGHAND = 4, KCMP_EPOLL_TFD = 7 };

long kcmp(long pid1, long pid2, long type, long idx1 = 0, long idx2 = 0)
{
	return sys_int80(NR_kcmp, pid1, pid2, type, idx1, idx2);
}
long personality(ulong v) { return sys_int80(NR_personality, (long)v); }

void personality_word()
{
	long old = personality(0xffffffff);
	CHECK_EQ(personality(0xffffffff), old);
	CHECK_EQ(personality(8), old);
	CHECK_EQ(personality(0xffffffff), 8);
	// A child inherits it.
	CHECK_EQ(in_child([](ulong) -> int { return (int)personality(0xffffffff); }, 0), exited_with(8));
	CHECK_EQ(personality((ulong)old), 8);
	CHECK_EQ(personality(0xffffffff), old);
}

// Each bit as the calls see it: the release uname reports, and whether
// select writes back the time left.
void personality_bits()
{
	enum : ulong { UNAME26 = 0x0020000, STICKY_TIMEOUTS = 0x4000000 };
	long old = personality(0xffffffff);

	utsname_rec u;
	CHECK_EQ(personality(UNAME26), old);
	CHECK_EQ(u_newuname(&u), 0);
	CHECK_EQ(u.release[0] == '2' && u.release[1] == '.' && u.release[2] == '6' && u.release[3] == '.', true);
	CHECK_EQ(personality((ulong)old), (long)UNAME26);
	CHECK_EQ(u_newuname(&u), 0);
	CHECK_EQ(u.release[0] == '2' && u.release[1] == '.' && u.release[2] == '6' && u.release[3] == '.', false);

	// Nothing to wait for: the whole time-out passes.
	const ulong cases[] = {0, STICKY_TIMEOUTS};
	for (ulong bits : cases) {
		personality(bits);
		timeval_rec tv = {0, 10000};
		CHECK_EQ(u_select(0, nullptr, nullptr, nullptr, &tv), 0);
		CHECK_EQ(tv.usec, bits ? 10000 : 0);
	}
	personality((ulong)old);
}

void comparisons()
{
	long me = getpid();
	long types[] = {KCMP_VM, KCMP_FILES, KCMP_FS, KCMP_SIGHAND};
	for (long t : types)
		CHECK_EQ(kcmp(me, me, t), 0);
	CHECK_EQ(kcmp(me, me, KCMP_FILE, 1, 1), 0);

	long child = fork();
	if (child == 0) {
		for (;;)
			sys_int80(NR_pause);
	}
	// A forked child has its own copies, each ordered against ours the
	// same way on every call, and the other way round when swapped.
	for (long t : types) {
		long a = kcmp(me, child, t), b = kcmp(child, me, t);
		CHECK_EQ(a == 1 || a == 2, 1);
		CHECK_EQ(a + b, 3);
		CHECK_EQ(kcmp(me, child, t), a);
	}
	// The files behind the inherited descriptors are the same ones.
	CHECK_EQ(kcmp(me, child, KCMP_FILE, 1, 1), 0);
	CHECK_EQ(kcmp(me, child, KCMP_FILE, 1, 900), -EBADF_);
	CHECK_EQ(kcmp(me, child, 8), -EINVAL);
	CHECK_EQ(kcmp(me, 999999, KCMP_VM), -ESRCH);
	CHECK_EQ(kcmp(me, child, KCMP_EPOLL_TFD, 1, 16), -EFAULT);
	kill(child, SIGKILL);
	CHECK_EQ(wait_for(child), killed_by(SIGKILL));
}

// Without privilege, another user's process cannot be compared.
void refusal()
{
	long parent = getpid();
	long st = in_child([](ulong target) -> int {
		if (u_setresuid(1000, 1000, 1000) != 0)
			return 1;
		return kcmp(getpid(), (long)target, KCMP_VM) == -EPERM ? 0 : 2;
	}, (ulong)parent);
	CHECK_EQ(st, exited_with(0));
}

} // namespace

int main(int, char **)
{
	personality_word();
	personality_bits();
	comparisons();
	refusal();
	return failures;
}
