// Cross-processor function calls.
#include <omvek/smp.h>
#include <omvek/percpu.h>
#include <omvek/irqflags.h>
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
