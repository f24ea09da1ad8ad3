// POSIX message queues: priority order, non-blocking and timed waits on the
// real-time clock, signal notification and its one-owner rule, the queue
// file's text, unlink while open, the limits under /proc/sys/fs/mqueue,
// one set of queues per IPC namespace, and refused arguments.
#include "../lib/ipc.h"
#include "../lib/mqueue.h"

namespace {

constexpr ulong CLONE_NEWIPC = 0x8000000;
constexpr int SIGUSR1 = 10;
#define MQ_SYS IPC_PROC "/sys/fs/mqueue/"

bool same(const char *a, const char *b, ulong n)
{
	for (ulong i = 0; i < n; i++)
		if (a[i] != b[i])
			return false;
	return true;
}

long write_file(const char *path, const char *text)
{
	long fd = u_open(path, 1);
	if (fd < 0)
		return fd;
	long n = u_write(fd, text, u_strlen(text));
	u_close(fd);
	return n;
}

bool file_is(const char *path, const char *want)
{
	char buf[128] = {};
	return u_read_file(path, buf, sizeof(buf)) >= 0 && u_streq(buf, want);
}

// Two 5s and a 9 come out as the 9, then the 5s in sending order; the
// priority is reported and a full queue refuses a non-blocking sender.
void priority_order()
{
	mq_attr_rec attr = {0, 3, 16, 0, {}};
	long q = mq_open("order", MQ_RDWR | MQ_CREAT | MQ_EXCL | MQ_NONBLOCK, 0600, &attr);
	CHECK_EQ(q >= 0, 1);
	CHECK_EQ(mq_send(q, "a5", 2, 5), 0);
	CHECK_EQ(mq_send(q, "b5", 2, 5), 0);
	CHECK_EQ(mq_send(q, "c9x", 3, 9), 0);
	CHECK_EQ(mq_send(q, "d", 1, 1), -EAGAIN_);
	mq_attr_rec cur;
	CHECK_EQ(mq_getsetattr(q, nullptr, &cur), 0);
	CHECK_EQ(cur.curmsgs, 3);
	CHECK_EQ(cur.flags, MQ_NONBLOCK);
	CHECK_EQ(cur.maxmsg, 3);
	CHECK_EQ(cur.msgsize, 16);
	static const struct {
		const char *text;
		long len;
		unsigned prio;
	} want[] = {{"c9x", 3, 9}, {"a5", 2, 5}, {"b5", 2, 5}};
	for (const auto &w : want) {
		char buf[16] = {};
		unsigned prio = 99;
		CHECK_EQ(mq_receive(q, buf, sizeof(buf), &prio), w.len);
		CHECK_EQ(same(buf, w.text, (ulong)w.len), 1);
		CHECK_EQ(prio, w.prio);
	}
	char buf[16];
	CHECK_EQ(mq_receive(q, buf, sizeof(buf), nullptr), -EAGAIN_);
	// Switching the open file to blocking leaves the queue's flags alone.
	mq_attr_rec blocking = {0, 0, 0, 0, {}};
	CHECK_EQ(mq_getsetattr(q, &blocking, nullptr), 0);
	CHECK_EQ(mq_getsetattr(q, nullptr, &cur), 0);
	CHECK_EQ(cur.flags, 0);
	CHECK_EQ(u_close(q), 0);
	CHECK_EQ(mq_unlink("order"), 0);
}

// Time-outs are absolute times of the real-time clock, in both widths.
void timeouts()
{
	long q = mq_open("timed", MQ_RDWR | MQ_CREAT, 0600);
	CHECK_EQ(q >= 0, 1);
	char buf[8192];
	timespec_rec now;
	CHECK_EQ(u_clock_gettime(0, &now), 0);
	long long start = u_spec_ns(now);
	timespec_rec abs = now;
	abs.nsec += 30000000;
	if (abs.nsec >= 1000000000) {
		abs.nsec -= 1000000000;
		abs.sec++;
	}
	CHECK_EQ(mq_receive(q, buf, sizeof(buf), nullptr, &abs), -ETIMEDOUT_);
	CHECK_EQ(u_clock_ns(0) >= start + 30000000, 1);
	// A deadline already past does not wait (the clock may start at 0).
	timespec64_rec past = {0, 0};
	CHECK_EQ(mq_receive64(q, buf, sizeof(buf), nullptr, &past), -ETIMEDOUT_);
	CHECK_EQ(mq_send64(q, "x", 1, 0, &past), 0);	// room: no wait at all
	CHECK_EQ(mq_receive64(q, buf, sizeof(buf), nullptr, &past), 1);
	// Bad time-outs, whether or not a wait would be needed.
	timespec_rec bad[] = {{0, 1000000000}, {0, -1}, {-1, 0}};
	for (const auto &b : bad) {
		CHECK_EQ(mq_receive(q, buf, sizeof(buf), nullptr, &b), -EINVAL);
		CHECK_EQ(mq_send(q, "y", 1, 0, &b), -EINVAL);
	}
	CHECK_EQ(mq_receive(q, buf, sizeof(buf), nullptr, (const timespec_rec *)4), -EFAULT);
	CHECK_EQ(u_close(q), 0);
	CHECK_EQ(mq_unlink("timed"), 0);
}

int wake_receiver(ulong q)
{
	nanosleep_ms(20);
	return mq_send((long)q, "late", 4, 3) == 0 ? 0 : 1;
}

// A blocked receiver gets the message straight from the sender.
void handover()
{
	long q = mq_open("handover", MQ_RDWR | MQ_CREAT, 0600);
	CHECK_EQ(q >= 0, 1);
	long pid = fork();
	if (pid == 0)
		sys_int80(NR_exit, wake_receiver((ulong)q));
	char buf[8192];
	unsigned prio = 0;
	CHECK_EQ(mq_receive(q, buf, sizeof(buf), &prio), 4);
	CHECK_EQ(same(buf, "late", 4), 1);
	CHECK_EQ(prio, 3u);
	CHECK_EQ(wait_for(pid), exited_with(0));
	CHECK_EQ(u_close(q), 0);
	CHECK_EQ(mq_unlink("handover"), 0);
}

int try_register(ulong q)
{
	sigevent_mq_rec ev = {7, SIGUSR1, SIGEV_SIGNAL, {}};
	return mq_notify((long)q, &ev) == -EBUSY_ ? 0 : 1;
}

// One owner at a time; the signal fires when a message arrives at an empty
// queue and uses the registration up; closing any descriptor of the queue
// drops the owner's registration.
void notification()
{
	long q = mq_open("notify", MQ_RDWR | MQ_CREAT | MQ_NONBLOCK, 0600);
	CHECK_EQ(q >= 0, 1);
	u64 set = sigbit(SIGUSR1);
	CHECK_EQ(sigprocmask(SIG_BLOCK, &set, nullptr), 0);
	sigevent_mq_rec ev = {0x1234, SIGUSR1, SIGEV_SIGNAL, {}};
	CHECK_EQ(mq_notify(q, &ev), 0);
	CHECK_EQ(in_child(try_register, (ulong)q), exited_with(0));
	CHECK_EQ(mq_notify(q, &ev), -EBUSY_);
	CHECK_EQ(mq_send(q, "m", 1, 0), 0);
	siginfo_rec info = {};
	CHECK_EQ(u_sigtimedwait_ms(set, &info, 1000), SIGUSR1);
	CHECK_EQ(info.code, SI_MESGQ);
	CHECK_EQ(info.pid, getpid());
	CHECK_EQ(info.status, 0x1234);	// the value
	// Used up: another message does not signal, and registering works.
	CHECK_EQ(mq_send(q, "n", 1, 0), 0);
	CHECK_EQ(u_sigtimedwait_ms(set, &info, 20), -EAGAIN_);
	CHECK_EQ(mq_notify(q, &ev), 0);
	// A message to a non-empty queue does not fire it either.
	CHECK_EQ(mq_send(q, "o", 1, 0), 0);
	CHECK_EQ(u_sigtimedwait_ms(set, &info, 20), -EAGAIN_);
	// The queue file names the owner.
	CHECK_EQ(sys(NR_mount, (long)"none", (long)"/mq", (long)"mqueue", 0, 0), 0);
	char text[128] = {};
	CHECK_EQ(u_read_file("/mq/notify", text, sizeof(text)), 60);
	char want[96] = "QSIZE:3          NOTIFY:0     SIGNO:10    NOTIFY_PID:";
	long n = (long)u_strlen(want);
	n += proc_utoa((ulong)getpid(), want + n);
	while (n < 59)
		want[n++] = ' ';
	want[n++] = '\n';
	want[n] = 0;
	CHECK_EQ(u_streq(text, want), 1);
	// Closing another descriptor of the queue removes the registration.
	long q2 = mq_open("notify", MQ_RDONLY);
	CHECK_EQ(q2 >= 0, 1);
	CHECK_EQ(u_close(q2), 0);
	CHECK_EQ(u_read_file("/mq/notify", text, sizeof(text)), 60);
	CHECK_EQ(u_contains(text, "NOTIFY_PID:0 "), 1);
	CHECK_EQ(mq_notify(q, &ev), 0);
	CHECK_EQ(mq_notify(q, nullptr), 0);	// removed by its owner
	CHECK_EQ(in_child(try_register, (ulong)q), exited_with(1));
	CHECK_EQ(sigprocmask(SIG_UNBLOCK, &set, nullptr), 0);
	CHECK_EQ(u_close(q), 0);
	CHECK_EQ(u_unlink("/mq/notify"), 0);
	CHECK_EQ(mq_open("notify", MQ_RDONLY), -ENOENT);
}

// An unlinked queue lives on for its descriptors; the name is free at once.
void unlink_while_open()
{
	long q = mq_open("gone", MQ_RDWR | MQ_CREAT | MQ_EXCL, 0600);
	CHECK_EQ(q >= 0, 1);
	CHECK_EQ(mq_send(q, "kept", 4, 1), 0);
	CHECK_EQ(mq_unlink("gone"), 0);
	CHECK_EQ(mq_unlink("gone"), -ENOENT);
	CHECK_EQ(mq_open("gone", MQ_RDWR), -ENOENT);
	long fresh = mq_open("gone", MQ_RDWR | MQ_CREAT | MQ_EXCL | MQ_NONBLOCK, 0600);
	CHECK_EQ(fresh >= 0, 1);
	char buf[8192];
	CHECK_EQ(mq_receive(fresh, buf, sizeof(buf), nullptr), -EAGAIN_);
	CHECK_EQ(mq_receive(q, buf, sizeof(buf), nullptr), 4);
	CHECK_EQ(same(buf, "kept", 4), 1);
	CHECK_EQ(u_close(q), 0);
	CHECK_EQ(u_close(fresh), 0);
	CHECK_EQ(mq_unlink("gone"), 0);
}

// The queue's text and its directory entry through a mount of the file
// system.
void queue_file()
{
	long q = mq_open("listed", MQ_WRONLY | MQ_CREAT, 0640);
	CHECK_EQ(q >= 0, 1);
	CHECK_EQ(mq_send(q, "abc", 3, 1), 0);
	CHECK_EQ(mq_send(q, "def", 3, 2), 0);
	char text[128] = {};
	CHECK_EQ(u_read_file("/mq/listed", text, sizeof(text)), 60);
	CHECK_EQ(u_streq(text, "QSIZE:6          NOTIFY:0     SIGNO:0     NOTIFY_PID:0     \n"), 1);
	stat64 st;
	CHECK_EQ(u_stat64("/mq/listed", &st), 0);
	CHECK_EQ(st.size, 80);
	CHECK_EQ(st.mode, 0100640u);
	CHECK_EQ(u_stat64("/mq", &st), 0);
	CHECK_EQ(st.mode, 041777u);
	CHECK_EQ(st.size, 60);	// 40 and 20 per queue
	CHECK_EQ(u_close(q), 0);
	CHECK_EQ(mq_unlink("listed"), 0);
	CHECK_EQ(u_stat64("/mq", &st), 0);
	CHECK_EQ(st.size, 40);
}

// Refused arguments, each with its error.
void bad_arguments()
{
	mq_attr_rec small = {0, 2, 8, 0, {}};
	long q = mq_open("bad", MQ_RDWR | MQ_CREAT, 0600, &small);
	CHECK_EQ(q >= 0, 1);
	long ro = mq_open("bad", MQ_RDONLY);
	int pipefd[2];
	CHECK_EQ(u_pipe2(pipefd, 0), 0);
	char buf[64];
	mq_attr_rec zero_msgs = {0, 0, 8, 0, {}};
	mq_attr_rec neg_size = {0, 2, -1, 0, {}};
	mq_attr_rec too_many = {0, 65537, 8, 0, {}};
	mq_attr_rec flags_bad = {1, 0, 0, 0, {}};
	sigevent_mq_rec kind_bad = {0, SIGUSR1, 3, {}};
	sigevent_mq_rec signo_bad = {0, 65, SIGEV_SIGNAL, {}};
	sigevent_mq_rec thread_bad_cookie = {4, pipefd[0], SIGEV_THREAD, {}};
	static const char cookie[32] = {};
	sigevent_mq_rec thread_no_fd = {(int)(long)cookie, 999, SIGEV_THREAD, {}};
	const struct {
		const char *what;
		long got, want;
	} cases[] = {
		{"priority 32768", mq_send(q, "x", 1, 32768), -EINVAL},
		{"send on a closed descriptor", mq_send(999, "x", 1, 0), -EBADF_},
		{"send on a pipe", mq_send(pipefd[1], "x", 1, 0), -EBADF_},
		{"send on a read-only queue", mq_send(ro, "x", 1, 0), -EBADF_},
		{"receive on a pipe", mq_receive(pipefd[0], buf, sizeof(buf), nullptr), -EBADF_},
		{"message above the size", mq_send(q, buf, 9, 0), -EMSGSIZE_},
		{"buffer below the size", mq_receive(q, buf, 7, nullptr), -EMSGSIZE_},
		{"unreadable text", mq_send(q, (const char *)4, 4, 0), -EFAULT},
		{"access mode 3", mq_open("bad", 3), -EINVAL},
		{"create exclusive", mq_open("bad", MQ_RDWR | MQ_CREAT | MQ_EXCL), -EEXIST},
		{"absent without create", mq_open("absent", MQ_RDWR), -ENOENT},
		{"no messages", mq_open("b1", MQ_RDWR | MQ_CREAT, 0600, &zero_msgs), -EINVAL},
		{"negative size", mq_open("b2", MQ_RDWR | MQ_CREAT, 0600, &neg_size), -EINVAL},
		{"above the hard maximum", mq_open("b3", MQ_RDWR | MQ_CREAT, 0600, &too_many), -EINVAL},
		{"unreadable attributes", mq_open("b4", MQ_RDWR | MQ_CREAT, 0600, (const mq_attr_rec *)4), -EFAULT},
		{"empty name", mq_open("", MQ_RDWR | MQ_CREAT, 0600), -ENOENT},
		{"name ..", mq_open("..", MQ_RDWR | MQ_CREAT, 0600), -EACCES},
		{"attribute flags", mq_getsetattr(q, &flags_bad, nullptr), -EINVAL},
		{"attributes of a pipe", mq_getsetattr(pipefd[0], nullptr, nullptr), -EBADF_},
		{"notification kind", mq_notify(q, &kind_bad), -EINVAL},
		{"notification signal", mq_notify(q, &signo_bad), -EINVAL},
		{"notification of a pipe", mq_notify(pipefd[0], nullptr), -EBADF_},
		{"thread cookie unreadable", mq_notify(q, &thread_bad_cookie), -EFAULT},
		{"thread socket closed", mq_notify(q, &thread_no_fd), -EBADF_},
		{"unlink absent", mq_unlink("absent"), -ENOENT},
	};
	for (const auto &c : cases) {
		if (c.got != c.want) {
			put("case: ");
			put(c.what);
			put("\n");
		}
		CHECK_EQ(c.got, c.want);
	}
	u_close(ro);
	u_close(pipefd[0]);
	u_close(pipefd[1]);
	CHECK_EQ(u_close(q), 0);
	CHECK_EQ(mq_unlink("bad"), 0);
}

// In a namespace of its own, as an unprivileged user: the limits start at
// the defaults, bind creations, and refuse values out of range.
int limits_in_own_namespace(ulong)
{
	CHECK_EQ(u_unshare(CLONE_NEWIPC), 0);
	// Nothing of the parent's queues is visible.
	CHECK_EQ(mq_open("outer", MQ_RDONLY), -ENOENT);
	static const struct {
		const char *file, *value;
	} defaults[] = {
		{MQ_SYS "queues_max", "256\n"}, {MQ_SYS "msg_max", "10\n"}, {MQ_SYS "msgsize_max", "8192\n"},
		{MQ_SYS "msg_default", "10\n"}, {MQ_SYS "msgsize_default", "8192\n"},
	};
	for (const auto &d : defaults)
		CHECK_EQ(file_is(d.file, d.value), 1);
	static const struct {
		const char *file, *value;
	} out_of_range[] = {
		{MQ_SYS "msg_max", "0"}, {MQ_SYS "msg_max", "65537"}, {MQ_SYS "msgsize_max", "127"},
		{MQ_SYS "msgsize_max", "16777217"}, {MQ_SYS "msg_default", "0"}, {MQ_SYS "msgsize_default", "100"},
	};
	for (const auto &o : out_of_range)
		CHECK_EQ(write_file(o.file, o.value), -EINVAL);
	CHECK_EQ(write_file(MQ_SYS "queues_max", "1"), 1);
	CHECK_EQ(write_file(MQ_SYS "msg_default", "4"), 1);
	CHECK_EQ(u_become(1000), 0);
	mq_attr_rec eleven = {0, 11, 128, 0, {}};
	CHECK_EQ(mq_open("big", MQ_RDWR | MQ_CREAT, 0600, &eleven), -EINVAL);
	long q = mq_open("one", MQ_RDWR | MQ_CREAT, 0600);
	CHECK_EQ(q >= 0, 1);
	mq_attr_rec cur;
	CHECK_EQ(mq_getsetattr(q, nullptr, &cur), 0);
	CHECK_EQ(cur.maxmsg, 4);
	CHECK_EQ(cur.msgsize, 8192);
	CHECK_EQ(mq_open("two", MQ_RDWR | MQ_CREAT, 0600), -ENOSPC_);
	// The memory charge counts against RLIMIT_MSGQUEUE (12): 10 messages
	// of 8192 bytes cost 82400 bytes.
	CHECK_EQ(mq_unlink("one"), 0);
	CHECK_EQ(u_close(q), 0);
	rlimit_rec lim = {82399, 82400};
	CHECK_EQ(u_setrlimit(12, &lim), 0);
	mq_attr_rec ten = {0, 10, 8192, 0, {}};
	CHECK_EQ(mq_open("charged", MQ_RDWR | MQ_CREAT, 0600, &ten), -EMFILE_);
	lim = {82400, 82400};
	CHECK_EQ(u_setrlimit(12, &lim), 0);
	q = mq_open("charged", MQ_RDWR | MQ_CREAT, 0600, &ten);
	CHECK_EQ(q >= 0, 1);
	return failures;
}

void namespaces()
{
	long q = mq_open("outer", MQ_RDWR | MQ_CREAT, 0600);
	CHECK_EQ(q >= 0, 1);
	CHECK_EQ(in_child(limits_in_own_namespace, 0), exited_with(0));
	// The parent's limits and queue are untouched.
	CHECK_EQ(file_is(MQ_SYS "queues_max", "256\n"), 1);
	CHECK_EQ(file_is(MQ_SYS "msg_default", "10\n"), 1);
	CHECK_EQ(u_close(q), 0);
	CHECK_EQ(mq_unlink("outer"), 0);
}

} // namespace

int main(int, char **)
{
	ipc_mount_proc();
	u_mkdir("/mq", 0755);
	priority_order();
	timeouts();
	handover();
	notification();
	unlink_while_open();
	queue_file();
	bad_arguments();
	namespaces();
	return failures;
}
