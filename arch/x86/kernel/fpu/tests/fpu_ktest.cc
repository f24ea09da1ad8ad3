// The FPU core on the processor the tests run on: a task's x87 and SSE
// registers survive kernel FPU sections and context switches through every
// save format the processor offers (the formats of older processors are
// reached by hiding capability bits), the lazy load is skipped exactly when
// the registers are still the task's, and the standard-format image user
// space sees converts both ways.
#include <omvek/errno.h>
#include <omvek/ktest.h>
#include <omvek/preempt.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <asm/cpufeature.h>
#include <asm/cpuid.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <asm/fpu.h>
#include <asm/fpu/api.h>
#include <asm/fpu/xstate.h>
#include <asm/page_32.h>
#include <asm/switch_to.h>
#include "../internal.h"

namespace {

// Everything the cases change: capability bits, the per-CPU ownership, the
// current task's FPU context and the registers themselves.
struct fpu_fixture {
	u32 caps[NCAPINTS + NBUGINTS];
	fpu_context *owner;
	bool active;
	unsigned int preempt;
	unsigned int task_flags;
	unsigned long thread_flags;
	static fpu_context saved_ctx;	// too large for the stack

	fpu_fixture()
	{
		memcpy(caps, boot_cpu_data.caps, sizeof(caps));
		owner = this_cpu_read(fpregs_owner);
		active = this_cpu_read(kernel_fpu_active);
		preempt = preempt_count_raw();
		task_flags = current->flags;
		thread_flags = current->thread_info.flags;
		memcpy(&saved_ctx, &current->thread.fpu, sizeof(saved_ctx));
	}
	~fpu_fixture()
	{
		memcpy(boot_cpu_data.caps, caps, sizeof(caps));
		*this_cpu_ptr_of(fpregs_owner) = owner;
		*this_cpu_ptr_of(kernel_fpu_active) = active;
		preempt_count_set(preempt);
		current->flags = task_flags;
		current->thread_info.flags = thread_flags;
		memcpy(&current->thread.fpu, &saved_ctx, sizeof(saved_ctx));
		current->thread.fpu.fpstate = &current->thread.fpu.__fpstate;
		fpu_reset_from_exception_fixup();
	}
	fpu_fixture(const fpu_fixture &) = delete;
	fpu_fixture &operator=(const fpu_fixture &) = delete;
};
fpu_context fpu_fixture::saved_ctx;

// A task record of the tests' own, released at scope exit.
struct scratch_task {
	task_struct *tsk = static_cast<task_struct *>(kzalloc(sizeof(task_struct), GFP_KERNEL));
	scratch_task()
	{
		if (tsk)
			fpstate_reset(&tsk->thread.fpu);
	}
	~scratch_task() { kfree(tsk); }
	scratch_task(const scratch_task &) = delete;
	scratch_task &operator=(const scratch_task &) = delete;
};

// The save formats; a format the processor lacks is skipped, an older one
// is reached by hiding the newer capability bits.
enum class fmt { fsave, fxsave, xsave, xsaveopt };
struct fmt_row {
	fmt f;
	const char *name;
};
constexpr fmt_row formats[] = {
	{fmt::fsave, "fsave"}, {fmt::fxsave, "fxsave"}, {fmt::xsave, "xsave"}, {fmt::xsaveopt, "xsaveopt"},
};

bool select_format(fmt f)
{
	switch (f) {
	case fmt::fsave:
		clear_cap_bit(boot_cpu_data.caps, cap_xsave);
		clear_cap_bit(boot_cpu_data.caps, cap_fxsr);
		return true;
	case fmt::fxsave:
		if (!use_fxsr())
			return false;
		clear_cap_bit(boot_cpu_data.caps, cap_xsave);
		return true;
	case fmt::xsave:
		if (!use_xsave() || use_compacted())
			return false;
		clear_cap_bit(boot_cpu_data.caps, cap_xsaveopt);
		return true;
	case fmt::xsaveopt:
		return use_xsave() && boot_cpu_has(cap_xsaveopt);
	}
	return false;
}

// Register contents derived from a seed: eight x87 integers, the x87
// control word's rounding field, eight XMM registers and MXCSR's rounding
// field.
struct regs_image {
	u32 st[8];
	u16 cw;
	u32 mxcsr;
	u32 xmm[32];
};

void expected_regs(u32 seed, regs_image *r)
{
	// Popped in reverse order of the loads.
	for (int i = 0; i < 8; i++)
		r->st[i] = seed * 1000 + (7 - i) * 3 + 1;
	r->cw = 0x027f | (seed & 3) << 10;
	r->mxcsr = MXCSR_DEFAULT | (seed & 3) << 13;
	for (int i = 0; i < 32; i++)
		r->xmm[i] = seed * 0x01010101u ^ (u32)i * 0x9e3779b9u;
}

void load_regs(u32 seed, bool sse)
{
	regs_image r;
	expected_regs(seed, &r);
	__asm__ __volatile__("fninit; fldcw %0" : : "m"(r.cw));
	for (int i = 7; i >= 0; i--)
		__asm__ __volatile__("fildl %0" : : "m"(r.st[i]));
	if (!sse)
		return;
	__asm__ __volatile__("movups 0(%0), %%xmm0\n\tmovups 16(%0), %%xmm1\n\t"
			     "movups 32(%0), %%xmm2\n\tmovups 48(%0), %%xmm3\n\t"
			     "movups 64(%0), %%xmm4\n\tmovups 80(%0), %%xmm5\n\t"
			     "movups 96(%0), %%xmm6\n\tmovups 112(%0), %%xmm7"
			     : : "r"(r.xmm) : "memory");
	ldmxcsr(r.mxcsr);
}

// Reads (and pops) the registers.
void read_regs(regs_image *r, bool sse)
{
	memset(r, 0, sizeof(*r));
	__asm__ __volatile__("fnstcw %0" : "=m"(r->cw));
	for (int i = 0; i < 8; i++)
		__asm__ __volatile__("fistpl %0" : "=m"(r->st[i]));
	if (!sse)
		return;
	__asm__ __volatile__("movups %%xmm0, 0(%0)\n\tmovups %%xmm1, 16(%0)\n\t"
			     "movups %%xmm2, 32(%0)\n\tmovups %%xmm3, 48(%0)\n\t"
			     "movups %%xmm4, 64(%0)\n\tmovups %%xmm5, 80(%0)\n\t"
			     "movups %%xmm6, 96(%0)\n\tmovups %%xmm7, 112(%0)"
			     : : "r"(r->xmm) : "memory");
	__asm__ __volatile__("stmxcsr %0" : "=m"(r->mxcsr));
}

bool check_regs(ktest *t, u32 seed, bool sse, const char *what)
{
	regs_image want, got;
	expected_regs(seed, &want);
	read_regs(&got, sse);
	bool ok = KEXPECT_EQ(t, got.cw, want.cw);
	ok &= KEXPECT_TRUE(t, !memcmp(got.st, want.st, sizeof(want.st)));
	if (sse) {
		ok &= KEXPECT_EQ(t, got.mxcsr, want.mxcsr);
		ok &= KEXPECT_TRUE(t, !memcmp(got.xmm, want.xmm, sizeof(want.xmm)));
	}
	if (!ok)
		ktest_fail(t, __FILE__, __LINE__, "registers of seed %u lost: %s", seed, what);
	return ok;
}

// Makes the current task the owner of the live registers, as after its
// return to user mode.
void own_registers(void)
{
	fpu_context *fpu = &current->thread.fpu;
	fpstate_reset(fpu);
	current->flags &= ~(PF_KTHREAD | PF_USER_WORKER);
	clear_tsk_thread_flag(current, tf_need_fpu_load);
	fpu->last_cpu = smp_processor_id();
	*this_cpu_ptr_of(fpregs_owner) = fpu;
}

u16 image_cwd(const fpstate_record *fps)
{
	return use_fxsr() ? fps->regs.fxsave.cwd : (u16)fps->regs.fsave.cwd;
}

void set_image_cwd(fpstate_record *fps, u16 cw)
{
	if (use_fxsr())
		fps->regs.fxsave.cwd = cw;
	else
		fps->regs.fsave.cwd = 0xffff0000u | cw;
}

void kernel_section_keeps_task_registers(ktest *t)
{
	for (const auto &row : formats) {
		fpu_fixture f;
		if (!select_format(row.f))
			continue;
		bool sse = use_fxsr();
		own_registers();
		load_regs(1, sse);

		kernel_fpu_begin();
		KEXPECT_TRUE(t, test_tsk_thread_flag(current, tf_need_fpu_load));
		KEXPECT_TRUE(t, this_cpu_read(fpregs_owner) == nullptr);
		// The section starts from a clean unit and may use it freely.
		u16 cw;
		__asm__ __volatile__("fnstcw %0" : "=m"(cw));
		KEXPECT_EQ(t, cw, 0x37f);
		load_regs(2, sse);
		check_regs(t, 2, sse, row.name);
		kernel_fpu_end();

		switch_fpu_return();
		KEXPECT_FALSE(t, test_tsk_thread_flag(current, tf_need_fpu_load));
		KEXPECT_TRUE(t, this_cpu_read(fpregs_owner) == &current->thread.fpu);
		check_regs(t, 1, sse, row.name);
	}
}

// Switching away and back with nobody else using the FPU leaves the
// registers loaded: a changed image is not loaded. Borrowing the FPU in
// between forces the load.
void lazy_load_only_after_other_use(ktest *t)
{
	struct {
		bool borrow;
		bool image_loaded;
	} rows[] = {{false, false}, {true, true}};
	for (const auto &row : formats) {
		for (const auto &r : rows) {
			fpu_fixture f;
			scratch_task kthread;
			KASSERT_TRUE(t, kthread.tsk);
			if (!select_format(row.f))
				continue;
			task_struct *me = current;
			kthread.tsk->flags = PF_KTHREAD;
			own_registers();
			load_regs(3, false);

			switch_fpu_prepare(me, smp_processor_id());
			set_tsk_thread_flag(kthread.tsk, tf_need_fpu_load);
			if (r.borrow) {
				// Borrowed while the kernel thread runs: nothing of
				// the task is saved, the registers are nobody's.
				set_tsk_thread_flag(me, tf_need_fpu_load);
				kernel_fpu_begin();
				load_regs(4, false);
				kernel_fpu_end();
			}
			switch_fpu_prepare(kthread.tsk, smp_processor_id());
			set_tsk_thread_flag(me, tf_need_fpu_load);
			KEXPECT_TRUE(t, test_tsk_thread_flag(me, tf_need_fpu_load));

			fpstate_record *fps = me->thread.fpu.fpstate;
			regs_image want;
			expected_regs(3, &want);
			KEXPECT_EQ(t, image_cwd(fps), want.cw);
			set_image_cwd(fps, 0x037f);

			switch_fpu_return();
			u16 cw;
			__asm__ __volatile__("fnstcw %0" : "=m"(cw));
			KEXPECT_EQ(t, cw, r.image_loaded ? 0x037f : want.cw);
			KEXPECT_FALSE(t, test_tsk_thread_flag(me, tf_need_fpu_load));
		}
	}
}

// A forked child gets the parent's live registers; a kernel thread or user
// worker the reset image.
void clone_copies_parent_or_init(ktest *t)
{
	struct {
		bool minimal;
		bool parent_regs;
	} rows[] = {{false, true}, {true, false}};
	for (const auto &r : rows) {
		fpu_fixture f;
		scratch_task child;
		KASSERT_TRUE(t, child.tsk);
		bool sse = use_fxsr();
		own_registers();
		load_regs(5, sse);

		KEXPECT_EQ(t, fpu_clone(child.tsk, 0, r.minimal, 0), 0);
		fpu_context *cf = &child.tsk->thread.fpu;
		KEXPECT_TRUE(t, cf->fpstate == &cf->__fpstate);
		KEXPECT_EQ(t, cf->last_cpu, -1u);
		KEXPECT_TRUE(t, test_tsk_thread_flag(child.tsk, tf_need_fpu_load));
		regs_image want;
		expected_regs(5, &want);
		KEXPECT_EQ(t, image_cwd(cf->fpstate), r.parent_regs ? want.cw : 0x037f);
		if (sse) {
			KEXPECT_EQ(t, cf->fpstate->regs.fxsave.mxcsr, r.parent_regs ? want.mxcsr : MXCSR_DEFAULT);
			KEXPECT_EQ(t, cf->fpstate->regs.fxsave.xmm_space[0], r.parent_regs ? want.xmm[0] : 0);
		}
		// The parent's registers are untouched.
		check_regs(t, 5, sse, r.minimal ? "minimal clone" : "clone");
	}
}

void exception_codes(ktest *t)
{
	struct {
		bool fxsr;
		int trap;
		u16 cwd, swd;
		u32 mxcsr;
		int code;
	} rows[] = {
		{true, 16, 0x037f, 0x0001, 0, 0},		// masked: spurious
		{true, 16, 0x037e, 0x0021, 0, FPE_FLTINV},	// invalid wins over precision
		{true, 16, 0x0360, 0x0021, 0, FPE_FLTINV},
		{true, 16, 0x037b, 0x0004, 0, FPE_FLTDIV},
		{true, 16, 0x0377, 0x0008, 0, FPE_FLTOVF},
		{true, 16, 0x036f, 0x0010, 0, FPE_FLTUND},
		{true, 16, 0x037d, 0x0002, 0, FPE_FLTUND},
		{true, 16, 0x035f, 0x0020, 0, FPE_FLTRES},
		{false, 16, 0x037b, 0x0004, 0, FPE_FLTDIV},
		{true, 19, 0, 0, 0x1f80 | 0x3f, 0},
		{true, 19, 0, 0, 0x1f80 & ~0x80u, 0},		// unmasked but not raised
		{true, 19, 0, 0, (0x1f80 & ~0x0080u) | 0x01, FPE_FLTINV},
		{true, 19, 0, 0, (0x1f80 & ~0x1000u) | 0x21, FPE_FLTRES},
		{true, 19, 0, 0, (0x1f80 & ~0x0200u) | 0x04, FPE_FLTDIV},
	};
	scratch_task s;
	KASSERT_TRUE(t, s.tsk);
	fpu_context *fpu = &s.tsk->thread.fpu;
	for (const auto &r : rows) {
		fpu_fixture f;
		if (r.fxsr && !use_fxsr())
			continue;
		if (!r.fxsr)
			clear_cap_bit(boot_cpu_data.caps, cap_fxsr);
		memset(&fpu->fpstate->regs, 0, sizeof(fpu->fpstate->regs));
		if (r.fxsr) {
			fpu->fpstate->regs.fxsave.cwd = r.cwd;
			fpu->fpstate->regs.fxsave.swd = r.swd;
			fpu->fpstate->regs.fxsave.mxcsr = r.mxcsr;
		} else {
			fpu->fpstate->regs.fsave.cwd = 0xffff0000u | r.cwd;
			fpu->fpstate->regs.fsave.swd = 0xffff0000u | r.swd;
		}
		if (!KEXPECT_EQ(t, fpu__exception_code(fpu, r.trap), r.code))
			ktest_fail(t, __FILE__, __LINE__, "trap %d cwd %#x swd %#x mxcsr %#x", r.trap, r.cwd, r.swd,
				   r.mxcsr);
	}
}

void irq_fpu_usable_contexts(ktest *t)
{
	struct {
		unsigned int count;
		bool active;
		bool usable;
	} rows[] = {
		{0, false, true},
		{SOFTIRQ_OFFSET, false, true},
		{SOFTIRQ_DISABLE_OFFSET, false, true},
		{HARDIRQ_OFFSET, false, true},
		{HARDIRQ_OFFSET | SOFTIRQ_DISABLE_OFFSET, false, false},
		{HARDIRQ_OFFSET | SOFTIRQ_OFFSET, false, false},
		{0, true, false},
	};
	for (const auto &r : rows) {
		fpu_fixture f;
		preempt_count_set(r.count);
		*this_cpu_ptr_of(kernel_fpu_active) = r.active;
		bool usable = irq_fpu_usable();
		preempt_count_set(f.preempt);
		KEXPECT_EQ(t, usable, r.usable);
	}
}

// The processor's control bits and the sizes chosen at start-up agree with
// the features found.
void startup_state(ktest *t)
{
	unsigned long cr0 = native_read_cr0(), cr4 = native_read_cr4();
	KEXPECT_EQ(t, cr0 & (X86_CR0_TS | X86_CR0_EM), 0ul);
	KEXPECT_EQ(t, !!(cr4 & X86_CR4_OSFXSR), use_fxsr());
	KEXPECT_EQ(t, !!(cr4 & X86_CR4_OSXSAVE), use_xsave());
	KEXPECT_EQ(t, boot_cpu_has(cap_osxsave), use_xsave());
	if (use_fxsr()) {
		KEXPECT_EQ(t, init_fpstate_image.regs.fxsave.cwd, 0x37f);
		KEXPECT_EQ(t, init_fpstate_image.regs.fxsave.mxcsr, MXCSR_DEFAULT);
	}
	if (!use_xsave()) {
		u32 legacy = use_fxsr() ? FXSAVE_SIZE : FSAVE_SIZE;
		KEXPECT_EQ(t, fpu_config_kernel.default_size, legacy);
		KEXPECT_EQ(t, fpu_config_user.max_size, legacy);
		return;
	}
	KEXPECT_EQ(t, xgetbv(XCR_XFEATURE_ENABLED_MASK), fpu_config_user.max_features);
	KEXPECT_EQ(t, fpu_config_kernel.max_features & XFEATURE_MASK_FPSSE, XFEATURE_MASK_FPSSE);
	KEXPECT_EQ(t, fpu_config_user.max_features & ~XFEATURE_MASK_USER_SUPPORTED, 0ull);
	KEXPECT_EQ(t, fpu_config_user.default_size,
		   xstate_calculate_size(fpu_config_user.default_features, false));
	KEXPECT_EQ(t, fpu_config_kernel.default_size,
		   xstate_calculate_size(fpu_config_kernel.default_features, use_compacted()));
	u32 eax, ebx, ecx, edx;
	cpuid_count(0xd, 0, &eax, &ebx, &ecx, &edx);
	KEXPECT_EQ(t, fpu_config_user.max_size, ebx);
	// Every component in its initial state: the image's map is empty.
	KEXPECT_EQ(t, init_fpstate_image.regs.xsave.header.xfeatures, 0ull);
	const char *name = nullptr;
	KEXPECT_EQ(t, cpu_has_xfeatures(XFEATURE_MASK_FPSSE, &name), 1);
	KEXPECT_STREQ(t, name, "SSE registers");
	KEXPECT_EQ(t, cpu_has_xfeatures(XFEATURE_MASK_FPSSE | XFEATURE_MASK_XTILE_DATA, &name), 0);
	KEXPECT_STREQ(t, name, "AMX Tile data");
}

// The standard-format image of a saved task converts out and back in; bad
// headers and MXCSR values are refused.
void uabi_image_round_trip(ktest *t)
{
	if (!use_xsave())
		KTEST_SKIP(t, "no XSAVE on this processor");
	fpu_fixture f;
	scratch_task s;
	KASSERT_TRUE(t, s.tsk);
	fpstate_record *fps = s.tsk->thread.fpu.fpstate;
	const u32 size = fps->user_size, len = size + 64;
	u8 *buf = static_cast<u8 *>(kmalloc(2 * len, GFP_KERNEL));
	KASSERT_TRUE(t, buf);
	u8 *copy = buf + len;

	load_regs(6, true);
	save_fpregs_to_fpstate(&s.tsk->thread.fpu);
	memset(buf, 0xaa, len);
	copy_xstate_to_uabi_buf(membuf{buf, len}, s.tsk, XSTATE_COPY_XSAVE);

	xstate_header hdr;
	memcpy(&hdr, buf + XSAVE_HDR_OFFSET, sizeof(hdr));
	KEXPECT_EQ(t, hdr.xfeatures & XFEATURE_MASK_FPSSE, XFEATURE_MASK_FPSSE);
	KEXPECT_EQ(t, hdr.xfeatures & ~fps->user_xfeatures, 0ull);
	KEXPECT_EQ(t, hdr.xcomp_bv, 0ull);
	u64 sw0;
	memcpy(&sw0, buf + 464, sizeof(sw0));
	KEXPECT_EQ(t, sw0, fpu_config_user.max_features);
	bool tail_zero = true;
	for (u32 i = size; i < len; i++)
		tail_zero &= buf[i] == 0;
	KEXPECT_TRUE(t, tail_zero);

	// Back in through the reader, into a cleared image.
	memset(&fps->regs.xsave.i387, 0, sizeof(fps->regs.xsave.i387));
	u32 pkru = 1;
	KEXPECT_EQ(t, copy_uabi_from_kernel_to_xstate(fps, buf, &pkru), 0);
	KEXPECT_EQ(t, pkru, 0u);
	load_regs(7, true);
	restore_fpregs_from_fpstate(fps, XFEATURE_MASK_FPSTATE);
	check_regs(t, 6, true, "standard-format round trip");

	struct {
		const char *what;
		u32 offset;
		u32 width;
		u64 value;
		int err;
	} bad[] = {
		{"compaction map", XSAVE_HDR_OFFSET + 8, 8, 1, -EINVAL},
		{"reserved header byte", XSAVE_HDR_OFFSET + 63, 1, 1, -EINVAL},
		{"component outside the user set", XSAVE_HDR_OFFSET, 8, XFEATURE_MASK_FPSSE | 1ull << 8, -EINVAL},
		{"MXCSR bit outside the mask", 24, 4, MXCSR_DEFAULT | 0x80000000u, -EINVAL},
		// x87 state absent: MXCSR comes from the buffer all the same.
		{"only SSE", XSAVE_HDR_OFFSET, 8, XFEATURE_MASK_SSE, 0},
	};
	for (const auto &b : bad) {
		memcpy(copy, buf, len);
		memcpy(copy + b.offset, &b.value, b.width);
		u32 mx = 0x5f80;
		if (b.err == 0)
			memcpy(copy + 24, &mx, 4);
		fps->regs.xsave.i387.mxcsr = MXCSR_DEFAULT;
		int err = copy_uabi_from_kernel_to_xstate(fps, copy, nullptr);
		if (!KEXPECT_EQ(t, err, b.err))
			ktest_fail(t, __FILE__, __LINE__, "%s", b.what);
		if (b.err == 0)
			KEXPECT_EQ(t, fps->regs.xsave.i387.mxcsr, mx);
	}

	// Legacy modes: the buffer is cut where it ends, or zero-filled.
	struct {
		xstate_copy_mode mode;
		u32 len;
	} cuts[] = {{XSTATE_COPY_FX, 100}, {XSTATE_COPY_FX, 600}, {XSTATE_COPY_FP, 416}};
	save_fpregs_to_fpstate(&s.tsk->thread.fpu);
	for (const auto &c : cuts) {
		memset(buf, 0xaa, len);
		__copy_xstate_to_uabi_buf(membuf{buf, c.len}, fps, fps->user_xfeatures, 0, c.mode);
		KEXPECT_EQ(t, buf[c.len], 0xaa);
		KEXPECT_EQ(t, *(u16 *)buf, fps->regs.fxsave.cwd);
		if (c.len > 416)
			KEXPECT_EQ(t, buf[c.len - 1], 0);
		if (c.mode == XSTATE_COPY_FP) {
			// SSE state is not part of the image: the init values stand.
			KEXPECT_EQ(t, *(u32 *)(buf + 160), 0u);
		} else {
			KEXPECT_EQ(t, buf[99], ((u8 *)&fps->regs)[99]);
		}
	}
	kfree(buf);
}

// A guest image swapped in replaces the task's registers and is swapped out
// again with them intact; while in use it cannot be freed.
void guest_state_swap(ktest *t)
{
	fpu_fixture f;
	guest_fpu_context g = {};
	KASSERT_TRUE(t, fpu_alloc_guest_fpstate(&g));
	KEXPECT_EQ(t, g.uabi_size, FPU_GUEST_UABI_SIZE);
	KEXPECT_TRUE(t, g.fpstate->is_guest && g.fpstate->is_valloc && !g.fpstate->in_use);
	KEXPECT_EQ(t, g.xfeatures, fpu_config_user.default_features);

	bool sse = use_fxsr();
	own_registers();
	load_regs(8, sse);
	fpstate_record *task_fps = current->thread.fpu.fpstate;

	KEXPECT_EQ(t, fpu_swap_kvm_fpstate(&g, true), 0);
	KEXPECT_TRUE(t, current->thread.fpu.fpstate == g.fpstate);
	KEXPECT_TRUE(t, current->thread.fpu.__task_fpstate == task_fps);
	u16 cw;
	__asm__ __volatile__("fnstcw %0" : "=m"(cw));
	KEXPECT_EQ(t, cw, 0x37f);

	fpu_free_guest_fpstate(&g);
	KASSERT_TRUE(t, g.fpstate);

	KEXPECT_EQ(t, fpu_swap_kvm_fpstate(&g, false), 0);
	KEXPECT_TRUE(t, current->thread.fpu.fpstate == task_fps);
	KEXPECT_FALSE(t, g.fpstate->in_use);
	check_regs(t, 8, sse, "guest swap");

	KEXPECT_EQ(t, fpu_enable_guest_xfd_features(&g, g.xfeatures), 0);
	KEXPECT_EQ(t, fpu_enable_guest_xfd_features(&g, XFEATURE_MASK_XTILE_DATA), -EPERM);
	fpu_free_guest_fpstate(&g);
	KEXPECT_TRUE(t, g.fpstate == nullptr);
}

// The guest image exchanged with the monitor: without XSAVE only x87 and
// SSE state and a valid MXCSR are accepted.
void guest_uabi_without_xsave(ktest *t)
{
	if (!use_fxsr())
		KTEST_SKIP(t, "no FXSAVE on this processor");
	fpu_fixture f;
	clear_cap_bit(boot_cpu_data.caps, cap_xsave);
	guest_fpu_context g = {};
	KASSERT_TRUE(t, fpu_alloc_guest_fpstate(&g));
	static xregs_state ubuf;
	struct {
		u64 xfeatures;
		u32 mxcsr;
		int err;
	} rows[] = {
		{XFEATURE_MASK_YMM, 0x1f80, -EINVAL},
		{XFEATURE_MASK_FPSSE, 0x80001f80u, -EINVAL},
		{XFEATURE_MASK_FPSSE, 0x3f80, 0},	// last: its image is copied out below
	};
	for (const auto &r : rows) {
		memset(&ubuf, 0, sizeof(ubuf));
		ubuf.header.xfeatures = r.xfeatures;
		ubuf.i387.mxcsr = r.mxcsr;
		g.fpstate->regs.fxsave.mxcsr = MXCSR_DEFAULT;
		KEXPECT_EQ(t, fpu_copy_uabi_to_guest_fpstate(&g, &ubuf, ~0ull, nullptr), r.err);
		KEXPECT_EQ(t, g.fpstate->regs.fxsave.mxcsr, r.err ? MXCSR_DEFAULT : r.mxcsr);
	}
	memset(&ubuf, 0xaa, sizeof(ubuf));
	fpu_copy_guest_fpstate_to_uabi(&g, &ubuf, sizeof(ubuf), ~0ull, 0);
	KEXPECT_EQ(t, ubuf.header.xfeatures, XFEATURE_MASK_FPSSE);
	KEXPECT_EQ(t, ubuf.i387.mxcsr, 0x3f80u);
	fpu_free_guest_fpstate(&g);
}

void xstate_prctl_requests(ktest *t)
{
	static u64 kernel_word;
	struct {
		int option;
		long ret;
	} rows[] = {
		{ARCH_GET_XCOMP_SUPP, -EFAULT},	// a kernel address is no user buffer
		{ARCH_GET_XCOMP_PERM, -EFAULT},
		{ARCH_REQ_XCOMP_PERM, -EOPNOTSUPP},
		{ARCH_REQ_XCOMP_GUEST_PERM, -EOPNOTSUPP},
		{0x1026, -EINVAL},
	};
	for (const auto &r : rows)
		KEXPECT_EQ(t, fpu_xstate_prctl(r.option, (unsigned long)&kernel_word), r.ret);
}

// Across real switches: two tasks with user FPU state take turns, each
// returning "to user mode" (switch_fpu_return) after every switch and
// finding its own registers; one of them borrows the FPU in the kernel
// between switches.
struct fpu_pingpong {
	static constexpr unsigned int ROUNDS = 50;
	ktest *t;
	task_struct *origin, *a, *b;
	unsigned int a_rounds, b_rounds, bad_a, bad_b;
	bool sse;
};

bool regs_match(u32 seed, bool sse)
{
	regs_image want, got;
	expected_regs(seed, &want);
	read_regs(&got, sse);
	return got.cw == want.cw && !memcmp(got.st, want.st, sizeof(want.st)) &&
	       (!sse || (got.mxcsr == want.mxcsr && !memcmp(got.xmm, want.xmm, sizeof(want.xmm))));
}

int pingpong_a(void *arg)
{
	fpu_pingpong *s = static_cast<fpu_pingpong *>(arg);
	switch_fpu_return();
	for (; s->a_rounds < fpu_pingpong::ROUNDS; s->a_rounds++) {
		load_regs(10, s->sse);
		__switch_to_asm(s->a, s->b);
		switch_fpu_return();
		s->bad_a += !regs_match(10, s->sse);
	}
	__switch_to_asm(s->a, s->origin);
	return 0; // not reached
}

int pingpong_b(void *arg)
{
	fpu_pingpong *s = static_cast<fpu_pingpong *>(arg);
	switch_fpu_return();
	for (;; s->b_rounds++) {
		load_regs(11, s->sse);
		kernel_fpu_begin();
		load_regs(12, s->sse);
		kernel_fpu_end();
		switch_fpu_return();
		__switch_to_asm(s->b, s->a);
		switch_fpu_return();
		s->bad_b += !regs_match(11, s->sse);
	}
	return 0;
}

// A task record with a stack of its own, started by copy_thread in fn(arg)
// and then treated as a task with user FPU state.
struct switch_task {
	task_struct *p = nullptr;
	void *stack = nullptr;

	switch_task(int (*fn)(void *), void *arg)
	{
		p = static_cast<task_struct *>(kzalloc(arch_task_struct_size, GFP_KERNEL));
		stack = kzalloc(THREAD_SIZE, GFP_KERNEL);
		if (!p || !stack)
			return;
		arch_dup_task_struct(p, current);
		p->stack = stack;
		p->thread_info.flags = 0;
		clone_request args = {.fn = fn, .fn_arg = arg};
		if (copy_thread(p, &args))
			return;
		p->flags = 0;
	}
	~switch_task()
	{
		kfree(p);
		kfree(stack);
	}
	bool ok() const { return p && stack && !(p->flags & PF_KTHREAD); }
	switch_task(const switch_task &) = delete;
	switch_task &operator=(const switch_task &) = delete;
};

void registers_survive_real_switches(ktest *t)
{
	fpu_fixture f;
	static fpu_pingpong s;
	memset(&s, 0, sizeof(s));
	switch_task a(pingpong_a, &s), b(pingpong_b, &s);
	KASSERT_TRUE(t, a.ok() && b.ok());
	// New tasks start from the reset image, to be loaded on their way out.
	KEXPECT_TRUE(t, test_tsk_thread_flag(a.p, tf_need_fpu_load));
	KEXPECT_EQ(t, image_cwd(a.p->thread.fpu.fpstate), 0x37f);
	s.t = t;
	s.origin = current;
	s.a = a.p;
	s.b = b.p;
	s.sse = use_fxsr();

	__switch_to_asm(current, a.p);
	KEXPECT_TRUE(t, current == s.origin);
	KEXPECT_EQ(t, s.a_rounds, fpu_pingpong::ROUNDS);
	KEXPECT_EQ(t, s.b_rounds, fpu_pingpong::ROUNDS - 1);
	KEXPECT_EQ(t, s.bad_a, 0u);
	KEXPECT_EQ(t, s.bad_b, 0u);
	// The last task to run left its registers live and owned.
	KEXPECT_TRUE(t, this_cpu_read(fpregs_owner) == &a.p->thread.fpu);
}

} // namespace

KTEST_SUITE(x86_fpu, KTEST_CASE(kernel_section_keeps_task_registers), KTEST_CASE(lazy_load_only_after_other_use),
	    KTEST_CASE(clone_copies_parent_or_init), KTEST_CASE(exception_codes), KTEST_CASE(irq_fpu_usable_contexts),
	    KTEST_CASE(startup_state), KTEST_CASE(uabi_image_round_trip),
	    KTEST_CASE(guest_state_swap), KTEST_CASE(guest_uabi_without_xsave), KTEST_CASE(xstate_prctl_requests),
	    KTEST_CASE(registers_survive_real_switches));
