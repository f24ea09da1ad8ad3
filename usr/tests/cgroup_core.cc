// Control groups through a cgroup2 mount: the root's files, making and
// removing groups within their limits, moving processes and threads, the
// no-internal-process rule, cgroup.events with poll, cgroup.kill of a
// forking tree, /proc/PID/cgroup, fork membership, cgroup namespaces, and
// bad input that must change nothing.
#include "../lib/cgroup.h"

namespace {

constexpr ulong THREAD_FLAGS = 0x100 | 0x200 | 0x400 | 0x800 | 0x10000;
char stacks[2][8192] __attribute__((aligned(16)));

int spin(void *)
{
	for (;;)
		sys_int80(NR_pause);
}

// A child that sleeps until killed; with threads, it starts two first.
long spawn(int threads = 0)
{
	long pid = fork();
	if (pid == 0) {
		for (int i = 0; i < threads; i++)
			u_clone_thread(THREAD_FLAGS, stacks[i] + sizeof(stacks[i]), spin, nullptr);
		for (;;)
			sys_int80(NR_pause);
	}
	return pid;
}

void stop(long pid)
{
	kill(pid, 9);
	wait_for(pid);
}

// The text of /proc/PID/cgroup.
bool proc_cgroup_is(long pid, const char *want)
{
	char path[48];
	char num[16];
	proc_utoa((ulong)pid, num);
	return cg_is(proc_path(path, CG_PROC "/", num, "/cgroup"), want);
}

// Counts the lines of a file (its ids).
long lines_of(const char *path)
{
	char buf[512];
	long n = cg_read(path, buf, sizeof(buf));
	if (n < 0)
		return n;
	long lines = 0;
	for (long i = 0; i < n; i++)
		lines += buf[i] == '\n';
	return lines;
}

bool wait_until_is(const char *path, const char *want)
{
	for (int i = 0; i < 300; i++) {
		if (cg_is(path, want))
			return true;
		nanosleep_ms(10);
	}
	return false;
}

void root_files()
{
	// The root has no controllers of its own to offer beyond the test
	// build's, nothing enabled, no limits.
	CHECK_EQ(cg_is(CG_ROOT "/cgroup.controllers", "test\n"), true);
	CHECK_EQ(cg_is(CG_ROOT "/cgroup.subtree_control", ""), true);
	CHECK_EQ(cg_is(CG_ROOT "/cgroup.max.depth", "max\n"), true);
	CHECK_EQ(cg_is(CG_ROOT "/cgroup.max.descendants", "max\n"), true);
	char buf[128];
	CHECK_EQ(cg_read(CG_ROOT "/cgroup.stat", buf, sizeof(buf)) > 0, true);
	CHECK_EQ(u_same(buf, "nr_descendants 0\nnr_dying_descendants ", 38), true);
	CHECK_EQ(cg_read(CG_ROOT "/cpu.stat", buf, sizeof(buf)) > 0, true);
	CHECK_EQ(u_same(buf, "usage_usec ", 11), true);
	CHECK_EQ(cg_is(CG_ROOT "/cpu.stat.local", ""), true);
	stat64 st;
	const char *absent[] = {"cgroup.events", "cgroup.freeze", "cgroup.kill", "cgroup.type"};
	for (const char *name : absent) {
		char path[64];
		CHECK_EQ(u_stat64(proc_path(path, CG_ROOT "/", name), &st), -ENOENT_CG);
	}
	CHECK_EQ(u_stat64(CG_ROOT "/cgroup.procs", &st), 0);
	CHECK_EQ(st.mode, (u32)(0100000 | 0644));
	CHECK_EQ(u_stat64(CG_ROOT "/cgroup.threads", &st), 0);
	CHECK_EQ(proc_cgroup_is(getpid(), "0::/\n"), true);
	// Every process starts in the root: the listing names this one.
	CHECK_EQ(lines_of(CG_ROOT "/cgroup.procs") > 1, true);
}

void group_files()
{
	CHECK_EQ(u_mkdir(CG_ROOT "/g", 0755), 0);
	CHECK_EQ(cg_is(CG_ROOT "/g/cgroup.type", "domain\n"), true);
	CHECK_EQ(cg_is(CG_ROOT "/g/cgroup.events", "populated 0\nfrozen 0\n"), true);
	CHECK_EQ(cg_is(CG_ROOT "/g/cgroup.freeze", "0\n"), true);
	CHECK_EQ(cg_is(CG_ROOT "/g/cgroup.procs", ""), true);
	CHECK_EQ(cg_is(CG_ROOT "/g/cgroup.controllers", ""), true);
	CHECK_EQ(cg_is(CG_ROOT "/cgroup.stat", "nr_descendants 1\nnr_dying_descendants 0\n") ||
			 lines_of(CG_ROOT "/cgroup.stat") == 2,
		 true);
	CHECK_EQ(u_mkdir(CG_ROOT "/g", 0755), -EEXIST_CG);
	CHECK_EQ(u_rmdir(CG_ROOT "/g"), 0);
	stat64 st;
	CHECK_EQ(u_stat64(CG_ROOT "/g", &st), -ENOENT_CG);
}

void limits()
{
	CHECK_EQ(u_mkdir(CG_ROOT "/l", 0755), 0);
	// Depth: one level of children, no grandchildren.
	CHECK_EQ(cg_write(CG_ROOT "/l/cgroup.max.depth", "1"), 1);
	CHECK_EQ(cg_is(CG_ROOT "/l/cgroup.max.depth", "1\n"), true);
	CHECK_EQ(u_mkdir(CG_ROOT "/l/a", 0755), 0);
	CHECK_EQ(u_mkdir(CG_ROOT "/l/a/x", 0755), -EAGAIN_CG);
	// Descendants: counted over the whole subtree.
	CHECK_EQ(cg_write(CG_ROOT "/l/cgroup.max.descendants", "2\n"), 2);
	CHECK_EQ(u_mkdir(CG_ROOT "/l/b", 0755), 0);
	CHECK_EQ(u_mkdir(CG_ROOT "/l/c", 0755), -EAGAIN_CG);
	CHECK_EQ(cg_is(CG_ROOT "/l/cgroup.stat", "nr_descendants 2\nnr_dying_descendants 0\n"), true);
	// The count drops at rmdir: dying groups do not hold the limit.
	CHECK_EQ(u_rmdir(CG_ROOT "/l/b"), 0);
	CHECK_EQ(u_mkdir(CG_ROOT "/l/c", 0755), 0);
	// A group with a child cannot go; 0 depth refuses any child.
	CHECK_EQ(u_rmdir(CG_ROOT "/l"), -EBUSY_CG);
	CHECK_EQ(cg_write(CG_ROOT "/l/a/cgroup.max.depth", "0"), 1);
	CHECK_EQ(u_mkdir(CG_ROOT "/l/a/y", 0755), -EAGAIN_CG);
	// Bad limits change nothing; "max" with blanks lifts the limit.
	CHECK_EQ(cg_write(CG_ROOT "/l/cgroup.max.depth", "-1"), -ERANGE_CG);
	CHECK_EQ(cg_write(CG_ROOT "/l/cgroup.max.depth", "lots"), -EINVAL_CG);
	CHECK_EQ(cg_is(CG_ROOT "/l/cgroup.max.depth", "1\n"), true);
	CHECK_EQ(cg_write(CG_ROOT "/l/cgroup.max.depth", " max \n"), 6);
	CHECK_EQ(cg_is(CG_ROOT "/l/cgroup.max.depth", "max\n"), true);
	CHECK_EQ(u_mkdir(CG_ROOT "/l/a/z", 0755), -EAGAIN_CG);
	// Still two descendants: the limit holds until lifted.
	CHECK_EQ(u_mkdir(CG_ROOT "/l/c/z", 0755), -EAGAIN_CG);
	CHECK_EQ(cg_write(CG_ROOT "/l/cgroup.max.descendants", "max"), 3);
	CHECK_EQ(u_mkdir(CG_ROOT "/l/c/z", 0755), 0);
	CHECK_EQ(u_rmdir(CG_ROOT "/l/c/z"), 0);
	CHECK_EQ(u_rmdir(CG_ROOT "/l/c"), 0);
	CHECK_EQ(u_rmdir(CG_ROOT "/l/a"), 0);
	CHECK_EQ(u_rmdir(CG_ROOT "/l"), 0);
	// A name with a newline is refused.
	CHECK_EQ(u_mkdir(CG_ROOT "/bad\nname", 0755), -EINVAL_CG);
}

void moving()
{
	CHECK_EQ(u_mkdir(CG_ROOT "/m", 0755), 0);
	long pid = spawn(2);
	nanosleep_ms(30);
	CHECK_EQ(cg_write_pid(CG_ROOT "/m/cgroup.procs", pid) > 0, true);
	// The whole process moved: its three threads, one process line.
	CHECK_EQ(lines_of(CG_ROOT "/m/cgroup.procs"), 1);
	CHECK_EQ(lines_of(CG_ROOT "/m/cgroup.threads"), 3);
	CHECK_EQ(proc_cgroup_is(pid, "0::/m\n"), true);
	CHECK_EQ(cg_is(CG_ROOT "/m/cgroup.events", "populated 1\nfrozen 0\n"), true);
	// A group with tasks cannot go.
	CHECK_EQ(u_rmdir(CG_ROOT "/m"), -EBUSY_CG);
	// Moving to the group it is in succeeds and changes nothing.
	CHECK_EQ(cg_write_pid(CG_ROOT "/m/cgroup.procs", pid) > 0, true);
	CHECK_EQ(lines_of(CG_ROOT "/m/cgroup.threads"), 3);
	// One thread of a domain cannot move to another domain.
	char tasks[512];
	CHECK_EQ(cg_read(CG_ROOT "/m/cgroup.threads", tasks, sizeof(tasks)) > 0, true);
	long tid = 0;
	for (char *p = tasks; *p && *p != '\n'; p++)
		tid = tid * 10 + (*p - '0');
	CHECK_EQ(u_mkdir(CG_ROOT "/m2", 0755), 0);
	CHECK_EQ(cg_write_pid(CG_ROOT "/m2/cgroup.threads", tid), -EOPNOTSUPP_CG);
	CHECK_EQ(lines_of(CG_ROOT "/m/cgroup.threads"), 3);
	stop(pid);
	CHECK_EQ(wait_until_is(CG_ROOT "/m/cgroup.events", "populated 0\nfrozen 0\n"), true);
	CHECK_EQ(u_rmdir(CG_ROOT "/m"), 0);
	CHECK_EQ(u_rmdir(CG_ROOT "/m2"), 0);
}

void threaded()
{
	// cgroup.threads moves single threads only inside one threaded
	// subtree: the domain d and its threaded children t1 and t2.
	CHECK_EQ(u_mkdir(CG_ROOT "/d", 0755), 0);
	CHECK_EQ(u_mkdir(CG_ROOT "/d/t1", 0755), 0);
	CHECK_EQ(u_mkdir(CG_ROOT "/d/t2", 0755), 0);
	CHECK_EQ(cg_write(CG_ROOT "/d/t1/cgroup.type", "domain"), -EINVAL_CG);
	CHECK_EQ(cg_write(CG_ROOT "/d/t1/cgroup.type", "threaded"), 8);
	CHECK_EQ(cg_write(CG_ROOT "/d/t2/cgroup.type", "threaded\n"), 9);
	CHECK_EQ(cg_is(CG_ROOT "/d/t1/cgroup.type", "threaded\n"), true);
	CHECK_EQ(cg_is(CG_ROOT "/d/cgroup.type", "domain threaded\n"), true);
	long pid = spawn(2);
	nanosleep_ms(30);
	CHECK_EQ(cg_write_pid(CG_ROOT "/d/cgroup.procs", pid) > 0, true);
	char tasks[512];
	CHECK_EQ(cg_read(CG_ROOT "/d/cgroup.threads", tasks, sizeof(tasks)) > 0, true);
	long tids[3] = {};
	int n = 0;
	for (char *p = tasks; *p && n < 3; p++) {
		if (*p == '\n')
			n++;
		else
			tids[n] = tids[n] * 10 + (*p - '0');
	}
	CHECK_EQ(n, 3);
	CHECK_EQ(cg_write_pid(CG_ROOT "/d/t1/cgroup.threads", tids[1]) > 0, true);
	CHECK_EQ(cg_write_pid(CG_ROOT "/d/t2/cgroup.threads", tids[2]) > 0, true);
	CHECK_EQ(lines_of(CG_ROOT "/d/cgroup.threads"), 1);
	CHECK_EQ(lines_of(CG_ROOT "/d/t1/cgroup.threads"), 1);
	// A threaded group lists no processes; the domain lists the process.
	char buf[64];
	CHECK_EQ(cg_read(CG_ROOT "/d/t1/cgroup.procs", buf, sizeof(buf)), -EOPNOTSUPP_CG);
	CHECK_EQ(lines_of(CG_ROOT "/d/cgroup.procs"), 1);
	// A populated group cannot turn threaded; the thread root cannot be
	// killed through a threaded child.
	CHECK_EQ(cg_write(CG_ROOT "/d/t1/cgroup.kill", "1"), -EOPNOTSUPP_CG);
	CHECK_EQ(u_mkdir(CG_ROOT "/d2", 0755), 0);
	CHECK_EQ(cg_write_pid(CG_ROOT "/d2/cgroup.threads", tids[1]), -EOPNOTSUPP_CG);
	stop(pid);
	CHECK_EQ(wait_until_is(CG_ROOT "/d/cgroup.events", "populated 0\nfrozen 0\n"), true);
	CHECK_EQ(u_rmdir(CG_ROOT "/d/t1"), 0);
	CHECK_EQ(u_rmdir(CG_ROOT "/d/t2"), 0);
	CHECK_EQ(u_rmdir(CG_ROOT "/d"), 0);
	CHECK_EQ(u_rmdir(CG_ROOT "/d2"), 0);
}

void no_internal_process()
{
	CHECK_EQ(u_mkdir(CG_ROOT "/n", 0755), 0);
	CHECK_EQ(u_mkdir(CG_ROOT "/n/leaf", 0755), 0);
	long pid = spawn();
	CHECK_EQ(cg_write_pid(CG_ROOT "/n/cgroup.procs", pid) > 0, true);
	// A domain group with tasks may not hand controllers to children.
	CHECK_EQ(cg_write(CG_ROOT "/cgroup.subtree_control", "+test"), 5);
	CHECK_EQ(cg_is(CG_ROOT "/n/cgroup.controllers", "test\n"), true);
	CHECK_EQ(cg_write(CG_ROOT "/n/cgroup.subtree_control", "+test"), -EBUSY_CG);
	CHECK_EQ(cg_is(CG_ROOT "/n/cgroup.subtree_control", ""), true);
	CHECK_EQ(cg_write_pid(CG_ROOT "/n/leaf/cgroup.procs", pid) > 0, true);
	CHECK_EQ(cg_write(CG_ROOT "/n/cgroup.subtree_control", "+test -test +test"), 17);
	CHECK_EQ(cg_is(CG_ROOT "/n/cgroup.subtree_control", "test\n"), true);
	// ... and then takes no task back.
	CHECK_EQ(cg_write_pid(CG_ROOT "/n/cgroup.procs", pid), -EBUSY_CG);
	CHECK_EQ(proc_cgroup_is(pid, "0::/n/leaf\n"), true);
	// The leaf holds the task, so it cannot enable for children of its
	// own; an empty sibling can, and disabling what a child still
	// enables is refused.
	CHECK_EQ(cg_write(CG_ROOT "/n/leaf/cgroup.subtree_control", "+test"), -EBUSY_CG);
	CHECK_EQ(u_mkdir(CG_ROOT "/n/empty", 0755), 0);
	CHECK_EQ(cg_write(CG_ROOT "/n/empty/cgroup.subtree_control", "+test"), 5);
	CHECK_EQ(cg_write(CG_ROOT "/n/cgroup.subtree_control", "-test"), -EBUSY_CG);
	CHECK_EQ(cg_is(CG_ROOT "/n/cgroup.subtree_control", "test\n"), true);
	CHECK_EQ(cg_write(CG_ROOT "/n/empty/cgroup.subtree_control", "-test"), 5);
	CHECK_EQ(u_rmdir(CG_ROOT "/n/empty"), 0);
	CHECK_EQ(cg_write(CG_ROOT "/n/cgroup.subtree_control", "-test"), 5);
	CHECK_EQ(cg_write(CG_ROOT "/cgroup.subtree_control", "-test"), 5);
	stop(pid);
	CHECK_EQ(wait_until_is(CG_ROOT "/n/cgroup.events", "populated 0\nfrozen 0\n"), true);
	CHECK_EQ(u_rmdir(CG_ROOT "/n/leaf"), 0);
	CHECK_EQ(u_rmdir(CG_ROOT "/n"), 0);
}

void events_poll()
{
	CHECK_EQ(u_mkdir(CG_ROOT "/e", 0755), 0);
	long fd = u_open(CG_ROOT "/e/cgroup.events", O_RDONLY);
	CHECK_EQ(fd >= 0, true);
	char buf[64];
	CHECK_EQ(u_read(fd, buf, sizeof(buf)), 21);
	pollfd_rec p = {(int)fd, (short)POLLPRI, 0};
	CHECK_EQ(u_poll(&p, 1, 0), 0);
	long pid = spawn();
	CHECK_EQ(cg_write_pid(CG_ROOT "/e/cgroup.procs", pid) > 0, true);
	// Becoming populated wakes the poller.
	p.revents = 0;
	CHECK_EQ(u_poll(&p, 1, 2000), 1);
	CHECK_EQ((p.revents & POLLPRI) != 0, true);
	CHECK_EQ(u_pread(fd, buf, sizeof(buf), 0), 21);
	CHECK_EQ(u_same(buf, "populated 1\n", 12), true);
	p.revents = 0;
	CHECK_EQ(u_poll(&p, 1, 0), 0);
	// And so does becoming empty.
	stop(pid);
	p.revents = 0;
	CHECK_EQ(u_poll(&p, 1, 2000), 1);
	CHECK_EQ(wait_until_is(CG_ROOT "/e/cgroup.events", "populated 0\nfrozen 0\n"), true);
	u_close(fd);
	CHECK_EQ(u_rmdir(CG_ROOT "/e"), 0);
}

// A growing chain: each process forks the next one a little later and
// then sleeps, up to 200 of them.
int fork_chain(ulong)
{
	for (int i = 0; i < 200; i++) {
		nanosleep_ms(5);
		if (fork() != 0)
			break;
	}
	for (;;)
		sys_int80(NR_pause);
}

void kill_tree()
{
	CHECK_EQ(u_mkdir(CG_ROOT "/k", 0755), 0);
	CHECK_EQ(u_mkdir(CG_ROOT "/k/sub", 0755), 0);
	long pid = fork();
	if (pid == 0) {
		// Join the subgroup, then fork a growing tree in it.
		cg_write(CG_ROOT "/k/sub/cgroup.procs", "0");
		fork_chain(0);
	}
	for (int i = 0; i < 100 && lines_of(CG_ROOT "/k/sub/cgroup.procs") < 4; i++)
		nanosleep_ms(10);
	CHECK_EQ(lines_of(CG_ROOT "/k/sub/cgroup.procs") >= 4, true);
	CHECK_EQ(cg_write(CG_ROOT "/k/cgroup.kill", "2"), -ERANGE_CG);
	CHECK_EQ(cg_write(CG_ROOT "/k/cgroup.kill", "yes"), -EINVAL_CG);
	CHECK_EQ(cg_write(CG_ROOT "/k/cgroup.kill", "1\n"), 2);
	CHECK_EQ(wait_for(pid), killed_by(9));
	// Nothing is left: the orphans went to init and were killed too.
	CHECK_EQ(wait_until_is(CG_ROOT "/k/cgroup.events", "populated 0\nfrozen 0\n"), true);
	CHECK_EQ(cg_is(CG_ROOT "/k/sub/cgroup.procs", ""), true);
	CHECK_EQ(u_rmdir(CG_ROOT "/k/sub"), 0);
	CHECK_EQ(u_rmdir(CG_ROOT "/k"), 0);
}

int child_reports_group(ulong)
{
	// Join f, then fork: the grandchild starts in f.
	if (cg_write(CG_ROOT "/f/cgroup.procs", "0") != 1)
		return 1;
	long pid = fork();
	if (pid == 0)
		sys_int80(1, proc_cgroup_is(getpid(), "0::/f\n") ? 0 : 2);
	return (int)(wait_for(pid) >> 8);
}

int unshared_view(ulong)
{
	if (cg_write(CG_ROOT "/ns/cgroup.procs", "0") != 1)
		return 1;
	if (!proc_cgroup_is(getpid(), "0::/ns\n"))
		return 2;
	if (u_unshare(CLONE_NEWCGROUP))
		return 3;
	// The namespace is rooted at the group the task was in.
	if (!cg_is(CG_PROC "/self/cgroup", "0::/\n"))
		return 4;
	if (cg_write(CG_ROOT "/ns/sub/cgroup.procs", "0") != 1)
		return 5;
	if (!cg_is(CG_PROC "/self/cgroup", "0::/sub\n"))
		return 6;
	// Its children share the view.
	long pid = fork();
	if (pid == 0)
		sys_int80(1, cg_is(CG_PROC "/self/cgroup", "0::/sub\n") ? 0 : 7);
	return (int)(wait_for(pid) >> 8);
}

// A child started by clone3 into the group open as fd reads want.
long fork_into(long fd, const char *want)
{
	long pid = cg_fork_into(fd);
	if (pid == 0)
		sys_int80(1, cg_is(CG_PROC "/self/cgroup", want) ? 0 : 9);
	if (pid < 0)
		return pid;
	return wait_for(pid);
}

void clone_into()
{
	CHECK_EQ(u_mkdir(CG_ROOT "/ci", 0755), 0);
	CHECK_EQ(u_mkdir(CG_ROOT "/ci/leaf", 0755), 0);
	long dir = u_open(CG_ROOT "/ci/leaf", O_RDONLY | O_DIRECTORY);
	long file = u_open(CG_ROOT "/ci/leaf/cgroup.events", O_RDONLY);
	long inner = u_open(CG_ROOT "/ci", O_RDONLY | O_DIRECTORY);
	CHECK_EQ(dir >= 0 && file >= 0 && inner >= 0, true);
	CHECK_EQ(fork_into(dir, "0::/ci/leaf\n"), exited_with(0));
	// Not a group directory, no descriptor at all, a group that hands
	// controllers to its children: refused, and nothing was started.
	CHECK_EQ(fork_into(file, ""), -9);
	CHECK_EQ(fork_into(999, ""), -9);
	CHECK_EQ(cg_write(CG_ROOT "/cgroup.subtree_control", "+test"), 5);
	CHECK_EQ(cg_write(CG_ROOT "/ci/cgroup.subtree_control", "+test"), 5);
	CHECK_EQ(fork_into(inner, ""), -EBUSY_CG);
	CHECK_EQ(cg_write(CG_ROOT "/ci/cgroup.subtree_control", "-test"), 5);
	CHECK_EQ(cg_write(CG_ROOT "/cgroup.subtree_control", "-test"), 5);
	CHECK_EQ(cg_is(CG_ROOT "/ci/cgroup.events", "populated 0\nfrozen 0\n"), true);
	u_close(dir);
	u_close(file);
	u_close(inner);
	CHECK_EQ(u_rmdir(CG_ROOT "/ci/leaf"), 0);
	CHECK_EQ(u_rmdir(CG_ROOT "/ci"), 0);
}

void membership()
{
	CHECK_EQ(u_mkdir(CG_ROOT "/f", 0755), 0);
	CHECK_EQ(in_child(child_reports_group, 0), exited_with(0));
	CHECK_EQ(u_rmdir(CG_ROOT "/f"), 0);
	CHECK_EQ(u_mkdir(CG_ROOT "/ns", 0755), 0);
	CHECK_EQ(u_mkdir(CG_ROOT "/ns/sub", 0755), 0);
	CHECK_EQ(in_child(unshared_view, 0), exited_with(0));
	CHECK_EQ(u_rmdir(CG_ROOT "/ns/sub"), 0);
	CHECK_EQ(u_rmdir(CG_ROOT "/ns"), 0);
	// A removed group's zombie reads " (deleted)".
	CHECK_EQ(u_mkdir(CG_ROOT "/z", 0755), 0);
	long pid = spawn();
	CHECK_EQ(cg_write_pid(CG_ROOT "/z/cgroup.procs", pid) > 0, true);
	kill(pid, 9);
	CHECK_EQ(wait_until_is(CG_ROOT "/z/cgroup.events", "populated 0\nfrozen 0\n"), true);
	CHECK_EQ(u_rmdir(CG_ROOT "/z"), 0);
	CHECK_EQ(proc_cgroup_is(pid, "0::/z (deleted)\n"), true);
	wait_for(pid);
}

int as_user(ulong)
{
	if (u_become(1000))
		return 10;
	// Write access on the destination alone does not let a task leave a
	// group whose common ancestor's cgroup.procs the writer cannot write.
	long r = cg_write_pid(CG_ROOT "/u/cgroup.procs", getpid());
	if (r != -EACCES_CG)
		return 11;
	if (!cg_is(CG_PROC "/self/cgroup", "0::/\n"))
		return 12;
	return 0;
}

bool contains(const char *hay, const char *needle)
{
	ulong n = u_strlen(needle);
	for (; *hay; hay++)
		if (u_same(hay, needle, n))
			return true;
	return false;
}

bool mounted_with(const char *option)
{
	static char info[8192];
	return cg_read(CG_PROC "/self/mountinfo", info, sizeof(info)) > 0 && contains(info, option);
}

int delegated(ulong)
{
	if (cg_write(CG_ROOT "/dn/cgroup.procs", "0") != 1 || u_unshare(CLONE_NEWCGROUP))
		return 1;
	// The namespace root's own files stay the delegator's, except the
	// delegatable ones; below it everything is the delegatee's.
	if (cg_write(CG_ROOT "/dn/cgroup.max.depth", "3") != -EPERM_)
		return 2;
	if (cg_write(CG_ROOT "/dn/cgroup.procs", "0") != 1)
		return 3;
	if (cg_write(CG_ROOT "/dn/sub/cgroup.max.depth", "3") != 1)
		return 4;
	// Nothing leaves the namespace's subtree.
	if (cg_write(CG_ROOT "/cgroup.procs", "0") != -ENOENT_CG)
		return 5;
	if (!cg_is(CG_PROC "/self/cgroup", "0::/\n"))
		return 6;
	return 0;
}

void sysfs_and_options()
{
	(void)u_mkdir("/cgsys", 0555);
	CHECK_EQ(sys(21, (long)"sysfs", (long)"/cgsys", (long)"sysfs", 0, 0), 0);
	CHECK_EQ(cg_is("/cgsys/kernel/cgroup/features",
		       "nsdelegate\nfavordynmods\nmemory_localevents\nmemory_recursiveprot\n"),
		 true);
	CHECK_EQ(cg_is("/cgsys/kernel/cgroup/delegate", "cgroup.procs\ncgroup.threads\ncgroup.subtree_control\n"),
		 true);
	// /sys/fs/cgroup is the usual place; a second mount shows the same
	// hierarchy and applies its options to it.
	CHECK_EQ(mounted_with("nsdelegate"), false);
	CHECK_EQ(sys(21, (long)"none", (long)"/cgsys/fs/cgroup", (long)"cgroup2", 0, (long)"nsdelegate"), 0);
	CHECK_EQ(cg_is("/cgsys/fs/cgroup/cgroup.max.depth", "max\n"), true);
	CHECK_EQ(mounted_with("nsdelegate"), true);
	CHECK_EQ(sys(21, (long)"none", (long)"/cgsys/fs/cgroup", (long)"cgroup2", 0, (long)"bogus"), -EINVAL_CG);

	CHECK_EQ(u_mkdir(CG_ROOT "/dn", 0755), 0);
	CHECK_EQ(u_mkdir(CG_ROOT "/dn/sub", 0755), 0);
	CHECK_EQ(in_child(delegated, 0), exited_with(0));
	CHECK_EQ(cg_is(CG_ROOT "/dn/sub/cgroup.max.depth", "3\n"), true);
	CHECK_EQ(cg_is(CG_ROOT "/dn/cgroup.max.depth", "max\n"), true);
	CHECK_EQ(u_rmdir(CG_ROOT "/dn/sub"), 0);
	CHECK_EQ(u_rmdir(CG_ROOT "/dn"), 0);

	// A remount without the option clears it.
	CHECK_EQ(sys(52, (long)"/cgsys/fs/cgroup", 0), 0);
	CHECK_EQ(sys(21, 0, (long)CG_ROOT, 0, 0x20, (long)""), 0);
	CHECK_EQ(mounted_with("nsdelegate"), false);
	CHECK_EQ(sys(52, (long)"/cgsys", 0), 0);
}

struct bad_write {
	const char *file;
	const char *text;
	long error;
};

void bad_input()
{
	CHECK_EQ(u_mkdir(CG_ROOT "/b", 0755), 0);
	long pid = spawn();
	CHECK_EQ(cg_write_pid(CG_ROOT "/b/cgroup.procs", pid) > 0, true);
	const bad_write table[] = {
		{"/b/cgroup.procs", "garbage", -EINVAL_CG},
		{"/b/cgroup.procs", "-5", -EINVAL_CG},
		{"/b/cgroup.procs", "99999", -ESRCH_CG},
		{"/b/cgroup.procs", "12x", -EINVAL_CG},
		{"/b/cgroup.threads", "garbage", -EINVAL_CG},
		{"/b/cgroup.threads", "99999", -ESRCH_CG},
		{"/b/cgroup.subtree_control", "+nosuch", -EINVAL_CG},
		{"/b/cgroup.subtree_control", "test", -EINVAL_CG},
		{"/b/cgroup.subtree_control", "+test", -ENOENT_CG},
		{"/b/cgroup.type", "domain", -EINVAL_CG},
		{"/b/cgroup.type", "threaded", -EOPNOTSUPP_CG},
		{"/b/cgroup.kill", "0", -ERANGE_CG},
		{"/b/cgroup.freeze", "2", -ERANGE_CG},
		{"/b/cgroup.freeze", "x", -EINVAL_CG},
		{"/b/cgroup.max.descendants", "-3", -ERANGE_CG},
		{"/b/cgroup.max.descendants", "", 0},
	};
	for (const bad_write &w : table) {
		char path[64];
		long r = cg_write(proc_path(path, CG_ROOT, w.file), w.text);
		if (r != w.error) {
			put(w.file);
			put(" <- ");
			put(w.text);
			put(": ");
		}
		CHECK_EQ(r, w.error);
	}
	// Nothing changed.
	CHECK_EQ(proc_cgroup_is(pid, "0::/b\n"), true);
	CHECK_EQ(cg_is(CG_ROOT "/b/cgroup.type", "domain\n"), true);
	CHECK_EQ(cg_is(CG_ROOT "/b/cgroup.subtree_control", ""), true);
	CHECK_EQ(cg_is(CG_ROOT "/b/cgroup.max.descendants", "max\n"), true);
	CHECK_EQ(cg_is(CG_ROOT "/b/cgroup.events", "populated 1\nfrozen 0\n"), true);
	stop(pid);

	// Delegation: u and its cgroup.procs belong to user 1000, the root's
	// cgroup.procs does not.
	CHECK_EQ(u_mkdir(CG_ROOT "/u", 0755), 0);
	CHECK_EQ(u_chown(CG_ROOT "/u", 1000, 1000), 0);
	CHECK_EQ(u_chown(CG_ROOT "/u/cgroup.procs", 1000, 1000), 0);
	CHECK_EQ(in_child(as_user, 0), exited_with(0));
	CHECK_EQ(cg_is(CG_ROOT "/u/cgroup.procs", ""), true);
	CHECK_EQ(wait_until_is(CG_ROOT "/b/cgroup.events", "populated 0\nfrozen 0\n"), true);
	CHECK_EQ(u_rmdir(CG_ROOT "/u"), 0);
	CHECK_EQ(u_rmdir(CG_ROOT "/b"), 0);
}

} // namespace

int main(int, char **)
{
	CHECK_EQ(cg_mount(), 0);
	root_files();
	group_files();
	limits();
	moving();
	threaded();
	no_internal_process();
	events_poll();
	kill_tree();
	membership();
	clone_into();
	bad_input();
	sysfs_and_options();
	return failures;
}
