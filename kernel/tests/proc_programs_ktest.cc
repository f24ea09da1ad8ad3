// The process, signal and capability programs of usr/tests (proc_*, sig_*,
// cap_*), each written to a file on the root file system and executed in a
// process of its own, so that it has a real address space to fork. Exit
// status 0 means every check of the program held; each program gets a
// verdict line "USER <name>: ok ..." or "USER <name>: FAILED ...".
#include <omvek/binfmts.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/fs.h>
#include <omvek/init_syscalls.h>
#include <omvek/ktest.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/sprintf.h>
#include "../../arch/x86/entry/tests/user_loader.h"

namespace {

const char dir[] = "/proc_ktest";

struct run_request {
	const char *path;
	const char *argv[2];
	int err;
	task_struct *task;
};

int exec_thread(void *arg)
{
	run_request *r = (run_request *)arg;
	r->task = get_task_struct(current);
	const char *const envp[] = {nullptr};
	int err = kernel_execve(r->path, r->argv, envp);
	WRITE_ONCE(r->err, err);
	if (err)
		do_exit(0x7f << 8);
	return 0;
}

// Writes program name to the test directory and runs it; its wait status,
// or a negative error.
int run_program(ktest *t, const char *name)
{
	const user_program_image *img = user_program_find(name);
	if (!KEXPECT_TRUE(t, img))
		return -ENOENT;
	char path[64];
	snprintf(path, sizeof(path), "%s/%s", dir, name);
	file *f = filp_open(path, O_CREAT | O_WRONLY | O_TRUNC, 0755);
	if (!KEXPECT_FALSE(t, IS_ERR(f)))
		return -EIO;
	loff_t pos = 0;
	ssize_t n = kernel_write(f, img->start, (size_t)(img->end - img->start), &pos);
	filp_close(f, nullptr);
	if (!KEXPECT_EQ(t, n, (ssize_t)(img->end - img->start)))
		return -EIO;
	run_request r = {path, {name, nullptr}, 1, nullptr};
	pid_t pid = user_mode_thread(exec_thread, &r, SIGCHLD);
	if (!KEXPECT_TRUE(t, pid > 0))
		return pid;
	int status = -1;
	pid_t got;
	while ((got = kernel_wait(pid, &status)) == -ERESTARTSYS)
		schedule();
	task_struct *p = r.task;
	while (READ_ONCE(p->run_state) != TASK_DEAD || READ_ONCE(p->running_now))
		schedule();
	put_task_struct(p);
	(void)init_unlink(path);
	if (got < 0)
		return got;
	return r.err ? r.err : status;
}

struct dir_fixture {
	bool ok;
	explicit dir_fixture(ktest *t) : ok(KEXPECT_EQ(t, init_mkdir(dir, 0755), 0)) {}
	~dir_fixture() { (void)init_rmdir(dir); }
};

const char *const programs[] = {"proc_children", "proc_threads", "proc_exit_rules", "sig_queue", "sig_stop", "sig_rules", "cap_rules", "cap_ids", "proc_ni_calls"};

void programs_exit_with_status_zero(ktest *t)
{
	dir_fixture d(t);
	KASSERT_TRUE(t, d.ok);
	for (const char *name : programs) {
		int status = run_program(t, name);
		if (KEXPECT_EQ(t, status, 0))
			pr_info("USER %s: ok (exit status 0)\n", name);
		else if (status > 0 && (status & 0x7f) == 0)
			pr_info("USER %s: FAILED: exit status %d (failed checks)\n", name, (status >> 8) & 0xff);
		else
			pr_info("USER %s: FAILED: status %#x\n", name, status);
	}
}

// Fork, exit and wait of a minimal process, and a signal delivered to a
// handler and returned from: the program prints its "BENCH" lines.
void bench_fork_exit_wait_and_signal_delivery(ktest *t)
{
	dir_fixture d(t);
	KASSERT_TRUE(t, d.ok);
	KEXPECT_EQ(t, run_program(t, "bench_proc"), 0);
	ktest_bench_report(t, "figures in the BENCH user.fork_exit_wait and user.signal_delivery lines");
}

} // namespace

KTEST_SUITE(proc_programs,
	KTEST_CASE(programs_exit_with_status_zero),
	KTEST_BENCH(bench_fork_exit_wait_and_signal_delivery));
