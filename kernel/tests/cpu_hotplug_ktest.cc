// Taking processors down and up through the hot-plug states: repeated
// cycles lose no timers, RCU callbacks or tasklets and leave a pinned
// thread elsewhere running; a state forced to fail rolls the walk back.
#include <omvek/ktest.h>
#include <omvek/cpu.h>
#include <omvek/cpumask.h>
#include <omvek/completion.h>
#include <omvek/delay.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/interrupt.h>
#include <omvek/jiffies.h>
#include <omvek/kernel.h>
#include <omvek/kthread.h>
#include <omvek/rcupdate.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/smp.h>
#include <omvek/string.h>
#include <omvek/stop_machine.h>
#include <omvek/timer.h>
#include <asm/smp.h>
#include <asm/vdso/processor.h>

namespace {

constexpr unsigned int victim = 3;

bool need_victim(ktest *t)
{
	if (num_online_cpus() >= 4 && cpu_online(victim))
		return true;
	ktest_skip(t, "needs processor 3 online");
	return false;
}

// Brings the victim back whatever a case did to it; the count of TSC
// comparisons made at bring-up reads as after start-up again.
struct victim_fixture {
	ktest_restore<unsigned int> tsc_checks{&tsc_sync_checks};
	~victim_fixture()
	{
		(void)cpuhp_set_fail(victim, CPUHP_INVALID);
		if (!cpu_online(victim))
			(void)add_cpu(victim);
	}
};

struct pinned_thread {
	completion done;
	int stop;
	unsigned long loops;
	int wrong_cpu;
};

int pinned_fn(void *arg)
{
	pinned_thread *p = (pinned_thread *)arg;
	while (!READ_ONCE(p->stop)) {
		msleep(1);
		if (smp_processor_id() != 1)
			p->wrong_cpu++;
		p->loops++;
	}
	complete(&p->done);
	do_exit(0);
}

struct cycle_marks {
	timer_list timer;
	rcu_head rcu;
	int timer_fired;
	int rcu_ran;
};

int timers_fired;
int rcus_ran;

void cycle_timer_fn(timer_list *tl)
{
	container_of(tl, cycle_marks, timer)->timer_fired++;
	__atomic_fetch_add(&timers_fired, 1, __ATOMIC_SEQ_CST);
}

void cycle_rcu_fn(rcu_head *h)
{
	container_of(h, cycle_marks, rcu)->rcu_ran++;
	__atomic_fetch_add(&rcus_ran, 1, __ATOMIC_SEQ_CST);
}

// Runs on the victim: a callback and a timer that are still pending there
// when it goes down.
void arm_on_victim(void *arg)
{
	cycle_marks *m = (cycle_marks *)arg;
	call_rcu(&m->rcu, cycle_rcu_fn);
	m->timer.expires = jiffies + 5;
	add_timer_on(&m->timer, (int)victim);
}

int where_fn(void *arg)
{
	*(int *)arg = (int)smp_processor_id();
	return 0;
}

int tasklet_cpu = -1;
void takeover_cb(tasklet_struct *) { tasklet_cpu = (int)smp_processor_id(); }

void schedule_disabled(void *arg)
{
	tasklet_schedule((tasklet_struct *)arg);
}

// Ten cycles of processor 3 down and up while a thread pinned to processor
// 1 keeps running: each cycle the processor's pending timer and RCU
// callback move and still run, its stopper and call queue work again, and
// its state reads offline, then online.
void tc_offline_online_cycles(ktest *t)
{
	if (!need_victim(t))
		return;
	victim_fixture fx;
	static pinned_thread pt;
	pt = {};
	init_completion(&pt.done);
	task_struct *th = kthread_create_on_cpu(pinned_fn, &pt, 1, "ktest-pin%u");
	KASSERT_TRUE(t, !IS_ERR(th));
	wake_up_process(th);

	static cycle_marks marks[10];
	timers_fired = rcus_ran = 0;
	for (int i = 0; i < 10; i++) {
		cycle_marks *m = &marks[i];
		*m = {};
		timer_setup(&m->timer, cycle_timer_fn, 0);
		KASSERT_EQ(t, smp_call_function_single((int)victim, arm_on_victim, m, 1), 0);
		const unsigned long loops = pt.loops;
		KASSERT_EQ(t, remove_cpu(victim), 0);
		KEXPECT_FALSE(t, cpu_online(victim));
		KEXPECT_EQ(t, cpuhp_state_of(victim), (int)CPUHP_OFFLINE);
		KEXPECT_EQ(t, smp_call_function_single((int)victim, arm_on_victim, m, 1), -ENXIO);
		int ran_on = -1;
		KEXPECT_EQ(t, stop_one_cpu(victim, where_fn, &ran_on), -ENOENT);
		KASSERT_EQ(t, add_cpu(victim), 0);
		KEXPECT_TRUE(t, cpu_online(victim));
		KEXPECT_EQ(t, cpuhp_state_of(victim), (int)CPUHP_ONLINE);
		KEXPECT_EQ(t, stop_one_cpu(victim, where_fn, &ran_on), 0);
		KEXPECT_EQ(t, ran_on, (int)victim);
		// The pinned thread made progress across the cycle.
		const unsigned long end = jiffies + HZ;
		while (pt.loops == loops && time_before(jiffies, end))
			msleep(1);
		KEXPECT_NE(t, pt.loops, loops);
	}
	const unsigned long end = jiffies + 5 * HZ;
	while ((timers_fired < 10 || rcus_ran < 10) && time_before(jiffies, end))
		msleep(2);
	KEXPECT_EQ(t, timers_fired, 10);
	KEXPECT_EQ(t, rcus_ran, 10);
	for (auto &m : marks)
		KEXPECT_EQ(t, m.timer_fired + m.rcu_ran, 2);
	WRITE_ONCE(pt.stop, 1);
	wait_for_completion(&pt.done);
	KEXPECT_EQ(t, pt.wrong_cpu, 0);
}

// A disabled tasklet left queued on a processor that dies runs, once
// enabled, on the processor that took it over.
void tc_dead_cpu_tasklets_taken_over(ktest *t)
{
	if (!need_victim(t))
		return;
	victim_fixture fx;
	static tasklet_struct tl;
	tasklet_setup(&tl, takeover_cb);
	tasklet_disable(&tl);
	tasklet_cpu = -1;
	KASSERT_EQ(t, smp_call_function_single((int)victim, schedule_disabled, &tl, 1), 0);
	KASSERT_EQ(t, remove_cpu(victim), 0);
	tasklet_enable(&tl);
	tasklet_kill(&tl);
	KEXPECT_NE(t, tasklet_cpu, -1);
	KEXPECT_NE(t, tasklet_cpu, (int)victim);
	KEXPECT_EQ(t, tl.state, 0ul);
}

int startups, teardowns, elsewhere;
// Online-section callbacks run on the processor concerned, in its
// hot-plug thread.
void note_where(unsigned int cpu)
{
	if (cpu != smp_processor_id() || strncmp(current->comm, "cpuhp/", 6))
		elsewhere++;
}
int count_up(unsigned int cpu) { return note_where(cpu), ++startups, 0; }
int count_down(unsigned int cpu) { return note_where(cpu), ++teardowns, 0; }

// A state forced to fail while the processor comes up fails the walk with
// -EAGAIN and takes it back to offline through every state it passed; the
// forced failure is used once.
void tc_failing_state_rolls_back(ktest *t)
{
	if (!need_victim(t))
		return;
	victim_fixture fx;
	int dyn = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "ktest:rollback", count_up, count_down);
	KASSERT_TRUE(t, dyn > 0);
	const int cases[] = {CPUHP_TIMERS_PREPARE, CPUHP_AP_SMPBOOT_THREADS, dyn, CPUHP_AP_ACTIVE};
	for (int fail : cases) {
		KASSERT_EQ(t, remove_cpu(victim), 0);
		startups = teardowns = elsewhere = 0;
		KASSERT_EQ(t, cpuhp_set_fail(victim, fail), 0);
		KEXPECT_EQ(t, add_cpu(victim), -EAGAIN);
		KEXPECT_FALSE(t, cpu_online(victim));
		KEXPECT_EQ(t, cpuhp_state_of(victim), (int)CPUHP_OFFLINE);
		KEXPECT_EQ(t, startups, teardowns);
		KEXPECT_EQ(t, startups, fail > dyn ? 1 : 0);
		KEXPECT_EQ(t, add_cpu(victim), 0);
		KEXPECT_EQ(t, startups, fail > dyn ? 2 : 1);
		KEXPECT_EQ(t, elsewhere, 0);
		KEXPECT_EQ(t, cpuhp_state_of(victim), (int)CPUHP_ONLINE);
		int ran_on = -1;
		KEXPECT_EQ(t, stop_one_cpu(victim, where_fn, &ran_on), 0);
		KEXPECT_EQ(t, ran_on, (int)victim);
	}
	// States in the atomic section cannot be made to fail.
	KEXPECT_EQ(t, cpuhp_set_fail(victim, CPUHP_AP_SCHED_STARTING), -EINVAL);
	KEXPECT_EQ(t, cpuhp_set_fail(victim, 237), -EINVAL);
	cpuhp_remove_state_nocalls(dyn);
}

// Hot-plug held off: taking a processor down is refused.
void tc_disabled_hotplug_refuses(ktest *t)
{
	if (!need_victim(t))
		return;
	victim_fixture fx;
	cpu_hotplug_disable();
	KEXPECT_EQ(t, remove_cpu(victim), -EBUSY);
	cpu_hotplug_enable();
	KEXPECT_TRUE(t, cpu_online(victim));
}

// Every processor the boot brought up is back online when a case ends.
struct all_back_fixture {
	unsigned long was_online = cpu_online_bits;
	ktest_restore<unsigned int> tsc_checks{&tsc_sync_checks};
	~all_back_fixture()
	{
		unsigned int cpu;
		for_each_cpu_in_bits(cpu, was_online) {
			if (!cpu_online(cpu))
				(void)add_cpu(cpu);
		}
	}
};

// Suspend's freeze takes every processor but the first down and holds
// hot-plug off; the thaw brings exactly those back.
void tc_freeze_and_thaw(ktest *t)
{
	all_back_fixture fx;
	const unsigned long before = cpu_online_bits;
	const unsigned int first = __builtin_ctzl(before);
	KASSERT_EQ(t, freeze_secondary_cpus(-1), 0);
	KEXPECT_EQ(t, cpu_online_bits, 1ul << first);
	if (before != (1ul << first))
		KEXPECT_EQ(t, add_cpu(__builtin_ctzl(before & ~(1ul << first))), -EBUSY);
	thaw_secondary_cpus();
	KEXPECT_EQ(t, cpu_online_bits, before);
	unsigned int cpu;
	for_each_online_cpu(cpu)
		KEXPECT_EQ(t, cpuhp_state_of(cpu), (int)CPUHP_ONLINE);
}

// Before a restart every processor but the chosen one goes down and
// hot-plug stays off.
void tc_shutdown_nonboot_cpus(ktest *t)
{
	all_back_fixture fx;
	const unsigned long before = cpu_online_bits;
	KEXPECT_EQ(t, smp_shutdown_nonboot_cpus(0), 0);
	KEXPECT_EQ(t, cpu_online_bits, 1ul);
	if (before != 1ul)
		KEXPECT_EQ(t, add_cpu(__builtin_ctzl(before & ~1ul)), -EBUSY);
	// The others come back in the fixture.
	cpu_hotplug_enable();
}

} // namespace

KTEST_SUITE(cpu_hotplug, KTEST_CASE(tc_offline_online_cycles), KTEST_CASE(tc_dead_cpu_tasklets_taken_over),
	    KTEST_CASE(tc_failing_state_rolls_back), KTEST_CASE(tc_disabled_hotplug_refuses),
	    KTEST_CASE(tc_freeze_and_thaw), KTEST_CASE(tc_shutdown_nonboot_cpus));
