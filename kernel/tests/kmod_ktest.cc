// Module requests and user-mode helpers: a request runs the program named
// by the "modprobe" setting with modprobe's arguments and environment,
// waits for its exit (or only its exec), reports its exit status, and the
// refusals that start nothing.
#include <omvek/capability.h>
#include <omvek/delay.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/fs.h>
#include <omvek/init_syscalls.h>
#include <omvek/jiffies.h>
#include <omvek/kthread.h>
#include <omvek/kmod.h>
#include <omvek/ktest.h>
#include <omvek/sched/task.h>
#include <omvek/pid.h>
#include <omvek/sched/signal.h>
#include <omvek/string.h>
#include <omvek/sysctl.h>
#include <omvek/umh.h>
#include "../../arch/x86/entry/tests/user_loader.h"

namespace {

const char helper_path[] = "/ktest_kmod/kmod_helper";
const char log_path[] = "/kmod_helper.log";

char log_text[2048];

// Writes the recording program's file once: 0 or an error.
int install_helper()
{
	const user_program_image *prog = user_program_find("kmod_helper");
	if (!prog)
		return -ENOENT;
	return user_program_install(prog, helper_path);
}

// The helper's log, terminated; null when there is none.
const char *read_log()
{
	file *f = filp_open(log_path, O_RDONLY, 0);
	if (IS_ERR(f))
		return nullptr;
	loff_t pos = 0;
	ssize_t n = kernel_read(f, log_text, sizeof(log_text) - 1, &pos);
	filp_close(f, nullptr);
	ktest_flush_fput();
	if (n < 0)
		return nullptr;
	log_text[n] = 0;
	return log_text;
}

// Points "modprobe" at the helper with an empty log; puts both back.
struct kmod_fixture {
	char saved[KMOD_PATH_LEN];
	int err;
	kmod_fixture(const char *path = helper_path)
	{
		memcpy(saved, modprobe_program_path, sizeof(saved));
		err = install_helper();
		strscpy(modprobe_program_path, path, sizeof(modprobe_program_path));
		(void)init_unlink(log_path);
	}
	~kmod_fixture()
	{
		memcpy(modprobe_program_path, saved, sizeof(saved));
		(void)init_unlink(log_path);
	}
};

void request_runs_the_program(ktest *t)
{
	kmod_fixture fx;
	KASSERT_EQ(t, fx.err, 0);
	KEXPECT_EQ(t, request_module("fs-%s", "nosuchfs"), 0);
	KEXPECT_STREQ(t, read_log(),
		      "/ktest_kmod/kmod_helper\n-q\n--\nfs-nosuchfs\n"
		      "HOME=/\nTERM=omvek\nPATH=/sbin:/usr/sbin:/bin:/usr/bin\n"
		      "umask=022\nuid=0\n\n");
}

void exit_status_is_the_result(ktest *t)
{
	kmod_fixture fx;
	KASSERT_EQ(t, fx.err, 0);
	// The wait status of the program's exit.
	KEXPECT_EQ(t, request_module("exit-7"), 7 << 8);
	KEXPECT_TRUE(t, read_log() != nullptr);
}

void nowait_returns_after_the_exec(ktest *t)
{
	kmod_fixture fx;
	KASSERT_EQ(t, fx.err, 0);
	KEXPECT_EQ(t, request_module_nowait("sleep-%d", 20), 0);
	// The program still sleeps.
	KEXPECT_TRUE(t, read_log() == nullptr);
	const char *log = nullptr;
	for (int i = 0; i < 200 && !(log = read_log()); i++)
		msleep(10);
	KEXPECT_TRUE(t, log && strstr(log, "\nsleep-20\n"));
}

void refusals_start_nothing(ktest *t)
{
	{
		kmod_fixture fx("");
		KASSERT_EQ(t, fx.err, 0);
		KEXPECT_EQ(t, request_module("fs-ext9"), -ENOENT);
	}
	kmod_fixture fx;
	KASSERT_EQ(t, fx.err, 0);
	char name[61];
	memset(name, 'm', 60);
	name[60] = 0;
	KEXPECT_EQ(t, request_module("%s", name), -ENAMETOOLONG);
	name[59] = 0;
	KEXPECT_EQ(t, request_module("exit-3%s", name + 7), 3 << 8);
	// Only the 59-byte name ran.
	const char *log = read_log();
	KEXPECT_TRUE(t, log && !strstr(log, name));
	KEXPECT_TRUE(t, log && strstr(log, "exit-3mmm"));
}

void missing_program_is_an_error(ktest *t)
{
	kmod_fixture fx("/ktest_kmod/no_such_program");
	KASSERT_EQ(t, fx.err, 0);
	KEXPECT_EQ(t, request_module("fs-nosuchfs"), -ENOENT);
	KEXPECT_TRUE(t, read_log() == nullptr);
}

int cleanups;
void count_cleanup(umh_request *) { cleanups++; }

void helper_refusals(ktest *t)
{
	cleanups = 0;
	umh_request *info = call_usermodehelper_setup("", nullptr, nullptr, GFP_KERNEL, nullptr,
						      count_cleanup, nullptr);
	KASSERT_TRUE(t, info != nullptr);
	KEXPECT_EQ(t, call_usermodehelper_exec(info, UMH_WAIT_PROC), 0);
	KEXPECT_EQ(t, cleanups, 1);

	info = call_usermodehelper_setup(nullptr, nullptr, nullptr, GFP_KERNEL, nullptr,
					 count_cleanup, nullptr);
	KASSERT_TRUE(t, info != nullptr);
	KEXPECT_EQ(t, call_usermodehelper_exec(info, UMH_WAIT_PROC), -EINVAL);
	KEXPECT_EQ(t, cleanups, 2);

	KASSERT_EQ(t, usermodehelper_disable(), 0);
	info = call_usermodehelper_setup(helper_path, nullptr, nullptr, GFP_KERNEL, nullptr,
					 count_cleanup, nullptr);
	int ret = info ? call_usermodehelper_exec(info, UMH_WAIT_PROC) : -ENOMEM;
	KEXPECT_EQ(t, usermodehelper_read_trylock(), -EAGAIN);
	usermodehelper_enable();
	KEXPECT_EQ(t, ret, -EBUSY);
	KEXPECT_EQ(t, cleanups, 3);
	KEXPECT_EQ(t, usermodehelper_read_trylock(), 0);
	usermodehelper_read_unlock();
	KEXPECT_EQ(t, __usermodehelper_disable(UMH_ENABLED), -EINVAL);

	// Waiting for helpers to be enabled: the time left, or 0 after the
	// whole time-out.
	KEXPECT_EQ(t, usermodehelper_read_lock_wait(-1), -EINVAL);
	KEXPECT_TRUE(t, usermodehelper_read_lock_wait(10) > 0);
	usermodehelper_read_unlock();
	KASSERT_EQ(t, usermodehelper_disable(), 0);
	unsigned long before = jiffies;
	long left = usermodehelper_read_lock_wait(10);
	long waited = (long)(jiffies - before);
	usermodehelper_enable();
	KEXPECT_EQ(t, left, 0);
	KEXPECT_TRUE(t, waited >= 10);
}

// Without waiting the call returns at once; the program runs later with
// the arguments, which the caller keeps alive.
void no_wait_helper_runs_later(ktest *t)
{
	kmod_fixture fx;
	KASSERT_EQ(t, fx.err, 0);
	static char *argv[] = {(char *)helper_path, (char *)"-q", (char *)"--", (char *)"no-wait-mode",
			       nullptr};
	static char *envp[] = {(char *)"HOME=/", nullptr};
	KEXPECT_EQ(t, call_usermodehelper(helper_path, argv, envp, UMH_NO_WAIT), 0);
	const char *log = nullptr;
	for (int i = 0; i < 200 && !(log = read_log()); i++)
		msleep(10);
	KEXPECT_TRUE(t, log && strstr(log, "\nno-wait-mode\nHOME=/\numask=022\n"));
}

// Writing the capability sets can only take capabilities away.
void capability_sets_only_shrink(ktest *t)
{
	const sysctl_entry *bset = &usermodehelper_table[0];
	KEXPECT_STREQ(t, bset->name, "bset");
	kernel_cap_t *cap = (kernel_cap_t *)bset->data;
	ktest_restore<kernel_cap_t> keep(cap);

	char buf[64];
	strscpy(buf, "4294967295\t4294967295\n", sizeof(buf));
	size_t len = strlen(buf);
	loff_t pos = 0;
	*cap = 0xffff;
	KEXPECT_EQ(t, bset->handler(bset, 1, buf, &len, &pos), 0);
	KEXPECT_EQ(t, *cap, 0xffffull);
	strscpy(buf, "255 0", sizeof(buf));
	len = strlen(buf);
	pos = 0;
	KEXPECT_EQ(t, bset->handler(bset, 1, buf, &len, &pos), 0);
	KEXPECT_EQ(t, *cap, 0xffull);
	*cap = 0x100000001ull;
	len = sizeof(buf);
	pos = 0;
	KEXPECT_EQ(t, bset->handler(bset, 0, buf, &len, &pos), 0);
	buf[len] = 0;
	KEXPECT_STREQ(t, buf, "1\t1\n");
}

struct busy_request {
	task_struct *task;
	int ret;
};

int busy_requester(void *arg)
{
	busy_request *r = (busy_request *)arg;
	r->ret = request_module("sleep-%d", 8000);
	return 0;
}

// Fifty requests held by their programs make the next one wait 5 s,
// report the busy limit and fail; the fifty all succeed.
void fifty_requests_at_once(ktest *t)
{
	kmod_fixture fx;
	KASSERT_EQ(t, fx.err, 0);
	static busy_request reqs[MAX_KMOD_CONCURRENT];
	int started = 0;
	for (int i = 0; i < MAX_KMOD_CONCURRENT; i++) {
		reqs[i] = {nullptr, -1};
		task_struct *k = kthread_run(busy_requester, &reqs[i], "kmodbusy%d", i);
		if (IS_ERR(k))
			break;
		get_task_struct(k);
		reqs[i].task = k;
		started++;
	}
	KEXPECT_EQ(t, started, MAX_KMOD_CONCURRENT);
	// Let every requester take its slot.
	msleep(1000);
	u64 mark = ktest_log_mark();
	unsigned long before = jiffies;
	KEXPECT_EQ(t, request_module("fs-late"), -ETIME);
	long waited = (long)(jiffies - before);
	KEXPECT_TRUE(t, waited >= 5 * HZ && waited < 6 * HZ);
	KEXPECT_TRUE(t, ktest_log_has(mark,
		"request_module: modprobe fs-late cannot be processed, kmod busy with 50 threads for more than 5 seconds now"));
	for (int i = 0; i < started; i++) {
		(void)kthread_stop_put(reqs[i].task);
		KEXPECT_EQ(t, reqs[i].ret, 0);
	}
	// The late request never ran.
	const char *log = read_log();
	KEXPECT_TRUE(t, log && !strstr(log, "fs-late"));
}

struct killable_request {
	umh_request *info;
	int ret;
	int waiting;
};

// A process that waits killably for a helper; it never returns to user
// mode.
int killable_waiter(void *arg)
{
	killable_request *r = (killable_request *)arg;
	WRITE_ONCE(r->waiting, 1);
	r->ret = call_usermodehelper_exec(r->info, UMH_WAIT_PROC | UMH_KILLABLE);
	do_exit(0);
}

// A killed waiter returns at once; the helper frees the request later,
// once its program has exited.
void killed_waiter_leaves_the_request(ktest *t)
{
	kmod_fixture fx;
	KASSERT_EQ(t, fx.err, 0);
	static char *argv[] = {(char *)helper_path, (char *)"-q", (char *)"--", (char *)"sleep-300",
			       nullptr};
	static char *envp[] = {(char *)"HOME=/", nullptr};
	cleanups = 0;
	static killable_request r;
	r = {call_usermodehelper_setup(helper_path, argv, envp, GFP_KERNEL, nullptr, count_cleanup,
				       nullptr), 1, 0};
	KASSERT_TRUE(t, r.info != nullptr);
	pid_t child = user_mode_thread(killable_waiter, &r, SIGCHLD);
	KASSERT_TRUE(t, child > 0);
	while (!READ_ONCE(r.waiting))
		msleep(1);
	msleep(50);
	struct pid *p = find_get_pid(child);
	KEXPECT_EQ(t, kill_pid(p, SIGKILL, 1), 0);
	put_pid(p);
	int status;
	while (kernel_wait(child, &status) == -ERESTARTSYS)
		schedule();
	KEXPECT_EQ(t, r.ret, -ERESTARTSYS);
	// The program still sleeps and owns the request.
	KEXPECT_EQ(t, cleanups, 0);
	for (int i = 0; i < 200 && !READ_ONCE(cleanups); i++)
		msleep(10);
	KEXPECT_EQ(t, cleanups, 1);
	KEXPECT_TRUE(t, read_log() && strstr(read_log(), "\nsleep-300\n"));
}

} // namespace

KTEST_SUITE(kmod,
	KTEST_CASE(request_runs_the_program),
	KTEST_CASE(exit_status_is_the_result),
	KTEST_CASE(nowait_returns_after_the_exec),
	KTEST_CASE(refusals_start_nothing),
	KTEST_CASE(missing_program_is_an_error),
	KTEST_CASE(helper_refusals),
	KTEST_CASE(no_wait_helper_runs_later),
	KTEST_CASE(killed_waiter_leaves_the_request),
	KTEST_CASE(capability_sets_only_shrink),
	KTEST_CASE(fifty_requests_at_once));
