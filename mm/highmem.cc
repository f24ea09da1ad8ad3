// Temporary mappings of high-memory pages.
//
// stand-in(mm): the permanent kernel map (kmap_high) and saving a task's
// mappings across a context switch; the temporary per-CPU mappings below
// are what the page allocator needs to clear and compare pages.
#include <omvek/kernel.h>
#include <omvek/mm.h>
#include <omvek/irqflags.h>
#include <omvek/string.h>
#include <asm/fixmap.h>
#include <asm/pgtable.h>

static DEFINE_PER_CPU(int, kmap_local_idx);

void *page_address(const page *p)
{
	if (!page_is_highmem(p))
		return lowmem_page_address(p);
	return nullptr;
}

// Maps any page for the current CPU; the direct-map address of a low page.
// Mappings nest in stack order (kunmap_local in reverse).
void *kmap_local_page(page *p)
{
	if (!page_is_highmem(p))
		return lowmem_page_address(p);
	unsigned long flags;
	local_irq_save(flags);
	int *idxp = this_cpu_ptr_of(kmap_local_idx);
	int idx = (*idxp)++;
	BUG_ON(idx >= KM_MAX_IDX);
	unsigned long vaddr = fix_to_virt(FIX_KMAP_BEGIN + idx + KM_MAX_IDX * smp_processor_id());
	set_fixmap_pte(vaddr, PFN_PHYS(page_to_pfn(p)) | __PAGE_KERNEL_NOGLOBAL);
	local_irq_restore(flags);
	return (void *)vaddr;
}

void kunmap_local(const void *addr)
{
	unsigned long vaddr = (unsigned long)addr & PAGE_MASK;
	if (vaddr < fix_to_virt(FIX_KMAP_END) || vaddr > fix_to_virt(FIX_KMAP_BEGIN))
		return;
	unsigned long flags;
	local_irq_save(flags);
	int *idxp = this_cpu_ptr_of(kmap_local_idx);
	// Only the newest mapping may go: an older slot freed first would be
	// handed out again while the newer one still uses the next.
	unsigned long top = fix_to_virt(FIX_KMAP_BEGIN + *idxp - 1 + KM_MAX_IDX * smp_processor_id());
	if (WARN_ON_ONCE(*idxp <= 0 || vaddr != top)) {
		local_irq_restore(flags);
		return;
	}
	(*idxp)--;
	set_fixmap_pte(vaddr, 0);
	local_irq_restore(flags);
}

void clear_highpage(page *p)
{
	void *kaddr = kmap_local_page(p);
	memset(kaddr, 0, PAGE_SIZE);
	kunmap_local(kaddr);
}
