// User-mode helpers. A request is run from a work item on the unbound
// system workqueue, so that callers in any context can start one; the
// worker starts a user-mode thread that drops to the helpers' capability
// sets and executes the program.
//
// Exactly one party frees a request: the waiter, or (with no wait, or a
// killed waiter) the worker or the new thread. The atomic exchange of the
// completion pointer decides which.
#include <omvek/init.h>
#include <omvek/umh.h>
#include <omvek/binfmts.h>
#include <omvek/capability.h>
#include <omvek/completion.h>
#include <omvek/cred.h>
#include <omvek/errno.h>
#include <omvek/fs_struct.h>
#include <omvek/initrd.h>
#include <omvek/kernel.h>
#include <omvek/rwsem.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/slab.h>
#include <omvek/spinlock.h>
#include <omvek/sysctl.h>
#include <omvek/wait.h>

namespace {

constexpr long disable_timeout = 5 * HZ;

kernel_cap_t usermodehelper_bset = ~(kernel_cap_t)0;
kernel_cap_t usermodehelper_inheritable = ~(kernel_cap_t)0;
DEFINE_SPINLOCK(umh_sysctl_lock);

DECLARE_RWSEM(umhelper_sem);
int usermodehelper_disabled;
DECLARE_WAIT_QUEUE_HEAD(usermodehelper_disabled_waitq);
atomic_t running_helpers = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(running_helpers_waitq);

void call_usermodehelper_freeinfo(umh_request *info)
{
	if (info->cleanup)
		info->cleanup(info);
	kfree(info);
}

void umh_complete(umh_request *info)
{
	completion *comp = xchg(&info->complete, (completion *)nullptr);
	// A null completion means nobody waits (any more): the request is
	// ours to free.
	if (comp)
		complete(comp);
	else
		call_usermodehelper_freeinfo(info);
}

// The helper process's first code: it becomes the program.
int call_usermodehelper_exec_async(void *data)
{
	umh_request *info = (umh_request *)data;
	int retval;

	{
		spin_lock_irqsave_guard g(&current->sighand->siglock);
		for (k_sigaction &ka : current->sighand->action)
			ka.handler = SIG_DFL;
	}
	if (current->fs)
		current->fs->umask = 0022;
	set_user_nice(current, 0);

	cred *new_cred = prepare_kernel_cred(&init_task);
	if (!new_cred) {
		retval = -ENOMEM;
		goto out;
	}
	{
		spin_lock_guard g(&umh_sysctl_lock);
		new_cred->bounding_caps &= usermodehelper_bset;
		new_cred->inheritable_caps &= usermodehelper_inheritable;
	}
	if (info->init) {
		retval = info->init(info, new_cred);
		if (retval) {
			abort_creds(new_cred);
			goto out;
		}
	}
	commit_creds(new_cred);

	wait_for_initramfs();
	retval = kernel_execve(info->path, (const char *const *)info->argv,
			       (const char *const *)info->envp);
out:
	info->retval = retval;
	// The waiter for the exit learns the result from the worker.
	if (!(info->wait & UMH_WAIT_PROC))
		umh_complete(info);
	if (!retval)
		return 0;
	do_exit(0);
}

void call_usermodehelper_exec_work(work_struct *work)
{
	umh_request *info = container_of(work, umh_request, work_item);

	if (info->wait & UMH_WAIT_PROC) {
		kernel_sigaction(SIGCHLD, SIG_DFL);
		pid_t pid = user_mode_thread(call_usermodehelper_exec_async, info, SIGCHLD);
		if (pid < 0) {
			info->retval = pid;
		} else {
			int status = 0;
			pid_t got;
			while ((got = kernel_wait(pid, &status)) == -ERESTARTSYS)
				;
			// An exec failure was stored by the process; otherwise the
			// result is its exit status.
			if (got > 0 && !info->retval)
				info->retval = status;
		}
		kernel_sigaction(SIGCHLD, SIG_IGN);
		umh_complete(info);
	} else {
		// Its parent becomes the worker's parent, which reaps it.
		pid_t pid = user_mode_thread(call_usermodehelper_exec_async, info,
					     CLONE_PARENT | SIGCHLD);
		if (pid < 0) {
			info->retval = pid;
			umh_complete(info);
		}
	}
}

} // namespace

umh_request *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
				       int (*init)(umh_request *info, cred *new_cred),
				       void (*cleanup)(umh_request *info), void *data)
{
	umh_request *info = (umh_request *)kzalloc(sizeof(*info), gfp_mask);
	if (!info)
		return nullptr;
	INIT_WORK(&info->work_item, call_usermodehelper_exec_work);
	info->path = path;
	info->argv = argv;
	info->envp = envp;
	info->init = init;
	info->cleanup = cleanup;
	info->data = data;
	return info;
}

int call_usermodehelper_exec(umh_request *info, int wait)
{
	unsigned int state = TASK_UNINTERRUPTIBLE;
	DECLARE_COMPLETION(done);
	int retval = 0;

	if (!info->path) {
		call_usermodehelper_freeinfo(info);
		return -EINVAL;
	}
	atomic_inc(&running_helpers);
	smp_mb();
	if (usermodehelper_disabled) {
		retval = -EBUSY;
		goto out;
	}
	// An empty path disables the caller's helper.
	if (!info->path[0])
		goto out;

	info->complete = (wait == UMH_NO_WAIT) ? nullptr : &done;
	info->wait = wait;
	queue_work(system_unbound_wq, &info->work_item);
	if (wait == UMH_NO_WAIT)
		goto unlock;

	if (wait & UMH_FREEZABLE)
		state |= TASK_FREEZABLE;
	if (wait & UMH_KILLABLE) {
		retval = wait_for_completion_state(&done, state | TASK_KILLABLE);
		if (!retval)
			goto wait_done;
		// Still unclaimed: the helper frees the request.
		if (xchg(&info->complete, (completion *)nullptr))
			goto unlock;
		// The helper is completing right now.
	}
	while (wait_for_completion_state(&done, state))
		;
wait_done:
	retval = info->retval;
out:
	call_usermodehelper_freeinfo(info);
unlock:
	if (atomic_dec_and_test(&running_helpers))
		wake_up(&running_helpers_waitq);
	return retval;
}

int call_usermodehelper(const char *path, char **argv, char **envp, int wait)
{
	gfp_t gfp_mask = (wait == UMH_NO_WAIT) ? GFP_ATOMIC : GFP_KERNEL;
	umh_request *info = call_usermodehelper_setup(path, argv, envp, gfp_mask, nullptr, nullptr,
						      nullptr);
	if (!info)
		return -ENOMEM;
	return call_usermodehelper_exec(info, wait);
}

int usermodehelper_read_trylock(void)
{
	wait_entry wait;
	init_wait_entry(&wait, 0);
	int ret = 0;

	down_read(&umhelper_sem);
	for (;;) {
		prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_INTERRUPTIBLE | TASK_FREEZABLE);
		if (!usermodehelper_disabled)
			break;
		if (usermodehelper_disabled == UMH_DISABLED)
			ret = -EAGAIN;
		up_read(&umhelper_sem);
		if (ret)
			break;
		schedule();
		down_read(&umhelper_sem);
	}
	finish_wait(&usermodehelper_disabled_waitq, &wait);
	return ret;
}

long usermodehelper_read_lock_wait(long timeout)
{
	if (timeout < 0)
		return -EINVAL;
	wait_entry wait;
	init_wait_entry(&wait, 0);

	down_read(&umhelper_sem);
	for (;;) {
		prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_UNINTERRUPTIBLE);
		if (!usermodehelper_disabled)
			break;
		up_read(&umhelper_sem);
		timeout = schedule_timeout(timeout);
		if (!timeout)
			break;
		down_read(&umhelper_sem);
	}
	finish_wait(&usermodehelper_disabled_waitq, &wait);
	return timeout;
}

void usermodehelper_read_unlock(void)
{
	up_read(&umhelper_sem);
}

void __usermodehelper_set_disable_depth(enum umh_disable_depth depth)
{
	down_write(&umhelper_sem);
	usermodehelper_disabled = depth;
	wake_up(&usermodehelper_disabled_waitq);
	up_write(&umhelper_sem);
}

int __usermodehelper_disable(enum umh_disable_depth depth)
{
	if (!depth)
		return -EINVAL;
	down_write(&umhelper_sem);
	usermodehelper_disabled = depth;
	up_write(&umhelper_sem);

	// New helpers see the state (the barrier pairs with the count's
	// increment in call_usermodehelper_exec); wait for running ones.
	smp_mb();
	long left = disable_timeout;
	wait_entry wait;
	init_wait_entry(&wait, 0);
	for (;;) {
		prepare_to_wait(&running_helpers_waitq, &wait, TASK_UNINTERRUPTIBLE);
		if (!atomic_read(&running_helpers) || !left)
			break;
		left = schedule_timeout(left);
	}
	finish_wait(&running_helpers_waitq, &wait);
	if (atomic_read(&running_helpers)) {
		__usermodehelper_set_disable_depth(UMH_ENABLED);
		return -EAGAIN;
	}
	return 0;
}

// "bset" and "inheritable": two unsigned longs, low 32 bits first. A
// write can only take capabilities away.
static int proc_cap_handler(const sysctl_entry *table, int write, void *buffer, size_t *lenp,
			    loff_t *ppos)
{
	if (write && (!capable(CAP_SETPCAP) || !capable(CAP_SYS_MODULE)))
		return -EPERM;

	kernel_cap_t *cap = (kernel_cap_t *)table->data;
	unsigned long cap_array[2];
	{
		spin_lock_guard g(&umh_sysctl_lock);
		cap_array[0] = (u32)*cap;
		cap_array[1] = (u32)(*cap >> 32);
	}
	sysctl_entry t = *table;
	t.data = cap_array;
	t.max_length = sizeof(cap_array);
	t.extra1 = nullptr;
	t.extra2 = nullptr;
	int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
	if (err < 0)
		return err;
	if (write) {
		kernel_cap_t new_cap = (kernel_cap_t)cap_array[0] | ((kernel_cap_t)cap_array[1] << 32);
		spin_lock_guard g(&umh_sysctl_lock);
		*cap &= new_cap;
	}
	return 0;
}

constinit const sysctl_entry usermodehelper_table[2] = {
	{"bset", &usermodehelper_bset, sizeof(kernel_cap_t), 0600, 0, proc_cap_handler, nullptr,
	 nullptr, nullptr},
	{"inheritable", &usermodehelper_inheritable, sizeof(kernel_cap_t), 0600, 0, proc_cap_handler,
	 nullptr, nullptr, nullptr},
};

static int __init init_umh_sysctls(void)
{
	register_sysctl_init("kernel/usermodehelper", usermodehelper_table);
	return 0;
}
early_initcall(init_umh_sysctls);
