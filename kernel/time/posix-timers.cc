// The POSIX clock ids, their operation tables and the clock system calls,
// which only decode the id, copy the arguments and dispatch; POSIX timers:
// the id table, the five timer calls, the timer operations shared by the
// high-resolution clocks, expiry signals with overrun counting and the
// re-arm when a timer's signal is taken.
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/pid.h>
#include <omvek/posix-timers.h>
#include <omvek/printk.h>
#include <omvek/rcupdate.h>
#include <omvek/sched/signal.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/hrtimer.h>
#include <omvek/restart_block.h>
#include <omvek/sched.h>
#include <omvek/syscalls.h>
#include <omvek/tick.h>
#include <omvek/uaccess.h>
#include <omvek/time.h>
#include <omvek/timekeeping.h>
#include <omvek/timex.h>
#include <asm/ptrace.h>
#include "posix-timers.h"

static int posix_get_hrtimer_res(clockid_t, timespec64 *tp)
{
	*tp = ns_to_timespec64((s64)hrtimer_resolution);
	return 0;
}

static int posix_get_coarse_res(clockid_t, timespec64 *tp)
{
	*tp = ns_to_timespec64(TICK_NSEC);
	return 0;
}

static int posix_get_realtime_timespec(clockid_t, timespec64 *tp)
{
	ktime_get_real_ts64(tp);
	return 0;
}

static ktime_t posix_get_realtime_ktime(clockid_t)
{
	return ktime_get_real();
}

static int posix_clock_realtime_set(clockid_t, const timespec64 *tp)
{
	return do_sys_settimeofday64(tp, nullptr);
}

static int posix_clock_realtime_adj(clockid_t, timex_record *tx)
{
	return do_adjtimex(tx);
}

static int posix_get_monotonic_timespec(clockid_t, timespec64 *tp)
{
	ktime_get_ts64(tp);
	return 0;
}

static ktime_t posix_get_monotonic_ktime(clockid_t)
{
	return ktime_get();
}

static int posix_get_monotonic_raw(clockid_t, timespec64 *tp)
{
	ktime_get_raw_ts64(tp);
	return 0;
}

static int posix_get_realtime_coarse(clockid_t, timespec64 *tp)
{
	ktime_get_coarse_real_ts64(tp);
	return 0;
}

static int posix_get_monotonic_coarse(clockid_t, timespec64 *tp)
{
	ktime_get_coarse_ts64(tp);
	return 0;
}

static int posix_get_boottime_timespec(clockid_t, timespec64 *tp)
{
	*tp = ktime_to_timespec64(ktime_get_boottime());
	return 0;
}

static ktime_t posix_get_boottime_ktime(clockid_t)
{
	return ktime_get_boottime();
}

static int posix_get_tai_timespec(clockid_t, timespec64 *tp)
{
	*tp = ktime_to_timespec64(ktime_get_clocktai());
	return 0;
}

static ktime_t posix_get_tai_ktime(clockid_t)
{
	return ktime_get_clocktai();
}

// The high-resolution sleep: absolute with flag bit 0, else relative.
static int common_nsleep(clockid_t which_clock, int flags, const timespec64 *rqtp)
{
	hrtimer_mode mode = (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
	// An absolute sleep never reports a remainder.
	if (flags & TIMER_ABSTIME)
		current->restart_block.nanosleep.type = TT_NONE;
	return (int)hrtimer_nanosleep(timespec64_to_ktime(*rqtp), mode, which_clock);
}

// Without time namespaces the same as common_nsleep.
static int common_nsleep_timens(clockid_t which_clock, int flags, const timespec64 *rqtp)
{
	return common_nsleep(which_clock, flags, rqtp);
}

#define COMMON_TIMER_SLOTS                                   \
	.create_timer = common_timer_create,                 \
	.nanosleep_op = NSLEEP,                              \
	.set_timer = common_timer_set,                       \
	.delete_timer = common_timer_del,                    \
	.get_timer = common_timer_get,                       \
	.rearm_timer = common_hrtimer_rearm,                 \
	.forward_timer = common_hrtimer_forward,             \
	.remaining_time = common_hrtimer_remaining,          \
	.try_cancel_timer = common_hrtimer_try_to_cancel,    \
	.start_timer_op = common_hrtimer_arm,                \
	.wait_timer_expiry = common_timer_wait_running

#define NSLEEP common_nsleep
static constexpr posix_clock_ops_table clock_realtime = {
	.get_resolution = posix_get_hrtimer_res,
	.set_time = posix_clock_realtime_set,
	.get_timespec = posix_get_realtime_timespec,
	.get_ktime = posix_get_realtime_ktime,
	.adjust_clock = posix_clock_realtime_adj,
	COMMON_TIMER_SLOTS,
};

#undef NSLEEP
#define NSLEEP common_nsleep_timens
static constexpr posix_clock_ops_table clock_monotonic = {
	.get_resolution = posix_get_hrtimer_res,
	.get_timespec = posix_get_monotonic_timespec,
	.get_ktime = posix_get_monotonic_ktime,
	COMMON_TIMER_SLOTS,
};

static constexpr posix_clock_ops_table clock_monotonic_raw = {
	.get_resolution = posix_get_hrtimer_res,
	.get_timespec = posix_get_monotonic_raw,
};

static constexpr posix_clock_ops_table clock_realtime_coarse = {
	.get_resolution = posix_get_coarse_res,
	.get_timespec = posix_get_realtime_coarse,
};

static constexpr posix_clock_ops_table clock_monotonic_coarse = {
	.get_resolution = posix_get_coarse_res,
	.get_timespec = posix_get_monotonic_coarse,
};

static constexpr posix_clock_ops_table clock_boottime = {
	.get_resolution = posix_get_hrtimer_res,
	.get_timespec = posix_get_boottime_timespec,
	.get_ktime = posix_get_boottime_ktime,
	COMMON_TIMER_SLOTS,
};
#undef NSLEEP
#define NSLEEP common_nsleep

static constexpr posix_clock_ops_table clock_tai = {
	.get_resolution = posix_get_hrtimer_res,
	.get_timespec = posix_get_tai_timespec,
	.get_ktime = posix_get_tai_ktime,
	COMMON_TIMER_SLOTS,
};
#undef NSLEEP
#undef COMMON_TIMER_SLOTS

static const posix_clock_ops_table *const posix_clocks[MAX_CLOCKS] = {
	&clock_realtime, &clock_monotonic, &clock_process, &clock_thread, &clock_monotonic_raw, &clock_realtime_coarse,
	&clock_monotonic_coarse, &clock_boottime, &alarm_clock, &alarm_clock, nullptr, &clock_tai,
};

const posix_clock_ops_table *clock_ops_for_id(clockid_t id)
{
	if (id < 0)
		return (id & CLOCKFD_MASK) == CLOCKFD ? &clock_posix_dynamic : &clock_posix_cpu;
	if ((u32)id >= MAX_CLOCKS)
		return nullptr;
	// Clamp the index even on a mispredicted bounds check.
	u32 idx = (u32)id & (u32)-((u32)id < (u32)MAX_CLOCKS);
	return posix_clocks[idx];
}

// --- System calls -------------------------------------------------------------------

static long clock_settime_common(clockid_t which_clock, const timespec64 *tp)
{
	const posix_clock_ops_table *kc = clock_ops_for_id(which_clock);
	if (!kc || !kc->set_time)
		return -EINVAL;
	return kc->set_time(which_clock, tp);
}

long __ia32_sys_clock_settime(entry_register_frame *regs)
{
	timespec64 ts;
	if (!clock_ops_for_id((clockid_t)regs->bx) || !clock_ops_for_id((clockid_t)regs->bx)->set_time)
		return -EINVAL;
	if (get_timespec64(&ts, (const __kernel_timespec __user *)regs->cx))
		return -EFAULT;
	return clock_settime_common((clockid_t)regs->bx, &ts);
}

long __ia32_sys_clock_settime32(entry_register_frame *regs)
{
	timespec64 ts;
	if (!clock_ops_for_id((clockid_t)regs->bx) || !clock_ops_for_id((clockid_t)regs->bx)->set_time)
		return -EINVAL;
	if (get_old_timespec32(&ts, (const old_timespec32 __user *)regs->cx))
		return -EFAULT;
	return clock_settime_common((clockid_t)regs->bx, &ts);
}

static long clock_gettime_common(clockid_t which_clock, timespec64 *tp)
{
	const posix_clock_ops_table *kc = clock_ops_for_id(which_clock);
	if (!kc || !kc->get_timespec)
		return -EINVAL;
	return kc->get_timespec(which_clock, tp);
}

long __ia32_sys_clock_gettime(entry_register_frame *regs)
{
	timespec64 ts;
	long err = clock_gettime_common((clockid_t)regs->bx, &ts);
	if (!err && put_timespec64(&ts, (__kernel_timespec __user *)regs->cx))
		err = -EFAULT;
	return err;
}

long __ia32_sys_clock_gettime32(entry_register_frame *regs)
{
	timespec64 ts;
	long err = clock_gettime_common((clockid_t)regs->bx, &ts);
	if (!err && put_old_timespec32(&ts, (old_timespec32 __user *)regs->cx))
		err = -EFAULT;
	return err;
}

static long clock_getres_common(clockid_t which_clock, timespec64 *tp)
{
	const posix_clock_ops_table *kc = clock_ops_for_id(which_clock);
	if (!kc || !kc->get_resolution)
		return -EINVAL;
	return kc->get_resolution(which_clock, tp);
}

long __ia32_sys_clock_getres(entry_register_frame *regs)
{
	timespec64 ts;
	long err = clock_getres_common((clockid_t)regs->bx, &ts);
	__kernel_timespec __user *tp = (__kernel_timespec __user *)regs->cx;
	if (!err && tp && put_timespec64(&ts, tp))
		err = -EFAULT;
	return err;
}

long __ia32_sys_clock_getres_time32(entry_register_frame *regs)
{
	timespec64 ts;
	long err = clock_getres_common((clockid_t)regs->bx, &ts);
	old_timespec32 __user *tp = (old_timespec32 __user *)regs->cx;
	if (!err && tp && put_old_timespec32(&ts, tp))
		err = -EFAULT;
	return err;
}

int do_clock_adjtime(clockid_t which_clock, timex_record *ktx)
{
	const posix_clock_ops_table *kc = clock_ops_for_id(which_clock);
	if (!kc)
		return -EINVAL;
	if (!kc->adjust_clock)
		return -EOPNOTSUPP;
	return kc->adjust_clock(which_clock, ktx);
}

long __ia32_sys_clock_adjtime(entry_register_frame *regs)
{
	timex_record ktx;
	timex_record __user *utx = (timex_record __user *)regs->cx;
	if (copy_from_user(&ktx, utx, sizeof(ktx)))
		return -EFAULT;
	int err = do_clock_adjtime((clockid_t)regs->bx, &ktx);
	if (err >= 0 && copy_to_user(utx, &ktx, sizeof(ktx)))
		return -EFAULT;
	return err;
}

long __ia32_sys_clock_adjtime32(entry_register_frame *regs)
{
	timex_record ktx;
	timex32_record __user *utx = (timex32_record __user *)regs->cx;
	if (get_old_timex32(&ktx, utx))
		return -EFAULT;
	int err = do_clock_adjtime((clockid_t)regs->bx, &ktx);
	if (err >= 0 && put_old_timex32(utx, &ktx))
		return -EFAULT;
	return err;
}

static long clock_nanosleep_common(clockid_t which_clock, int flags, const timespec64 *t, timespec_type type,
				   void __user *rmtp)
{
	if (!timespec64_valid(t))
		return -EINVAL;
	restart_record *restart = &current->restart_block;
	restart->fn = do_no_restart_syscall;
	restart->nanosleep.type = (flags & TIMER_ABSTIME) || !rmtp ? TT_NONE : type;
	restart->nanosleep.rmtp = (__kernel_timespec __user *)rmtp;
	return clock_ops_for_id(which_clock)->nanosleep_op(which_clock, flags, t);
}

static long clock_nanosleep_check(clockid_t which_clock)
{
	const posix_clock_ops_table *kc = clock_ops_for_id(which_clock);
	if (!kc)
		return -EINVAL;
	if (!kc->nanosleep_op)
		return -EOPNOTSUPP;
	return 0;
}

long __ia32_sys_clock_nanosleep(entry_register_frame *regs)
{
	clockid_t which_clock = (clockid_t)regs->bx;
	long err = clock_nanosleep_check(which_clock);
	if (err)
		return err;
	timespec64 t;
	if (get_timespec64(&t, (const __kernel_timespec __user *)regs->dx))
		return -EFAULT;
	return clock_nanosleep_common(which_clock, (int)regs->cx, &t, TT_NATIVE, (void __user *)regs->si);
}

long __ia32_sys_clock_nanosleep_time32(entry_register_frame *regs)
{
	clockid_t which_clock = (clockid_t)regs->bx;
	long err = clock_nanosleep_check(which_clock);
	if (err)
		return err;
	timespec64 t;
	if (get_old_timespec32(&t, (const old_timespec32 __user *)regs->dx))
		return -EFAULT;
	return clock_nanosleep_common(which_clock, (int)regs->cx, &t, TT_COMPAT, (void __user *)regs->si);
}

// --- POSIX timers ------------------------------------------------------------------

// A timer operation's answer when the expiry callback runs on another CPU.
#define TIMER_RETRY 1

static kmem_cache *posix_timers_cache;

#define TIMER_HASH_BITS 9
static hlist_head posix_timers_hashtable[1u << TIMER_HASH_BITS];
static DEFINE_SPINLOCK(timer_id_table_lock);

static unsigned int timer_hash(group_signal_state *sig, unsigned int nr)
{
	return (((u32)(uintptr_t)sig ^ nr) * 0x61C88647u) >> (32 - TIMER_HASH_BITS);
}

static posix_timer *posix_timer_by_id_in(hlist_head *head, group_signal_state *sig, int id)
{
	for (hlist_node *n = rcu_dereference(head->first); n; n = rcu_dereference(n->next)) {
		posix_timer *t = hlist_entry(n, posix_timer, hash_link);
		if (READ_ONCE(t->creator) == sig && t->timer_id == id)
			return t;
	}
	return nullptr;
}

// Inserts the timer under a free id of the caller's process; the id or
// -EAGAIN.
static int posix_timer_add(posix_timer *timer)
{
	group_signal_state *sig = current->signal;
	for (unsigned int cnt = 0; cnt <= 0x7fffffffu; cnt++) {
		{
			spin_lock_guard g(&timer_id_table_lock);
			int id = (int)sig->next_timer_number;
			sig->next_timer_number = (unsigned int)(id + 1) & 0x7fffffffu;
			hlist_head *head = &posix_timers_hashtable[timer_hash(sig, (unsigned int)id)];
			if (!posix_timer_by_id_in(head, sig, id)) {
				timer->timer_id = id;
				timer->creator = sig;
				hlist_node *first = head->first;
				timer->hash_link.next = first;
				timer->hash_link.pprev = &head->first;
				if (first)
					first->pprev = &timer->hash_link.next;
				rcu_assign_pointer(head->first, &timer->hash_link);
				return id;
			}
		}
		cond_resched();
	}
	return -EAGAIN;
}

static void posix_timer_rcu_free(rcu_head *head)
{
	posix_timer *t = container_of(head, posix_timer, rcu);
	kmem_cache_free(posix_timers_cache, t);
}

static posix_timer *alloc_posix_timer(void)
{
	posix_timer *t = (posix_timer *)kmem_cache_zalloc(posix_timers_cache, GFP_KERNEL);
	if (!t)
		return nullptr;
	t->queued_signal = __sigqueue_alloc(0, current, GFP_KERNEL, 1, SIGQUEUE_PREALLOC);
	if (!t->queued_signal) {
		kmem_cache_free(posix_timers_cache, t);
		return nullptr;
	}
	memset(&t->queued_signal->info, 0, sizeof(t->queued_signal->info));
	spin_lock_init(&t->lock);
	INIT_LIST_HEAD(&t->list);
	return t;
}

// Takes the timer out of the table and frees it after a grace period;
// a signal entry still queued is freed when it is taken.
static void posix_timer_unhash_and_free(posix_timer *tmr, bool hashed)
{
	if (hashed) {
		spin_lock_guard g(&timer_id_table_lock);
		__hlist_del(&tmr->hash_link);
	}
	if (tmr->target)
		put_pid(tmr->target);
	if (tmr->queued_signal)
		sigqueue_free(tmr->queued_signal);
	call_rcu(&tmr->rcu, posix_timer_rcu_free);
}

// Whom a sigevent's signal goes to (RCU held), or null for an invalid one.
static pid *good_sigevent(const sigevent_record *event)
{
	pid *target = task_tgid(current);
	switch (event->sigev_notify) {
	case SIGEV_SIGNAL | SIGEV_THREAD_ID: {
		target = find_vpid(event->tid);
		task_struct *rtn = pid_task(target, PIDTYPE_PID);
		if (!rtn || !same_thread_group(rtn, current))
			return nullptr;
		[[fallthrough]];
	}
	case SIGEV_SIGNAL:
	case SIGEV_THREAD:
		if (event->sigev_signo <= 0 || event->sigev_signo > SIGRTMAX)
			return nullptr;
		[[fallthrough]];
	case SIGEV_NONE:
		return target;
	default:
		return nullptr;
	}
}

static int do_timer_create(clockid_t which_clock, const sigevent_record *event, int __user *created_timer_id)
{
	const posix_clock_ops_table *kc = clock_ops_for_id(which_clock);
	if (!kc)
		return -EINVAL;
	if (!kc->create_timer)
		return -EOPNOTSUPP;
	posix_timer *t = alloc_posix_timer();
	if (!t)
		return -EAGAIN;
	int id = posix_timer_add(t);
	if (id < 0) {
		posix_timer_unhash_and_free(t, false);
		return id;
	}
	t->clock_id = which_clock;
	t->clock_ops = kc;
	t->overrun = -1;
	signal_info_record *info = &t->queued_signal->info;
	int err;
	if (event) {
		rcu_read_lock();
		pid *target = good_sigevent(event);
		t->target = target ? get_pid(target) : nullptr;
		rcu_read_unlock();
		if (!t->target) {
			err = -EINVAL;
			goto out;
		}
		t->notify = event->sigev_notify;
		info->si_signo = event->sigev_signo;
		info->timer.value = event->sigev_value;
	} else {
		t->notify = SIGEV_SIGNAL;
		info->si_signo = SIGALRM;
		info->timer.value = id;
		t->target = get_pid(task_tgid(current));
	}
	info->si_code = SI_TIMER;
	info->timer.tid = id;
	if (copy_to_user(created_timer_id, &id, sizeof(id))) {
		err = -EFAULT;
		goto out;
	}
	err = kc->create_timer(t);
	if (err)
		goto out;
	{
		spin_lock_irqsave_guard g(&current->sighand->siglock);
		WRITE_ONCE(t->owner_signal, current->signal);
		list_add(&t->list, &current->signal->posix_timers);
	}
	return 0;
out:
	posix_timer_unhash_and_free(t, true);
	return err;
}

long __ia32_sys_timer_create(entry_register_frame *regs)
{
	const sigevent_record __user *uev = (const sigevent_record __user *)regs->cx;
	sigevent_record event;
	if (uev && copy_from_user(&event, uev, sizeof(event)))
		return -EFAULT;
	return do_timer_create((clockid_t)regs->bx, uev ? &event : nullptr, (int __user *)regs->dx);
}

// Finds the caller's timer id and returns it locked, or null.
static posix_timer *lock_timer(int timer_id, unsigned long *flags)
{
	if (timer_id < 0)
		return nullptr;
	group_signal_state *sig = current->signal;
	rcu_read_lock();
	posix_timer *t = posix_timer_by_id_in(&posix_timers_hashtable[timer_hash(sig, (unsigned int)timer_id)], sig,
					      timer_id);
	if (t) {
		spin_lock_irqsave(&t->lock, *flags);
		if (READ_ONCE(t->owner_signal) == sig) {
			rcu_read_unlock();
			return t;
		}
		spin_unlock_irqrestore(&t->lock, *flags);
	}
	rcu_read_unlock();
	return nullptr;
}

static void unlock_timer(posix_timer *t, unsigned long flags)
{
	spin_unlock_irqrestore(&t->lock, flags);
}

// Unlocks, waits for the running expiry callback, and locks the timer
// again by id: null when it was deleted meanwhile.
static posix_timer *timer_wait_running(posix_timer *timer, unsigned long *flags)
{
	const posix_clock_ops_table *kc = READ_ONCE(timer->clock_ops);
	int id = timer->timer_id;
	rcu_read_lock();
	unlock_timer(timer, *flags);
	if (!WARN_ON_ONCE(!kc->wait_timer_expiry))
		kc->wait_timer_expiry(timer);
	rcu_read_unlock();
	return lock_timer(id, flags);
}

static int timer_overrun_to_int(posix_timer *timr, int baseval)
{
	s64 sum = timr->overrun_reported + (s64)baseval;
	return sum > 0x7fffffffll ? 0x7fffffff : (int)sum;
}

static hrtimer_restart posix_timer_fn(hrtimer *hr)
{
	posix_timer *timr = container_of(hr, posix_timer, it.timer);
	hrtimer_restart ret = HRTIMER_NORESTART;
	spin_lock_irqsave_guard g(&timr->lock);
	timr->active = 0;
	int si_private = 0;
	if (timr->interval)
		si_private = (int)++timr->rearm_pending;
	if (posix_timer_event(timr, si_private) && timr->interval) {
		// Nobody will take the signal to re-arm the timer: keep
		// counting overruns, but no faster than once a tick.
		ktime_t now = hrtimer_cb_get_time(hr);
		if (timr->interval < TICK_NSEC)
			now += TICK_NSEC;
		timr->overrun += (s64)hrtimer_forward(hr, now, timr->interval);
		ret = HRTIMER_RESTART;
		++timr->rearm_pending;
		timr->active = 1;
	}
	return ret;
}

int posix_timer_event(posix_timer *timr, int si_private)
{
	timr->queued_signal->info.timer.sys_private = si_private;
	enum pid_type type = (timr->notify & SIGEV_THREAD_ID) ? PIDTYPE_PID : PIDTYPE_TGID;
	return send_sigqueue(timr->queued_signal, timr->target, type) > 0;
}

int common_timer_create(posix_timer *timer)
{
	hrtimer_init(&timer->it.timer, timer->clock_id, HRTIMER_MODE_ABS_HARD);
	return 0;
}

void common_hrtimer_arm(posix_timer *timr, ktime_t expires, bool absolute, bool sigev_none)
{
	hrtimer *timer = &timr->it.timer;
	// A relative realtime timer measures an interval, so it runs on the
	// monotonic clock; the id the user gave stays.
	if (timr->clock_id == CLOCK_REALTIME)
		timr->clock_ops = absolute ? &clock_realtime : &clock_monotonic;
	hrtimer_init(timer, timr->clock_id, absolute ? HRTIMER_MODE_ABS_HARD : HRTIMER_MODE_REL_HARD);
	timer->function = posix_timer_fn;
	if (!absolute)
		expires = ktime_add_safe(expires, hrtimer_cb_get_time(timer));
	hrtimer_set_expires(timer, expires);
	if (!sigev_none)
		hrtimer_start(timer, expires, HRTIMER_MODE_ABS_HARD);
}

void common_hrtimer_rearm(posix_timer *timr)
{
	hrtimer *timer = &timr->it.timer;
	timr->overrun += (s64)hrtimer_forward(timer, hrtimer_cb_get_time(timer), timr->interval);
	hrtimer_start(timer, hrtimer_get_expires(timer), HRTIMER_MODE_ABS_HARD);
}

s64 common_hrtimer_forward(posix_timer *timr, ktime_t now)
{
	return (s64)hrtimer_forward(&timr->it.timer, now, timr->interval);
}

ktime_t common_hrtimer_remaining(posix_timer *timr, ktime_t now)
{
	return hrtimer_get_expires(&timr->it.timer) - now;
}

int common_hrtimer_try_to_cancel(posix_timer *timr)
{
	return hrtimer_try_to_cancel(&timr->it.timer);
}

void common_timer_wait_running(posix_timer *timr)
{
	while (hrtimer_callback_running(&timr->it.timer))
		cpu_relax();
}

void common_timer_get(posix_timer *timr, itimerspec64 *cur_setting)
{
	const posix_clock_ops_table *kc = timr->clock_ops;
	bool sig_none = timr->notify == SIGEV_NONE;
	ktime_t iv = timr->interval;
	if (iv)
		cur_setting->it_interval = ktime_to_timespec64(iv);
	else if (!timr->active && !sig_none)
		return;
	ktime_t now = kc->get_ktime(timr->clock_id);
	// A queued signal re-arms the timer only when taken, and a timer
	// without signal is never re-armed: move the expiry past now first.
	if (iv && ((timr->rearm_pending & 1) || sig_none))
		timr->overrun += kc->forward_timer(timr, now);
	ktime_t remaining = kc->remaining_time(timr, now);
	if (remaining <= 0) {
		// The signal is still on its way.
		if (!sig_none)
			cur_setting->it_value.tv_nsec = 1;
	} else {
		cur_setting->it_value = ktime_to_timespec64(remaining);
	}
}

int common_timer_set(posix_timer *timr, int flags, itimerspec64 *new_setting, itimerspec64 *old_setting)
{
	const posix_clock_ops_table *kc = timr->clock_ops;
	if (old_setting)
		common_timer_get(timr, old_setting);
	// No re-arm from the callback while cancelling.
	timr->interval = 0;
	if (kc->try_cancel_timer(timr) < 0)
		return TIMER_RETRY;
	timr->active = 0;
	timr->rearm_pending = (timr->rearm_pending + 2) & ~1u;
	timr->overrun_reported = 0;
	timr->overrun = -1;
	if (!new_setting->it_value.tv_sec && !new_setting->it_value.tv_nsec)
		return 0;
	timr->interval = timespec64_to_ktime(new_setting->it_interval);
	ktime_t expires = timespec64_to_ktime(new_setting->it_value);
	bool sigev_none = timr->notify == SIGEV_NONE;
	kc->start_timer_op(timr, expires, flags & TIMER_ABSTIME, sigev_none);
	timr->active = !sigev_none;
	return 0;
}

int common_timer_del(posix_timer *timer)
{
	const posix_clock_ops_table *kc = timer->clock_ops;
	timer->interval = 0;
	if (kc->try_cancel_timer(timer) < 0)
		return TIMER_RETRY;
	timer->active = 0;
	return 0;
}

static int do_timer_settime(int timer_id, int tmr_flags, itimerspec64 *new_spec64, itimerspec64 *old_spec64)
{
	if (!timespec64_valid(&new_spec64->it_interval) || !timespec64_valid(&new_spec64->it_value))
		return -EINVAL;
	if (old_spec64)
		memset(old_spec64, 0, sizeof(*old_spec64));
	unsigned long flags;
	posix_timer *timr = lock_timer(timer_id, &flags);
	for (;;) {
		if (!timr)
			return -EINVAL;
		const posix_clock_ops_table *kc = timr->clock_ops;
		int error;
		if (WARN_ON_ONCE(!kc || !kc->set_timer))
			error = -EINVAL;
		else
			error = kc->set_timer(timr, tmr_flags, new_spec64, old_spec64);
		if (error != TIMER_RETRY) {
			unlock_timer(timr, flags);
			return error;
		}
		// The old value was read already.
		old_spec64 = nullptr;
		timr = timer_wait_running(timr, &flags);
	}
}

long __ia32_sys_timer_settime(entry_register_frame *regs)
{
	itimerspec64 new_spec, old_spec;
	const __kernel_itimerspec __user *unew = (const __kernel_itimerspec __user *)regs->dx;
	__kernel_itimerspec __user *uold = (__kernel_itimerspec __user *)regs->si;
	if (!unew)
		return -EINVAL;
	if (get_itimerspec64(&new_spec, unew))
		return -EFAULT;
	int error = do_timer_settime((int)regs->bx, (int)regs->cx, &new_spec, uold ? &old_spec : nullptr);
	if (!error && uold && put_itimerspec64(&old_spec, uold))
		error = -EFAULT;
	return error;
}

long __ia32_sys_timer_settime32(entry_register_frame *regs)
{
	itimerspec64 new_spec, old_spec;
	const old_itimerspec32 __user *unew = (const old_itimerspec32 __user *)regs->dx;
	old_itimerspec32 __user *uold = (old_itimerspec32 __user *)regs->si;
	if (!unew)
		return -EINVAL;
	if (get_old_itimerspec32(&new_spec, unew))
		return -EFAULT;
	int error = do_timer_settime((int)regs->bx, (int)regs->cx, &new_spec, uold ? &old_spec : nullptr);
	if (!error && uold && put_old_itimerspec32(&old_spec, uold))
		error = -EFAULT;
	return error;
}

static int do_timer_gettime(int timer_id, itimerspec64 *setting)
{
	memset(setting, 0, sizeof(*setting));
	unsigned long flags;
	posix_timer *timr = lock_timer(timer_id, &flags);
	if (!timr)
		return -EINVAL;
	const posix_clock_ops_table *kc = timr->clock_ops;
	int ret = 0;
	if (WARN_ON_ONCE(!kc || !kc->get_timer))
		ret = -EINVAL;
	else
		kc->get_timer(timr, setting);
	unlock_timer(timr, flags);
	return ret;
}

long __ia32_sys_timer_gettime(entry_register_frame *regs)
{
	itimerspec64 cur;
	int ret = do_timer_gettime((int)regs->bx, &cur);
	if (!ret && put_itimerspec64(&cur, (__kernel_itimerspec __user *)regs->cx))
		ret = -EFAULT;
	return ret;
}

long __ia32_sys_timer_gettime32(entry_register_frame *regs)
{
	itimerspec64 cur;
	int ret = do_timer_gettime((int)regs->bx, &cur);
	if (!ret && put_old_itimerspec32(&cur, (old_itimerspec32 __user *)regs->cx))
		ret = -EFAULT;
	return ret;
}

long __ia32_sys_timer_getoverrun(entry_register_frame *regs)
{
	unsigned long flags;
	posix_timer *timr = lock_timer((int)regs->bx, &flags);
	if (!timr)
		return -EINVAL;
	int overrun = timer_overrun_to_int(timr, 0);
	unlock_timer(timr, flags);
	return overrun;
}

void posixtimer_rearm(signal_info_record *info)
{
	unsigned long flags;
	posix_timer *timr = lock_timer(info->timer.tid, &flags);
	if (!timr)
		return;
	if (timr->interval && timr->rearm_pending == (unsigned int)info->timer.sys_private) {
		timr->clock_ops->rearm_timer(timr);
		timr->active = 1;
		timr->overrun_reported = timr->overrun;
		timr->overrun = -1;
		++timr->rearm_pending;
		info->timer.overrun = timer_overrun_to_int(timr, info->timer.overrun);
	}
	unlock_timer(timr, flags);
}

static int timer_delete_hook(posix_timer *timer)
{
	const posix_clock_ops_table *kc = timer->clock_ops;
	if (WARN_ON_ONCE(!kc || !kc->delete_timer))
		return -EINVAL;
	return kc->delete_timer(timer);
}

long __ia32_sys_timer_delete(entry_register_frame *regs)
{
	unsigned long flags;
	posix_timer *timer = lock_timer((int)regs->bx, &flags);
	for (;;) {
		if (!timer)
			return -EINVAL;
		if (timer_delete_hook(timer) != TIMER_RETRY)
			break;
		timer = timer_wait_running(timer, &flags);
	}
	{
		spin_lock_guard g(&current->sighand->siglock);
		list_del(&timer->list);
		WRITE_ONCE(timer->owner_signal, nullptr);
	}
	unlock_timer(timer, flags);
	posix_timer_unhash_and_free(timer, true);
	return 0;
}

// Deletes one timer of a dying process, waiting for running callbacks.
static void itimer_delete(posix_timer *timer)
{
	unsigned long flags;
	spin_lock_irqsave(&timer->lock, flags);
	while (timer_delete_hook(timer) == TIMER_RETRY) {
		const posix_clock_ops_table *kc = timer->clock_ops;
		rcu_read_lock();
		unlock_timer(timer, flags);
		kc->wait_timer_expiry(timer);
		rcu_read_unlock();
		spin_lock_irqsave(&timer->lock, flags);
	}
	list_del(&timer->list);
	WRITE_ONCE(timer->owner_signal, nullptr);
	unlock_timer(timer, flags);
	posix_timer_unhash_and_free(timer, true);
}

void exit_itimers(task_struct *tsk)
{
	if (list_empty(&tsk->signal->posix_timers))
		return;
	list_head timers;
	INIT_LIST_HEAD(&timers);
	{
		spin_lock_irqsave_guard g(&tsk->sighand->siglock);
		list_splice_init(&tsk->signal->posix_timers, &timers);
	}
	while (!list_empty(&timers))
		itimer_delete(list_first_entry(&timers, posix_timer, list));
}

static int __init init_posix_timers(void)
{
	posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(posix_timer), __alignof__(posix_timer),
					       SLAB_PANIC, nullptr);
	return 0;
}
core_initcall(init_posix_timers);
