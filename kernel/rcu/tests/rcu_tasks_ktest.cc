// In-kernel tests of tasks-trace RCU: readers that sleep or spin hold a
// grace period up until their unlock, tasks outside readers do not, and
// callbacks and the barrier wait for the readers that came before them.
#include <omvek/ktest.h>
#include <omvek/rcupdate_trace.h>
#include <omvek/rcutree.h>
#include <omvek/kthread.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/jiffies.h>
#include <omvek/smp.h>
#include <omvek/cpumask.h>
#include <omvek/err.h>
#include <omvek/delay.h>
#include <asm/msr.h>
#include "rcu_test_spin.h"

namespace {

int stop_and_reap(task_struct *k)
{
	get_task_struct(k);
	int ret = kthread_stop(k);
	while (READ_ONCE(k->run_state) != TASK_DEAD || READ_ONCE(k->running_now))
		schedule();
	put_task_struct(k);
	return ret;
}

int other_cpu(void)
{
	unsigned int self = smp_processor_id();
	unsigned int cpu;
	for_each_online_cpu(cpu)
		if (cpu != self)
			return (int)cpu;
	return -1;
}

// A reader on its own thread: enters, holds the reader for `ticks` jiffies
// either asleep or spinning, then leaves.
struct reader {
	bool sleep;
	unsigned long ticks;
	int in;
	int out;
};

int reader_fn(void *data)
{
	auto *r = (reader *)data;
	rcu_trace_read_lock();
	rcu_trace_read_lock();	// nested: only the outer unlock reports
	WRITE_ONCE(r->in, 1);
	if (r->sleep) {
		schedule_timeout_uninterruptible((long)r->ticks);
	} else {
		rcu_test_spin_ticks(r->ticks);
	}
	rcu_trace_read_unlock();
	WRITE_ONCE(r->out, 1);
	rcu_trace_read_unlock();
	while (!kthread_should_stop())
		schedule_timeout_idle(1);
	return 0;
}

task_struct *start_reader(reader *r, int cpu)
{
	task_struct *k = cpu >= 0 ? kthread_create_on_cpu(reader_fn, r, (unsigned int)cpu, "trc_rdr/%u")
				  : kthread_create(reader_fn, r, "trc_rdr");
	if (IS_ERR(k))
		return k;
	wake_up_process(k);
	while (!READ_ONCE(r->in))
		schedule_timeout_uninterruptible(1);
	return k;
}

void synchronize_waits_for_sleeping_reader(ktest *t)
{
	KASSERT_TRUE(t, get_rcu_tasks_trace_gp_kthread() != nullptr);
	reader r = {true, 30, 0, 0};
	task_struct *k = start_reader(&r, -1);
	KASSERT_TRUE(t, !IS_ERR(k));
	// Let it fall asleep inside the reader.
	schedule_timeout_uninterruptible(2);
	synchronize_rcu_tasks_trace();
	KEXPECT_EQ(t, READ_ONCE(r.out), 1);
	KEXPECT_EQ(t, READ_ONCE(k->trace_nesting), 0);
	KEXPECT_EQ(t, (int)READ_ONCE(k->trace_special.b.blocked), 0);
	KEXPECT_EQ(t, stop_and_reap(k), 0);
}

void callback_waits_for_sleeping_reader(ktest *t)
{
	static int ran;
	WRITE_ONCE(ran, 0);
	reader r = {true, 40, 0, 0};
	task_struct *k = start_reader(&r, -1);
	KASSERT_TRUE(t, !IS_ERR(k));
	schedule_timeout_uninterruptible(2);
	rcu_head h;
	call_rcu_tasks_trace(&h, [](rcu_head *) { WRITE_ONCE(ran, READ_ONCE(ran) + 1); });
	// Normal grace periods go by meanwhile; the callback waits.
	synchronize_rcu();
	synchronize_rcu();
	KEXPECT_EQ(t, READ_ONCE(ran), 0);
	rcu_barrier_tasks_trace();
	KEXPECT_EQ(t, READ_ONCE(ran), 1);
	KEXPECT_EQ(t, READ_ONCE(r.out), 1);
	KEXPECT_EQ(t, stop_and_reap(k), 0);
}

void grace_period_waits_for_spinning_reader_on_other_cpu(ktest *t)
{
	int cpu = other_cpu();
	if (cpu < 0)
		KTEST_SKIP(t, "needs a second processor");
	reader r = {false, 20, 0, 0};
	task_struct *k = start_reader(&r, cpu);
	KASSERT_TRUE(t, !IS_ERR(k));
	synchronize_rcu_tasks_trace();
	KEXPECT_EQ(t, READ_ONCE(r.out), 1);
	KEXPECT_EQ(t, stop_and_reap(k), 0);
}

// A task running outside any reader on another CPU is settled by one
// check call there, while it is still running. It passes normal quiescent
// states as it spins (the grace period ends with a normal one), and its
// spin is bounded by the time-stamp counter so that a fault cannot hang.
struct busy {
	int in;
	int done;
	unsigned long ticks;
};

int busy_fn(void *data)
{
	auto *b = (busy *)data;
	WRITE_ONCE(b->in, 1);
	rcu_test_spin_ticks(b->ticks, rcu_softirq_qs);
	WRITE_ONCE(b->done, 1);
	while (!kthread_should_stop())
		schedule_timeout_idle(1);
	return 0;
}

void running_task_outside_reader_is_checked_by_call(ktest *t)
{
	int cpu = other_cpu();
	if (cpu < 0)
		KTEST_SKIP(t, "needs a second processor");
	busy b = {0, 0, HZ};
	task_struct *k = kthread_create_on_cpu(busy_fn, &b, (unsigned int)cpu, "trc_busy/%u");
	KASSERT_TRUE(t, !IS_ERR(k));
	wake_up_process(k);
	while (!READ_ONCE(b.in))
		schedule_timeout_uninterruptible(1);
	rcu_tasks_trace_stats before, after;
	rcu_tasks_trace_get_stats(&before);
	synchronize_rcu_tasks_trace();
	rcu_tasks_trace_get_stats(&after);
	// Finished while the task still ran, through at least one call.
	KEXPECT_EQ(t, READ_ONCE(b.done), 0);
	KEXPECT_TRUE(t, after.ipis_sent > before.ipis_sent);
	KEXPECT_EQ(t, after.ipis_failed, before.ipis_failed);
	KEXPECT_TRUE(t, rcu_seq_ge(after.gp_seq, before.gp_seq + (1ul << RCU_SEQ_CTR_SHIFT)));
	KEXPECT_EQ(t, stop_and_reap(k), 0);
}

void idle_grace_period_leaves_no_holdouts(ktest *t)
{
	rcu_tasks_trace_stats st;
	synchronize_rcu_tasks_trace();
	rcu_tasks_trace_get_stats(&st);
	KEXPECT_EQ(t, st.n_holdouts, 0ul);
	KEXPECT_EQ(t, rcu_seq_state(st.gp_seq), 0ul);
	// The current task is never left marked by a grace period.
	KEXPECT_EQ(t, READ_ONCE(current->trace_nesting), 0);
	KEXPECT_EQ(t, (int)READ_ONCE(current->trace_special.b.blocked), 0);
}

void callbacks_all_run_before_barrier(ktest *t)
{
	static int ran;
	WRITE_ONCE(ran, 0);
	constexpr int n = 40; // past the laziness limit of one queue
	static rcu_head heads[n];
	for (auto &h : heads)
		call_rcu_tasks_trace(&h, [](rcu_head *) { __atomic_add_fetch(&ran, 1, __ATOMIC_RELAXED); });
	rcu_barrier_tasks_trace();
	KEXPECT_EQ(t, READ_ONCE(ran), n);
	// The barrier's own callback wakes us while the invoking worker has
	// yet to take the batch it ran off the queue's count: give it a moment.
	long left = 0;
	for (int tries = 0; tries < 100; tries++) {
		unsigned int cpu;
		left = 0;
		for_each_possible_cpu(cpu)
			left += rcu_tasks_trace_queued((int)cpu);
		if (!left)
			break;
		schedule_timeout_uninterruptible(1);
	}
	KEXPECT_EQ(t, left, 0L);
}

void bench_rcu_trace_read_lock_pair(ktest *t)
{
	u64 best = ~0ull;
	for (int i = 0; i < 5; i++) {
		u64 a = rdtsc();
		rcu_trace_read_lock();
		rcu_trace_read_unlock();
		u64 b = rdtsc() - a;
		best = b < best ? b : best;
	}
	ktest_bench_report(t, "rcu_trace_read_lock+unlock: %llu instructions", (unsigned long long)best);
}

} // namespace

KTEST_SUITE(rcu_tasks_trace,
	    KTEST_CASE(synchronize_waits_for_sleeping_reader),
	    KTEST_CASE(callback_waits_for_sleeping_reader),
	    KTEST_CASE(grace_period_waits_for_spinning_reader_on_other_cpu),
	    KTEST_CASE(running_task_outside_reader_is_checked_by_call),
	    KTEST_CASE(idle_grace_period_leaves_no_holdouts),
	    KTEST_CASE(callbacks_all_run_before_barrier),
	    KTEST_BENCH(bench_rcu_trace_read_lock_pair));

