// Cross-processor function calls: per-processor lock-free call queues
// drained by the call-function interrupt.
#include <omvek/smp.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/interrupt.h>
#include <omvek/irqflags.h>
#include <omvek/irq_work.h>
#include <omvek/panic.h>
#include <omvek/percpu.h>
#include <omvek/preempt.h>
#include <omvek/printk.h>
#include <omvek/slab.h>
#include <omvek/cpuhotplug.h>
#include <omvek/topology.h>
#include "sched/sched.h"

static DEFINE_PER_CPU(llist_anchor, call_single_queue);
// The record smp_call_function_single uses when the caller does not wait.
static DEFINE_PER_CPU(call_single_data, csd_data);

// State of this processor's many-processor calls.
struct call_function_data {
	call_single_data *csd; // one record per target processor
	cpumask targets;
	cpumask needs_ipi;
};
static DEFINE_PER_CPU(call_function_data, cfd_data);

#define SCF_WAIT 0x1u
#define SCF_RUN_LOCAL 0x2u

static unsigned int csd_type(const call_single_data *csd) { return csd->flags & CSD_FLAG_TYPE_MASK; }

static void csd_lock_wait(call_single_data *csd)
{
	while (__atomic_load_n(&csd->flags, __ATOMIC_ACQUIRE) & CSD_FLAG_LOCK)
		cpu_relax();
}

static void csd_lock(call_single_data *csd)
{
	csd_lock_wait(csd);
	csd->flags |= CSD_FLAG_LOCK;
	// The function and info the caller writes next must not be seen
	// before the lock.
	smp_mb();
}

static void csd_unlock(call_single_data *csd)
{
	WARN_ON(!(csd->flags & CSD_FLAG_LOCK));
	__atomic_store_n(&csd->flags, 0u, __ATOMIC_RELEASE);
}

int smpcfd_prepare_cpu(unsigned int cpu)
{
	call_function_data *cfd = &per_cpu(cfd_data, cpu);
	cpumask_clear(&cfd->targets);
	cpumask_clear(&cfd->needs_ipi);
	if (!cfd->csd) {
		cfd->csd = (call_single_data *)kzalloc(sizeof(call_single_data) * NR_CPUS, GFP_KERNEL);
		if (!cfd->csd)
			return -ENOMEM;
	}
	return 0;
}

int smpcfd_dead_cpu(unsigned int cpu)
{
	call_function_data *cfd = &per_cpu(cfd_data, cpu);
	kfree(cfd->csd);
	cfd->csd = nullptr;
	return 0;
}

static void __flush_smp_call_function_queue(bool warn_cpu_offline);

int smpcfd_dying_cpu(unsigned int cpu)
{
	__flush_smp_call_function_queue(false);
	irq_work_run();
	return 0;
}

void __init call_function_init(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		init_llist_head(&per_cpu(call_single_queue, cpu));
	if (smpcfd_prepare_cpu(smp_processor_id()))
		panic("smp: no call-many records for the boot processor\n");
	int ret = __cpuhp_setup_state(CPUHP_SMPCFD_PREPARE, "smpcfd:prepare", false, smpcfd_prepare_cpu,
				      smpcfd_dead_cpu, false);
	WARN_ON(ret < 0);
	ret = __cpuhp_setup_state(CPUHP_AP_SMPCFD_DYING, "smpcfd:dying", false, nullptr, smpcfd_dying_cpu, false);
	WARN_ON(ret < 0);
}

void __smp_call_single_queue(int cpu, llist_link *node)
{
	// Only the push that finds the queue empty interrupts the target; a
	// target polling in idle notices the queue by itself.
	if (llist_add(node, &per_cpu(call_single_queue, cpu))) {
		if (call_function_single_prep_ipi(cpu))
			arch_send_call_function_single_ipi(cpu);
	}
}

static int generic_exec_single(int cpu, call_single_data *csd)
{
	if (cpu == (int)smp_processor_id()) {
		smp_call_func_t func = csd->func;
		void *info = csd->info;
		unsigned long flags;
		csd_unlock(csd);
		local_irq_save(flags);
		func(info);
		local_irq_restore(flags);
		return 0;
	}
	if ((unsigned int)cpu >= nr_cpu_ids || !cpu_online((unsigned int)cpu)) {
		csd_unlock(csd);
		return -ENXIO;
	}
	__smp_call_single_queue(cpu, &csd->node);
	return 0;
}

static void smp_call_checks(void)
{
	const unsigned int this_cpu = smp_processor_id();
	// Waiting with interrupts off could deadlock against a processor
	// waiting for this one.
	WARN_ON_ONCE(cpu_online(this_cpu) && irqs_disabled() && !oops_in_progress);
	WARN_ON_ONCE(!in_task());
}

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
	if (cpu < 0)
		return -ENXIO;
	call_single_data csd_stack = {};
	csd_stack.flags = CSD_FLAG_LOCK | CSD_TYPE_SYNC;
	call_single_data *csd = &csd_stack;

	preempt_disable();
	smp_call_checks();
	if (!wait) {
		csd = this_cpu_ptr_of(csd_data);
		csd_lock(csd);
	}
	csd->func = func;
	csd->info = info;
	int err = generic_exec_single(cpu, csd);
	if (wait)
		csd_lock_wait(csd);
	preempt_enable();
	return err;
}

int smp_call_function_single_async(int cpu, call_single_data *csd)
{
	if (cpu < 0)
		return -ENXIO;
	preempt_disable();
	int err;
	if (__atomic_load_n(&csd->flags, __ATOMIC_ACQUIRE) & CSD_FLAG_LOCK) {
		err = -EBUSY;
	} else {
		csd->flags = CSD_FLAG_LOCK;
		smp_wmb();
		err = generic_exec_single(cpu, csd);
	}
	preempt_enable();
	return err;
}

int smp_call_function_any(const cpumask *mask, smp_call_func_t func, void *info, int wait)
{
	preempt_disable();
	unsigned int cpu = smp_processor_id();
	if (!cpumask_test_cpu(cpu, mask)) {
		// One node: the first online processor of mask, if any.
		cpu = NR_CPUS;
		unsigned int c;
		for_each_cpu(c, mask) {
			if (cpu_online(c)) {
				cpu = c;
				break;
			}
		}
	}
	int ret = cpu < NR_CPUS ? smp_call_function_single((int)cpu, func, info, wait) : -ENXIO;
	preempt_enable();
	return ret;
}

static void smp_call_function_many_cond(const cpumask *mask, smp_call_func_t func, void *info,
					unsigned int scf_flags, smp_cond_func_t cond_func)
{
	const int this_cpu = (int)smp_processor_id();
	const bool wait = scf_flags & SCF_WAIT;
	bool run_local = false, run_remote = false;

	WARN_ON_ONCE(!in_task() && !oops_in_progress);
	if ((scf_flags & SCF_RUN_LOCAL) && cpumask_test_cpu((unsigned int)this_cpu, mask))
		run_local = true;

	unsigned int cpu;
	for_each_cpu(cpu, mask) {
		if ((int)cpu != this_cpu && cpu_online(cpu)) {
			run_remote = true;
			break;
		}
	}

	call_function_data *cfd = this_cpu_ptr_of(cfd_data);
	if (run_remote) {
		cfd->targets = cpumask_of_bits(mask->bits[0] & cpu_online_bits);
		cpumask_clear_cpu((unsigned int)this_cpu, &cfd->targets);
		cpumask_clear(&cfd->needs_ipi);
		unsigned int nr_cpus = 0;
		int last_cpu = -1;
		for_each_cpu(cpu, &cfd->targets) {
			call_single_data *csd = &cfd->csd[cpu];
			if (cond_func && !cond_func((int)cpu, info)) {
				cpumask_clear_cpu(cpu, &cfd->targets);
				continue;
			}
			csd_lock(csd);
			if (wait)
				csd->flags |= CSD_TYPE_SYNC;
			csd->func = func;
			csd->info = info;
			if (llist_add(&csd->node, &per_cpu(call_single_queue, cpu))) {
				cpumask_set_cpu(cpu, &cfd->needs_ipi);
				nr_cpus++;
				last_cpu = (int)cpu;
			}
		}
		if (nr_cpus == 1) {
			if (call_function_single_prep_ipi(last_cpu))
				arch_send_call_function_single_ipi(last_cpu);
		} else if (nr_cpus > 1) {
			arch_send_call_function_ipi_mask(&cfd->needs_ipi);
		}
	}

	if (run_local && (!cond_func || cond_func(this_cpu, info))) {
		unsigned long flags;
		local_irq_save(flags);
		func(info);
		local_irq_restore(flags);
	}

	if (run_remote && wait) {
		for_each_cpu(cpu, &cfd->targets)
			csd_lock_wait(&cfd->csd[cpu]);
	}
}

void smp_call_function_many(const cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
	smp_call_function_many_cond(mask, func, info, wait ? SCF_WAIT : 0, nullptr);
}

void smp_call_function(smp_call_func_t func, void *info, int wait)
{
	preempt_disable();
	cpumask online = cpumask_of_bits(cpu_online_bits);
	smp_call_function_many(&online, func, info, wait);
	preempt_enable();
}

void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait,
			   const cpumask *mask)
{
	unsigned int scf_flags = SCF_RUN_LOCAL;
	if (wait)
		scf_flags |= SCF_WAIT;
	preempt_disable();
	smp_call_function_many_cond(mask, func, info, scf_flags, cond_func);
	preempt_enable();
}

void on_each_cpu(smp_call_func_t func, void *info, int wait)
{
	cpumask online = cpumask_of_bits(cpu_online_bits);
	on_each_cpu_cond_mask(nullptr, func, info, wait, &online);
}

static void do_nothing(void *) {}

void kick_all_cpus_sync(void)
{
	smp_mb();
	smp_call_function(do_nothing, nullptr, 1);
}

void wake_up_all_idle_cpus(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		preempt_disable();
		if (cpu != smp_processor_id() && cpu_online(cpu))
			wake_up_if_idle((int)cpu);
		preempt_enable();
	}
}

// --- Running the queue -----------------------------------------------------------

static void __flush_smp_call_function_queue(bool warn_cpu_offline)
{
	llist_link *entry = llist_del_all(this_cpu_ptr_of(call_single_queue));
	if (!entry)
		return;
	entry = llist_reverse_order(entry);

	static bool warned;
	if (warn_cpu_offline && !cpu_online(smp_processor_id()) && !warned) {
		warned = true;
		WARN(1, "IPI on offline CPU %d\n", (int)smp_processor_id());
		for (llist_link *n = entry; n; n = n->older) {
			call_single_data *csd = container_of(n, call_single_data, node);
			switch (csd_type(csd)) {
			case CSD_TYPE_ASYNC:
			case CSD_TYPE_SYNC:
			case CSD_TYPE_IRQ_WORK:
				pr_warn("smp: IPI callback %pS sent to offline CPU\n", (void *)csd->func);
				break;
			case CSD_TYPE_TTWU:
				pr_warn("smp: IPI task-wakeup sent to offline CPU\n");
				break;
			default:
				pr_warn("smp: IPI callback, unknown type %d, sent to offline CPU\n",
					(int)(csd_type(csd) >> 4));
				break;
			}
		}
	}

	// Synchronous calls first: their senders spin.
	llist_link **prev = &entry;
	for (llist_link *n = entry; n;) {
		llist_link *next = n->older;
		call_single_data *csd = container_of(n, call_single_data, node);
		if (csd_type(csd) == CSD_TYPE_SYNC) {
			*prev = next;
			csd->func(csd->info);
			csd_unlock(csd);
		} else {
			prev = &n->older;
		}
		n = next;
	}

	// Then asynchronous calls and irq_work; wake-ups stay.
	prev = &entry;
	for (llist_link *n = entry; n;) {
		llist_link *next = n->older;
		call_single_data *csd = container_of(n, call_single_data, node);
		const unsigned int type = csd_type(csd);
		if (type == CSD_TYPE_ASYNC) {
			*prev = next;
			smp_call_func_t func = csd->func;
			void *info = csd->info;
			csd_unlock(csd);
			func(info);
		} else if (type == CSD_TYPE_IRQ_WORK) {
			*prev = next;
			irq_work_single(csd);
		} else {
			prev = &n->older;
		}
		n = next;
	}

	if (entry)
		sched_ttwu_pending(entry);
}

void generic_smp_call_function_single_interrupt(void)
{
	__flush_smp_call_function_queue(true);
}

void flush_smp_call_function_queue(void)
{
	if (llist_empty(this_cpu_ptr_of(call_single_queue)))
		return;
	unsigned long flags;
	local_irq_save(flags);
	const unsigned int was_pending = local_softirq_pending();
	__flush_smp_call_function_queue(true);
	if (local_softirq_pending() && !was_pending)
		do_softirq();
	local_irq_restore(flags);
}

void smp_send_reschedule(int cpu)
{
	arch_smp_send_reschedule(cpu);
}
