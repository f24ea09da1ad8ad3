// Cross-processor calls, processor bring-up and wake-ups between
// processors. The cases that need other processors skip on a
// single-processor boot.
#include <omvek/ktest.h>
#include <omvek/cpu.h>
#include <omvek/cpumask.h>
#include <omvek/completion.h>
#include <omvek/errno.h>
#include <omvek/err.h>
#include <omvek/irqflags.h>
#include <omvek/preempt.h>
#include <omvek/memblock.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/smp.h>
#include <omvek/wait.h>
#include <asm/msr.h>
#include <asm/smp.h>

namespace {

bool need_cpus(ktest *t, unsigned int n)
{
	if (num_online_cpus() >= n)
		return true;
	ktest_skip(t, "needs more online processors");
	return false;
}

struct where {
	int ran_on[NR_CPUS];
	bool irqs_off[NR_CPUS];
	int count;
};

void note_cpu(void *arg)
{
	where *w = (where *)arg;
	const unsigned int cpu = smp_processor_id();
	w->ran_on[cpu]++;
	w->irqs_off[cpu] = irqs_disabled();
	__atomic_fetch_add(&w->count, 1, __ATOMIC_SEQ_CST);
}

// Each online processor runs the function itself, with interrupts off,
// and the caller returns only after it ran.
void tc_single_reaches_each_cpu(ktest *t)
{
	if (!need_cpus(t, 2))
		return;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		where w = {};
		KEXPECT_EQ(t, smp_call_function_single((int)cpu, note_cpu, &w, 1), 0);
		KEXPECT_EQ(t, w.count, 1);
		KEXPECT_EQ(t, w.ran_on[cpu], 1);
		KEXPECT_TRUE(t, w.irqs_off[cpu]);
	}
}

// Calls to processors that are not online, or out of range, run nothing.
void tc_single_offline_target(ktest *t)
{
	where w = {};
	KEXPECT_EQ(t, smp_call_function_single(NR_CPUS, note_cpu, &w, 1), -ENXIO);
	KEXPECT_EQ(t, smp_call_function_single(-1, note_cpu, &w, 1), -ENXIO);
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_online(cpu))
			KEXPECT_EQ(t, smp_call_function_single((int)cpu, note_cpu, &w, 1), -ENXIO);
	}
	KEXPECT_EQ(t, w.count, 0);
}

void tc_on_each_cpu_waits(ktest *t)
{
	where w = {};
	on_each_cpu(note_cpu, &w, 1);
	KEXPECT_EQ(t, w.count, (int)num_online_cpus());
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		KEXPECT_EQ(t, w.ran_on[cpu], 1);
		KEXPECT_TRUE(t, w.irqs_off[cpu]);
	}
}

bool odd_cpus_only(int cpu, void *) { return cpu & 1; }

// A condition picks the processors; false everywhere runs nothing.
void tc_on_each_cpu_cond(ktest *t)
{
	where w = {};
	cpumask all = cpumask_of_bits(cpu_online_bits);
	on_each_cpu_cond_mask(odd_cpus_only, note_cpu, &w, true, &all);
	unsigned int cpu;
	for_each_online_cpu(cpu)
		KEXPECT_EQ(t, w.ran_on[cpu], (int)(cpu & 1));
	where none = {};
	on_each_cpu_cond_mask([](int, void *) { return false; }, note_cpu, &none, true, &all);
	KEXPECT_EQ(t, none.count, 0);
}

// The many-processor call skips the caller; "any" prefers the caller.
void tc_many_and_any(ktest *t)
{
	if (!need_cpus(t, 2))
		return;
	where w = {};
	cpumask all = cpumask_of_bits(cpu_online_bits);
	preempt_disable();
	const unsigned int me = smp_processor_id();
	smp_call_function_many(&all, note_cpu, &w, true);
	preempt_enable();
	KEXPECT_EQ(t, w.ran_on[me], 0);
	KEXPECT_EQ(t, w.count, (int)num_online_cpus() - 1);

	where a = {};
	KEXPECT_EQ(t, smp_call_function_any(&all, note_cpu, &a, 1), 0);
	KEXPECT_EQ(t, a.ran_on[smp_processor_id()], 1);
	cpumask other = cpumask_of_bits(1ul << 1);
	where b = {};
	KEXPECT_EQ(t, smp_call_function_any(&other, note_cpu, &b, 1), 0);
	KEXPECT_EQ(t, b.ran_on[1], 1);
	cpumask empty = {};
	KEXPECT_EQ(t, smp_call_function_any(&empty, note_cpu, &b, 1), -ENXIO);
}

// An asynchronous record is busy until its target ran it.
void tc_async_busy_until_run(ktest *t)
{
	if (!need_cpus(t, 2))
		return;
	static where w;
	w = {};
	static call_single_data csd;
	csd = {};
	csd.func = note_cpu;
	csd.info = &w;
	KEXPECT_EQ(t, smp_call_function_single_async(1, &csd), 0);
	// The target may already have run it; then the record is free again.
	int second = smp_call_function_single_async(1, &csd);
	KEXPECT_TRUE(t, second == 0 || second == -EBUSY);
	while (__atomic_load_n(&csd.flags, __ATOMIC_ACQUIRE) & CSD_FLAG_LOCK)
		cpu_relax();
	KEXPECT_EQ(t, w.ran_on[1], second == 0 ? 2 : 1);
}

// Every processor that came up went through the start-up states.
void tc_hotplug_states(ktest *t)
{
	unsigned int cpu;
	for_each_online_cpu(cpu)
		KEXPECT_EQ(t, cpuhp_state_of(cpu), (int)CPUHP_ONLINE);
	KEXPECT_EQ(t, num_online_cpus(), num_present_cpus());
	KEXPECT_EQ(t, cpu_up(NR_CPUS - 1 + 1, CPUHP_ONLINE), -EINVAL);
	if (num_online_cpus() > 1)
		KEXPECT_EQ(t, cpu_up(1, CPUHP_ONLINE), 0); // already there: nothing to do
	// Each processor after the first had its counter compared, unless the
	// TSC is known unsynchronised or declared reliable; none warped.
	KEXPECT_TRUE(t, tsc_sync_checks <= num_online_cpus() - 1);
	KEXPECT_EQ(t, tsc_sync_warps, 0u);
}

int seen_startup[NR_CPUS];
int count_startup(unsigned int cpu)
{
	seen_startup[cpu]++;
	return 0;
}

int fail_on_cpu1(unsigned int cpu) { return cpu == 1 ? -EIO : 0; }
int seen_teardown[NR_CPUS];
int count_teardown(unsigned int cpu)
{
	seen_teardown[cpu]++;
	return 0;
}

// A dynamic online state runs its start-up for every online processor;
// a failure on one undoes the others and frees the state.
void tc_dynamic_state(ktest *t)
{
	for (int &s : seen_startup)
		s = 0;
	int state = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "ktest:online", count_startup, nullptr);
	KASSERT_TRUE(t, state >= CPUHP_AP_ONLINE_DYN && state <= CPUHP_AP_ONLINE_DYN_END);
	unsigned int cpu;
	for_each_online_cpu(cpu)
		KEXPECT_EQ(t, seen_startup[cpu], 1);
	int second = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "ktest:second", nullptr, nullptr);
	KEXPECT_EQ(t, second, state + 1);
	cpuhp_remove_state_nocalls(second);
	cpuhp_remove_state_nocalls(state);
	KEXPECT_EQ(t, cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, nullptr, count_startup, nullptr), -EINVAL);

	if (num_online_cpus() < 2)
		return;
	for (int &s : seen_teardown)
		s = 0;
	int failed = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "ktest:fails", fail_on_cpu1, count_teardown);
	KEXPECT_EQ(t, failed, -EIO);
	KEXPECT_EQ(t, seen_teardown[0], 1);
	KEXPECT_EQ(t, seen_teardown[1], 0);
	// The slot is free again.
	int again = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "ktest:again", nullptr, nullptr);
	KEXPECT_EQ(t, again, state);
	cpuhp_remove_state_nocalls(again);
}

// --- Threads on other processors ---------------------------------------------------

struct bound_run {
	completion done;
	int ran_on;
};

int report_cpu(void *arg)
{
	bound_run *r = (bound_run *)arg;
	r->ran_on = (int)smp_processor_id();
	complete(&r->done);
	do_exit(0);
}

// Starts fn on processor cpu only; the caller reaps it with finish_bound.
task_struct *start_bound(int (*fn)(void *), void *arg, unsigned int cpu)
{
	clone_request args = {};
	args.flags = CLONE_VM | CLONE_UNTRACED;
	args.fn = fn;
	args.fn_arg = arg;
	args.kthread = 1;
	args.name = "ktest-bound";
	task_struct *p = copy_process(nullptr, 0, NUMA_NO_NODE, &args);
	if (IS_ERR(p))
		return p;
	get_task_struct(p);
	p->allowed_cpus = 1ul << cpu;
	p->effective_cpus = &p->allowed_cpus;
	p->allowed_count = 1;
	wake_up_new_task(p);
	return p;
}

void finish_bound(task_struct *p)
{
	while (READ_ONCE(p->run_state) != TASK_DEAD || READ_ONCE(p->running_now))
		schedule();
	release_task(p);
	put_task_struct(p);
}

void tc_thread_bound_to_cpu2(ktest *t)
{
	if (!need_cpus(t, 3))
		return;
	static bound_run r;
	r = {};
	init_completion(&r.done);
	r.ran_on = -1;
	task_struct *p = start_bound(report_cpu, &r, 2);
	KASSERT_TRUE(t, !IS_ERR(p));
	KEXPECT_NE(t, wait_for_completion_timeout(&r.done, 30 * HZ), 0ul);
	KEXPECT_EQ(t, r.ran_on, 2);
	KEXPECT_EQ(t, (int)task_cpu(p), 2);
	finish_bound(p);
}

// Two threads on processors 0 and 1 hand a token back and forth; each
// hand-over is a wake-up of a thread on the other processor.
struct pingpong {
	waitqueue_head wq;
	int turn; // 0: the thread on processor 0 plays, 1: the other
	unsigned int rounds;
	unsigned int played[2];
	int wrong_cpu;
	completion done[2];
};

template <int side> int player(void *arg)
{
	pingpong *pp = (pingpong *)arg;
	for (unsigned int i = 0; i < pp->rounds; i++) {
		wait_event(pp->wq, READ_ONCE(pp->turn) == side);
		if ((int)smp_processor_id() != side)
			pp->wrong_cpu++;
		pp->played[side]++;
		WRITE_ONCE(pp->turn, 1 - side);
		wake_up(&pp->wq);
	}
	complete(&pp->done[side]);
	do_exit(0);
}

void tc_cross_cpu_ping_pong(ktest *t)
{
	if (!need_cpus(t, 2))
		return;
	static pingpong pp;
	pp = {};
	init_waitqueue_head(&pp.wq);
	init_completion(&pp.done[0]);
	init_completion(&pp.done[1]);
	pp.rounds = 200;
	task_struct *a = start_bound(player<0>, &pp, 0);
	KASSERT_TRUE(t, !IS_ERR(a));
	task_struct *b = start_bound(player<1>, &pp, 1);
	if (!KEXPECT_TRUE(t, !IS_ERR(b)))
		return;
	// A lost wake-up leaves both asleep: a minute is far beyond any
	// correct run.
	KEXPECT_NE(t, wait_for_completion_timeout(&pp.done[0], 60 * HZ), 0ul);
	KEXPECT_NE(t, wait_for_completion_timeout(&pp.done[1], 60 * HZ), 0ul);
	KEXPECT_EQ(t, pp.played[0], pp.rounds);
	KEXPECT_EQ(t, pp.played[1], pp.rounds);
	KEXPECT_EQ(t, pp.wrong_cpu, 0);
	finish_bound(a);
	finish_bound(b);
}

// The reschedule interrupt reaches an idle processor: a thread woken onto
// it runs there while the caller keeps its own processor busy.
void tc_wake_idle_cpu(ktest *t)
{
	if (!need_cpus(t, 4))
		return;
	static bound_run r;
	r = {};
	init_completion(&r.done);
	task_struct *p = start_bound(report_cpu, &r, 3);
	KASSERT_TRUE(t, !IS_ERR(p));
	u64 spins = 0;
	while (!try_wait_for_completion(&r.done) && spins < 20000000ull)
		spins++;
	KEXPECT_EQ(t, r.ran_on, 3);
	finish_bound(p);
}

// --- Benchmark ---------------------------------------------------------------------

void nothing(void *) {}

void tc_bench_call_single_round_trip(ktest *t)
{
	if (!need_cpus(t, 2))
		return;
	constexpr unsigned int calls = 200;
	int err = 0;
	u64 start = rdtsc();
	for (unsigned int i = 0; i < calls; i++)
		err |= smp_call_function_single(1, nothing, nullptr, 1);
	u64 per_call = (rdtsc() - start) / calls;
	KEXPECT_EQ(t, err, 0);
	ktest_bench_report(t, "smp_call_function_single round trip to CPU 1: %llu instructions", per_call);
}

} // namespace

KTEST_SUITE(smp, KTEST_CASE(tc_single_reaches_each_cpu), KTEST_CASE(tc_single_offline_target),
	    KTEST_CASE(tc_on_each_cpu_waits), KTEST_CASE(tc_on_each_cpu_cond), KTEST_CASE(tc_many_and_any),
	    KTEST_CASE(tc_async_busy_until_run), KTEST_CASE(tc_hotplug_states), KTEST_CASE(tc_dynamic_state),
	    KTEST_CASE(tc_thread_bound_to_cpu2), KTEST_CASE(tc_cross_cpu_ping_pong), KTEST_CASE(tc_wake_idle_cpu),
	    KTEST_BENCH(tc_bench_call_single_round_trip));
