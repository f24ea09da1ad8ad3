// The 32-bit vDSO image (vdso32/, built as a shared object and carried in
// kernel data), its start-up patching, and its two special mappings in
// every new program: "[vdso]" (the image's pages) and, just below it,
// "[vvar]" (the time data page the image reads).
#include <omvek/binfmts.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/mm.h>
#include <omvek/vdso_datapage.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/kstrtox.h>
#include <omvek/panic.h>
#include <omvek/printk.h>
#include <omvek/string.h>
#include <asm/cpufeature.h>
#include <asm/ptrace.h>
#include <asm/switch_to.h>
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

// The image's pages, in order, null-terminated (filled at start-up).
static page *vdso_pages[8 + 1];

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
	for (unsigned long i = 0; i < vdso_blob_32.size / PAGE_SIZE; i++)
		vdso_pages[i] = virt_to_page(vdso_blob_32.data + i * PAGE_SIZE);
	return 0;
}
subsys_initcall(init_vdso_image);

namespace {

constexpr unsigned long VVAR_SIZE = 4 * PAGE_SIZE;

vm_fault_t vdso_fault(const special_mapping *, vm_area_struct *vma, fault_context *ctx)
{
	unsigned long pgoff = ctx->index - vma->page_offset;
	if (pgoff >= vdso_blob_32.size >> PAGE_SHIFT || !vdso_pages[pgoff])
		return VM_FAULT_BUS;
	get_page(vdso_pages[pgoff]);
	ctx->page = vdso_pages[pgoff];
	return 0;
}

// Moving the image moves a task that sits on the INT 0x80 landing pad
// with it, so its return from the system call lands in the new place.
int vdso_mremap(const special_mapping *, vm_area_struct *new_vma)
{
	mm_struct *mm = current->mm;
	entry_register_frame *regs = current_pt_regs();
	if ((long)regs->orig_ax >= 0 && mm->vdso && regs->ip == mm->vdso + vdso_blob_32.sym_int80_landing_pad)
		regs->ip = new_vma->region_start + vdso_blob_32.sym_int80_landing_pad;
	mm->vdso = new_vma->region_start;
	return 0;
}

// Only the first page (the time data) is backed; the paravirtual and
// Hyper-V clock pages and the time-namespace page do not exist here.
vm_fault_t vvar_fault(const special_mapping *, vm_area_struct *vma, fault_context *ctx)
{
	long sym_offset = (long)((ctx->index - vma->page_offset) << PAGE_SHIFT) + vdso_blob_32.sym_vvar_start;
	if (sym_offset != vdso_blob_32.sym_vvar_start)
		return VM_FAULT_BUS;
	page *p = virt_to_page(&vvar_page);
	get_page(p);
	ctx->page = p;
	return 0;
}

const special_mapping vdso_mapping = {"[vdso]", nullptr, vdso_fault, vdso_mremap};
const special_mapping vvar_mapping = {"[vvar]", nullptr, vvar_fault, nullptr};

} // namespace

int map_vdso(const vdso_blob *image, unsigned long addr)
{
	mm_struct *mm = current->mm;
	if (down_write_killable(&mm->mmap_lock))
		return -EINTR;
	int ret = 0;
	unsigned long start = get_unmapped_area(nullptr, addr, image->size + VVAR_SIZE, 0, 0);
	if (IS_ERR_VALUE(start)) {
		ret = (int)(long)start;
		goto out;
	}
	{
		const unsigned long text = start + VVAR_SIZE;
		vm_area_struct *vma = _install_special_mapping(mm, text, image->size,
							       REGION_READ | REGION_EXEC | REGION_MAY_READ |
								       REGION_MAY_WRITE | REGION_MAY_EXEC,
							       &vdso_mapping);
		if (IS_ERR(vma)) {
			ret = (int)PTR_ERR(vma);
			goto out;
		}
		// stand-in(mm): the data page is a referenced page rather than a
		// raw frame number (PFN-mapped) until the fault path can insert one.
		vma = _install_special_mapping(mm, start, VVAR_SIZE, REGION_READ | REGION_MAY_READ | REGION_IO | REGION_NO_DUMP,
					       &vvar_mapping);
		if (IS_ERR(vma)) {
			ret = (int)PTR_ERR(vma);
			(void)do_munmap(mm, text, image->size);
			goto out;
		}
		mm->vdso = text;
	}
out:
	up_write(&mm->mmap_lock);
	return ret;
}

int map_vdso_once(const vdso_blob *image, unsigned long addr)
{
	mm_struct *mm = current->mm;
	bool mapped = false;
	down_write(&mm->mmap_lock);
	for (vm_area_struct *vma = find_vma(mm, 0); vma && !mapped; vma = find_vma(mm, vma->region_end))
		mapped = vma_is_special_mapping(vma, &vdso_mapping) || vma_is_special_mapping(vma, &vvar_mapping);
	up_write(&mm->mmap_lock);
	return mapped ? -EEXIST : map_vdso(image, addr);
}

int arch_setup_additional_pages(bprm *b, int uses_interp)
{
	(void)b;
	(void)uses_interp;
	if (!vdso_mapping_enabled)
		return 0;
	return map_vdso(&vdso_blob_32, 0);
}
