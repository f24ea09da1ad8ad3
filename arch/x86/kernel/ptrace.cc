// The i386 half of process tracing: a stopped task's user registers word by
// word and as register sets, the user area with the debug registers, the
// architecture's requests and the SIGTRAP reports of debug events.
#include <omvek/ptrace.h>
#include <omvek/bug.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/hw_breakpoint.h>
#include <omvek/kernel.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/string.h>
#include <omvek/uaccess.h>
#include <omvek/usercopy.h>
#include <omvek/vmalloc.h>
#include <asm/cpufeature.h>
#include <asm/fpu/api.h>
#include <asm/fpu/signal.h>
#include <asm/fpu/types.h>
#include <asm/fpu/xstate.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/step.h>
#include <asm/switch_to.h>
#include <asm/thread_info.h>
#include <asm/tls.h>
#include <asm/traps.h>

static constexpr unsigned long eflags_tf = 0x100;
// The flags a tracer may change: CF, PF, AF, ZF, SF, TF, DF, OF, RF, AC.
static constexpr unsigned long flag_mask = 0x50dd5;

// The user area: the register record, then (at 252) DR0..DR7.
static constexpr unsigned long user_area_size = 284;
static constexpr unsigned long u_debugreg = 252;
static constexpr unsigned long dr6_reserved_flip = 0xffff0ff0;
static_assert(u_debugreg + 8 * 4 == user_area_size);

static unsigned long current_gs_selector(void)
{
	unsigned long v;
	__asm__ __volatile__("movl %%gs, %0" : "=r"(v));
	return v & 0xffff;
}

unsigned long getreg(task_struct *child, unsigned long offset)
{
	const entry_register_frame *regs = task_pt_regs(child);
	switch (offset) {
	case PT_CS:
	case PT_DS:
	case PT_ES:
	case PT_FS:
	case PT_SS:
		return regs_get_register(regs, (unsigned int)offset) & 0xffff;
	case PT_GS:
		return child == current ? current_gs_selector() : child->thread.gs & 0xffff;
	case PT_FLAGS: {
		unsigned long flags = regs->flags;
		// A trap flag the kernel set for stepping is not the task's.
		if (test_tsk_thread_flag(child, tf_forced_tf))
			flags &= ~eflags_tf;
		return flags;
	}
	default:
		return regs_get_register(regs, (unsigned int)offset);
	}
}

static int set_segment_reg(task_struct *task, unsigned long offset, u16 value)
{
	if (WARN_ON_ONCE(task == current))
		return -EIO;
	// Only user selectors, and cs and ss never null.
	if (value && (value & 3) != 3)
		return -EIO;
	if (!value && (offset == PT_CS || offset == PT_SS))
		return -EIO;
	entry_register_frame *regs = task_pt_regs(task);
	switch (offset) {
	case PT_GS:
		task->thread.gs = value;
		break;
	default:
		*(unsigned long *)((char *)regs + offset) = value;
		break;
	}
	return 0;
}

static int set_flags(task_struct *task, unsigned long value)
{
	entry_register_frame *regs = task_pt_regs(task);
	// A tracer that sets TF itself owns it from now on; one that leaves it
	// out does not clear a TF the kernel set for a step.
	if (value & eflags_tf)
		clear_tsk_thread_flag(task, tf_forced_tf);
	else if (test_tsk_thread_flag(task, tf_forced_tf))
		value |= eflags_tf;
	regs->flags = (regs->flags & ~flag_mask) | (value & flag_mask);
	return 0;
}

int putreg(task_struct *child, unsigned long offset, unsigned long value)
{
	switch (offset) {
	case PT_CS:
	case PT_DS:
	case PT_ES:
	case PT_FS:
	case PT_GS:
	case PT_SS:
		return set_segment_reg(child, offset, (u16)value);
	case PT_FLAGS:
		return set_flags(child, value);
	default:
		*(unsigned long *)((char *)task_pt_regs(child) + offset) = value;
		return 0;
	}
}

// --- Debug registers of the user area ---------------------------------------------

// A ptrace breakpoint fired in the tracee: note its slot in the virtual
// DR6, which the debug exception turns into the SIGTRAP.
static void ptrace_triggered(perf_event *bp, entry_register_frame *regs)
{
	(void)regs;
	thread_struct *thread = &current->thread;
	for (int i = 0; i < HBP_NUM; i++) {
		if (thread->ptrace_bps[i] == bp) {
			thread->virtual_dr6 |= DR_TRAP0 << i;
			break;
		}
	}
}

static perf_event *ptrace_register_breakpoint(task_struct *tsk, int len, int type, unsigned long addr,
					      bool disabled)
{
	perf_event_attr attr = {};
	int gen_len, gen_type;
	int err = arch_bp_generic_fields(len, type, &gen_len, &gen_type);
	if (err)
		return (perf_event *)ERR_PTR(err);
	attr.bp_addr = addr;
	attr.bp_len = (u64)gen_len;
	attr.bp_type = (u32)gen_type;
	attr.disabled = disabled;
	attr.exclude_kernel = 1;
	return register_user_hw_breakpoint(&attr, ptrace_triggered, tsk);
}

static int ptrace_modify_breakpoint(perf_event *bp, int len, int type, bool disabled)
{
	perf_event_attr attr = bp->attr;
	int gen_len, gen_type;
	int err = arch_bp_generic_fields(len, type, &gen_len, &gen_type);
	if (err)
		return err;
	attr.bp_len = (u64)gen_len;
	attr.bp_type = (u32)gen_type;
	attr.disabled = disabled;
	return modify_user_hw_breakpoint(bp, &attr);
}

// DR0..DR3: the slot's address; an empty slot gets a disabled 1-byte write
// breakpoint there.
static int ptrace_set_breakpoint_addr(task_struct *tsk, int nr, unsigned long addr)
{
	thread_struct *t = &tsk->thread;
	perf_event *bp = t->ptrace_bps[nr];
	if (!bp) {
		bp = ptrace_register_breakpoint(tsk, X86_BREAKPOINT_LEN_1, X86_BREAKPOINT_WRITE, addr, true);
		if (IS_ERR(bp))
			return (int)PTR_ERR(bp);
		t->ptrace_bps[nr] = bp;
		return 0;
	}
	perf_event_attr attr = bp->attr;
	attr.bp_addr = addr;
	return modify_user_hw_breakpoint(bp, &attr);
}

// The DR7 the task's breakpoints encode now.
static unsigned long ptrace_get_dr7(perf_event *const bps[])
{
	unsigned long dr7 = 0;
	for (int i = 0; i < HBP_NUM; i++) {
		perf_event *bp = bps[i];
		if (bp && !bp->attr.disabled)
			dr7 |= encode_dr7(i, bp->info.len, bp->info.type);
	}
	return dr7;
}

// One pass over the four slots of a DR7 value; stops at the first slot
// the breakpoint layer refuses.
static int ptrace_apply_dr7(task_struct *tsk, unsigned long data)
{
	thread_struct *thread = &tsk->thread;
	for (int i = 0; i < HBP_NUM; i++) {
		unsigned int len, type;
		bool enabled = decode_dr7(data, i, &len, &type) != 0;
		perf_event *bp = thread->ptrace_bps[i];
		if (!bp) {
			if (!enabled)
				continue;
			bp = ptrace_register_breakpoint(tsk, (int)len, (int)type, 0, false);
			if (IS_ERR(bp))
				return (int)PTR_ERR(bp);
			thread->ptrace_bps[i] = bp;
			continue;
		}
		int rc = ptrace_modify_breakpoint(bp, (int)len, (int)type, !enabled);
		if (rc)
			return rc;
	}
	return 0;
}

// A refused slot leaves every slot as it was.
static int ptrace_write_dr7(task_struct *tsk, unsigned long data)
{
	unsigned long old_dr7 = ptrace_get_dr7(tsk->thread.ptrace_bps);
	int rc = ptrace_apply_dr7(tsk, data & ~0xfc00ul);
	if (rc)
		WARN_ON_ONCE(ptrace_apply_dr7(tsk, old_dr7));
	return rc;
}

static unsigned long ptrace_get_debugreg(task_struct *tsk, int n)
{
	thread_struct *thread = &tsk->thread;
	switch (n) {
	case 0:
	case 1:
	case 2:
	case 3: {
		perf_event *bp = thread->ptrace_bps[n];
		return bp ? bp->info.address : 0;
	}
	case 6:
		return thread->virtual_dr6 ^ dr6_reserved_flip;
	case 7:
		return thread->ptrace_dr7;
	default:
		return 0;
	}
}

static int ptrace_set_debugreg(task_struct *tsk, int n, unsigned long val)
{
	thread_struct *thread = &tsk->thread;
	switch (n) {
	case 0:
	case 1:
	case 2:
	case 3:
		return ptrace_set_breakpoint_addr(tsk, n, val);
	case 6:
		thread->virtual_dr6 = val ^ dr6_reserved_flip;
		return 0;
	case 7: {
		int rc = ptrace_write_dr7(tsk, val);
		if (!rc)
			thread->ptrace_dr7 = val;
		return rc;
	}
	default:
		return -EIO;
	}
}

static int ptrace_peekusr(task_struct *child, unsigned long addr, unsigned long data)
{
	if ((addr & 3) || addr >= user_area_size)
		return -EIO;
	unsigned long tmp = 0;
	if (addr < sizeof(entry_register_frame))
		tmp = getreg(child, addr);
	else if (addr >= u_debugreg)
		tmp = ptrace_get_debugreg(child, (int)((addr - u_debugreg) / 4));
	return put_user(tmp, (unsigned long __user *)data);
}

static int ptrace_pokeusr(task_struct *child, unsigned long addr, unsigned long data)
{
	if ((addr & 3) || addr >= user_area_size)
		return -EIO;
	if (addr < sizeof(entry_register_frame))
		return putreg(child, addr, data);
	if (addr >= u_debugreg)
		return ptrace_set_debugreg(child, (int)((addr - u_debugreg) / 4), data);
	return -EIO;
}

// --- Register sets -------------------------------------------------------------------------

static int genregs_get(task_struct *target, const register_set *set, void *buf, unsigned int size)
{
	(void)set;
	unsigned long *out = (unsigned long *)buf;
	unsigned int n = size / sizeof(unsigned long);
	for (unsigned int i = 0; i < n; i++)
		out[i] = getreg(target, i * sizeof(unsigned long));
	return (int)(size - n * sizeof(unsigned long));
}

static int genregs_set(task_struct *target, const register_set *set, unsigned int pos, unsigned int count,
		       const void *kbuf, const void __user *ubuf)
{
	(void)set;
	if (pos % 4 || count % 4 || pos + count > sizeof(entry_register_frame))
		return -EINVAL;
	for (unsigned int off = pos; off < pos + count; off += 4) {
		unsigned long v;
		if (kbuf) {
			v = ((const unsigned long *)kbuf)[(off - pos) / 4];
		} else if (get_user(v, (const unsigned long __user *)((const char __user *)ubuf + (off - pos)))) {
			return -EFAULT;
		}
		int ret = putreg(target, off, v);
		if (ret)
			return ret;
	}
	return 0;
}

// The stopped task's FPU image in memory (the switch saved it); the
// current task's is saved first.
static fpstate_record *sync_fpstate(task_struct *target)
{
	if (target == current)
		fpu_sync_fpstate(&target->thread.fpu);
	return target->thread.fpu.fpstate;
}

// The image changed under a stopped task: its registers load from memory.
static void fpstate_changed(task_struct *target)
{
	if (target != current)
		target->thread.fpu.last_cpu = ~0u;
}

static int regset_fpregs_active(task_struct *target, const register_set *set)
{
	(void)target;
	return (int)set->n;
}

static int fpregs_get(task_struct *target, const register_set *set, void *buf, unsigned int size)
{
	(void)set;
	fregs_state env;
	convert_from_fxsr(&env, &sync_fpstate(target)->regs.fxsave);
	unsigned int n = size < sizeof(env) ? size : (unsigned int)sizeof(env);
	memcpy(buf, &env, n);
	return (int)(size - n);
}

// Copies count bytes for [pos, pos + count) of a record of size bytes at
// dst from the caller's kernel or user buffer: 0, -EINVAL for a window
// outside the record, -EFAULT.
static int regset_copyin(void *dst, unsigned int size, unsigned int pos, unsigned int count, const void *kbuf,
			 const void __user *ubuf)
{
	if (pos > size || count > size - pos)
		return -EINVAL;
	if (kbuf)
		memcpy((char *)dst + pos, kbuf, count);
	else if (copy_from_user((char *)dst + pos, ubuf, count))
		return -EFAULT;
	return 0;
}

static int fpregs_set(task_struct *target, const register_set *set, unsigned int pos, unsigned int count,
		      const void *kbuf, const void __user *ubuf)
{
	(void)set;
	fpstate_record *fps = sync_fpstate(target);
	fregs_state env;
	convert_from_fxsr(&env, &fps->regs.fxsave);
	int err = regset_copyin(&env, sizeof(env), pos, count, kbuf, ubuf);
	if (err)
		return err;
	convert_to_fxsr(&fps->regs.fxsave, &env);
	fpstate_changed(target);
	return 0;
}

static int regset_xregset_fpregs_active(task_struct *target, const register_set *set)
{
	(void)target;
	return (int)set->n;
}

static int xfpregs_get(task_struct *target, const register_set *set, void *buf, unsigned int size)
{
	(void)set;
	const fxregs_state *fx = &sync_fpstate(target)->regs.fxsave;
	unsigned int n = size < sizeof(*fx) ? size : (unsigned int)sizeof(*fx);
	memcpy(buf, fx, n);
	return (int)(size - n);
}

static int xfpregs_set(task_struct *target, const register_set *set, unsigned int pos, unsigned int count,
		       const void *kbuf, const void __user *ubuf)
{
	(void)set;
	fpstate_record *fps = sync_fpstate(target);
	fxregs_state fx = fps->regs.fxsave;
	int err = regset_copyin(&fx, sizeof(fx), pos, count, kbuf, ubuf);
	if (err)
		return err;
	// Reserved MXCSR bits would make the restore fault.
	if (fx.mxcsr & ~(fps->regs.fxsave.mxcsr_mask ? fps->regs.fxsave.mxcsr_mask : 0xffbfu))
		return -EINVAL;
	fps->regs.fxsave = fx;
	fpstate_changed(target);
	return 0;
}

static int xstateregs_get(task_struct *target, const register_set *set, void *buf, unsigned int size)
{
	(void)set;
	if (!boot_cpu_has(cap_xsave))
		return -ENODEV;
	fpstate_record *fps = sync_fpstate(target);
	unsigned int n = size < fps->user_size ? size : fps->user_size;
	memcpy(buf, &fps->regs, n);
	if (size > n)
		memset((char *)buf + n, 0, size - n);
	return 0;
}

// The whole image in the standard format, nothing less: header, MXCSR and
// components are checked as a signal return checks them, and PKRU goes to
// the task's saved value.
static int xstateregs_set(task_struct *target, const register_set *set, unsigned int pos, unsigned int count,
			  const void *kbuf, const void __user *ubuf)
{
	(void)set;
	if (!boot_cpu_has(cap_xsave))
		return -ENODEV;
	if (pos != 0 || count != fpu_config_user.max_size)
		return -EFAULT;
	void *tmp = nullptr;
	if (!kbuf) {
		tmp = vmalloc(count);
		if (!tmp)
			return -ENOMEM;
		if (copy_from_user(tmp, ubuf, count)) {
			vfree(tmp);
			return -EFAULT;
		}
		kbuf = tmp;
	}
	fpstate_record *fps = sync_fpstate(target);
	int ret = copy_uabi_from_kernel_to_xstate(fps, kbuf, &target->thread.pkru);
	fpstate_changed(target);
	vfree(tmp);
	return ret;
}

static int tls_active(task_struct *target, const register_set *set)
{
	(void)set;
	return regset_tls_active(target);
}

static int tls_get(task_struct *target, const register_set *set, void *buf, unsigned int size)
{
	(void)set;
	unsigned int n = size - size % (unsigned int)sizeof(user_desc);
	if (n > GDT_ENTRY_TLS_ENTRIES * sizeof(user_desc))
		n = GDT_ENTRY_TLS_ENTRIES * sizeof(user_desc);
	if (n) {
		int ret = regset_tls_get(target, 0, n, (user_desc *)buf);
		if (ret)
			return ret;
	}
	return (int)(size - n);
}

static int tls_set(task_struct *target, const register_set *set, unsigned int pos, unsigned int count,
		   const void *kbuf, const void __user *ubuf)
{
	(void)set;
	return regset_tls_set(target, pos, count, kbuf, ubuf);
}

// stand-in(arch/x86/kernel): the I/O permission bitmap of ioperm; no task
// has one, so the set is inactive and reads give -ENXIO.
static int ioperm_active(task_struct *target, const register_set *set)
{
	(void)set;
	return target->thread.io_bitmap ? 1 : 0;
}

static int ioperm_get(task_struct *target, const register_set *set, void *buf, unsigned int size)
{
	(void)set;
	(void)buf;
	(void)size;
	(void)target;
	return -ENXIO;
}

enum x86_regset_32 {
	REGSET32_GENERAL,
	REGSET32_FP,
	REGSET32_XFP,
	REGSET32_XSTATE,
	REGSET32_TLS,
	REGSET32_IOPERM,
};

// The XSAVE set's size is the user image's, known once the FPU is set up.
static register_set x86_32_regsets[] = {
	[REGSET32_GENERAL] = {.get = genregs_get, .set = genregs_set, .active = nullptr, .writeback = nullptr,
			      .n = sizeof(entry_register_frame) / 4, .size = 4, .align = 4, .bias = 0,
			      .core_note_type = 1},
	[REGSET32_FP] = {.get = fpregs_get, .set = fpregs_set, .active = regset_fpregs_active, .writeback = nullptr,
			 .n = sizeof(fregs_state) / 4, .size = 4, .align = 4, .bias = 0, .core_note_type = 2},
	[REGSET32_XFP] = {.get = xfpregs_get, .set = xfpregs_set, .active = regset_xregset_fpregs_active,
			  .writeback = nullptr, .n = sizeof(fxregs_state) / 4, .size = 4, .align = 4, .bias = 0,
			  .core_note_type = 0x46e62b7f},
	[REGSET32_XSTATE] = {.get = xstateregs_get, .set = xstateregs_set, .active = regset_fpregs_active,
			     .writeback = nullptr, .n = 0, .size = 8, .align = 64, .bias = 0, .core_note_type = 0x202},
	[REGSET32_TLS] = {.get = tls_get, .set = tls_set, .active = tls_active, .writeback = nullptr,
			  .n = GDT_ENTRY_TLS_ENTRIES, .size = sizeof(user_desc), .align = sizeof(u32),
			  .bias = GDT_ENTRY_TLS_MIN, .core_note_type = 0x200},
	[REGSET32_IOPERM] = {.get = ioperm_get, .set = nullptr, .active = ioperm_active, .writeback = nullptr,
			     .n = 8192 / 4, .size = 4, .align = 4, .bias = 0, .core_note_type = 0x201},
};

static const user_regset_view user_x86_32_view = {
	.name = "i386",
	.regsets = x86_32_regsets,
	.n = sizeof(x86_32_regsets) / sizeof(x86_32_regsets[0]),
	.e_flags = 0,
	.e_machine = 3,
	.ei_osabi = 0,
};

const user_regset_view *task_user_regset_view(task_struct *task)
{
	(void)task;
	// The XSAVE image's size is fixed once the FPU code sized it.
	if (!x86_32_regsets[REGSET32_XSTATE].n)
		x86_32_regsets[REGSET32_XSTATE].n = fpu_config_user.max_size / 8;
	return &user_x86_32_view;
}

// A fixed-size register block between the tracer's buffer and a set.
static long copy_set_to_user(task_struct *child, int setno, unsigned int size, void __user *data)
{
	if (!access_ok(data, size))
		return -EFAULT;
	return copy_regset_to_user(child, task_user_regset_view(child), (unsigned int)setno, 0, size, data);
}

static long copy_set_from_user(task_struct *child, int setno, unsigned int size, const void __user *data)
{
	if (!access_ok(data, size))
		return -EFAULT;
	return copy_regset_from_user(child, task_user_regset_view(child), (unsigned int)setno, 0, size, data);
}

long arch_ptrace(task_struct *child, long request, unsigned long addr, unsigned long data)
{
	void __user *datap = (void __user *)data;
	long ret;
	switch (request) {
	case PTRACE_PEEKUSR:
		return ptrace_peekusr(child, addr, data);
	case PTRACE_POKEUSR:
		return ptrace_pokeusr(child, addr, data);
	case PTRACE_GETREGS:
		return copy_set_to_user(child, REGSET32_GENERAL, sizeof(entry_register_frame), datap);
	case PTRACE_SETREGS:
		return copy_set_from_user(child, REGSET32_GENERAL, sizeof(entry_register_frame), datap);
	case PTRACE_GETFPREGS:
		return copy_set_to_user(child, REGSET32_FP, sizeof(fregs_state), datap);
	case PTRACE_SETFPREGS:
		return copy_set_from_user(child, REGSET32_FP, sizeof(fregs_state), datap);
	case PTRACE_GETFPXREGS:
		ret = copy_set_to_user(child, REGSET32_XFP, sizeof(fxregs_state), datap);
		return ret ? -EIO : 0;
	case PTRACE_SETFPXREGS:
		ret = copy_set_from_user(child, REGSET32_XFP, sizeof(fxregs_state), datap);
		return ret ? -EIO : 0;
	case PTRACE_GET_THREAD_AREA:
		if ((long)addr < 0)
			return -EIO;
		return do_get_thread_area(child, (int)addr, (user_desc __user *)datap);
	case PTRACE_SET_THREAD_AREA:
		if ((long)addr < 0)
			return -EIO;
		return do_set_thread_area(child, (int)addr, (user_desc __user *)datap, 0);
	default:
		return ptrace_request(child, request, addr, data);
	}
}

void ptrace_disable(task_struct *child)
{
	user_disable_single_step(child);
}

// --- Register names for tracing tools ---------------------------------------------------

struct reg_name_offset {
	const char *name;
	unsigned int offset;
};

static constexpr reg_name_offset reg_names[] = {
	{"bx", PT_BX}, {"cx", PT_CX}, {"dx", PT_DX}, {"si", PT_SI}, {"di", PT_DI}, {"bp", PT_BP},
	{"ax", PT_AX}, {"ds", PT_DS}, {"es", PT_ES}, {"fs", PT_FS}, {"gs", PT_GS}, {"orig_ax", PT_ORIG_AX},
	{"ip", PT_IP}, {"cs", PT_CS}, {"flags", PT_FLAGS}, {"sp", PT_SP}, {"ss", PT_SS},
};

int regs_query_register_offset(const char *name)
{
	for (const reg_name_offset &r : reg_names)
		if (!strcmp(name, r.name))
			return (int)r.offset;
	return -EINVAL;
}

const char *regs_query_register_name(unsigned int offset)
{
	for (const reg_name_offset &r : reg_names)
		if (r.offset == offset)
			return r.name;
	return nullptr;
}

// --- SIGTRAP reports --------------------------------------------------------------------

void send_sigtrap(entry_register_frame *regs, int error_code, int si_code)
{
	task_struct *tsk = current;
	tsk->thread.trap_nr = X86_TRAP_DB;
	tsk->thread.error_code = (unsigned long)error_code;
	(void)force_sig_fault(SIGTRAP, si_code, user_mode(regs) ? (void __user *)regs->ip : nullptr);
}

void user_single_step_report(entry_register_frame *regs)
{
	send_sigtrap(regs, 0, TRAP_BRKPT);
}
