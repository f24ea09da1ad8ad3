// Changing a task's allowed processors: a running task leaves a processor
// it may no longer use at once, whether it is the caller or spins elsewhere,
// and a mask no processor of which can run the task is refused unchanged.
#include <omvek/ktest.h>
#include <omvek/kthread.h>
#include <omvek/sched/task.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/jiffies.h>
#include <omvek/delay.h>
#include <omvek/smp.h>
#include <omvek/kernel.h>
#include "../sched.h"

namespace {

bool need_cpus(ktest *t)
{
	if (num_online_cpus() >= 3 && cpu_online(1) && cpu_online(2))
		return true;
	ktest_skip(t, "needs processors 1 and 2 online");
	return false;
}

// Puts the caller's processors back however a case ends.
struct own_mask {
	unsigned long saved = current->allowed_cpus;
	~own_mask() { (void)set_cpus_allowed_ptr(current, &saved); }
};

void tc_caller_moves_at_once(ktest *t)
{
	if (!need_cpus(t))
		return;
	own_mask fx;
	static const unsigned int targets[] = {1, 2, 1};
	for (unsigned int target : targets) {
		const unsigned long mask = 1ul << target;
		KASSERT_EQ(t, set_cpus_allowed_ptr(current, &mask), 0);
		// No sleep or tick in between: the return is already on target.
		KEXPECT_EQ(t, raw_smp_processor_id(), target);
		KEXPECT_EQ(t, current->allowed_cpus, mask);
		KEXPECT_EQ(t, current->allowed_count, 1);
	}
}

void tc_unusable_masks_refused(ktest *t)
{
	own_mask fx;
	const unsigned long before = current->allowed_cpus;
	// Nothing at all; only processors that cannot exist (when some can't).
	const unsigned long masks[] = {0ul, ~cpu_possible_bits};
	for (unsigned int i = 0; i < ARRAY_SIZE(masks); i++) {
		if (i && !masks[i])
			continue;
		KEXPECT_EQ(t, set_cpus_allowed_ptr(current, &masks[i]), -EINVAL);
		KEXPECT_EQ(t, current->allowed_cpus, before);
	}
}

struct spinner {
	volatile int cpu = -1;
	volatile unsigned long loops = 0;
};

int spin_fn(void *arg)
{
	auto *s = (spinner *)arg;
	while (!kthread_should_stop()) {
		s->cpu = (int)raw_smp_processor_id();
		s->loops = s->loops + 1;
		// Kernel code is not preempted: the stopper gets in here.
		cond_resched();
	}
	return 0;
}

template <typename F>
bool wait_for(F done)
{
	const unsigned long end = jiffies + 2 * HZ;
	while (!done() && time_before(jiffies, end))
		msleep(1);
	return done();
}

// A thread busy on processor 1 is moved to processor 2 while it runs: the
// change returns with the thread already placed there.
void tc_running_thread_moved(ktest *t)
{
	if (!need_cpus(t))
		return;
	static spinner s;
	s = {};
	task_struct *p = kthread_create(spin_fn, &s, "ktest-affine");
	KASSERT_TRUE(t, !IS_ERR(p));
	get_task_struct(p);
	const unsigned long one = 1ul << 1, two = 1ul << 2;
	KEXPECT_EQ(t, set_cpus_allowed_ptr(p, &one), 0);
	wake_up_process(p);
	KEXPECT_TRUE(t, wait_for([] { return s.cpu == 1 && s.loops > 1000; }));
	KEXPECT_EQ(t, set_cpus_allowed_ptr(p, &two), 0);
	KEXPECT_EQ(t, task_cpu(p), 2u);
	const unsigned long seen = s.loops;
	KEXPECT_TRUE(t, wait_for([&] { return s.loops > seen + 1000; }));
	KEXPECT_EQ(t, s.cpu, 2);
	KEXPECT_EQ(t, kthread_stop(p), 0);
	put_task_struct(p);
}

} // namespace

KTEST_SUITE(affinity, KTEST_CASE(tc_caller_moves_at_once), KTEST_CASE(tc_unusable_masks_refused),
	    KTEST_CASE(tc_running_thread_moved));
