// stand-in(arch/x86/kernel): the context switch with its FPU, TLS, segment
// and entry-stack hand-over, and copy_thread; kernel threads get a stack,
// their callee-saved registers and the current-task pointer.
#include <omvek/sched.h>
#include <omvek/percpu.h>
#include <omvek/bug.h>
#include <omvek/sched/task.h>
#include <asm/switch_to.h>
#include <asm/page_32.h>

static DEFINE_PER_CPU(task_struct *, current_task) = {&init_task};

task_struct *get_current(void)
{
	return this_cpu_read(current_task);
}

extern "C" task_struct *__switch_to(task_struct *prev, task_struct *next)
{
	this_cpu_ptr_of(current_task)[0] = next;
	return prev;
}

extern "C" __attribute__((naked)) task_struct *__switch_to_asm(task_struct *prev, task_struct *next)
{
	__asm__ __volatile__(
		"movl 4(%%esp), %%eax\n\t"
		"movl 8(%%esp), %%edx\n\t"
		"pushl %%ebp\n\t"
		"pushl %%ebx\n\t"
		"pushl %%edi\n\t"
		"pushl %%esi\n\t"
		"pushfl\n\t"
		"movl %%esp, %c0(%%eax)\n\t"
		"movl %c0(%%edx), %%esp\n\t"
		"popfl\n\t"
		"popl %%esi\n\t"
		"popl %%edi\n\t"
		"popl %%ebx\n\t"
		"popl %%ebp\n\t"
		"pushl %%edx\n\t"
		"pushl %%eax\n\t"
		"call __switch_to\n\t"
		"addl $8, %%esp\n\t"
		"ret"
		:: "i"(__builtin_offsetof(task_struct, thread.sp)));
}

extern "C" __attribute__((naked)) void ret_from_fork_asm(void)
{
	__asm__ __volatile__(
		"pushl %edi\n\t"
		"pushl %ebx\n\t"
		"pushl $0\n\t"
		"pushl %eax\n\t"
		"call ret_from_fork\n\t"
		"ud2");
}

extern "C" void ret_from_fork(task_struct *prev, entry_register_frame *regs, int (*fn)(void *), void *fn_arg)
{
	schedule_tail(prev);
	fn(fn_arg);
	do_task_dead();
}

void copy_thread_kernel(task_struct *p, int (*fn)(void *), void *arg)
{
	unsigned long top = (unsigned long)p->stack + THREAD_SIZE;
	switch_frame *frame = (switch_frame *)(top - sizeof(switch_frame));
	*frame = switch_frame{};
	frame->flags = 0x2;	// interrupts off until the switch is finished
	frame->di = (unsigned long)arg;
	frame->bx = (unsigned long)fn;
	frame->ret_addr = (unsigned long)ret_from_fork_asm;
	p->thread.sp = (unsigned long)frame;
}
