// The C side of the 32-bit system-call entries: the number check and the
// dispatch shared by INT 0x80 and SYSENTER, and the fast path's rules for
// when SYSEXIT may return.
#include <omvek/entry-common.h>
#include <omvek/errno.h>
#include <omvek/irqflags.h>
#include <omvek/sched.h>
#include <omvek/uaccess.h>
#include <asm/cpufeature.h>
#include <asm/idtentry.h>
#include <asm/processor-flags.h>
#include <asm/segment.h>
#include <asm/syscall.h>
#include <asm/vdso.h>
#include <omvek/mm_types.h>
#include <omvek/test_hooks.h>

// A number at or above the table's end gets -ENOSYS, except -1: a call the
// entry work cancelled keeps the result the entry work left. The index is
// clamped without a branch so that a mispredicted bound check cannot
// steer the dispatch with a wild number.
static void do_syscall_32_irqs_on(entry_register_frame *regs, long nr)
{
	unsigned long unr = (unsigned long)nr;
	if (likely(unr < NR_syscalls)) {
		unsigned long mask;
		__asm__("cmpl %[lim], %[nr]\n\tsbbl %[m], %[m]" : [m] "=r"(mask)
			: [nr] "r"(unr), [lim] "i"(NR_syscalls) : "cc");
		regs->ax = (unsigned long)ia32_sys_call(regs, (unsigned int)(unr & mask));
	} else if (nr != -1) {
		regs->ax = (unsigned long)-ENOSYS;
	}
}

#ifdef OMVEK_TEST_HOOKS
bool syscall_record_frames;
long syscall_record_only = -1;
entry_register_frame syscall_seen_frame;
entry_register_frame syscall_seen_fast_frame;

static bool record_this(const entry_register_frame *regs)
{
	return syscall_record_frames && (syscall_record_only < 0 || (long)regs->orig_ax == syscall_record_only);
}
#endif

extern "C" void do_int80_syscall_32(entry_register_frame *regs)
{
	long nr = (long)regs->orig_ax;
#ifdef OMVEK_TEST_HOOKS
	if (record_this(regs))
		syscall_seen_frame = *regs;
#endif
	nr = syscall_enter_from_user_mode(regs, nr);
	do_syscall_32_irqs_on(regs, nr);
	syscall_exit_to_user_mode(regs);
}

// The sixth argument lies on the user stack; a stack that cannot be read
// fails the call with -EFAULT before any entry work runs.
static bool __do_fast_syscall_32(entry_register_frame *regs)
{
	long nr = (long)regs->orig_ax;
	syscall_enter_from_user_mode_prepare(regs);
	u32 arg6;
	if (get_user(arg6, (u32 __user *)regs->sp)) {
		regs->ax = (unsigned long)-EFAULT;
		local_irq_disable();
		irqentry_exit_to_user_mode(regs);
		return false;
	}
	regs->bp = arg6;
#ifdef OMVEK_TEST_HOOKS
	if (record_this(regs))
		syscall_seen_fast_frame = *regs;
#endif
	nr = syscall_enter_from_user_mode_work(regs, nr);
	do_syscall_32_irqs_on(regs, nr);
	syscall_exit_to_user_mode(regs);
	return true;
}

// The return goes to the landing pad after the INT 0x80 of the vDSO's
// trampoline, so that an IRET, a restart (ip - 2) and a signal frame all see
// an INT 0x80 call site. SYSEXIT is allowed only when nothing moved the
// return elsewhere or asked for a full frame.
int do_fast_syscall_32(entry_register_frame *regs)
{
	mm_struct *mm = current->mm;
	unsigned long landing_pad = (mm ? mm->vdso : 0) + vdso_blob_32.sym_int80_landing_pad;
	regs->ip = landing_pad;
	if (!__do_fast_syscall_32(regs))
		return 0;
	return boot_cpu_has(cap_sep) && regs->cs == __USER_CS && regs->ss == __USER_DS &&
	       regs->ip == landing_pad &&
	       !(regs->flags & (X86_EFLAGS_RF | X86_EFLAGS_TF | X86_EFLAGS_VM));
}

extern "C" int do_SYSENTER_32(entry_register_frame *regs)
{
	// The trampoline passes the user stack pointer in EBP; user mode always
	// runs with interrupts on, which SYSENTER turned off.
	regs->sp = regs->bp;
	regs->flags |= X86_EFLAGS_IF;
	return do_fast_syscall_32(regs);
}
