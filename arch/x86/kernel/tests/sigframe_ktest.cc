// Signal frames built on a user stack in a test address space: their bytes,
// the registers pointed at the handler, sigreturn and rt_sigreturn putting
// back every register and the FPU state, and bad frames ending in SIGSEGV.
#include <omvek/ktest.h>
#include <omvek/errno.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/syscalls.h>
#include <omvek/uaccess.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <asm/cpufeature.h>
#include <asm/fpu/api.h>
#include <asm/fpu/signal.h>
#include <asm/msr.h>
#include <asm/ptrace.h>
#include <asm/sigframe.h>
#include <asm/switch_to.h>
#include <asm/thread_info.h>
#include <asm/user_space.h>

namespace {

constexpr unsigned long stack_base = 0x44000, stack_top = 0x49000;

// The caller made a user task for the case: its own FPU registers, a
// private stack of user pages, and its signal state put back afterwards.
struct frame_fixture {
	unsigned int task_flags = current->flags;
	unsigned long thread_flags = current->thread_info.flags;
	u64 blocked = current->blocked;
	unsigned int sigflags = current->signal->flags;
	k_sigaction segv = current->sighand->action[SIGSEGV - 1];
	static fpu_context saved_fpu;
	fpu_context *owner = this_cpu_read(fpregs_owner);
	user_space us;
	bool ok = false;
	frame_fixture()
	{
		memcpy(&saved_fpu, &current->thread.fpu, sizeof(saved_fpu));
		fpu_context *fpu = &current->thread.fpu;
		fpstate_reset(fpu);
		current->flags &= ~(PF_KTHREAD | PF_USER_WORKER);
		clear_tsk_thread_flag(current, tf_need_fpu_load);
		fpu->last_cpu = smp_processor_id();
		*this_cpu_ptr_of(fpregs_owner) = fpu;
		if (user_space_init(&us))
			return;
		for (unsigned long a = stack_base; a < stack_top; a += 4096)
			if (!user_space_map(&us, a))
				return;
		user_space_load(&us);
		ok = true;
	}
	~frame_fixture()
	{
		user_space_destroy(&us);
		flush_signals(current);
		current->sighand->action[SIGSEGV - 1] = segv;
		current->signal->flags = sigflags;
		current->blocked = blocked;
		current->sas_ss_sp = current->sas_ss_size = 0;
		current->sas_ss_flags = 0;
		memcpy(&current->thread.fpu, &saved_fpu, sizeof(saved_fpu));
		current->thread.fpu.fpstate = &current->thread.fpu.__fpstate;
		*this_cpu_ptr_of(fpregs_owner) = owner;
		current->flags = task_flags;
		current->thread_info.flags = thread_flags;
		recalc_sigpending();
	}
};
fpu_context frame_fixture::saved_fpu;

entry_register_frame user_regs()
{
	entry_register_frame r = {};
	r.ax = 0x11111111;
	r.bx = 0x22222222;
	r.cx = 0x33333333;
	r.dx = 0x44444444;
	r.si = 0x55555555;
	r.di = 0x66666666;
	r.bp = 0x77777777;
	r.ds = r.es = r.ss = __USER_DS;
	r.fs = 0;
	r.cs = __USER_CS;
	r.ip = 0x08048123;
	r.sp = stack_top - 40;
	r.flags = 0x246 | 0x100;	// IF, ZF, PF and TF
	r.orig_ax = (unsigned long)-1;
	return r;
}

u16 x87_cw(void)
{
	u16 cw;
	__asm__ __volatile__("fnstcw %0" : "=m"(cw));
	return cw;
}

void set_x87_cw(u16 cw)
{
	__asm__ __volatile__("fninit; fldcw %0" : : "m"(cw));
}

delivery_record make_rec(int sig, unsigned long flags, unsigned long restorer)
{
	delivery_record rec = {};
	rec.sig = sig;
	rec.ka.handler = (void *)0x08049000;
	rec.ka.flags = flags;
	rec.ka.restorer = (void *)restorer;
	rec.info.si_signo = sig;
	rec.info.si_code = SI_QUEUE;
	rec.info.rt.value = 5;
	return rec;
}

// The real-time frame: layout, handler registers, then rt_sigreturn puts
// back the registers, the mask and the x87 control word.
void rt_frame_round_trip(ktest *t)
{
	frame_fixture fx;
	KASSERT_TRUE(t, fx.ok);
	current->blocked = sigmask(SIGUSR2) | sigmask(SIGRTMIN + 5);
	entry_register_frame regs = user_regs(), orig = regs;
	set_x87_cw(0x0a7f);
	delivery_record rec = make_rec(SIGUSR1, SA_SIGINFO | SA_RESTORER, 0x08047000);
	KASSERT_EQ(t, ia32_setup_rt_frame(&rec, &regs), 0);
	unsigned long frame = regs.sp;
	KEXPECT_EQ(t, (frame + 4) % 16, 0u);
	KEXPECT_EQ(t, regs.ip, 0x08049000u);
	KEXPECT_EQ(t, regs.ax, (unsigned long)SIGUSR1);
	KEXPECT_EQ(t, regs.dx, frame + 16);
	KEXPECT_EQ(t, regs.cx, frame + 144);
	KEXPECT_EQ(t, regs.cs, (unsigned long)__USER_CS);
	KEXPECT_EQ(t, regs.ss, (unsigned long)__USER_DS);

	rt_sigframe_ia32 *f = (rt_sigframe_ia32 *)kmalloc(sizeof(*f), GFP_KERNEL);
	KASSERT_TRUE(t, f);
	KASSERT_EQ(t, copy_from_user(f, (const void __user *)frame, sizeof(*f)), 0ul);
	KEXPECT_EQ(t, f->pretcode, 0x08047000u);
	KEXPECT_EQ(t, f->sig, SIGUSR1);
	KEXPECT_EQ(t, f->pinfo, frame + 16);
	KEXPECT_EQ(t, f->puc, frame + 144);
	const signal_info_record *si = (const signal_info_record *)f->info;
	KEXPECT_EQ(t, si->si_code, SI_QUEUE);
	KEXPECT_EQ(t, si->rt.value, 5);
	KEXPECT_EQ(t, f->uc.uc_flags, boot_cpu_has(cap_xsave) ? 1u : 0u);
	KEXPECT_EQ(t, f->uc.uc_mcontext.ax, 0x11111111u);
	KEXPECT_EQ(t, f->uc.uc_mcontext.bp, 0x77777777u);
	KEXPECT_EQ(t, f->uc.uc_mcontext.ip, 0x08048123u);
	KEXPECT_EQ(t, f->uc.uc_mcontext.sp, stack_top - 40);
	KEXPECT_EQ(t, f->uc.uc_mcontext.oldmask, (u32)sigmask(SIGUSR2));
	KEXPECT_EQ(t, f->uc.uc_sigmask[1], (u32)(sigmask(SIGRTMIN + 5) >> 32));
	static const u8 code[8] = {0xb8, 0xad, 0x00, 0x00, 0x00, 0xcd, 0x80, 0x00};
	KEXPECT_TRUE(t, !memcmp(f->retcode, code, 8));
	unsigned long fp = f->uc.uc_mcontext.fpstate;
	KEXPECT_TRUE(t, fp >= frame + sizeof(*f) && fp < stack_top);
	if (boot_cpu_has(cap_fxsr)) {
		KEXPECT_EQ(t, (fp + FXSR_FRAME_LEGACY_SIZE) % 64, 0u);
		u32 magic1 = 0, cwd = 0;
		KEXPECT_EQ(t, get_user(magic1, (const u32 __user *)(fp + FXSR_FRAME_LEGACY_SIZE + FX_SW_BYTES_OFFSET)), 0);
		KEXPECT_EQ(t, magic1, FP_XSTATE_MAGIC1);
		KEXPECT_EQ(t, get_user(cwd, (const u32 __user *)fp), 0);
		KEXPECT_EQ(t, cwd, 0xffff0a7fu);	// the legacy environment
	}
	kfree(f);

	// The handler ran and clobbered everything; its return pops the
	// restorer.
	set_x87_cw(0x037f);
	set_current_blocked(~0ull);
	regs = {};
	regs.sp = frame + 4;
	regs.flags = 0x202 | 0x3000;	// IF and IOPL stay the kernel's choice
	regs.orig_ax = 173;
	KEXPECT_EQ(t, __ia32_sys_rt_sigreturn(&regs), 0x11111111);
	KEXPECT_EQ(t, regs.bx, orig.bx);
	KEXPECT_EQ(t, regs.si, orig.si);
	KEXPECT_EQ(t, regs.bp, orig.bp);
	KEXPECT_EQ(t, regs.sp, orig.sp);
	KEXPECT_EQ(t, regs.ip, orig.ip);
	KEXPECT_EQ(t, regs.cs, orig.cs);
	KEXPECT_EQ(t, regs.orig_ax, (unsigned long)-1);
	KEXPECT_EQ(t, regs.flags, (0x202ul | 0x3000) | (0x246 & 0x50dd5) | 0x100);
	KEXPECT_EQ(t, current->blocked, sigmask(SIGUSR2) | sigmask(SIGRTMIN + 5));
	KEXPECT_FALSE(t, current->pending & sigmask(SIGSEGV));
	switch_fpu_return();
	KEXPECT_EQ(t, x87_cw(), 0x0a7f);
}

// The plain frame returns through its own code and keeps the signals 33-64
// of the mask in the extra word.
void plain_frame_round_trip(ktest *t)
{
	frame_fixture fx;
	KASSERT_TRUE(t, fx.ok);
	current->blocked = sigmask(SIGINT) | sigmask(SIGRTMIN + 1);
	entry_register_frame regs = user_regs(), orig = regs;
	delivery_record rec = make_rec(SIGTERM, 0, 0);
	KASSERT_EQ(t, ia32_setup_frame(&rec, &regs), 0);
	unsigned long frame = regs.sp;
	KEXPECT_EQ(t, (frame + 4) % 16, 0u);
	KEXPECT_EQ(t, regs.dx, 0u);
	KEXPECT_EQ(t, regs.cx, 0u);
	u32 words[2] = {};
	u8 code[8] = {};
	KEXPECT_EQ(t, copy_from_user(words, (const void __user *)frame, 8), 0ul);
	KEXPECT_EQ(t, copy_from_user(code, (const void __user *)(frame + 724), 8), 0ul);
	KEXPECT_EQ(t, words[0], frame + 724);
	KEXPECT_EQ(t, words[1], (u32)SIGTERM);
	static const u8 want[8] = {0x58, 0xb8, 0x77, 0x00, 0x00, 0x00, 0xcd, 0x80};
	KEXPECT_TRUE(t, !memcmp(code, want, 8));
	set_current_blocked(0);
	regs = {};
	regs.sp = frame + 8;	// after ret and pop eax
	KEXPECT_EQ(t, __ia32_sys_sigreturn(&regs), 0x11111111);
	KEXPECT_EQ(t, regs.di, orig.di);
	KEXPECT_EQ(t, regs.ip, orig.ip);
	KEXPECT_EQ(t, current->blocked, sigmask(SIGINT) | sigmask(SIGRTMIN + 1));
}

// Bad frames: a frame that is not there, an FPU pointer into the kernel,
// a real-time frame with no way back, and a full alternate stack.
void bad_frames_end_in_sigsegv(ktest *t)
{
	frame_fixture fx;
	KASSERT_TRUE(t, fx.ok);
	entry_register_frame regs = {};
	regs.sp = 0x20008;	// unmapped
	KEXPECT_EQ(t, __ia32_sys_sigreturn(&regs), 0);
	KEXPECT_TRUE(t, current->pending & sigmask(SIGSEGV));
	flush_signals(current);

	regs = user_regs();
	delivery_record rec = make_rec(SIGUSR1, SA_SIGINFO | SA_RESTORER, 0x08047000);
	KASSERT_EQ(t, ia32_setup_rt_frame(&rec, &regs), 0);
	unsigned long frame = regs.sp;
	u32 bad = 0xc0001000;
	KEXPECT_EQ(t, put_user(bad, (u32 __user *)(frame + offsetof(rt_sigframe_ia32, uc.uc_mcontext.fpstate))), 0);
	regs.sp = frame + 4;
	KEXPECT_EQ(t, __ia32_sys_rt_sigreturn(&regs), 0);
	KEXPECT_TRUE(t, current->pending & sigmask(SIGSEGV));
	flush_signals(current);

	// No SA_RESTORER and no vDSO: the handler could not return.
	regs = user_regs();
	rec = make_rec(SIGUSR1, SA_SIGINFO, 0);
	KEXPECT_EQ(t, ia32_setup_rt_frame(&rec, &regs), -EFAULT);

	// An alternate stack too small for the frame and its FPU area.
	current->sas_ss_sp = stack_base;
	current->sas_ss_size = 256;
	current->sas_ss_flags = 0;
	regs = user_regs();
	rec = make_rec(SIGUSR1, SA_ONSTACK, 0);
	KEXPECT_EQ(t, ia32_setup_frame(&rec, &regs), -EFAULT);
	// A large one takes the frame.
	current->sas_ss_size = stack_top - stack_base - 4096;
	regs = user_regs();
	KEXPECT_EQ(t, ia32_setup_frame(&rec, &regs), 0);
	KEXPECT_TRUE(t, regs.sp > stack_base && regs.sp < stack_top - 4096);
}

void bench_frame_and_sigreturn(ktest *t)
{
	frame_fixture fx;
	KASSERT_TRUE(t, fx.ok);
	constexpr unsigned int rounds = 100;
	u64 best_rt = ~0ull, best_plain = ~0ull;
	for (unsigned int i = 0; i < rounds; i++) {
		for (int rt = 0; rt < 2; rt++) {
			entry_register_frame regs = user_regs();
			delivery_record rec = make_rec(SIGUSR1, rt ? SA_SIGINFO | SA_RESTORER : 0, 0x08047000);
			u64 start = rdtsc();
			int err = rt ? ia32_setup_rt_frame(&rec, &regs) : ia32_setup_frame(&rec, &regs);
			regs.sp += rt ? 4 : 8;
			if (!err)
				(void)(rt ? __ia32_sys_rt_sigreturn(&regs) : __ia32_sys_sigreturn(&regs));
			u64 d = rdtsc() - start;
			u64 &best = rt ? best_rt : best_plain;
			if (d < best)
				best = d;
		}
	}
	KEXPECT_FALSE(t, current->pending & sigmask(SIGSEGV));
	ktest_bench_report(t, "signal frame + return: real-time %llu instructions, plain %llu", best_rt,
			   best_plain);
}

} // namespace

KTEST_SUITE(sigframe,
	KTEST_CASE(rt_frame_round_trip),
	KTEST_CASE(plain_frame_round_trip),
	KTEST_CASE(bad_frames_end_in_sigsegv),
	KTEST_BENCH(bench_frame_and_sigreturn));
