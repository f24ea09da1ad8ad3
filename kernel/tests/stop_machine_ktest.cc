// Per-CPU stoppers and stop_machine, the stop class and the idle loop's
// poll switch.
#include <omvek/ktest.h>
#include <omvek/stop_machine.h>
#include <omvek/cpu.h>
#include <omvek/cpumask.h>
#include <omvek/errno.h>
#include <omvek/irqflags.h>
#include <omvek/jiffies.h>
#include <omvek/kernel.h>
#include <omvek/preempt.h>
#include <omvek/sched.h>
#include <omvek/smp.h>
#include <omvek/string.h>
#include <omvek/timekeeping.h>
#include <asm/msr.h>
#include <asm/vdso/processor.h>

namespace {

// What every CPU did while the function ran on one of them.
struct machine_probe {
	int calls;
	int ran_on;
	bool irqs_off_in_fn;
	int spinners_seen; // CPUs found spinning with interrupts off
	bool in_stopper;
};

// Flags of the other CPUs, read from inside the stop function: each
// participant's multi-stop loop is in the run state with interrupts off,
// so an IPI must not get through: queue one and check it did not run.
int ipi_runs;

void count_ipi(void *) { __atomic_fetch_add(&ipi_runs, 1, __ATOMIC_SEQ_CST); }

int probe_fn(void *arg)
{
	machine_probe *p = (machine_probe *)arg;
	p->calls++;
	p->ran_on = (int)smp_processor_id();
	p->irqs_off_in_fn = irqs_disabled();
	p->in_stopper = strncmp(current->comm, "migration/", 10) == 0;
	// Every other CPU spins with interrupts off: asynchronous calls sent
	// now stay queued until the machine is released.
	static call_single_data csd[NR_CPUS];
	ipi_runs = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if ((int)cpu == p->ran_on)
			continue;
		csd[cpu] = {};
		csd[cpu].func = count_ipi;
		if (!smp_call_function_single_async((int)cpu, &csd[cpu]))
			p->spinners_seen++;
	}
	for (int i = 0; i < 100000; i++)
		cpu_relax();
	p->spinners_seen -= __atomic_load_n(&ipi_runs, __ATOMIC_SEQ_CST);
	return 0;
}

// The function runs once, on the first online CPU without a mask or on the
// one CPU of the mask, in a stopper thread with interrupts off; every
// other CPU spins with interrupts off meanwhile.
void tc_stop_machine_runs_once_others_spin(ktest *t)
{
	const struct {
		int cpu; // -1: no mask
	} cases[] = {{-1}, {0}, {2}, {3}};
	for (const auto &c : cases) {
		if (c.cpu >= 0 && !cpu_online((unsigned int)c.cpu))
			continue;
		machine_probe p = {};
		cpumask mask = {};
		if (c.cpu >= 0)
			cpumask_set_cpu((unsigned int)c.cpu, &mask);
		KEXPECT_EQ(t, stop_machine(probe_fn, &p, c.cpu >= 0 ? &mask : nullptr), 0);
		KEXPECT_EQ(t, p.calls, 1);
		KEXPECT_EQ(t, p.ran_on, c.cpu >= 0 ? c.cpu : __builtin_ctzl(cpu_online_bits));
		KEXPECT_TRUE(t, p.irqs_off_in_fn);
		KEXPECT_TRUE(t, p.in_stopper);
		KEXPECT_EQ(t, p.spinners_seen, (int)num_online_cpus() - 1);
		// Released: the queued calls ran.
		const unsigned long end = jiffies + HZ;
		while (__atomic_load_n(&ipi_runs, __ATOMIC_SEQ_CST) < (int)num_online_cpus() - 1 &&
		       time_before(jiffies, end))
			cpu_relax();
		KEXPECT_EQ(t, ipi_runs, (int)num_online_cpus() - 1);
	}
}

struct one_probe {
	int ran_on;
	bool preempt_raised;
	int ret;
};

int one_fn(void *arg)
{
	one_probe *p = (one_probe *)arg;
	p->ran_on = (int)smp_processor_id();
	p->preempt_raised = preempt_count_raw() & PREEMPT_MASK;
	return p->ret;
}

// stop_one_cpu runs the function on that CPU's stopper (this CPU too) with
// the preemption count raised, and hands back its result.
void tc_stop_one_cpu(ktest *t)
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		one_probe p = {-1, false, (int)cpu + 5};
		KEXPECT_EQ(t, stop_one_cpu(cpu, one_fn, &p), (int)cpu + 5);
		KEXPECT_EQ(t, p.ran_on, (int)cpu);
		KEXPECT_TRUE(t, p.preempt_raised);
	}
	one_probe p = {-1, false, 0};
	KEXPECT_EQ(t, stop_one_cpu(smp_processor_id(), one_fn, &p), 0);
	KEXPECT_EQ(t, p.ran_on, (int)smp_processor_id());
}

// stop_two_cpus runs the function on the first CPU only.
void tc_stop_two_cpus(ktest *t)
{
	if (num_online_cpus() < 3) {
		ktest_skip(t, "needs three processors");
		return;
	}
	one_probe p = {-1, false, 7};
	KEXPECT_EQ(t, stop_two_cpus(2, 1, one_fn, &p), 7);
	KEXPECT_EQ(t, p.ran_on, 2);
}

// With polling forced, idle CPUs spin instead of halting; a wake-up still
// reaches them. Lowering the count below zero warns and leaves -1.
void tc_idle_poll_ctrl(ktest *t)
{
	const int before = cpu_idle_poll_count();
	cpu_idle_poll_ctrl(true);
	KEXPECT_EQ(t, cpu_idle_poll_count(), before + 1);
	one_probe p = {-1, false, 0};
	if (num_online_cpus() > 1)
		KEXPECT_EQ(t, stop_one_cpu(1, one_fn, &p), 0);
	cpu_idle_poll_ctrl(false);
	KEXPECT_EQ(t, cpu_idle_poll_count(), before);
	if (before == 0) {
		const u64 mark = ktest_log_mark();
		cpu_idle_poll_ctrl(false);
		KEXPECT_EQ(t, cpu_idle_poll_count(), -1);
		KEXPECT_TRUE(t, ktest_log_count(mark, "WARNING") > 0);
		cpu_idle_poll_ctrl(true);
	}
	KEXPECT_EQ(t, cpu_idle_poll_count(), before);
}

// Forced idle from an ordinary task is reported but still idles the
// processor for the whole duration.
void tc_play_idle_from_normal_task(ktest *t)
{
	const u64 mark = ktest_log_mark();
	const u64 start = ktime_get_ns();
	play_idle_precise(20000000ull, 0);
	const u64 took = ktime_get_ns() - start;
	KEXPECT_TRUE(t, took >= 20000000ull);
	KEXPECT_TRUE(t, ktest_log_count(mark, "WARNING") > 0);
	KEXPECT_FALSE(t, current->flags & PF_IDLE);
}

// --- Benchmark ---------------------------------------------------------------------

int nothing_fn(void *) { return 0; }

void tc_bench_stop_machine(ktest *t)
{
	constexpr int rounds = 20;
	int err = 0;
	u64 start = rdtsc();
	for (int i = 0; i < rounds; i++)
		err |= stop_machine(nothing_fn, nullptr, nullptr);
	u64 per = (rdtsc() - start) / rounds;
	KEXPECT_EQ(t, err, 0);
	ktest_bench_report(t, "stop_machine on %u CPUs: %llu instructions", num_online_cpus(), per);
}

} // namespace

KTEST_SUITE(stop_machine, KTEST_CASE(tc_stop_machine_runs_once_others_spin), KTEST_CASE(tc_stop_one_cpu),
	    KTEST_CASE(tc_stop_two_cpus), KTEST_CASE(tc_idle_poll_ctrl),
	    KTEST_CASE(tc_play_idle_from_normal_task), KTEST_BENCH(tc_bench_stop_machine));
