// kstrdup_const and kfree_const are the kernel's own, on the hosted
// kmalloc; apart from host_services.cc, whose C library headers clash
// with the kernel's string declarations. A hosted program has no
// read-only kernel data, so every string is copied.
#include <asm/sections.h>
#include <asm/switch_to.h>
#include <omvek/errno.h>
#include <omvek/file.h>
#include <omvek/mm.h>
#include <omvek/slab.h>
#include <omvek/uaccess.h>
#include <omvek/vmalloc.h>

char __start_rodata[1], __end_rodata[1];

// The hosted program has one processor, no vmalloc range and a fixed
// amount of memory; kvmalloc falls back to the hosted kmalloc. Weak, so that
// a test linking the kernel's own allocator files keeps theirs.
__attribute__((weak)) unsigned long cpu_present_bits = 1;
__attribute__((weak)) unsigned long totalram_pages(void) { return 65536; }
__attribute__((weak)) void *__kmalloc_node(size_t size, gfp_t flags, int node) { return __kmalloc(size, flags); }
__attribute__((weak)) void *__vmalloc_node_range(unsigned long size, unsigned long, unsigned long, unsigned long, gfp_t gfp,
			   pteval_t, unsigned long, int, const void *)
{
	return __kmalloc(size, gfp);
}
__attribute__((weak)) bool is_vmalloc_addr(const void *) { return false; }
__attribute__((weak)) int __printk_ratelimit(const char *) { return 1; }
__attribute__((weak)) void *__vmalloc(unsigned long size, gfp_t gfp) { return __kmalloc(size, gfp); }
__attribute__((weak)) bool vmalloc_dump_obj(void *) { return false; }
__attribute__((weak)) bool kmem_dump_obj(void *) { return false; }

// What the rest of util.cc reaches outside the allocators: a hosted program
// has no user memory, files, user registers or address spaces of its own.
__attribute__((weak)) long strnlen_user(const char __user *, long) { return 0; }
__attribute__((weak)) void fput(file *) {}
__attribute__((weak)) entry_register_frame *task_pt_regs(const task_struct *) { return nullptr; }
__attribute__((weak)) unsigned long vm_mmap_pgoff(file *, unsigned long, unsigned long, unsigned long, unsigned long,
						   unsigned long)
{
	return (unsigned long)-ENODEV;
}

#include "../../../mm/util.cc"
