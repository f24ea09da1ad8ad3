// The architecture's share of a task's life: preparing a new thread, the
// extra work of a context switch between tasks with unusual state, the
// per-task time-stamp-counter and CPUID modes, and resets at exec and exit.
#include <omvek/hw_breakpoint.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/irqflags.h>
#include <omvek/string.h>
#include <omvek/uaccess.h>
#include <omvek/sched/task.h>
#include <asm/cpufeature.h>
#include <asm/current.h>
#include <asm/fpu.h>
#include <asm/fpu/api.h>
#include <asm/idtentry.h>
#include <asm/msr.h>
#include <asm/page_32.h>
#include <asm/processor.h>
#include <asm/stacktrace.h>
#include <asm/switch_to.h>
#include <asm/thread_info.h>
#include <asm/tls.h>
#include <asm/unwind.h>
#include <omvek/sched/debug.h>

// Ring 0 takes its stack from the entry code, and ports stay closed until a
// task installs a bitmap.
DEFINE_PER_CPU(tss_struct, cpu_tss_rw) __section(".data..page_aligned") __aligned(4096) = {
	{.x86_tss = {.ss0 = __KERNEL_DS, .io_bitmap_base = IO_BITMAP_OFFSET_INVALID}},
};

DEFINE_PER_CPU(pcpu_hot_words, pcpu_hot) = {
	{.current_task = &init_task, .top_of_stack = (unsigned long)init_stack + THREAD_SIZE},
};

task_struct *get_current(void)
{
	return this_cpu_read(pcpu_hot).current_task;
}

unsigned int arch_task_struct_size = sizeof(task_struct);

// The shadow of MISC_FEATURES_ENABLES, so that toggling CPUID faulting does
// not read the MSR.
static DEFINE_PER_CPU(u64, msr_misc_features_shadow);

entry_register_frame *task_pt_regs(const task_struct *task)
{
	unsigned long top = (unsigned long)task->stack + THREAD_SIZE - TOP_OF_KERNEL_STACK_PADDING;
	return (entry_register_frame *)top - 1;
}

int arch_dup_task_struct(task_struct *dst, task_struct *src)
{
	// The initial task's record is static and ends before the FPU area
	// that the run-time size includes.
	size_t n = src == &init_task ? sizeof(task_struct) : arch_task_struct_size;

	memcpy(dst, src, n);
	memset((char *)dst + n, 0, arch_task_struct_size - n);
	// The copy must not share src's image; fpu_clone points it at dst's.
	dst->thread.fpu.fpstate = nullptr;
	return 0;
}

int copy_thread(task_struct *p, const clone_request *args)
{
	entry_register_frame *childregs = task_pt_regs(p);
	switch_frame *frame = (switch_frame *)childregs - 1;
	bool kthread = p->flags & PF_KTHREAD;

	// Bit 31 clear marks, for the unwinder, that a register frame follows.
	frame->bp = (unsigned long)childregs & 0x7fffffffu;
	frame->ret_addr = (unsigned long)ret_from_fork_asm;
	frame->flags = X86_EFLAGS_FIXED; // interrupts off, status flags clear
	p->thread.sp = (unsigned long)frame;
	p->thread.sp0 = (unsigned long)(childregs + 1);

	p->thread.io_bitmap = nullptr;
	clear_tsk_thread_flag(p, tf_io_bitmap);
	p->thread.iopl_warn = 0;
	memset(p->thread.ptrace_bps, 0, sizeof(p->thread.ptrace_bps));
	p->thread.gs = read_gs_index();

	int err = fpu_clone(p, args->flags, args->fn != nullptr, 0);
	if (err)
		return err;
	p->thread.pkru = 0;

	if (unlikely(kthread)) {
		memset(childregs, 0, sizeof(*childregs));
		frame->bx = (unsigned long)args->fn;
		frame->di = (unsigned long)args->fn_arg;
		return 0;
	}

	frame->bx = 0;
	*childregs = *current_pt_regs();
	childregs->ax = 0;
	if (args->stack)
		childregs->sp = args->stack;

	if (unlikely(args->fn)) {
		// A user worker: it never returns to user mode on its own.
		childregs->sp = 0;
		childregs->ip = 0;
		frame->bx = (unsigned long)args->fn;
		frame->di = (unsigned long)args->fn_arg;
		return 0;
	}

	if (args->flags & CLONE_SETTLS) {
		err = do_set_thread_area(p, -1, (user_desc __user *)args->tls, 0);
		if (err)
			return err;
	}

	// stand-in(arch/x86/kernel): sharing the parent's I/O bitmap
	// (io_bitmap_share) when it has tf_io_bitmap.
	return 0;
}

void ret_from_fork(task_struct *prev, entry_register_frame *regs, int (*fn)(void *), void *fn_arg)
{
	schedule_tail(prev);

	if (unlikely(fn)) {
		fn(fn_arg);
		// A kernel thread that returns became a user task through exec:
		// its exec succeeded.
		regs->ax = 0;
	}
	syscall_exit_to_user_mode(regs);
}

void exit_thread(task_struct *tsk)
{
	// stand-in(arch/x86/kernel): releasing the task's I/O bitmap
	// (io_bitmap_exit) when it has tf_io_bitmap.
	fpu__drop(&tsk->thread.fpu);
	flush_ptrace_hw_breakpoint(tsk);
}

void flush_thread(void)
{
	task_struct *tsk = current;

	flush_ptrace_hw_breakpoint(tsk);
	memset(tsk->thread.tls_array, 0, sizeof(tsk->thread.tls_array));
	fpu_flush_thread();
}

void arch_setup_new_exec(void)
{
	if (test_thread_flag(tf_no_cpuid))
		enable_cpuid();
	// stand-in(arch/x86/kernel/cpu): ending a store-bypass request that lasts
	// only until exec, with the speculation controls.
}

// ---- Time-stamp counter and CPUID modes ------------------------------------

void disable_TSC(void)
{
	unsigned long flags;

	local_irq_save(flags);
	if (!test_and_set_tsk_thread_flag(current, tf_no_tsc))
		cr4_set_bits(X86_CR4_TSD);
	local_irq_restore(flags);
}

static void enable_TSC(void)
{
	unsigned long flags;

	local_irq_save(flags);
	if (test_and_clear_tsk_thread_flag(current, tf_no_tsc))
		cr4_clear_bits(X86_CR4_TSD);
	local_irq_restore(flags);
}

int get_tsc_mode(unsigned long adr)
{
	unsigned int val = test_thread_flag(tf_no_tsc) ? PR_TSC_SIGSEGV : PR_TSC_ENABLE;

	return copy_to_user((unsigned int __user *)adr, &val, sizeof(val)) ? -EFAULT : 0;
}

int set_tsc_mode(unsigned int val)
{
	if (val == PR_TSC_SIGSEGV)
		disable_TSC();
	else if (val == PR_TSC_ENABLE)
		enable_TSC();
	else
		return -EINVAL;
	return 0;
}

void set_cpuid_faulting(bool on)
{
	unsigned long flags;

	local_irq_save(flags);
	u64 msrval = this_cpu_read(msr_misc_features_shadow);
	msrval &= ~MSR_MISC_FEATURES_ENABLES_CPUID_FAULT;
	msrval |= on ? MSR_MISC_FEATURES_ENABLES_CPUID_FAULT : 0;
	*this_cpu_ptr_of(msr_misc_features_shadow) = msrval;
	wrmsrl(MSR_MISC_FEATURES_ENABLES, msrval);
	local_irq_restore(flags);
}

void enable_cpuid(void)
{
	if (test_and_clear_tsk_thread_flag(current, tf_no_cpuid))
		set_cpuid_faulting(false);
}

static void disable_cpuid(void)
{
	if (!test_and_set_tsk_thread_flag(current, tf_no_cpuid))
		set_cpuid_faulting(true);
}

static long set_cpuid_mode(unsigned long cpuid_enabled)
{
	if (!boot_cpu_has(cap_cpuid_fault))
		return -ENODEV;
	if (cpuid_enabled)
		enable_cpuid();
	else
		disable_cpuid();
	return 0;
}

long do_arch_prctl_common(int option, unsigned long arg2)
{
	switch (option) {
	case ARCH_GET_CPUID:
		return !test_thread_flag(tf_no_cpuid);
	case ARCH_SET_CPUID:
		return set_cpuid_mode(arg2);
	case ARCH_XCOMP_FIRST ... ARCH_XCOMP_LAST:
		return fpu_xstate_prctl(option, arg2);
	}
	return -EINVAL;
}

// ---- Extra work of a context switch ----------------------------------------

void __switch_to_xtra(task_struct *prev_p, task_struct *next_p)
{
	unsigned long tifp = read_task_thread_flags(prev_p);
	unsigned long tifn = read_task_thread_flags(next_p);

	// The next task's bitmap is installed on its way back to user mode.
	if (tifp & _TF(tf_io_bitmap))
		this_cpu_ptr_of(cpu_tss_rw)->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET_INVALID;

	if (tifp & _TF(tf_user_return_notify)) {
		clear_tsk_thread_flag(prev_p, tf_user_return_notify);
		set_tsk_thread_flag(next_p, tf_user_return_notify);
		tifn |= _TF(tf_user_return_notify);
	}

	if ((tifp | tifn) & _TF(tf_block_step)) {
		u64 debugctl = native_read_msr(MSR_IA32_DEBUGCTLMSR);
		debugctl &= ~DEBUGCTLMSR_BTF;
		if (tifn & _TF(tf_block_step))
			debugctl |= DEBUGCTLMSR_BTF;
		wrmsrl(MSR_IA32_DEBUGCTLMSR, debugctl);
	}

	if ((tifp ^ tifn) & _TF(tf_no_tsc)) {
		if (tifn & _TF(tf_no_tsc))
			cr4_update_irqsoff(X86_CR4_TSD, 0);
		else
			cr4_update_irqsoff(0, X86_CR4_TSD);
	}

	if ((tifp ^ tifn) & _TF(tf_no_cpuid))
		set_cpuid_faulting(!!(tifn & _TF(tf_no_cpuid)));

	// stand-in(arch/x86/kernel/cpu): applying the store-bypass and STIBP
	// state of the speculation controls.
}

unsigned long __get_wchan(task_struct *p)
{
	// The stack may be freed by an exit racing with the walk.
	if (!refcount_inc_not_zero(&p->stack_refcount))
		return 0;
	unsigned long addr = 0;
	unwind_state state;
	for (unwind_start(&state, p, nullptr, (unsigned long *)p->thread.sp); !unwind_done(&state);
	     unwind_next_frame(&state)) {
		addr = unwind_get_return_address(&state);
		if (!addr)
			break;
		if (in_sched_functions(addr))
			continue;
		break;
	}
	put_task_stack(p);
	return addr;
}
