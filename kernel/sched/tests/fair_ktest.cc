// The fair class in the kernel: busy tasks share a processor by weight on
// the real scheduler clock.
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <omvek/math64.h>
#include <omvek/sched.h>

#include "../pelt.h"
#include "../sched.h"

namespace {

constexpr u64 tick_ns = 10000000;	// one tick at 100 Hz
constexpr u64 run_ns = 2000000000;	// 2 s of scheduler-clock time

// Two task records of nice 0 and nice 5 on a run queue of their own: the
// time that passes between two ticks is charged to whichever the class
// picked, and every tick is followed by a pick, as a reschedule would.
// The processor is then shared 1024:335.
static task_struct share_tasks[2];
static rq share_rq;

void busy_tasks_share_by_weight(ktest *t)
{
	const int nice[2] = {0, 5};
	share_rq = rq{};
	init_cfs_rq(&share_rq.cfs);
	share_rq.cfs.rq = &share_rq;
	for (int i = 0; i < 2; i++) {
		sched_entity *se = &share_tasks[i].se;
		*se = sched_entity{};
		se->load.weight = sched_prio_to_weight[nice[i] + 20];
		se->load.inv_weight = sched_prio_to_wmult[nice[i] + 20];
		se->cfs_rq = &share_rq.cfs;
		RB_CLEAR_NODE(&se->run_node);
		INIT_LIST_HEAD(&se->group_node);
		init_entity_runnable_average(se);
		enqueue_task_fair(&share_rq, &share_tasks[i], ENQUEUE_INITIAL);
	}

	task_struct *curr = pick_next_task_fair(&share_rq, nullptr, nullptr);
	KASSERT_TRUE(t, curr == &share_tasks[0] || curr == &share_tasks[1]);
	u64 start = local_clock();
	u64 next_tick = start + tick_ns;
	while (next_tick <= start + run_ns) {
		while (local_clock() < next_tick)
			cpu_relax();
		next_tick += tick_ns;
		task_tick_fair(&share_rq, curr, 0);
		curr = pick_next_task_fair(&share_rq, curr, nullptr);
	}
	put_prev_task_fair(&share_rq, curr);

	u64 r0 = share_tasks[0].se.sum_exec_runtime;
	u64 r1 = share_tasks[1].se.sum_exec_runtime;
	u64 total = r0 + r1;
	KASSERT_TRUE(t, total >= run_ns - tick_ns);
	// Shares in thousandths: 1024 / 1359 = 753.5, 335 / 1359 = 246.5,
	// each within 5 %.
	u32 share0 = (u32)div64_u64(r0 * 1000, total);
	u32 share1 = (u32)div64_u64(r1 * 1000, total);
	KEXPECT_TRUE(t, share0 >= 716 && share0 <= 791);
	KEXPECT_TRUE(t, share1 >= 234 && share1 <= 259);

	for (int i = 0; i < 2; i++)
		dequeue_task_fair(&share_rq, &share_tasks[i], DEQUEUE_SLEEP);
	KEXPECT_EQ(t, share_rq.cfs.nr_running, 0u);
	KEXPECT_EQ(t, share_rq.cfs.load.weight, 0ul);
}

// The same split between two kernel threads, switched by schedule() on the
// tick. Needs kernel_thread, set_user_nice, the class table walk and the
// scheduler tick, none of which can run a second task yet.
void nice_0_and_nice_5_threads_share_1024_to_335(ktest *t)
{
	KTEST_SKIP(t, "needs kernel threads, schedule() and the scheduler tick");
}

} // namespace

KTEST_SUITE(sched_fair,
	    KTEST_CASE(busy_tasks_share_by_weight),
	    KTEST_CASE(nice_0_and_nice_5_threads_share_1024_to_335));
