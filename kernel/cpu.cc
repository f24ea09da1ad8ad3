// Processor masks and the hot-plug state machine: the state table, the
// per-processor progress record, the walks that bring a processor from
// offline to online and back with rollback on failure, and the
// registration of states.
#include <omvek/random.h>
#include <omvek/rcutree.h>
#include <omvek/cpu.h>
#include <omvek/cpumask.h>
#include <omvek/percpu.h>
#include <omvek/bug.h>
#include <omvek/completion.h>
#include <omvek/delay.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/jiffies.h>
#include <omvek/kthread.h>
#include <omvek/kstrtox.h>
#include <omvek/mutex.h>
#include <omvek/printk.h>
#include <omvek/rwsem.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/smp.h>
#include <omvek/smpboot.h>
#include <omvek/stop_machine.h>
#include <omvek/hrtimer.h>
#include <omvek/timer.h>
#include <omvek/clockchips.h>
#include <omvek/tick.h>
#include <asm/smp.h>
#include <asm/apic.h>
#include "sched/sched.h"

unsigned long cpu_online_bits = 1;
unsigned long cpu_possible_bits = 1;
unsigned long cpu_present_bits = 1;
unsigned long cpu_active_bits = 1;
unsigned int nr_cpu_ids = NR_CPUS;
unsigned int setup_max_cpus = NR_CPUS;
unsigned int __boot_cpu_id;
unsigned long cpus_dying_bits;

// --- Masks -----------------------------------------------------------------------

static void assign_bit_atomic(unsigned long *word, unsigned int cpu, bool on)
{
	if (cpu >= NR_CPUS)
		return;
	if (on)
		__atomic_fetch_or(word, 1ul << cpu, __ATOMIC_SEQ_CST);
	else
		__atomic_fetch_and(word, ~(1ul << cpu), __ATOMIC_SEQ_CST);
}

void set_cpu_online(unsigned int cpu, bool online) { assign_bit_atomic(&cpu_online_bits, cpu, online); }
void set_cpu_possible(unsigned int cpu, bool possible) { assign_bit_atomic(&cpu_possible_bits, cpu, possible); }
void set_cpu_present(unsigned int cpu, bool present) { assign_bit_atomic(&cpu_present_bits, cpu, present); }
void set_cpu_active(unsigned int cpu, bool active) { assign_bit_atomic(&cpu_active_bits, cpu, active); }

// --- Options ---------------------------------------------------------------------

static int __init nosmp(char *)
{
	setup_max_cpus = 0;
	arch_disable_smp_support();
	return 0;
}
early_param("nosmp", nosmp);

static int __init maxcpus(char *arg)
{
	unsigned int n;
	if (!arg || kstrtouint(arg, 0, &n))
		return -EINVAL;
	setup_max_cpus = n;
	if (!n)
		arch_disable_smp_support();
	return 0;
}
early_param("maxcpus", maxcpus);

// --- Locks -----------------------------------------------------------------------

// stand-in(kernel/locking): the per-CPU reader-writer semaphore; a plain
// one gives the same exclusion, with readers sharing one counter.
static DECLARE_RWSEM(cpu_hotplug_lock);
static DEFINE_MUTEX(cpu_add_remove_lock);
static DEFINE_MUTEX(cpuhp_state_mutex);
static int cpu_hotplug_disabled;

void cpus_read_lock(void) { down_read(&cpu_hotplug_lock); }
void cpus_read_unlock(void) { up_read(&cpu_hotplug_lock); }
bool cpus_read_trylock(void) { return down_read_trylock(&cpu_hotplug_lock); }
void cpus_write_lock(void) { down_write(&cpu_hotplug_lock); }
void cpus_write_unlock(void) { up_write(&cpu_hotplug_lock); }
void cpu_maps_update_begin(void) { mutex_lock(&cpu_add_remove_lock); }
void cpu_maps_update_done(void) { mutex_unlock(&cpu_add_remove_lock); }

void cpu_hotplug_disable(void)
{
	cpu_maps_update_begin();
	cpu_hotplug_disabled++;
	cpu_maps_update_done();
}

void cpu_hotplug_enable(void)
{
	cpu_maps_update_begin();
	if (WARN_ONCE(!cpu_hotplug_disabled, "Unbalanced cpu hotplug enable\n"))
		cpu_hotplug_disabled = 0;
	else
		cpu_hotplug_disabled--;
	cpu_maps_update_done();
}

// --- State table and progress records ----------------------------------------------

typedef int (*cpuhp_cb)(unsigned int cpu);

struct cpuhp_step {
	const char *name;
	cpuhp_cb startup;
	cpuhp_cb teardown;
	bool cant_stop;
	bool multi_instance;
};

// Between the controlling processor and the one starting.
enum sync_state : int {
	SYNC_STATE_DEAD = 0,
	SYNC_STATE_KICKED = 1,
	SYNC_STATE_SHOULD_DIE = 2,
	SYNC_STATE_ALIVE = 3,
	SYNC_STATE_SHOULD_ONLINE = 4,
	SYNC_STATE_ONLINE = 5,
};

// Per processor. The controller and the processor's hot-plug thread hand
// over through should_run and the two completions.
struct cpuhp_cpu_state {
	int state;
	int target;
	int fail;
	task_struct *thread;
	bool should_run;
	bool rollback;
	bool single;
	bool bringup;
	int cb_state;
	int result;
	int sync_state;
	completion done_up;
	completion done_down;
};

static constexpr cpuhp_cpu_state cpuhp_initial_state(unsigned int cpu)
{
	cpuhp_cpu_state st = {};
	st.fail = CPUHP_INVALID;
	if (cpu == 0) {
		st.state = st.target = CPUHP_ONLINE;
		st.sync_state = SYNC_STATE_ONLINE;
	}
	return st;
}

// The boot processor (0) is online from the start; the others offline.
static cpuhp_cpu_state cpuhp_state[NR_CPUS] = {cpuhp_initial_state(0), cpuhp_initial_state(1),
					       cpuhp_initial_state(2), cpuhp_initial_state(3)};
static_assert(NR_CPUS == 4, "one initialiser per processor");

static int cpuhp_kick_ap_alive(unsigned int cpu);
static int cpuhp_bringup_ap(unsigned int cpu);
static int finish_cpu(unsigned int cpu);
static int takedown_cpu(unsigned int cpu);

static constexpr struct {
	int state;
	const char *name;
	bool cant_stop;
} preset_states[] = {
	{CPUHP_OFFLINE, "offline", false},
	{CPUHP_CREATE_THREADS, "threads:prepare", true},
	{CPUHP_RANDOM_PREPARE, "random:prepare", false},
	{CPUHP_HRTIMERS_PREPARE, "hrtimers:prepare", false},
	{CPUHP_RCUTREE_PREP, "RCU/tree:prepare", false},
	{CPUHP_TIMERS_PREPARE, "timers:prepare", false},
	{CPUHP_BP_KICK_AP, "cpu:kick_ap", false},
	{CPUHP_BRINGUP_CPU, "cpu:bringup", true},
	{CPUHP_AP_IDLE_DEAD, "idle:dead", false},
	{CPUHP_AP_OFFLINE, "ap:offline", true},
	{CPUHP_AP_SCHED_STARTING, "sched:starting", false},
	{CPUHP_AP_RCUTREE_DYING, "RCU/tree:dying", false},
	{CPUHP_AP_HRTIMERS_DYING, "hrtimers:dying", false},
	{CPUHP_AP_ONLINE, "ap:online", false},
	{CPUHP_TEARDOWN_CPU, "cpu:teardown", true},
	{CPUHP_AP_SMPBOOT_THREADS, "smpboot/threads:online", false},
	{CPUHP_AP_RANDOM_ONLINE, "random:online", false},
	{CPUHP_AP_RCUTREE_ONLINE, "RCU/tree:online", false},
	{CPUHP_AP_ACTIVE, "sched:active", false},
	{CPUHP_ONLINE, "online", false},
};

struct cpuhp_table {
	cpuhp_step step[CPUHP_ONLINE + 1];
};

static constexpr cpuhp_table cpuhp_preset_table()
{
	cpuhp_table t = {};
	for (const auto &p : preset_states) {
		t.step[p.state].name = p.name;
		t.step[p.state].cant_stop = p.cant_stop;
	}
	auto set = [&t](int state, cpuhp_cb startup, cpuhp_cb teardown) {
		t.step[state].startup = startup;
		t.step[state].teardown = teardown;
	};
	set(CPUHP_CREATE_THREADS, smpboot_create_threads, nullptr);
	set(CPUHP_RANDOM_PREPARE, random_prepare_cpu, nullptr);
	set(CPUHP_HRTIMERS_PREPARE, hrtimers_prepare_cpu, nullptr);
	set(CPUHP_RCUTREE_PREP, rcutree_prepare_cpu, rcutree_dead_cpu);
	set(CPUHP_TIMERS_PREPARE, timers_prepare_cpu, timers_dead_cpu);
	set(CPUHP_BP_KICK_AP, cpuhp_kick_ap_alive, nullptr);
	set(CPUHP_BRINGUP_CPU, cpuhp_bringup_ap, finish_cpu);
	set(CPUHP_AP_SCHED_STARTING, sched_cpu_starting, sched_cpu_dying);
	set(CPUHP_AP_RCUTREE_DYING, nullptr, rcutree_dying_cpu);
	set(CPUHP_AP_HRTIMERS_DYING, hrtimers_cpu_starting, hrtimers_cpu_dying);
	set(CPUHP_TEARDOWN_CPU, nullptr, takedown_cpu);
	set(CPUHP_AP_SMPBOOT_THREADS, smpboot_unpark_threads, smpboot_park_threads);
	set(CPUHP_AP_RANDOM_ONLINE, random_online_cpu, nullptr);
	set(CPUHP_AP_RCUTREE_ONLINE, rcutree_online_cpu, rcutree_offline_cpu);
	set(CPUHP_AP_ACTIVE, sched_cpu_activate, sched_cpu_deactivate);
	return t;
}

static cpuhp_table cpuhp_hp = cpuhp_preset_table();
#define cpuhp_hp_states (cpuhp_hp.step)

static cpuhp_step *cpuhp_get_step(int state) { return &cpuhp_hp_states[state]; }

int cpuhp_state_of(unsigned int cpu)
{
	return cpu < NR_CPUS ? READ_ONCE(cpuhp_state[cpu].state) : CPUHP_INVALID;
}

static bool cpuhp_is_ap_state(int state)
{
	return state > CPUHP_BRINGUP_CPU && state != CPUHP_TEARDOWN_CPU;
}

static bool cpuhp_is_atomic_state(int state)
{
	return CPUHP_AP_IDLE_DEAD <= state && state < CPUHP_AP_ONLINE;
}

// --- The walk --------------------------------------------------------------------

static int cpuhp_invoke_callback(unsigned int cpu, int state, bool bringup)
{
	cpuhp_cpu_state *st = &cpuhp_state[cpu];
	if (st->fail == state) {
		st->fail = CPUHP_INVALID;
		return -EAGAIN;
	}
	const cpuhp_step *step = cpuhp_get_step(state);
	cpuhp_cb cb = bringup ? step->startup : step->teardown;
	if (WARN_ON_ONCE(!cb))
		return 0;
	return cb(cpu);
}

// The dying mask follows the direction of the walk: a processor walking
// down, a take-down or a rolled-back bring-up, may reach its dead loop.
static void cpuhp_set_dying(unsigned int cpu, bool dying)
{
	if (dying)
		__atomic_fetch_or(&cpus_dying_bits, 1ul << cpu, __ATOMIC_SEQ_CST);
	else
		__atomic_fetch_and(&cpus_dying_bits, ~(1ul << cpu), __ATOMIC_SEQ_CST);
}

static int cpuhp_set_state(unsigned int cpu, cpuhp_cpu_state *st, int target)
{
	int prev = st->state;
	st->rollback = false;
	st->target = target;
	st->bringup = st->state < target;
	cpuhp_set_dying(cpu, !st->bringup);
	return prev;
}

static bool cpuhp_next_state(bool bringup, int *state_to_run, cpuhp_cpu_state *st, int target)
{
	do {
		if (bringup) {
			if (st->state >= target)
				return false;
			*state_to_run = ++st->state;
		} else {
			if (st->state <= target)
				return false;
			*state_to_run = st->state--;
		}
		const cpuhp_step *step = cpuhp_get_step(*state_to_run);
		if (bringup ? step->startup : step->teardown)
			return true;
	} while (true);
}

static int cpuhp_invoke_callback_range(bool bringup, unsigned int cpu, cpuhp_cpu_state *st, int target,
				       bool nofail)
{
	int state, ret = 0;
	while (cpuhp_next_state(bringup, &state, st, target)) {
		int err = cpuhp_invoke_callback(cpu, state, bringup);
		if (!err)
			continue;
		if (nofail) {
			pr_warn("CPU %u %s state %s (%d) failed (%d)\n", cpu, bringup ? "UP" : "DOWN",
				cpuhp_get_step(state)->name, state, err);
			ret = -1;
		} else {
			return err;
		}
	}
	return ret;
}

static void cpuhp_reset_state(cpuhp_cpu_state *st, int prev_state)
{
	const bool bringup = !st->bringup;
	st->target = prev_state;
	if (st->rollback)
		return;
	st->rollback = true;
	if (!bringup)
		st->state--;
	else
		st->state++;
	st->bringup = bringup;
	cpuhp_set_dying((unsigned int)(st - cpuhp_state), !bringup);
}

// --- The per-CPU hot-plug thread --------------------------------------------------

static task_struct *cpuhp_threads[NR_CPUS];

static void wait_for_ap_thread(cpuhp_cpu_state *st, bool bringup)
{
	wait_for_completion(bringup ? &st->done_up : &st->done_down);
}

static void complete_ap_thread(cpuhp_cpu_state *st, bool bringup)
{
	complete(bringup ? &st->done_up : &st->done_down);
}

static int cpuhp_should_run(unsigned int cpu)
{
	return READ_ONCE(cpuhp_state[cpu].should_run);
}

// Runs on the processor itself: one state per call, in the direction and
// up to the target the controller set; done when should_run drops.
static void cpuhp_thread_fun(unsigned int cpu)
{
	cpuhp_cpu_state *st = &cpuhp_state[cpu];
	// The controller's writes before should_run are visible after it.
	smp_mb();
	if (WARN_ON_ONCE(!st->should_run))
		return;
	const bool bringup = st->bringup;
	int state = CPUHP_INVALID;
	if (st->single) {
		state = st->cb_state;
		st->should_run = false;
	} else {
		st->should_run = cpuhp_next_state(bringup, &state, st, st->target);
	}
	if (state != CPUHP_INVALID && (st->single || st->should_run)) {
		WARN_ON_ONCE(!cpuhp_is_ap_state(state));
		if (cpuhp_is_atomic_state(state)) {
			local_irq_disable();
			st->result = cpuhp_invoke_callback(cpu, state, bringup);
			local_irq_enable();
			// Atomic-section callbacks must not fail.
			WARN_ON_ONCE(st->result);
		} else {
			st->result = cpuhp_invoke_callback(cpu, state, bringup);
		}
		if (st->result) {
			// A failure while rolling back cannot be undone.
			WARN_ON_ONCE(st->rollback);
			st->should_run = false;
		}
	}
	if (!st->should_run)
		complete_ap_thread(st, bringup);
}

// Lets the processor's thread run the walk set up in st, and waits.
static int __cpuhp_kick_ap(cpuhp_cpu_state *st)
{
	if (!st->single && st->state == st->target)
		return 0;
	st->result = 0;
	smp_mb();
	st->should_run = true;
	wake_up_process(st->thread);
	wait_for_ap_thread(st, st->bringup);
	return st->result;
}

// Walks cpu's online section to target on its own thread, back to where
// it started on a failure.
static int cpuhp_kick_ap(unsigned int cpu, cpuhp_cpu_state *st, int target)
{
	const int prev = cpuhp_set_state(cpu, st, target);
	int ret = __cpuhp_kick_ap(st);
	if (ret) {
		cpuhp_reset_state(st, prev);
		(void)__cpuhp_kick_ap(st);
	}
	return ret;
}

// One callback on cpu's thread (registration and removal of states).
static int cpuhp_invoke_ap_callback(unsigned int cpu, int state, bool bringup)
{
	cpuhp_cpu_state *st = &cpuhp_state[cpu];
	if (!st->thread)
		return cpuhp_invoke_callback(cpu, state, bringup);
	st->rollback = false;
	st->single = true;
	st->bringup = bringup;
	st->cb_state = state;
	int ret = __cpuhp_kick_ap(st);
	st->single = false;
	return ret;
}

static void cpuhp_create(unsigned int cpu)
{
	cpuhp_state[cpu].thread = cpuhp_threads[cpu];
}

static smp_hotplug_thread cpuhp_smp_threads = {
	.store = cpuhp_threads,
	.list = {},
	.thread_should_run = cpuhp_should_run,
	.thread_fn = cpuhp_thread_fun,
	.create = cpuhp_create,
	.setup = nullptr,
	.cleanup = nullptr,
	.park = nullptr,
	.unpark = nullptr,
	.selfparking = true,
	.thread_comm = "cpuhp/%u",
};

static int cpuhp_kick_ap_alive(unsigned int cpu)
{
	cpuhp_cpu_state *st = &cpuhp_state[cpu];
	int sync = READ_ONCE(st->sync_state);
	if (sync != SYNC_STATE_DEAD && sync != SYNC_STATE_KICKED && sync != SYNC_STATE_ALIVE)
		return -EAGAIN;
	if (!__atomic_compare_exchange_n(&st->sync_state, &sync, SYNC_STATE_KICKED, false, __ATOMIC_SEQ_CST,
					 __ATOMIC_SEQ_CST))
		return -EAGAIN;
	return arch_cpuhp_kick_ap_alive(cpu, idle_task((int)cpu));
}

// Waits up to 10 s for the new processor's "alive": polling for the
// first millisecond, then sleeping a little between looks.
static bool cpuhp_wait_for_sync_state(unsigned int cpu, int state, int next_state)
{
	cpuhp_cpu_state *st = &cpuhp_state[cpu];
	const unsigned long end = jiffies + 10 * HZ;
	unsigned int polls = 0;
	for (;;) {
		int sync = state;
		if (__atomic_compare_exchange_n(&st->sync_state, &sync, next_state, false, __ATOMIC_SEQ_CST,
						__ATOMIC_SEQ_CST))
			return true;
		if (time_after(jiffies, end))
			return false;
		if (polls < 1000) {
			polls++;
			udelay(1);
		} else {
			// stand-in(kernel/time): sleeping 1-2 ms between looks.
			yield();
		}
	}
}

static int cpuhp_bringup_ap(unsigned int cpu)
{
	cpuhp_cpu_state *st = &cpuhp_state[cpu];
	const bool alive = cpuhp_wait_for_sync_state(cpu, SYNC_STATE_ALIVE, SYNC_STATE_SHOULD_ONLINE);
	if (!alive)
		pr_err("CPU%u failed to report alive state\n", cpu);
	arch_cpuhp_cleanup_kick_cpu(cpu);
	if (!alive)
		return -EIO;
	// stand-in(kernel/irq): locking out interrupt-descriptor allocation
	// while the processor comes up.
	wait_for_completion(&st->done_up);
	if (WARN_ON_ONCE(!cpu_online(cpu)))
		return -ECANCELED;
	kthread_unpark(st->thread);
	if (st->target <= CPUHP_AP_ONLINE_IDLE)
		return 0;
	return cpuhp_kick_ap(cpu, st, st->target);
}

static int _cpu_up(unsigned int cpu, int target)
{
	cpuhp_cpu_state *st = &cpuhp_state[cpu];
	int ret = 0;
	cpus_write_lock();
	if (!cpu_present(cpu)) {
		ret = -EINVAL;
		goto out;
	}
	if (st->state >= target)
		goto out;
	if (st->state == CPUHP_OFFLINE && !idle_task((int)cpu)) {
		ret = -ENOMEM;
		goto out;
	}
	{
		const int prev = cpuhp_set_state(cpu, st, target);
		if (st->state > CPUHP_BRINGUP_CPU) {
			// Running already: its thread walks and rolls back.
			ret = cpuhp_kick_ap(cpu, st, target);
			goto out;
		}
		ret = cpuhp_invoke_callback_range(true, cpu, st,
						  target < CPUHP_BRINGUP_CPU ? target : CPUHP_BRINGUP_CPU, false);
		if (ret) {
			// Back to where the walk started, the processor taken
			// down again through the same states if it had started.
			cpuhp_reset_state(st, prev);
			WARN_ON(cpuhp_invoke_callback_range(false, cpu, st, prev, true));
		}
	}
out:
	cpus_write_unlock();
	return ret;
}

int cpu_up(unsigned int cpu, enum cpuhp_state target)
{
	if (!cpu_possible(cpu)) {
		pr_err("can't online cpu %d because it is not configured as may-hotadd at boot time\n", (int)cpu);
		return -EINVAL;
	}
	cpu_maps_update_begin();
	int err = cpu_hotplug_disabled ? -EBUSY : _cpu_up(cpu, target);
	cpu_maps_update_done();
	return err;
}

void bringup_nonboot_cpus(unsigned int max_cpus)
{
	unsigned int cpu;
	for_each_present_cpu(cpu) {
		if (num_online_cpus() >= max_cpus)
			break;
		if (!cpu_online(cpu))
			(void)cpu_up(cpu, CPUHP_ONLINE);
	}
}

// --- The way down ------------------------------------------------------------------

// On the dying processor, under stop_machine with interrupts off: leave the
// online mask, run the dying section, hand the tick over and park the
// stopper that runs this.
static int take_cpu_down(void *)
{
	const unsigned int cpu = smp_processor_id();
	cpuhp_cpu_state *st = &cpuhp_state[cpu];
	const int target = st->target > CPUHP_AP_OFFLINE ? st->target : (int)CPUHP_AP_OFFLINE;
	int err = __cpu_disable();
	if (err < 0)
		return err;
	WARN_ON(st->state != CPUHP_AP_ONLINE);
	(void)cpuhp_invoke_callback_range(false, cpu, st, target, true);
	tick_offline_cpu(cpu);
	tick_handover_do_timer();
	stop_machine_park(cpu);
	return 0;
}

// Waits (10 s at most) for the dying processor to report itself dead.
static bool cpuhp_bp_sync_dead(unsigned int cpu)
{
	cpuhp_cpu_state *st = &cpuhp_state[cpu];
	int sync = READ_ONCE(st->sync_state);
	do {
		if (sync == SYNC_STATE_DEAD)
			return true;
	} while (!__atomic_compare_exchange_n(&st->sync_state, &sync, SYNC_STATE_SHOULD_DIE, false,
					      __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
	return cpuhp_wait_for_sync_state(cpu, SYNC_STATE_DEAD, SYNC_STATE_DEAD);
}

// The tear-down of "cpu:teardown", on the controlling processor.
static int takedown_cpu(unsigned int cpu)
{
	cpuhp_cpu_state *st = &cpuhp_state[cpu];
	// The thread's work is done; it stays parked until the processor is
	// back.
	(void)kthread_park(st->thread);
	// stand-in(kernel/irq): locking out interrupt-descriptor allocation.
	cpumask only = {};
	cpumask_set_cpu(cpu, &only);
	int err = stop_machine_cpuslocked(take_cpu_down, nullptr, &only);
	if (err) {
		kthread_unpark(st->thread);
		return err;
	}
	BUG_ON(cpu_online(cpu));
	wait_for_completion(&st->done_down);
	BUG_ON(st->state != CPUHP_AP_IDLE_DEAD);
	if (smp_ops.cpu_die)
		smp_ops.cpu_die(cpu);
	if (cpuhp_bp_sync_dead(cpu))
		arch_cpuhp_cleanup_dead_cpu(cpu);
	else
		pr_err("CPU%u failed to report dead state\n", cpu);
	tick_cleanup_dead_cpu((int)cpu);
	rcutree_migrate_callbacks(cpu);
	return 0;
}

// The tear-down of "cpu:bringup", once the processor is dead.
static int finish_cpu(unsigned int cpu)
{
	// stand-in(mm): the idle task's borrowed address space, given back
	// here once address spaces are counted.
	(void)cpu;
	return 0;
}

static int _cpu_down(unsigned int cpu, int target)
{
	cpuhp_cpu_state *st = &cpuhp_state[cpu];
	if (num_online_cpus() == 1)
		return -EBUSY;
	if (!cpu_present(cpu))
		return -EINVAL;
	cpus_write_lock();
	const int prev = cpuhp_set_state(cpu, st, target);
	int ret = 0;
	if (st->state > CPUHP_TEARDOWN_CPU) {
		// The online section goes down on the processor's own thread,
		// which rolls back by itself on a failure.
		ret = cpuhp_kick_ap(cpu, st, target > CPUHP_TEARDOWN_CPU ? target : (int)CPUHP_TEARDOWN_CPU);
		if (ret || st->state > CPUHP_TEARDOWN_CPU)
			goto out;
		st->target = target;
	}
	{
		const int bp_prev = st->state;
		ret = cpuhp_invoke_callback_range(false, cpu, st, target, false);
		if (ret) {
			cpuhp_reset_state(st, bp_prev);
			if (st->state < bp_prev)
				WARN_ON(cpuhp_invoke_callback_range(true, cpu, st, bp_prev, true));
		}
	}
	if (ret && st->state < prev) {
		if (st->state == CPUHP_TEARDOWN_CPU) {
			// The thread brings the online section back up.
			cpuhp_reset_state(st, prev);
			(void)__cpuhp_kick_ap(st);
		} else {
			WARN(1, "DEAD callback error for CPU%d", (int)cpu);
		}
	}
out:
	cpus_write_unlock();
	return ret;
}

// Under the maps mutex. stand-in(kernel): housekeeping masks and running the
// walk as work on another processor; the caller runs it, and a caller on
// the dying processor moves when it next sleeps.
static int cpu_down_maps_locked(unsigned int cpu, int target)
{
	if (cpu_hotplug_disabled)
		return -EBUSY;
	if (cpu >= NR_CPUS)
		return -EINVAL;
	unsigned int other;
	for_each_online_cpu(other) {
		if (other != cpu)
			return _cpu_down(cpu, target);
	}
	return -EBUSY;
}

int cpu_down(unsigned int cpu, enum cpuhp_state target)
{
	cpu_maps_update_begin();
	int err = cpu_down_maps_locked(cpu, target);
	cpu_maps_update_done();
	return err;
}

static unsigned int first_online_cpu(void)
{
	return (unsigned int)__builtin_ctzl(cpu_online_bits);
}

int smp_shutdown_nonboot_cpus(unsigned int primary_cpu)
{
	int error = 0;
	cpu_maps_update_begin();
	if (!cpu_online(primary_cpu))
		primary_cpu = first_online_cpu();
	const unsigned long online = cpu_online_bits;
	unsigned int cpu;
	for_each_cpu_in_bits(cpu, online) {
		if (cpu == primary_cpu)
			continue;
		error = cpu_down_maps_locked(cpu, CPUHP_OFFLINE);
		if (error) {
			pr_err("Failed to offline CPU%d - error=%d", (int)cpu, error);
			break;
		}
	}
	// The callers restart the machine or start another kernel: no
	// processor comes or goes from here on.
	cpu_hotplug_disabled++;
	cpu_maps_update_done();
	return error;
}

// The processors freeze_secondary_cpus took down, for the thaw.
static unsigned long frozen_cpus_bits;

int freeze_secondary_cpus(int primary)
{
	int error = 0;
	cpu_maps_update_begin();
	if (primary == -1 || !cpu_online((unsigned int)primary))
		primary = (int)first_online_cpu();
	frozen_cpus_bits = 0;
	pr_info("Disabling non-boot CPUs ...\n");
	const unsigned long online = cpu_online_bits;
	unsigned int cpu;
	for_each_cpu_in_bits(cpu, online) {
		if ((int)cpu == primary)
			continue;
		// stand-in(kernel/power): a pending wake-up event aborts the
		// freeze ("Wakeup pending. Abort CPU freeze"); none is tracked.
		error = _cpu_down(cpu, CPUHP_OFFLINE);
		if (error) {
			pr_err("Error taking CPU%d down: %d\n", (int)cpu, error);
			break;
		}
		frozen_cpus_bits |= 1ul << cpu;
	}
	if (!error)
		BUG_ON(num_online_cpus() > 1);
	else
		pr_err("Non-boot CPUs are not disabled\n");
	// Every caller thaws afterwards, which enables hot-plug again.
	cpu_hotplug_disabled++;
	cpu_maps_update_done();
	return error;
}

void thaw_secondary_cpus(void)
{
	cpu_maps_update_begin();
	if (WARN_ONCE(!cpu_hotplug_disabled, "Unbalanced cpu hotplug enable\n"))
		cpu_hotplug_disabled = 0;
	else
		cpu_hotplug_disabled--;
	if (frozen_cpus_bits) {
		pr_info("Enabling non-boot CPUs ...\n");
		unsigned int cpu;
		for_each_cpu_in_bits(cpu, frozen_cpus_bits) {
			int error = _cpu_up(cpu, CPUHP_ONLINE);
			if (!error)
				pr_info("CPU%d is up\n", (int)cpu);
			else
				pr_warn("Error taking CPU%d up: %d\n", (int)cpu, error);
		}
		frozen_cpus_bits = 0;
	}
	cpu_maps_update_done();
}

// stand-in(drivers/base): the device hot-plug lock and the CPU device's
// online and offline operations; these go to the walks directly.
int remove_cpu(unsigned int cpu)
{
	return cpu_down(cpu, CPUHP_OFFLINE);
}

int add_cpu(unsigned int cpu)
{
	return cpu_up(cpu, CPUHP_ONLINE);
}

int cpuhp_set_fail(unsigned int cpu, int fail)
{
	if (cpu >= NR_CPUS)
		return -EINVAL;
	if (fail == CPUHP_INVALID) {
		cpuhp_state[cpu].fail = fail;
		return 0;
	}
	if (fail < CPUHP_OFFLINE || fail > CPUHP_ONLINE)
		return -EINVAL;
	if (cpuhp_is_atomic_state(fail))
		return -EINVAL;
	if (fail <= CPUHP_BRINGUP_CPU && cpuhp_state[cpu].state > CPUHP_BRINGUP_CPU)
		return -EINVAL;
	mutex_guard g(&cpuhp_state_mutex);
	const cpuhp_step *sp = cpuhp_get_step(fail);
	if (!sp->startup && !sp->teardown)
		return -EINVAL;
	cpuhp_state[cpu].fail = fail;
	return 0;
}

// --- Calls from the processor coming up ---------------------------------------------

void cpuhp_ap_sync_alive(void)
{
	cpuhp_cpu_state *st = &cpuhp_state[smp_processor_id()];
	__atomic_store_n(&st->sync_state, SYNC_STATE_ALIVE, __ATOMIC_SEQ_CST);
	while (__atomic_load_n(&st->sync_state, __ATOMIC_ACQUIRE) != SYNC_STATE_SHOULD_ONLINE)
		cpu_relax();
}

void notify_cpu_starting(unsigned int cpu)
{
	cpuhp_cpu_state *st = &cpuhp_state[cpu];
	rcu_cpu_starting(cpu);
	__atomic_fetch_or(&cpus_booted_once_bits, 1ul << cpu, __ATOMIC_SEQ_CST);
	const int target = st->target < CPUHP_AP_ONLINE ? st->target : CPUHP_AP_ONLINE;
	(void)cpuhp_invoke_callback_range(true, cpu, st, target, true);
}

void cpuhp_online_idle(enum cpuhp_state state)
{
	cpuhp_cpu_state *st = &cpuhp_state[smp_processor_id()];
	if (state != CPUHP_AP_ONLINE_IDLE)
		return;
	__atomic_store_n(&st->sync_state, SYNC_STATE_ONLINE, __ATOMIC_SEQ_CST);
	stop_machine_unpark(smp_processor_id());
	st->state = CPUHP_AP_ONLINE_IDLE;
	complete(&st->done_up);
}

static void cpuhp_complete_idle_dead(void *arg)
{
	complete(&((cpuhp_cpu_state *)arg)->done_down);
}

void cpuhp_report_idle_dead(void)
{
	cpuhp_cpu_state *st = &cpuhp_state[smp_processor_id()];
	BUG_ON(st->state != CPUHP_AP_OFFLINE);
	rcutree_report_cpu_dead();
	st->state = CPUHP_AP_IDLE_DEAD;
	// RCU no longer watches this processor: the completion's wake-up
	// runs on a live one.
	(void)smp_call_function_single(__builtin_ctzl(cpu_online_bits), cpuhp_complete_idle_dead, st, 0);
}

void cpuhp_ap_report_dead(void)
{
	__atomic_store_n(&cpuhp_state[smp_processor_id()].sync_state, SYNC_STATE_DEAD, __ATOMIC_SEQ_CST);
}

// --- Registration ---------------------------------------------------------------------

static int cpuhp_reserve_state(int state)
{
	int end;
	if (state == CPUHP_AP_ONLINE_DYN)
		end = CPUHP_AP_ONLINE_DYN_END;
	else if (state == CPUHP_BP_PREPARE_DYN)
		end = CPUHP_BP_PREPARE_DYN_END;
	else
		return -EINVAL;
	for (int i = state; i <= end; i++) {
		if (!cpuhp_hp_states[i].name)
			return i;
	}
	WARN(1, "No more dynamic states available for CPU hotplug\n");
	return -ENOSPC;
}

// Runs one state's callback for one processor, where the state's
// section says it runs.
static int cpuhp_issue_call(unsigned int cpu, int state, bool bringup)
{
	const cpuhp_step *step = cpuhp_get_step(state);
	if (!(bringup ? step->startup : step->teardown))
		return 0;
	if (!cpuhp_is_ap_state(state))
		return cpuhp_invoke_callback(cpu, state, bringup);
	if (!cpu_online(cpu))
		return 0;
	return cpuhp_invoke_ap_callback(cpu, state, bringup);
}

static void cpuhp_rollback_install(unsigned int failedcpu, int state)
{
	unsigned int cpu;
	for_each_present_cpu(cpu) {
		if (cpu >= failedcpu)
			break;
		if (cpuhp_state[cpu].state >= state)
			(void)cpuhp_issue_call(cpu, state, false);
	}
}

int __cpuhp_setup_state_cpuslocked(int state, const char *name, bool invoke, cpuhp_cb startup,
				   cpuhp_cb teardown, bool multi_instance)
{
	if (state < CPUHP_OFFLINE + 1 || state > CPUHP_AP_ACTIVE || !name)
		return -EINVAL;
	mutex_guard g(&cpuhp_state_mutex);
	const bool dynstate = state == CPUHP_AP_ONLINE_DYN || state == CPUHP_BP_PREPARE_DYN;
	if (dynstate) {
		state = cpuhp_reserve_state(state);
		if (state < 0)
			return state;
	} else if (cpuhp_hp_states[state].name) {
		return -EBUSY;
	}
	cpuhp_step *sp = &cpuhp_hp_states[state];
	sp->startup = startup;
	sp->teardown = teardown;
	sp->name = name;
	sp->multi_instance = multi_instance;
	if (invoke && startup) {
		unsigned int cpu;
		for_each_present_cpu(cpu) {
			if (cpuhp_state[cpu].state < state)
				continue;
			int ret = cpuhp_issue_call(cpu, state, true);
			if (ret) {
				if (teardown)
					cpuhp_rollback_install(cpu, state);
				*sp = {};
				return ret;
			}
		}
	}
	return dynstate ? state : 0;
}

int __cpuhp_setup_state(int state, const char *name, bool invoke, cpuhp_cb startup, cpuhp_cb teardown,
			bool multi_instance)
{
	cpus_read_lock();
	int ret = __cpuhp_setup_state_cpuslocked(state, name, invoke, startup, teardown, multi_instance);
	cpus_read_unlock();
	return ret;
}

void __cpuhp_remove_state(int state, bool invoke)
{
	BUG_ON(state < CPUHP_OFFLINE + 1 || state > CPUHP_AP_ACTIVE);
	cpus_read_lock();
	{
		mutex_guard g(&cpuhp_state_mutex);
		if (invoke && cpuhp_hp_states[state].teardown) {
			unsigned int cpu;
			for_each_present_cpu(cpu) {
				if (cpuhp_state[cpu].state >= state)
					(void)cpuhp_issue_call(cpu, state, false);
			}
		}
		cpuhp_hp_states[state] = {};
	}
	cpus_read_unlock();
}

// --- Start-up ---------------------------------------------------------------------------

// One idle task for each possible processor besides the boot one.
static void __init cpuhp_idle_threads_init(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		if (cpu == __boot_cpu_id)
			continue;
		task_struct *idle = fork_idle((int)cpu);
		if (IS_ERR(idle)) {
			pr_err("SMP: fork_idle() failed for CPU %u\n", cpu);
			set_cpu_present(cpu, false);
			continue;
		}
		init_idle(idle, (int)cpu);
	}
}

// The hot-plug thread of every processor; the boot processor's runs now.
static void __init cpuhp_threads_init(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		init_completion(&cpuhp_state[cpu].done_up);
		init_completion(&cpuhp_state[cpu].done_down);
	}
	BUG_ON(smpboot_register_percpu_thread(&cpuhp_smp_threads));
	kthread_unpark(cpuhp_state[smp_processor_id()].thread);
}

void __init smp_init(void)
{
	cpuhp_idle_threads_init();
	cpuhp_threads_init();
	pr_info("smp: Bringing up secondary CPUs ...\n");
	bringup_nonboot_cpus(setup_max_cpus);
	const unsigned int n = num_online_cpus();
	pr_info("smp: Brought up %d node%s, %d CPU%s\n", 1, "", (int)n, n > 1 ? "s" : "");
	smp_cpus_done(setup_max_cpus);
}
