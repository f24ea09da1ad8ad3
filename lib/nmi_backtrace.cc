// NMI backtraces: ask a set of processors to print their stacks from a
// non-maskable interrupt, which reaches them even with interrupts off, and
// wait for them to answer.
//
// stand-in(kernel/sched): the idle code's section (no processor idles yet, so
// none is ever skipped as idling).
#include <omvek/atomic.h>
#include <omvek/bitops.h>
#include <omvek/delay.h>
#include <omvek/irqflags.h>
#include <omvek/kernel.h>
#include <omvek/moduleparam.h>
#include <omvek/nmi.h>
#include <omvek/percpu.h>
#include <omvek/printk.h>
#include <asm/ptrace.h>
#include <asm/stacktrace.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "nmi_backtrace."

// The processors that still have to print, and whether a backtrace runs.
static unsigned long backtrace_mask;
static unsigned long backtrace_flag;

// Idle processors print too.
static bool backtrace_idle;
module_param(backtrace_idle, bool, 0644);

// Whether ip lies in the idle code.
static bool cpu_in_idle(unsigned long ip)
{
	return false;
}

void nmi_trigger_cpumask_backtrace(const unsigned long *mask, int exclude_cpu,
					      void (*raise)(unsigned long *mask))
{
	int this_cpu = smp_processor_id();

	// Another backtrace is running: its output is what the caller wants.
	if (test_and_set_bit(0, &backtrace_flag))
		return;

	WRITE_ONCE(backtrace_mask, *mask & ((1ul << NR_CPUS) - 1));
	if (exclude_cpu != -1)
		clear_bit(exclude_cpu, &backtrace_mask);

	// The requesting processor prints directly; that clears its bit.
	if (test_bit(this_cpu, &backtrace_mask))
		nmi_cpu_backtrace(nullptr);

	if (READ_ONCE(backtrace_mask)) {
		pr_info("Sending NMI from CPU %d to CPUs %*pbl:\n", this_cpu, NR_CPUS, &backtrace_mask);
		raise(&backtrace_mask);
	}

	// Up to 10 seconds for the others to answer.
	for (int i = 0; i < 10 * 1000; i++) {
		if (!READ_ONCE(backtrace_mask))
			break;
		mdelay(1);
	}

	// Lines other processors buffered in NMI context reach the consoles.
	printk_trigger_flush();

	__atomic_store_n(&backtrace_flag, 0, __ATOMIC_RELEASE);
}

bool nmi_cpu_backtrace(entry_register_frame *regs)
{
	int cpu = smp_processor_id();
	unsigned long flags;

	if (!test_bit(cpu, &backtrace_mask))
		return false;

	// The printk processor lock keeps dumps of several processors apart.
	printk_cpu_sync_get_irqsave(flags);
	if (!backtrace_idle && regs && cpu_in_idle(regs->ip)) {
		pr_warn("NMI backtrace for cpu %d skipped: idling at %pS\n", cpu, (void *)regs->ip);
	} else {
		pr_warn("NMI backtrace for cpu %d\n", cpu);
		if (regs)
			show_regs(regs);
		else
			dump_stack();
	}
	printk_cpu_sync_put_irqrestore(flags);

	clear_bit(cpu, &backtrace_mask);
	return true;
}
