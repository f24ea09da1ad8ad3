// In-kernel tests of expedited grace periods, full cookies, batched
// freeing through page blocks, the update-side controls and the stall
// warning (forced when the stall time-out is set to its minimum).
#include <omvek/ktest.h>
#include <omvek/rcutree.h>
#include <omvek/rcupdate.h>
#include <omvek/kthread.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/jiffies.h>
#include <omvek/atomic.h>
#include <omvek/slab.h>
#include <omvek/vmalloc.h>
#include <omvek/smp.h>
#include <omvek/cpumask.h>
#include <omvek/err.h>
#include <asm/msr.h>
#include <omvek/irqflags.h>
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

struct spinner {
	int in;
	int out;
	unsigned long ticks;
};

// Spins inside a read-side section without scheduling.
int spinning_reader(void *data)
{
	auto *s = (spinner *)data;
	rcu_read_lock();
	WRITE_ONCE(s->in, 1);
	rcu_test_spin_ticks(s->ticks);
	WRITE_ONCE(s->out, 1);
	rcu_read_unlock();
	while (!kthread_should_stop())
		schedule_timeout_idle(1);
	return 0;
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

task_struct *start_spinner(spinner *s, int cpu)
{
	task_struct *k = kthread_create_on_cpu(spinning_reader, s, (unsigned int)cpu, "rcu_spin/%u");
	if (IS_ERR(k))
		return k;
	wake_up_process(k);
	while (!READ_ONCE(s->in))
		schedule_timeout_uninterruptible(1);
	return k;
}

void expedited_waits_for_reader_on_other_cpu(ktest *t)
{
	int cpu = other_cpu();
	if (cpu < 0)
		KTEST_SKIP(t, "needs a second processor");
	spinner s = {0, 0, 20};
	task_struct *k = start_spinner(&s, cpu);
	KASSERT_TRUE(t, !IS_ERR(k));
	unsigned long exp_before = READ_ONCE(rcu_state.exp_seq);
	unsigned long j0 = jiffies;
	synchronize_rcu_expedited();
	KEXPECT_EQ(t, READ_ONCE(s.out), 1);
	KEXPECT_TRUE(t, jiffies - j0 < 10 * HZ);
	KEXPECT_TRUE(t, rcu_seq_ge(READ_ONCE(rcu_state.exp_seq), exp_before + 4));
	KEXPECT_EQ(t, rcu_seq_state(READ_ONCE(rcu_state.exp_seq)), 0ul);
	KEXPECT_EQ(t, stop_and_reap(k), 0);
}

void expedited_is_fast_when_idle(ktest *t)
{
	unsigned long before = READ_ONCE(rcu_state.exp_seq);
	unsigned long gp = rcu_get_gp_seq();
	unsigned long j0 = jiffies;
	for (int i = 0; i < 20; i++)
		synchronize_rcu_expedited();
	// Twenty expedited grace periods, each a full one of its own.
	KEXPECT_TRUE(t, rcu_seq_ge(READ_ONCE(rcu_state.exp_seq), before + 20 * 4));
	KEXPECT_TRUE(t, jiffies - j0 < 2 * HZ);
	// They do not end normal grace periods.
	KEXPECT_TRUE(t, rcu_seq_ge(rcu_get_gp_seq(), gp));
	KEXPECT_EQ(t, READ_ONCE(rcu_state.node[0].exp_qsmask), 0ul);
}

int exp_caller(void *data)
{
	auto *done = (atomic_t *)data;
	for (int i = 0; i < 10; i++)
		synchronize_rcu_expedited();
	atomic_inc(done);
	while (!kthread_should_stop())
		schedule_timeout_idle(1);
	return 0;
}

void concurrent_expedited_callers_all_finish(ktest *t)
{
	atomic_t done = ATOMIC_INIT(0);
	task_struct *k[4];
	for (task_struct *&p : k) {
		p = kthread_run(exp_caller, &done, "rcu_exp_caller");
		KASSERT_TRUE(t, !IS_ERR(p));
	}
	unsigned long end = jiffies + 20 * HZ;
	while (atomic_read(&done) < 4 && time_before(jiffies, end))
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(t, atomic_read(&done), 4);
	for (task_struct *p : k)
		KEXPECT_EQ(t, stop_and_reap(p), 0);
	KEXPECT_EQ(t, rcu_seq_state(READ_ONCE(rcu_state.exp_seq)), 0ul);
}

void cookies_complete_by_either_kind(ktest *t)
{
	rcu_gp_oldstate full;
	get_state_synchronize_rcu_full(&full);
	KEXPECT_FALSE(t, poll_state_synchronize_rcu_full(&full));
	unsigned long c = get_state_synchronize_rcu();
	KEXPECT_FALSE(t, poll_state_synchronize_rcu(c));
	synchronize_rcu_expedited();
	// One expedited grace period completes a full cookie; the polled
	// counter may only have ended a phase a normal grace period began.
	KEXPECT_TRUE(t, poll_state_synchronize_rcu_full(&full));
	synchronize_rcu_expedited();
	KEXPECT_TRUE(t, poll_state_synchronize_rcu(c));
	rcu_gp_oldstate done;
	get_completed_synchronize_rcu_full(&done);
	KEXPECT_TRUE(t, poll_state_synchronize_rcu_full(&done));
	unsigned long c2 = start_poll_synchronize_rcu_expedited();
	unsigned long end = jiffies + 5 * HZ;
	while (!poll_state_synchronize_rcu(c2) && time_before(jiffies, end))
		schedule_timeout_uninterruptible(1);
	KEXPECT_TRUE(t, poll_state_synchronize_rcu(c2));
	cond_synchronize_rcu_expedited(c2);
}

void boot_expedites_until_it_ends(ktest *t)
{
	// The suites run before the in-kernel boot ends.
	KEXPECT_FALSE(t, rcu_inkernel_boot_has_ended());
	KEXPECT_TRUE(t, rcu_gp_is_expedited());
	KEXPECT_FALSE(t, rcu_gp_is_normal());
	rcu_expedite_gp();
	rcu_unexpedite_gp();
	KEXPECT_TRUE(t, rcu_gp_is_expedited());
}

// --- Batched freeing -------------------------------------------------------------------------

struct tracked {
	rcu_head rh;
	unsigned long payload[3];
};

constexpr int n_objs = KVFREE_BULK_MAX_ENTR + 5;
void *objs[n_objs];

void drain_all(void)
{
	// Whatever a batch took is freed after a grace period; a scan detaches
	// the rest, and the barrier covers the batch work's grace period.
	for (int i = 0; i < 4; i++) {
		(void)kfree_rcu_shrink_scan(~0ul >> 1);
		rcu_barrier();
		flush_workqueue(system_wq);
	}
}

void kfree_rcu_opens_a_second_block(ktest *t)
{
	drain_all();
	int cpu = -1;
	int n = 0;
	for (; n < n_objs; n++) {
		objs[n] = kmalloc(sizeof(tracked), GFP_KERNEL);
		if (!objs[n])
			break;
	}
	KASSERT_EQ(t, n, n_objs);
	// One CPU throughout, so that every pointer lands on one record.
	unsigned long flags;
	local_irq_save(flags);
	cpu = (int)smp_processor_id();
	long before = kfree_rcu_queued(cpu);
	for (int i = 0; i < n_objs; i++)
		kfree_rcu((tracked *)objs[i], rh);
	long queued = kfree_rcu_queued(cpu);
	local_irq_restore(flags);
	// Page blocks, or the embedded records when no page was to be had.
	KEXPECT_EQ(t, queued - before, (long)n_objs);
	KEXPECT_TRUE(t, kfree_rcu_shrink_count() >= (unsigned long)n_objs);
	drain_all();
	KEXPECT_EQ(t, kfree_rcu_queued(cpu), 0L);
}

void kvfree_rcu_frees_vmalloc_objects(ktest *t)
{
	drain_all();
	void *v[8];
	for (void *&p : v) {
		p = vmalloc(3 * PAGE_SIZE);
		KASSERT_TRUE(t, p != nullptr);
	}
	for (void *p : v)
		kvfree_call_rcu(nullptr, p);
	drain_all();
	unsigned int cpu;
	long left = 0;
	for_each_possible_cpu(cpu)
		left += kfree_rcu_queued((int)cpu);
	KEXPECT_EQ(t, left, 0L);
}

// --- Stall warnings -----------------------------------------------------------------------

void stall_warning_fires_with_minimal_timeout(ktest *t)
{
	if (READ_ONCE(rcu_cpu_stall_timeout) != 3)
		KTEST_SKIP(t, "needs rcupdate.rcu_cpu_stall_timeout=3");
	int cpu = other_cpu();
	if (cpu < 0)
		KTEST_SKIP(t, "needs a second processor");
	KEXPECT_EQ(t, rcu_jiffies_till_stall_check(), 3 * HZ);
	int stalls = READ_ONCE(rcu_stall_count);
	u64 mark = ktest_log_mark();
	// A normal grace period that the spinning CPU holds up.
	rcu_head h;
	unsigned long gp = rcu_get_gp_seq();
	spinner s = {0, 0, 5 * HZ};
	task_struct *k = start_spinner(&s, cpu);
	KASSERT_TRUE(t, !IS_ERR(k));
	call_rcu(&h, [](rcu_head *) {});
	while (!READ_ONCE(s.out))
		schedule_timeout_uninterruptible(1);
	rcu_barrier();
	KEXPECT_TRUE(t, READ_ONCE(rcu_stall_count) > stalls);
	KEXPECT_TRUE(t, ktest_log_has(mark, "rcu: INFO: rcu_sched self-detected stall on CPU") ||
			ktest_log_has(mark, "rcu: INFO: rcu_sched detected stalls on CPUs/tasks:"));
	KEXPECT_TRUE(t, rcu_seq_lt(gp, rcu_get_gp_seq()));
	KEXPECT_EQ(t, stop_and_reap(k), 0);
}

void stall_timeout_is_clamped(ktest *t)
{
	int saved = READ_ONCE(rcu_cpu_stall_timeout);
	struct {
		int set, want;
	} cases[] = {{1, 3}, {3, 3}, {60, 60}, {1000, 300}};
	for (auto &c : cases) {
		WRITE_ONCE(rcu_cpu_stall_timeout, c.set);
		KEXPECT_EQ(t, rcu_jiffies_till_stall_check(), c.want * HZ);
		KEXPECT_EQ(t, READ_ONCE(rcu_cpu_stall_timeout), c.want);
	}
	WRITE_ONCE(rcu_cpu_stall_timeout, saved);
	// The expedited time-out follows the normal one unless set.
	KEXPECT_EQ(t, rcu_exp_jiffies_till_stall_check(), rcu_jiffies_till_stall_check());
}

void bench_synchronize_rcu_expedited(ktest *t)
{
	u64 best = ~0ull;
	for (int i = 0; i < 5; i++) {
		u64 a = rdtsc();
		synchronize_rcu_expedited();
		u64 b = rdtsc() - a;
		best = b < best ? b : best;
	}
	ktest_bench_report(t, "synchronize_rcu_expedited: %llu instructions", (unsigned long long)best);
}

} // namespace

KTEST_SUITE(rcu_exp,
	    KTEST_CASE(expedited_waits_for_reader_on_other_cpu),
	    KTEST_CASE(expedited_is_fast_when_idle),
	    KTEST_CASE(concurrent_expedited_callers_all_finish),
	    KTEST_CASE(cookies_complete_by_either_kind),
	    KTEST_CASE(boot_expedites_until_it_ends),
	    KTEST_CASE(kfree_rcu_opens_a_second_block),
	    KTEST_CASE(kvfree_rcu_frees_vmalloc_objects),
	    KTEST_CASE(stall_timeout_is_clamped),
	    KTEST_CASE(stall_warning_fires_with_minimal_timeout),
	    KTEST_BENCH(bench_synchronize_rcu_expedited));
