// Stack dumps: the identification line of the current context and its
// call stack, kept in one piece against other processors' reports.
//
// stand-in(kernel): crash kernels, and the workqueue-worker and stop-machine
// descriptions of the current task.
#include <omvek/init.h>
#include <omvek/irqflags.h>
#include <omvek/panic.h>
#include <omvek/printk.h>
#include <omvek/percpu.h>
#include <omvek/sched.h>
#include <omvek/string.h>
#include <asm/stacktrace.h>

// The hardware description shown after the identification line, filled at
// start-up from the firmware tables.
char dump_stack_arch_desc_str[128];

void dump_stack_print_info(const char *log_lvl)
{
	printk("%sCPU: %d PID: %d Comm: %.20s %s%s %s %.*s%s\n", log_lvl, raw_smp_processor_id(),
	       current->pid, current->comm, "",
	       print_tainted(), omvek_release, (int)strcspn(omvek_build_version, " "),
	       omvek_build_version, "");
	if (dump_stack_arch_desc_str[0] != '\0')
		printk("%sHardware name: %s\n", log_lvl, dump_stack_arch_desc_str);
}

void show_regs_print_info(const char *log_lvl)
{
	dump_stack_print_info(log_lvl);
}

void dump_stack_lvl(const char *log_lvl)
{
	unsigned long flags;

	// The same processor may nest (a dump inside a dump).
	printk_cpu_sync_get_irqsave(flags);
	dump_stack_print_info(log_lvl);
	show_stack(nullptr, nullptr, log_lvl);
	printk_cpu_sync_put_irqrestore(flags);
}

void dump_stack(void)
{
	dump_stack_lvl(KERN_DEFAULT);
}
