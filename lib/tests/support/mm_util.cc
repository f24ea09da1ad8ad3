// kstrdup_const and kfree_const are the kernel's own, on the hosted
// kmalloc; apart from host_services.cc, whose C library headers clash
// with the kernel's string declarations. A hosted program has no
// read-only kernel data, so every string is copied.
#include <asm/sections.h>
#include <omvek/slab.h>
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

#include "../../../mm/util.cc"
