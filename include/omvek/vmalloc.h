// Virtually contiguous kernel memory: the vmalloc range, its areas and the
// mappings of pages and physical ranges in it.
#pragma once

#include <omvek/types.h>
#include <omvek/gfp.h>
#include <omvek/list.h>
#include <omvek/rbtree.h>
#include <omvek/mm.h>
#include <asm/fixmap.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

struct page;
struct seq_file;
struct seq_ops_table;
struct notifier_block;

// Area flags.
#define VM_IOREMAP 0x1ul
#define VM_ALLOC 0x2ul
#define VM_MAP 0x4ul
#define VM_USERMAP 0x8ul
#define VM_DMA_COHERENT 0x10ul
#define VM_UNINITIALIZED 0x20ul
#define VM_NO_GUARD 0x40ul
#define VM_FLUSH_RESET_PERMS 0x100ul
#define VM_MAP_PUT_PAGES 0x200ul
#define VM_ALLOW_HUGE_VMAP 0x400ul

// vmap_area flags: mapped by vm_map_ram, and a vmap block.
#define VMAP_RAM 0x1ul
#define VMAP_BLOCK 0x2ul

// The range ends two pages below the persistent-kmap area, which takes the
// 2 MiB-aligned 2 MiB below the lowest fixed-map slot; it starts 8 MiB above
// the direct map.
#define VMALLOC_OFFSET (8ul << 20)
#define PKMAP_BASE ((__FIXADDR_TOP - (FIXADDR_SLOTS - 1) * PAGE_SIZE - PMD_SIZE) & PMD_MASK)
#define VMALLOC_END (PKMAP_BASE - 2 * PAGE_SIZE)
#define VMALLOC_START (((unsigned long)high_memory + VMALLOC_OFFSET) & ~(VMALLOC_OFFSET - 1))
#define MODULES_VADDR VMALLOC_START
#define MODULES_END VMALLOC_END

struct vm_struct {
	vm_struct *next;
	void *addr;
	// Bytes, including the guard page unless VM_NO_GUARD.
	unsigned long size;
	unsigned long flags;
	page **pages;
	unsigned int nr_pages;
	u64 phys_addr;
	const void *caller;
};

struct vmap_area {
	unsigned long va_start;
	unsigned long va_end;
	rbtree_node rb_node;
	list_head list;
	union {
		// Free tree: the largest range in this subtree, in bytes.
		unsigned long subtree_max_size;
		// Busy tree: the area using the range, or null.
		vm_struct *vm;
	};
	unsigned long flags;
};

void vmalloc_init(void);
// The busy area holding addr, or null.
vmap_area *find_vmap_area(unsigned long addr);

void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
			   gfp_t gfp_mask, pteval_t prot, unsigned long vm_flags, int node, const void *caller);
void *__vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp_mask, int node, const void *caller);
void *__vmalloc(unsigned long size, gfp_t gfp_mask);
void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void *vmalloc_node(unsigned long size, int node);
void *vzalloc_node(unsigned long size, int node);
void *vmalloc_huge(unsigned long size, gfp_t gfp_mask);
void *vmalloc_user(unsigned long size);
void *vmalloc_32(unsigned long size);
void *vmalloc_32_user(unsigned long size);
// Arrays of n elements: null when n x size overflows.
void *__vmalloc_array(size_t n, size_t size, gfp_t flags);
void *vmalloc_array(size_t n, size_t size);
void *__vcalloc(size_t n, size_t size, gfp_t flags);
void *vcalloc(size_t n, size_t size);

// Frees vmalloc or vmap memory and its pages; null is allowed.
void vfree(const void *addr);
void vfree_atomic(const void *addr);
void *vmap(page **pages, unsigned int count, unsigned long flags, pteval_t prot);
void vunmap(const void *addr);
void *vmap_pfn(unsigned long *pfns, unsigned int count, pteval_t prot);

vm_struct *get_vm_area(unsigned long size, unsigned long flags);
vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller);
vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
				unsigned long end, const void *caller);
vm_struct *find_vm_area(const void *addr);
vm_struct *remove_vm_area(const void *addr);
void free_vm_area(vm_struct *area);

[[nodiscard]] int vmap_pages_range_noflush(unsigned long addr, unsigned long end, pteval_t prot, page **pages,
					   unsigned int page_shift);
[[nodiscard]] int __vmap_pages_range_noflush(unsigned long addr, unsigned long end, pteval_t prot,
					     page **pages, unsigned int page_shift);
void vunmap_range_noflush(unsigned long start, unsigned long end);
void vunmap_range(unsigned long addr, unsigned long end);
[[nodiscard]] int ioremap_page_range(unsigned long addr, unsigned long end, u64 phys_addr, pteval_t prot);
void vm_unmap_aliases(void);
// Maps count pages at a kernel address; small mappings come from per-CPU
// blocks. Null when no address space or page table can be had.
void *vm_map_ram(page **pages, unsigned int count, int node);
void vm_unmap_ram(const void *mem, unsigned int count);

page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);
bool is_vmalloc_addr(const void *x);
bool is_vmalloc_or_module_addr(const void *x);
unsigned long vmalloc_nr_pages(void);
bool vmalloc_dump_obj(void *object);
[[nodiscard]] int register_vmap_purge_notifier(notifier_block *nb);
[[nodiscard]] int unregister_vmap_purge_notifier(notifier_block *nb);

// The /proc/vmallocinfo listing.
extern const seq_ops_table vmalloc_info_ops;

// Pages of lazily freed areas not yet flushed, and purging them now.
unsigned long vmap_lazy_nr_pages(void);
void vmap_purge_lazy(void);
