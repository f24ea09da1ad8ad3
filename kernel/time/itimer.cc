// The classic per-process interval timers: ITIMER_REAL on the monotonic
// clock (SIGALRM, reloaded when the signal is taken), ITIMER_VIRTUAL and
// ITIMER_PROF on the process's CPU time; getitimer, setitimer and alarm.
#include <omvek/errno.h>
#include <omvek/hrtimer.h>
#include <omvek/math64.h>
#include <omvek/posix-timers.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/syscalls.h>
#include <omvek/tick.h>
#include <omvek/time.h>
#include <omvek/uaccess.h>
#include <asm/ptrace.h>

#define ITIMER_REAL 0
#define ITIMER_VIRTUAL 1
#define ITIMER_PROF 2

// The user's itimerval: interval, then value, each seconds and microseconds.
struct itimerval_record {
	old_timeval32 it_interval;
	old_timeval32 it_value;
};
static_assert(sizeof(itimerval_record) == 16);

struct itimerspec_ns {
	u64 interval;
	u64 value;
};

static ktime_t itimer_get_remtime(hrtimer *timer)
{
	ktime_t rem = __hrtimer_get_remaining(timer, true);
	// Due but not yet fired: report that it is about to.
	if (hrtimer_active(timer)) {
		if (rem <= 0)
			rem = NSEC_PER_USEC;
	} else {
		rem = 0;
	}
	return rem;
}

static void get_cpu_itimer(task_struct *tsk, unsigned int clock_id, itimerspec_ns *value)
{
	cpu_itimer *it = &tsk->signal->it[clock_id];
	spin_lock_irq(&tsk->sighand->siglock);
	u64 val = it->expires, interval = it->incr;
	if (val) {
		u64 samples[CPUCLOCK_MAX];
		if (tsk->signal->posix_cputimers.timers_armed)
			thread_group_sample_cputime(tsk, samples);
		else
			samples[clock_id] = 0;
		u64 t = samples[clock_id];
		val = val <= t ? (u64)TICK_NSEC : val - t;
	}
	spin_unlock_irq(&tsk->sighand->siglock);
	value->value = val;
	value->interval = interval;
}

static int do_getitimer(int which, itimerspec_ns *value)
{
	task_struct *tsk = current;
	switch (which) {
	case ITIMER_REAL:
		spin_lock_irq(&tsk->sighand->siglock);
		value->value = (u64)itimer_get_remtime(&tsk->signal->real_timer);
		value->interval = (u64)tsk->signal->it_real_incr;
		spin_unlock_irq(&tsk->sighand->siglock);
		return 0;
	case ITIMER_VIRTUAL:
		get_cpu_itimer(tsk, CPUCLOCK_VIRT, value);
		return 0;
	case ITIMER_PROF:
		get_cpu_itimer(tsk, CPUCLOCK_PROF, value);
		return 0;
	default:
		return -EINVAL;
	}
}

static old_timeval32 ns_to_tv32(u64 ns)
{
	u32 rem;
	u64 secs = div_u64_rem(ns, NSEC_PER_SEC, &rem);
	return {(s32)secs, (s32)(rem / NSEC_PER_USEC)};
}

long __ia32_sys_getitimer(entry_register_frame *regs)
{
	itimerspec_ns get;
	int error = do_getitimer((int)regs->bx, &get);
	if (error)
		return error;
	itimerval_record v = {ns_to_tv32(get.interval), ns_to_tv32(get.value)};
	if (copy_to_user((itimerval_record __user *)regs->cx, &v, sizeof(v)))
		return -EFAULT;
	return 0;
}

hrtimer_restart it_real_fn(hrtimer *timer)
{
	group_signal_state *sig = container_of(timer, group_signal_state, real_timer);
	(void)kill_pid_info(SIGALRM, (signal_info_record *)SEND_SIG_PRIV, sig->pids[PIDTYPE_TGID]);
	return HRTIMER_NORESTART;
}

void itimers_init_group(group_signal_state *sig)
{
	INIT_LIST_HEAD(&sig->posix_timers);
	sig->next_timer_number = 0;
	hrtimer_init(&sig->real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	sig->real_timer.function = it_real_fn;
	sig->it_real_incr = 0;
	sig->it[0] = {};
	sig->it[1] = {};
}

static void set_cpu_itimer(task_struct *tsk, unsigned int clock_id, const itimerspec_ns *value,
			   itimerspec_ns *ovalue)
{
	u64 nval = value->value, ninterval = value->interval;
	cpu_itimer *it = &tsk->signal->it[clock_id];
	spin_lock_irq(&tsk->sighand->siglock);
	u64 oval = it->expires, ointerval = it->incr;
	if (oval || nval) {
		// The tick in progress is not ours: count a whole tick more.
		if (nval > 0)
			nval += TICK_NSEC;
		set_process_cpu_timer(tsk, clock_id, &nval, &oval);
	}
	it->expires = nval;
	it->incr = ninterval;
	spin_unlock_irq(&tsk->sighand->siglock);
	if (ovalue) {
		ovalue->value = oval;
		ovalue->interval = ointerval;
	}
}

static int do_setitimer(int which, const itimerspec_ns *value, itimerspec_ns *ovalue)
{
	task_struct *tsk = current;
	switch (which) {
	case ITIMER_REAL: {
		hrtimer *timer = &tsk->signal->real_timer;
		for (;;) {
			spin_lock_irq(&tsk->sighand->siglock);
			if (ovalue) {
				ovalue->value = (u64)itimer_get_remtime(timer);
				ovalue->interval = (u64)tsk->signal->it_real_incr;
			}
			if (hrtimer_try_to_cancel(timer) >= 0)
				break;
			spin_unlock_irq(&tsk->sighand->siglock);
			// The callback runs elsewhere: wait for it, then start over.
			while (hrtimer_callback_running(timer))
				cpu_relax();
		}
		if (value->value) {
			tsk->signal->it_real_incr = (ktime_t)value->interval;
			hrtimer_start(timer, (ktime_t)value->value, HRTIMER_MODE_REL);
		} else {
			tsk->signal->it_real_incr = 0;
		}
		spin_unlock_irq(&tsk->sighand->siglock);
		return 0;
	}
	case ITIMER_VIRTUAL:
		set_cpu_itimer(tsk, CPUCLOCK_VIRT, value, ovalue);
		return 0;
	case ITIMER_PROF:
		set_cpu_itimer(tsk, CPUCLOCK_PROF, value, ovalue);
		return 0;
	default:
		return -EINVAL;
	}
}

static u64 tv32_to_ns(old_timeval32 tv)
{
	return (u64)ktime_set(tv.tv_sec, (unsigned long)tv.tv_usec * NSEC_PER_USEC);
}

static bool tv32_valid(old_timeval32 tv)
{
	return tv.tv_sec >= 0 && tv.tv_usec >= 0 && tv.tv_usec < (s32)USEC_PER_SEC;
}

long __ia32_sys_setitimer(entry_register_frame *regs)
{
	int which = (int)regs->bx;
	const itimerval_record __user *uval = (const itimerval_record __user *)regs->cx;
	itimerval_record __user *uold = (itimerval_record __user *)regs->dx;
	itimerspec_ns set = {0, 0}, old;
	if (uval) {
		itimerval_record v;
		if (copy_from_user(&v, uval, sizeof(v)))
			return -EFAULT;
		if (!tv32_valid(v.it_value) || !tv32_valid(v.it_interval))
			return -EINVAL;
		set.value = tv32_to_ns(v.it_value);
		set.interval = tv32_to_ns(v.it_interval);
	} else {
		printk_once(KERN_WARNING
			    "%s calls setitimer() with new_value NULL pointer. Misfeature support will be removed\n",
			    current->comm);
	}
	int error = do_setitimer(which, &set, uold ? &old : nullptr);
	if (error || !uold)
		return error;
	itimerval_record o = {ns_to_tv32(old.interval), ns_to_tv32(old.value)};
	if (copy_to_user(uold, &o, sizeof(o)))
		return -EFAULT;
	return 0;
}

// The seconds left on the old setting: anything left counts as at least
// one, and half a second or more rounds up.
static unsigned int alarm_setitimer(unsigned int seconds)
{
	if (seconds > 0x7fffffffu)
		seconds = 0x7fffffffu;
	itimerspec_ns it_new = {0, (u64)seconds * NSEC_PER_SEC}, it_old;
	(void)do_setitimer(ITIMER_REAL, &it_new, &it_old);
	u32 rem;
	u64 secs = div_u64_rem(it_old.value, NSEC_PER_SEC, &rem);
	if ((!secs && rem) || rem >= NSEC_PER_SEC / 2)
		secs++;
	return (unsigned int)secs;
}

long __ia32_sys_alarm(entry_register_frame *regs)
{
	return (long)alarm_setitimer((unsigned int)regs->bx);
}
