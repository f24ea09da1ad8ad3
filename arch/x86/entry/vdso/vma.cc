// The 32-bit vDSO image (vdso32/, built as a shared object and carried in
// kernel data) and its start-up patching.
//
// stand-in(arch/x86/entry/vdso): the "[vdso]" and "[vvar]" mappings with
// their fault handlers and the time data, which need address-space areas;
// until then a program's loader copies the image into the program's space.
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/kstrtox.h>
#include <omvek/panic.h>
#include <omvek/printk.h>
#include <omvek/string.h>
#include <asm/cpufeature.h>
#include <asm/ptrace.h>
#include <asm/vdso.h>
#include <omvek/mm_types.h>
#include <omvek/sched.h>

const vdso_blob vdso_blob_32 = {
	.data = vdso32_image,
	.size = 8192,
	.sym_vvar_start = -16384,
	.sym___kernel_vsyscall = 0x560,
	.sym___kernel_sigreturn = 0x574,
	.sym___kernel_rt_sigreturn = 0x580,
	.sym_int80_landing_pad = 0x569,
	.sym_vdso32_sigreturn_landing_pad = 0x57c,
	.sym_vdso32_rt_sigreturn_landing_pad = 0x587,
};

unsigned int vdso_mapping_enabled = 1;

static int __init vdso32_setup(char *s)
{
	unsigned int v;
	if (kstrtouint(s, 0, &v))
		return -EINVAL;
	if (v > 1) {
		pr_warn("vdso32 values other than 0 and 1 are no longer allowed; vdso disabled\n");
		v = 0;
	}
	vdso_mapping_enabled = v;
	return 0;
}
__setup_param("vdso32=", vdso32, vdso32_setup, 0);
__setup_param("vdso=", vdso, vdso32_setup, 0);

bool arch_syscall_is_vdso_sigreturn(entry_register_frame *regs)
{
	mm_struct *mm = current->mm;
	if (!mm || !mm->vdso)
		return false;
	return regs->ip == mm->vdso + vdso_blob_32.sym_vdso32_sigreturn_landing_pad ||
	       regs->ip == mm->vdso + vdso_blob_32.sym_vdso32_rt_sigreturn_landing_pad;
}

// The trampoline enters by SYSENTER where the processor has it; elsewhere
// its no-ops fall through to INT 0x80.
static int __init init_vdso_image(void)
{
	if ((unsigned long)(vdso32_image_end - vdso32_image) != vdso_blob_32.size || vdso_blob_32.size % PAGE_SIZE)
		panic("vDSO image size is not a multiple of the page size");
	static const u8 sysenter[4] = {0x89, 0xe5, 0x0f, 0x34}; // movl %esp, %ebp; sysenter
	if (boot_cpu_has(cap_sep))
		memcpy(vdso32_sysenter_site, sysenter, sizeof(sysenter));
	return 0;
}
subsys_initcall(init_vdso_image);
