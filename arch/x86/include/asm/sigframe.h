// The 32-bit signal frames as user programs see them on their stack.
#pragma once

#include <omvek/types.h>
#include <omvek/sched/signal.h>

struct entry_register_frame;
struct delivery_record;

struct sigcontext_32 {
	u32 gs, fs, es, ds;
	u32 di, si, bp, sp, bx, dx, cx, ax;
	u32 trapno, err;
	u32 ip, cs, flags, sp_at_signal, ss;
	u32 fpstate;	// user address of the FPU area, 0 if none
	u32 oldmask;	// blocked signals 1-32
	u32 cr2;
};
static_assert(sizeof(sigcontext_32) == 88);

struct sigframe_ia32 {
	u32 pretcode;
	int sig;
	sigcontext_32 sc;
	u8 fpstate_unused[624];
	u32 extramask;	// blocked signals 33-64
	u8 retcode[8];
};
static_assert(sizeof(sigframe_ia32) == 732);
static_assert(__builtin_offsetof(sigframe_ia32, extramask) == 720);

struct ucontext_ia32 {
	u32 uc_flags;
	u32 uc_link;
	user_stack_record uc_stack;
	sigcontext_32 uc_mcontext;
	u32 uc_sigmask[2];
};

struct rt_sigframe_ia32 {
	u32 pretcode;
	int sig;
	u32 pinfo;
	u32 puc;
	u8 info[SIGINFO_USER_SIZE];
	ucontext_ia32 uc;
	u8 retcode[8];
};
static_assert(sizeof(rt_sigframe_ia32) == 268);
static_assert(__builtin_offsetof(rt_sigframe_ia32, uc) == 144);
static_assert(__builtin_offsetof(rt_sigframe_ia32, uc.uc_mcontext) == 164);
static_assert(__builtin_offsetof(rt_sigframe_ia32, uc.uc_sigmask) == 252);
static_assert(__builtin_offsetof(rt_sigframe_ia32, retcode) == 260);

// ucontext flags: the frame carries extended state.
#define UC_FP_XSTATE 1u

// Flag bits a sigreturn takes from the frame: CF, PF, AF, ZF, SF, TF, DF,
// OF, RF, AC.
#define FIX_EFLAGS 0x50dd5ul
#define X86_EFLAGS_DF 0x00000400ul

// Builds a frame for rec on the user stack regs points at and points regs
// at the handler; 0 or -EFAULT.
[[nodiscard]] int ia32_setup_frame(delivery_record *rec, entry_register_frame *regs);
[[nodiscard]] int ia32_setup_rt_frame(delivery_record *rec, entry_register_frame *regs);
// The frame's address below the stack (the alternate stack if asked),
// with the FPU area written; -1 when it does not fit.
unsigned long get_sigframe(delivery_record *rec, entry_register_frame *regs, size_t frame_size,
			   unsigned long *fpstate);
[[nodiscard]] bool ia32_restore_sigcontext(entry_register_frame *regs, const sigcontext_32 __user *usc);
// Reports a bad frame at signal return and forces SIGSEGV.
void signal_fault(entry_register_frame *regs, unsigned long frame, const char *where);
