// The POSIX clock ids, their operation tables and the clock system calls,
// which only decode the id, copy the arguments and dispatch.
#include <omvek/errno.h>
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

// stand-in(kernel/time): the common timer slots (POSIX timers), which the
// high-resolution clocks will fill; until then timer_create finds none.
static constexpr posix_clock_ops_table clock_realtime = {
	.get_resolution = posix_get_hrtimer_res,
	.set_time = posix_clock_realtime_set,
	.get_timespec = posix_get_realtime_timespec,
	.get_ktime = posix_get_realtime_ktime,
	.adjust_clock = posix_clock_realtime_adj,
	.nanosleep_op = common_nsleep,
};

static constexpr posix_clock_ops_table clock_monotonic = {
	.get_resolution = posix_get_hrtimer_res,
	.get_timespec = posix_get_monotonic_timespec,
	.get_ktime = posix_get_monotonic_ktime,
	.nanosleep_op = common_nsleep_timens,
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
	.nanosleep_op = common_nsleep_timens,
};

static constexpr posix_clock_ops_table clock_tai = {
	.get_resolution = posix_get_hrtimer_res,
	.get_timespec = posix_get_tai_timespec,
	.get_ktime = posix_get_tai_ktime,
	.nanosleep_op = common_nsleep,
};

// stand-in(kernel/time): the CPU-time clocks (ids 2, 3 and negative ids),
// the alarm clocks (8, 9) and the descriptor clocks; their ids find no
// table until they exist.
static const posix_clock_ops_table *const posix_clocks[12] = {
	&clock_realtime, &clock_monotonic, nullptr, nullptr, &clock_monotonic_raw, &clock_realtime_coarse,
	&clock_monotonic_coarse, &clock_boottime, nullptr, nullptr, nullptr, &clock_tai,
};

const posix_clock_ops_table *clock_ops_for_id(clockid_t id)
{
	if (id < 0)
		return nullptr;
	if ((u32)id >= sizeof(posix_clocks) / sizeof(posix_clocks[0]))
		return nullptr;
	// Clamp the index even on a mispredicted bounds check.
	u32 idx = (u32)id & (u32)-((u32)id < 12u);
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
