// Starts a user test program the test build carries in a process of its
// own, the way any program starts: its image is written once to a file of
// the boot root, and the new process executes that file.
#include <omvek/binfmts.h>
#include <omvek/delay.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/fs.h>
#include <omvek/init_syscalls.h>
#include <omvek/irqflags.h>
#include <omvek/kernel.h>
#include <omvek/ktest.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include "user_loader.h"

namespace {

const char bin_dir[] = "/ktest_bin";


// The new process's first code: bound to its processor when asked, it
// executes the program and returns to user mode as that program.
int enter_program(void *arg)
{
	user_program_handle *req = (user_program_handle *)arg;
	req->task = get_task_struct(current);
	strscpy(current->comm, req->prog->name, sizeof(current->comm));
	if (req->cpu >= 0 && cpu_online((unsigned int)req->cpu)) {
		// Bound to one processor, the next wake-up moves it there.
		{
			spin_lock_irqsave_guard g(&current->prio_lock);
			current->allowed_cpus = 1ul << req->cpu;
			current->effective_cpus = &current->allowed_cpus;
			current->allowed_count = 1;
		}
		msleep(1);
	}
	unsigned long flags;
	local_irq_save(flags);
	req->started_on = (int)smp_processor_id();
	local_irq_restore(flags);
	const char *const argv[] = {req->prog->name, nullptr};
	const char *const envp[] = {"HOME=/", "TERM=omvek", nullptr};
	// A program that cannot be executed ends the process with exit status
	// ENOEXEC, which its waiter reports.
	if (kernel_execve(req->path, argv, envp))
		do_exit(ENOEXEC << 8);
	return 0;
}

} // namespace

int user_program_install(const user_program_image *prog, const char *path)
{
	umode_t mode;
	if (init_lstat_mode(path, &mode) == 0)
		return 0;
	char dir[64];
	const char *slash = strrchr(path, '/');
	if (!slash || (size_t)(slash - path) >= sizeof(dir))
		return -EINVAL;
	memcpy(dir, path, (size_t)(slash - path));
	dir[slash - path] = '\0';
	int err = dir[0] ? init_mkdir(dir, 0755) : 0;
	if (err && err != -EEXIST)
		return err;
	file *f = filp_open(path, O_CREAT | O_WRONLY | O_TRUNC, 0755);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	size_t len = (size_t)(prog->end - prog->start);
	loff_t pos = 0;
	ssize_t n = kernel_write(f, prog->start, len, &pos);
	filp_close(f, nullptr);
	ktest_flush_fput();
	if (n < 0)
		return (int)n;
	return n == (ssize_t)len ? 0 : -EIO;
}

const user_program_image *user_program_find(const char *name)
{
	for (const user_program_image *p = user_program_images; p->name; p++)
		if (!strcmp(p->name, name))
			return p;
	return nullptr;
}

int user_program_start(const user_program_image *prog, user_program_handle *h, int cpu)
{
	*h = {prog, {}, nullptr, 0, cpu, -1};
	snprintf(h->path, sizeof(h->path), "%s/%s", bin_dir, prog->name);
	int err = user_program_install(prog, h->path);
	if (err)
		return err;
	pid_t pid = user_mode_thread(enter_program, h, SIGCHLD);
	if (pid < 0)
		return pid;
	h->pid = pid;
	return 0;
}

int user_program_wait(user_program_handle *h, user_program_result *res)
{
	int status = 0;
	pid_t got;
	while ((got = kernel_wait(h->pid, &status)) == -ERESTARTSYS)
		schedule();
	// The handle may go only once the process has left the processor for
	// the last time.
	task_struct *p = h->task;
	while (READ_ONCE(p->run_state) != TASK_DEAD || READ_ONCE(p->running_now))
		schedule();
	res->status = status;
	put_task_struct(p);
	return got < 0 ? (int)got : 0;
}

int user_program_run(const user_program_image *prog, user_program_result *res)
{
	user_program_handle h;
	int err = user_program_start(prog, &h);
	return err ? err : user_program_wait(&h, res);
}
