// kcmp: whether two processes share a kernel resource, and an order between
// different resources that stays fixed for the running system without
// showing kernel addresses.
#include <omvek/errno.h>
#include <omvek/ipc.h>
#include <omvek/fdtable.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/ptrace.h>
#include <omvek/pid.h>
#include <omvek/random.h>
#include <omvek/rcupdate.h>
#include <omvek/rwsem.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/security.h>
#include <omvek/syscalls.h>
#include <omvek/uaccess.h>
#include <asm/ptrace.h>

enum kcmp_type {
	KCMP_FILE,
	KCMP_VM,
	KCMP_FILES,
	KCMP_FS,
	KCMP_SIGHAND,
	KCMP_IO,
	KCMP_SYSVSEM,
	KCMP_EPOLL_TFD,
	KCMP_TYPES,
};

// The slot of an epoll instance that KCMP_EPOLL_TFD names.
struct kcmp_epoll_slot {
	u32 efd;
	u32 tfd;
	u32 toff;
};
static_assert(sizeof(kcmp_epoll_slot) == 12);

// Per kind: the word mixed in and the (odd, large) multiplier.
struct kcmp_key_pair {
	unsigned long mix;
	unsigned long mul;
};

static kcmp_key_pair cookies[KCMP_TYPES];

static long kptr_obfuscate(long v, int type)
{
	return (long)(((unsigned long)v ^ cookies[type].mix) * cookies[type].mul);
}

// 0 when equal, 1 when the first is ordered first, 2 after.
static int kcmp_ptr(void *v1, void *v2, int type)
{
	long t1 = kptr_obfuscate((long)v1, type);
	long t2 = kptr_obfuscate((long)v2, type);
	return (t1 < t2) | ((t1 > t2) << 1);
}

static file *get_file_raw_ptr(task_struct *task, unsigned int idx)
{
	file *f = nullptr;
	spin_lock_guard g(&task->alloc_lock);
	rcu_read_lock();
	if (task->files)
		f = files_lookup_fd_raw(task->files, idx);
	rcu_read_unlock();
	return f;
}

static void kcmp_unlock(rw_semaphore *l1, rw_semaphore *l2)
{
	if (likely(l2 != l1))
		up_read(l2);
	up_read(l1);
}

static int kcmp_lock(rw_semaphore *l1, rw_semaphore *l2)
{
	if (l2 > l1) {
		rw_semaphore *t = l1;
		l1 = l2;
		l2 = t;
	}
	int err = down_read_killable(l1);
	if (!err && likely(l1 != l2)) {
		err = down_read_killable(l2);
		if (err)
			up_read(l1);
	}
	return err;
}

static long do_kcmp(pid_t pid1, pid_t pid2, int type, unsigned long idx1, unsigned long idx2)
{
	rcu_read_lock();
	task_struct *task1 = find_task_by_vpid(pid1);
	task_struct *task2 = find_task_by_vpid(pid2);
	if (!task1 || !task2) {
		rcu_read_unlock();
		return -ESRCH;
	}
	get_task_struct(task1);
	get_task_struct(task2);
	rcu_read_unlock();

	long ret = kcmp_lock(&task1->signal->exec_update_lock, &task2->signal->exec_update_lock);
	if (ret)
		goto err;
	if (!ptrace_may_access(task1, PTRACE_MODE_READ_REALCREDS) ||
	    !ptrace_may_access(task2, PTRACE_MODE_READ_REALCREDS)) {
		ret = -EPERM;
		goto err_unlock;
	}

	switch (type) {
	case KCMP_FILE: {
		file *f1 = get_file_raw_ptr(task1, (unsigned int)idx1);
		file *f2 = get_file_raw_ptr(task2, (unsigned int)idx2);
		ret = f1 && f2 ? kcmp_ptr(f1, f2, KCMP_FILE) : -EBADF;
		break;
	}
	case KCMP_VM:
		ret = kcmp_ptr(task1->mm, task2->mm, KCMP_VM);
		break;
	case KCMP_FILES:
		ret = kcmp_ptr(task1->files, task2->files, KCMP_FILES);
		break;
	case KCMP_FS:
		ret = kcmp_ptr(task1->fs, task2->fs, KCMP_FS);
		break;
	case KCMP_SIGHAND:
		ret = kcmp_ptr(task1->sighand, task2->sighand, KCMP_SIGHAND);
		break;
	case KCMP_IO:
		// stand-in(block): I/O contexts; no task has one.
		ret = kcmp_ptr(nullptr, nullptr, KCMP_IO);
		break;
	case KCMP_SYSVSEM:
		ret = kcmp_ptr(task_semundo(task1), task_semundo(task2), KCMP_SYSVSEM);
		break;
	case KCMP_EPOLL_TFD: {
		kcmp_epoll_slot slot;
		if (copy_from_user(&slot, (const void __user *)idx2, sizeof(slot))) {
			ret = -EFAULT;
			break;
		}
		file *f1 = get_file_raw_ptr(task1, (unsigned int)idx1);
		file *ep = get_file_raw_ptr(task2, slot.efd);
		// stand-in(fs): the epoll core's lookup of a registered target
		// (get_epoll_tfile_raw_ptr); no instance answers yet.
		ret = f1 && ep ? -ENOENT : -EBADF;
		break;
	}
	default:
		ret = -EINVAL;
		break;
	}

err_unlock:
	kcmp_unlock(&task1->signal->exec_update_lock, &task2->signal->exec_update_lock);
err:
	put_task_struct(task1);
	put_task_struct(task2);
	return ret;
}

long __ia32_sys_kcmp(entry_register_frame *regs)
{
	return do_kcmp((pid_t)regs->bx, (pid_t)regs->cx, (int)regs->dx, regs->si, regs->di);
}

// Start-up: the keys, from the random source; each multiplier odd and large.
static int __init kcmp_cookies_init(void)
{
	for (kcmp_key_pair &k : cookies) {
		k.mix = get_random_u32();
		k.mul = get_random_u32() | 0x80000001ul;
	}
	return 0;
}
arch_initcall(kcmp_cookies_init);
