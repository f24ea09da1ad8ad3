// The oldest time system calls of the 32-bit interface: time, stime,
// gettimeofday, settimeofday and adjtimex, and the system timezone.
#include <omvek/cred.h>
#include <omvek/errno.h>
#include <omvek/syscalls.h>
#include <omvek/time.h>
#include <omvek/timekeeping.h>
#include <omvek/timex.h>
#include <omvek/uaccess.h>
#include <omvek/vdso_datapage.h>
#include <asm/ptrace.h>

timezone_record system_timezone;

// Whether the caller may set the clock.
static int cap_settime(void)
{
	return capable(CAP_SYS_TIME) ? 0 : -EPERM;
}

long __ia32_sys_time32(entry_register_frame *regs)
{
	s32 __user *tloc = (s32 __user *)regs->bx;
	s32 secs = (s32)ktime_get_real_seconds();
	if (tloc && put_user(secs, tloc))
		return -EFAULT;
	return secs;
}

long __ia32_sys_stime32(entry_register_frame *regs)
{
	s32 secs;
	if (get_user(secs, (const s32 __user *)regs->bx))
		return -EFAULT;
	timespec64 tv = {secs, 0};
	int err = cap_settime();
	if (err)
		return err;
	return do_settimeofday64(&tv);
}

long __ia32_sys_gettimeofday(entry_register_frame *regs)
{
	old_timeval32 __user *tv = (old_timeval32 __user *)regs->bx;
	timezone_record __user *tz = (timezone_record __user *)regs->cx;
	if (tv) {
		timespec64 ts;
		ktime_get_real_ts64(&ts);
		old_timeval32 v = {(s32)ts.tv_sec, (s32)(ts.tv_nsec / 1000)};
		if (copy_to_user(tv, &v, sizeof(v)))
			return -EFAULT;
	}
	if (tz && copy_to_user(tz, &system_timezone, sizeof(system_timezone)))
		return -EFAULT;
	return 0;
}

int do_sys_settimeofday64(const timespec64 *tv, const timezone_record *tz)
{
	static bool firsttime = true;
	if (tv && !timespec64_valid_settod(tv))
		return -EINVAL;
	int err = cap_settime();
	if (err)
		return err;
	if (tz) {
		// At most fifteen hours either way.
		if (tz->tz_minuteswest > 15 * 60 || tz->tz_minuteswest < -15 * 60)
			return -EINVAL;
		system_timezone = *tz;
		update_vsyscall_tz();
		if (firsttime) {
			firsttime = false;
			if (!tv)
				timekeeping_warp_clock();
		}
	}
	if (tv)
		return do_settimeofday64(tv);
	return 0;
}

long __ia32_sys_settimeofday(entry_register_frame *regs)
{
	const old_timeval32 __user *utv = (const old_timeval32 __user *)regs->bx;
	const timezone_record __user *utz = (const timezone_record __user *)regs->cx;
	timespec64 new_ts;
	timezone_record new_tz;
	if (utv) {
		old_timeval32 v;
		if (copy_from_user(&v, utv, sizeof(v)))
			return -EFAULT;
		if (v.tv_usec < 0 || v.tv_usec >= 1000000)
			return -EINVAL;
		new_ts = {v.tv_sec, (long)v.tv_usec * 1000};
	}
	if (utz && copy_from_user(&new_tz, utz, sizeof(new_tz)))
		return -EFAULT;
	return do_sys_settimeofday64(utv ? &new_ts : nullptr, utz ? &new_tz : nullptr);
}

int get_old_timex32(timex_record *txc, const timex32_record __user *utp)
{
	timex32_record tx32;
	*txc = {};
	if (copy_from_user(&tx32, utp, sizeof(tx32)))
		return -EFAULT;
	txc->modes = tx32.modes;
	txc->offset = tx32.offset;
	txc->freq = tx32.freq;
	txc->maxerror = tx32.maxerror;
	txc->esterror = tx32.esterror;
	txc->status = tx32.status;
	txc->constant = tx32.constant;
	txc->precision = tx32.precision;
	txc->tolerance = tx32.tolerance;
	txc->time.tv_sec = tx32.time_sec;
	txc->time.tv_usec = tx32.time_usec;
	txc->tick = tx32.tick;
	txc->ppsfreq = tx32.ppsfreq;
	txc->jitter = tx32.jitter;
	txc->shift = tx32.shift;
	txc->stabil = tx32.stabil;
	txc->jitcnt = tx32.jitcnt;
	txc->calcnt = tx32.calcnt;
	txc->errcnt = tx32.errcnt;
	txc->stbcnt = tx32.stbcnt;
	return 0;
}

int put_old_timex32(timex32_record __user *utp, const timex_record *txc)
{
	timex32_record tx32 = {};
	tx32.modes = txc->modes;
	tx32.offset = (s32)txc->offset;
	tx32.freq = (s32)txc->freq;
	tx32.maxerror = (s32)txc->maxerror;
	tx32.esterror = (s32)txc->esterror;
	tx32.status = txc->status;
	tx32.constant = (s32)txc->constant;
	tx32.precision = (s32)txc->precision;
	tx32.tolerance = (s32)txc->tolerance;
	tx32.time_sec = (s32)txc->time.tv_sec;
	tx32.time_usec = (s32)txc->time.tv_usec;
	tx32.tick = (s32)txc->tick;
	tx32.ppsfreq = (s32)txc->ppsfreq;
	tx32.jitter = (s32)txc->jitter;
	tx32.shift = txc->shift;
	tx32.stabil = (s32)txc->stabil;
	tx32.jitcnt = (s32)txc->jitcnt;
	tx32.calcnt = (s32)txc->calcnt;
	tx32.errcnt = (s32)txc->errcnt;
	tx32.stbcnt = (s32)txc->stbcnt;
	tx32.tai = txc->tai;
	if (copy_to_user(utp, &tx32, sizeof(tx32)))
		return -EFAULT;
	return 0;
}

long __ia32_sys_adjtimex_time32(entry_register_frame *regs)
{
	timex32_record __user *utp = (timex32_record __user *)regs->bx;
	timex_record txc;
	if (get_old_timex32(&txc, utp))
		return -EFAULT;
	int ret = do_adjtimex(&txc);
	if (put_old_timex32(utp, &txc))
		return -EFAULT;
	return ret;
}
