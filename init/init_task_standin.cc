// stand-in(init): the boot task record with its identity, credentials and
// signal state; only what the scheduler and the switch need is filled in.
#include <omvek/sched/task.h>
#include <asm/stacktrace.h>

task_struct init_task = {
	.thread_info = {0, 0},
	.run_state = TASK_RUNNING,
	.flags = PF_KTHREAD,
	.eff_prio = DEFAULT_PRIO,
	.nice_prio = DEFAULT_PRIO,
	.base_prio = DEFAULT_PRIO,
	.class_ptr = nullptr,
	.policy = SCHED_NORMAL,
	.allowed_count = 1,
	.effective_cpus = &init_task.allowed_cpus,
	.allowed_cpus = 1,
	.stack = init_stack,
	.comm = "swapper",
};
