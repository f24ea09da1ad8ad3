// Cross-processor function calls.
#include <omvek/smp.h>
#include <omvek/percpu.h>
#include <omvek/irqflags.h>
#include <omvek/errno.h>
#include <omvek/bug.h>

void on_each_cpu(smp_call_func_t func, void *info, int wait)
{
	// stand-in(kernel): the per-processor call queues and the IPI that
	// drains them; until a second processor can be online there is nobody
	// else to ask, and the local call alone satisfies "wait".
	WARN_ON_ONCE(num_online_cpus() > 1);
	(void)wait;
	unsigned long flags;
	local_irq_save(flags);
	func(info);
	local_irq_restore(flags);
}

static void run_here(smp_call_func_t func, void *info)
{
	unsigned long flags;
	local_irq_save(flags);
	func(info);
	local_irq_restore(flags);
}

// stand-in(kernel): the call queue and the call-function-single IPI; only
// the calling processor can be reached, which is all that is online until
// the other processors are brought up.
int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
	(void)wait;
	if (cpu < 0 || !cpu_online((unsigned int)cpu))
		return -ENXIO;
	if ((unsigned int)cpu != smp_processor_id()) {
		WARN_ONCE(1, "smp: no call queue for CPU%d yet\n", cpu);
		return -ENXIO;
	}
	run_here(func, info);
	return 0;
}

// stand-in(kernel): as above; the call runs before this returns.
int smp_call_function_single_async(int cpu, call_single_data *csd)
{
	return smp_call_function_single(cpu, csd->func, csd->info, 0);
}

// stand-in(kernel): as above; processors other than the caller's are
// skipped, with a warning should one be online.
void smp_call_function_many(const cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
	(void)func;
	(void)info;
	(void)wait;
	unsigned int cpu;
	for_each_cpu(cpu, mask) {
		if (cpu != smp_processor_id() && cpu_online(cpu))
			WARN_ONCE(1, "smp: no call queue for CPU%u yet\n", cpu);
	}
}
