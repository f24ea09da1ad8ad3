// Per-CPU stoppers ("migration/%u", the stop scheduling class) and the
// multi-CPU stop built on them.
#include <omvek/stop_machine.h>
#include <omvek/bug.h>
#include <omvek/cpu.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/irqflags.h>
#include <omvek/kthread.h>
#include <omvek/mutex.h>
#include <omvek/percpu.h>
#include <omvek/preempt.h>
#include <omvek/printk.h>
#include <omvek/rcupdate.h>
#include <omvek/sched.h>
#include <omvek/sched/wake_q.h>
#include <omvek/smpboot.h>
#include <omvek/spinlock.h>
#include <omvek/topology.h>
#include <asm/vdso/processor.h>
#include "sched/sched.h"

// One per CPU. lock (taken with interrupts off) guards enabled and works.
struct cpu_stopper {
	task_struct *thread;
	spinlock_t lock;
	bool enabled;
	list_head works;
	cpu_stop_request stop_work;	// reserved for multi-CPU stops
	unsigned long caller;		// of the request being run
	cpu_stop_fn_t fn;
};

static DEFINE_PER_CPU(cpu_stopper, cpu_stoppers);
static task_struct *stopper_threads[NR_CPUS];
static bool stop_machine_initialized;

// Serialises multi-CPU stops.
static DEFINE_MUTEX(stop_cpus_mutex);
// Set while a multi-CPU stop is being queued on every stopper, so that
// stop_two_cpus keeps its two requests in the same order on both lists.
static bool stop_cpus_in_progress;

enum multi_stop_state : int {
	MULTI_STOP_NONE,
	MULTI_STOP_PREPARE,
	MULTI_STOP_DISABLE_IRQ,
	MULTI_STOP_RUN,
	MULTI_STOP_EXIT,
};

struct multi_stop_data {
	cpu_stop_fn_t fn;
	void *data;
	unsigned int num_threads;
	const cpumask *active_cpus;
	int state;
	atomic_t thread_ack;
};

static void cpu_stop_init_done(cpu_stop_done *done, unsigned int nr_todo)
{
	atomic_set(&done->nr_todo, (int)nr_todo);
	done->ret = 0;
	init_completion(&done->comp);
}

// One request of the batch finished.
static void cpu_stop_signal_done(cpu_stop_done *done)
{
	if (__atomic_sub_fetch(&done->nr_todo.counter, 1, __ATOMIC_SEQ_CST) == 0)
		complete(&done->comp);
}

static void __cpu_stop_queue_work(cpu_stopper *stopper, cpu_stop_request *work, wake_q_head *wakeq)
{
	list_add_tail(&work->list, &stopper->works);
	wake_q_add(wakeq, stopper->thread);
}

// Queues work on cpu's stopper; false (and the request's batch told it is
// done) when the stopper is disabled.
static bool cpu_stop_queue_work(unsigned int cpu, cpu_stop_request *work)
{
	cpu_stopper *stopper = &per_cpu(cpu_stoppers, cpu);
	DEFINE_WAKE_Q(wakeq);
	bool enabled;
	preempt_disable();
	{
		spin_lock_irqsave_guard g(&stopper->lock);
		enabled = stopper->enabled;
		if (enabled)
			__cpu_stop_queue_work(stopper, work, &wakeq);
		else if (work->done)
			cpu_stop_signal_done(work->done);
	}
	wake_up_q(&wakeq);
	preempt_enable();
	return enabled;
}

static void fill_request(cpu_stop_request *work, cpu_stop_fn_t fn, void *arg, cpu_stop_done *done,
			 unsigned long caller)
{
	INIT_LIST_HEAD(&work->list);
	work->fn = fn;
	work->arg = arg;
	work->done = done;
	work->caller = caller;
}

int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg)
{
	cpu_stop_done done;
	cpu_stop_request work;
	cpu_stop_init_done(&done, 1);
	fill_request(&work, fn, arg, &done, (unsigned long)__builtin_return_address(0));
	if (!cpu_stop_queue_work(cpu, &work))
		return -ENOENT;
	// On this CPU the stopper runs at the next scheduling point.
	cond_resched();
	wait_for_completion(&done.comp);
	return done.ret;
}

bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, cpu_stop_request *work_buf)
{
	fill_request(work_buf, fn, arg, nullptr, (unsigned long)__builtin_return_address(0));
	return cpu_stop_queue_work(cpu, work_buf);
}

// --- Multi-CPU stops ------------------------------------------------------------------

static void set_state(multi_stop_data *msdata, int newstate)
{
	atomic_set(&msdata->thread_ack, (int)msdata->num_threads);
	__atomic_thread_fence(__ATOMIC_RELEASE);
	__atomic_store_n(&msdata->state, newstate, __ATOMIC_RELEASE);
}

// The last participant to acknowledge a state moves everybody on.
static void ack_state(multi_stop_data *msdata)
{
	if (__atomic_sub_fetch(&msdata->thread_ack.counter, 1, __ATOMIC_SEQ_CST) == 0)
		set_state(msdata, msdata->state + 1);
}

void stop_machine_yield(const cpumask *)
{
	cpu_relax();
}

static int first_online_cpu(void)
{
	return cpu_online_bits ? __builtin_ctzl(cpu_online_bits) : -1;
}

// Run by every participant's stopper: step through the states together;
// the active ones call the function with interrupts off.
static int multi_cpu_stop(void *data)
{
	multi_stop_data *msdata = (multi_stop_data *)data;
	const unsigned int cpu = smp_processor_id();
	int curstate = MULTI_STOP_NONE;
	int err = 0;
	const bool irqs_were_off = irqs_disabled();
	const bool is_active = msdata->active_cpus ? cpumask_test_cpu(cpu, msdata->active_cpus)
						   : (int)cpu == first_online_cpu();
	int newstate;
	do {
		stop_machine_yield(msdata->active_cpus);
		newstate = __atomic_load_n(&msdata->state, __ATOMIC_ACQUIRE);
		if (newstate != curstate) {
			curstate = newstate;
			switch (curstate) {
			case MULTI_STOP_DISABLE_IRQ:
				local_irq_disable();
				break;
			case MULTI_STOP_RUN:
				if (is_active)
					err = msdata->fn(msdata->data);
				break;
			default:
				break;
			}
			ack_state(msdata);
		} else if (curstate > MULTI_STOP_PREPARE) {
			// Spinning with interrupts off is a quiescent state.
			rcu_momentary_eqs();
		}
	} while (curstate != MULTI_STOP_EXIT);
	if (!irqs_were_off)
		local_irq_enable();
	return err;
}

// Queues the reserved request of every CPU of mask; true if at least one
// was queued.
static bool queue_stop_cpus_work(const cpumask *cpumask, cpu_stop_fn_t fn, void *arg, cpu_stop_done *done)
{
	bool queued = false;
	preempt_disable();
	WRITE_ONCE(stop_cpus_in_progress, true);
	unsigned int cpu;
	for_each_cpu(cpu, cpumask) {
		cpu_stop_request *work = &per_cpu(cpu_stoppers, cpu).stop_work;
		fill_request(work, fn, arg, done, (unsigned long)__builtin_return_address(0));
		if (cpu_stop_queue_work(cpu, work))
			queued = true;
	}
	WRITE_ONCE(stop_cpus_in_progress, false);
	preempt_enable();
	return queued;
}

int stop_machine_cpuslocked(cpu_stop_fn_t fn, void *data, const cpumask *cpus)
{
	multi_stop_data msdata = {};
	msdata.fn = fn;
	msdata.data = data;
	msdata.num_threads = num_online_cpus();
	msdata.active_cpus = cpus;

	if (!stop_machine_initialized) {
		// Early boot: only this CPU runs, so interrupts off are enough.
		WARN_ON_ONCE(msdata.num_threads != 1);
		unsigned long flags;
		local_irq_save(flags);
		int ret = fn(data);
		local_irq_restore(flags);
		return ret;
	}

	set_state(&msdata, MULTI_STOP_PREPARE);
	mutex_guard g(&stop_cpus_mutex);
	cpu_stop_done done;
	cpumask online = cpumask_of_bits(cpu_online_bits);
	cpu_stop_init_done(&done, cpumask_weight(&online));
	if (!queue_stop_cpus_work(&online, multi_cpu_stop, &msdata, &done))
		return -ENOENT;
	wait_for_completion(&done.comp);
	return done.ret;
}

int stop_machine(cpu_stop_fn_t fn, void *data, const cpumask *cpus)
{
	cpus_read_lock();
	int ret = stop_machine_cpuslocked(fn, data, cpus);
	cpus_read_unlock();
	return ret;
}

int stop_core_cpuslocked(unsigned int cpu, cpu_stop_fn_t fn, void *data)
{
	const cpumask *smt_mask = topology_sibling_cpumask(cpu);
	multi_stop_data msdata = {};
	msdata.fn = fn;
	msdata.data = data;
	msdata.num_threads = cpumask_weight(smt_mask);
	msdata.active_cpus = smt_mask;
	set_state(&msdata, MULTI_STOP_PREPARE);
	mutex_guard g(&stop_cpus_mutex);
	cpu_stop_done done;
	cpu_stop_init_done(&done, msdata.num_threads);
	if (!queue_stop_cpus_work(smt_mask, multi_cpu_stop, &msdata, &done))
		return -ENOENT;
	wait_for_completion(&done.comp);
	return done.ret;
}

int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg)
{
	cpumask active = {};
	cpumask_set_cpu(cpu1, &active);
	multi_stop_data msdata = {};
	msdata.fn = fn;
	msdata.data = arg;
	msdata.num_threads = 2;
	msdata.active_cpus = &active;
	cpu_stop_done done;
	cpu_stop_init_done(&done, 2);
	cpu_stop_request work1, work2;
	const unsigned long caller = (unsigned long)__builtin_return_address(0);
	fill_request(&work1, multi_cpu_stop, &msdata, &done, caller);
	fill_request(&work2, multi_cpu_stop, &msdata, &done, caller);
	set_state(&msdata, MULTI_STOP_PREPARE);

	if (cpu1 > cpu2) {
		unsigned int t = cpu1;
		cpu1 = cpu2;
		cpu2 = t;
	}
	cpu_stopper *stopper1 = &per_cpu(cpu_stoppers, cpu1);
	cpu_stopper *stopper2 = &per_cpu(cpu_stoppers, cpu2);
	DEFINE_WAKE_Q(wakeq);
	int err;
	for (;;) {
		err = 0;
		preempt_disable();
		unsigned long flags;
		local_irq_save(flags);
		spin_lock(&stopper1->lock);
		spin_lock(&stopper2->lock);
		if (!stopper1->enabled || !stopper2->enabled) {
			err = -ENOENT;
		} else if (unlikely(READ_ONCE(stop_cpus_in_progress))) {
			// A multi-CPU stop is queueing: let it finish so that
			// both lists see the same order.
			spin_unlock(&stopper2->lock);
			spin_unlock(&stopper1->lock);
			local_irq_restore(flags);
			preempt_enable();
			while (READ_ONCE(stop_cpus_in_progress))
				cpu_relax();
			continue;
		} else {
			__cpu_stop_queue_work(stopper1, &work1, &wakeq);
			__cpu_stop_queue_work(stopper2, &work2, &wakeq);
		}
		spin_unlock(&stopper2->lock);
		spin_unlock(&stopper1->lock);
		local_irq_restore(flags);
		wake_up_q(&wakeq);
		preempt_enable();
		break;
	}
	if (err)
		return err;
	wait_for_completion(&done.comp);
	return done.ret;
}

// A CPU on its way up cannot sleep: it spins for the mutex and for the
// others, and takes part itself.
int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const cpumask *cpus)
{
	WARN_ON_ONCE(cpu_active(smp_processor_id()));
	multi_stop_data msdata = {};
	msdata.fn = fn;
	msdata.data = data;
	msdata.active_cpus = cpus;
	cpumask active = cpumask_of_bits(cpu_active_bits);
	msdata.num_threads = cpumask_weight(&active) + 1;
	while (!mutex_trylock(&stop_cpus_mutex))
		cpu_relax();
	set_state(&msdata, MULTI_STOP_PREPARE);
	cpu_stop_done done;
	cpu_stop_init_done(&done, cpumask_weight(&active));
	(void)queue_stop_cpus_work(&active, multi_cpu_stop, &msdata, &done);
	int ret = multi_cpu_stop(&msdata);
	while (!try_wait_for_completion(&done.comp))
		cpu_relax();
	mutex_unlock(&stop_cpus_mutex);
	return ret ?: done.ret;
}

// --- The stopper threads ------------------------------------------------------------

static int cpu_stop_should_run(unsigned int cpu)
{
	cpu_stopper *stopper = &per_cpu(cpu_stoppers, cpu);
	spin_lock_irqsave_guard g(&stopper->lock);
	return !list_empty(&stopper->works);
}

static void cpu_stopper_thread(unsigned int cpu)
{
	cpu_stopper *stopper = &per_cpu(cpu_stoppers, cpu);
	for (;;) {
		cpu_stop_request *work = nullptr;
		{
			spin_lock_irq(&stopper->lock);
			if (!list_empty(&stopper->works)) {
				work = list_first_entry(&stopper->works, cpu_stop_request, list);
				list_del_init(&work->list);
			}
			spin_unlock_irq(&stopper->lock);
		}
		if (!work)
			return;
		cpu_stop_fn_t fn = work->fn;
		void *arg = work->arg;
		cpu_stop_done *done = work->done;
		stopper->caller = work->caller;
		stopper->fn = fn;
		// The function must not sleep: the raised count makes the
		// scheduler's atomic-sleep check report it.
		__preempt_count_add(PREEMPT_OFFSET);
		int ret = fn(arg);
		if (done) {
			if (ret)
				done->ret = ret;
			cpu_stop_signal_done(done);
		}
		__preempt_count_sub(PREEMPT_OFFSET);
		stopper->fn = nullptr;
		stopper->caller = 0;
		WARN_ONCE(preempt_count_raw(), "cpu_stop: %ps(%p) leaked preempt count\n", (void *)fn, arg);
	}
}

// The thread exists and is parked: it becomes the CPU's stop task.
static void cpu_stop_create(unsigned int cpu)
{
	per_cpu(cpu_stoppers, cpu).thread = stopper_threads[cpu];
	sched_set_stop_task((int)cpu, stopper_threads[cpu]);
}

static void cpu_stop_park(unsigned int cpu)
{
	cpu_stopper *stopper = &per_cpu(cpu_stoppers, cpu);
	WARN_ON(!list_empty(&stopper->works));
}

void stop_machine_park(unsigned int cpu)
{
	cpu_stopper *stopper = &per_cpu(cpu_stoppers, cpu);
	// Nobody queues from now on; the thread parks with an empty list.
	{
		spin_lock_irqsave_guard g(&stopper->lock);
		stopper->enabled = false;
	}
	(void)kthread_park(stopper->thread);
}

void stop_machine_unpark(unsigned int cpu)
{
	cpu_stopper *stopper = &per_cpu(cpu_stoppers, cpu);
	{
		spin_lock_irqsave_guard g(&stopper->lock);
		stopper->enabled = true;
	}
	kthread_unpark(stopper->thread);
}

void print_stop_info(const char *log_lvl, task_struct *task)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		cpu_stopper *stopper = &per_cpu(cpu_stoppers, cpu);
		if (stopper->thread != task)
			continue;
		if (stopper->fn)
			_printk("%sStopper: %pS <- %pS\n", log_lvl, (void *)stopper->fn, (void *)stopper->caller);
		return;
	}
}

static smp_hotplug_thread cpu_stop_threads = {
	.store = stopper_threads,
	.list = {},
	.thread_should_run = cpu_stop_should_run,
	.thread_fn = cpu_stopper_thread,
	.create = cpu_stop_create,
	.setup = nullptr,
	.cleanup = nullptr,
	.park = cpu_stop_park,
	.unpark = nullptr,
	.selfparking = true,
	.thread_comm = "migration/%u",
};

static int __init cpu_stop_init(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		cpu_stopper *stopper = &per_cpu(cpu_stoppers, cpu);
		spin_lock_init(&stopper->lock);
		INIT_LIST_HEAD(&stopper->works);
	}
	BUG_ON(smpboot_register_percpu_thread(&cpu_stop_threads));
	stop_machine_unpark(smp_processor_id());
	stop_machine_initialized = true;
	return 0;
}
early_initcall(cpu_stop_init);
