// The scheduler core.
//
// Still missing: everything but the voluntary preemption point; until the
// scheduler exists there is nothing else to run, so it never reschedules.
#include <omvek/sched.h>

extern "C" int __cond_resched(void)
{
	return 0;
}
