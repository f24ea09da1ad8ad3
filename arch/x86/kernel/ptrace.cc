// The i386 half of process tracing: a stopped task's user registers word by
// word and as register sets, the user area with the debug registers, the
// architecture's requests and the SIGTRAP reports of debug events.
#include <omvek/ptrace.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/string.h>
#include <omvek/uaccess.h>
#include <omvek/usercopy.h>
#include <asm/fpu/api.h>
#include <asm/fpu/signal.h>
#include <asm/fpu/types.h>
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

// stand-in(kernel/events): breakpoints as performance events; without that
// layer no breakpoint is ever installed, so DR0..DR3 read 0 and writes of
// them, and of enable bits in DR7, are refused by the breakpoint layer.
static unsigned long ptrace_get_debugreg(task_struct *tsk, int n)
{
	switch (n) {
	case 0:
	case 1:
	case 2:
	case 3:
	case 4:
	case 5:
		return 0;
	case 6:
		return tsk->thread.virtual_dr6 ^ dr6_reserved_flip;
	default:
		return tsk->thread.ptrace_dr7;
	}
}

static int ptrace_set_debugreg(task_struct *tsk, int n, unsigned long val)
{
	switch (n) {
	case 0:
	case 1:
	case 2:
	case 3:
		return -ENOSPC;
	case 6:
		tsk->thread.virtual_dr6 = val ^ dr6_reserved_flip;
		return 0;
	case 7: {
		// Each slot's enable bits (L and G); an enabled slot needs a
		// breakpoint registered, which fails without the layer.
		unsigned long data = val & ~0xfc00ul;
		for (int i = 0; i < 4; i++)
			if ((data >> (i * 2)) & 3)
				return -ENOSPC;
		tsk->thread.ptrace_dr7 = val;
		return 0;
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
	fpstate_record *fps = sync_fpstate(target);
	unsigned int n = size < fps->user_size ? size : fps->user_size;
	memcpy(buf, &fps->regs, n);
	if (size > n)
		memset((char *)buf + n, 0, size - n);
	return 0;
}

// stand-in(arch/x86/kernel/fpu): writing an XSAVE image needs the
// component checks of the extended-state code; only the legacy area and
// the header's feature bits within the task's user set are taken.
static int xstateregs_set(task_struct *target, const register_set *set, unsigned int pos, unsigned int count,
			  const void *kbuf, const void __user *ubuf)
{
	(void)set;
	if (pos != 0 || count < sizeof(fxregs_state) + sizeof(xstate_header))
		return -EFAULT;
	fpstate_record *fps = sync_fpstate(target);
	struct {
		fxregs_state fx;
		xstate_header hdr;
	} head;
	if (kbuf)
		memcpy(&head, kbuf, sizeof(head));
	else if (copy_from_user(&head, ubuf, sizeof(head)))
		return -EFAULT;
	if (head.hdr.xfeatures & ~fps->user_xfeatures)
		return -EINVAL;
	fps->regs.xsave.i387 = head.fx;
	fps->regs.xsave.header.xfeatures = (fps->regs.xsave.header.xfeatures & ~fps->user_xfeatures) |
					   head.hdr.xfeatures;
	fpstate_changed(target);
	return 0;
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
