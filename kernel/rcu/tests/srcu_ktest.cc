// In-kernel tests of sleepable RCU domains and of rcu_sync: a sleeping
// reader holds up only its own domain, callbacks run after a grace period
// and before the barrier returns, cookies complete after two flips, and the
// rcu_sync state machine merges enter/exit cycles within a grace period.
// Grown domains: a domain built big has one leaf bit per processor and runs
// each callback on the processor that queued it; a contended small domain
// grows one state per grace period without losing a callback.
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
#include <omvek/workqueue.h>
#include <omvek/smp.h>
#include <omvek/irqflags.h>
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

// --- Grown domains -----------------------------------------------------------------------

// Sets the sizing knobs for one case and puts the boot values back.
struct sizing_fixture {
	int convert, lim;
	sizing_fixture(int c, int l) : convert(srcu_convert_to_big), lim(srcu_small_contention_lim)
	{
		WRITE_ONCE(srcu_convert_to_big, c);
		WRITE_ONCE(srcu_small_contention_lim, l);
	}
	~sizing_fixture()
	{
		WRITE_ONCE(srcu_convert_to_big, convert);
		WRITE_ONCE(srcu_small_contention_lim, lim);
	}
};

struct cpu_probe {
	work_struct work;
	rcu_head head;
	srcu_struct *ssp;
	int queued_on;
	int ran_on;
};

atomic_t cpu_probe_runs;

void cpu_probe_cb(rcu_head *h)
{
	auto *p = container_of(h, cpu_probe, head);
	WRITE_ONCE(p->ran_on, (int)raw_smp_processor_id());
	atomic_inc(&cpu_probe_runs);
}

// Runs on a kworker bound to the probe's processor.
void cpu_probe_queue(work_struct *w)
{
	auto *p = container_of(w, cpu_probe, work);
	p->queued_on = (int)raw_smp_processor_id();
	call_srcu(p->ssp, &p->head, cpu_probe_cb);
}

void big_at_init_has_a_leaf_bit_per_cpu_and_local_callbacks(ktest *t)
{
	sizing_fixture f(SRCU_SIZING_INIT, 100);
	srcu_struct dyn;
	KASSERT_EQ(t, init_srcu_struct(&dyn), 0);
	srcu_usage *sup = dyn.srcu_sup;
	KEXPECT_EQ(t, sup->size_state, SRCU_SIZE_BIG);
	KASSERT_TRUE(t, sup->node != nullptr);
	int cpu;
	for_each_possible_cpu(cpu) {
		const srcu_data *sdp = &dyn.sda[cpu];
		KASSERT_TRUE(t, sdp->leaf_node != nullptr);
		KEXPECT_TRUE(t, cpu >= sdp->leaf_node->cpu_lo && cpu <= sdp->leaf_node->cpu_hi);
		KEXPECT_EQ(t, sdp->group_bit, 1ul << (cpu - sdp->leaf_node->cpu_lo));
		KEXPECT_EQ(t, sdp->leaf_node->have_cbs[0], SRCU_NODE_SEQ_START);
	}

	cpu_probe p[NR_CPUS] = {};
	atomic_set(&cpu_probe_runs, 0);
	int queued = 0;
	for_each_online_cpu(cpu) {
		p[cpu] = {};
		p[cpu].ssp = &dyn;
		p[cpu].queued_on = p[cpu].ran_on = -1;
		INIT_WORK(&p[cpu].work, cpu_probe_queue);
		(void)schedule_work_on(cpu, &p[cpu].work);
		queued++;
	}
	for_each_online_cpu(cpu)
		(void)flush_work(&p[cpu].work);
	srcu_barrier(&dyn);
	KEXPECT_EQ(t, atomic_read(&cpu_probe_runs), queued);
	for_each_online_cpu(cpu) {
		KEXPECT_EQ(t, p[cpu].queued_on, cpu);
		// A big domain keeps callbacks on the queuing processor.
		KEXPECT_EQ(t, p[cpu].ran_on, cpu);
	}

	// The tree domain still waits for a sleeping reader.
	sleeper s = {&dyn, 0, 0, 10, -1};
	task_struct *k = start_sleeper(&s);
	KASSERT_TRUE(t, !IS_ERR(k));
	synchronize_srcu_expedited(&dyn);
	KEXPECT_EQ(t, READ_ONCE(s.out), 1);
	KEXPECT_EQ(t, stop_and_reap(k), 0);
	cleanup_srcu_struct(&dyn);
	KEXPECT_TRUE(t, dyn.srcu_sup == nullptr);
}

void contention_grows_one_state_per_grace_period(ktest *t)
{
	if (!cpu_online(1))
		KTEST_SKIP(t, "needs a second processor");
	// Any retry counts as contention.
	sizing_fixture f(SRCU_SIZING_NONE | SRCU_SIZING_CONTEND, 0);
	srcu_struct dyn;
	KASSERT_EQ(t, init_srcu_struct(&dyn), 0);
	srcu_usage *sup = dyn.srcu_sup;
	KEXPECT_EQ(t, sup->size_state, SRCU_SIZE_SMALL);
	atomic_set(&cpu_probe_runs, 0);

	// Hold the boot processor's record while processor 1 queues: its
	// try-lock fails and the retry is counted.
	cpu_probe first = {};
	first.ssp = &dyn;
	INIT_WORK(&first.work, cpu_probe_queue);
	unsigned long flags;
	spin_lock_irqsave(&dyn.sda[0].lock, flags);
	(void)schedule_work_on(1, &first.work);
	for (unsigned long spins = 0; spins < (1ul << 28) && READ_ONCE(sup->size_state) == SRCU_SIZE_SMALL; spins++)
		cpu_relax();
	int after_contention = READ_ONCE(sup->size_state);
	unsigned long gp_at_alloc = READ_ONCE(sup->gp_seq);
	spin_unlock_irqrestore(&dyn.sda[0].lock, flags);
	(void)flush_work(&first.work);
	KEXPECT_EQ(t, after_contention, SRCU_SIZE_ALLOC);

	cpu_probe more[20] = {};
	int prev = after_contention, queued = 1, rounds = 0;
	bool monotone = true;
	while (READ_ONCE(sup->size_state) != SRCU_SIZE_BIG && rounds < 20) {
		more[rounds].ssp = &dyn;
		call_srcu(&dyn, &more[rounds].head, cpu_probe_cb);
		queued++;
		synchronize_srcu(&dyn);
		int now = READ_ONCE(sup->size_state);
		monotone = monotone && now >= prev;
		prev = now;
		rounds++;
	}
	KEXPECT_TRUE(t, monotone);
	KEXPECT_EQ(t, READ_ONCE(sup->size_state), SRCU_SIZE_BIG);
	// Building the tree and six more steps: seven grace-period ends at least.
	KEXPECT_TRUE(t, rcu_seq_ctr(READ_ONCE(sup->gp_seq) - gp_at_alloc) >= 7);
	KEXPECT_TRUE(t, sup->node != nullptr);
	srcu_barrier(&dyn);
	KEXPECT_EQ(t, atomic_read(&cpu_probe_runs), queued);
	cleanup_srcu_struct(&dyn);
	KEXPECT_TRUE(t, dyn.srcu_sup == nullptr);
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
	    KTEST_CASE(big_at_init_has_a_leaf_bit_per_cpu_and_local_callbacks),
	    KTEST_CASE(contention_grows_one_state_per_grace_period),
	    KTEST_BENCH(bench_srcu_read_lock_pair));

KTEST_SUITE(rcu_sync,
	    KTEST_CASE(sync_enter_exit_returns_to_idle),
	    KTEST_CASE(sync_reenter_before_callback_needs_no_grace_period),
	    KTEST_CASE(sync_replay_merges_cycles),
	    KTEST_CASE(sync_second_writer_waits_for_passed));
