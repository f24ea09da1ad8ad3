// Processor exceptions: vector numbers, the trap handlers' common bodies and
// the oops machinery they end in.
#pragma once

#include <omvek/compiler.h>
#include <omvek/types.h>

// Exception vectors, and the software trap number of a failed IRET.
enum x86_trap : int {
	X86_TRAP_DE = 0,	// divide error
	X86_TRAP_DB = 1,	// debug
	X86_TRAP_NMI = 2,
	X86_TRAP_BP = 3,	// int3
	X86_TRAP_OF = 4,	// overflow
	X86_TRAP_BR = 5,	// bounds
	X86_TRAP_UD = 6,	// invalid opcode
	X86_TRAP_NM = 7,	// device not available
	X86_TRAP_DF = 8,	// double fault
	X86_TRAP_OLD_MF = 9,	// coprocessor segment overrun
	X86_TRAP_TS = 10,	// invalid TSS
	X86_TRAP_NP = 11,	// segment not present
	X86_TRAP_SS = 12,	// stack segment
	X86_TRAP_GP = 13,	// general protection
	X86_TRAP_PF = 14,	// page fault
	X86_TRAP_SPURIOUS = 15,
	X86_TRAP_MF = 16,	// x87 floating-point error
	X86_TRAP_AC = 17,	// alignment check
	X86_TRAP_MC = 18,	// machine check
	X86_TRAP_XF = 19,	// SIMD floating-point error
	X86_TRAP_IRET = 32,	// fault on IRET to user mode
};

// Signals and the si_code values the trap handlers send.
// stand-in(kernel): the signal header of the process code, which will own these
// numbers.
#ifndef SIGILL
#define SIGILL 4
#define SIGTRAP 5
#define SIGBUS 7
#define SIGFPE 8
#define SIGKILL 9
#define SIGSEGV 11
#endif

#define SI_KERNEL 0x80
#define FPE_INTDIV 1
#define FPE_FLTDIV 3
#define FPE_FLTOVF 4
#define FPE_FLTUND 5
#define FPE_FLTRES 6
#define FPE_FLTINV 7
#define ILL_ILLOPN 2
#define ILL_BADSTK 8
#define BUS_ADRALN 1
#define TRAP_BRKPT 1
#define TRAP_TRACE 2
#define TRAP_HWBKPT 4

// Debug-status bits.
#define DR6_RESERVED 0xffff0ff0u
#define DR_TRAP_BITS 0x0000000fu
#define DR_BUS_LOCK 0x00000800u
#define DR_STEP 0x00004000u
#define DR7_ALWAYS_ONE 0x00000400u
#define DR7_GLOBAL_ENABLES 0x000000aau

// Kernel-mode hints about a general-protection fault's address.
enum kernel_gp_hint {
	GP_NO_HINT = 0,
	GP_NON_CANONICAL = 1,
	GP_CANONICAL = 2,
};

struct entry_register_frame;

// Whether the unhandled-signal lines of user faults are logged
// ("exception-trace").
extern int show_unhandled_signals;

void do_error_trap(entry_register_frame *regs, long error_code, const char *str,
		   unsigned long trapnr, int signr, int sicode, void *addr);
void do_trap(int trapnr, int signr, const char *str, entry_register_frame *regs,
	     long error_code, int sicode, void *addr);
void math_error(entry_register_frame *regs, int trapnr);
bool handle_bug(entry_register_frame *regs);
enum kernel_gp_hint get_kernel_gp_address(entry_register_frame *regs, unsigned long *addr);
int decode_bug(unsigned long addr, s32 *imm, int *len);
struct task_struct;
void show_signal(task_struct *tsk, int signr, const char *type, const char *desc,
		 entry_register_frame *regs, long error_code);

// Loads the IDT register from the kernel's table.
void load_current_idt(void);
// Loads an empty IDT: any later exception resets the machine.
void idt_invalidate(void);
// Fills the kernel's IDT with the exception, interrupt and system-call
// gates and loads it.
void idt_setup_traps(void);
// Installs the trap tables during start-up.
void trap_init(void);
int always_true(void);

// The handler bodies of the page-fault entry.
void handle_page_fault(entry_register_frame *regs, unsigned long error_code, unsigned long address);
bool fault_in_kernel_space(unsigned long address);

// The C entry points the exception stubs call: (frame, error code).
#define DECLARE_EXC_HANDLER(name) \
	extern "C" void name(entry_register_frame *regs, unsigned long error_code)

DECLARE_EXC_HANDLER(exc_divide_error);
DECLARE_EXC_HANDLER(exc_debug);
DECLARE_EXC_HANDLER(exc_nmi);
// The NMI entry of the virtualisation back end, for an NMI taken in a guest.
void exc_nmi_kvm_vmx(entry_register_frame *regs);
DECLARE_EXC_HANDLER(exc_int3);
DECLARE_EXC_HANDLER(exc_overflow);
DECLARE_EXC_HANDLER(exc_bounds);
DECLARE_EXC_HANDLER(exc_invalid_op);
DECLARE_EXC_HANDLER(exc_device_not_available);
DECLARE_EXC_HANDLER(exc_double_fault_gate);
DECLARE_EXC_HANDLER(exc_coproc_segment_overrun);
DECLARE_EXC_HANDLER(exc_invalid_tss);
DECLARE_EXC_HANDLER(exc_segment_not_present);
DECLARE_EXC_HANDLER(exc_stack_segment);
DECLARE_EXC_HANDLER(exc_general_protection);
DECLARE_EXC_HANDLER(exc_page_fault);
DECLARE_EXC_HANDLER(exc_spurious_interrupt_bug);
DECLARE_EXC_HANDLER(exc_coprocessor_error);
DECLARE_EXC_HANDLER(exc_alignment_check);
DECLARE_EXC_HANDLER(exc_machine_check);
DECLARE_EXC_HANDLER(exc_simd_coprocessor_error);
DECLARE_EXC_HANDLER(iret_error);

void exc_double_fault(entry_register_frame *regs, long error_code, unsigned long address);
