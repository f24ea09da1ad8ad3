// The FPU area of a 32-bit signal frame: the legacy x87 environment, the
// FXSAVE (or XSAVE) image with the software bytes that describe it, and the
// second magic word after it. Delivery writes the task's image there;
// sigreturn reads it back into the task's image, which the return to user
// mode then loads.
#include <omvek/errno.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/uaccess.h>
#include <asm/fpu/api.h>
#include <asm/fpu/signal.h>
#include <asm/fpu/xstate.h>
#include <asm/mmap.h>
#include <asm/switch_to.h>
#include <asm/thread_info.h>
#include "internal.h"

static fpstate_record *task_fps(void) { return current->thread.fpu.fpstate; }

unsigned long fpu_user_frame_size(void)
{
	unsigned long size = task_fps()->user_size;
	if (use_xsave())
		size += FP_XSTATE_MAGIC2_SIZE;
	if (use_fxsr())
		size += FXSR_FRAME_LEGACY_SIZE;
	return size;
}

unsigned long fpu__alloc_mathframe(unsigned long sp, bool ia32_frame, unsigned long *buf_fx, unsigned long *size)
{
	unsigned long frame_size = task_fps()->user_size;
	if (use_xsave())
		frame_size += FP_XSTATE_MAGIC2_SIZE;
	sp = (sp - frame_size) & ~63ul;
	*buf_fx = sp;
	if (ia32_frame && use_fxsr()) {
		frame_size += FXSR_FRAME_LEGACY_SIZE;
		sp -= FXSR_FRAME_LEGACY_SIZE;
	}
	*size = frame_size;
	return sp;
}

static bool user_range_ok(unsigned long addr, unsigned long size)
{
	return addr < TASK_SIZE_MAX && size <= TASK_SIZE_MAX - addr;
}

// The legacy tag of a register whose not-empty bit is set.
static unsigned int fp_tag(const u16 *st)
{
	unsigned int exp = st[4] & 0x7fff;
	if (exp == 0x7fff)
		return 2;
	if (exp == 0)
		return (st[0] | st[1] | st[2] | st[3]) ? 2 : 1;
	return (st[3] & 0x8000) ? 0 : 2;
}

void convert_from_fxsr(fregs_state *env, const fxregs_state *fx)
{
	env->cwd = fx->cwd | 0xffff0000u;
	env->swd = fx->swd | 0xffff0000u;
	unsigned int top = (fx->swd >> 11) & 7;
	u32 tag = 0xffff0000u;
	for (unsigned int r = 0; r < 8; r++) {
		unsigned int t = 3;
		if (fx->twd & (1u << r)) {
			unsigned int slot = (r - top) & 7;
			t = fp_tag((const u16 *)((const u8 *)fx->st_space + 16 * slot));
		}
		tag |= t << (2 * r);
	}
	env->twd = tag;
	env->fip = fx->fip;
	env->fcs = (fx->fcs & 0xffff) | ((u32)fx->fop << 16);
	env->foo = fx->foo;
	env->fos = fx->fos;
	for (int i = 0; i < 8; i++)
		memcpy((u8 *)env->st_space + 10 * i, (const u8 *)fx->st_space + 16 * i, 10);
}

void convert_to_fxsr(fxregs_state *fx, const fregs_state *env)
{
	fx->cwd = (u16)env->cwd;
	fx->swd = (u16)env->swd;
	u16 abridged = 0;
	for (unsigned int r = 0; r < 8; r++)
		if (((env->twd >> (2 * r)) & 3) != 3)
			abridged |= 1u << r;
	fx->twd = abridged;
	fx->fop = (u16)(env->fcs >> 16);
	fx->fip = env->fip;
	fx->fcs = env->fcs & 0xffff;
	fx->foo = env->foo;
	fx->fos = env->fos;
	for (int i = 0; i < 8; i++)
		memcpy((u8 *)fx->st_space + 16 * i, (const u8 *)env->st_space + 10 * i, 10);
}

// The legacy environment, the status word and magic 0 (an FXSAVE image
// follows) at the start of the area.
static bool save_fsave_header(unsigned long buf)
{
	fpstate_record *fps = task_fps();
	if (use_fxsr()) {
		fregs_state env;
		convert_from_fxsr(&env, &fps->regs.fxsave);
		u16 tail[2] = {fps->regs.fxsave.swd, 0};
		return !copy_to_user((void __user *)buf, &env, sizeof(env)) &&
		       !copy_to_user((void __user *)(buf + sizeof(env)), tail, sizeof(tail));
	}
	u16 swd = (u16)fps->regs.fsave.swd;
	return !copy_to_user((void __user *)(buf + sizeof(fregs_state)), &swd, sizeof(swd));
}

bool copy_fpstate_to_sigframe(unsigned long buf, unsigned long buf_fx, unsigned long size)
{
	fpstate_record *fps = task_fps();
	bool ia32_fxstate = buf != buf_fx;
	if (!user_range_ok(buf, size))
		return false;
	// The registers go to the task's image, which is copied out in the
	// format user space sees.
	fpu_sync_fpstate(&current->thread.fpu);
	u32 user_size = fps->user_size;
	void *kbuf = kzalloc(user_size, GFP_KERNEL);
	if (!kbuf)
		return false;
	if (use_xsave())
		copy_xstate_to_uabi_buf(membuf{kbuf, user_size}, current, XSTATE_COPY_XSAVE);
	else if (use_fxsr())
		memcpy(kbuf, &fps->regs.fxsave, user_size < sizeof(fxregs_state) ? user_size : (u32)sizeof(fxregs_state));
	else
		memcpy(kbuf, &fps->regs.fsave, user_size < sizeof(fregs_state) ? user_size : (u32)sizeof(fregs_state));
	if (use_fxsr()) {
		fpx_sw_bytes sw = {};
		sw.magic1 = FP_XSTATE_MAGIC1;
		sw.extended_size = user_size + (use_xsave() ? FP_XSTATE_MAGIC2_SIZE : 0) +
				   (ia32_fxstate ? FXSR_FRAME_LEGACY_SIZE : 0);
		sw.xfeatures = fps->user_xfeatures;
		sw.xstate_size = user_size;
		memcpy((u8 *)kbuf + FX_SW_BYTES_OFFSET, &sw, sizeof(sw));
	}
	if (use_xsave()) {
		// Components 0 and 1 always marked: a program that edits only
		// the legacy area still gets its changes back.
		((xregs_state *)kbuf)->header.xfeatures |= XFEATURE_MASK_FPSSE;
	}
	bool ok = !copy_to_user((void __user *)buf_fx, kbuf, user_size);
	kfree(kbuf);
	if (ok && use_xsave()) {
		u32 magic2 = FP_XSTATE_MAGIC2;
		ok = !copy_to_user((void __user *)(buf_fx + user_size), &magic2, sizeof(magic2));
	}
	if (ok && (ia32_fxstate || !use_fxsr()))
		ok = save_fsave_header(buf);
	return ok;
}

// The image's registers are no longer in any processor: the next return
// to user mode loads them.
static void invalidate_registers(fpu_context *fpu)
{
	fpregs_lock();
	if (this_cpu_read(fpregs_owner) == fpu)
		*this_cpu_ptr_of(fpregs_owner) = nullptr;
	fpu->last_cpu = (unsigned int)-1;
	set_tsk_thread_flag(current, tf_need_fpu_load);
	fpregs_unlock();
}

bool fpu__restore_sig(unsigned long buf, bool ia32_frame)
{
	(void)ia32_frame;
	fpu_context *fpu = &current->thread.fpu;
	fpstate_record *fps = fpu->fpstate;
	if (!buf) {
		fpu__clear_user_states(fpu);
		return true;
	}
	unsigned long buf_fx = buf, size = fps->user_size;
	if (use_xsave())
		size += FP_XSTATE_MAGIC2_SIZE;
	if (use_fxsr()) {
		buf_fx = buf + FXSR_FRAME_LEGACY_SIZE;
		size += FXSR_FRAME_LEGACY_SIZE;
	}
	if (!user_range_ok(buf, size))
		goto fail;
	{
		bool fx_only = true;
		u64 user_xfeatures = XFEATURE_MASK_FPSSE;
		if (use_xsave()) {
			fpx_sw_bytes sw;
			u32 magic2 = 0;
			if (copy_from_user(&sw, (const void __user *)(buf_fx + FX_SW_BYTES_OFFSET), sizeof(sw)))
				goto fail;
			bool valid = sw.magic1 == FP_XSTATE_MAGIC1 && sw.xstate_size >= XSAVE_LEGACY_HDR_SIZE &&
				     sw.xstate_size <= fps->user_size && sw.xstate_size <= sw.extended_size;
			if (valid && get_user(magic2, (const u32 __user *)(buf_fx + sw.xstate_size)))
				goto fail;
			if (valid && magic2 == FP_XSTATE_MAGIC2) {
				fx_only = false;
				user_xfeatures = sw.xfeatures;
			}
		}
		if (!use_fxsr()) {
			fregs_state fs;
			if (copy_from_user(&fs, (const void __user *)buf, sizeof(fs)))
				goto fail;
			invalidate_registers(fpu);
			fps->regs.fsave = fs;
			return true;
		}
		fregs_state env;
		if (copy_from_user(&env, (const void __user *)buf, sizeof(env)))
			goto fail;
		invalidate_registers(fpu);
		if (use_xsave() && !fx_only) {
			if (copy_sigframe_from_user_to_xstate(current, (const void __user *)buf_fx))
				goto fail;
		} else {
			fxregs_state *fx = (fxregs_state *)kmalloc(sizeof(*fx), GFP_KERNEL);
			if (!fx)
				goto fail;
			bool bad = copy_from_user(fx, (const void __user *)buf_fx, sizeof(*fx));
			if (!bad) {
				fx->mxcsr &= mxcsr_feature_mask;
				fps->regs.fxsave = *fx;
				if (use_xsave())
					fps->regs.xsave.header.xfeatures |= XFEATURE_MASK_FPSSE;
			}
			kfree(fx);
			if (bad)
				goto fail;
		}
		convert_to_fxsr(&fps->regs.fxsave, &env);
		if (use_xsave())
			fps->regs.xsave.header.xfeatures &= user_xfeatures | XFEATURE_MASK_SUPERVISOR_SUPPORTED;
		return true;
	}
fail:
	fpu__clear_user_states(fpu);
	return false;
}
