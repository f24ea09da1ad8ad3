// Single kernel page-table entries of the 32-bit layout: the fixed-address
// slots and the per-processor entry area.
#include <omvek/kernel.h>
#include <omvek/bug.h>
#include <asm/cpufeature.h>
#include <asm/fixmap.h>
#include <asm/page_32.h>
#include <asm/pgtable.h>

int fixmaps_set;

void set_pte_vaddr(unsigned long vaddr, pteval_t pteval)
{
	u64 pgd = READ_ONCE(initial_page_table[pgd_index(vaddr)]);
	BUG_ON(!(pgd & _PAGE_PRESENT));
	u64 *pmd = (u64 *)__va((unsigned long)(pgd & PTE_PFN_MASK)) + pmd_index(vaddr);
	BUG_ON(!(READ_ONCE(*pmd) & _PAGE_PRESENT) || (READ_ONCE(*pmd) & _PAGE_PSE));
	u64 *pte = (u64 *)__va((unsigned long)(*pmd & PTE_PFN_MASK)) + pte_index(vaddr);
	set_pte_atomic_pae(pte, pteval);
	// The old translation may be global: only INVLPG drops it.
	__flush_tlb_one_kernel(vaddr);
}

void __native_set_fixmap(unsigned int idx, pteval_t pte)
{
	BUG_ON(idx >= FIXADDR_SLOTS);
	set_pte_vaddr(__FIXADDR_TOP - ((unsigned long)idx << PAGE_SHIFT), pte);
	fixmaps_set++;
}

// The entry for frame phys with prot; a not-present entry keeps its frame
// bits inverted, so that it never names a real frame.
static pteval_t make_kernel_pte(u64 phys, pteval_t prot)
{
	prot &= __default_kernel_pte_mask;
	if (prot & _PAGE_PRESENT)
		return (phys & PTE_PFN_MASK) | (prot & __supported_pte_mask);
	if (!prot)
		return phys & PTE_PFN_MASK;
	return (~phys & PTE_PFN_MASK) | prot;
}

void native_set_fixmap(unsigned int idx, u64 phys, pteval_t prot)
{
	__native_set_fixmap(idx, make_kernel_pte(phys, prot));
}

void cea_set_pte(unsigned long cea_vaddr, u64 pa, pteval_t prot)
{
	pteval_t pte = make_kernel_pte(pa, prot);
	if (boot_cpu_has(cap_pge) && (pte & _PAGE_PRESENT))
		pte |= _PAGE_GLOBAL;
	set_pte_vaddr(cea_vaddr, pte);
}
