// Clock sources: the registry timekeeping chooses its clock from, the
// conversion factors every readout uses, and the watchdog that takes clocks
// drifting against a trusted one out of use.
//
// Lock order: clocksource_mutex, then watchdog_lock (interrupts off).
#define pr_fmt(fmt) "clocksource: " fmt
#define MODULE_PARAM_PREFIX "clocksource."

#include <omvek/clocksource.h>
#include <omvek/device.h>
#include <omvek/kthread.h>
#include <omvek/timekeeping.h>
#include <omvek/bitops.h>
#include <omvek/bug.h>
#include <omvek/cpu.h>
#include <omvek/cpumask.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/irqflags.h>
#include <omvek/jiffies.h>
#include <omvek/kernel.h>
#include <omvek/ktime.h>
#include <omvek/math64.h>
#include <omvek/moduleparam.h>
#include <omvek/mutex.h>
#include <omvek/printk.h>
#include <omvek/random.h>
#include <omvek/smp.h>
#include <omvek/spinlock.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/timer.h>
#include <omvek/workqueue.h>
#include "tick-internal.h"

// One page of sysfs output.
static constexpr size_t SYSFS_PAGE = 4096;

void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec)
{
	// The bits maxsec seconds of counts need above 32 are taken from
	// the multiplier's precision.
	u64 tmp = ((u64)maxsec * from) >> 32;
	u32 sftacc = 32;
	while (tmp) {
		tmp >>= 1;
		sftacc--;
	}
	u32 sft;
	for (sft = 32; sft > 0; sft--) {
		tmp = (u64)to << sft;
		tmp += from / 2;
		tmp = div_u64(tmp, from);
		if ((tmp >> sftacc) == 0)
			break;
	}
	*mult = (u32)tmp;
	*shift = sft;
}

u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cycles)
{
	// The largest delta whose product with the fastest adjusted mult
	// still fits 64 bits, no more than the counter can hold.
	u64 max = div64_u64(~0ull, (u64)mult + maxadj);
	if (max > mask)
		max = mask;
	// Converted at the slowest adjusted rate: the time is then safe
	// whatever the adjustment.
	u64 ns = (max * (mult - maxadj)) >> shift;
	if (max_cycles)
		*max_cycles = max;
	return ns;
}

// delta * mult >> shift for deltas whose product overflows 64 bits.
static u64 mul_u64_u32_shr(u64 a, u32 mul, unsigned int shift)
{
	u64 lo = (u64)(u32)a * mul;
	u64 hi = (a >> 32) * mul;
	if (shift == 0)
		return lo + (hi << 32);
	return (lo >> shift) + (shift <= 32 ? hi << (32 - shift) : hi >> (shift - 32));
}

u64 cycles_to_nsec_safe(clocksource *cs, u64 start, u64 end)
{
	u64 delta = (end - start) & cs->mask;
	// A delta reaching the counter's top bit is a step backwards.
	if (delta & ~(cs->mask >> 1))
		return 0;
	if (delta < cs->max_cycles)
		return (delta * cs->mult) >> cs->shift;
	return mul_u64_u32_shr(delta, cs->mult, cs->shift);
}

// --- Registry state -------------------------------------------------------

static list_head clocksource_list = {&clocksource_list, &clocksource_list};
static DEFINE_MUTEX(clocksource_mutex);
static clocksource *curr_clocksource;
static clocksource *suspend_clocksource;
static char override_name[CS_NAME_LEN];
static int finished_booting;
// The suspend clock's reading at suspend, valid while suspend_measuring.
static u64 suspend_start;
static bool suspend_measuring;

// --- Watchdog state (watchdog_lock) -----------------------------------------

static DEFINE_SPINLOCK(watchdog_lock);
static list_head watchdog_list = {&watchdog_list, &watchdog_list};
static clocksource *watchdog;
static timer_list watchdog_timer;
static int watchdog_running;
static atomic_t watchdog_reset_pending;
static s64 watchdog_max_interval;
static work_struct watchdog_work;
static bool watchdog_work_ready;
// Set when a re-rating is due but there is no worker to run it.
static bool watchdog_rerate_pending;

static int verify_n_cpus = 8;
module_param(verify_n_cpus, int, 0644);

static bool on_watchdog_list(const clocksource *cs)
{
	return cs->wd_list.next && cs->wd_list.next != &cs->wd_list;
}

clocksource *clocksource_current(void)
{
	return READ_ONCE(curr_clocksource);
}

clocksource *clocksource_watchdog_clock(void)
{
	return READ_ONCE(watchdog);
}

bool clocksource_watchdog_active(void)
{
	return READ_ONCE(watchdog_running);
}

static void __clocksource_change_rating(clocksource *cs, int rating);
static int __clocksource_watchdog_kthread(void);
static void clocksource_select(void);

static void clocksource_watchdog_kthread_body(void)
{
	mutex_guard g(&clocksource_mutex);
	if (__clocksource_watchdog_kthread())
		clocksource_select();
}

static int clocksource_watchdog_kthread(void *)
{
	clocksource_watchdog_kthread_body();
	return 0;
}

// Selecting may sleep for long, so the re-rating runs in a short-lived
// thread of its own rather than in the worker.
static void clocksource_watchdog_work(work_struct *)
{
	(void)kthread_run(clocksource_watchdog_kthread, nullptr, "kwatchdog");
}

// Queues the re-rating of unstable clocks and the reselection.
static void clocksource_queue_rerate(void)
{
	if (!watchdog_work_ready) {
		INIT_WORK(&watchdog_work, clocksource_watchdog_work);
		watchdog_work_ready = true;
	}
	if (system_wq) {
		schedule_work(&watchdog_work);
		return;
	}
	// Before the worker pools are up the watchdog timer runs the
	// re-rating itself once the mutex is free.
	WRITE_ONCE(watchdog_rerate_pending, true);
}

static void clocksource_reset_watchdog(void)
{
	clocksource *cs;
	list_for_each_entry(cs, &watchdog_list, wd_list)
		cs->flags &= ~(unsigned long)CLOCK_SOURCE_WATCHDOG;
}

// Takes cs out of use. Watchdog lock held.
static void __clocksource_unstable(clocksource *cs)
{
	cs->flags &= ~(unsigned long)(CLOCK_SOURCE_VALID_FOR_HRES | CLOCK_SOURCE_WATCHDOG);
	cs->flags |= CLOCK_SOURCE_UNSTABLE;
	// Not registered yet: it simply enters with the lowest rating.
	if (!clocksource_is_registered(cs)) {
		cs->rating = 0;
		return;
	}
	if (cs->mark_unstable)
		cs->mark_unstable(cs);
	if (finished_booting)
		clocksource_queue_rerate();
}

void clocksource_mark_unstable(clocksource *cs)
{
	spin_lock_irqsave_guard g(&watchdog_lock);
	if (cs->flags & CLOCK_SOURCE_UNSTABLE)
		return;
	// The re-rating walks the watched list, so an unwatched clock joins it.
	if (clocksource_is_registered(cs) && !on_watchdog_list(cs))
		list_add(&cs->wd_list, &watchdog_list);
	__clocksource_unstable(cs);
}

enum wd_read_status {
	WD_READ_SUCCESS,
	WD_READ_UNSTABLE,
	WD_READ_SKIP,
};

// Reads the watchdog, cs, and the watchdog twice, retrying while the
// reads are too far apart to judge cs by.
static wd_read_status cs_watchdog_read(clocksource *cs, u64 *csnow, u64 *wdnow)
{
	int max_retries = (fls(num_online_cpus()) - 1) / 2 + 1;
	s64 wd_delay = 0, wd_seq_delay = 0;
	int nretries;

	for (nretries = 0; nretries <= max_retries; nretries++) {
		unsigned long flags = arch_local_irq_save();
		*wdnow = watchdog->read(watchdog);
		*csnow = cs->read(cs);
		u64 wd_end = watchdog->read(watchdog);
		u64 wd_end2 = watchdog->read(watchdog);
		arch_local_irq_restore(flags);

		wd_delay = (s64)cycles_to_nsec_safe(watchdog, *wdnow, wd_end);
		if (wd_delay <= WATCHDOG_MAX_SKEW) {
			if (nretries > 1 && nretries >= max_retries)
				pr_warn("timekeeping watchdog on CPU%d: %s retried %d times before success\n",
					smp_processor_id(), watchdog->name, nretries);
			return WD_READ_SUCCESS;
		}
		// Two back-to-back watchdog reads this far apart mean the
		// machine is too busy for the comparison to say anything.
		wd_seq_delay = (s64)cycles_to_nsec_safe(watchdog, wd_end, wd_end2);
		if (wd_seq_delay > WATCHDOG_MAX_SKEW / 2) {
			pr_info("timekeeping watchdog on CPU%d: %s wd-wd read-back delay of %lldns\n",
				smp_processor_id(), watchdog->name, wd_seq_delay);
			pr_info("wd-%s-wd read-back delay of %lldns, clock-skew test skipped!\n", cs->name, wd_delay);
			return WD_READ_SKIP;
		}
	}
	pr_warn("timekeeping watchdog on CPU%d: wd-%s-wd excessive read-back delay of %lldns vs. limit of %ldns, "
		"wd-wd read-back delay only %lldns, attempt %d, marking %s unstable\n",
		smp_processor_id(), cs->name, wd_delay, (long)WATCHDOG_MAX_SKEW, wd_seq_delay, nretries, cs->name);
	return WD_READ_UNSTABLE;
}

static unsigned int next_online_cpu(unsigned int cpu)
{
	for (unsigned int c = cpu + 1; c < NR_CPUS; c++)
		if (cpu_online(c))
			return c;
	return (unsigned int)__builtin_ctzl(cpu_online_bits);
}

static void clocksource_report_skew(clocksource *cs, s64 wd_nsec, s64 cs_nsec, u64 wdnow, u64 csnow,
				    u64 wdlast, u64 cslast)
{
	pr_warn("timekeeping watchdog on CPU%d: Marking clocksource '%s' as unstable because the skew is too large:\n",
		smp_processor_id(), cs->name);
	pr_warn("                      '%s' wd_nsec: %lld wd_now: %llx wd_last: %llx mask: %llx\n",
		watchdog->name, wd_nsec, wdnow, wdlast, watchdog->mask);
	pr_warn("                      '%s' cs_nsec: %lld cs_now: %llx cs_last: %llx mask: %llx\n", cs->name,
		cs_nsec, csnow, cslast, cs->mask);
	s64 skew = cs_nsec - wd_nsec;
	pr_warn("                      Clocksource '%s' skewed %lld ns (%lld ms) over watchdog '%s' interval of "
		"%lld ns (%lld ms)\n",
		cs->name, skew, div_s64(skew, 1000000), watchdog->name, wd_nsec, div_s64(wd_nsec, 1000000));
	clocksource *cur = curr_clocksource;
	if (cur == cs)
		pr_warn("                      '%s' is current clocksource.\n", cs->name);
	else if (cur)
		pr_warn("                      '%s' (not '%s') is current clocksource.\n", cur->name, cs->name);
	else
		pr_warn("                      No current clocksource.\n");
}

static void clocksource_watchdog(timer_list *)
{
	int extra_wait = 0;
	{
		spin_lock_irqsave_guard g(&watchdog_lock);
		if (!watchdog_running)
			return;

		int reset_pending = atomic_read(&watchdog_reset_pending);
		clocksource *cs;
		list_for_each_entry(cs, &watchdog_list, wd_list) {
			if (cs->flags & CLOCK_SOURCE_UNSTABLE) {
				if (finished_booting)
					clocksource_queue_rerate();
				continue;
			}

			u64 csnow, wdnow;
			wd_read_status st = cs_watchdog_read(cs, &csnow, &wdnow);
			if (st == WD_READ_UNSTABLE) {
				__clocksource_unstable(cs);
				continue;
			}
			if (st == WD_READ_SKIP) {
				clocksource_reset_watchdog();
				extra_wait = WATCHDOG_BACKOFF;
				break;
			}

			// The first round after a reset only takes reference readings.
			if (!(cs->flags & CLOCK_SOURCE_WATCHDOG) || reset_pending) {
				cs->flags |= CLOCK_SOURCE_WATCHDOG;
				cs->wd_last = wdnow;
				cs->cs_last = csnow;
				continue;
			}

			s64 wd_nsec = (s64)cycles_to_nsec_safe(watchdog, cs->wd_last, wdnow);
			s64 cs_nsec = (s64)cycles_to_nsec_safe(cs, cs->cs_last, csnow);
			u64 wdlast = cs->wd_last, cslast = cs->cs_last;
			cs->cs_last = csnow;
			cs->wd_last = wdnow;

			if (atomic_read(&watchdog_reset_pending))
				continue;

			// After a long stall (a debugger, a slow host) either
			// counter may have wrapped: no verdict this round.
			s64 interval = max(cs_nsec, wd_nsec);
			if (interval > WATCHDOG_MAX_INTERVAL_NS) {
				if (system_state > SYSTEM_SCHEDULING && interval > 2 * watchdog_max_interval) {
					watchdog_max_interval = interval;
					pr_warn("Long readout interval, skipping watchdog check: cs_nsec: %lld wd_nsec: %lld\n",
						cs_nsec, wd_nsec);
				}
				watchdog_timer.expires = jiffies;
				continue;
			}

			s64 margin = (s64)cs->uncertainty_margin + watchdog->uncertainty_margin;
			s64 skew = cs_nsec - wd_nsec;
			if (skew > margin || -skew > margin) {
				clocksource_report_skew(cs, wd_nsec, cs_nsec, wdnow, csnow, wdlast, cslast);
				__clocksource_unstable(cs);
				continue;
			}

			if (cs == curr_clocksource && cs->tick_stable)
				cs->tick_stable(cs);

			// A continuous clock that passed a round against a
			// continuous watchdog may serve high resolution.
			if (!(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES) && (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS) &&
			    (watchdog->flags & CLOCK_SOURCE_IS_CONTINUOUS)) {
				cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
				if (!finished_booting)
					continue;
				if (cs != curr_clocksource) {
					cs->flags |= CLOCK_SOURCE_RESELECT;
					clocksource_queue_rerate();
				} else {
					tick_clock_notify();
				}
			}
		}

		if (reset_pending)
			atomic_dec(&watchdog_reset_pending);

		// Each round runs on the next online CPU, so every CPU's view
		// of the clock is checked in turn.
		if (!timer_pending(&watchdog_timer)) {
			watchdog_timer.expires += WATCHDOG_INTERVAL + extra_wait;
			add_timer_on(&watchdog_timer, (int)next_online_cpu((unsigned int)smp_processor_id()));
		}
	}

	if (READ_ONCE(watchdog_rerate_pending) && mutex_trylock(&clocksource_mutex)) {
		WRITE_ONCE(watchdog_rerate_pending, false);
		if (__clocksource_watchdog_kthread())
			clocksource_select();
		mutex_unlock(&clocksource_mutex);
	}
}

// Watchdog lock held.
static void clocksource_start_watchdog(void)
{
	if (watchdog_running || !watchdog || list_empty(&watchdog_list))
		return;
	timer_setup(&watchdog_timer, clocksource_watchdog, 0);
	watchdog_timer.expires = jiffies + WATCHDOG_INTERVAL;
	add_timer_on(&watchdog_timer, __builtin_ctzl(cpu_online_bits));
	watchdog_running = 1;
}

// Watchdog lock held.
static void clocksource_stop_watchdog(void)
{
	if (!watchdog_running || (watchdog && !list_empty(&watchdog_list)))
		return;
	timer_delete(&watchdog_timer);
	watchdog_running = 0;
}

void clocksource_touch_watchdog(void)
{
	atomic_inc(&watchdog_reset_pending);
}

// Watchdog lock held.
static void clocksource_enqueue_watchdog(clocksource *cs)
{
	INIT_LIST_HEAD(&cs->wd_list);
	if (cs->flags & CLOCK_SOURCE_MUST_VERIFY) {
		list_add(&cs->wd_list, &watchdog_list);
		cs->flags &= ~(unsigned long)CLOCK_SOURCE_WATCHDOG;
	} else if (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS) {
		cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
	}
}

static void clocksource_select_watchdog(bool fallback)
{
	spin_lock_irqsave_guard g(&watchdog_lock);
	clocksource *old_wd = watchdog;
	if (fallback)
		watchdog = nullptr;

	clocksource *cs;
	list_for_each_entry(cs, &clocksource_list, list) {
		if (cs->flags & CLOCK_SOURCE_MUST_VERIFY)
			continue;
		if (fallback && cs == old_wd)
			continue;
		if (!watchdog || cs->rating > watchdog->rating)
			watchdog = cs;
	}
	if (!watchdog)
		watchdog = old_wd;
	if (watchdog != old_wd)
		clocksource_reset_watchdog();
	clocksource_start_watchdog();
}

// Watchdog lock held.
static void clocksource_dequeue_watchdog(clocksource *cs)
{
	if (on_watchdog_list(cs))
		list_del_init(&cs->wd_list);
	clocksource_stop_watchdog();
}

// Drops unstable clocks to rating 0 and notes wanted reselections; true
// when a selection is due. Clock-source mutex held.
static int __clocksource_watchdog_kthread(void)
{
	int select = 0;
	clocksource *cur = curr_clocksource;
	if (cur && (cur->flags & CLOCK_SOURCE_UNSTABLE) && (cur->flags & CLOCK_SOURCE_VERIFY_PERCPU))
		clocksource_verify_percpu(cur);

	spin_lock_irqsave_guard g(&watchdog_lock);
	clocksource *cs, *tmp;
	list_for_each_entry_safe(cs, tmp, &watchdog_list, wd_list) {
		if (cs->flags & CLOCK_SOURCE_UNSTABLE) {
			list_del_init(&cs->wd_list);
			__clocksource_change_rating(cs, 0);
			select = 1;
		}
		if (cs->flags & CLOCK_SOURCE_RESELECT) {
			cs->flags &= ~(unsigned long)CLOCK_SOURCE_RESELECT;
			select = 1;
		}
	}
	clocksource_stop_watchdog();
	return select;
}

// --- Cross-CPU check --------------------------------------------------------

static void clocksource_verify_one_cpu(void *arg)
{
	clocksource *cs = (clocksource *)arg;
	cs->cs_last = cs->read(cs);
}

static void clocksource_verify_choose_cpus(cpumask *chosen)
{
	unsigned int self = (unsigned int)smp_processor_id();
	unsigned int online = num_online_cpus();
	cpumask_clear(chosen);
	if (verify_n_cpus < 0 || (unsigned int)verify_n_cpus >= online) {
		*chosen = cpumask_of_bits(cpu_online_bits);
		cpumask_clear_cpu(self, chosen);
		return;
	}
	unsigned int first = next_online_cpu(self);
	if (first != self)
		cpumask_set_cpu(first, chosen);
	// Random picks may repeat; a repeat simply counts once.
	for (int i = 1; i < verify_n_cpus; i++) {
		unsigned int nth = get_random_u32() % online, cpu = 0;
		for_each_online_cpu(cpu) {
			if (!nth--)
				break;
		}
		cpumask_set_cpu(cpu, chosen);
	}
	cpumask_clear_cpu(self, chosen);
}

void clocksource_verify_percpu(clocksource *cs)
{
	if (verify_n_cpus == 0)
		return;
	// The kernel is not preemptible: nothing below sleeps, so the check
	// stays on this CPU.
	cpus_read_lock();
	unsigned int self = (unsigned int)smp_processor_id();
	if (num_online_cpus() < 2) {
		pr_warn("Not enough CPUs to check clocksource '%s'.\n", cs->name);
		cpus_read_unlock();
		return;
	}
	cpumask chosen, ahead = {}, behind = {};
	clocksource_verify_choose_cpus(&chosen);
	pr_info("Checking clocksource %s synchronization from CPU %d to CPUs %*pbl.\n", cs->name, self, NR_CPUS,
		chosen.bits);

	s64 min_ns = S64_MAX, max_ns = 0;
	unsigned int cpu;
	for_each_cpu(cpu, &chosen) {
		u64 before = cs->read(cs);
		if (smp_call_function_single((int)cpu, clocksource_verify_one_cpu, cs, 1))
			continue;
		u64 remote = cs->cs_last;
		u64 after = cs->read(cs);
		// Signed, masked differences: negative means earlier.
		if (((remote - before) & cs->mask) > (cs->mask >> 1))
			cpumask_set_cpu(cpu, &behind);
		if (((after - remote) & cs->mask) > (cs->mask >> 1))
			cpumask_set_cpu(cpu, &ahead);
		s64 ns = (s64)cycles_to_nsec_safe(cs, before, after);
		if (ns < min_ns)
			min_ns = ns;
		if (ns > max_ns)
			max_ns = ns;
	}
	if (cpumask_weight(&ahead))
		pr_warn("        CPUs %*pbl ahead of CPU %d for clocksource %s.\n", NR_CPUS, ahead.bits, self,
			cs->name);
	if (cpumask_weight(&behind))
		pr_warn("        CPUs %*pbl behind CPU %d for clocksource %s.\n", NR_CPUS, behind.bits, self,
			cs->name);
	if (cpumask_weight(&ahead) || cpumask_weight(&behind))
		pr_warn("        CPU %d check durations %lldns - %lldns for clocksource %s.\n", self, min_ns, max_ns,
			cs->name);
	cpus_read_unlock();
}

// --- Suspend clock ----------------------------------------------------------

static void __clocksource_suspend_select(clocksource *cs)
{
	if (!(cs->flags & CLOCK_SOURCE_SUSPEND_NONSTOP))
		return;
	// A clock that keeps counting across suspend has nothing to save.
	if (cs->suspend || cs->resume)
		pr_warn("Nonstop clocksource %s should not supply suspend/resume interfaces\n", cs->name);
	if (!suspend_clocksource || cs->rating > suspend_clocksource->rating)
		suspend_clocksource = cs;
}

static void clocksource_suspend_select(bool fallback)
{
	clocksource *old = suspend_clocksource;
	if (fallback)
		suspend_clocksource = nullptr;
	clocksource *cs;
	list_for_each_entry(cs, &clocksource_list, list) {
		if (fallback && cs == old)
			continue;
		__clocksource_suspend_select(cs);
	}
}

void clocksource_start_suspend_timing(clocksource *cs, u64 start_cycles)
{
	suspend_measuring = false;
	if (!suspend_clocksource)
		return;
	if (suspend_clocksource == cs) {
		suspend_start = start_cycles;
		suspend_measuring = true;
		return;
	}
	if (suspend_clocksource->enable && suspend_clocksource->enable(suspend_clocksource)) {
		pr_warn_once("Failed to enable the non-suspend-able clocksource.\n");
		return;
	}
	suspend_start = suspend_clocksource->read(suspend_clocksource);
	suspend_measuring = true;
}

u64 clocksource_stop_suspend_timing(clocksource *cs, u64 cycle_now)
{
	if (!suspend_clocksource || !suspend_measuring)
		return 0;
	u64 now = suspend_clocksource == cs ? cycle_now : suspend_clocksource->read(suspend_clocksource);
	u64 nsec = 0;
	if (now > suspend_start)
		nsec = cycles_to_nsec_safe(suspend_clocksource, suspend_start, now);
	if (suspend_clocksource != cs && suspend_clocksource->disable)
		suspend_clocksource->disable(suspend_clocksource);
	suspend_measuring = false;
	return nsec;
}

void clocksource_suspend(void)
{
	clocksource *cs;
	list_for_each_entry_reverse(cs, &clocksource_list, list)
		if (cs->suspend)
			cs->suspend(cs);
}

void clocksource_resume(void)
{
	clocksource *cs;
	list_for_each_entry(cs, &clocksource_list, list)
		if (cs->resume)
			cs->resume(cs);
	clocksource_touch_watchdog();
}

// --- Selection --------------------------------------------------------------

static clocksource *clocksource_find_best(bool oneshot, bool skipcur)
{
	if (!finished_booting || list_empty(&clocksource_list))
		return nullptr;
	clocksource *cs;
	list_for_each_entry(cs, &clocksource_list, list) {
		if (skipcur && cs == curr_clocksource)
			continue;
		if (oneshot && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES))
			continue;
		return cs;
	}
	return nullptr;
}

// Clock-source mutex held.
static void __clocksource_select(bool skipcur)
{
	bool oneshot = tick_oneshot_mode_active();
	clocksource *best = clocksource_find_best(oneshot, skipcur);
	if (!best)
		return;

	if (override_name[0]) {
		clocksource *cs;
		list_for_each_entry(cs, &clocksource_list, list) {
			if (skipcur && cs == curr_clocksource)
				continue;
			if (strncmp(cs->name, override_name, CS_NAME_LEN - 1))
				continue;
			if (!(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES) && oneshot) {
				if (cs->flags & CLOCK_SOURCE_UNSTABLE) {
					pr_warn("Override clocksource %s is unstable and not HRT compatible - cannot switch "
						"while in HRT/NOHZ mode\n",
						cs->name);
					override_name[0] = 0;
				} else {
					pr_info("Override clocksource %s is not currently HRT compatible - deferring\n",
						cs->name);
				}
			} else {
				best = cs;
			}
			break;
		}
	}

	if (curr_clocksource != best && !timekeeping_notify(best)) {
		pr_info("Switched to clocksource %s\n", best->name);
		curr_clocksource = best;
	}
}

static void clocksource_select(void)
{
	__clocksource_select(false);
}

static void clocksource_select_fallback(void)
{
	__clocksource_select(true);
}

// --- Registration -----------------------------------------------------------

// After the entries rated at least as high, so equal ratings keep their
// registration order.
static void clocksource_enqueue(clocksource *cs)
{
	list_head *entry = &clocksource_list;
	clocksource *tmp;
	list_for_each_entry(tmp, &clocksource_list, list) {
		if (tmp->rating < cs->rating)
			break;
		entry = &tmp->list;
	}
	list_add(&cs->list, entry);
}

// 11% of mult.
static u32 clocksource_maxadj(u32 mult)
{
	return (u32)div_u64((u64)mult * 11, 100);
}

void __clocksource_update_freq_scale(clocksource *cs, u32 scale, u32 freq)
{
	if (freq) {
		// The longest interval the factors must convert: the
		// counter's range, at least a second, and for counters wider
		// than 32 bits at most 600 seconds so that mult keeps its
		// precision.
		u64 sec = div_u64(div_u64(cs->mask, freq), scale);
		if (!sec)
			sec = 1;
		else if (sec > 600 && cs->mask > U32_MAX)
			sec = 600;
		clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, NSEC_PER_SEC / scale, (u32)(sec * scale));
	}

	if (scale && freq && !cs->uncertainty_margin) {
		u64 period = div64_u64(NSEC_PER_SEC, (u64)scale * freq);
		cs->uncertainty_margin = (u32)(period < WATCHDOG_MIN_MARGIN ? WATCHDOG_MIN_MARGIN : period);
	} else if (!cs->uncertainty_margin) {
		cs->uncertainty_margin = WATCHDOG_DEFAULT_MARGIN;
	}
	WARN_ON_ONCE(cs->uncertainty_margin < WATCHDOG_MIN_MARGIN);

	// NTP may move mult by 11% either way; neither extreme may
	// overflow 32 bits.
	cs->maxadj = clocksource_maxadj(cs->mult);
	while (freq && ((u64)cs->mult + cs->maxadj > U32_MAX || (u64)cs->mult < cs->maxadj)) {
		cs->mult >>= 1;
		cs->shift--;
		cs->maxadj = clocksource_maxadj(cs->mult);
	}
	if ((u64)cs->mult + cs->maxadj > U32_MAX)
		printk_once(KERN_WARNING "timekeeping: Clocksource %s might overflow on 11%% adjustment\n",
			    cs->name);

	// Half the safe range, so that a value beyond it shows up as wrong.
	cs->max_idle_ns = clocks_calc_max_nsecs(cs->mult, cs->shift, cs->maxadj, cs->mask, &cs->max_cycles) / 2;

	pr_info("%s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n", cs->name, cs->mask, cs->max_cycles,
		(s64)cs->max_idle_ns);
}

int __clocksource_register_scale(clocksource *cs, u32 scale, u32 freq)
{
	if (WARN_ON_ONCE((unsigned int)cs->id >= CSID_MAX))
		cs->id = CSID_GENERIC;
	if ((unsigned int)cs->vdso_clock_mode >= VDSO_CLOCKMODE_MAX) {
		pr_warn("clocksource %s registered with invalid VDSO mode %d. Disabling VDSO support.\n", cs->name,
			(int)cs->vdso_clock_mode);
		cs->vdso_clock_mode = VDSO_CLOCKMODE_NONE;
	}

	__clocksource_update_freq_scale(cs, scale, freq);

	mutex_guard g(&clocksource_mutex);
	{
		spin_lock_irqsave_guard w(&watchdog_lock);
		clocksource_enqueue(cs);
		clocksource_enqueue_watchdog(cs);
	}
	clocksource_select();
	clocksource_select_watchdog(false);
	__clocksource_suspend_select(cs);
	return 0;
}

// Watchdog lock held.
static void __clocksource_change_rating(clocksource *cs, int rating)
{
	list_del(&cs->list);
	cs->rating = rating;
	clocksource_enqueue(cs);
}

void clocksource_change_rating(clocksource *cs, int rating)
{
	mutex_guard g(&clocksource_mutex);
	{
		spin_lock_irqsave_guard w(&watchdog_lock);
		__clocksource_change_rating(cs, rating);
	}
	clocksource_select();
	clocksource_select_watchdog(false);
	clocksource_suspend_select(false);
}

// Takes cs out of every role and the registry. Clock-source mutex held.
static int clocksource_unbind(clocksource *cs)
{
	if (cs == watchdog) {
		clocksource_select_watchdog(true);
		if (cs == watchdog)
			return -EBUSY;
	}
	if (cs == curr_clocksource) {
		clocksource_select_fallback();
		if (cs == curr_clocksource)
			return -EBUSY;
	}
	if (cs == suspend_clocksource) {
		clocksource_suspend_select(true);
		if (cs == suspend_clocksource)
			suspend_clocksource = nullptr;
	}
	spin_lock_irqsave_guard w(&watchdog_lock);
	clocksource_dequeue_watchdog(cs);
	list_del_init(&cs->list);
	return 0;
}

int clocksource_unregister(clocksource *cs)
{
	mutex_guard g(&clocksource_mutex);
	if (!clocksource_is_registered(cs))
		return 0;
	return clocksource_unbind(cs);
}

// --- sysfs ------------------------------------------------------------------

// The bus "clocksource" with its device clocksource0 and the files
// current_clocksource (0644), available_clocksource (0444) and
// unbind_clocksource (0200); the show and store functions below are what
// those files call.

// Copies a written name into dst (CS_NAME_LEN bytes) without its newline.
static ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt)
{
	size_t ret = cnt;
	if (!cnt || cnt >= CS_NAME_LEN)
		return -EINVAL;
	if (buf[cnt - 1] == '\n')
		cnt--;
	memcpy(dst, buf, cnt);
	dst[cnt] = 0;
	return (ssize_t)ret;
}

ssize_t current_clocksource_show(char *buf)
{
	mutex_guard g(&clocksource_mutex);
	return scnprintf(buf, SYSFS_PAGE, "%s\n", curr_clocksource ? curr_clocksource->name : "");
}

ssize_t current_clocksource_store(const char *buf, size_t count)
{
	char name[CS_NAME_LEN];
	ssize_t ret = sysfs_get_uname(buf, name, count);
	if (ret < 0)
		return ret;
	mutex_guard g(&clocksource_mutex);
	memcpy(override_name, name, sizeof(name));
	clocksource_select();
	return ret;
}

ssize_t available_clocksource_show(char *buf)
{
	mutex_guard g(&clocksource_mutex);
	bool oneshot = tick_oneshot_mode_active();
	size_t count = 0;
	clocksource *cs;
	list_for_each_entry(cs, &clocksource_list, list) {
		// One byte stays free for the closing newline.
		if (!oneshot || (cs->flags & CLOCK_SOURCE_VALID_FOR_HRES))
			count += (size_t)scnprintf(buf + count, SYSFS_PAGE - 1 - count, "%s ", cs->name);
	}
	count += (size_t)scnprintf(buf + count, SYSFS_PAGE - count, "\n");
	return (ssize_t)count;
}

ssize_t unbind_clocksource_store(const char *buf, size_t count)
{
	char name[CS_NAME_LEN];
	ssize_t ret = sysfs_get_uname(buf, name, count);
	if (ret < 0)
		return ret;
	int err = -ENODEV;
	mutex_guard g(&clocksource_mutex);
	clocksource *cs;
	list_for_each_entry(cs, &clocksource_list, list) {
		if (strcmp(cs->name, name))
			continue;
		err = clocksource_unbind(cs);
		break;
	}
	return err ? err : (ssize_t)count;
}

static ssize_t current_clocksource_attr_show(device *, device_attribute *, char *buf)
{
	return current_clocksource_show(buf);
}

static ssize_t current_clocksource_attr_store(device *, device_attribute *, const char *buf, size_t count)
{
	return current_clocksource_store(buf, count);
}

static ssize_t available_clocksource_attr_show(device *, device_attribute *, char *buf)
{
	return available_clocksource_show(buf);
}

static ssize_t unbind_clocksource_attr_store(device *, device_attribute *, const char *buf, size_t count)
{
	return unbind_clocksource_store(buf, count);
}

static device_attribute dev_attr_current_clocksource = DEVICE_ATTR_INIT(
	current_clocksource, 0644, current_clocksource_attr_show, current_clocksource_attr_store);
static device_attribute dev_attr_available_clocksource =
	DEVICE_ATTR_INIT(available_clocksource, 0444, available_clocksource_attr_show, nullptr);
static device_attribute dev_attr_unbind_clocksource =
	DEVICE_ATTR_INIT(unbind_clocksource, 0200, nullptr, unbind_clocksource_attr_store);

static attribute *clocksource_attrs[] = {
	&dev_attr_current_clocksource.attr,
	&dev_attr_unbind_clocksource.attr,
	&dev_attr_available_clocksource.attr,
	nullptr,
};
static const attribute_group clocksource_group = {.attrs = clocksource_attrs};
static const attribute_group *clocksource_groups[] = {&clocksource_group, nullptr};

static const bus_type clocksource_subsys = {
	.name = "clocksource",
	.dev_name = "clocksource",
};

// Registered once and never released.
static device device_clocksource = {
	.bus = &clocksource_subsys,
	.id = 0,
	.groups = clocksource_groups,
};

static int __init init_clocksource_sysfs(void)
{
	int error = subsys_system_register(&clocksource_subsys, nullptr);
	if (!error)
		error = device_register(&device_clocksource);
	return error;
}
device_initcall(init_clocksource_sysfs);

// --- Start-up and boot options ----------------------------------------------

// Once every early clock had its chance: the tick counter becomes the clock
// of record, clocks found unstable while booting drop out, and the best
// remaining one is chosen.
static int __init clocksource_done_booting(void)
{
	mutex_guard g(&clocksource_mutex);
	curr_clocksource = clocksource_default_clock();
	finished_booting = 1;
	__clocksource_watchdog_kthread();
	clocksource_select();
	return 0;
}
fs_initcall(clocksource_done_booting);

static int __init boot_override_clocksource(char *str)
{
	mutex_guard g(&clocksource_mutex);
	if (str)
		strscpy(override_name, str, sizeof(override_name));
	return 1;
}
__setup("clocksource=", boot_override_clocksource);

static int __init boot_override_clock(char *str)
{
	if (!strcmp(str, "pmtmr")) {
		pr_warn("clock=pmtmr is deprecated - use clocksource=acpi_pm\n");
		static char acpi_pm_name[] = "acpi_pm";
		return boot_override_clocksource(acpi_pm_name);
	}
	pr_warn("clock= boot option is deprecated - use clocksource=xyz\n");
	return boot_override_clocksource(str);
}
__setup("clock=", boot_override_clock);
