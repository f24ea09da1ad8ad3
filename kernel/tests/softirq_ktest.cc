// Softirqs and tasklets: when raised vectors run, the restart limit, the
// preemption-count repair, and tasklet queueing.
#include <omvek/sched.h>
#include <omvek/ktest.h>
#include <omvek/interrupt.h>
#include <omvek/irqflags.h>
#include <omvek/preempt.h>
#include <omvek/string.h>
#include <omvek/cpumask.h>
#include <omvek/jiffies.h>
#include <omvek/smp.h>
#include <asm/vdso/processor.h>

namespace {

unsigned int runs[NR_SOFTIRQS];
unsigned int rerun_self;	// vector that raises itself again
unsigned int leak_in;		// vector whose action leaks a preemption count

void counting_action(softirq_action *h)
{
	unsigned int nr = (unsigned int)(h - softirq_vec);
	runs[nr]++;
	if (nr == rerun_self)
		__raise_softirq_irqoff(nr);
	if (nr == leak_in)
		__preempt_count_add(PREEMPT_OFFSET);
}

// Every vector counts its runs for the case; the real actions, the pending
// mask and the interrupt flag come back on exit.
struct softirq_fixture {
	softirq_action saved[NR_SOFTIRQS];
	unsigned int saved_pending;
	unsigned long flags;
	bool saved_resched;
	softirq_fixture()
	{
		local_irq_save(flags);
		// A reschedule the tick asked for would cut the restart loop short.
		saved_resched = test_tsk_need_resched(current);
		clear_tsk_thread_flag(current, TIF_NEED_RESCHED);
		this_cpu_ptr_of(__preempt_count)[0] |= PREEMPT_NEED_RESCHED;
		memcpy(saved, softirq_vec, sizeof(saved));
		saved_pending = local_softirq_pending();
		set_softirq_pending(0);
		for (unsigned int i = 0; i < NR_SOFTIRQS; i++)
			open_softirq(i, counting_action);
		memset(runs, 0, sizeof(runs));
		rerun_self = leak_in = NR_SOFTIRQS;
	}
	~softirq_fixture()
	{
		local_irq_disable();
		memcpy(softirq_vec, saved, sizeof(saved));
		set_softirq_pending(saved_pending);
		if (saved_resched) {
			set_tsk_thread_flag(current, TIF_NEED_RESCHED);
			this_cpu_ptr_of(__preempt_count)[0] &= ~PREEMPT_NEED_RESCHED;
		}
		local_irq_restore(flags);
	}
	softirq_fixture(const softirq_fixture &) = delete;
	softirq_fixture &operator=(const softirq_fixture &) = delete;
};

// Each vector raised inside an interrupt waits for the interrupt's exit
// and runs there once; several raised together run in index order.
void tc_each_vector_runs_on_interrupt_exit(ktest *t)
{
	softirq_fixture fx;
	for (unsigned int nr = 0; nr < NR_SOFTIRQS; nr++) {
		irq_enter_rcu();
		raise_softirq(nr);
		KEXPECT_EQ(t, local_softirq_pending(), 1u << nr);
		KEXPECT_EQ(t, runs[nr], 0u);
		irq_exit_rcu();
		KEXPECT_EQ(t, runs[nr], 1u);
		KEXPECT_EQ(t, local_softirq_pending(), 0u);
		KEXPECT_TRUE(t, irqs_disabled());
	}
	// A nested interrupt's exit leaves them to the outermost one.
	irq_enter_rcu();
	irq_enter_rcu();
	raise_softirq(TIMER_SOFTIRQ);
	irq_exit_rcu();
	KEXPECT_EQ(t, runs[TIMER_SOFTIRQ], 1u);
	irq_exit_rcu();
	KEXPECT_EQ(t, runs[TIMER_SOFTIRQ], 2u);
	KEXPECT_EQ(t, preempt_count_raw(), 0u);
}

// Raised in task context the vector waits (for ksoftirqd) and runs when
// bottom halves are enabled again; inside a bottom-half-off section it
// runs at the enable.
void tc_bh_enable_runs_pending(ktest *t)
{
	softirq_fixture fx;
	raise_softirq(NET_RX_SOFTIRQ);
	KEXPECT_EQ(t, runs[NET_RX_SOFTIRQ], 0u);
	local_bh_disable();
	raise_softirq(BLOCK_SOFTIRQ);
	KEXPECT_EQ(t, runs[BLOCK_SOFTIRQ], 0u);
	local_bh_enable();
	KEXPECT_EQ(t, runs[NET_RX_SOFTIRQ], 1u);
	KEXPECT_EQ(t, runs[BLOCK_SOFTIRQ], 1u);
	KEXPECT_EQ(t, preempt_count_raw(), 0u);
	// _local_bh_enable drops the count and runs nothing.
	local_bh_disable();
	raise_softirq(SCHED_SOFTIRQ);
	_local_bh_enable();
	KEXPECT_EQ(t, runs[SCHED_SOFTIRQ], 0u);
	KEXPECT_EQ(t, local_softirq_pending(), 1u << SCHED_SOFTIRQ);
}

// A vector that raises itself again runs ten passes in one call; what is
// left stays pending for ksoftirqd.
void tc_restart_limit(ktest *t)
{
	softirq_fixture fx;
	rerun_self = HRTIMER_SOFTIRQ;
	irq_enter_rcu();
	raise_softirq(HRTIMER_SOFTIRQ);
	irq_exit_rcu();
	KEXPECT_EQ(t, runs[HRTIMER_SOFTIRQ], 10u);
	KEXPECT_EQ(t, local_softirq_pending(), 1u << HRTIMER_SOFTIRQ);
}

// An action that leaves the preemption count changed is reported and the
// count is repaired.
void tc_preempt_leak_repaired(ktest *t)
{
	softirq_fixture fx;
	leak_in = NET_RX_SOFTIRQ;
	u64 mark = ktest_log_mark();
	irq_enter_rcu();
	raise_softirq(NET_RX_SOFTIRQ);
	irq_exit_rcu();
	KEXPECT_EQ(t, runs[NET_RX_SOFTIRQ], 1u);
	KEXPECT_EQ(t, preempt_count_raw(), 0u);
	KEXPECT_TRUE(t, ktest_log_has(mark, "softirq: huh, entered softirq 3 NET_RX "));
	KEXPECT_TRUE(t, ktest_log_has(mark, "with preempt_count 00000100, exited with 00000101?\n"));
}

unsigned int tasklet_runs;
unsigned long tasklet_data_seen;
tasklet_struct *tasklet_seen;

void tasklet_cb(tasklet_struct *tl)
{
	tasklet_runs++;
	tasklet_seen = tl;
}

void tasklet_fn(unsigned long data)
{
	tasklet_runs++;
	tasklet_data_seen = data;
}

// Tasklets run once however often they were scheduled, wait while
// disabled, and run with their callback or data word.
void tc_tasklets(ktest *t)
{
	softirq_fixture fx;
	// The tasklet vectors keep their real actions.
	softirq_vec[TASKLET_SOFTIRQ] = fx.saved[TASKLET_SOFTIRQ];
	softirq_vec[HI_SOFTIRQ] = fx.saved[HI_SOFTIRQ];
	tasklet_runs = 0;
	tasklet_struct a, b;
	tasklet_setup(&a, tasklet_cb);
	tasklet_init(&b, tasklet_fn, 0x1234);

	irq_enter_rcu();
	tasklet_schedule(&a);
	tasklet_schedule(&a);
	tasklet_hi_schedule(&b);
	irq_exit_rcu();
	KEXPECT_EQ(t, tasklet_runs, 2u);
	KEXPECT_TRUE(t, tasklet_seen == &a);
	KEXPECT_EQ(t, tasklet_data_seen, 0x1234ul);
	KEXPECT_EQ(t, a.state, 0ul);

	// Disabled: requeued on every pass, never called.
	tasklet_disable(&a);
	irq_enter_rcu();
	tasklet_schedule(&a);
	irq_exit_rcu();
	KEXPECT_EQ(t, tasklet_runs, 2u);
	KEXPECT_EQ(t, a.state, 1ul << TASKLET_STATE_SCHED);
	tasklet_enable(&a);
	irq_enter_rcu();
	irq_exit_rcu();
	KEXPECT_EQ(t, tasklet_runs, 3u);

	// Killing from interrupt context is reported; the tasklet stays idle.
	u64 mark = ktest_log_mark();
	irq_enter_rcu();
	tasklet_kill(&b);
	irq_exit_rcu();
	KEXPECT_TRUE(t, ktest_log_has(mark, "softirq: Attempt to kill tasklet from interrupt\n"));
	KEXPECT_EQ(t, b.state, 0ul);
}

struct slow_tasklet {
	tasklet_struct tl;
	int started;
	int finished;
	int runs;
	int ran_on;
};

void slow_tasklet_cb(tasklet_struct *tl)
{
	slow_tasklet *s = container_of(tl, slow_tasklet, tl);
	s->ran_on = (int)smp_processor_id();
	__atomic_store_n(&s->started, 1, __ATOMIC_SEQ_CST);
	const unsigned long end = jiffies + 3;
	while (time_before(jiffies, end))
		cpu_relax();
	s->runs++;
	__atomic_store_n(&s->finished, 1, __ATOMIC_SEQ_CST);
}

void schedule_here(void *arg)
{
	tasklet_schedule((tasklet_struct *)arg);
}

// A tasklet scheduled on another processor runs there; killing it while it
// runs returns only after it finished, and leaves it idle and unscheduled.
// While disabled it is not called however often it is scheduled; once
// enabled it runs once.
void tc_tasklet_kill_and_disable_across_cpus(ktest *t)
{
	if (num_online_cpus() < 2) {
		ktest_skip(t, "needs two processors");
		return;
	}
	const int other = smp_processor_id() == 1 ? 0 : 1;
	static slow_tasklet s;
	s = {};
	s.ran_on = -1;
	tasklet_setup(&s.tl, slow_tasklet_cb);
	KASSERT_EQ(t, smp_call_function_single(other, schedule_here, &s.tl, 1), 0);
	while (!__atomic_load_n(&s.started, __ATOMIC_ACQUIRE))
		cpu_relax();
	tasklet_kill(&s.tl);
	KEXPECT_EQ(t, s.finished, 1);
	KEXPECT_EQ(t, s.ran_on, other);
	KEXPECT_EQ(t, s.tl.state, 0ul);

	s.runs = 0;
	tasklet_disable(&s.tl);
	for (int i = 0; i < 3; i++)
		KASSERT_EQ(t, smp_call_function_single(other, schedule_here, &s.tl, 1), 0);
	// Several passes of the other processor's softirqs bounce it.
	const unsigned long end = jiffies + 3;
	while (time_before(jiffies, end))
		cpu_relax();
	KEXPECT_EQ(t, s.runs, 0);
	KEXPECT_TRUE(t, s.tl.state & (1ul << TASKLET_STATE_SCHED));
	s.finished = 0;
	tasklet_enable(&s.tl);
	// Still queued there: the next pass runs it, and the kill waits for
	// that run.
	tasklet_kill(&s.tl);
	KEXPECT_EQ(t, s.runs, 1);
	KEXPECT_EQ(t, s.tl.state, 0ul);
}

} // namespace

KTEST_SUITE(softirq, KTEST_CASE(tc_each_vector_runs_on_interrupt_exit), KTEST_CASE(tc_bh_enable_runs_pending),
	    KTEST_CASE(tc_restart_limit), KTEST_CASE(tc_preempt_leak_repaired), KTEST_CASE(tc_tasklets),
	    KTEST_CASE(tc_tasklet_kill_and_disable_across_cpus));
