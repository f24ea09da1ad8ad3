// Signal delivery on the way back to user mode: restarting interrupted
// system calls, the handler frames on the user stack (the plain frame and
// the real-time frame of the 32-bit ABI) and sigreturn/rt_sigreturn.
#include <omvek/entry-common.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/kstrtox.h>
#include <omvek/mm_types.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/string.h>
#include <omvek/slab.h>
#include <omvek/syscalls.h>
#include <omvek/uaccess.h>
#include <asm/extable.h>
#include <asm/fpu/api.h>
#include <asm/fpu/signal.h>
#include <asm/mmap.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/sighandling.h>
#include <asm/sigframe.h>
#include <asm/traps.h>
#include <asm/vdso.h>
#include <asm/cpufeature.h>
#include <asm/processor-flags.h>
#include <asm/switch_to.h>
#include <omvek/test_hooks.h>

#ifdef OMVEK_TEST_HOOKS
signal_info_record fatal_signal_seen;
pid_t fatal_signal_pid;
unsigned long fatal_signal_ip;
#endif

void note_fatal_signal(const signal_info_record *info)
{
#ifdef OMVEK_TEST_HOOKS
	fatal_signal_seen = *info;
	fatal_signal_pid = current->pid;
	fatal_signal_ip = current_pt_regs()->ip;
#else
	(void)info;
#endif
}

static unsigned long largest_signal_frame;
static bool strict_sigaltstack_size;

unsigned long get_sigframe_size(void)
{
	return largest_signal_frame;
}

void init_sigframe_size(void)
{
	unsigned long size = sizeof(sigframe_ia32) + 15 + fpu_config_kernel.default_size + 63;
	largest_signal_frame = (size + 15) & ~15ul;
	pr_info("signal: max sigframe size: %lu\n", largest_signal_frame);
}

static int __init sigframe_size_init(void)
{
	init_sigframe_size();
	return 0;
}
arch_initcall(sigframe_size_init);

static int __init strict_sas_size(char *arg)
{
	if (!arg || !*arg) {
		strict_sigaltstack_size = true;
		return 0;
	}
	return kstrtobool(arg, &strict_sigaltstack_size);
}
__setup("strict_sas_size", strict_sas_size);

bool sigaltstack_size_valid(size_t size)
{
	if (!strict_sigaltstack_size)
		return true;
	unsigned long need = largest_signal_frame - fpu_config_kernel.default_size + fpu_config_user.max_size;
	return size > need;
}

static unsigned long read_gs(void)
{
	unsigned long gs;
	__asm__ __volatile__("movl %%gs, %k0" : "=r"(gs));
	return gs & 0xffff;
}

// A selector that faults on load leaves GS as it was.
static void load_gs(unsigned long sel)
{
	__asm__ __volatile__("1:	movl %k0, %%gs\n"
			     "2:\n" _ASM_EXTABLE(1b, 2b)
			     : : "r"(sel) : "memory");
}

// The process's vDSO, 0 when it has none: then the plain frame returns
// through its own code and the real-time frame (whose restorer must be the
// vDSO's) cannot be returned from.
static unsigned long vdso_base(void)
{
	mm_struct *mm = current->mm;
	return mm ? mm->vdso : 0;
}

static void fill_sigcontext(sigcontext_32 *sc, const entry_register_frame *regs, unsigned long fpstate,
			    u32 mask)
{
	const thread_struct *th = &current->thread;
	sc->gs = (u32)read_gs();
	sc->fs = regs->fs & 0xffff;
	sc->es = regs->es & 0xffff;
	sc->ds = regs->ds & 0xffff;
	sc->di = regs->di;
	sc->si = regs->si;
	sc->bp = regs->bp;
	sc->sp = regs->sp;
	sc->bx = regs->bx;
	sc->dx = regs->dx;
	sc->cx = regs->cx;
	sc->ax = regs->ax;
	sc->trapno = th->trap_nr;
	sc->err = th->error_code;
	sc->ip = regs->ip;
	sc->cs = regs->cs & 0xffff;
	sc->flags = regs->flags;
	sc->sp_at_signal = regs->sp;
	sc->ss = regs->ss & 0xffff;
	sc->fpstate = (u32)fpstate;
	sc->oldmask = mask;
	sc->cr2 = th->cr2;
}

static bool is_on_stack(unsigned long sp)
{
	task_struct *t = current;
	return sp > t->sas_ss_sp && sp - t->sas_ss_sp <= t->sas_ss_size;
}

unsigned long get_sigframe(delivery_record *rec, entry_register_frame *regs, size_t frame_size,
			   unsigned long *fpstate)
{
	task_struct *t = current;
	unsigned long sp = regs->sp;
	bool nested = !(t->sas_ss_flags & SS_AUTODISARM) && is_on_stack(sp);
	bool entering = false;
	if (rec->ka.flags & SA_ONSTACK) {
		if (t->sas_ss_size && !nested) {
			sp = t->sas_ss_sp + t->sas_ss_size;
			entering = true;
		}
	} else if (!nested && (regs->ss & 0xffff) != __USER_DS && !(rec->ka.flags & SA_RESTORER) &&
		   rec->ka.restorer) {
		// The old segmented-stack switch.
		sp = (unsigned long)rec->ka.restorer;
		entering = true;
	}
	unsigned long buf_fx = 0, math_size = 0;
	sp = fpu__alloc_mathframe(sp, true, &buf_fx, &math_size);
	*fpstate = sp;
	sp = ((sp - frame_size + 4) & ~15ul) - 4;
	if ((nested || entering) && !(sp > t->sas_ss_sp && sp - t->sas_ss_sp <= t->sas_ss_size)) {
		if (show_unhandled_signals && printk_ratelimit())
			pr_info("signal: %s[%d] overflowed sigaltstack\n", t->comm, t->tgid);
		return (unsigned long)-1;
	}
	if (!copy_fpstate_to_sigframe(*fpstate, buf_fx, math_size))
		return (unsigned long)-1;
	return sp;
}

static u64 mask_to_save(void)
{
	return current->restore_sigmask ? current->saved_sigmask : current->blocked;
}

static void point_at_handler(entry_register_frame *regs, unsigned long frame, delivery_record *rec)
{
	regs->sp = frame;
	regs->ip = (unsigned long)rec->ka.handler;
	regs->ax = (unsigned long)rec->sig;
	regs->ds = __USER_DS;
	regs->es = __USER_DS;
	regs->ss = __USER_DS;
	regs->cs = __USER_CS;
}

// The frame's own return code: pop eax; mov eax, 119; int 0x80.
static const u8 sigreturn_code[8] = {0x58, 0xb8, 0x77, 0x00, 0x00, 0x00, 0xcd, 0x80};
// mov eax, 173; int 0x80; one pad byte.
static const u8 rt_sigreturn_code[8] = {0xb8, 0xad, 0x00, 0x00, 0x00, 0xcd, 0x80, 0x00};

int ia32_setup_frame(delivery_record *rec, entry_register_frame *regs)
{
	u64 set = mask_to_save();
	unsigned long fp = 0;
	unsigned long addr = get_sigframe(rec, regs, sizeof(sigframe_ia32), &fp);
	if (addr > TASK_SIZE_MAX - sizeof(sigframe_ia32))
		return -EFAULT;
	u32 restorer;
	if (rec->ka.flags & SA_RESTORER)
		restorer = (u32)(unsigned long)rec->ka.restorer;
	else if (vdso_base())
		restorer = (u32)(vdso_base() + vdso_blob_32.sym___kernel_sigreturn);
	else
		restorer = (u32)(addr + offsetof(sigframe_ia32, retcode));
	sigframe_ia32 *k = (sigframe_ia32 *)kzalloc(sizeof(*k), GFP_KERNEL);
	if (!k)
		return -EFAULT;
	k->pretcode = restorer;
	k->sig = rec->sig;
	fill_sigcontext(&k->sc, regs, fp, (u32)set);
	k->extramask = (u32)(set >> 32);
	memcpy(k->retcode, sigreturn_code, sizeof(k->retcode));
	// The legacy FPU area in the middle stays as the stack had it.
	bool bad = copy_to_user((void __user *)addr, k, offsetof(sigframe_ia32, fpstate_unused)) ||
		   copy_to_user((void __user *)(addr + offsetof(sigframe_ia32, extramask)), &k->extramask,
				sizeof(*k) - offsetof(sigframe_ia32, extramask));
	kfree(k);
	if (bad)
		return -EFAULT;
	point_at_handler(regs, addr, rec);
	regs->dx = 0;
	regs->cx = 0;
	return 0;
}

int ia32_setup_rt_frame(delivery_record *rec, entry_register_frame *regs)
{
	u64 set = mask_to_save();
	unsigned long fp = 0;
	unsigned long addr = get_sigframe(rec, regs, sizeof(rt_sigframe_ia32), &fp);
	if (addr > TASK_SIZE_MAX - sizeof(rt_sigframe_ia32))
		return -EFAULT;
	u32 restorer;
	if (rec->ka.flags & SA_RESTORER) {
		restorer = (u32)(unsigned long)rec->ka.restorer;
	} else {
		// Without a vDSO the restorer would point into nothing: the
		// handler could never return. Refuse the frame instead.
		if (!vdso_base())
			return -EFAULT;
		restorer = (u32)(vdso_base() + vdso_blob_32.sym___kernel_rt_sigreturn);
	}
	rt_sigframe_ia32 *k = (rt_sigframe_ia32 *)kzalloc(sizeof(*k), GFP_KERNEL);
	if (!k)
		return -EFAULT;
	k->pretcode = restorer;
	k->sig = rec->sig;
	k->pinfo = (u32)(addr + offsetof(rt_sigframe_ia32, info));
	k->puc = (u32)(addr + offsetof(rt_sigframe_ia32, uc));
	k->uc.uc_flags = boot_cpu_has(cap_xsave) ? UC_FP_XSTATE : 0;
	k->uc.uc_link = 0;
	k->uc.uc_stack = {(u32)current->sas_ss_sp, (int)current->sas_ss_flags, (u32)current->sas_ss_size};
	fill_sigcontext(&k->uc.uc_mcontext, regs, fp, (u32)set);
	k->uc.uc_sigmask[0] = (u32)set;
	k->uc.uc_sigmask[1] = (u32)(set >> 32);
	memcpy(k->retcode, rt_sigreturn_code, sizeof(k->retcode));
	bool bad = copy_to_user((void __user *)addr, k, sizeof(*k)) ||
		   copy_siginfo_to_user((void __user *)(addr + offsetof(rt_sigframe_ia32, info)), &rec->info);
	kfree(k);
	if (bad)
		return -EFAULT;
	point_at_handler(regs, addr, rec);
	regs->dx = addr + offsetof(rt_sigframe_ia32, info);
	regs->cx = addr + offsetof(rt_sigframe_ia32, uc);
	return 0;
}

bool ia32_restore_sigcontext(entry_register_frame *regs, const sigcontext_32 __user *usc)
{
	// The frame being restored belongs to an older call than any
	// interrupted one the record describes: it must not be resumed.
	current->restart_block.fn = do_no_restart_syscall;
	sigcontext_32 sc;
	if (copy_from_user(&sc, usc, sizeof(sc)))
		return false;
	regs->bx = sc.bx;
	regs->cx = sc.cx;
	regs->dx = sc.dx;
	regs->si = sc.si;
	regs->di = sc.di;
	regs->bp = sc.bp;
	regs->ax = sc.ax;
	regs->sp = sc.sp;
	regs->ip = sc.ip;
	regs->cs = (sc.cs & 0xffff) | 3;
	regs->ss = (sc.ss & 0xffff) | 3;
	regs->flags = (regs->flags & ~FIX_EFLAGS) | (sc.flags & FIX_EFLAGS);
	regs->orig_ax = (unsigned long)-1;
	auto fix = [](u32 sel) -> unsigned long { sel &= 0xffff; return sel > 3 ? (sel | 3) : sel; };
	load_gs(fix(sc.gs));
	regs->fs = fix(sc.fs);
	regs->es = fix(sc.es);
	regs->ds = fix(sc.ds);
	return fpu__restore_sig(sc.fpstate, true);
}

void signal_fault(entry_register_frame *regs, unsigned long frame, const char *where)
{
	task_struct *me = current;
	if (show_unhandled_signals && printk_ratelimit()) {
		printk("%s%s[%d] bad frame in %s frame:%px ip:%lx sp:%lx orax:%lx\n",
		       me->tgid > 1 ? KERN_INFO : KERN_EMERG, me->comm, me->tgid, where, (void *)frame, regs->ip,
		       regs->sp, regs->orig_ax);
		// stand-in(mm): the mapping that holds ip (" in " file[...]).
	}
	force_sig(SIGSEGV);
}

long __ia32_sys_sigreturn(entry_register_frame *regs)
{
	unsigned long frame = regs->sp - 8;
	if (frame > TASK_SIZE_MAX - sizeof(sigframe_ia32))
		goto badframe;
	{
		u32 oldmask, extramask;
		auto *f = (const sigframe_ia32 __user *)frame;
		if (get_user(oldmask, &f->sc.oldmask) || get_user(extramask, &f->extramask))
			goto badframe;
		set_current_blocked((u64)extramask << 32 | oldmask);
		if (!ia32_restore_sigcontext(regs, &f->sc))
			goto badframe;
		return (long)regs->ax;
	}
badframe:
	signal_fault(regs, frame, "32bit sigreturn");
	return 0;
}

long __ia32_sys_rt_sigreturn(entry_register_frame *regs)
{
	unsigned long frame = regs->sp - 4;
	if (frame > TASK_SIZE_MAX - sizeof(rt_sigframe_ia32))
		goto badframe;
	{
		auto *f = (const rt_sigframe_ia32 __user *)frame;
		u32 set[2];
		if (copy_from_user(set, f->uc.uc_sigmask, sizeof(set)))
			goto badframe;
		set_current_blocked((u64)set[1] << 32 | set[0]);
		if (!ia32_restore_sigcontext(regs, &f->uc.uc_mcontext))
			goto badframe;
		if (restore_altstack(&f->uc.uc_stack))
			goto badframe;
		return (long)regs->ax;
	}
badframe:
	signal_fault(regs, frame, "32bit rt sigreturn");
	return 0;
}

// A handler interrupts a system call: the call's result decides whether it
// reports -EINTR or runs again after the handler.
static void handle_signal(delivery_record *rec, entry_register_frame *regs)
{
	if ((long)regs->orig_ax >= 0) {
		switch ((long)regs->ax) {
		case -ERESTART_RESTARTBLOCK:
		case -ERESTARTNOHAND:
			regs->ax = (unsigned long)-EINTR;
			break;
		case -ERESTARTSYS:
			if (!(rec->ka.flags & SA_RESTART)) {
				regs->ax = (unsigned long)-EINTR;
				break;
			}
			[[fallthrough]];
		case -ERESTARTNOINTR:
			regs->ax = regs->orig_ax;
			regs->ip -= 2;
			break;
		}
	}
	// stand-in(arch/x86/kernel): single-stepping is turned off for the
	// handler once tracing exists.
	int failed = (rec->ka.flags & SA_SIGINFO) ? ia32_setup_rt_frame(rec, regs) : ia32_setup_frame(rec, regs);
	if (!failed) {
		regs->flags &= ~(X86_EFLAGS_TF | X86_EFLAGS_DF | X86_EFLAGS_RF);
		fpu__clear_user_states(&current->thread.fpu);
	}
	signal_setup_done(failed, rec, 0);
}

// Without a handler an interrupted call runs again.
static void restart_without_handler(entry_register_frame *regs)
{
	if ((long)regs->orig_ax < 0)
		return;
	switch ((long)regs->ax) {
	case -ERESTARTNOHAND:
	case -ERESTARTSYS:
	case -ERESTARTNOINTR:
		regs->ax = regs->orig_ax;
		regs->ip -= 2;
		break;
	case -ERESTART_RESTARTBLOCK:
		regs->ax = 0;	// restart_syscall
		regs->ip -= 2;
		break;
	}
}

void arch_do_signal_or_restart(entry_register_frame *regs)
{
	delivery_record rec;
	if (get_signal(&rec)) {
		handle_signal(&rec, regs);
		return;
	}
	restart_without_handler(regs);
	if (current->restore_sigmask) {
		current->restore_sigmask = false;
		set_current_blocked(current->saved_sigmask);
	}
}
