// Processor exceptions. Each handler decides whether it met a warning site,
// a fault that an exception-table entry fixes up, an event for the user
// task, or a kernel error that ends in an oops.
//
// stand-in(arch/x86/entry/vdso): the vDSO exception table (the image has
// none); UMIP and I/O-privilege emulation of user code.
// stand-in(arch/x86/kernel): hardware-breakpoint and block-step bookkeeping
// of the debug trap; KVM asynchronous page faults;
// the double-fault task.
// stand-in(arch/x86/kernel/cpu): split-lock and bus-lock handling.
// stand-in(arch/x86/kernel/fpu): decoding of user FPU exceptions.
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/extable.h>
#include <omvek/init.h>
#include <omvek/irqflags.h>
#include <omvek/kernel.h>
#include <omvek/notifier.h>
#include <omvek/panic.h>
#include <omvek/preempt.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sprintf.h>
#include <omvek/uaccess.h>
#include <asm/debugreg.h>
#include <asm/entry_stack.h>
#include <asm/cpufeature.h>
#include <asm/idtentry.h>
#include <asm/insn.h>
#include <asm/insn-eval.h>
#include <asm/kdebug.h>
#include <asm/processor.h>
#include <asm/text-patching.h>
#include <asm/ptrace.h>
#include <asm/syscall.h>
#include <asm/traps.h>

#define X86_CR0_TS 0x00000008ul

// Kinds of trap instruction decode_bug tells apart.
#define BUG_NONE 0xffff
#define BUG_UD2 0xfffe
#define BUG_UD1 0xfffd
#define BUG_UD1_UBSAN 0xfffc

#define ASM_ADDR_PREFIX 0x67
#define OPCODE_ESCAPE 0x0f
#define SECOND_BYTE_UD2 0x0b
#define SECOND_BYTE_UD1 0xb9

int show_unhandled_signals = 1;

// Signal frames and core dumps report the task's last trap.
static void record_trap(unsigned long trapnr, long error_code)
{
	current->thread.trap_nr = trapnr;
	current->thread.error_code = (unsigned long)error_code;
}

// Interrupts are turned back on for a handler only if the interrupted code
// had them on.
static void cond_local_irq_enable(entry_register_frame *regs)
{
	if (regs->flags & X86_EFLAGS_IF)
		local_irq_enable();
}

static void cond_local_irq_disable(entry_register_frame *regs)
{
	if (regs->flags & X86_EFLAGS_IF)
		local_irq_disable();
}

int always_true(void)
{
	return 1;
}

bool is_valid_bugaddr(unsigned long addr)
{
	if (addr < PAGE_OFFSET)
		return false;
	const u8 *p = (const u8 *)addr;
	return p[0] == OPCODE_ESCAPE && p[1] == SECOND_BYTE_UD2;
}

int decode_bug(unsigned long addr, s32 *imm, int *len)
{
	unsigned long start = addr;

	if (addr < PAGE_OFFSET)
		return BUG_NONE;

	if (*(const u8 *)addr == ASM_ADDR_PREFIX)
		addr++;
	if (*(const u8 *)addr++ != OPCODE_ESCAPE)
		return BUG_NONE;

	u8 v = *(const u8 *)addr++;
	if (v == SECOND_BYTE_UD2) {
		*len = addr - start;
		return BUG_UD2;
	}
	if (v != SECOND_BYTE_UD1)
		return BUG_NONE;

	*imm = 0;
	u8 modrm = *(const u8 *)addr++;
	unsigned int mod = modrm >> 6, reg = (modrm >> 3) & 7, rm = modrm & 7;
	if (mod != 3 && rm == 4)
		addr++;		// SIB
	switch (mod) {
	case 0:
		if (rm == 5)
			addr += 4;	// 32-bit displacement without base
		break;
	case 1:
		*imm = *(const s8 *)addr;
		addr += 1;
		break;
	case 2:
		*imm = *(const s32 *)addr;
		addr += 4;
		break;
	case 3:
		break;
	}
	*len = addr - start;
	return reg == 0 ? BUG_UD1_UBSAN : BUG_UD1;
}

bool handle_bug(entry_register_frame *regs)
{
	bool handled = false;
	s32 imm;
	int len;

	int ud_type = decode_bug(regs->ip, &imm, &len);
	if (ud_type == BUG_NONE)
		return false;

	cond_local_irq_enable(regs);
	// ud1 belongs to the undefined-behaviour checker, which is not built:
	// nothing is reported for it.
	if (ud_type == BUG_UD2 && report_bug(regs->ip, regs) == BUG_TRAP_TYPE_WARN) {
		regs->ip += len;
		handled = true;
	}
	cond_local_irq_disable(regs);
	return handled;
}

void show_signal(task_struct *tsk, int signr, const char *type, const char *desc,
		 entry_register_frame *regs, long error_code)
{
	// stand-in(mm): the mapping that holds ip, named after " in ".
	if (show_unhandled_signals && unhandled_signal(tsk, signr) && __printk_ratelimit("show_signal")) {
		pr_info("traps: %s[%d] %s%s ip:%lx sp:%lx error:%lx", tsk->comm, tsk->pid, type, desc,
			regs->ip, regs->sp, error_code);
		pr_cont(" in ");
		pr_cont("\n");
	}
}

void do_trap(int trapnr, int signr, const char *str, entry_register_frame *regs, long error_code,
	     int sicode, void *addr)
{
	if (!user_mode(regs)) {
		if (fixup_exception(regs, trapnr, error_code, 0))
			return;
		record_trap(trapnr, error_code);
		die(str, regs, error_code);
		return;
	}

	record_trap(trapnr, error_code);
	show_signal(current, signr, "trap ", str, regs, error_code);
	if (!sicode)
		force_sig(signr);
	else
		force_sig_fault(signr, sicode, (void __user *)addr);
}

void do_error_trap(entry_register_frame *regs, long error_code, const char *str,
		   unsigned long trapnr, int signr, int sicode, void *addr)
{
	if (notify_die(DIE_TRAP, str, regs, error_code, trapnr, signr) == NOTIFY_STOP)
		return;
	cond_local_irq_enable(regs);
	do_trap(trapnr, signr, str, regs, error_code, sicode, addr);
	cond_local_irq_disable(regs);
}

void math_error(entry_register_frame *regs, int trapnr)
{
	const char *str = trapnr == X86_TRAP_MF ? "fpu exception" : "simd exception";

	cond_local_irq_enable(regs);
	if (!user_mode(regs)) {
		if (!fixup_exception(regs, trapnr, 0, 0)) {
			record_trap(trapnr, 0);
			if (notify_die(DIE_TRAP, str, regs, 0, trapnr, SIGFPE) != NOTIFY_STOP)
				die(str, regs, 0);
		}
	} else {
		// stand-in(arch/x86/kernel/fpu): saving the live FPU state and
		// decoding its status into the SIGFPE code; every user FPU
		// exception counts as a real one with no finer code.
		record_trap(trapnr, 0);
		force_sig_fault(SIGFPE, SI_KERNEL, (void __user *)regs->ip);
	}
	cond_local_irq_disable(regs);
}

enum kernel_gp_hint get_kernel_gp_address(entry_register_frame *regs, unsigned long *addr)
{
	u8 insn_buf[MAX_INSN_SIZE];
	insn insn;

	if (copy_from_kernel_nofault(insn_buf, (const void *)regs->ip, MAX_INSN_SIZE))
		return GP_NO_HINT;
	if (insn_decode_kernel(&insn, insn_buf))
		return GP_NO_HINT;

	*addr = (unsigned long)insn_get_addr_ref(&insn, regs);
	if (*addr == ~0ul)
		return GP_NO_HINT;
	return GP_CANONICAL;
}

// The simple error traps.

void exc_divide_error(entry_register_frame *regs, unsigned long error_code)
{
	irqentry_state_t state = irqentry_enter(regs);
	do_error_trap(regs, 0, "divide error", X86_TRAP_DE, SIGFPE, FPE_INTDIV, (void *)regs->ip);
	irqentry_exit(regs, state);
}

void exc_overflow(entry_register_frame *regs, unsigned long error_code)
{
	irqentry_state_t state = irqentry_enter(regs);
	do_error_trap(regs, 0, "overflow", X86_TRAP_OF, SIGSEGV, 0, nullptr);
	irqentry_exit(regs, state);
}

void exc_invalid_op(entry_register_frame *regs, unsigned long error_code)
{
	// A warning site continues right after its trap, without the entry
	// and exit work.
	if (!user_mode(regs) && handle_bug(regs))
		return;

	irqentry_state_t state = irqentry_enter(regs);
	do_error_trap(regs, 0, "invalid opcode", X86_TRAP_UD, SIGILL, ILL_ILLOPN, (void *)regs->ip);
	irqentry_exit(regs, state);
}

void exc_coproc_segment_overrun(entry_register_frame *regs, unsigned long error_code)
{
	irqentry_state_t state = irqentry_enter(regs);
	do_error_trap(regs, 0, "coprocessor segment overrun", X86_TRAP_OLD_MF, SIGFPE, 0, nullptr);
	irqentry_exit(regs, state);
}

void exc_invalid_tss(entry_register_frame *regs, unsigned long error_code)
{
	irqentry_state_t state = irqentry_enter(regs);
	do_error_trap(regs, error_code, "invalid TSS", X86_TRAP_TS, SIGSEGV, 0, nullptr);
	irqentry_exit(regs, state);
}

void exc_segment_not_present(entry_register_frame *regs, unsigned long error_code)
{
	irqentry_state_t state = irqentry_enter(regs);
	do_error_trap(regs, error_code, "segment not present", X86_TRAP_NP, SIGBUS, 0, nullptr);
	irqentry_exit(regs, state);
}

void exc_stack_segment(entry_register_frame *regs, unsigned long error_code)
{
	irqentry_state_t state = irqentry_enter(regs);
	do_error_trap(regs, error_code, "stack segment", X86_TRAP_SS, SIGBUS, 0, nullptr);
	irqentry_exit(regs, state);
}

void exc_bounds(entry_register_frame *regs, unsigned long error_code)
{
	irqentry_state_t state = irqentry_enter(regs);
	if (notify_die(DIE_TRAP, "bounds", regs, 0, X86_TRAP_BR, SIGSEGV) != NOTIFY_STOP) {
		cond_local_irq_enable(regs);
		if (!user_mode(regs))
			die("bounds", regs, 0);
		else
			do_trap(X86_TRAP_BR, SIGSEGV, "bounds", regs, 0, 0, nullptr);
		cond_local_irq_disable(regs);
	}
	irqentry_exit(regs, state);
}

void exc_alignment_check(entry_register_frame *regs, unsigned long error_code)
{
	irqentry_state_t state = irqentry_enter(regs);
	if (notify_die(DIE_TRAP, "alignment check", regs, error_code, X86_TRAP_AC, SIGBUS) !=
	    NOTIFY_STOP) {
		if (!user_mode(regs)) {
			die("Split lock detected\n", regs, error_code);
		} else {
			// stand-in(arch/x86/kernel/cpu): split-lock handling,
			// which may take the fault for a task it warns about.
			local_irq_enable();
			do_trap(X86_TRAP_AC, SIGBUS, "alignment check", regs, error_code, BUS_ADRALN,
				nullptr);
			local_irq_disable();
		}
	}
	irqentry_exit(regs, state);
}

void exc_general_protection(entry_register_frame *regs, unsigned long error_code)
{
	char desc[84] = "general protection fault";
	unsigned long gp_addr = 0;
	irqentry_state_t state = irqentry_enter(regs);

	cond_local_irq_enable(regs);

	if (user_mode(regs)) {
		// stand-in(arch/x86/kernel): UMIP and I/O-privilege emulation
		// and the vDSO fix-up, which come with user tasks.
		record_trap(X86_TRAP_GP, error_code);
		show_signal(current, SIGSEGV, "", desc, regs, error_code);
		force_sig(SIGSEGV);
		goto exit;
	}

	if (fixup_exception(regs, X86_TRAP_GP, error_code, 0))
		goto exit;

	record_trap(X86_TRAP_GP, error_code);
	if (notify_die(DIE_GPF, desc, regs, error_code, X86_TRAP_GP, SIGSEGV) == NOTIFY_STOP)
		goto exit;

	if (error_code) {
		snprintf(desc, sizeof(desc), "segment-related %s", "general protection fault");
	} else {
		enum kernel_gp_hint hint = get_kernel_gp_address(regs, &gp_addr);
		if (hint != GP_NO_HINT)
			snprintf(desc, sizeof(desc), "general protection fault, %s 0x%lx",
				 hint == GP_NON_CANONICAL ? "probably for non-canonical address"
							  : "maybe for address",
				 gp_addr);
		// Only a non-canonical address is worth passing on.
		if (hint != GP_NON_CANONICAL)
			gp_addr = 0;
	}
	die_addr(desc, regs, error_code, gp_addr);

exit:
	cond_local_irq_disable(regs);
	irqentry_exit(regs, state);
}

void exc_int3(entry_register_frame *regs, unsigned long error_code)
{
	// First, before anything that might itself hit a patched site.
	if (poke_int3_handler(regs))
		return;

	if (user_mode(regs)) {
		if (notify_die(DIE_INT3, "int3", regs, 0, X86_TRAP_BP, SIGTRAP) != NOTIFY_STOP) {
			cond_local_irq_enable(regs);
			do_trap(X86_TRAP_BP, SIGTRAP, "int3", regs, 0, 0, nullptr);
			cond_local_irq_disable(regs);
		}
		irqentry_exit_to_user_mode(regs);
		return;
	}

	// An INT3 can hit any context, NMI handlers included.
	irqentry_state_t state = irqentry_nmi_enter(regs);
	if (notify_die(DIE_INT3, "int3", regs, 0, X86_TRAP_BP, SIGTRAP) != NOTIFY_STOP)
		die("int3", regs, 0);
	irqentry_nmi_exit(regs, state);
}

void exc_debug(entry_register_frame *regs, unsigned long error_code)
{
	// Positive polarity: the reserved bits read as ones.
	unsigned long dr6 = get_debugreg6();
	set_debugreg6(DR6_RESERVED);
	dr6 ^= DR6_RESERVED;

	if (user_mode(regs)) {
		// stand-in(arch/x86/kernel): block-step state.
		bool icebp = !dr6;
		// Breakpoint handlers set the bits of the hits that want a signal.
		current->thread.virtual_dr6 = 0;
		int handled = notify_die(DIE_DEBUG, "debug", regs, (long)&dr6, 0, SIGTRAP);
		dr6 |= current->thread.virtual_dr6;
		if (handled != NOTIFY_STOP && ((dr6 & (DR_STEP | DR_TRAP_BITS)) || icebp)) {
			local_irq_enable();
			int code = dr6 & DR_STEP ? TRAP_TRACE : dr6 & DR_TRAP_BITS ? TRAP_HWBKPT : TRAP_BRKPT;
			force_sig_fault(SIGTRAP, code, (void __user *)regs->ip);
			local_irq_disable();
		}
		irqentry_exit_to_user_mode(regs);
		return;
	}

	// Breakpoints stay off while the handler runs, so it cannot recurse.
	// stand-in(arch/x86/kernel): the per-CPU copy of DR7 that lets a guest
	// skip this when no breakpoint is set.
	unsigned long dr7 = local_db_save();

	irqentry_state_t state = irqentry_nmi_enter(regs);
	// A user task single-stepping into SYSENTER traps on the stub's first
	// instructions, before it can clear TF: nothing to report there.
	if ((dr6 & DR_STEP) && regs->ip >= (unsigned long)entry_SYSENTER_32 &&
	    regs->ip < (unsigned long)__end_SYSENTER_singlestep_region)
		dr6 &= ~DR_STEP;
	if (dr6 && notify_die(DIE_DEBUG, "debug", regs, (long)&dr6, 0, SIGTRAP) != NOTIFY_STOP &&
	    (dr6 & DR_STEP)) {
		// Nothing in the kernel single-steps itself.
		WARN_ON_ONCE(1);
		regs->flags &= ~0x100ul;
	}
	irqentry_nmi_exit(regs, state);

	local_db_restore(dr7);
}

void exc_device_not_available(entry_register_frame *regs, unsigned long error_code)
{
	irqentry_state_t state = irqentry_enter(regs);
	unsigned long cr0 = native_read_cr0();

	// The kernel never switches the FPU lazily, so TS should never be set.
	if (WARN(cr0 & X86_CR0_TS, "CR0.TS was set"))
		native_write_cr0(cr0 & ~X86_CR0_TS);
	else
		die("unexpected #NM exception", regs, error_code);
	irqentry_exit(regs, state);
}

void exc_double_fault(entry_register_frame *regs, long error_code, unsigned long address)
{
	irqentry_nmi_enter(regs);
	notify_die(DIE_TRAP, "double fault", regs, error_code, X86_TRAP_DF, SIGSEGV);

	record_trap(X86_TRAP_DF, error_code);
	pr_emerg("traps: PANIC: double fault, error_code: 0x%lx\n", error_code);
	die("double fault", regs, error_code);
	while (always_true())
		panic("Machine halted.");
}

// stand-in(arch/x86/kernel): the double-fault task, whose own stack survives a
// kernel stack overflow; until it exists the fault arrives through an ordinary
// gate on the current stack.
void exc_double_fault_gate(entry_register_frame *regs, unsigned long error_code)
{
	exc_double_fault(regs, 0, native_read_cr2());
	panic("cannot return from double fault\n");
}

void iret_error(entry_register_frame *regs, unsigned long error_code)
{
	irqentry_state_t state = irqentry_enter(regs);
	local_irq_enable();
	if (notify_die(DIE_TRAP, "iret exception", regs, error_code, X86_TRAP_IRET, SIGILL) !=
	    NOTIFY_STOP)
		do_trap(X86_TRAP_IRET, SIGILL, "iret exception", regs, error_code, ILL_BADSTK, nullptr);
	local_irq_disable();
	irqentry_exit(regs, state);
}

void exc_coprocessor_error(entry_register_frame *regs, unsigned long error_code)
{
	irqentry_state_t state = irqentry_enter(regs);
	math_error(regs, X86_TRAP_MF);
	irqentry_exit(regs, state);
}

void exc_simd_coprocessor_error(entry_register_frame *regs, unsigned long error_code)
{
	irqentry_state_t state = irqentry_enter(regs);
	math_error(regs, X86_TRAP_XF);
	irqentry_exit(regs, state);
}

// An old processor erratum: a spurious interrupt may arrive as vector 15.
void exc_spurious_interrupt_bug(entry_register_frame *regs, unsigned long error_code)
{
	irqentry_state_t state = irqentry_enter(regs);
	irqentry_exit(regs, state);
}

void exc_page_fault(entry_register_frame *regs, unsigned long error_code)
{
	// Before anything that could fault and overwrite it.
	unsigned long address = native_read_cr2();

	// stand-in(arch/x86/kernel): KVM asynchronous page faults (off unless
	// the guest set-up enables them).
	irqentry_state_t state = irqentry_enter(regs);
	handle_page_fault(regs, error_code, address);
	local_irq_disable();
	irqentry_exit(regs, state);
}

void __init trap_init(void)
{
	// stand-in(arch/x86/kernel): the CPU entry area mapping; the entry
	// stack and task-state segment are used where they lie.
	setup_cpu_entry_state(smp_processor_id());
	idt_setup_traps();
}
