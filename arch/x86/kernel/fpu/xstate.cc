// Extended processor state: which XSAVE components this processor and the
// kernel support, where each lives in a register image, and the standard
// format user space reads and writes.
#include <omvek/bug.h>
#include <omvek/compiler.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/string.h>
#include <omvek/jiffies.h>
#include <omvek/seq_file.h>
#include <asm/cpufeature.h>
#include <asm/cpuid.h>
#include <asm/msr.h>
#include <asm/fpu.h>
#include <asm/fpu/api.h>
#include <asm/fpu/xstate.h>
#include "internal.h"

#define MSR_IA32_XSS 0x00000da0
#define XSTATE_CPUID 0xd

xstate_layout xstate_cache;

// Bytes 464..511 of a standard-format image: word 0 names the components
// user space may find in the image.
static u64 xstate_sw_bytes[6];

static constexpr const char *xfeature_names[XFEATURE_MAX + 1] = {
	"x87 floating point registers",
	"SSE registers",
	"AVX registers",
	"MPX bounds registers",
	"MPX CSR",
	"AVX-512 opmask",
	"AVX-512 Hi256",
	"AVX-512 ZMM_Hi256",
	"Processor Trace (unused)",
	"Protection Keys User registers",
	"PASID state",
	"Control-flow User registers",
	"Control-flow Kernel registers (unused)",
	"unknown xstate feature",
	"unknown xstate feature",
	"unknown xstate feature",
	"unknown xstate feature",
	"AMX Tile config",
	"AMX Tile data",
	"unknown xstate feature",
};

// The feature without which a component is dropped; 0 (the FPU bit) only
// for component 0, and components without a gate are always dropped.
static constexpr u16 xsave_cpuid_features[XFEATURE_MAX] = {
	cap_fpu, cap_sse, cap_avx, cap_mpx, cap_mpx, cap_avx512f, cap_avx512f, cap_avx512f,
	cap_intel_pt, cap_ospke, cap_enqcmd, cap_user_shstk, 0, 0, 0, 0, 0, cap_amx_tile, cap_amx_tile,
};

// The layout each extended component must have; 0: none known.
static constexpr u32 xstate_expected_size[XFEATURE_MAX] = {
	0, 0, 256, 64, 64, 64, 512, 1024, 0, 8, 8, 16, 0, 0, 0, 0, 0, 64, 1024,
};

const char *xfeature_name(unsigned int nr)
{
	return xfeature_names[nr < XFEATURE_MAX ? nr : (unsigned int)XFEATURE_MAX];
}

static bool xfeature_enabled(unsigned int nr)
{
	return fpu_config_kernel.max_features & (1ull << nr);
}

u32 xfeature_size(int nr)
{
	u32 eax, ebx, ecx, edx;

	if (WARN_ON_ONCE(nr < XFEATURE_YMM || nr >= XFEATURE_MAX))
		return 0;
	cpuid_count(XSTATE_CPUID, nr, &eax, &ebx, &ecx, &edx);
	return eax;
}

u32 xfeature_get_offset(u64 xcomp_bv, int nr)
{
	return xstate_layout_offset(&xstate_cache, xcomp_bv, nr, use_compacted());
}

u32 xstate_calculate_size(u64 xfeatures, bool compacted)
{
	return xstate_layout_size(&xstate_cache, xfeatures, compacted);
}

void *__raw_xsave_addr(xregs_state *xsave, int nr)
{
	u64 xcomp_bv = xsave->header.xcomp_bv;

	if (use_compacted() && WARN_ON_ONCE(!(xcomp_bv & (1ull << nr))))
		return nullptr;
	return (u8 *)xsave + xfeature_get_offset(xcomp_bv, nr);
}

void *get_xsave_addr(xregs_state *xsave, int nr)
{
	if (!use_xsave())
		return nullptr;
	if (WARN_ON_ONCE(!xfeature_enabled(nr)))
		return nullptr;
	// Not in the map: the component is in its initial state and the
	// image holds nothing for it.
	if (!(xsave->header.xfeatures & (1ull << nr)))
		return nullptr;
	return __raw_xsave_addr(xsave, nr);
}

void fpstate_clear_xstate_component(fpstate_record *fps, unsigned int nr)
{
	void *addr = get_xsave_addr(&fps->regs.xsave, nr);

	if (addr)
		memset(addr, 0, xstate_cache.size[nr]);
}

int cpu_has_xfeatures(u64 xfeatures_needed, const char **feature_name)
{
	u64 missing = xfeatures_needed & ~fpu_config_kernel.max_features;
	u64 named = missing ? missing : xfeatures_needed;

	if (feature_name) {
		unsigned int idx = named ? 63 - __builtin_clzll(named) : 0;
		*feature_name = xfeature_name(idx);
	}
	return missing ? 0 : 1;
}

void fpu__init_cpu_xstate(void)
{
	if (!use_xsave() || !fpu_config_kernel.max_features)
		return;

	cr4_set_bits(X86_CR4_OSXSAVE);
	xsetbv(XCR_XFEATURE_ENABLED_MASK, fpu_config_user.max_features);

	if (use_xsaves()) {
		u64 xss = (fpu_config_kernel.max_features & XFEATURE_MASK_SUPERVISOR_SUPPORTED) |
			  fpu_config_kernel.independent_features;
		if (!boot_cpu_has(cap_arch_lbr))
			xss &= ~XFEATURE_MASK_LBR;
		wrmsrl(MSR_IA32_XSS, xss);
	}
}

static void print_cpuid_leaf_once(void)
{
	static bool printed;

	if (printed)
		return;
	printed = true;
	for (u32 i = 0; i < XFEATURE_MAX; i++) {
		u32 eax, ebx, ecx, edx;
		cpuid_count(XSTATE_CPUID, i, &eax, &ebx, &ecx, &edx);
		pr_warn("CPUID[%02x, %02x]: eax=%08x ebx=%08x ecx=%08x edx=%08x\n", XSTATE_CPUID, i, eax, ebx,
			ecx, edx);
	}
}

#define XSTATE_WARN_ON(x, fmt, ...) ({ \
	bool __bad = !!(x); \
	if (__bad) { \
		pr_warn(fmt, ##__VA_ARGS__); \
		print_cpuid_leaf_once(); \
	} \
	__bad; \
})

// Reads the components' sizes, flags and standard offsets; offsets must
// rise with the component number.
static void setup_xstate_cache(void)
{
	u32 last_good_offset = XSAVE_LEGACY_HDR_SIZE;
	bool warned = false;

	xstate_cache.offset[XFEATURE_FP] = 0;
	xstate_cache.size[XFEATURE_FP] = 160;
	xstate_cache.offset[XFEATURE_SSE] = 160;
	xstate_cache.size[XFEATURE_SSE] = 256;
	xstate_cache.flags[XFEATURE_FP] = xstate_cache.flags[XFEATURE_SSE] = 0;

	for (unsigned int i = XFEATURE_YMM; i < XFEATURE_MAX; i++) {
		if (!xfeature_enabled(i))
			continue;
		u32 eax, ebx, ecx, edx;
		cpuid_count(XSTATE_CPUID, i, &eax, &ebx, &ecx, &edx);
		xstate_cache.size[i] = eax;
		xstate_cache.flags[i] = ecx;
		// Supervisor components have no place in the standard format.
		if (ecx & XSTATE_FLAG_SUPERVISOR)
			continue;
		xstate_cache.offset[i] = ebx;
		if (ebx < last_good_offset && !warned) {
			warned = true;
			WARN(1, "x86/fpu: misordered xstate at %d\n", i);
		}
		last_good_offset = ebx;
	}
}

static bool validate_xstate_sizes(void)
{
	for (unsigned int i = XFEATURE_YMM; i < XFEATURE_MAX; i++) {
		if (!xfeature_enabled(i))
			continue;
		if (XSTATE_WARN_ON(!xstate_expected_size[i], "XSAVE consistency problem: No structure for xstate: %d\n",
				   i))
			return false;
		if (XSTATE_WARN_ON((xstate_cache.flags[i] & XSTATE_FLAG_SUPERVISOR) && !use_xsaves(),
				   "XSAVE consistency problem: Got supervisor feature %d, but XSAVES not advertised\n",
				   i))
			return false;
		// The tile data size depends on the number of tiles.
		u32 expected = xstate_expected_size[i];
		u32 got = xstate_cache.size[i];
		if (i == XFEATURE_XTILE_DATA ? got % expected != 0 : got != expected) {
			XSTATE_WARN_ON(true, "[%s]: struct is %zu bytes, cpu state %d bytes\n", xfeature_names[i],
				       (size_t)expected, got);
			return false;
		}
	}
	return true;
}

// Sets the four sizes from CPUID and checks them against the layout.
static bool init_xstate_size(void)
{
	u32 eax, ebx, ecx, edx;

	cpuid_count(XSTATE_CPUID, 0, &eax, &ebx, &ecx, &edx);
	u32 user_size = ebx;
	u32 kernel_size = user_size;
	if (use_compacted()) {
		cpuid_count(XSTATE_CPUID, 1, &eax, &ebx, &ecx, &edx);
		kernel_size = ebx;
	}

	if (!validate_xstate_sizes())
		return false;
	u32 calculated = xstate_calculate_size(fpu_config_kernel.max_features, use_compacted());
	if (XSTATE_WARN_ON(calculated != kernel_size, "XSAVE consistency problem: size %u != kernel_size %u\n",
			   calculated, kernel_size))
		return false;

	fpu_config_kernel.max_size = kernel_size;
	fpu_config_user.max_size = user_size;
	fpu_config_kernel.default_size = xstate_calculate_size(fpu_config_kernel.default_features, use_compacted());
	fpu_config_user.default_size = xstate_calculate_size(fpu_config_user.default_features, false);
	return true;
}

static void fpu__init_disable_system_xstate(unsigned int legacy_size)
{
	fpu_config_kernel.max_features = 0;
	fpu_config_kernel.default_features = fpu_config_kernel.legacy_features;
	fpu_config_user.max_features = fpu_config_user.default_features = fpu_config_user.legacy_features;
	cr4_clear_bits(X86_CR4_OSXSAVE);
	setup_clear_cpu_cap(cap_xsave);

	fpu_config_kernel.max_size = legacy_size;
	fpu_config_kernel.default_size = legacy_size;
	fpu_config_user.max_size = legacy_size;
	fpu_config_user.default_size = legacy_size;
	init_fpstate_image.size = legacy_size;
	init_fpstate_image.xfd = 0;
	fpstate_reset(&current->thread.fpu);
}

static void print_xstate_features(void)
{
	for (unsigned int i = 0; i <= XFEATURE_CET_KERNEL_UNUSED; i++)
		if (xfeature_enabled(i))
			pr_info("x86/fpu: Supporting XSAVE feature 0x%03Lx: '%s'\n", 1ull << i, xfeature_names[i]);
}

// The init image holds every component in its initial state: XRSTOR from an
// all-zero header puts the registers there, and only the legacy area has
// non-zero initial values, which FXSAVE then records.
static void setup_init_fpu_buf(void)
{
	print_xstate_features();

	xstate_header *hdr = &init_fpstate_image.regs.xsave.header;
	memset(hdr, 0, sizeof(*hdr));
	if (use_compacted())
		hdr->xcomp_bv = XCOMP_BV_COMPACTED_FORMAT | fpu_config_kernel.max_features;
	os_xrstor(&init_fpstate_image.regs.xsave, fpu_config_kernel.max_features);
	fxsave(&init_fpstate_image.regs.fxsave);
}

void __init fpu__init_system_xstate(unsigned int legacy_size)
{
	if (!use_xsave()) {
		pr_info("x86/fpu: x87 FPU will use %s\n", use_fxsr() ? "FXSAVE" : "FSAVE");
		return;
	}
	if (boot_cpu_data.cpuid_level < XSTATE_CPUID) {
		// Without the leaf the layout is unknown: XSAVE cannot be used.
		fpu__init_disable_system_xstate(legacy_size);
		return;
	}

	u32 eax, ebx, ecx, edx;
	cpuid_count(XSTATE_CPUID, 0, &eax, &ebx, &ecx, &edx);
	u64 max = eax | (u64)edx << 32;
	cpuid_count(XSTATE_CPUID, 1, &eax, &ebx, &ecx, &edx);
	max |= ecx | (u64)edx << 32;
	fpu_config_kernel.max_features = max;

	if ((max & XFEATURE_MASK_FPSSE) != XFEATURE_MASK_FPSSE) {
		pr_err("x86/fpu: FP/SSE not present amongst the CPU's xstate features: 0x%llx.\n", max);
		fpu__init_disable_system_xstate(legacy_size);
		return;
	}

	fpu_config_kernel.independent_features = max & XFEATURE_MASK_INDEPENDENT;

	for (unsigned int i = 0; i < XFEATURE_MAX; i++) {
		u16 gate = xsave_cpuid_features[i];
		if ((i != XFEATURE_FP && !gate) || !boot_cpu_has(gate))
			max &= ~(1ull << i);
	}
	max &= ~XFEATURE_MASK_USER_DYNAMIC;
	max &= use_xsaves() ? XFEATURE_MASK_USER_SUPPORTED | XFEATURE_MASK_SUPERVISOR_SUPPORTED
			    : XFEATURE_MASK_USER_SUPPORTED;
	// With SSE switched off on the command line the remaining set is not
	// one XCR0 accepts (AVX needs SSE state): no XSAVE then.
	if ((max & XFEATURE_MASK_FPSSE) != XFEATURE_MASK_FPSSE) {
		pr_err("x86/fpu: FP/SSE not present amongst the CPU's xstate features: 0x%llx.\n", max);
		fpu__init_disable_system_xstate(legacy_size);
		return;
	}
	fpu_config_kernel.max_features = max;

	fpu_config_user.max_features = max & XFEATURE_MASK_USER_SUPPORTED;
	fpu_config_kernel.default_features = max & ~XFEATURE_MASK_USER_DYNAMIC;
	fpu_config_user.default_features = fpu_config_user.max_features & ~XFEATURE_MASK_USER_DYNAMIC;
	fpu_config_user.legacy_features = fpu_config_kernel.legacy_features;
	u64 xfeatures = fpu_config_kernel.max_features;
	init_fpstate_image.xfd = 0;

	if (boot_cpu_has(cap_xsavec) || use_xsaves())
		setup_force_cpu_cap(cap_xcompacted);

	fpu__init_cpu_xstate();
	setup_xstate_cache();

	if (!init_xstate_size()) {
		fpu__init_disable_system_xstate(legacy_size);
		return;
	}

	fpstate_reset(&current->thread.fpu);
	xstate_sw_bytes[0] = fpu_config_user.max_features;

	init_fpstate_image.size = fpu_config_kernel.default_size;
	init_fpstate_image.xfeatures = fpu_config_kernel.default_features;
	if (init_fpstate_image.size > sizeof(init_fpstate_image.regs)) {
		pr_warn("x86/fpu: init_fpstate buffer too small (%zu < %d), disabling XSAVE\n",
			sizeof(init_fpstate_image.regs), init_fpstate_image.size);
		fpu__init_disable_system_xstate(legacy_size);
		return;
	}
	setup_init_fpu_buf();

	if (xfeatures != fpu_config_kernel.max_features) {
		pr_err("x86/fpu: xfeatures modified from 0x%016llx to 0x%016llx during init, disabling XSAVE\n",
		       xfeatures, fpu_config_kernel.max_features);
		fpu__init_disable_system_xstate(legacy_size);
		return;
	}

	setup_force_cpu_cap(cap_osxsave);
	for (unsigned int i = XFEATURE_YMM; i < XFEATURE_MAX; i++)
		if (xfeature_enabled(i))
			pr_info("x86/fpu: xstate_offset[%d]: %4d, xstate_sizes[%d]: %4d\n", i,
				xfeature_get_offset(fpu_config_kernel.max_features, i), i, xstate_cache.size[i]);
	pr_info("x86/fpu: Enabled xstate features 0x%llx, context size is %d bytes, using '%s' format.\n",
		fpu_config_kernel.max_features, fpu_config_kernel.max_size,
		use_compacted() ? "compacted" : "standard");
}

// --- The standard format user space sees -----------------------------------

static void membuf_write(membuf *to, const void *src, size_t size)
{
	if (size > to->left)
		size = to->left;
	memcpy(to->p, src, size);
	to->p = (u8 *)to->p + size;
	to->left -= size;
}

static void membuf_zero(membuf *to, size_t size)
{
	if (size > to->left)
		size = to->left;
	memset(to->p, 0, size);
	to->p = (u8 *)to->p + size;
	to->left -= size;
}

void __copy_xstate_to_uabi_buf(membuf to, fpstate_record *fpstate, u64 xfeatures, u32 pkru_val,
			       xstate_copy_mode mode)
{
	const unsigned int off_mxcsr = offsetof(fxregs_state, mxcsr);
	xregs_state *xsave = &fpstate->regs.xsave;
	xregs_state *xinit = &init_fpstate_image.regs.xsave;
	xstate_header header = {};

	header.xfeatures = xsave->header.xfeatures;
	switch (mode) {
	case XSTATE_COPY_FP:
		header.xfeatures &= XFEATURE_MASK_FP;
		break;
	case XSTATE_COPY_FX:
		header.xfeatures &= XFEATURE_MASK_FPSSE;
		break;
	case XSTATE_COPY_XSAVE:
		header.xfeatures &= fpstate->user_xfeatures & xfeatures;
		break;
	}

	// Components in their initial state come from the init image.
	const u8 *fp = (const u8 *)(header.xfeatures & XFEATURE_MASK_FP ? xsave : xinit);
	const u8 *mx = (const u8 *)(header.xfeatures & (XFEATURE_MASK_SSE | XFEATURE_MASK_YMM) ? xsave : xinit);
	const u8 *sse = (const u8 *)(header.xfeatures & XFEATURE_MASK_SSE ? xsave : xinit);

	membuf_write(&to, fp, off_mxcsr);
	membuf_write(&to, mx + off_mxcsr, 8);
	membuf_write(&to, fp + offsetof(fxregs_state, st_space), sizeof(xsave->i387.st_space));
	membuf_write(&to, sse + offsetof(fxregs_state, xmm_space), sizeof(xsave->i387.xmm_space));
	if (mode != XSTATE_COPY_XSAVE)
		goto out;

	membuf_zero(&to, sizeof(xsave->i387.padding));
	membuf_write(&to, xstate_sw_bytes, sizeof(xstate_sw_bytes));
	membuf_write(&to, &header, sizeof(header));

	{
		u32 zerofrom = XSAVE_LEGACY_HDR_SIZE;
		for (unsigned int i = XFEATURE_YMM; i < XFEATURE_MAX; i++) {
			if (!(header.xfeatures & (1ull << i)))
				continue;
			if (xstate_cache.offset[i] > zerofrom)
				membuf_zero(&to, xstate_cache.offset[i] - zerofrom);
			if (i == XFEATURE_PKRU) {
				u32 pkru[2] = {pkru_val, 0};
				membuf_write(&to, pkru, sizeof(pkru));
			} else {
				membuf_write(&to, __raw_xsave_addr(xsave, i), xstate_cache.size[i]);
			}
			zerofrom = xstate_cache.offset[i] + xstate_cache.size[i];
		}
	}
out:
	membuf_zero(&to, to.left);
}

void copy_xstate_to_uabi_buf(membuf to, task_struct *tsk, xstate_copy_mode mode)
{
	fpstate_record *fps = tsk->thread.fpu.fpstate;

	__copy_xstate_to_uabi_buf(to, fps, fps->user_xfeatures, tsk->thread.pkru, mode);
}

static int copy_from_buffer(void *dst, u32 offset, u32 size, const void *kbuf, const void __user *ubuf)
{
	if (kbuf) {
		memcpy(dst, (const u8 *)kbuf + offset, size);
		return 0;
	}
	return copy_from_user(dst, (const u8 __user *)ubuf + offset, size) ? -EFAULT : 0;
}

static int validate_user_xstate_header(const xstate_header *hdr, const fpstate_record *fpstate)
{
	if (hdr->xfeatures & ~fpstate->user_xfeatures)
		return -EINVAL;
	if (hdr->xcomp_bv)
		return -EINVAL;
	for (u64 r : hdr->reserved)
		if (r)
			return -EINVAL;
	return 0;
}

static int copy_uabi_to_xstate(fpstate_record *fpstate, const void *kbuf, const void __user *ubuf, u32 *pkru)
{
	xregs_state *xsave = &fpstate->regs.xsave;
	xstate_header hdr;
	u32 mxcsr[2];

	if (copy_from_buffer(&hdr, XSAVE_HDR_OFFSET, sizeof(hdr), kbuf, ubuf))
		return -EFAULT;
	if (validate_user_xstate_header(&hdr, fpstate))
		return -EINVAL;

	// SSE and AVX state need MXCSR even when the x87 state is absent.
	if (hdr.xfeatures & (XFEATURE_MASK_FPSSE | XFEATURE_MASK_YMM)) {
		if (copy_from_buffer(mxcsr, offsetof(fxregs_state, mxcsr), sizeof(mxcsr), kbuf, ubuf))
			return -EFAULT;
		if (mxcsr[0] & ~mxcsr_feature_mask)
			return -EINVAL;
		if (!(hdr.xfeatures & XFEATURE_MASK_FP)) {
			xsave->i387.mxcsr = mxcsr[0];
			xsave->i387.mxcsr_mask = mxcsr[1];
		}
	}

	for (unsigned int i = 0; i < XFEATURE_MAX; i++) {
		if (!(hdr.xfeatures & (1ull << i)))
			continue;
		void *dst = __raw_xsave_addr(xsave, i);
		if (!dst)
			return -EINVAL;
		if (copy_from_buffer(dst, xstate_cache.offset[i], xstate_cache.size[i], kbuf, ubuf))
			return -EFAULT;
	}

	if (hdr.xfeatures & XFEATURE_MASK_PKRU) {
		u32 value;
		if (copy_from_buffer(&value, xstate_cache.offset[XFEATURE_PKRU], sizeof(value), kbuf, ubuf))
			return -EFAULT;
		if (pkru)
			*pkru = value;
	} else if (pkru) {
		*pkru = 0;
	}

	// Supervisor and reserved components keep their state.
	xsave->header.xfeatures &= XFEATURE_MASK_SUPERVISOR_ALL;
	xsave->header.xfeatures |= hdr.xfeatures;
	return 0;
}

int copy_uabi_from_kernel_to_xstate(fpstate_record *fpstate, const void *kbuf, u32 *pkru)
{
	return copy_uabi_to_xstate(fpstate, kbuf, nullptr, pkru);
}

int copy_sigframe_from_user_to_xstate(task_struct *tsk, const void __user *ubuf)
{
	return copy_uabi_to_xstate(tsk->thread.fpu.fpstate, nullptr, ubuf, &tsk->thread.pkru);
}

// Independent components (architectural LBRs) are saved and loaded only on
// request, never as part of a task image.
static bool independent_mask_ok(u64 mask)
{
	return !WARN_ON_ONCE(!mask || (mask & ~fpu_config_kernel.independent_features) || !use_xsaves());
}

void xsaves(xregs_state *xsave, u64 mask)
{
	if (!independent_mask_ok(mask))
		return;
	__asm__ __volatile__("xsaves %[xs]" : [xs] "+m"(*xsave) : "a"((u32)mask), "d"((u32)(mask >> 32)) : "memory");
}

void xrstors(xregs_state *xsave, u64 mask)
{
	if (!independent_mask_ok(mask))
		return;
	__asm__ __volatile__("xrstors %[xs]" : : [xs] "m"(*xsave), "a"((u32)mask), "d"((u32)(mask >> 32)) : "memory");
}

int proc_pid_arch_status(seq_file *m, pid_namespace *, struct pid *, task_struct *task)
{
	if (!boot_cpu_has(cap_avx512f))
		return 0;
	unsigned long timestamp = READ_ONCE(task->thread.fpu.avx512_timestamp);
	long delta = -1;
	if (timestamp) {
		unsigned long ticks = jiffies - timestamp;
		// A far-off stamp (or a wrapped counter) shows as the longest time.
		delta = (long)jiffies_to_msecs(ticks > 0x7fffffffUL ? 0x7fffffffUL : ticks);
	}
	seq_put_decimal_ll(m, "AVX512_elapsed_ms:\t", delta);
	seq_putc(m, '\n');
	return 0;
}
