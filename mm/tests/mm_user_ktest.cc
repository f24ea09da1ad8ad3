// The user programs of the address-space tests (usr/tests/mm_*.cc), each
// written to a file and executed in a process of its own with a real
// address space: their exit status is the number of their failed checks.
#include <omvek/binfmts.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/fs.h>
#include <omvek/init_syscalls.h>
#include <omvek/ktest.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include "../../arch/x86/entry/tests/user_loader.h"

namespace {

const char dir[] = "/mm_user_ktest";

bool write_file(const char *name, const void *data, size_t len)
{
	file *f = filp_open(name, O_CREAT | O_WRONLY | O_TRUNC, 0755);
	if (IS_ERR(f))
		return false;
	loff_t pos = 0;
	ssize_t n = kernel_write(f, data, len, &pos);
	filp_close(f, nullptr);
	return n == (ssize_t)len;
}

struct exec_request {
	const char *path;
	int err;
	task_struct *task;
};

int exec_thread(void *arg)
{
	exec_request *r = (exec_request *)arg;
	r->task = get_task_struct(current);
	const char *const argv[] = {r->path, nullptr};
	const char *const envp[] = {nullptr};
	int err = kernel_execve(r->path, argv, envp);
	WRITE_ONCE(r->err, err);
	if (err)
		do_exit(0x7f << 8);
	return 0;
}

// Writes the program to a file, runs it and returns its wait status (or
// a negative error).
int run_program(ktest *t, const char *name)
{
	const user_program_image *img = user_program_find(name);
	if (!KEXPECT_TRUE(t, img))
		return -ENOENT;
	char path[64];
	snprintf(path, sizeof(path), "%s/%s", dir, name);
	if (!KEXPECT_TRUE(t, write_file(path, img->start, (size_t)(img->end - img->start))))
		return -EIO;
	exec_request r = {path, 1, nullptr};
	int status = -1;
	pid_t pid = user_mode_thread(exec_thread, &r, SIGCHLD);
	if (pid < 0)
		return pid;
	pid_t got;
	while ((got = kernel_wait(pid, &status)) == -ERESTARTSYS)
		schedule();
	task_struct *p = r.task;
	while (READ_ONCE(p->run_state) != TASK_DEAD || READ_ONCE(p->running_now))
		schedule();
	put_task_struct(p);
	(void)init_unlink(path);
	KEXPECT_EQ(t, r.err, 0);
	return got < 0 ? (int)got : status;
}

struct dir_fixture {
	bool ok;
	dir_fixture() { ok = init_mkdir(dir, 0755) == 0; }
	~dir_fixture() { (void)init_rmdir(dir); }
};

void anonymous_memory_fork_munmap_fixed_and_exhaustion(ktest *t)
{
	dir_fixture d;
	KASSERT_TRUE(t, d.ok);
	KEXPECT_EQ(t, run_program(t, "mm_anon"), 0);
}

void brk_and_stack_growth(ktest *t)
{
	dir_fixture d;
	KASSERT_TRUE(t, d.ok);
	KEXPECT_EQ(t, run_program(t, "mm_brk_stack"), 0);
}

} // namespace

KTEST_SUITE(mm_user, KTEST_CASE(anonymous_memory_fork_munmap_fixed_and_exhaustion),
	    KTEST_CASE(brk_and_stack_growth));
