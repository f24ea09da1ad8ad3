// Softirqs and bottom-half control.
//
// stand-in(kernel): the softirq vectors, their processing on interrupt exit and
// by the per-CPU threads, and tasklets; until they exist re-enabling bottom
// halves only drops the count, since nothing can be pending.
#include <omvek/preempt.h>

DEFINE_PER_CPU(unsigned int, __preempt_count) = {PREEMPT_NEED_RESCHED, PREEMPT_NEED_RESCHED,
						 PREEMPT_NEED_RESCHED, PREEMPT_NEED_RESCHED};

void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
	__preempt_count_sub(cnt);
}
