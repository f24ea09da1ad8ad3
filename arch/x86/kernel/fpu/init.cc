// FPU start-up: each processor's control bits, and the boot processor's
// choice of image format and sizes.
#include <omvek/compiler.h>
#include <omvek/init.h>
#include <omvek/sched.h>
#include <omvek/string.h>
#include <asm/cpufeature.h>
#include <asm/fpu.h>
#include <asm/fpu/api.h>
#include <asm/fpu/xstate.h>
#include "internal.h"

static void fpu__init_cpu_generic(void)
{
	unsigned long cr4_mask = 0;

	if (use_fxsr())
		cr4_mask |= X86_CR4_OSFXSR;
	if (boot_cpu_has(cap_sse))
		cr4_mask |= X86_CR4_OSXMMEXCPT;
	if (cr4_mask)
		cr4_set_bits(cr4_mask);

	native_write_cr0(native_read_cr0() & ~(X86_CR0_TS | X86_CR0_EM));
	__asm__ __volatile__("fninit");
}

void fpu__init_cpu(void)
{
	fpu__init_cpu_generic();
	fpu__init_cpu_xstate();
}

// The MXCSR bits the processor accepts; a zero mask in the FXSAVE image
// means the architectural default.
static void __init fpu__init_system_mxcsr(void)
{
	if (!use_fxsr())
		return;
	static fxregs_state fx;
	memset(&fx, 0, sizeof(fx));
	fxsave(&fx);
	mxcsr_feature_mask = fx.mxcsr_mask ? fx.mxcsr_mask : 0x0000ffbfu;
}

void __init fpu__init_system(void)
{
	fpu__init_cpu();
	fpu__init_system_mxcsr();

	unsigned int legacy_size = use_fxsr() ? FXSAVE_SIZE : FSAVE_SIZE;
	u64 legacy_features = use_fxsr() ? XFEATURE_MASK_FPSSE : XFEATURE_MASK_FP;
	fpu_size_config *configs[] = {&fpu_config_kernel, &fpu_config_user};
	for (fpu_size_config *cfg : configs) {
		cfg->max_size = cfg->default_size = legacy_size;
		cfg->max_features = cfg->default_features = cfg->legacy_features = legacy_features;
	}
	init_fpstate_image.size = legacy_size;
	init_fpstate_image.xfeatures = legacy_features;
	init_fpstate_image.user_xfeatures = legacy_features;
	fpstate_init_user(&init_fpstate_image);

	fpu__init_system_xstate(legacy_size);
	fpstate_reset(&current->thread.fpu);
	current->thread.fpu.last_cpu = -1u;
}
