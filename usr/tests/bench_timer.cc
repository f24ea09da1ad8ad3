// POSIX timer calls and the CPU-time clock: timer_settime re-arming a
// monotonic timer, timer_gettime reading it, and clock_gettime of the
// process CPU-time clock. Under -icount shift=0 the time-stamp counter
// counts instructions, so the figures are instruction counts per call.
#include "../lib/u.h"
#include "../lib/bench.h"

int main(int, char **)
{
	sigevent_rec ev = {};
	ev.notify = SIGEV_NONE;
	int id = -1;
	if (u_timer_create(CLOCK_MONOTONIC, &ev, &id))
		return 1;
	itimerspec_rec s = {{0, 0}, {1000, 0}}, cur;
	u64 set = best_of(200, [&] { u_timer_settime(id, 0, &s); });
	u64 get = best_of(200, [&] { u_timer_gettime(id, &cur); });
	timespec_rec ts;
	u64 cpu = best_of(200, [&] { u_clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts); });
	u_timer_delete(id);
	put("BENCH user.posix_timer: timer_settime ");
	put_num((long)set);
	put(" instructions, timer_gettime ");
	put_num((long)get);
	put(" instructions, clock_gettime(CLOCK_PROCESS_CPUTIME_ID) ");
	put_num((long)cpu);
	put(" instructions (best of 200 calls each)\n");
	return 0;
}
