// Checking that a starting processor's time-stamp counter agrees with an
// online one's: both read the counters in turn under one lock and look for
// time going backwards between them.
#include <asm/smp.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/tsc.h>
#include <omvek/atomic.h>
#include <omvek/bug.h>
#include <omvek/cpumask.h>
#include <omvek/jiffies.h>
#include <omvek/kernel.h>
#include <omvek/printk.h>
#include <omvek/smp.h>
#include <omvek/spinlock.h>
#include <omvek/topology.h>
#include <omvek/workqueue.h>

#define MSR_IA32_TSC_ADJUST 0x3b

struct tsc_adjust_state {
	s64 bootval;
	s64 adjusted;
	unsigned long nextcheck;
	bool warned;
};
static DEFINE_PER_CPU(tsc_adjust_state, tsc_adjust);

static int start_count, stop_count;
static int test_runs;
static DEFINE_SPINLOCK(sync_lock);
static u64 last_tsc, max_warp;
static unsigned int nr_warps, random_warps;
unsigned int tsc_sync_checks, tsc_sync_warps;

static void tsc_sync_mark_tsc_unstable(work_struct *)
{
	mark_tsc_unstable("check_tsc_sync_source failed");
}
static work_struct tsc_sync_work;

// Returns true when this processor's counter was made equal to its
// package's through TSC_ADJUST, so that no warp test is needed.
static bool tsc_store_and_check_tsc_adjust(bool bootcpu)
{
	if (!boot_cpu_has(cap_tsc_adjust))
		return false;
	const unsigned int cpu = smp_processor_id();
	tsc_adjust_state *cur = &per_cpu(tsc_adjust, cpu);
	u64 v = 0;
	if (rdmsrl_safe(MSR_IA32_TSC_ADJUST, &v))
		return false;
	cur->bootval = cur->adjusted = (s64)v;
	cur->nextcheck = jiffies + HZ;
	cur->warned = false;

	unsigned int ref = NR_CPUS, c;
	for_each_cpu(c, topology_core_cpumask(cpu)) {
		if (c != cpu) {
			ref = c;
			break;
		}
	}
	if (ref == NR_CPUS) {
		if (bootcpu && cur->bootval) {
			pr_warn("[Firmware Bug]: TSC ADJUST: CPU%u: %lld force to 0\n", cpu, (long long)cur->bootval);
			wrmsrl(MSR_IA32_TSC_ADJUST, 0);
			cur->adjusted = 0;
		}
		return false;
	}
	const tsc_adjust_state *r = &per_cpu(tsc_adjust, ref);
	static bool differs_reported;
	if (cur->bootval != r->bootval && !differs_reported) {
		differs_reported = true;
		printk("[Firmware Bug]: TSC ADJUST differs within socket(s), fixing all errors\n");
	}
	if (cur->bootval != r->adjusted) {
		cur->adjusted = r->adjusted;
		wrmsrl(MSR_IA32_TSC_ADJUST, (u64)r->adjusted);
	}
	return true;
}

// Both processors read the counter in turn; a read older than the last
// one anybody made is a warp.
static u64 check_tsc_warp(unsigned int timeout_ms)
{
	u64 start = rdtsc_ordered();
	const u64 end = start + (u64)timeout_ms * tsc_khz;
	u64 cur_max_warp = 0, now = start;
	unsigned int cur_warps = 0;
	for (unsigned long i = 0;; i++) {
		u64 prev;
		{
			spin_lock_irqsave_guard g(&sync_lock);
			prev = last_tsc;
			now = rdtsc_ordered();
			last_tsc = now;
		}
		if (!(i & 7)) {
			if (now > end || i > 10000000)
				break;
			cpu_relax();
		}
		if (unlikely(prev > now)) {
			spin_lock_irqsave_guard g(&sync_lock);
			if (prev - now > max_warp)
				max_warp = prev - now;
			cur_max_warp = max_warp;
			if (cur_warps != nr_warps)
				random_warps++;
			nr_warps++;
			cur_warps = nr_warps;
		}
	}
	WARN(now == start, "Warning: zero tsc calibration delta: %Ld [max: %Ld]\n", 0LL, (long long)(end - start));
	return cur_max_warp;
}

static unsigned int loop_timeout(unsigned int cpu)
{
	return cpumask_weight(topology_core_cpumask(cpu)) > 1 ? 2 : 20;
}

void check_tsc_sync_source(void *arg)
{
	const unsigned int cpu = (unsigned int)(unsigned long)arg;
	test_runs = boot_cpu_has(cap_tsc_adjust) ? 3 : 1;
	tsc_sync_checks++;
	do {
		while (__atomic_load_n(&start_count, __ATOMIC_ACQUIRE) != 1)
			cpu_relax();
		__atomic_fetch_add(&start_count, 1, __ATOMIC_SEQ_CST);
		(void)check_tsc_warp(loop_timeout(cpu));
		while (__atomic_load_n(&stop_count, __ATOMIC_ACQUIRE) != 1)
			cpu_relax();
		if (!nr_warps) {
			test_runs = 0;
		} else {
			tsc_sync_warps += nr_warps;
			--test_runs;
			if (!test_runs || random_warps) {
				test_runs = 0;
				pr_warn("TSC synchronization [CPU#%d -> CPU#%u]:\n", (int)smp_processor_id(), cpu);
				pr_warn("Measured %Ld cycles TSC warp between CPUs, turning off TSC clock.\n",
					(long long)max_warp);
				if (random_warps)
					pr_warn("TSC warped randomly between CPUs\n");
				// Marking may sleep (clock-source selection); it
				// runs from the system workqueue.
				INIT_WORK(&tsc_sync_work, tsc_sync_mark_tsc_unstable);
				if (system_wq)
					(void)schedule_work(&tsc_sync_work);
				else
					mark_tsc_unstable("check_tsc_sync_source failed");
			}
		}
		__atomic_store_n(&start_count, 0, __ATOMIC_SEQ_CST);
		random_warps = 0;
		nr_warps = 0;
		max_warp = 0;
		last_tsc = 0;
		__atomic_fetch_add(&stop_count, 1, __ATOMIC_SEQ_CST);
	} while (__atomic_load_n(&test_runs, __ATOMIC_ACQUIRE) > 0);
}

void check_tsc_sync_target(void)
{
	const unsigned int cpu = smp_processor_id();
	if (unsynchronized_tsc() || tsc_store_and_check_tsc_adjust(false) || tsc_clocksource_reliable)
		return;
	unsigned int first = NR_CPUS, c;
	for_each_online_cpu(c) {
		first = c;
		break;
	}
	if (first == NR_CPUS || smp_call_function_single((int)first, check_tsc_sync_source, (void *)(unsigned long)cpu, 0))
		return;
	for (;;) {
		__atomic_fetch_add(&start_count, 1, __ATOMIC_SEQ_CST);
		while (__atomic_load_n(&start_count, __ATOMIC_ACQUIRE) != 2)
			cpu_relax();
		const u64 cur_max_warp = check_tsc_warp(loop_timeout(cpu));
		const u64 gbl_max_warp = max_warp;
		__atomic_fetch_add(&stop_count, 1, __ATOMIC_SEQ_CST);
		while (__atomic_load_n(&stop_count, __ATOMIC_ACQUIRE) != 2)
			cpu_relax();
		__atomic_store_n(&stop_count, 0, __ATOMIC_SEQ_CST);
		if (!__atomic_load_n(&test_runs, __ATOMIC_ACQUIRE))
			return;
		tsc_adjust_state *cur = &per_cpu(tsc_adjust, cpu);
		const s64 warp = cur_max_warp ? (s64)cur_max_warp : -(s64)gbl_max_warp;
		cur->adjusted += warp;
		pr_warn("TSC ADJUST compensate: CPU%u observed %lld warp. Adjust: %lld\n", cpu, (long long)warp,
			(long long)cur->adjusted);
		wrmsrl(MSR_IA32_TSC_ADJUST, (u64)cur->adjusted);
	}
}
