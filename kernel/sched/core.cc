// The scheduler core.
//
// stand-in(kernel/sched): everything but the voluntary preemption point; until
// the scheduler exists there is nothing else to run, so it never reschedules.
#include <omvek/sched.h>
#include <omvek/preempt.h>
#include <omvek/sprintf.h>

extern "C" int __cond_resched(void)
{
	return 0;
}

extern "C" unsigned int kptr_restrict_preempt_count(void)
{
	return preempt_count_raw();
}
