// The FPU core.
//
// A task's FPU state is saved eagerly when it stops running and loaded
// lazily: the registers stay in the processor until someone else uses
// them, and a task's image is loaded only on its way back to user mode.
// fpregs_owner and the context's last_cpu together say whether the
// registers still hold a task's values.
#include <omvek/bug.h>
#include <omvek/compiler.h>
#include <omvek/errno.h>
#include <omvek/jiffies.h>
#include <omvek/preempt.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/slab.h>
#include <omvek/uaccess.h>
#include <omvek/string.h>
#include <asm/fpu.h>
#include <asm/fpu/api.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <asm/fpu/xstate.h>
#include "internal.h"

DEFINE_PER_CPU(bool, kernel_fpu_active);
DEFINE_PER_CPU(fpu_context *, fpregs_owner);

fpu_size_config fpu_config_kernel;
fpu_size_config fpu_config_user;
fpstate_record init_fpstate_image;
u32 mxcsr_feature_mask = ~0u;

// Kernel threads and user workers never own user FPU state.
static bool fpu_task_kernel_only(const task_struct *tsk)
{
	return tsk->flags & (PF_KTHREAD | PF_USER_WORKER);
}

static bool fpu_task_need_load(const task_struct *tsk)
{
	return test_tsk_thread_flag(tsk, tf_need_fpu_load);
}

void fpregs_lock(void)
{
	local_bh_disable();
}

void fpregs_unlock(void)
{
	local_bh_enable();
}

static bool fpregs_state_valid(const fpu_context *fpu, unsigned int cpu)
{
	return this_cpu_read(fpregs_owner) == fpu && fpu->last_cpu == cpu;
}

static void fpregs_activate(fpu_context *fpu)
{
	*this_cpu_ptr_of(fpregs_owner) = fpu;
	fpu->last_cpu = smp_processor_id();
}

void save_fpregs_to_fpstate(fpu_context *fpu)
{
	fpstate_record *fps = fpu->fpstate;

	if (use_xsave()) {
		os_xsave(&fps->regs.xsave, fps->xfeatures);
		// Remembered for the per-process status file: AVX-512 upper
		// state makes a task expensive to switch.
		if (fps->regs.xsave.header.xfeatures & XFEATURE_MASK_AVX512_UPPER)
			fpu->avx512_timestamp = jiffies;
		return;
	}
	if (use_fxsr()) {
		fxsave(&fps->regs.fxsave);
		return;
	}
	fnsave(&fps->regs.fsave);
	frstor(&fps->regs.fsave);
}

void restore_fpregs_from_fpstate(fpstate_record *fpstate, u64 mask)
{
	// Processors that leak the x87 instruction and data pointers across
	// FXSAVE/FXRSTOR get defined values there from a harmless load.
	if (boot_cpu_has_bug(bug_fxsave_leak))
		__asm__ __volatile__("fnclex\n\temms\n\tfildl %[addr]"
				     : : [addr] "m"(*(const u32 *)&fpstate->regs));

	if (use_xsave())
		os_xrstor(&fpstate->regs.xsave, mask & fpu_config_kernel.max_features);
	else if (use_fxsr())
		fxrstor(&fpstate->regs.fxsave);
	else
		frstor(&fpstate->regs.fsave);
}

void fpu_reset_from_exception_fixup(void)
{
	restore_fpregs_from_fpstate(&init_fpstate_image, XFEATURE_MASK_FPSTATE);
}

bool irq_fpu_usable(void)
{
	if (WARN_ON_ONCE(in_nmi()))
		return false;
	if (this_cpu_read(kernel_fpu_active))
		return false;
	if (!in_hardirq())
		return true;
	// A hard interrupt that arrived while bottom halves were off may
	// have interrupted a section holding the FPU register lock.
	return !(preempt_count_raw() & SOFTIRQ_MASK);
}

void kernel_fpu_begin_mask(unsigned int kfpu_mask)
{
	WARN_ON_ONCE(!irq_fpu_usable());
	*this_cpu_ptr_of(kernel_fpu_active) = true;

	task_struct *tsk = current;
	if (!fpu_task_kernel_only(tsk) && !fpu_task_need_load(tsk)) {
		set_tsk_thread_flag(tsk, tf_need_fpu_load);
		save_fpregs_to_fpstate(&tsk->thread.fpu);
	}
	// Whatever the kernel leaves in the registers is nobody's state.
	*this_cpu_ptr_of(fpregs_owner) = nullptr;

	if ((kfpu_mask & KFPU_MXCSR) && boot_cpu_has(cap_sse))
		ldmxcsr(MXCSR_DEFAULT);
	if (kfpu_mask & KFPU_387)
		__asm__ __volatile__("fninit");
}

void kernel_fpu_end(void)
{
	WARN_ON_ONCE(!this_cpu_read(kernel_fpu_active));
	*this_cpu_ptr_of(kernel_fpu_active) = false;
}

static void fpregs_restore_userregs(void)
{
	task_struct *tsk = current;
	fpu_context *fpu = &tsk->thread.fpu;

	if (WARN_ON_ONCE(fpu_task_kernel_only(tsk)))
		return;
	if (!fpregs_state_valid(fpu, smp_processor_id())) {
		restore_fpregs_from_fpstate(fpu->fpstate, XFEATURE_MASK_FPSTATE);
		fpregs_activate(fpu);
	}
	clear_tsk_thread_flag(tsk, tf_need_fpu_load);
}

void switch_fpu_return(void)
{
	fpregs_restore_userregs();
}

void fpregs_lock_and_load(void)
{
	fpregs_lock();
	WARN_ON_ONCE(this_cpu_read(kernel_fpu_active));
	WARN_ON_ONCE(fpu_task_kernel_only(current));
	if (fpu_task_need_load(current))
		fpregs_restore_userregs();
}

void fpregs_mark_activate(void)
{
	fpregs_activate(&current->thread.fpu);
	clear_tsk_thread_flag(current, tf_need_fpu_load);
}

void fpu_sync_fpstate(fpu_context *fpu)
{
	WARN_ON_ONCE(fpu != &current->thread.fpu);
	fpregs_lock();
	if (!fpu_task_need_load(current))
		save_fpregs_to_fpstate(fpu);
	fpregs_unlock();
}

void switch_fpu_prepare(task_struct *old, int cpu)
{
	if (fpu_task_need_load(old) || fpu_task_kernel_only(old))
		return;
	save_fpregs_to_fpstate(&old->thread.fpu);
	old->thread.fpu.last_cpu = cpu;
}

static void __fpstate_reset(fpstate_record *fps, u64 xfd)
{
	fps->size = fpu_config_kernel.default_size;
	fps->user_size = fpu_config_user.default_size;
	fps->xfeatures = fpu_config_kernel.default_features;
	fps->user_xfeatures = fpu_config_user.default_features;
	fps->xfd = xfd;
}

void fpstate_reset(fpu_context *fpu)
{
	fpu->fpstate = &fpu->__fpstate;
	__fpstate_reset(fpu->fpstate, init_fpstate_image.xfd);

	fpu->perm.__state_perm = fpu_config_kernel.default_features;
	fpu->perm.__state_size = fpu_config_kernel.default_size;
	fpu->perm.__user_state_size = fpu_config_user.default_size;
	fpu->guest_perm = fpu->perm;
}

// The reset image: with XSAVE only the legacy area and the header, as
// every other component starts in its initial state.
static void fpu_copy_init_image(fpstate_record *dst)
{
	u32 size = use_xsave() ? XSAVE_LEGACY_HDR_SIZE : fpu_config_kernel.default_size;

	if (WARN_ON_ONCE(size > sizeof(dst->regs)))
		size = sizeof(dst->regs);
	memcpy(&dst->regs, &init_fpstate_image.regs, size);
}

void fpstate_init_user(fpstate_record *fpstate)
{
	if (use_xsave() && use_compacted())
		fpstate->regs.xsave.header.xcomp_bv = XCOMP_BV_COMPACTED_FORMAT | fpstate->xfeatures;

	if (use_fxsr()) {
		fpstate->regs.fxsave.cwd = 0x37f;
		fpstate->regs.fxsave.mxcsr = MXCSR_DEFAULT;
	} else {
		fpstate->regs.fsave.cwd = 0xffff037fu;
		fpstate->regs.fsave.swd = 0xffff0000u;
		fpstate->regs.fsave.twd = 0xffffffffu;
		fpstate->regs.fsave.fos = 0xffff0000u;
	}
}

int fpu_clone(task_struct *dst, unsigned long clone_flags, bool minimal, unsigned long ssp)
{
	(void)clone_flags;
	(void)ssp;
	fpu_context *dst_fpu = &dst->thread.fpu;

	dst_fpu->last_cpu = -1u;
	fpstate_reset(dst_fpu);
	set_tsk_thread_flag(dst, tf_need_fpu_load);

	// Kernel threads and user workers never return to user mode with
	// the parent's registers; they start from the reset image.
	if (minimal) {
		fpu_copy_init_image(dst_fpu->fpstate);
		return 0;
	}

	fpregs_lock();
	if (fpu_task_need_load(current))
		fpregs_restore_userregs();
	save_fpregs_to_fpstate(dst_fpu);
	fpregs_unlock();

	// A child never inherits the parent's PASID.
	if (use_xsave())
		dst_fpu->fpstate->regs.xsave.header.xfeatures &= ~XFEATURE_MASK_PASID;
	return 0;
}

void fpu_flush_thread(void)
{
	task_struct *tsk = current;
	fpu_context *fpu = &tsk->thread.fpu;

	fpstate_reset(fpu);
	fpregs_lock();
	fpu->last_cpu = -1u;
	fpu_copy_init_image(fpu->fpstate);
	set_tsk_thread_flag(tsk, tf_need_fpu_load);
	fpregs_unlock();
}

void fpu__drop(fpu_context *fpu)
{
	if (fpu != &current->thread.fpu)
		return;
	// A pending x87 exception would be raised by FWAIT; it is of no
	// interest any more and ignored through the fix-up.
	__asm__ __volatile__("1:	fwait\n"
			     "2:\n" _ASM_EXTABLE(1b, 2b));
	*this_cpu_ptr_of(fpregs_owner) = nullptr;
}

void fpu__clear_user_states(fpu_context *fpu)
{
	fpregs_lock();
	if ((fpu_config_kernel.max_features & XFEATURE_MASK_SUPERVISOR_SUPPORTED) &&
	    !fpregs_state_valid(fpu, smp_processor_id()))
		os_xrstor(&fpu->fpstate->regs.xsave,
			  fpu_config_kernel.max_features & XFEATURE_MASK_SUPERVISOR_SUPPORTED);

	// PKRU stays: user space changes it only through its own instruction.
	if (use_xsave())
		os_xrstor(&init_fpstate_image.regs.xsave,
			  XFEATURE_MASK_USER_SUPPORTED & ~XFEATURE_MASK_PKRU & fpu_config_kernel.max_features);
	else if (use_fxsr())
		fxrstor(&init_fpstate_image.regs.fxsave);
	else
		frstor(&init_fpstate_image.regs.fsave);

	fpregs_mark_activate();
	fpregs_unlock();
}

int fpu__exception_code(fpu_context *fpu, int trap_nr)
{
	unsigned int err;

	if (trap_nr == 16) {
		u32 cwd, swd;
		if (use_fxsr()) {
			cwd = fpu->fpstate->regs.fxsave.cwd;
			swd = fpu->fpstate->regs.fxsave.swd;
		} else {
			cwd = fpu->fpstate->regs.fsave.cwd;
			swd = fpu->fpstate->regs.fsave.swd;
		}
		err = swd & ~cwd;
	} else {
		// MXCSR bits 7-12 mask the exceptions whose flags are bits 0-5.
		if (!boot_cpu_has(cap_sse))
			return 0;
		u32 mxcsr = fpu->fpstate->regs.fxsave.mxcsr;
		err = mxcsr & ~(mxcsr >> 7);
	}

	if (err & 0x001)
		return FPE_FLTINV;
	if (err & 0x004)
		return FPE_FLTDIV;
	if (err & 0x008)
		return FPE_FLTOVF;
	if (err & 0x012)
		return FPE_FLTUND;
	if (err & 0x020)
		return FPE_FLTRES;
	return 0;
}

void fpu_thread_struct_whitelist(unsigned long *offset, unsigned long *size)
{
	*offset = offsetof(thread_struct, fpu.__fpstate.regs);
	*size = fpu_config_kernel.default_size;
}

// --- Guest state for the virtual-machine code ---------------------------------

bool fpu_alloc_guest_fpstate(guest_fpu_context *gfpu)
{
	// stand-in(mm): the virtual allocator; guest images come from the slab
	// allocator, whose power-of-two objects keep the 64-byte alignment.
	u32 size = fpu_config_kernel.default_size + offsetof(fpstate_record, regs);
	fpstate_record *fps = static_cast<fpstate_record *>(kzalloc(size, GFP_KERNEL));
	if (!fps)
		return false;

	__fpstate_reset(fps, 0);
	fpstate_init_user(fps);
	fps->is_valloc = true;
	fps->is_guest = true;

	gfpu->fpstate = fps;
	gfpu->xfeatures = fpu_config_user.default_features;
	gfpu->perm = fpu_config_user.default_features;
	gfpu->uabi_size = FPU_GUEST_UABI_SIZE;
	if (WARN_ON_ONCE(fpu_config_user.default_size > gfpu->uabi_size))
		gfpu->uabi_size = fpu_config_user.default_size;
	return true;
}

void fpu_free_guest_fpstate(guest_fpu_context *gfpu)
{
	fpstate_record *fps = gfpu->fpstate;

	if (!fps)
		return;
	// A record loaded into its task stays: the task still points at it.
	if (WARN_ON_ONCE(!fps->is_valloc || !fps->is_guest || fps->in_use))
		return;
	gfpu->fpstate = nullptr;
	kfree(fps);
}

int fpu_enable_guest_xfd_features(guest_fpu_context *gfpu, u64 xfeatures)
{
	// No component is enabled on first use on this build.
	return (xfeatures & ~gfpu->xfeatures) ? -EPERM : 0;
}

int fpu_swap_kvm_fpstate(guest_fpu_context *gfpu, bool enter_guest)
{
	fpstate_record *guest_fps = gfpu->fpstate;
	fpu_context *fpu = &current->thread.fpu;
	fpstate_record *cur_fps = fpu->fpstate;

	fpregs_lock();
	if (!cur_fps->is_confidential && !fpu_task_need_load(current))
		save_fpregs_to_fpstate(fpu);

	if (enter_guest) {
		fpu->__task_fpstate = cur_fps;
		fpu->fpstate = guest_fps;
		guest_fps->in_use = true;
	} else {
		guest_fps->in_use = false;
		fpu->fpstate = fpu->__task_fpstate;
		fpu->__task_fpstate = nullptr;
	}

	cur_fps = fpu->fpstate;
	if (!cur_fps->is_confidential)
		restore_fpregs_from_fpstate(cur_fps, XFEATURE_MASK_FPSTATE);
	fpregs_mark_activate();
	fpregs_unlock();
	return 0;
}

void fpu_copy_guest_fpstate_to_uabi(guest_fpu_context *gfpu, void *buf, unsigned int size, u64 xfeatures,
				    u32 pkru)
{
	fpstate_record *kstate = gfpu->fpstate;

	if (use_xsave()) {
		__copy_xstate_to_uabi_buf(membuf{buf, size}, kstate, xfeatures, pkru, XSTATE_COPY_XSAVE);
		return;
	}
	// Marked as x87 and SSE state, so that a monitor on an XSAVE host can
	// load it.
	xregs_state *ustate = static_cast<xregs_state *>(buf);
	memcpy(&ustate->i387, &kstate->regs.fxsave, sizeof(fxregs_state));
	ustate->header.xfeatures = XFEATURE_MASK_FPSSE;
}

int fpu_copy_uabi_to_guest_fpstate(guest_fpu_context *gfpu, const void *buf, u64 xcr0, u32 *vpkru)
{
	fpstate_record *kstate = gfpu->fpstate;
	const xregs_state *ustate = static_cast<const xregs_state *>(buf);

	if (!use_xsave()) {
		if (ustate->header.xfeatures & ~XFEATURE_MASK_FPSSE)
			return -EINVAL;
		if (ustate->i387.mxcsr & ~mxcsr_feature_mask)
			return -EINVAL;
		memcpy(&kstate->regs.fxsave, &ustate->i387, sizeof(fxregs_state));
		return 0;
	}

	if (ustate->header.xfeatures & ~xcr0)
		return -EINVAL;
	if (WARN_ON_ONCE(ustate->header.xfeatures & kstate->xfd))
		return -EINVAL;
	// The guest's PKRU changes only when the image carries one.
	if (!(ustate->header.xfeatures & XFEATURE_MASK_PKRU))
		vpkru = nullptr;
	return copy_uabi_from_kernel_to_xstate(kstate, ustate, vpkru);
}

// stand-in(kernel): the thread-group leader of the task record, which keeps
// the group's permissions; until it exists each task stands for its group.
static task_struct *fpu_group_leader(void)
{
	return current;
}

u64 xstate_get_guest_group_perm(void)
{
	return fpu_group_leader()->thread.fpu.guest_perm.__state_perm;
}

long fpu_xstate_prctl(int option, unsigned long arg2)
{
	u64 __user *uptr = reinterpret_cast<u64 __user *>(arg2);
	u64 value;

	switch (option) {
	case ARCH_GET_XCOMP_SUPP:
		value = fpu_config_user.max_features | fpu_config_user.legacy_features;
		break;
	case ARCH_GET_XCOMP_PERM:
		value = fpu_group_leader()->thread.fpu.perm.__state_perm & XFEATURE_MASK_USER_SUPPORTED;
		break;
	case ARCH_GET_XCOMP_GUEST_PERM:
		value = fpu_group_leader()->thread.fpu.guest_perm.__state_perm & XFEATURE_MASK_USER_SUPPORTED;
		break;
	case ARCH_REQ_XCOMP_PERM:
	case ARCH_REQ_XCOMP_GUEST_PERM:
		// Nothing is enabled on request on this build.
		return -EOPNOTSUPP;
	default:
		return -EINVAL;
	}
	return copy_to_user(uptr, &value, sizeof(value)) ? -EFAULT : 0;
}
