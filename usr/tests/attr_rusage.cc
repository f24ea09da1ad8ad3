// Resource usage: the selectors, an empty children record, CPU time that
// follows the work done, the resident set after touching memory, and times
// agreeing with getrusage.
#include "../lib/u.h"

namespace {

enum : int { RUSAGE_SELF = 0, RUSAGE_CHILDREN = -1, RUSAGE_THREAD = 1 };

volatile ulong sink;

// Spins for about ms milliseconds of the caller's own CPU time.
void spin_cpu(long ms)
{
	rusage_rec r;
	u_getrusage(RUSAGE_THREAD, &r);
	long until = u_cpu_us(r) + ms * 1000;
	do {
		for (int i = 0; i < 10000; i++)
			sink = sink + (ulong)i;
		u_getrusage(RUSAGE_THREAD, &r);
	} while (u_cpu_us(r) < until);
}

void selectors()
{
	rusage_rec r;
	for (ulong i = 0; i < sizeof(r); i++)
		((char *)&r)[i] = 0x5a;
	// No child was waited for yet: every field is zero.
	CHECK_EQ(u_getrusage(RUSAGE_CHILDREN, &r), 0);
	const long *w = (const long *)&r;
	for (int i = 0; i < 18; i++)
		CHECK_EQ(w[i], 0);
	CHECK_EQ(u_getrusage(2, &r), -EINVAL);
	CHECK_EQ(u_getrusage(-2, &r), -EINVAL);
	CHECK_EQ(u_getrusage(RUSAGE_SELF, (rusage_rec *)0xc0000000), -EFAULT);
}

void cpu_time_follows_work()
{
	rusage_rec before, after, thread;
	CHECK_EQ(u_getrusage(RUSAGE_SELF, &before), 0);
	spin_cpu(50);
	CHECK_EQ(u_getrusage(RUSAGE_SELF, &after), 0);
	CHECK_EQ(u_getrusage(RUSAGE_THREAD, &thread), 0);
	long spent = u_cpu_us(after) - u_cpu_us(before);
	CHECK_EQ(spent >= 50000 && spent < 100000, 1);
	// Microseconds stay below a second.
	CHECK_EQ(after.utime_usec >= 0 && after.utime_usec < 1000000, 1);
	CHECK_EQ(after.stime_usec >= 0 && after.stime_usec < 1000000, 1);
	// One thread: the thread's figure is the process's.
	CHECK_EQ(u_cpu_us(thread) >= u_cpu_us(after), 1);
	CHECK_EQ(u_cpu_us(thread) - u_cpu_us(after) < 50000, 1);
	// Sleeping costs no CPU time.
	nanosleep_ms(100);
	rusage_rec slept;
	CHECK_EQ(u_getrusage(RUSAGE_SELF, &slept), 0);
	CHECK_EQ(u_cpu_us(slept) - u_cpu_us(after) < 20000, 1);
	// A sleep is a voluntary switch.
	CHECK_EQ(slept.nvcsw > after.nvcsw, 1);

	// times reports the same CPU time in 1/100 s.
	long tms[4];
	sys(NR_times, (long)tms);
	long ticks = tms[0] + tms[1];
	long from_rusage = u_cpu_us(slept) / 10000;
	CHECK_EQ(ticks >= from_rusage - 2 && ticks <= from_rusage + 2, 1);
}

void resident_set()
{
	rusage_rec before, after;
	CHECK_EQ(u_getrusage(RUSAGE_SELF, &before), 0);
	CHECK_EQ(before.maxrss > 0, 1);
	const ulong len = 4ul << 20;
	long addr = mmap_anon(0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	CHECK_EQ(addr > 0, 1);
	for (ulong off = 0; off < len; off += PAGE)
		((volatile char *)addr)[off] = 1;
	CHECK_EQ(u_getrusage(RUSAGE_SELF, &after), 0);
	// In KiB: at least the 4 MiB just touched more than before.
	CHECK_EQ(after.maxrss >= before.maxrss + 4096 - 64, 1);
	CHECK_EQ(munmap((ulong)addr, len), 0);
}

// wait4 hands back the reaped child's usage: its CPU time and switches.
void usage_of_a_reaped_child()
{
	long child = fork();
	if (child == 0) {
		spin_cpu(30);
		nanosleep_ms(10);
		exit(0);
	}
	rusage_rec r;
	for (ulong i = 0; i < sizeof(r); i++)
		((char *)&r)[i] = 0x5a;
	int status = -1;
	CHECK_EQ(sys_int80(NR_wait4, child, (long)&status, 0, (long)&r), child);
	CHECK_EQ(status, 0);
	CHECK_EQ(u_cpu_us(r) >= 30000 && u_cpu_us(r) < 60000, 1);
	CHECK_EQ(r.nvcsw >= 1, 1);
	CHECK_EQ(r.minflt >= 0 && r.nsignals == 0, 1);
	// From now on the waited-for children's figures include it, in
	// getrusage and in times.
	rusage_rec children;
	CHECK_EQ(u_getrusage(RUSAGE_CHILDREN, &children), 0);
	CHECK_EQ(u_cpu_us(children) >= 30000 && u_cpu_us(children) < 60000, 1);
	long tms[4];
	sys(NR_times, (long)tms);
	CHECK_EQ(tms[2] + tms[3] >= 2 && tms[2] + tms[3] <= 7, 1);
}

} // namespace

int main(int, char **)
{
	selectors();
	cpu_time_follows_work();
	resident_set();
	usage_of_a_reaped_child();
	return failures;
}
