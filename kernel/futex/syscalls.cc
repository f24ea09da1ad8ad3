// The futex system calls: futex (32- and 64-bit time), futex_waitv and the
// robust-list registration.
#include <omvek/futex.h>
#include <omvek/errno.h>
#include <omvek/hrtimer.h>
#include <omvek/pid.h>
#include <omvek/ptrace.h>
#include <omvek/rwsem.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/slab.h>
#include <omvek/time.h>
#include <omvek/timekeeping.h>
#include <omvek/uaccess.h>
#include <asm/ptrace.h>

long do_futex(u32 __user *uaddr, int op, u32 val, ktime_t *timeout, u32 __user *uaddr2, u32 val2, u32 val3)
{
	int cmd = op & FUTEX_CMD_MASK;
	unsigned int flags = 0;
	if (!(op & FUTEX_PRIVATE_FLAG))
		flags |= FLAGS_SHARED;
	if (op & FUTEX_CLOCK_REALTIME) {
		flags |= FLAGS_CLOCKRT;
		if (cmd != FUTEX_WAIT_BITSET && cmd != FUTEX_WAIT_REQUEUE_PI && cmd != FUTEX_LOCK_PI2)
			return -ENOSYS;
	}

	switch (cmd) {
	case FUTEX_WAIT:
		val3 = FUTEX_BITSET_MATCH_ANY;
		[[fallthrough]];
	case FUTEX_WAIT_BITSET:
		return futex_wait(uaddr, flags, val, timeout, val3);
	case FUTEX_WAKE:
		val3 = FUTEX_BITSET_MATCH_ANY;
		[[fallthrough]];
	case FUTEX_WAKE_BITSET:
		return futex_wake(uaddr, flags, (int)val, val3);
	case FUTEX_REQUEUE:
		return futex_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, nullptr, 0);
	case FUTEX_CMP_REQUEUE:
		return futex_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, &val3, 0);
	case FUTEX_WAKE_OP:
		return futex_wake_op(uaddr, flags, uaddr2, (int)val, (int)val2, (int)val3);
	case FUTEX_LOCK_PI:
		// The old lock command always counts on the realtime clock.
		flags |= FLAGS_CLOCKRT;
		[[fallthrough]];
	case FUTEX_LOCK_PI2:
		return futex_lock_pi(uaddr, flags, timeout, 0);
	case FUTEX_UNLOCK_PI:
		return futex_unlock_pi(uaddr, flags);
	case FUTEX_TRYLOCK_PI:
		return futex_lock_pi(uaddr, flags, nullptr, 1);
	case FUTEX_WAIT_REQUEUE_PI:
		val3 = FUTEX_BITSET_MATCH_ANY;
		return futex_wait_requeue_pi(uaddr, flags, val, timeout, val3, uaddr2);
	case FUTEX_CMP_REQUEUE_PI:
		return futex_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, &val3, 1);
	}
	return -ENOSYS;
}

static bool futex_cmd_has_timeout(int cmd)
{
	switch (cmd) {
	case FUTEX_WAIT:
	case FUTEX_LOCK_PI:
	case FUTEX_LOCK_PI2:
	case FUTEX_WAIT_BITSET:
	case FUTEX_WAIT_REQUEUE_PI:
		return true;
	}
	return false;
}

// Checks a time-out and makes it an absolute time: the plain wait's is
// relative to the monotonic clock, every other command's is absolute.
static int futex_init_timeout(int cmd, const timespec64 *ts, ktime_t *t)
{
	if (!timespec64_valid(ts))
		return -EINVAL;
	*t = timespec64_to_ktime(*ts);
	if (cmd == FUTEX_WAIT)
		*t = ktime_add_safe(ktime_get(), *t);
	return 0;
}

static long futex_call(entry_register_frame *regs, bool time32)
{
	u32 __user *uaddr = (u32 __user *)regs->bx;
	int op = (int)regs->cx;
	u32 val = (u32)regs->dx;
	unsigned long utime = regs->si;
	u32 __user *uaddr2 = (u32 __user *)regs->di;
	u32 val3 = (u32)regs->bp;
	int cmd = op & FUTEX_CMD_MASK;
	ktime_t t, *tp = nullptr;

	if (utime && futex_cmd_has_timeout(cmd)) {
		timespec64 ts;
		int err = time32 ? get_old_timespec32(&ts, (const old_timespec32 __user *)utime)
				 : get_timespec64(&ts, (const __kernel_timespec __user *)utime);
		if (err)
			return -EFAULT;
		err = futex_init_timeout(cmd, &ts, &t);
		if (err)
			return err;
		tp = &t;
	}
	return do_futex(uaddr, op, val, tp, uaddr2, (u32)utime, val3);
}

long __ia32_sys_futex(entry_register_frame *regs)
{
	return futex_call(regs, false);
}

long __ia32_sys_futex_time32(entry_register_frame *regs)
{
	return futex_call(regs, true);
}

// ---- Vectored waits --------------------------------------------------------

static int futex_parse_waitv(futex_vector *futexv, const futex_waitv __user *uwaitv, unsigned int nr)
{
	for (unsigned int i = 0; i < nr; i++) {
		futex_waitv aux;
		if (copy_from_user(&aux, &uwaitv[i], sizeof(aux)))
			return -EFAULT;
		if ((aux.flags & ~(FUTEX_32 | FUTEX_PRIVATE_FLAG)) || aux.__reserved)
			return -EINVAL;
		if (!(aux.flags & FUTEX_32))
			return -EINVAL;
		futexv[i].w = aux;
		futexv[i].q = futex_q{};
		futexv[i].q.bitset = FUTEX_BITSET_MATCH_ANY;
	}
	return 0;
}

long __ia32_sys_futex_waitv(entry_register_frame *regs)
{
	const futex_waitv __user *waiters = (const futex_waitv __user *)regs->bx;
	unsigned int nr_futexes = (unsigned int)regs->cx;
	unsigned int flags = (unsigned int)regs->dx;
	const __kernel_timespec __user *timeout = (const __kernel_timespec __user *)regs->si;
	int clockid = (int)regs->di;
	hrtimer_sleeper to;
	ktime_t time;

	if (flags)
		return -EINVAL;
	if (!nr_futexes || nr_futexes > FUTEX_WAITV_MAX || !waiters)
		return -EINVAL;
	if (timeout) {
		if (clockid != CLOCK_REALTIME && clockid != CLOCK_MONOTONIC)
			return -EINVAL;
		timespec64 ts;
		if (get_timespec64(&ts, timeout))
			return -EFAULT;
		if (!timespec64_valid(&ts))
			return -EINVAL;
		time = timespec64_to_ktime(ts);
		futex_setup_timer(&time, &to, clockid == CLOCK_REALTIME ? FLAGS_CLOCKRT : 0, 0);
	}

	futex_vector *futexv = (futex_vector *)kcalloc(nr_futexes, sizeof(*futexv), GFP_KERNEL);
	long ret;
	if (!futexv) {
		ret = -ENOMEM;
		goto out;
	}
	ret = futex_parse_waitv(futexv, waiters, nr_futexes);
	if (!ret)
		ret = futex_wait_multiple(futexv, nr_futexes, timeout ? &to : nullptr);
	kfree(futexv);
out:
	if (timeout)
		futex_destroy_timer(&to);
	return ret;
}

// ---- Robust lists ----------------------------------------------------------

long __ia32_sys_set_robust_list(entry_register_frame *regs)
{
	if (regs->cx != sizeof(robust_list_head))
		return -EINVAL;
	current->robust_list = (robust_list_head __user *)regs->bx;
	return 0;
}

long __ia32_sys_get_robust_list(entry_register_frame *regs)
{
	pid_t pid = (pid_t)regs->bx;
	u32 __user *head_ptr = (u32 __user *)regs->cx;
	u32 __user *len_ptr = (u32 __user *)regs->dx;

	task_struct *p = pid ? find_get_task_by_vpid(pid) : get_task_struct(current);
	if (!p)
		return -ESRCH;
	// The list of a task that executes a new program is about to change
	// and its credentials with it.
	int ret = down_read_killable(&p->signal->exec_update_lock);
	if (ret) {
		put_task_struct(p);
		return ret;
	}
	if (!ptrace_may_access(p, PTRACE_MODE_READ_REALCREDS)) {
		up_read(&p->signal->exec_update_lock);
		put_task_struct(p);
		return -EPERM;
	}
	u32 head = (u32)(unsigned long)p->robust_list;
	up_read(&p->signal->exec_update_lock);
	put_task_struct(p);

	if (put_user((u32)sizeof(robust_list_head), len_ptr))
		return -EFAULT;
	return put_user(head, head_ptr) ? -EFAULT : 0;
}
