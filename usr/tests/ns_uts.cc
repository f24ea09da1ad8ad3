// UTS namespaces and the unshare and setns calls: a host name set inside a
// new namespace stays there, clone and unshare make one, setns joins one
// through a pidfd, and the flag and permission rules of both calls (joining
// through a pidfd needs the right to inspect the target).
#include "../lib/u.h"
#include "../lib/ns.h"

namespace {

constexpr ulong CLONE_VM = 0x100, CLONE_FS = 0x200, CLONE_FILES = 0x400, CLONE_SIGHAND = 0x800,
		CLONE_THREAD = 0x10000, CLONE_SYSVSEM = 0x40000, CLONE_NEWUTS = 0x4000000,
		CLONE_NEWIPC = 0x8000000, CLONE_NEWTIME = 0x80;

constexpr int CAP_SYS_PTRACE = 19;

// Takes one capability out of the effective set, keeping it permitted.
long drop_effective_cap(int cap)
{
	struct {
		u32 version;
		int pid;
	} h = {0x20080522, 0};
	struct {
		u32 effective, permitted, inheritable;
	} d[2] = {};
	if (long err = sys_int80(NR_capget, (long)&h, (long)d))
		return err;
	d[cap / 32].effective &= ~(1u << (cap % 32));
	return sys_int80(NR_capset, (long)&h, (long)d);
}

bool hostname_is(const char *want)
{
	utsname_rec u;
	return u_newuname(&u) == 0 && u_streq(u.nodename, want);
}

// Runs in the new namespace: sets its own names and reports them.
int inner_names(ulong)
{
	utsname_rec before;
	CHECK_EQ(u_newuname(&before), 0);
	CHECK_EQ(u_unshare(CLONE_NEWUTS), 0);
	// The new namespace starts as a copy.
	CHECK_EQ(hostname_is(before.nodename), 1);
	CHECK_EQ(u_sethostname("inner", 5), 0);
	CHECK_EQ(sys(NR_setdomainname, (long)"inner.dom", 9), 0);
	CHECK_EQ(hostname_is("inner"), 1);
	// A second unshare copies the current names into yet another one.
	CHECK_EQ(u_unshare(CLONE_NEWUTS), 0);
	CHECK_EQ(hostname_is("inner"), 1);
	CHECK_EQ(u_sethostname("deeper", 6), 0);
	CHECK_EQ(hostname_is("deeper"), 1);
	return failures;
}

void unshare_does_not_leak()
{
	utsname_rec outside;
	CHECK_EQ(u_newuname(&outside), 0);
	CHECK_EQ(in_child(inner_names, 0), exited_with(0));
	utsname_rec now;
	CHECK_EQ(u_newuname(&now), 0);
	CHECK_EQ(u_streq(now.nodename, outside.nodename), 1);
	CHECK_EQ(u_streq(now.domainname, outside.domainname), 1);

	// clone with the flag: the child's change stays in the child.
	long child = u_clone_process(CLONE_NEWUTS);
	if (child == 0)
		exit(u_sethostname("cloned", 6) == 0 && hostname_is("cloned") ? 0 : 1);
	CHECK_EQ(child > 0, 1);
	CHECK_EQ(wait_for(child), exited_with(0));
	CHECK_EQ(u_streq(now.nodename, outside.nodename), 1);
	CHECK_EQ(hostname_is(outside.nodename), 1);
}

void flag_rules()
{
	// Unknown bits, a new ipc namespace with a shared undo list, and no
	// time namespaces in this build.
	CHECK_EQ(u_unshare(0x1), -EINVAL);
	CHECK_EQ(u_unshare(0x80000000ul), -EINVAL);
	CHECK_EQ(u_unshare(CLONE_NEWTIME), -EINVAL);
	CHECK_EQ(u_clone_process(CLONE_NEWIPC | CLONE_SYSVSEM), -EINVAL);
	// Nothing to unshare: the file table and context are already private.
	CHECK_EQ(u_unshare(0), 0);
	CHECK_EQ(u_unshare(CLONE_FILES), 0);
	CHECK_EQ(u_unshare(CLONE_FS), 0);
	// A single-threaded process owns its address space: nothing changes.
	CHECK_EQ(u_unshare(CLONE_VM), 0);

	// Without privilege a new namespace is refused, by clone and unshare.
	long child = fork();
	if (child == 0) {
		u_become(1000);
		bool ok = u_unshare(CLONE_NEWUTS) == -EPERM && u_clone_process(CLONE_NEWUTS) == -EPERM;
		exit(ok ? 0 : 1);
	}
	CHECK_EQ(wait_for(child), exited_with(0));
}

char thread_stack[8192] __attribute__((aligned(16)));
volatile int thread_state;

int thread_body(void *)
{
	while (thread_state == 0)
		sys_int80(NR_sched_yield_);
	thread_state = 2;
	return 0;
}

void threads_cannot_unshare_vm()
{
	long tid = u_clone_thread(CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD,
				  thread_stack + sizeof(thread_stack), thread_body, nullptr);
	CHECK_EQ(tid > 0, 1);
	// Another thread exists: the address space, signal actions and
	// thread group cannot be unshared.
	CHECK_EQ(u_unshare(CLONE_VM), -EINVAL);
	CHECK_EQ(u_unshare(CLONE_SIGHAND), -EINVAL);
	CHECK_EQ(u_unshare(CLONE_THREAD), -EINVAL);
	thread_state = 1;
	while (thread_state != 2)
		sys_int80(NR_sched_yield_);
	nanosleep_ms(20);
}

// A child sharing our file table opens a descriptor: we see it, unless
// the child unshared the table first.
void file_table_split()
{
	for (int split = 0; split < 2; split++) {
		long child = u_clone_process(CLONE_FILES);
		if (child == 0) {
			if (split && u_unshare(CLONE_FILES) != 0)
				exit(0);
			exit((int)u_open("/", O_RDONLY | O_DIRECTORY));
		}
		long status = wait_for(child);
		long fd = status >> 8;
		CHECK_EQ(fd > 2, 1);
		CHECK_EQ(u_close(fd), split ? -EBADF : 0);
	}
}

void setns_through_pidfd()
{
	// A child in its own namespace named "joined" waits to be joined.
	long child = u_clone_process(CLONE_NEWUTS);
	if (child == 0) {
		u_sethostname("joined", 6);
		for (;;)
			sys_int80(NR_pause);
	}
	CHECK_EQ(child > 0, 1);
	nanosleep_ms(50);
	long pidfd = sys(NR_pidfd_open, child, 0);
	CHECK_EQ(pidfd >= 0, 1);

	// Flag rules: none, time (not built here), anything outside the kinds.
	CHECK_EQ(sys(NR_setns, pidfd, 0), -EINVAL);
	CHECK_EQ(sys(NR_setns, pidfd, CLONE_NEWTIME), -EINVAL);
	CHECK_EQ(sys(NR_setns, pidfd, CLONE_NEWUTS | 0x1), -EINVAL);
	CHECK_EQ(sys(NR_setns, 999, CLONE_NEWUTS), -EBADF);
	long dir = u_open("/", O_RDONLY | O_DIRECTORY);
	CHECK_EQ(sys(NR_setns, dir, CLONE_NEWUTS), -EINVAL);
	u_close(dir);

	// Another user may not join.
	long probe = fork();
	if (probe == 0) {
		u_become(1000);
		exit(sys(NR_setns, pidfd, CLONE_NEWUTS) == -EPERM ? 0 : 1);
	}
	CHECK_EQ(wait_for(probe), exited_with(0));

	// Joining takes the right to inspect the target: the same ids, or
	// CAP_SYS_PTRACE; CAP_SYS_ADMIN alone does not do.
	static const struct {
		bool other_gid;
		long ret;
	} inspect_cases[] = {{false, 0}, {true, -EPERM}};
	for (const auto &c : inspect_cases) {
		probe = fork();
		if (probe == 0) {
			if (c.other_gid && sys(NR_setresgid, 1000, 1000, 1000) != 0)
				exit(2);
			if (drop_effective_cap(CAP_SYS_PTRACE) != 0)
				exit(3);
			exit(sys(NR_setns, pidfd, CLONE_NEWUTS) == c.ret ? 0 : 1);
		}
		CHECK_EQ(wait_for(probe), exited_with(0));
	}

	// A child of ours joins and sees the name; we stay where we are.
	probe = fork();
	if (probe == 0) {
		if (sys(NR_setns, pidfd, CLONE_NEWUTS) != 0 || !hostname_is("joined"))
			exit(1);
		// The joined namespace is shared: a change shows to its owner.
		u_sethostname("rejoined", 8);
		exit(0);
	}
	CHECK_EQ(wait_for(probe), exited_with(0));
	CHECK_EQ(hostname_is("joined") || hostname_is("rejoined"), 0);

	CHECK_EQ(kill(child, SIGKILL), 0);
	CHECK_EQ(wait_for(child), killed_by(SIGKILL));
	// The process is gone: nothing left to join.
	CHECK_EQ(sys(NR_setns, pidfd, CLONE_NEWUTS), -ESRCH);
	u_close(pidfd);
}

} // namespace

// The names under /proc/sys/kernel are those of the reader's namespace,
// and writing the host name there changes only the writer's.
int sysctl_names_inner(ulong)
{
	CHECK_EQ(u_unshare(CLONE_NEWUTS), 0);
	CHECK_EQ(ns_write(NS_PROC "/sys/kernel/hostname", "sysctl-host"), 11);
	CHECK_EQ(hostname_is("sysctl-host"), 1);
	CHECK_EQ(ns_file_is(NS_PROC "/sys/kernel/hostname", "sysctl-host\n"), 1);
	CHECK_EQ(ns_write(NS_PROC "/sys/kernel/ostype", "x"), -EACCES);
	return failures;
}

void sysctl_names()
{
	ns_mount_proc();
	CHECK_EQ(ns_file_is(NS_PROC "/sys/kernel/ostype", "Omvek\n"), 1);
	CHECK_EQ(ns_file_is(NS_PROC "/sys/kernel/arch", "i386\n"), 1);
	utsname_rec before;
	CHECK_EQ(u_newuname(&before), 0);
	CHECK_EQ(in_child(sysctl_names_inner, 0), exited_with(0));
	CHECK_EQ(hostname_is(before.nodename), 1);
}

int main(int, char **)
{
	unshare_does_not_leak();
	sysctl_names();
	flag_rules();
	threads_cannot_unshare_vm();
	file_table_split();
	setns_through_pidfd();
	return failures;
}
