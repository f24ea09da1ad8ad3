// Per-CPU hot-plug threads and the idle tasks used to bring CPUs up. A
// thread is created parked while its CPU is prepared, unparked when the CPU
// is online and parked before it goes down; one common body calls the
// client's callbacks according to the thread's status.
#include <omvek/smpboot.h>
#include <omvek/kthread.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/mutex.h>
#include <omvek/slab.h>
#include <omvek/cpu.h>
#include <omvek/percpu.h>
#include <omvek/topology.h>
#include <omvek/preempt.h>
#include <omvek/printk.h>
#include <omvek/bug.h>
#include <omvek/err.h>
#include <omvek/errno.h>

namespace {

enum {
	HP_THREAD_NONE = 0,
	HP_THREAD_ACTIVE,
	HP_THREAD_PARKED,
};

struct smpboot_thread_data {
	unsigned int cpu;
	unsigned int status;
	smp_hotplug_thread *ht;
};

LIST_HEAD(hotplug_threads);
DEFINE_MUTEX(smpboot_threads_lock);
task_struct *idle_threads[NR_CPUS];

} // namespace

task_struct *idle_thread_get(unsigned int cpu)
{
	task_struct *tsk = idle_threads[cpu];
	if (!tsk)
		return (task_struct *)ERR_PTR(-ENOMEM);
	return tsk;
}

void idle_thread_set_boot_cpu(void)
{
	idle_threads[smp_processor_id()] = current;
}

void idle_threads_init(void)
{
	unsigned int boot_cpu = smp_processor_id();
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		if (cpu == boot_cpu || idle_threads[cpu])
			continue;
		task_struct *tsk = fork_idle((int)cpu);
		if (IS_ERR(tsk))
			pr_err("SMP: fork_idle() failed for CPU %u\n", cpu);
		else
			idle_threads[cpu] = tsk;
	}
}

// The body of every per-CPU hot-plug thread.
static int smpboot_thread_fn(void *data)
{
	auto *td = (smpboot_thread_data *)data;
	smp_hotplug_thread *ht = td->ht;
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		preempt_disable();
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->cleanup && td->status != HP_THREAD_NONE)
				ht->cleanup(td->cpu, cpu_online(td->cpu));
			kfree(td);
			return 0;
		}
		if (kthread_should_park()) {
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->park && td->status == HP_THREAD_ACTIVE) {
				BUG_ON(td->cpu != smp_processor_id());
				ht->park(td->cpu);
				td->status = HP_THREAD_PARKED;
			}
			kthread_parkme();
			continue;
		}
		BUG_ON(td->cpu != smp_processor_id());
		switch (td->status) {
		case HP_THREAD_NONE:
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->setup)
				ht->setup(td->cpu);
			td->status = HP_THREAD_ACTIVE;
			continue;
		case HP_THREAD_PARKED:
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->unpark)
				ht->unpark(td->cpu);
			td->status = HP_THREAD_ACTIVE;
			continue;
		}
		if (!ht->thread_should_run(td->cpu)) {
			preempt_enable_no_resched();
			schedule();
		} else {
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			ht->thread_fn(td->cpu);
		}
	}
}

static int __smpboot_create_thread(smp_hotplug_thread *ht, unsigned int cpu)
{
	if (ht->store[cpu])
		return 0;
	auto *td = (smpboot_thread_data *)kzalloc(sizeof(smpboot_thread_data), GFP_KERNEL);
	if (!td)
		return -ENOMEM;
	td->cpu = cpu;
	td->ht = ht;
	task_struct *tsk = kthread_create_on_cpu(smpboot_thread_fn, td, cpu, ht->thread_comm);
	if (IS_ERR(tsk)) {
		kfree(td);
		return (int)PTR_ERR(tsk);
	}
	kthread_set_per_cpu(tsk, (int)cpu);
	// Parked, so that it starts running only once its CPU is up.
	WARN_ON(kthread_park(tsk));
	get_task_struct(tsk);
	ht->store[cpu] = tsk;
	if (ht->create) {
		if (!wait_task_inactive(tsk, TASK_PARKED))
			WARN_ON(1);
		else
			ht->create(cpu);
	}
	return 0;
}

int smpboot_create_threads(unsigned int cpu)
{
	mutex_guard g(&smpboot_threads_lock);
	smp_hotplug_thread *cur;
	list_for_each_entry(cur, &hotplug_threads, list) {
		int ret = __smpboot_create_thread(cur, cpu);
		if (ret)
			return ret;
	}
	return 0;
}

static void smpboot_unpark_thread(smp_hotplug_thread *ht, unsigned int cpu)
{
	if (!ht->selfparking)
		kthread_unpark(ht->store[cpu]);
}

int smpboot_unpark_threads(unsigned int cpu)
{
	mutex_guard g(&smpboot_threads_lock);
	smp_hotplug_thread *cur;
	list_for_each_entry(cur, &hotplug_threads, list)
		smpboot_unpark_thread(cur, cpu);
	return 0;
}

static void smpboot_park_thread(smp_hotplug_thread *ht, unsigned int cpu)
{
	task_struct *tsk = ht->store[cpu];
	if (tsk && !ht->selfparking)
		WARN_ON(kthread_park(tsk));
}

int smpboot_park_threads(unsigned int cpu)
{
	mutex_guard g(&smpboot_threads_lock);
	smp_hotplug_thread *cur;
	list_for_each_entry_reverse(cur, &hotplug_threads, list)
		smpboot_park_thread(cur, cpu);
	return 0;
}

static void smpboot_destroy_threads(smp_hotplug_thread *ht)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		task_struct *tsk = ht->store[cpu];
		if (tsk) {
			kthread_stop_put(tsk);
			ht->store[cpu] = nullptr;
		}
	}
}

int smpboot_register_percpu_thread(smp_hotplug_thread *plug_thread)
{
	int ret = 0;
	cpus_read_lock();
	{
		mutex_guard g(&smpboot_threads_lock);
		unsigned int cpu;
		for_each_online_cpu(cpu) {
			ret = __smpboot_create_thread(plug_thread, cpu);
			if (ret) {
				smpboot_destroy_threads(plug_thread);
				break;
			}
			smpboot_unpark_thread(plug_thread, cpu);
		}
		if (!ret)
			list_add(&plug_thread->list, &hotplug_threads);
	}
	cpus_read_unlock();
	return ret;
}

void smpboot_unregister_percpu_thread(smp_hotplug_thread *plug_thread)
{
	cpus_read_lock();
	{
		mutex_guard g(&smpboot_threads_lock);
		list_del(&plug_thread->list);
		smpboot_destroy_threads(plug_thread);
	}
	cpus_read_unlock();
}
