// The 32-bit parts of processes: the register dump of oops reports.
//
// stand-in(kernel/sched): the context switch, thread start and the rest of the
// process support; they arrive with the scheduler and user tasks.
#include <omvek/kernel.h>
#include <omvek/panic.h>
#include <omvek/printk.h>
#include <asm/kdebug.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/stacktrace.h>
#include <omvek/sched/task.h>
#include <omvek/string.h>

#define DR6_IDLE 0xffff0ff0ul
#define DR7_IDLE 0x00000400ul

#define READ_REG(insn) ({ \
	unsigned long __v; \
	__asm__ __volatile__(insn : "=r"(__v)); \
	__v; \
})

void __show_regs(entry_register_frame *regs, enum show_regs_mode mode, const char *log_lvl)
{
	unsigned short gs;

	show_ip(regs, log_lvl);

	__asm__ __volatile__("movw %%gs, %0" : "=rm"(gs));
	printk("%sEAX: %08lx EBX: %08lx ECX: %08lx EDX: %08lx\n", log_lvl, regs->ax, regs->bx, regs->cx,
	       regs->dx);
	printk("%sESI: %08lx EDI: %08lx EBP: %08lx ESP: %08lx\n", log_lvl, regs->si, regs->di, regs->bp,
	       regs->sp);
	printk("%sDS: %04x ES: %04x FS: %04x GS: %04x SS: %04x EFLAGS: %08lx\n", log_lvl,
	       (u16)regs->ds, (u16)regs->es, (u16)regs->fs, gs, (u16)regs->ss, regs->flags);

	if (mode != SHOW_REGS_ALL)
		return;

	printk("%sCR0: %08lx CR2: %08lx CR3: %08lx CR4: %08lx\n", log_lvl, native_read_cr0(),
	       native_read_cr2(), native_read_cr3(), native_read_cr4());

	unsigned long d0 = READ_REG("movl %%db0, %0"), d1 = READ_REG("movl %%db1, %0");
	unsigned long d2 = READ_REG("movl %%db2, %0"), d3 = READ_REG("movl %%db3, %0");
	unsigned long d6 = READ_REG("movl %%db6, %0"), d7 = READ_REG("movl %%db7, %0");

	// Debug registers in their idle state say nothing.
	if (!d0 && !d1 && !d2 && !d3 && d6 == DR6_IDLE && d7 == DR7_IDLE)
		return;
	printk("%sDR0: %08lx DR1: %08lx DR2: %08lx DR3: %08lx\n", log_lvl, d0, d1, d2, d3);
	printk("%sDR6: %08lx DR7: %08lx\n", log_lvl, d6, d7);
}

// stand-in(kernel): tasks; make_task_dead would kill the current one on a fresh
// stack. The only context is the boot task, the idle task of this processor,
// which cannot be killed.
__noreturn void rewind_stack_and_make_dead(int signr)
{
	panic("Attempted to kill the idle task!");
}

// stand-in(arch/x86/kernel): the per-processor current task, switched by the
// context switch; until tasks switch the boot task is the only one running.
task_struct *get_current(void)
{
	return &init_task;
}

// stand-in(arch/x86/kernel): the FPU area and the rest of the architecture's
// part of the copy.
int arch_dup_task_struct(task_struct *dst, task_struct *src)
{
	memcpy(dst, src, sizeof(*dst));
	return 0;
}

// stand-in(arch/x86/kernel): the child's switch frame, return to user mode
// and TLS. Until the context switch exists the frame is the routine and its
// argument at the top of the new stack, where the idle loop finds them.
int copy_thread(task_struct *p, const clone_request *args)
{
	unsigned long *frame = (unsigned long *)((char *)p->stack + TASK_STACK_SIZE) - 2;
	frame[0] = (unsigned long)args->fn;
	frame[1] = (unsigned long)args->fn_arg;
	p->thread.sp = (unsigned long)frame;
	return 0;
}

// stand-in(arch/x86/kernel): the I/O-permission bitmap and the FPU state.
void exit_thread(task_struct *tsk)
{
}
