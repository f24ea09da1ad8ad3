// The time system calls through the system-call table, with user buffers
// in a private user address space: every clock id, resolutions, settime
// and adjtime refusals, bad pointers, and nanosleep with its restart.
#include <omvek/ktest.h>
#include <omvek/errno.h>
#include <omvek/hrtimer.h>
#include <omvek/irqflags.h>
#include <omvek/restart_block.h>
#include <omvek/sched.h>
#include <omvek/string.h>
#include <omvek/syscalls.h>
#include <omvek/time.h>
#include <omvek/timekeeping.h>
#include <omvek/timex.h>
#include <asm/msr.h>
#include <asm/ptrace.h>
#include <asm/syscall.h>
#include <asm/user_space.h>
#include "../posix-timers.h"

namespace {

constexpr unsigned long UBUF = 0x10000;
constexpr ktime_t MSEC = 1000000;

enum : unsigned int {
	NR_restart_syscall = 0,
	NR_time = 13,
	NR_gettimeofday = 78,
	NR_settimeofday = 79,
	NR_adjtimex = 124,
	NR_nanosleep = 162,
	NR_clock_gettime32 = 265,
	NR_clock_gettime = 403,
	NR_clock_settime = 404,
	NR_clock_adjtime = 405,
	NR_clock_getres = 406,
	NR_clock_nanosleep = 407,
};

long sys(unsigned int nr, unsigned long a1 = 0, unsigned long a2 = 0, unsigned long a3 = 0, unsigned long a4 = 0)
{
	entry_register_frame r = {};
	r.orig_ax = nr;
	r.bx = a1;
	r.cx = a2;
	r.dx = a3;
	r.si = a4;
	return ia32_sys_call(&r, nr);
}

// One user page at UBUF, loaded for the case's lifetime; k is its kernel
// view.
struct user_page {
	user_space us;
	bool inited = false;
	u8 *k = nullptr;
	user_page()
	{
		if (user_space_init(&us))
			return;
		inited = true;
		k = (u8 *)user_space_map(&us, UBUF);
		if (k)
			user_space_load(&us);
	}
	~user_page()
	{
		if (inited)
			user_space_destroy(&us);
	}
	user_page(const user_page &) = delete;
	user_page &operator=(const user_page &) = delete;
	template <typename T> T *at(unsigned long off) { return (T *)(k + off); }
};

struct irqs_on {
	unsigned long flags;
	irqs_on()
	{
		local_irq_save(flags);
		local_irq_enable();
	}
	~irqs_on() { local_irq_restore(flags); }
	irqs_on(const irqs_on &) = delete;
	irqs_on &operator=(const irqs_on &) = delete;
};

s64 ts_ns(const __kernel_timespec *ts)
{
	return ts->tv_sec * 1000000000LL + ts->tv_nsec;
}

void tc_clock_gettime_every_id(ktest *t)
{
	user_page up;
	KASSERT_TRUE(t, up.k != nullptr);
	struct row {
		int id;
		long want;
	};
	static const row rows[] = {
		{CLOCK_REALTIME, 0}, {CLOCK_MONOTONIC, 0}, {CLOCK_MONOTONIC_RAW, 0}, {CLOCK_REALTIME_COARSE, 0},
		{CLOCK_MONOTONIC_COARSE, 0}, {CLOCK_BOOTTIME, 0}, {CLOCK_TAI, 0}, {10, -EINVAL}, {12, -EINVAL},
		{1000, -EINVAL},
	};
	for (const row &r : rows) {
		memset(up.k, 0xa5, 16);
		long ret = sys(NR_clock_gettime, (unsigned long)r.id, UBUF);
		KEXPECT_EQ(t, ret, r.want);
		if (ret)
			continue;
		const __kernel_timespec *ts = up.at<__kernel_timespec>(0);
		KEXPECT_TRUE(t, ts->tv_nsec >= 0 && ts->tv_nsec < 1000000000);
		KEXPECT_TRUE(t, ts->tv_sec >= 0);
	}
	// The monotonic clock agrees with the kernel's reading and moves on.
	ktime_t before = ktime_get();
	KEXPECT_EQ(t, sys(NR_clock_gettime, CLOCK_MONOTONIC, UBUF), 0);
	ktime_t after = ktime_get();
	s64 got = ts_ns(up.at<__kernel_timespec>(0));
	KEXPECT_TRUE(t, got >= before && got <= after);
	// The 32-bit layout: seconds and nanoseconds in 32 bits each.
	memset(up.k, 0xa5, 16);
	KEXPECT_EQ(t, sys(NR_clock_gettime32, CLOCK_MONOTONIC, UBUF), 0);
	const old_timespec32 *t32 = up.at<old_timespec32>(0);
	KEXPECT_TRUE(t, t32->tv_nsec >= 0 && t32->tv_nsec < 1000000000);
	KEXPECT_EQ(t, up.at<u32>(8)[0], 0xa5a5a5a5u);
	// Bad buffers.
	KEXPECT_EQ(t, sys(NR_clock_gettime, CLOCK_MONOTONIC, 0x20000), -EFAULT);
	KEXPECT_EQ(t, sys(NR_clock_gettime, CLOCK_MONOTONIC, 0), -EFAULT);
}

void tc_clock_getres(ktest *t)
{
	user_page up;
	KASSERT_TRUE(t, up.k != nullptr);
	KEXPECT_EQ(t, sys(NR_clock_getres, CLOCK_REALTIME_COARSE, UBUF), 0);
	KEXPECT_EQ(t, ts_ns(up.at<__kernel_timespec>(0)), 10 * MSEC);
	KEXPECT_EQ(t, sys(NR_clock_getres, CLOCK_MONOTONIC, UBUF), 0);
	KEXPECT_EQ(t, ts_ns(up.at<__kernel_timespec>(0)), (s64)hrtimer_resolution);
	// A null buffer asks only whether the clock exists.
	KEXPECT_EQ(t, sys(NR_clock_getres, CLOCK_MONOTONIC, 0), 0);
	KEXPECT_EQ(t, sys(NR_clock_getres, 10, 0), -EINVAL);
	KEXPECT_EQ(t, sys(NR_clock_getres, CLOCK_MONOTONIC, 0x20000), -EFAULT);
}

void tc_settime_and_adjtime_refusals(ktest *t)
{
	user_page up;
	KASSERT_TRUE(t, up.k != nullptr);
	__kernel_timespec *ts = up.at<__kernel_timespec>(0);
	ts->tv_sec = 100;
	ts->tv_nsec = 0;
	KEXPECT_EQ(t, sys(NR_clock_settime, CLOCK_MONOTONIC, UBUF), -EINVAL);
	KEXPECT_EQ(t, sys(NR_clock_settime, 10, UBUF), -EINVAL);
	// An unsettable time is refused before anything changes.
	ts->tv_nsec = 1000000000;
	KEXPECT_EQ(t, sys(NR_clock_settime, CLOCK_REALTIME, UBUF), -EINVAL);
	KEXPECT_EQ(t, sys(NR_clock_settime, CLOCK_REALTIME, 0x20000), -EFAULT);
	KEXPECT_EQ(t, sys(NR_clock_adjtime, CLOCK_MONOTONIC, UBUF), -EOPNOTSUPP);
	KEXPECT_EQ(t, sys(NR_clock_adjtime, 12, UBUF), -EINVAL);
	// settimeofday checks microseconds and the timezone range.
	old_timeval32 *tv = up.at<old_timeval32>(0);
	tv->tv_sec = 100;
	tv->tv_usec = 1000000;
	KEXPECT_EQ(t, sys(NR_settimeofday, UBUF, 0), -EINVAL);
	timezone_record *tz = up.at<timezone_record>(64);
	tz->tz_minuteswest = 901;
	tz->tz_dsttime = 0;
	KEXPECT_EQ(t, sys(NR_settimeofday, 0, UBUF + 64), -EINVAL);
}

// adjtimex in its 32-bit layout: a read-only call returns the clock state
// and the current time.
void tc_adjtimex_read(ktest *t)
{
	user_page up;
	KASSERT_TRUE(t, up.k != nullptr);
	timex32_record *tx = up.at<timex32_record>(0);
	memset(tx, 0, sizeof(*tx));
	time64_t now = ktime_get_real_seconds();
	long ret = sys(NR_adjtimex, UBUF);
	KEXPECT_TRUE(t, ret >= 0 && ret <= 5);
	KEXPECT_TRUE(t, tx->time_sec >= (s32)now && tx->time_sec <= (s32)now + 1);
	KEXPECT_TRUE(t, tx->tick >= 9000 && tx->tick <= 11000);
	KEXPECT_EQ(t, sys(NR_adjtimex, 0x20000), -EFAULT);
}

void tc_time_and_gettimeofday(ktest *t)
{
	user_page up;
	KASSERT_TRUE(t, up.k != nullptr);
	time64_t now = ktime_get_real_seconds();
	long secs = sys(NR_time, UBUF);
	KEXPECT_TRUE(t, secs >= (s32)now && secs <= (s32)now + 1);
	KEXPECT_EQ(t, (long)*up.at<s32>(0), secs);
	KEXPECT_TRUE(t, sys(NR_time, 0) >= secs);
	KEXPECT_EQ(t, sys(NR_time, 0x20000), -EFAULT);

	timezone_record *tz = up.at<timezone_record>(64);
	tz->tz_minuteswest = 0x5a5a;
	KEXPECT_EQ(t, sys(NR_gettimeofday, UBUF, UBUF + 64), 0);
	const old_timeval32 *tv = up.at<old_timeval32>(0);
	KEXPECT_TRUE(t, tv->tv_sec >= (s32)now && tv->tv_usec >= 0 && tv->tv_usec < 1000000);
	KEXPECT_EQ(t, tz->tz_minuteswest, system_timezone.tz_minuteswest);
	KEXPECT_EQ(t, sys(NR_gettimeofday, 0, 0), 0);
	KEXPECT_EQ(t, sys(NR_gettimeofday, 0x20000, 0), -EFAULT);
}

// A stand-in for a signal: marks the sleeper interrupted and wakes it.
struct interrupter {
	hrtimer timer;
	task_struct *task;
};

hrtimer_restart interrupt_sleeper(hrtimer *timer)
{
	interrupter *in = container_of(timer, interrupter, timer);
	set_tsk_thread_flag(in->task, TIF_SIGPENDING);
	wake_up_process(in->task);
	return HRTIMER_NORESTART;
}

struct interrupt_after {
	interrupter in;
	explicit interrupt_after(ktime_t delay)
	{
		hrtimer_init(&in.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
		in.timer.function = interrupt_sleeper;
		in.task = current;
		hrtimer_start(&in.timer, delay, HRTIMER_MODE_REL_HARD);
	}
	~interrupt_after()
	{
		(void)hrtimer_cancel(&in.timer);
		clear_tsk_thread_flag(current, TIF_SIGPENDING);
	}
	interrupt_after(const interrupt_after &) = delete;
	interrupt_after &operator=(const interrupt_after &) = delete;
};

void tc_nanosleep_sleeps_and_checks(ktest *t)
{
	user_page up;
	KASSERT_TRUE(t, up.k != nullptr);
	irqs_on on;
	old_timespec32 *req = up.at<old_timespec32>(0);
	req->tv_sec = 0;
	req->tv_nsec = 1000000000;
	KEXPECT_EQ(t, sys(NR_nanosleep, UBUF, 0), -EINVAL);
	req->tv_sec = -1;
	req->tv_nsec = 0;
	KEXPECT_EQ(t, sys(NR_nanosleep, UBUF, 0), -EINVAL);
	KEXPECT_EQ(t, sys(NR_nanosleep, 0x20000, 0), -EFAULT);
	req->tv_sec = 0;
	req->tv_nsec = 20 * MSEC;
	ktime_t t0 = ktime_get();
	KEXPECT_EQ(t, sys(NR_nanosleep, UBUF, UBUF + 16), 0);
	ktime_t slept = ktime_get() - t0;
	KEXPECT_TRUE(t, slept >= 20 * MSEC);
	KEXPECT_TRUE(t, slept < 60 * MSEC);
}

// An interrupted relative sleep reports the time left and leaves a
// restart record that sleeps the rest; an absolute one restarts as asked.
void tc_nanosleep_restart(ktest *t)
{
	user_page up;
	KASSERT_TRUE(t, up.k != nullptr);
	irqs_on on;
	old_timespec32 *req = up.at<old_timespec32>(0);
	old_timespec32 *rem = up.at<old_timespec32>(16);
	req->tv_sec = 0;
	req->tv_nsec = 300 * MSEC;
	rem->tv_sec = rem->tv_nsec = -1;
	ktime_t t0 = ktime_get();
	long ret;
	{
		interrupt_after ia(100 * MSEC);
		ret = sys(NR_nanosleep, UBUF, UBUF + 16);
	}
	ktime_t woke = ktime_get() - t0;
	KEXPECT_EQ(t, ret, -ERESTART_RESTARTBLOCK);
	KEXPECT_TRUE(t, woke >= 100 * MSEC && woke < 300 * MSEC);
	KEXPECT_EQ(t, rem->tv_sec, 0);
	KEXPECT_TRUE(t, rem->tv_nsec > 0 && rem->tv_nsec <= 200 * MSEC + (s32)current->timer_slack_ns);
	KEXPECT_TRUE(t, current->restart_block.fn != do_no_restart_syscall);
	// The record keeps the original expiry on the monotonic clock.
	ktime_t expiry = (ktime_t)current->restart_block.nanosleep.expires;
	KEXPECT_EQ(t, current->restart_block.nanosleep.clockid, CLOCK_MONOTONIC);
	KEXPECT_TRUE(t, expiry >= t0 + 300 * MSEC && expiry <= ktime_get() + 200 * MSEC + (ktime_t)current->timer_slack_ns);

	// restart_syscall sleeps until that expiry, not a new full period.
	KEXPECT_EQ(t, sys(NR_restart_syscall), 0);
	ktime_t done = ktime_get();
	KEXPECT_TRUE(t, done >= expiry);
	KEXPECT_TRUE(t, done - t0 < 390 * MSEC);

	// Absolute: restarted without a handler, no remainder written.
	__kernel_timespec *abs = up.at<__kernel_timespec>(32);
	__kernel_timespec *rem64 = up.at<__kernel_timespec>(64);
	ktime_t until = ktime_get() + 200 * MSEC;
	abs->tv_sec = until / 1000000000;
	abs->tv_nsec = until % 1000000000;
	rem64->tv_sec = rem64->tv_nsec = 77;
	{
		interrupt_after ia(20 * MSEC);
		ret = sys(NR_clock_nanosleep, CLOCK_MONOTONIC, TIMER_ABSTIME, UBUF + 32, UBUF + 64);
	}
	KEXPECT_EQ(t, ret, -ERESTARTNOHAND);
	KEXPECT_EQ(t, rem64->tv_sec, 77);
	KEXPECT_EQ(t, rem64->tv_nsec, 77);
	// Clocks without sleep and bad requests.
	KEXPECT_EQ(t, sys(NR_clock_nanosleep, CLOCK_MONOTONIC_RAW, 0, UBUF + 32, 0), -EOPNOTSUPP);
	KEXPECT_EQ(t, sys(NR_clock_nanosleep, 10, 0, UBUF + 32, 0), -EINVAL);
	abs->tv_nsec = 1000000000;
	KEXPECT_EQ(t, sys(NR_clock_nanosleep, CLOCK_MONOTONIC, 0, UBUF + 32, 0), -EINVAL);
	current->restart_block.fn = do_no_restart_syscall;
	KEXPECT_EQ(t, sys(NR_restart_syscall), -EINTR);
}

void bench_clock_gettime_monotonic(ktest *t)
{
	user_page up;
	if (!up.k)
		KTEST_SKIP(t, "no user page");
	constexpr unsigned int rounds = 200;
	u64 best = ~0ull;
	for (unsigned int i = 0; i < rounds; i++) {
		u64 start = rdtsc();
		(void)sys(NR_clock_gettime, CLOCK_MONOTONIC, UBUF);
		u64 d = rdtsc() - start;
		if (d < best)
			best = d;
	}
	ktest_bench_report(t, "clock_gettime(CLOCK_MONOTONIC) through the handler: best %llu instructions", best);
}

} // namespace

KTEST_SUITE(time_calls, KTEST_CASE(tc_clock_gettime_every_id), KTEST_CASE(tc_clock_getres),
	    KTEST_CASE(tc_settime_and_adjtime_refusals), KTEST_CASE(tc_adjtimex_read),
	    KTEST_CASE(tc_time_and_gettimeofday), KTEST_CASE(tc_nanosleep_sleeps_and_checks),
	    KTEST_CASE(tc_nanosleep_restart), KTEST_BENCH(bench_clock_gettime_monotonic));
