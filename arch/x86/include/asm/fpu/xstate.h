// Extended processor state: the XSAVE components, their layout in the
// standard and compacted formats, and the conversions to and from the
// standard-format image user space sees.
#pragma once

#include <omvek/compiler.h>
#include <omvek/types.h>
#include <omvek/uaccess.h>
#include <asm/fpu/types.h>

enum xfeature {
	XFEATURE_FP,
	XFEATURE_SSE,
	XFEATURE_YMM,
	XFEATURE_BNDREGS,
	XFEATURE_BNDCSR,
	XFEATURE_OPMASK,
	XFEATURE_ZMM_Hi256,
	XFEATURE_Hi16_ZMM,
	XFEATURE_PT_UNIMPLEMENTED_SO_FAR,
	XFEATURE_PKRU,
	XFEATURE_PASID,
	XFEATURE_CET_USER,
	XFEATURE_CET_KERNEL_UNUSED,
	XFEATURE_RSRVD_COMP_13,
	XFEATURE_RSRVD_COMP_14,
	XFEATURE_LBR,
	XFEATURE_RSRVD_COMP_16,
	XFEATURE_XTILE_CFG,
	XFEATURE_XTILE_DATA,
	XFEATURE_MAX,
};

#define XFEATURE_MASK_FP (1ull << XFEATURE_FP)
#define XFEATURE_MASK_SSE (1ull << XFEATURE_SSE)
#define XFEATURE_MASK_YMM (1ull << XFEATURE_YMM)
#define XFEATURE_MASK_FPSSE (XFEATURE_MASK_FP | XFEATURE_MASK_SSE)
#define XFEATURE_MASK_PKRU (1ull << XFEATURE_PKRU)
#define XFEATURE_MASK_PASID (1ull << XFEATURE_PASID)
#define XFEATURE_MASK_AVX512_UPPER ((1ull << XFEATURE_ZMM_Hi256) | (1ull << XFEATURE_Hi16_ZMM))
#define XFEATURE_MASK_XTILE_DATA (1ull << XFEATURE_XTILE_DATA)
#define XFEATURE_MASK_LBR (1ull << XFEATURE_LBR)

#define XFEATURE_MASK_USER_SUPPORTED 0x2ffull
#define XFEATURE_MASK_SUPERVISOR_SUPPORTED 0xc00ull
#define XFEATURE_MASK_USER_DYNAMIC XFEATURE_MASK_XTILE_DATA
#define XFEATURE_MASK_INDEPENDENT XFEATURE_MASK_LBR
// What a header keeps when its user state is replaced: supervisor and
// reserved components.
#define XFEATURE_MASK_SUPERVISOR_ALL 0x9d00ull
// The components a task image is loaded with: user and supervisor ones,
// PKRU aside (user space writes it itself).
#define XFEATURE_MASK_FPSTATE 0xcffull
static_assert(XFEATURE_MASK_FPSTATE ==
	      ((XFEATURE_MASK_USER_SUPPORTED & ~XFEATURE_MASK_PKRU) | XFEATURE_MASK_SUPERVISOR_SUPPORTED));

#define FXSAVE_SIZE 512u
#define XSAVE_HDR_OFFSET 512u
#define XSAVE_HDR_SIZE 64u
#define XSAVE_LEGACY_HDR_SIZE (FXSAVE_SIZE + XSAVE_HDR_SIZE)	// 576
#define FSAVE_SIZE 108u

// Flags of CPUID(0xd, n).ECX.
#define XSTATE_FLAG_SUPERVISOR 0x1u
#define XSTATE_FLAG_ALIGN64 0x2u

// The layout facts of the components, as CPUID leaf 0xd reports them.
struct xstate_layout {
	u32 offset[XFEATURE_MAX];	// standard-format offset
	u32 size[XFEATURE_MAX];
	u32 flags[XFEATURE_MAX];	// XSTATE_FLAG_*
};

// The offset of component nr in an image: its fixed standard offset, or in
// the compacted format the packed position given by the components present
// in xcomp_bv, each 64-byte aligned one rounded up.
static inline u32 xstate_layout_offset(const xstate_layout *l, u64 xcomp_bv, unsigned int nr, bool compacted)
{
	if (!compacted || nr <= XFEATURE_SSE)
		return l->offset[nr];
	u32 offs = XSAVE_LEGACY_HDR_SIZE;
	for (unsigned int i = XFEATURE_YMM; i < XFEATURE_MAX; i++) {
		if (!(xcomp_bv & (1ull << i)))
			continue;
		if (l->flags[i] & XSTATE_FLAG_ALIGN64)
			offs = (offs + 63) & ~63u;
		if (i == nr)
			break;
		offs += l->size[i];
	}
	return offs;
}

// The bytes an image with `features` needs: up to the end of its topmost
// component, the legacy area and header at least.
static inline u32 xstate_layout_size(const xstate_layout *l, u64 features, bool compacted)
{
	features &= (1ull << XFEATURE_MAX) - 1;
	if (!(features >> (XFEATURE_SSE + 1)))
		return XSAVE_LEGACY_HDR_SIZE;
	unsigned int top = 63 - __builtin_clzll(features);
	return xstate_layout_offset(l, features, top, compacted) + l->size[top];
}

// The layout of this processor, filled by fpu__init_system_xstate.
extern xstate_layout xstate_cache;

void fpu__init_system_xstate(unsigned int legacy_size);
void fpu__init_cpu_xstate(void);
u32 xfeature_size(int nr);
u32 xstate_calculate_size(u64 xfeatures, bool compacted);
u32 xfeature_get_offset(u64 xcomp_bv, int nr);
// Component nr inside an image, or null: no XSAVE, not enabled, or in its
// initial state (not in the image's component map).
void *get_xsave_addr(xregs_state *xsave, int nr);
void *__raw_xsave_addr(xregs_state *xsave, int nr);
void fpstate_clear_xstate_component(fpstate_record *fps, unsigned int nr);
// 1 if every component in needed is enabled; *feature_name (if given)
// gets the name of the highest missing one.
int cpu_has_xfeatures(u64 xfeatures_needed, const char **feature_name);
const char *xfeature_name(unsigned int nr);

// Copy modes of the standard-format output.
enum xstate_copy_mode {
	XSTATE_COPY_FP,
	XSTATE_COPY_FX,
	XSTATE_COPY_XSAVE,
};

struct membuf {
	void *p;
	size_t left;
};

struct task_struct;
void __copy_xstate_to_uabi_buf(membuf to, fpstate_record *fpstate, u64 xfeatures, u32 pkru_val,
			       xstate_copy_mode mode);
void copy_xstate_to_uabi_buf(membuf to, task_struct *tsk, xstate_copy_mode mode);
[[nodiscard]] int copy_uabi_from_kernel_to_xstate(fpstate_record *fpstate, const void *kbuf, u32 *pkru);
[[nodiscard]] int copy_sigframe_from_user_to_xstate(task_struct *tsk, const void __user *ubuf);
void xsaves(xregs_state *xsave, u64 mask);
void xrstors(xregs_state *xsave, u64 mask);

struct seq_file;
struct pid_namespace;
struct pid;
// /proc/PID/arch_status: on processors with AVX-512, how long ago the task
// last used its upper state (-1: never), which makes its switches dearer.
int proc_pid_arch_status(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
