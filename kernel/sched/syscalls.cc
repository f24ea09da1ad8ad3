// The scheduling-policy system calls: policies and real-time priorities of
// tasks, the priority ranges, the round-robin interval and yielding.
#include "sched.h"

#include <omvek/capability.h>
#include <omvek/cred.h>
#include <omvek/errno.h>
#include <omvek/pid.h>
#include <omvek/rcupdate.h>
#include <omvek/resource.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/syscalls.h>
#include <omvek/time.h>
#include <omvek/uaccess.h>
#include <asm/ptrace.h>

// The task a pid names (0: the caller), with a reference held; null when
// there is none.
static task_struct *find_process_by_pid(pid_t pid)
{
	return pid ? find_get_task_by_vpid(pid) : get_task_struct(current);
}

static bool valid_user_policy(int policy)
{
	return policy == SCHED_NORMAL || policy == SCHED_FIFO || policy == SCHED_RR || policy == SCHED_BATCH ||
	       policy == SCHED_IDLE || policy == SCHED_DEADLINE;
}

// The rules for callers without CAP_SYS_NICE: owners only, real-time only
// within the target's "Max realtime priority" limit, no way back from the
// idle policy past the nice limit, and reset-on-fork stays once set.
static bool user_may_set(task_struct *p, int policy, unsigned int prio, bool reset_on_fork)
{
	if (policy == SCHED_FIFO || policy == SCHED_RR) {
		unsigned long rlim_rtprio = task_rlimit(p, RLIMIT_RTPRIO);
		if (policy != (int)p->policy && !rlim_rtprio)
			return false;
		if (prio > p->rt_priority && prio > rlim_rtprio)
			return false;
	}
	if (policy == SCHED_DEADLINE)
		return false;
	if (p->policy == SCHED_IDLE && policy != SCHED_IDLE && !can_nice(p, task_nice(p)))
		return false;
	bool owner;
	rcu_read_lock();
	{
		const cred *c = current_cred(), *pc = __task_cred(p);
		owner = c->effective_uid == pc->effective_uid || c->effective_uid == pc->real_uid;
	}
	rcu_read_unlock();
	if (!owner)
		return false;
	return !(p->sched_reset_on_fork && !reset_on_fork);
}

static long do_sched_setscheduler(pid_t pid, int policy, const sched_param_record __user *param)
{
	if (!param || pid < 0)
		return -EINVAL;
	sched_param_record lparam;
	if (copy_from_user(&lparam, param, sizeof(lparam)))
		return -EFAULT;
	task_struct *p = find_process_by_pid(pid);
	if (!p)
		return -ESRCH;
	long ret = 0;
	bool reset_on_fork = policy >= 0 ? (policy & SCHED_RESET_ON_FORK) != 0 : p->sched_reset_on_fork;
	int want = policy >= 0 ? policy & ~SCHED_RESET_ON_FORK : (int)p->policy;
	// Requests out of range are refused as invalid before any permission test.
	if (!valid_user_policy(want) || lparam.sched_priority < 0 || lparam.sched_priority > MAX_RT_PRIO - 1 ||
	    ((want == SCHED_FIFO || want == SCHED_RR) != (lparam.sched_priority != 0)))
		ret = -EINVAL;
	else if (!capable(CAP_SYS_NICE) && !user_may_set(p, want, (unsigned int)lparam.sched_priority, reset_on_fork))
		ret = -EPERM;
	else
		ret = sched_setscheduler_nocheck(p, policy, &lparam);
	put_task_struct(p);
	return ret;
}

long __ia32_sys_sched_setparam(entry_register_frame *regs)
{
	return do_sched_setscheduler((pid_t)regs->bx, -1, (const sched_param_record __user *)regs->cx);
}

long __ia32_sys_sched_setscheduler(entry_register_frame *regs)
{
	int policy = (int)regs->cx;
	if (policy < 0)
		return -EINVAL;
	return do_sched_setscheduler((pid_t)regs->bx, policy, (const sched_param_record __user *)regs->dx);
}

long __ia32_sys_sched_getscheduler(entry_register_frame *regs)
{
	pid_t pid = (pid_t)regs->bx;
	if (pid < 0)
		return -EINVAL;
	task_struct *p = find_process_by_pid(pid);
	if (!p)
		return -ESRCH;
	long ret = (long)p->policy;
	if (p->sched_reset_on_fork)
		ret |= SCHED_RESET_ON_FORK;
	put_task_struct(p);
	return ret;
}

long __ia32_sys_sched_getparam(entry_register_frame *regs)
{
	pid_t pid = (pid_t)regs->bx;
	sched_param_record __user *param = (sched_param_record __user *)regs->cx;
	if (!param || pid < 0)
		return -EINVAL;
	task_struct *p = find_process_by_pid(pid);
	if (!p)
		return -ESRCH;
	sched_param_record lp = {};
	if (p->policy == SCHED_FIFO || p->policy == SCHED_RR)
		lp.sched_priority = (int)p->rt_priority;
	put_task_struct(p);
	return copy_to_user(param, &lp, sizeof(lp)) ? -EFAULT : 0;
}

long __ia32_sys_sched_yield(entry_register_frame *regs)
{
	(void)regs;
	do_sched_yield();
	return 0;
}

long __ia32_sys_sched_get_priority_max(entry_register_frame *regs)
{
	switch ((int)regs->bx) {
	case SCHED_FIFO:
	case SCHED_RR:
		return MAX_RT_PRIO - 1;
	case SCHED_NORMAL:
	case SCHED_BATCH:
	case SCHED_IDLE:
	case SCHED_DEADLINE:
		return 0;
	default:
		return -EINVAL;
	}
}

long __ia32_sys_sched_get_priority_min(entry_register_frame *regs)
{
	switch ((int)regs->bx) {
	case SCHED_FIFO:
	case SCHED_RR:
		return 1;
	case SCHED_NORMAL:
	case SCHED_BATCH:
	case SCHED_IDLE:
	case SCHED_DEADLINE:
		return 0;
	default:
		return -EINVAL;
	}
}

// The class's round-robin interval of a task, in ticks.
static long rr_interval(pid_t pid, timespec64 *t)
{
	if (pid < 0)
		return -EINVAL;
	task_struct *p = find_process_by_pid(pid);
	if (!p)
		return -ESRCH;
	rq_flags rf;
	rq *rq = task_rq_lock(p, &rf);
	unsigned int ticks = p->class_ptr->get_rr_interval ? p->class_ptr->get_rr_interval(rq, p) : 0;
	task_rq_unlock(rq, p, &rf);
	put_task_struct(p);
	*t = ns_to_timespec64((s64)ticks * (NSEC_PER_SEC / HZ));
	return 0;
}

long __ia32_sys_sched_rr_get_interval_time32(entry_register_frame *regs)
{
	timespec64 t;
	long ret = rr_interval((pid_t)regs->bx, &t);
	if (ret)
		return ret;
	return put_old_timespec32(&t, (old_timespec32 __user *)regs->cx);
}

long __ia32_sys_sched_rr_get_interval(entry_register_frame *regs)
{
	timespec64 t;
	long ret = rr_interval((pid_t)regs->bx, &t);
	if (ret)
		return ret;
	return put_timespec64(&t, (__kernel_timespec __user *)regs->cx);
}
