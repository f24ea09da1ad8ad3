// The FPU area of a 32-bit signal frame.
#pragma once

#include <omvek/types.h>
#include <asm/fpu/types.h>

#define FP_XSTATE_MAGIC1 0x46505853u
#define FP_XSTATE_MAGIC2 0x46505845u
#define FP_XSTATE_MAGIC2_SIZE 4u
// The legacy environment, status word and magic before the FXSAVE image.
#define FXSR_FRAME_LEGACY_SIZE 112u
#define FX_SW_BYTES_OFFSET 464u

// The software bytes inside the FXSAVE image of a frame.
struct fpx_sw_bytes {
	u32 magic1;
	u32 extended_size;
	u64 xfeatures;
	u32 xstate_size;
	u32 padding[7];
};
static_assert(sizeof(fpx_sw_bytes) == 48);

// Reserves the area below sp: its start, with the FXSAVE (or XSAVE)
// image's address in *buf_fx and the area's size in *size.
unsigned long fpu__alloc_mathframe(unsigned long sp, bool ia32_frame, unsigned long *buf_fx, unsigned long *size);
// Writes the caller's registers into the area; false on a fault.
[[nodiscard]] bool copy_fpstate_to_sigframe(unsigned long buf, unsigned long buf_fx, unsigned long size);
// Loads the registers back from an area (0: none, reset them); false when
// the area is unreadable or malformed (the registers are reset then).
[[nodiscard]] bool fpu__restore_sig(unsigned long buf, bool ia32_frame);
// The 108-byte legacy environment from an FXSAVE image, and back.
void convert_from_fxsr(fregs_state *env, const fxregs_state *fxsave);
void convert_to_fxsr(fxregs_state *fxsave, const fregs_state *env);
// The user image size with its second magic: what a frame needs.
unsigned long fpu_user_frame_size(void);
