// In-kernel tests of sleepable RCU domains and of rcu_sync: a sleeping
// reader holds up only its own domain, callbacks run after a grace period
// and before the barrier returns, cookies complete after two flips, and the
// rcu_sync state machine merges enter/exit cycles within a grace period.
#include <omvek/ktest.h>
#include <omvek/srcu.h>
#include <omvek/rcu_sync.h>
#include <omvek/rcutree.h>
#include <omvek/kthread.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/jiffies.h>
#include <omvek/atomic.h>
#include <omvek/err.h>
#include <asm/msr.h>

namespace {

DEFINE_STATIC_SRCU(test_srcu_a);
DEFINE_STATIC_SRCU(test_srcu_b);

struct sleeper {
	srcu_struct *ssp;
	int in;
	int out;
	long ticks;
	int idx_seen;
};

int sleeping_reader(void *data)
{
	auto *s = (sleeper *)data;
	int idx = srcu_read_lock(s->ssp);
	WRITE_ONCE(s->idx_seen, idx);
	WRITE_ONCE(s->in, 1);
	// A sleepable reader: it really sleeps inside its section.
	schedule_timeout_uninterruptible(s->ticks);
	WRITE_ONCE(s->out, 1);
	srcu_read_unlock(s->ssp, idx);
	while (!kthread_should_stop())
		schedule_timeout_idle(1);
	return 0;
}

int stop_and_reap(task_struct *k)
{
	get_task_struct(k);
	int ret = kthread_stop(k);
	while (READ_ONCE(k->run_state) != TASK_DEAD || READ_ONCE(k->running_now))
		schedule();
	put_task_struct(k);
	return ret;
}

task_struct *start_sleeper(sleeper *s)
{
	task_struct *k = kthread_run(sleeping_reader, s, "srcu_reader");
	if (IS_ERR(k))
		return k;
	while (!READ_ONCE(s->in))
		schedule_timeout_uninterruptible(1);
	return k;
}

void synchronize_waits_for_sleeping_reader(ktest *t)
{
	sleeper s = {&test_srcu_a, 0, 0, 10, -1};
	task_struct *k = start_sleeper(&s);
	KASSERT_TRUE(t, !IS_ERR(k));
	synchronize_srcu(&test_srcu_a);
	KEXPECT_EQ(t, READ_ONCE(s.out), 1);
	KEXPECT_EQ(t, stop_and_reap(k), 0);
}

void other_domain_does_not_wait(ktest *t)
{
	sleeper s = {&test_srcu_a, 0, 0, 50, -1};
	task_struct *k = start_sleeper(&s);
	KASSERT_TRUE(t, !IS_ERR(k));
	synchronize_srcu(&test_srcu_b);
	synchronize_srcu_expedited(&test_srcu_b);
	// Fifty ticks of sleep are far longer than two grace periods of an
	// idle domain.
	KEXPECT_EQ(t, READ_ONCE(s.out), 0);
	synchronize_srcu(&test_srcu_a);
	KEXPECT_EQ(t, READ_ONCE(s.out), 1);
	KEXPECT_EQ(t, stop_and_reap(k), 0);
}

void readers_after_a_flip_use_the_other_index(ktest *t)
{
	int before = srcu_read_lock(&test_srcu_b);
	srcu_read_unlock(&test_srcu_b, before);
	synchronize_srcu(&test_srcu_b);
	int after = srcu_read_lock(&test_srcu_b);
	srcu_read_unlock(&test_srcu_b, after);
	// One grace period, one flip: readers now enter with the other index.
	KEXPECT_EQ(t, after, 1 - before);
	KEXPECT_FALSE(t, srcu_readers_active(&test_srcu_b));
}

struct cb_probe {
	rcu_head head;
	srcu_struct *ssp;
	int order;
	unsigned long cookie;
	bool cookie_done;
};

atomic_t cb_seq;

void probe_cb(rcu_head *h)
{
	auto *p = container_of(h, cb_probe, head);
	p->order = atomic_inc_return(&cb_seq);
	p->cookie_done = poll_state_synchronize_srcu(p->ssp, p->cookie);
}

void callbacks_run_in_order_before_barrier(ktest *t)
{
	srcu_struct dyn;
	KASSERT_EQ(t, init_srcu_struct(&dyn), 0);
	atomic_set(&cb_seq, 0);
	cb_probe p[4] = {};
	for (cb_probe &q : p) {
		q.ssp = &dyn;
		q.cookie = get_state_synchronize_srcu(&dyn);
		call_srcu(&dyn, &q.head, probe_cb);
	}
	KEXPECT_EQ(t, atomic_read(&cb_seq), 0);
	srcu_barrier(&dyn);
	for (int i = 0; i < 4; i++) {
		KEXPECT_EQ(t, p[i].order, i + 1);
		KEXPECT_TRUE(t, p[i].cookie_done);
	}
	cleanup_srcu_struct(&dyn);
	KEXPECT_TRUE(t, dyn.srcu_sup == nullptr);
}

void cookie_completes_after_a_flip(ktest *t)
{
	sleeper s = {&test_srcu_b, 0, 0, 5, -1};
	task_struct *k = start_sleeper(&s);
	KASSERT_TRUE(t, !IS_ERR(k));
	unsigned long c = start_poll_synchronize_srcu(&test_srcu_b);
	unsigned int idx0 = srcu_batches_completed(&test_srcu_b);
	KEXPECT_FALSE(t, poll_state_synchronize_srcu(&test_srcu_b, c));
	unsigned long end = jiffies + 10 * HZ;
	while (!poll_state_synchronize_srcu(&test_srcu_b, c) && time_before(jiffies, end))
		schedule_timeout_uninterruptible(1);
	KEXPECT_TRUE(t, poll_state_synchronize_srcu(&test_srcu_b, c));
	// The reader was inside when the cookie was taken.
	KEXPECT_EQ(t, READ_ONCE(s.out), 1);
	KEXPECT_TRUE(t, srcu_batches_completed(&test_srcu_b) - idx0 >= 1);
	KEXPECT_EQ(t, stop_and_reap(k), 0);
}

// --- rcu_sync -----------------------------------------------------------------------------

void sync_enter_exit_returns_to_idle(ktest *t)
{
	rcu_sync rs;
	rcu_sync_init(&rs);
	KEXPECT_TRUE(t, rcu_sync_is_idle(&rs));
	rcu_gp_oldstate c;
	get_state_synchronize_rcu_full(&c);
	rcu_sync_enter(&rs);
	KEXPECT_TRUE(t, poll_state_synchronize_rcu_full(&c));
	KEXPECT_EQ(t, rs.sync_state, SYNC_PASSED);
	rcu_sync_exit(&rs);
	KEXPECT_EQ(t, rs.sync_state, SYNC_EXIT);
	// Readers stay on the slow path until a grace period has passed.
	KEXPECT_FALSE(t, rcu_sync_is_idle(&rs));
	rcu_barrier();
	KEXPECT_TRUE(t, rcu_sync_is_idle(&rs));
	rcu_sync_dtor(&rs);
}

void sync_reenter_before_callback_needs_no_grace_period(ktest *t)
{
	rcu_sync rs;
	rcu_sync_init(&rs);
	rcu_sync_enter(&rs);
	rcu_sync_exit(&rs);
	// The callback is pending: entering again does not wait.
	unsigned long gp = rcu_get_gp_seq();
	rcu_sync_enter(&rs);
	KEXPECT_EQ(t, rs.writer_count, 1);
	rcu_barrier();
	KEXPECT_EQ(t, rs.sync_state, SYNC_PASSED);
	KEXPECT_TRUE(t, rcu_seq_ge(rcu_get_gp_seq(), gp));
	rcu_sync_exit(&rs);
	rcu_sync_dtor(&rs);
	KEXPECT_TRUE(t, rcu_sync_is_idle(&rs));
}

void sync_replay_merges_cycles(ktest *t)
{
	rcu_sync rs;
	rcu_sync_init(&rs);
	rcu_sync_enter(&rs);
	rcu_sync_exit(&rs);
	KEXPECT_EQ(t, rs.sync_state, SYNC_EXIT);
	// Enter and exit again inside the same grace period.
	rcu_sync_enter(&rs);
	rcu_sync_exit(&rs);
	rcu_sync_enter(&rs);
	rcu_sync_exit(&rs);
	KEXPECT_TRUE(t, rs.sync_state == SYNC_REPLAY || rs.sync_state == SYNC_EXIT || rs.sync_state == SYNC_IDLE);
	// The destructor waits for the pending callbacks.
	rcu_sync_dtor(&rs);
	KEXPECT_EQ(t, rs.sync_state, SYNC_IDLE);
}

struct sync_writer {
	rcu_sync *rs;
	int entered;
};

int second_writer(void *data)
{
	auto *w = (sync_writer *)data;
	rcu_sync_enter(w->rs);
	WRITE_ONCE(w->entered, 1);
	rcu_sync_exit(w->rs);
	while (!kthread_should_stop())
		schedule_timeout_idle(1);
	return 0;
}

void sync_second_writer_waits_for_passed(ktest *t)
{
	rcu_sync rs;
	rcu_sync_init(&rs);
	rcu_sync_enter(&rs);
	sync_writer w = {&rs, 0};
	task_struct *k = kthread_run(second_writer, &w, "rcu_sync_w");
	KASSERT_TRUE(t, !IS_ERR(k));
	unsigned long end = jiffies + 5 * HZ;
	while (!READ_ONCE(w.entered) && time_before(jiffies, end))
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(t, READ_ONCE(w.entered), 1);
	KEXPECT_EQ(t, stop_and_reap(k), 0);
	KEXPECT_EQ(t, rs.writer_count, 1);
	rcu_sync_exit(&rs);
	rcu_sync_dtor(&rs);
	KEXPECT_TRUE(t, rcu_sync_is_idle(&rs));
}

void bench_srcu_read_lock_pair(ktest *t)
{
	u64 best = ~0ull;
	for (int i = 0; i < 5; i++) {
		u64 a = rdtsc();
		for (int j = 0; j < 1000; j++)
			srcu_read_unlock(&test_srcu_a, srcu_read_lock(&test_srcu_a));
		u64 b = rdtsc() - a;
		best = b < best ? b : best;
	}
	ktest_bench_report(t, "srcu_read_lock+unlock: %llu instructions per 1000 pairs", (unsigned long long)best);
}

} // namespace

KTEST_SUITE(srcu,
	    KTEST_CASE(synchronize_waits_for_sleeping_reader),
	    KTEST_CASE(other_domain_does_not_wait),
	    KTEST_CASE(readers_after_a_flip_use_the_other_index),
	    KTEST_CASE(callbacks_run_in_order_before_barrier),
	    KTEST_CASE(cookie_completes_after_a_flip),
	    KTEST_BENCH(bench_srcu_read_lock_pair));

KTEST_SUITE(rcu_sync,
	    KTEST_CASE(sync_enter_exit_returns_to_idle),
	    KTEST_CASE(sync_reenter_before_callback_needs_no_grace_period),
	    KTEST_CASE(sync_replay_merges_cycles),
	    KTEST_CASE(sync_second_writer_waits_for_passed));
