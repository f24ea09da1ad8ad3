// /proc mounted by a program: "self" and "thread-self", the root listing
// (registered entries shortest name first, then "self", "thread-self" and
// the processes in ascending order), the cwd/root/exe links of one's own
// and of another user's process, the hidepid= and subset= options and the
// refused option values.
#include "../lib/procfs.h"

namespace {

const char P[] = "/proc";

long readlink_text(const char *path, char *buf, long size)
{
	long n = u_readlink(path, buf, size - 1);
	if (n >= 0)
		buf[n] = 0;
	return n;
}

// Shorter names first, then bytes.
bool registry_order(const char *a, const char *b)
{
	ulong la = u_strlen(a), lb = u_strlen(b);
	if (la != lb)
		return la < lb;
	for (ulong i = 0; i < la; i++)
		if (a[i] != b[i])
			return (u8)a[i] < (u8)b[i];
	return false;
}

proc_listing listing;

void check_root_listing()
{
	CHECK_EQ(proc_list(P, &listing, 64) > 4, true);
	CHECK_EQ(u_streq(listing.names[0], "."), true);
	CHECK_EQ(u_streq(listing.names[1], ".."), true);
	int self = proc_find(&listing, "self");
	CHECK_EQ(self > 2, true);
	CHECK_EQ(u_streq(listing.names[self + 1], "thread-self"), true);
	for (int i = 2; i + 1 < self; i++)
		CHECK_EQ(registry_order(listing.names[i], listing.names[i + 1]), true);
	CHECK_EQ(proc_find(&listing, "sys") > 1 && proc_find(&listing, "sys") < self, true);
	long prev = 0;
	bool saw_init = false, saw_me = false;
	for (int i = self + 2; i < listing.count; i++) {
		long v = proc_atoi(listing.names[i]);
		CHECK_EQ(v > prev, true);
		prev = v;
		saw_init |= v == 1;
		saw_me |= v == getpid();
	}
	CHECK_EQ(saw_init, true);
	CHECK_EQ(saw_me, true);
}

int pipe_fds[2];
int back_fds[2];

// A process of user 1000 that waits until told to go.
long start_other_user()
{
	CHECK_EQ(sys(42 /* pipe */, (long)pipe_fds), 0);
	CHECK_EQ(sys(42, (long)back_fds), 0);
	long pid = fork();
	if (pid == 0) {
		if (u_setgroups(0, nullptr) || u_setresgid(1000, 1000, 1000) ||
		    u_setresuid(1000, 1000, 1000))
			exit(1);
		char c = 'r';
		u_write(back_fds[1], &c, 1);
		u_read(pipe_fds[0], &c, 1);
		exit(0);
	}
	char c;
	CHECK_EQ(u_read(back_fds[0], &c, 1), 1);
	return pid;
}

void stop_other_user(long pid)
{
	char c = 'g';
	u_write(pipe_fds[1], &c, 1);
	CHECK_EQ(wait_for(pid), exited_with(0));
	const int fds[] = {pipe_fds[0], pipe_fds[1], back_fds[0], back_fds[1]};
	for (int fd : fds)
		u_close(fd);
}

long other_pid;

// Runs as user 2000 against the process of user 1000.
int as_stranger(ulong)
{
	// Out of the root group too, which hidepid= exempts by default.
	if (u_setgroups(0, nullptr) || u_setresgid(2000, 2000, 2000) ||
	    u_setresuid(2000, 2000, 2000))
		return 1;
	char path[64], num[12], buf[64];
	proc_utoa((ulong)other_pid, num);
	CHECK_EQ(readlink_text(proc_path(path, "/proc/", num, "/cwd"), buf, sizeof(buf)), -EACCES);
	CHECK_EQ(readlink_text(proc_path(path, "/proc/", num, "/exe"), buf, sizeof(buf)), -EACCES);

	// hidepid=invisible: absent from the listing, stat and lookup fail.
	CHECK_EQ(proc_list("/proc-hide", &listing), listing.count);
	CHECK_EQ(proc_find(&listing, num), -1);
	char me[12];
	proc_utoa((ulong)getpid(), me);
	CHECK_EQ(proc_find(&listing, me) > 0, true);
	stat64 st;
	CHECK_EQ(u_stat64(proc_path(path, "/proc-hide/", num), &st), -ENOENT);
	CHECK_EQ(u_open(proc_path(path, "/proc-hide/", num, "/task"), O_RDONLY), -ENOENT);

	// hidepid=noaccess: listed, but entering it is not permitted.
	CHECK_EQ(proc_list("/proc-noacc", &listing), listing.count);
	CHECK_EQ(proc_find(&listing, num) > 0, true);
	CHECK_EQ(u_open(proc_path(path, "/proc-noacc/", num, "/task"), O_RDONLY), -EPERM_);

	// hidepid=ptraceable: not even found by name.
	CHECK_EQ(proc_list("/proc-ptr", &listing), listing.count);
	CHECK_EQ(proc_find(&listing, num), -1);
	CHECK_EQ(u_stat64(proc_path(path, "/proc-ptr/", num), &st), -ENOENT);
	CHECK_EQ(u_stat64(proc_path(path, "/proc-ptr/", me), &st), 0);

	// A mount whose exempt group is the caller's shows everything again.
	CHECK_EQ(proc_list("/proc-gid", &listing), listing.count);
	CHECK_EQ(proc_find(&listing, num) > 0, true);
	CHECK_EQ(u_stat64(proc_path(path, "/proc-gid/", num, "/task"), &st), 0);
	return 0;
}

} // namespace

int main(int, char **argv)
{
	char buf[128], num[12], path[64];
	CHECK_EQ(proc_mount(P, nullptr), 0);

	// self and thread-self read as this process's ids.
	proc_utoa((ulong)getpid(), num);
	CHECK_EQ(readlink_text("/proc/self", buf, sizeof(buf)), (long)u_strlen(num));
	CHECK_EQ(u_streq(buf, num), true);
	char want[40];
	char tid[12];
	proc_utoa((ulong)gettid(), tid);
	proc_path(want, num, "/task/", tid);
	CHECK_EQ(readlink_text("/proc/thread-self", buf, sizeof(buf)), (long)u_strlen(want));
	CHECK_EQ(u_streq(buf, want), true);

	check_root_listing();

	// The per-process links: exe is this program, cwd and root are "/".
	proc_path(want, "/tests/", argv[0]);
	CHECK_EQ(readlink_text("/proc/self/exe", buf, sizeof(buf)), (long)u_strlen(want));
	CHECK_EQ(u_streq(buf, want), true);
	CHECK_EQ(readlink_text("/proc/self/cwd", buf, sizeof(buf)), 1);
	CHECK_EQ(readlink_text("/proc/thread-self/root", buf, sizeof(buf)), 1);
	CHECK_EQ(u_streq(buf, "/"), true);
	// A truncated readlink copies what fits, with no terminator.
	CHECK_EQ(u_readlink("/proc/self/exe", buf, 3), 3);
	// The link is followed to the object itself.
	stat64 st;
	CHECK_EQ(u_stat64("/proc/self/cwd/tests", &st), 0);
	// A non-leader thread id is found directly under /proc as well.
	CHECK_EQ(u_stat64(proc_path(path, "/proc/", num, "/task"), &st), 0);
	CHECK_EQ(st.mode, (u32)(S_IFDIR | 0555));
	CHECK_EQ(proc_list(path, &listing), 3);
	CHECK_EQ(u_streq(listing.names[2], tid), true);
	// chmod of a per-process file is refused.
	CHECK_EQ(u_chmod("/proc/self/task", 0700), -EPERM_);
	CHECK_EQ(u_stat64("/proc/1", &st), 0);
	CHECK_EQ(u_stat64("/proc/0", &st), -ENOENT);
	CHECK_EQ(u_stat64("/proc/01", &st), -ENOENT);

	// Mount options.
	CHECK_EQ(proc_mount("/proc-hide", "hidepid=invisible"), 0);
	CHECK_EQ(proc_mount("/proc-noacc", "hidepid=1"), 0);
	CHECK_EQ(proc_mount("/proc-bad", "hidepid=3"), -EINVAL);
	CHECK_EQ(proc_mount("/proc-bad", "hidepid=5"), -EINVAL);
	CHECK_EQ(proc_mount("/proc-bad", "hidepid=everyone"), -EINVAL);
	CHECK_EQ(proc_mount("/proc-bad", "subset=pid,sys"), -EINVAL);
	CHECK_EQ(proc_mount("/proc-bad", "hidepid=0x4"), 0);
	CHECK_EQ(proc_umount("/proc-bad"), 0);
	CHECK_EQ(proc_mount("/proc-sub", "subset=pid"), 0);
	CHECK_EQ(proc_mount("/proc-ptr", "hidepid=ptraceable"), 0);
	CHECK_EQ(proc_mount("/proc-gid", "hidepid=invisible,gid=2000"), 0);

	// subset=pid: only self, thread-self and the processes.
	CHECK_EQ(proc_list("/proc-sub", &listing) > 2, true);
	CHECK_EQ(u_streq(listing.names[0], "self"), true);
	CHECK_EQ(u_streq(listing.names[1], "thread-self"), true);
	for (int i = 2; i < listing.count; i++)
		CHECK_EQ(proc_atoi(listing.names[i]) > 0, true);
	CHECK_EQ(u_stat64("/proc-sub/sys", &st), -ENOENT);
	CHECK_EQ(u_stat64("/proc-sub/self/cwd", &st), 0);

	// Another user's process.
	other_pid = start_other_user();
	proc_utoa((ulong)other_pid, num);
	CHECK_EQ(readlink_text(proc_path(path, "/proc/", num, "/cwd"), buf, sizeof(buf)), 1);
	CHECK_EQ(in_child(as_stranger, 0), exited_with(0));
	stop_other_user(other_pid);

	// Its directory is gone once it has been reaped.
	CHECK_EQ(u_stat64(proc_path(path, "/proc/", num), &st), -ENOENT);

	const char *const mounts[] = {"/proc-hide", "/proc-noacc", "/proc-sub", "/proc-ptr", "/proc-gid",
				      P};
	for (const char *dir : mounts)
		CHECK_EQ(proc_umount(dir), 0);
	return failures;
}
