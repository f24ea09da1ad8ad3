// The initial task.
//
// stand-in(init): its identity, scheduler state and credentials; the record
// holds only what the context switch needs of the boot task.
#include <omvek/sched/task.h>
#include <asm/page_32.h>
#include <asm/stacktrace.h>

task_struct init_task = {
	.flags = PF_KTHREAD,
	.stack = init_stack,
	.comm = "swapper",
	.thread = INIT_THREAD,
};
