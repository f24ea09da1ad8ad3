// The vDSO's time functions: the clocks read from the time data the kernel
// keeps on the first "[vvar]" page, under its sequence count, with the
// system call as the fallback whenever the data cannot answer. Runs in user
// mode inside every process: no kernel calls, no data of its own, and no
// address that would need relocating (the data page is found relative to
// the code).
#include <omvek/vdso_datapage.h>

namespace {

constexpr u32 NSEC_PER_SEC_ = 1000000000;
constexpr u32 COARSE_RES_NS = 10000000;
constexpr u64 COUNTER_MASK = (1ull << 63) - 1;
constexpr long NR_gettimeofday = 78, NR_clock_gettime32 = 265, NR_clock_getres32 = 266,
	       NR_clock_gettime64 = 403;

struct old_timespec32 {
	s32 tv_sec;
	s32 tv_nsec;
};
struct kernel_timespec {
	s64 tv_sec;
	s64 tv_nsec;
};
struct old_timeval32 {
	s32 tv_sec;
	s32 tv_usec;
};
struct timezone_pair {
	s32 tz_minuteswest;
	s32 tz_dsttime;
};

// The two time records, found relative to this code: the data page lies
// a fixed distance below the image wherever the image is mapped.
inline const vdso_time_data *time_data()
{
	const vdso_time_data *p;
	__asm__("call 1f\n1:\tpopl %0\n\taddl $vvar_time_data - 1b, %0" : "=r"(p));
	return p;
}

inline long syscall2(long nr, long a, long b)
{
	long ret;
	__asm__ __volatile__("int $0x80" : "=a"(ret) : "0"(nr), "b"(a), "c"(b) : "memory");
	return ret;
}

inline u32 read_seq(const vdso_time_data *vd)
{
	u32 seq;
	while ((seq = __atomic_load_n(&vd->seq, __ATOMIC_ACQUIRE)) & 1)
		__asm__ __volatile__("pause" ::: "memory");
	return seq;
}

inline bool seq_retry(const vdso_time_data *vd, u32 seq)
{
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	return __atomic_load_n(&vd->seq, __ATOMIC_RELAXED) != seq;
}

inline u64 read_counter()
{
	u32 lo, hi;
	__asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
	return (((u64)hi << 32) | lo) & COUNTER_MASK;
}

struct reading {
	u64 sec;
	u32 nsec;
};

// A high-resolution clock; false when only the system call can tell it.
[[gnu::noinline]] bool read_hres(const vdso_time_data *vd, int clk, reading *out)
{
	const vdso_timestamp *ts = &vd->basetime[clk];
	u64 sec, ns;
	u32 seq, shift;
	do {
		seq = read_seq(vd);
		if (vd->clock_mode == 0)
			return false;
		u64 delta = (read_counter() - vd->cycle_last) & COUNTER_MASK;
		// A counter behind the last update reads as no time passed.
		if (delta & (1ull << 62))
			delta = 0;
		ns = ts->nsec + delta * vd->mult;
		sec = ts->sec;
		shift = vd->shift;
	} while (seq_retry(vd, seq));
	ns >>= shift;
	while (ns >= NSEC_PER_SEC_) {
		ns -= NSEC_PER_SEC_;
		sec++;
	}
	out->sec = sec;
	out->nsec = (u32)ns;
	return true;
}

[[gnu::noinline]] void read_coarse(const vdso_time_data *vd, int clk, reading *out)
{
	const vdso_timestamp *ts = &vd->basetime[clk];
	u32 seq;
	do {
		seq = read_seq(vd);
		out->sec = ts->sec;
		out->nsec = (u32)ts->nsec;
	} while (seq_retry(vd, seq));
}

// Any clock the data answers; false sends the caller to the system call.
bool read_clock(int clk, reading *out)
{
	const vdso_time_data *vd = time_data();
	if (clk == CLOCK_REALTIME || clk == CLOCK_MONOTONIC || clk == CLOCK_BOOTTIME || clk == CLOCK_TAI)
		return read_hres(vd, clk, out);
	if (clk == CLOCK_MONOTONIC_RAW)
		return read_hres(vd + 1, clk, out);
	if (clk == CLOCK_REALTIME_COARSE || clk == CLOCK_MONOTONIC_COARSE) {
		read_coarse(vd, clk, out);
		return true;
	}
	return false;
}

} // namespace

// The bodies the exported entries of vdso32.S jump to.
extern "C" {

int vdso_clock_gettime_body(int clk, old_timespec32 *ts)
{
	reading r;
	if (!read_clock(clk, &r))
		return (int)syscall2(NR_clock_gettime32, clk, (long)ts);
	ts->tv_sec = (s32)r.sec;
	ts->tv_nsec = (s32)r.nsec;
	return 0;
}

int vdso_clock_gettime64_body(int clk, kernel_timespec *ts)
{
	reading r;
	if (!read_clock(clk, &r))
		return (int)syscall2(NR_clock_gettime64, clk, (long)ts);
	ts->tv_sec = (s64)r.sec;
	ts->tv_nsec = r.nsec;
	return 0;
}

int vdso_gettimeofday_body(old_timeval32 *tv, timezone_pair *tz)
{
	const vdso_time_data *vd = time_data();
	if (tv) {
		reading r;
		if (!read_hres(vd, CLOCK_REALTIME, &r))
			return (int)syscall2(NR_gettimeofday, (long)tv, (long)tz);
		tv->tv_sec = (s32)r.sec;
		tv->tv_usec = (s32)(r.nsec / 1000);
	}
	if (tz) {
		tz->tz_minuteswest = vd->tz_minuteswest;
		tz->tz_dsttime = vd->tz_dsttime;
	}
	return 0;
}

s32 vdso_time_body(s32 *t)
{
	// The low word of the seconds, little-endian: one plain load.
	s32 sec = *(const volatile s32 *)&time_data()->basetime[CLOCK_REALTIME].sec;
	if (t)
		*t = sec;
	return sec;
}

int vdso_clock_getres_body(int clk, old_timespec32 *res)
{
	u32 ns;
	if (clk == CLOCK_REALTIME || clk == CLOCK_MONOTONIC || clk == CLOCK_MONOTONIC_RAW || clk == CLOCK_BOOTTIME ||
	    clk == CLOCK_TAI)
		ns = __atomic_load_n(&time_data()->hrtimer_res, __ATOMIC_RELAXED);
	else if (clk == CLOCK_REALTIME_COARSE || clk == CLOCK_MONOTONIC_COARSE)
		ns = COARSE_RES_NS;
	else
		return (int)syscall2(NR_clock_getres32, clk, (long)res);
	if (res) {
		res->tv_sec = 0;
		res->tv_nsec = (s32)ns;
	}
	return 0;
}

// The processor and node from the per-CPU descriptor's segment limit.
int vdso_getcpu_body(unsigned int *cpu, unsigned int *node, void *)
{
	unsigned int p = 0;
	__asm__ __volatile__("lsl %1, %0" : "+r"(p) : "r"(0xe3u));
	if (cpu)
		*cpu = p & 0xfff;
	if (node)
		*node = p >> 12;
	return 0;
}

} // extern "C"
