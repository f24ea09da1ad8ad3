// The 32-bit parts of processes: the second half of the context switch, the
// start of a freshly executed program and the register dump of oops reports.
#include <omvek/bug.h>
#include <omvek/hw_breakpoint.h>
#include <omvek/kernel.h>
#include <omvek/panic.h>
#include <omvek/printk.h>
#include <omvek/sched/task.h>
#include <asm/current.h>
#include <asm/fpu.h>
#include <asm/kdebug.h>
#include <asm/msr.h>
#include <asm/page_32.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/stacktrace.h>
#include <asm/switch_to.h>
#include <asm/thread_info.h>
#include <asm/tls.h>

// Runs on next's stack with interrupts off, entered by a jump from
// __switch_to_asm; its return goes to next's saved return address.
task_struct *__switch_to(task_struct *prev_p, task_struct *next_p)
{
	thread_struct *prev = &prev_p->thread;
	thread_struct *next = &next_p->thread;
	unsigned int cpu = smp_processor_id();

	// Kernel threads and user workers have no user FPU state to save.
	if (!test_tsk_thread_flag(prev_p, tf_need_fpu_load) && !(prev_p->flags & (PF_KTHREAD | PF_USER_WORKER)))
		switch_fpu_prepare(prev_p, cpu);

	// GS is left alone by the kernel, so the user's selector is live.
	prev->gs = read_gs_index();
	load_TLS(next, cpu);
	hw_breakpoint_switch(prev_p, next_p);

	// stand-in(arch/x86/kernel/cpu): conditional STIBP switching; until the
	// speculation controls exist tf_spec_ib asks for no work.
	constexpr unsigned long work_next = _TF_WORK_CTXSW & ~_TF(tf_spec_ib);
	constexpr unsigned long work_prev = _TF_WORK_CTXSW_PREV & ~_TF(tf_spec_ib);
	if (unlikely((read_task_thread_flags(next_p) & work_next) ||
		     (read_task_thread_flags(prev_p) & work_prev)))
		__switch_to_xtra(prev_p, next_p);

	// The entry code takes the stack top from the ring-1 slot; the ring-1
	// segment slot caches the SYSENTER code selector.
	x86_hw_tss *tss = &this_cpu_ptr_of(cpu_tss_rw)->x86_tss;
	tss->sp1 = next->sp0;
	if (unlikely(tss->ss1 != next->sysenter_cs)) {
		tss->ss1 = next->sysenter_cs;
		wrmsr(MSR_IA32_SYSENTER_CS, next->sysenter_cs, 0);
	}
	this_cpu_ptr_of(pcpu_hot)->top_of_stack = (unsigned long)next_p->stack + THREAD_SIZE;

	// Most tasks never touch GS; reloading it is slow.
	if (prev->gs | next->gs)
		load_gs_index(next->gs);

	this_cpu_ptr_of(pcpu_hot)->current_task = next_p;
	// The incoming task's FPU registers are loaded on its way to user mode.
	set_tsk_thread_flag(next_p, tf_need_fpu_load);
	return prev_p;
}

void start_thread(entry_register_frame *regs, unsigned long new_ip, unsigned long new_sp)
{
	load_gs_index(0);
	regs->fs = 0;
	regs->ds = __USER_DS;
	regs->es = __USER_DS;
	regs->ss = __USER_DS;
	regs->cs = __USER_CS;
	regs->ip = new_ip;
	regs->sp = new_sp;
	regs->flags = X86_EFLAGS_IF;
}

void release_thread(task_struct *dead_task)
{
	// A dead task must have given up its address space.
	BUG_ON(dead_task->mm);
}

#define DR6_IDLE 0xffff0ff0ul
#define DR7_IDLE 0x00000400ul

#define READ_REG(insn) ({ \
	unsigned long __v; \
	__asm__ __volatile__(insn : "=r"(__v)); \
	__v; \
})

// The instruction pointer line, then the general, segment and, for a full
// dump, the control and debug registers.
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
