// The FPU register images and the records that own them.
#pragma once

#include <omvek/compiler.h>
#include <omvek/types.h>

// The legacy FNSAVE image: control, status and tag words widened to 32
// bits, the instruction and operand pointers, eight 10-byte registers.
struct fregs_state {
	u32 cwd;
	u32 swd;
	u32 twd;
	u32 fip;
	u32 fcs;
	u32 foo;
	u32 fos;
	u32 st_space[20];
};
static_assert(sizeof(fregs_state) == 108);

// The FXSAVE image (16-byte aligned).
struct fxregs_state {
	u16 cwd;
	u16 swd;
	u16 twd;
	u16 fop;
	u32 fip;
	u32 fcs;
	u32 foo;
	u32 fos;
	u32 mxcsr;
	u32 mxcsr_mask;
	u32 st_space[32];	// eight registers, 16 bytes each
	u32 xmm_space[64];	// eight XMM registers
	u32 padding[12];
	u32 sw_reserved[12];	// the software bytes of user images
} __aligned(16);
static_assert(sizeof(fxregs_state) == 512);
static_assert(offsetof(fxregs_state, mxcsr) == 24 && offsetof(fxregs_state, st_space) == 32);
static_assert(offsetof(fxregs_state, xmm_space) == 160 && offsetof(fxregs_state, sw_reserved) == 464);

// The XSAVE header after the legacy area. xcomp_bv bit 63 marks the
// compacted format.
struct xstate_header {
	u64 xfeatures;
	u64 xcomp_bv;
	u64 reserved[6];
};
static_assert(sizeof(xstate_header) == 64);

#define XCOMP_BV_COMPACTED_FORMAT (1ull << 63)

// An XSAVE image: legacy area, header, then the extended components at the
// offsets the extended-state set-up computed.
struct xregs_state {
	fxregs_state i387;
	xstate_header header;
	u8 extended_state_area[];
} __aligned(64);
static_assert(offsetof(xregs_state, header) == 512);

// The largest register image a record can hold; start-up refuses XSAVE
// layouts that do not fit.
#define FPU_IMAGE_BUFFER_SIZE 4096u

union fpregs_state {
	fregs_state fsave;
	fxregs_state fxsave;
	xregs_state xsave;
	u8 __padding[FPU_IMAGE_BUFFER_SIZE];
};
static_assert(sizeof(fpregs_state) == FPU_IMAGE_BUFFER_SIZE);

// One register image and what it holds.
struct fpstate_record {
	u32 size;		// bytes the kernel saves into regs
	u32 user_size;		// bytes of the user-visible image
	u64 xfeatures;
	u64 user_xfeatures;
	u64 xfd;		// components armed for first-use traps: always 0 here
	unsigned int is_valloc : 1;
	unsigned int is_guest : 1;
	unsigned int is_confidential : 1;
	unsigned int in_use : 1;
	fpregs_state regs __aligned(64);
} __aligned(64);
static_assert(offsetof(fpstate_record, regs) == 64);

// Components a task may use and the buffer sizes that go with them.
struct fpu_state_perm {
	u64 __state_perm;
	u32 __state_size;
	u32 __user_state_size;
};

// A task's FPU state. The registers hold it exactly when this processor's
// fpregs_owner is this context and last_cpu is this processor.
struct fpu_context {
	unsigned int last_cpu;		// -1: no processor holds it
	unsigned long avx512_timestamp;	// jiffies of the last save with AVX-512 upper state
	fpstate_record *fpstate;	// the active image
	fpstate_record *__task_fpstate;	// the task's own while a guest image is active
	fpu_state_perm perm;
	fpu_state_perm guest_perm;
	fpstate_record __fpstate;	// the task's default image; stays last
};

// The sizes and component sets of register images, one for the kernel's
// own images and one for what user space sees.
struct fpu_size_config {
	u32 max_size;
	u32 default_size;
	u64 max_features;
	u64 default_features;
	u64 legacy_features;
	u64 independent_features;
};

// The FPU state of one virtual CPU, swapped into its task around guest runs.
struct guest_fpu_context {
	u64 xfeatures;		// components the guest may use
	u64 perm;
	u64 xfd_err;
	unsigned int uabi_size;	// the image exchanged with the user-space monitor
	fpstate_record *fpstate;
};
