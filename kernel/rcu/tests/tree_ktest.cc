// In-kernel tests of the grace-period engine: sequence numbers across the
// 32-bit wrap, synchronize_rcu against a reader on another thread, call_rcu
// ordering and batching, rcu_barrier, and polled cookies.
#include <omvek/ktest.h>
#include <omvek/rcutree.h>
#include <omvek/kthread.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/jiffies.h>
#include <omvek/atomic.h>
#include <omvek/err.h>
#include <asm/msr.h>

namespace {

struct seq_case {
	unsigned long start;
};

// Counters at, just before and just after the wrap; the engine's own
// counter starts 300 grace periods before it.
constexpr seq_case seq_cases[] = {
	{RCU_SEQ_BOOT}, {0xfffffff8ul}, {0xfffffffcul}, {0ul}, {0x7ffffffcul},
};

void seq_ops_survive_wrap(ktest *t)
{
	for (const seq_case &c : seq_cases) {
		unsigned long s = c.start;
		unsigned long idle_snap = rcu_seq_snap(&s);
		KEXPECT_EQ(t, idle_snap, c.start + 4);
		KEXPECT_FALSE(t, rcu_seq_done(&s, idle_snap));
		rcu_seq_start(&s);
		KEXPECT_EQ(t, rcu_seq_state(s), 1ul);
		// A grace period already running cannot satisfy a new snapshot.
		unsigned long busy_snap = rcu_seq_snap(&s);
		KEXPECT_EQ(t, busy_snap, c.start + 8);
		KEXPECT_TRUE(t, rcu_seq_new_gp(c.start, s));
		rcu_seq_end(&s);
		KEXPECT_EQ(t, s, c.start + 4);
		KEXPECT_TRUE(t, rcu_seq_done(&s, idle_snap));
		KEXPECT_FALSE(t, rcu_seq_done(&s, busy_snap));
		KEXPECT_TRUE(t, rcu_seq_completed_gp(c.start, s));
		rcu_seq_start(&s);
		rcu_seq_end(&s);
		KEXPECT_TRUE(t, rcu_seq_done(&s, busy_snap));
		KEXPECT_TRUE(t, rcu_seq_lt(c.start, s));
	}
}

// Normal grace periods: the boot's expediting is lifted for the case.
struct normal_gp_fixture {
	normal_gp_fixture() { rcu_unexpedite_gp(); }
	~normal_gp_fixture() { rcu_expedite_gp(); }
};

void live_counter_moves_forward(ktest *t)
{
	normal_gp_fixture normal;
	unsigned long before = rcu_get_gp_seq();
	synchronize_rcu();
	unsigned long after = rcu_get_gp_seq();
	KEXPECT_TRUE(t, rcu_seq_lt(before, after));
	// Still within the first few thousand grace periods after the wrap point.
	KEXPECT_TRUE(t, after - RCU_SEQ_BOOT < (1ul << 20));
}

struct reader_state {
	int in;
	int out;
	unsigned long ticks;
};

int spinning_reader(void *data)
{
	auto *s = (reader_state *)data;
	rcu_read_lock();
	WRITE_ONCE(s->in, 1);
	unsigned long end = jiffies + s->ticks;
	while (time_before(jiffies, end))
		cpu_relax();
	WRITE_ONCE(s->out, 1);
	rcu_read_unlock();
	while (!kthread_should_stop())
		schedule_timeout_idle(1);
	return 0;
}

int stop_and_wait(task_struct *k)
{
	get_task_struct(k);
	int ret = kthread_stop(k);
	while (READ_ONCE(k->run_state) != TASK_DEAD || READ_ONCE(k->running_now))
		schedule();
	put_task_struct(k);
	return ret;
}

void synchronize_waits_for_reader(ktest *t)
{
	reader_state s = {0, 0, 5};
	task_struct *k = kthread_run(spinning_reader, &s, "rcu_reader");
	KASSERT_TRUE(t, !IS_ERR(k));
	while (!READ_ONCE(s.in))
		schedule_timeout_uninterruptible(1);
	synchronize_rcu();
	KEXPECT_EQ(t, READ_ONCE(s.out), 1);
	KEXPECT_EQ(t, stop_and_wait(k), 0);
}

struct probe {
	rcu_head head;
	unsigned long gp_at_call;
	unsigned long cookie;
	int ran;
	bool cookie_done_when_run;
};

void probe_cb(rcu_head *h)
{
	auto *p = container_of(h, probe, head);
	p->cookie_done_when_run = poll_state_synchronize_rcu(p->cookie);
	WRITE_ONCE(p->ran, p->ran + 1);
}

void callbacks_run_after_grace_period(ktest *t)
{
	probe p[3] = {};
	for (probe &q : p) {
		q.cookie = get_state_synchronize_rcu();
		call_rcu(&q.head, probe_cb);
		// No grace period can pass before the next tick at the earliest.
		KEXPECT_EQ(t, READ_ONCE(q.ran), 0);
	}
	rcu_barrier();
	for (probe &q : p) {
		KEXPECT_EQ(t, q.ran, 1);
		KEXPECT_TRUE(t, q.cookie_done_when_run);
	}
}

constexpr int many = 10000;
rcu_head many_heads[many];
atomic_t many_count;

void count_cb(rcu_head *h)
{
	(void)h;
	atomic_inc(&many_count);
}

void ten_thousand_callbacks_batch_without_loss(ktest *t)
{
	atomic_set(&many_count, 0);
	unsigned long invoked = this_cpu_ptr_of(rcu_data)->cbs_invoked;
	for (rcu_head &h : many_heads)
		call_rcu(&h, count_cb);
	rcu_barrier();
	KEXPECT_EQ(t, atomic_read(&many_count), many);
	// The barrier's own callback is counted as well.
	KEXPECT_TRUE(t, this_cpu_ptr_of(rcu_data)->cbs_invoked - invoked >= (unsigned long)many);
	KEXPECT_EQ(t, rcu_segcblist_n_cbs(&this_cpu_ptr_of(rcu_data)->callbacks), 0L);
}

void polled_cookies_complete(ktest *t)
{
	normal_gp_fixture normal;
	KEXPECT_TRUE(t, poll_state_synchronize_rcu(get_completed_synchronize_rcu()));
	unsigned long c = get_state_synchronize_rcu();
	KEXPECT_FALSE(t, poll_state_synchronize_rcu(c));
	unsigned long c2 = start_poll_synchronize_rcu();
	unsigned long end = jiffies + 5 * HZ;
	while (!poll_state_synchronize_rcu(c2) && time_before(jiffies, end))
		schedule_timeout_uninterruptible(1);
	KEXPECT_TRUE(t, poll_state_synchronize_rcu(c2));
	KEXPECT_TRUE(t, poll_state_synchronize_rcu(c));
	unsigned long c3 = get_state_synchronize_rcu();
	cond_synchronize_rcu(c3);
	KEXPECT_TRUE(t, poll_state_synchronize_rcu(c3));
}

void bench_read_lock_pair(ktest *t)
{
	u64 best = ~0ull;
	for (int i = 0; i < 5; i++) {
		u64 a = rdtsc();
		for (int j = 0; j < 1000; j++) {
			rcu_read_lock();
			rcu_read_unlock();
		}
		u64 b = rdtsc() - a;
		best = b < best ? b : best;
	}
	ktest_bench_report(t, "rcu_read_lock+unlock: %llu instructions per 1000 pairs", (unsigned long long)best);
}

probe bench_heads[1000];

void bench_call_rcu(ktest *t)
{
	u64 a = rdtsc();
	for (probe &p : bench_heads)
		call_rcu(&p.head, count_cb);
	u64 b = rdtsc() - a;
	rcu_barrier();
	ktest_bench_report(t, "call_rcu enqueue: %llu instructions per call", (unsigned long long)(b / 1000));
}

} // namespace

KTEST_SUITE(rcu_tree,
	    KTEST_CASE(seq_ops_survive_wrap),
	    KTEST_CASE(live_counter_moves_forward),
	    KTEST_CASE(synchronize_waits_for_reader),
	    KTEST_CASE(callbacks_run_after_grace_period),
	    KTEST_CASE(ten_thousand_callbacks_batch_without_loss),
	    KTEST_CASE(polled_cookies_complete),
	    KTEST_BENCH(bench_read_lock_pair),
	    KTEST_BENCH(bench_call_rcu));
