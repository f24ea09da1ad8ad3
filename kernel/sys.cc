// Identity system calls of the calling task, and the least process exit.
#include <omvek/irqflags.h>
#include <omvek/mm_types.h>
#include <omvek/pid.h>
#include <omvek/rcupdate.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/syscalls.h>
#include <asm/ptrace.h>
#include <asm/tlbflush.h>

long __ia32_sys_getpid(entry_register_frame *regs)
{
	(void)regs;
	return __task_pid_nr_ns(current, PIDTYPE_TGID, nullptr);
}

long __ia32_sys_gettid(entry_register_frame *regs)
{
	(void)regs;
	return __task_pid_nr_ns(current, PIDTYPE_PID, nullptr);
}

// The parent's process number as the caller's namespace sees it; the
// parent may change under us, so it is read under RCU.
long __ia32_sys_getppid(entry_register_frame *regs)
{
	(void)regs;
	rcu_read_lock();
	task_struct *parent = rcu_dereference(current->real_parent);
	pid_t nr = parent ? __task_pid_nr_ns(parent, PIDTYPE_TGID, nullptr) : 0;
	rcu_read_unlock();
	return nr;
}

// stand-in(kernel): process exit and exit_group with their address-space
// teardown and thread-group kill; the caller leaves its user page tables
// for the kernel's (their owner frees them) and ends as a task with the
// status word (code & 0xff) << 8.
static __noreturn void least_user_exit(int code)
{
	local_irq_disable();
	switch_mm_irqs_off(nullptr, &init_mm, current);
	local_irq_enable();
	do_exit((long)(code & 0xff) << 8);
}

long __ia32_sys_exit(entry_register_frame *regs)
{
	least_user_exit((int)regs->bx);
}

long __ia32_sys_exit_group(entry_register_frame *regs)
{
	least_user_exit((int)regs->bx);
}
