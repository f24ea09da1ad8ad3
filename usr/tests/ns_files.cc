// Namespace files: /proc/PID/ns lists one link per kind, each reading
// "kind:[inode number]" and opening a file with that inode number; tasks
// sharing a namespace show equal numbers, a new namespace a new one; setns
// on a saved file goes back, and refuses a kind other than the file's.
#include "../lib/ns.h"
#include "../lib/cgroup.h"

namespace {

constexpr ulong CLONE_NEWUTS = 0x4000000;
constexpr ulong CLONE_NEWPID = 0x20000000;

// The link text of /nsproc/<who>/ns/<kind> into out.
long ns_link(const char *who, const char *kind, char *out, long size)
{
	char path[96];
	proc_path(path, NS_PROC "/", who, "/ns/");
	char *p = path + u_strlen(path);
	for (const char *k = kind; *k;)
		*p++ = *k++;
	*p = 0;
	long n = u_readlink(path, out, size - 1);
	out[n < 0 ? 0 : n] = 0;
	return n;
}

long ns_open(const char *kind)
{
	char path[64];
	proc_path(path, NS_PROC "/self/ns/", kind);
	return u_open(path, 0);
}

bool same_link(const char *who_a, const char *who_b, const char *kind)
{
	char a[64], b[64];
	return ns_link(who_a, kind, a, sizeof(a)) > 0 && ns_link(who_b, kind, b, sizeof(b)) > 0 && u_streq(a, b);
}

long setns(long fd, ulong flags) { return sys(NR_setns, fd, (long)flags); }

// The initial namespaces' links, the directory's listing, and the file a
// link opens.
void links()
{
	static const struct {
		const char *kind, *text;
	} initial[] = {
		{"uts", "uts:[4026531838]"},
		{"ipc", "ipc:[4026531839]"},
		{"pid", "pid:[4026531836]"},
		{"pid_for_children", "pid:[4026531836]"},
		{"user", "user:[4026531837]"},
		{"cgroup", "cgroup:[4026531835]"},
	};
	for (const auto &i : initial) {
		char text[64];
		CHECK_EQ(ns_link("self", i.kind, text, sizeof(text)), (long)u_strlen(i.text));
		CHECK_EQ(u_streq(text, i.text), 1);
	}
	char mnt[64];
	CHECK_EQ(ns_link("self", "mnt", mnt, sizeof(mnt)) > 6, 1);
	CHECK_EQ(mnt[0] == 'm' && mnt[3] == ':' && mnt[4] == '[', 1);
	char text[64];
	CHECK_EQ(ns_link("self", "net", text, sizeof(text)), -ENOENT);
	CHECK_EQ(ns_link("self", "bogus", text, sizeof(text)), -ENOENT);

	static const char *const order[] = {".", "..", "uts", "ipc", "pid", "pid_for_children", "user", "mnt", "cgroup"};
	long dir = u_open(NS_PROC "/self/ns", 0x10000);
	CHECK_EQ(dir >= 0, 1);
	static char buf[1024];
	long n = u_getdents64(dir, buf, sizeof(buf));
	u_close(dir);
	unsigned int i = 0;
	for (long off = 0; off < n; i++) {
		const char *name = buf + off + 19;
		if (i < sizeof(order) / sizeof(order[0]))
			CHECK_EQ(u_streq(name, order[i]), 1);
		off += *(const unsigned short *)(buf + off + 16);
	}
	CHECK_EQ(i, sizeof(order) / sizeof(order[0]));

	stat64 st;
	CHECK_EQ(u_stat64(NS_PROC "/self/ns/ipc", &st), 0);
	CHECK_EQ(st.ino, 4026531839ull);
	CHECK_EQ(st.mode, 0100444u);
	long fd = ns_open("uts");
	CHECK_EQ(fd >= 0, 1);
	CHECK_EQ(u_fstat64(fd, &st), 0);
	CHECK_EQ(st.ino, 4026531838ull);
	u_close(fd);
}

int in_new_namespaces(ulong)
{
	char me[12];
	proc_utoa((ulong)getpid(), me);
	char parent[12];
	proc_utoa((ulong)getppid(), parent);
	static const char *const kinds[] = {"uts", "ipc", "pid", "user", "mnt", "cgroup"};
	for (const char *k : kinds)
		CHECK_EQ(same_link(me, parent, k), 1);
	long saved_ipc = ns_open("ipc");
	long saved_uts = ns_open("uts");
	CHECK_EQ(saved_ipc >= 0 && saved_uts >= 0, 1);
	CHECK_EQ(u_unshare(CLONE_NEWIPC_NS | CLONE_NEWUTS | CLONE_NEWPID), 0);
	CHECK_EQ(same_link(me, parent, "ipc"), 0);
	CHECK_EQ(same_link(me, parent, "uts"), 0);
	CHECK_EQ(same_link(me, parent, "pid"), 1);	// its own pid does not move
	CHECK_EQ(same_link(me, parent, "pid_for_children"), 0);
	CHECK_EQ(same_link(me, parent, "mnt"), 1);
	CHECK_EQ(same_link(me, parent, "user"), 1);
	// A file names one kind: flags for another kind are refused.
	CHECK_EQ(setns(saved_ipc, CLONE_NEWUTS), -EINVAL);
	CHECK_EQ(setns(saved_ipc, CLONE_NEWIPC_NS), 0);
	CHECK_EQ(same_link(me, parent, "ipc"), 1);
	CHECK_EQ(setns(saved_uts, 0), 0);
	CHECK_EQ(same_link(me, parent, "uts"), 1);
	long saved_cgroup = ns_open("cgroup");
	CHECK_EQ(saved_cgroup >= 0, 1);
	CHECK_EQ(u_unshare(CLONE_NEWCGROUP), 0);
	CHECK_EQ(same_link(me, parent, "cgroup"), 0);
	CHECK_EQ(setns(saved_cgroup, CLONE_NEWUTS), -EINVAL);
	CHECK_EQ(setns(saved_cgroup, CLONE_NEWCGROUP), 0);
	CHECK_EQ(same_link(me, parent, "cgroup"), 1);
	return failures;
}

// A task in a user namespace of its own has no administration over the
// initial one: joining back is refused, and so is joining its own.
int user_namespace_rules(ulong)
{
	long init_user = ns_open("user");
	CHECK_EQ(init_user >= 0, 1);
	CHECK_EQ(u_unshare(CLONE_NEWUSER), 0);
	char text[64];
	CHECK_EQ(ns_link("self", "user", text, sizeof(text)) > 0, 1);
	CHECK_EQ(u_streq(text, "user:[4026531837]"), 0);
	CHECK_EQ(setns(init_user, CLONE_NEWUSER), -EPERM_);
	long own = ns_open("user");
	CHECK_EQ(own >= 0, 1);
	CHECK_EQ(setns(own, 0), -EINVAL);
	return failures;
}

int wait_in_user_namespace(ulong fds)
{
	int *p = (int *)fds;
	if (u_unshare(CLONE_NEWUSER))
		return 1;
	char c = 1;
	u_write(p[1], &c, 1);
	u_read(p[2], &c, 1);	// until the parent has joined
	return 0;
}

// A privileged task joins a user namespace another task made.
int join_user_namespace(ulong)
{
	int up[2], down[2];
	CHECK_EQ(u_pipe2(up, 0), 0);
	CHECK_EQ(u_pipe2(down, 0), 0);
	static int fds[3];
	fds[0] = up[0];
	fds[1] = up[1];
	fds[2] = down[0];
	long pid = fork();
	if (pid == 0)
		exit(wait_in_user_namespace((ulong)fds));
	char c;
	CHECK_EQ(u_read(up[0], &c, 1), 1);
	char who[12];
	proc_utoa((ulong)pid, who);
	char path[64];
	proc_path(path, NS_PROC "/", who, "/ns/user");
	long fd = u_open(path, 0);
	CHECK_EQ(fd >= 0, 1);
	CHECK_EQ(setns(fd, CLONE_NEWUSER), 0);
	CHECK_EQ(same_link("self", who, "user"), 1);
	u_write(down[1], &c, 1);
	CHECK_EQ(wait_for(pid), exited_with(0));
	return failures;
}

// A namespace file bound onto a file names the namespace there, even after
// the task that lived in it has gone.
int bind_keeps_namespace(ulong)
{
	long f = u_open("/nsbind", 0x40 | 1, 0600);
	CHECK_EQ(f >= 0, 1);
	u_close(f);
	CHECK_EQ(u_unshare(CLONE_NEWUTS), 0);
	CHECK_EQ(sys(NR_mount, (long)NS_PROC "/self/ns/uts", (long)"/nsbind", 0, 0x1000, 0), 0);
	char text[64];
	CHECK_EQ(ns_link("self", "uts", text, sizeof(text)) > 0, 1);
	stat64 st;
	CHECK_EQ(u_stat64("/nsbind", &st), 0);
	CHECK_EQ(st.mode, 0100444u);
	// "uts:[N]": the bound file's inode number is N.
	u64 n = 0;
	for (const char *c = text + 5; *c >= '0' && *c <= '9'; c++)
		n = n * 10 + (u64)(*c - '0');
	CHECK_EQ(st.ino == n, 1);
	return failures;
}

void bound_namespace_outlives_its_task()
{
	CHECK_EQ(in_child(bind_keeps_namespace, 0), exited_with(0));
	stat64 st;
	CHECK_EQ(u_stat64("/nsbind", &st), 0);
	CHECK_EQ(st.mode, 0100444u);
	CHECK_EQ(st.ino != 4026531838ull, 1);
	long fd = u_open("/nsbind", 0);
	CHECK_EQ(fd >= 0, 1);
	u_close(fd);
	CHECK_EQ(sys(NR_umount2, (long)"/nsbind", 0), 0);
	CHECK_EQ(u_stat64("/nsbind", &st), 0);
	CHECK_EQ(st.mode, 0100600u);
}

} // namespace

int main(int, char **)
{
	ns_mount_proc();
	links();
	CHECK_EQ(in_child(in_new_namespaces, 0), exited_with(0));
	CHECK_EQ(in_child(user_namespace_rules, 0), exited_with(0));
	CHECK_EQ(in_child(join_user_namespace, 0), exited_with(0));
	bound_namespace_outlives_its_task();
	return failures;
}
