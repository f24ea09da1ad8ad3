// PID namespaces: the first process of a new namespace is pid 1 there and
// has its own pid outside, signals from inside cannot kill it, killing it
// from outside ends every process of the namespace, and namespaces nest
// 32 levels deep.
#include "../lib/ipc.h"
#include "../lib/ns.h"

namespace {

constexpr ulong CLONE_NEWPID = 0x20000000;

int first_process(ulong)
{
	// Its parent is outside, so it has none here.
	return (int)getpid() + (getppid() == 0 ? 10 : 0);
}

int unshare_then_fork(ulong)
{
	long before = getpid();
	CHECK_EQ(u_unshare(CLONE_NEWPID), 0);
	// The caller itself stays where it was; only its children move.
	CHECK_EQ(getpid(), before);
	long c = fork();
	if (c == 0)
		exit(first_process(0));
	CHECK_EQ(c > 1, 1);
	CHECK_EQ(wait_for(c), exited_with(11));
	// A second unshare before the namespace is entered is refused.
	CHECK_EQ(u_unshare(CLONE_NEWPID), -EINVAL);
	return failures;
}

struct shared_state {
	volatile int started;
	volatile int counter;
	volatile int kill_from_inside;
};

[[noreturn]] void member(shared_state *s)
{
	// The namespace's first process ignores a kill from inside.
	s->kill_from_inside = (int)kill(1, SIGKILL);
	s->started = 1;
	for (;;) {
		s->counter = s->counter + 1;
		nanosleep_ms(2);
	}
}

[[noreturn]] void namespace_init(shared_state *s)
{
	long m = fork();
	if (m == 0)
		member(s);
	for (;;)
		nanosleep_ms(1000);
}

int kill_first_process(ulong)
{
	long seg = u_shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
	shared_state *s = (shared_state *)u_shmat(seg, nullptr, 0);
	u_shmctl(seg, IPC_RMID, nullptr);
	CHECK_EQ(u_unshare(CLONE_NEWPID), 0);
	long init = fork();
	if (init == 0)
		namespace_init(s);
	while (!s->started)
		nanosleep_ms(5);
	nanosleep_ms(20);
	CHECK_EQ(s->kill_from_inside, 0);
	CHECK_EQ(kill(init, SIGKILL), 0);
	CHECK_EQ(wait_for(init), killed_by(SIGKILL));
	// The member died with it: its counter stands still.
	int seen = s->counter;
	nanosleep_ms(50);
	CHECK_EQ(s->counter, seen);
	return failures;
}

int reboot_inside(ulong)
{
	CHECK_EQ(u_unshare(CLONE_NEWPID), 0);
	long init = fork();
	if (init == 0) {
		long m = fork();
		if (m == 0) {
			// Power off: ends this process and the namespace.
			sys(88, (long)0xfee1dead, 672274793, (long)0x4321fedc);
			exit(5);
		}
		for (;;)
			nanosleep_ms(1000);
	}
	// Reported as if killed by SIGINT.
	CHECK_EQ(wait_for(init), killed_by(SIGINT));
	return failures;
}

// Joins the namespace of process init (through a pidfd) for its children.
int join_and_fork(ulong init)
{
	long fd = sys(434, (long)init, 0);
	if (fd < 0)
		return 1;
	if (sys(346, fd, (long)CLONE_NEWPID))
		return 2;
	long c = fork();
	if (c == 0)
		exit((int)getpid());
	// The second process there.
	return wait_for(c) == exited_with(2) ? 0 : 3;
}

int join_through_pidfd(ulong)
{
	long seg = u_shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
	shared_state *s = (shared_state *)u_shmat(seg, nullptr, 0);
	u_shmctl(seg, IPC_RMID, nullptr);
	long x = fork();
	if (x == 0) {
		if (u_unshare(CLONE_NEWPID))
			exit(1);
		long init = fork();
		if (init == 0) {
			for (;;)
				nanosleep_ms(1000);
		}
		s->counter = (int)init;
		s->started = 1;
		while (s->kill_from_inside == 0)
			nanosleep_ms(5);
		kill(init, SIGKILL);
		exit(wait_for(init) == killed_by(SIGKILL) ? 0 : 2);
	}
	while (!s->started)
		nanosleep_ms(5);
	CHECK_EQ(in_child(join_and_fork, (ulong)s->counter), exited_with(0));
	s->kill_from_inside = 1;
	CHECK_EQ(wait_for(x), exited_with(0));
	return failures;
}

// From depth d (a process at level d), makes level d + 1 and goes on in a
// child there; level 33 is refused.
int chain(ulong depth)
{
	long r = u_unshare(CLONE_NEWPID);
	if (depth == 32)
		return r == -ENOSPC ? 0 : 1;
	if (r)
		return 2;
	long c = fork();
	if (c == 0)
		exit(chain(depth + 1));
	long st = wait_for(c);
	return (int)(st >> 8) | (int)(st & 0x7f);
}

} // namespace

int main(int, char **)
{
	CHECK_EQ(in_child(unshare_then_fork, 0), exited_with(0));
	CHECK_EQ(in_child(kill_first_process, 0), exited_with(0));
	CHECK_EQ(in_child(chain, 0), exited_with(0));
	CHECK_EQ(in_child(reboot_inside, 0), exited_with(0));
	CHECK_EQ(in_child(join_through_pidfd, 0), exited_with(0));
	return failures;
}
