// The 32-bit vDSO image: where its entry points and landing pads lie.
#pragma once

#include <omvek/types.h>

struct entry_register_frame;
struct bprm;

struct vdso_blob {
	u8 *data;
	unsigned long size;
	long sym_vvar_start;
	long sym___kernel_vsyscall;
	long sym___kernel_sigreturn;
	long sym___kernel_rt_sigreturn;
	long sym_int80_landing_pad;
	long sym_vdso32_sigreturn_landing_pad;
	long sym_vdso32_rt_sigreturn_landing_pad;
};

extern const vdso_blob vdso_blob_32;

// The image's bytes (the generated vdso32-image.S) and its trampoline's
// patch site.
extern "C" u8 vdso32_image[], vdso32_image_end[], vdso32_sysenter_site[];

// 1 unless "vdso=" or "vdso32=" turned the mapping off.
extern unsigned int vdso_mapping_enabled;

// True when ip is the landing pad of one of the vDSO's signal returns.
bool arch_syscall_is_vdso_sigreturn(entry_register_frame *regs);

// Maps "[vvar]" and "[vdso]" (image) together near addr in the current
// address space: 0 or a negative error.
[[nodiscard]] int map_vdso(const vdso_blob *image, unsigned long addr);
// The same, -EEXIST when the address space already has either mapping.
[[nodiscard]] int map_vdso_once(const vdso_blob *image, unsigned long addr);
// Called by the ELF loader for every new program: maps the vDSO unless
// "vdso32=0" turned it off.
[[nodiscard]] int arch_setup_additional_pages(bprm *b, int uses_interp);
