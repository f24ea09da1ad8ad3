// Tick-based CPU-time accounting: each tick charges a whole tick to the
// task it interrupted, as user or system time, and to its process's running
// totals while the process has CPU timers.
#include <omvek/posix-timers.h>
#include <omvek/sched.h>
#include <omvek/sched/cputime.h>
#include <omvek/tick.h>

void account_process_tick(task_struct *p, int user_tick)
{
	if (is_idle_task(p))
		return;
	if (user_tick)
		WRITE_ONCE(p->utime, p->utime + TICK_NSEC);
	else
		WRITE_ONCE(p->stime, p->stime + TICK_NSEC);
	account_group_tick(p, TICK_NSEC, user_tick);
}
