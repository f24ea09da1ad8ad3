// The test build's check that code which may sleep runs where sleeping is
// allowed (omvek/might_sleep.h).
#include <omvek/might_sleep.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/irqflags.h>
#include <omvek/panic.h>
#include <omvek/preempt.h>
#include <omvek/printk.h>
#include <omvek/sched.h>

#ifdef OMVEK_TEST_HOOKS
DEFINE_PER_CPU(int, spinlocks_held);
unsigned int might_sleep_reports;

void __might_sleep(const char *file, int line, unsigned long ip)
{
	// Start-up runs with interrupts off until the scheduler can switch;
	// after a crash nothing is checked any more.
	if (system_state == SYSTEM_BOOTING || system_state > SYSTEM_RUNNING || oops_in_progress)
		return;
	int held = this_cpu_read(spinlocks_held);
	bool irqs_off = irqs_disabled();
	unsigned int pc = preempt_count_raw();
	if (likely(held <= 0 && !irqs_off && !(pc & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_MASK))))
		return;
	might_sleep_reports++;
	// One report per call site: a loop would bury everything else.
	static unsigned long reported[64];
	static unsigned int nreported;
	for (unsigned int i = 0; i < nreported; i++)
		if (reported[i] == ip)
			return;
	if (nreported < ARRAY_SIZE(reported))
		reported[nreported++] = ip;
	pr_err("BUG: sleeping function called from invalid context at %s:%d\n", file, line);
	pr_err("in_atomic(): %d, irqs_disabled(): %d, spinlocks held: %d, pid: %d, name: %s\n",
	       (pc & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_MASK)) != 0, irqs_off, held, current->pid,
	       current->comm);
	pr_err("caller is %pS\n", (void *)ip);
	dump_stack();
}
#endif
