// Mappings of device memory in the vmalloc range with a reserved memory
// type, and the checks applied to /dev/mem accesses of physical ranges.
#include <asm/io.h>
#include <omvek/bootparam.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/mm.h>
#include <omvek/printk.h>
#include <omvek/slab.h>
#include <omvek/vmalloc.h>
#include <asm/e820.h>
#include <asm/pat.h>
#include <asm/processor.h>
#include <asm/set_memory.h>
#include <asm/x86_init.h>

// Present, writable, accessed, dirty, global and never executable.
static constexpr pteval_t kernel_io_prot = 0x163ull | _PAGE_NX;

static pteval_t io_prot(page_cache_mode pcm)
{
	pteval_t prot = kernel_io_prot & __default_kernel_pte_mask;
	switch (pcm) {
	case _PAGE_CACHE_MODE_WB:
		return prot;
	case _PAGE_CACHE_MODE_WC:
	case _PAGE_CACHE_MODE_UC_MINUS:
	case _PAGE_CACHE_MODE_UC:
	case _PAGE_CACHE_MODE_WT:
	case _PAGE_CACHE_MODE_WP:
		return prot | cachemode2protval(pcm);
	default:
		return prot | cachemode2protval(_PAGE_CACHE_MODE_UC);
	}
}

// stand-in(kernel): the memory-resource tree (walk_mem_res); every page
// with a page record counts as system RAM.
static bool range_has_ram_in_use(u64 phys, u64 last)
{
	u64 first = phys >> PAGE_SHIFT, end = PFN_UP(last + 1);
	end = min(end, (u64)max_mapnr);
	for (u64 pfn = first; pfn < end; pfn++)
		if (pfn_valid((unsigned long)pfn) && !PageReserved(pfn_to_page((unsigned long)pfn)))
			return true;
	return false;
}

static bool untracked_range(u64 start, u64 end)
{
	if (x86_platform.is_untracked_pat_range)
		return x86_platform.is_untracked_pat_range(start, end);
	return start >= ISA_START_ADDRESS && end <= ISA_END_ADDRESS;
}

// Whether a granted mode may stand in for the requested one.
static bool mode_compatible(page_cache_mode req, page_cache_mode got)
{
	if (got == _PAGE_CACHE_MODE_WB &&
	    (req == _PAGE_CACHE_MODE_UC_MINUS || req == _PAGE_CACHE_MODE_WC || req == _PAGE_CACHE_MODE_WT))
		return false;
	if (req == _PAGE_CACHE_MODE_WT && got == _PAGE_CACHE_MODE_WC)
		return false;
	return true;
}

static void *__ioremap_caller(u64 phys_addr, unsigned long size, page_cache_mode pcm, const void *caller)
{
	u64 last = phys_addr + size - 1;
	if (!size || last < phys_addr)
		return nullptr;
	if (boot_cpu_data.phys_bits < 64 && (last >> boot_cpu_data.phys_bits)) {
		pr_warn("ioremap: invalid physical address %llx\n", (unsigned long long)phys_addr);
		WARN_ON_ONCE(1);
		return nullptr;
	}
	if (range_has_ram_in_use(phys_addr, last)) {
		WARN_ONCE(1, "ioremap on RAM at %pa - %pa\n", &phys_addr, &last);
		return nullptr;
	}
	unsigned long offset = (unsigned long)(phys_addr & ~PAGE_MASK);
	phys_addr &= ~(u64)~PAGE_MASK;
	size = (unsigned long)(((last + 1 + PAGE_SIZE - 1) & ~(u64)(PAGE_SIZE - 1)) - phys_addr);

	page_cache_mode got;
	int ret = memtype_reserve(phys_addr, phys_addr + size, pcm, &got);
	if (ret) {
		pr_err("ioremap memtype_reserve failed %d\n", ret);
		return nullptr;
	}
	if (got != pcm) {
		if (!untracked_range(phys_addr, phys_addr + size) && !mode_compatible(pcm, got)) {
			pr_err("ioremap error for 0x%llx-0x%llx, requested 0x%x, got 0x%x\n",
			       (unsigned long long)phys_addr, (unsigned long long)(phys_addr + size), pcm, got);
			memtype_free(phys_addr, phys_addr + size);
			return nullptr;
		}
		pcm = got;
	}
	pteval_t prot = io_prot(pcm);

	vm_struct *area = get_vm_area_caller(size, VM_IOREMAP, caller);
	if (!area) {
		memtype_free(phys_addr, phys_addr + size);
		return nullptr;
	}
	area->phys_addr = phys_addr;
	unsigned long vaddr = (unsigned long)area->addr;
	if (memtype_kernel_map_sync(phys_addr, size, pcm) ||
	    ioremap_page_range(vaddr, vaddr + size, phys_addr, prot)) {
		free_vm_area(area);
		memtype_free(phys_addr, phys_addr + size);
		return nullptr;
	}
	// stand-in(kernel): the resource tree's check that one mapping spans a
	// single device window ("caller %pS mapping multiple BARs").
	return (void *)(vaddr + offset);
}

void *ioremap(u64 phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_UC_MINUS, __builtin_return_address(0));
}

void *ioremap_uc(u64 phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_UC, __builtin_return_address(0));
}

void *ioremap_wc(u64 phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_WC, __builtin_return_address(0));
}

void *ioremap_wt(u64 phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_WT, __builtin_return_address(0));
}

void *ioremap_cache(u64 phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_WB, __builtin_return_address(0));
}

void *ioremap_encrypted(u64 phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_WB, __builtin_return_address(0));
}

void *ioremap_prot(u64 phys_addr, unsigned long size, unsigned long prot_val)
{
	return __ioremap_caller(phys_addr, size, pgprot2cachemode(prot_val), __builtin_return_address(0));
}

void iounmap(volatile void *addr)
{
	unsigned long a = (unsigned long)addr;
	if (a <= (unsigned long)high_memory)
		return;
	if (a >= PAGE_OFFSET + ISA_START_ADDRESS && a < PAGE_OFFSET + ISA_END_ADDRESS) {
		WARN(1, "iounmap() called for ISA range not obtained using ioremap()\n");
		return;
	}
	void *page_addr = (void *)(a & PAGE_MASK);
	vm_struct *p = find_vm_area(page_addr);
	if (!p) {
		pr_err("iounmap: bad address %p\n", (void *)addr);
		dump_stack();
		return;
	}
	unsigned long size = p->size - (p->flags & VM_NO_GUARD ? 0 : PAGE_SIZE);
	memtype_free(p->phys_addr, p->phys_addr + size);
	vm_struct *o = remove_vm_area(p->addr);
	BUG_ON(o != p);
	kfree(p);
}

// ---- /dev/mem checks ---------------------------------------------------

// stand-in(kernel): region_intersects and iomem_is_exclusive over the
// resource tree; the firmware map's RAM ranges stand in and no range counts
// as exclusive.
int devmem_is_allowed(unsigned long pagenr)
{
	u64 start = (u64)pagenr << PAGE_SHIFT;
	if (e820__mapped_any(start, start + PAGE_SIZE, E820_TYPE_RAM))
		return pagenr < 256 ? 2 : 0;
	return 1;
}

int valid_phys_addr_range(u64 addr, size_t count)
{
	return addr + count - 1 <= (u64)__pa((unsigned long)high_memory - 1);
}

int valid_mmap_phys_addr_range(unsigned long pfn, size_t size)
{
	u64 last = ((u64)pfn << PAGE_SHIFT) + size - 1;
	return !(last >> boot_cpu_data.phys_bits);
}

// Uncached-minus for synchronous opens, write-back otherwise, once every
// page may be accessed at all.
int phys_mem_access_prot_allowed(bool o_dsync, unsigned long pfn, unsigned long size, pteval_t *prot)
{
	if (pat_enabled()) {
		for (unsigned long i = 0; i < PFN_UP(size); i++)
			if (!devmem_is_allowed(pfn + i))
				return 0;
	}
	page_cache_mode pcm = o_dsync ? _PAGE_CACHE_MODE_UC_MINUS : _PAGE_CACHE_MODE_WB;
	*prot = (*prot & ~(pteval_t)0x98) | cachemode2protval(pcm);
	return 1;
}
