// Page-table pages of address spaces and the operations on single entries
// that memory management needs: page directories sharing the kernel
// quarter, middle directories and page tables, accessed and writable bits,
// 2 MiB kernel entries and the protection table for VMA flags.
//
// stand-in(arch/x86/mm): page-table isolation (page directories as a kernel
// page plus a user-view page, each with its own copy of the kernel middle
// directory, linked on a global list with their owner recorded); until it
// exists every directory shares the kernel's middle directory.
// stand-in(mm): the deferred freeing of page tables through the TLB gather.
#include <omvek/kernel.h>
#include <omvek/init.h>
#include <omvek/errno.h>
#include <omvek/mm.h>
#include <omvek/mm_types.h>
#include <omvek/printk.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/vmalloc.h>
#include <omvek/vmstat.h>
#include <asm/cpufeature.h>
#include <asm/fixmap.h>
#include <asm/mtrr.h>
#include <asm/page_32.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/pti.h>
#include <asm/tlbflush.h>

DEFINE_SPINLOCK(pgd_lock);

// Present, writable, user, accessed, dirty: how a user page table is linked.
static constexpr pteval_t user_table_bits = _PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED |
					    _PAGE_DIRTY;
// The user quarters of a directory; the fourth is the kernel's.
static constexpr unsigned int user_pgd_entries = 3;
static constexpr unsigned int kernel_pgd_entry = 3;

gfp_t __userpte_alloc_gfp = GFP_KERNEL_ACCOUNT | __GFP_ZERO | __GFP_HIGHMEM;

static kmem_cache *pgd_cache;

static int __init setup_userpte(char *arg)
{
	if (!arg)
		return -EINVAL;
	// Only "nohigh" is known: page tables then stay in low memory, which
	// helps debugging at the cost of low memory.
	if (strcmp(arg, "nohigh") != 0)
		return -EINVAL;
	__userpte_alloc_gfp &= ~__GFP_HIGHMEM;
	return 0;
}
early_param("userpte", setup_userpte);

void __init pgtable_cache_init(void)
{
	// Under PAE the processor loads the four top entries from a 32-byte
	// aligned block, so a whole page per directory is not needed.
	pgd_cache = kmem_cache_create("pgd_cache", PTRS_PER_PGD * sizeof(u64), PTRS_PER_PGD * sizeof(u64),
				      SLAB_PANIC, nullptr);
	// The page walker of the emulated PC (qemu-system-i386) reads tables
	// through 32-bit physical addresses: a page table above 4 GiB is read
	// from its address modulo 4 GiB, and the walk sees an empty table.
	// With RAM up there, user page tables stay in low memory; the pages
	// they map may still lie anywhere.
	if (max_pfn > PFN_DOWN(0x100000000ull))
		__userpte_alloc_gfp &= ~__GFP_HIGHMEM;
}

static int __init pgtable_cache_initcall(void)
{
	pgtable_cache_init();
	return 0;
}
core_initcall(pgtable_cache_initcall);

void pagetable_ctor(page *p)
{
	__SetPageTable(p);
	mod_node_page_state(page_pgdat(p), NR_PAGETABLE, 1);
}

void pagetable_dtor(page *p)
{
	__ClearPageTable(p);
	mod_node_page_state(page_pgdat(p), NR_PAGETABLE, -1);
}

static void mm_pgtables_add(mm_struct *mm, long bytes)
{
	__atomic_fetch_add(&mm->page_table_bytes.counter, bytes, __ATOMIC_RELAXED);
}

static u64 *pmd_alloc_one(mm_struct *mm)
{
	gfp_t gfp = GFP_KERNEL | __GFP_ZERO;
	if (mm != &init_mm)
		gfp |= __GFP_ACCOUNT;
	page *p = alloc_page(gfp);
	if (!p)
		return nullptr;
	pagetable_ctor(p);
	mm_pgtables_add(mm, PAGE_SIZE);
	return (u64 *)lowmem_page_address(p);
}

static void pmd_free(mm_struct *mm, u64 *pmd)
{
	page *p = virt_to_page(pmd);
	pagetable_dtor(p);
	__free_page(p);
	mm_pgtables_add(mm, -(long)PAGE_SIZE);
}

void pud_populate(mm_struct *mm, u64 *pudp, u64 *pmd)
{
	set_pte_atomic_pae(pudp, (u64)__pa(pmd) | _PAGE_PRESENT);
	flush_tlb_mm_range(mm, 0, ~0ul, PAGE_SHIFT, true);
}

static void free_pgd_memory(u64 *pgd)
{
	if (boot_cpu_has(cap_pti))
		free_pages((unsigned long)pgd, 1);
	else
		kmem_cache_free(pgd_cache, pgd);
}

u64 *pgd_alloc(mm_struct *mm)
{
	if (!pgd_cache)
		return nullptr;
	// With isolation a directory is a page pair, the user view second, so
	// that the exit code reaches it by setting CR3 bit 12.
	const bool pti = boot_cpu_has(cap_pti);
	u64 *pgd = pti ? (u64 *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, 1)
		       : (u64 *)kmem_cache_alloc(pgd_cache, GFP_KERNEL);
	if (!pgd)
		return nullptr;

	// Allocate before taking the lock: allocation may sleep.
	u64 *pmds[user_pgd_entries] = {};
	for (unsigned int i = 0; i < user_pgd_entries; i++) {
		pmds[i] = pmd_alloc_one(mm);
		if (!pmds[i]) {
			for (unsigned int j = 0; j < i; j++)
				pmd_free(mm, pmds[j]);
			free_pgd_memory(pgd);
			return nullptr;
		}
	}

	spin_lock_guard g(&pgd_lock);
	memset(pgd, 0, PTRS_PER_PGD * sizeof(u64));
	pgd[kernel_pgd_entry] = initial_page_table[kernel_pgd_entry];
	for (unsigned int i = 0; i < user_pgd_entries; i++)
		pud_populate(mm, &pgd[i], pmds[i]);
	if (pti)
		pti_pgd_ctor(pgd);
	return pgd;
}

void pgd_free(mm_struct *mm, u64 *pgd)
{
	for (unsigned int i = 0; i < user_pgd_entries; i++) {
		u64 e = pgd[i];
		if (!e)
			continue;
		set_pte_atomic_pae(&pgd[i], 0);
		pmd_free(mm, (u64 *)__va((unsigned long)(e & PTE_PFN_MASK)));
	}
	free_pgd_memory(pgd);
}

page *pte_alloc_one(mm_struct *mm)
{
	gfp_t gfp = __userpte_alloc_gfp;
	if (mm == &init_mm)
		gfp &= ~__GFP_ACCOUNT;
	page *p = alloc_page(gfp);
	if (!p)
		return nullptr;
	pagetable_ctor(p);
	return p;
}

void pte_free(mm_struct *mm, page *pte_page)
{
	(void)mm;
	pagetable_dtor(pte_page);
	__free_page(pte_page);
}

u64 *pte_alloc_one_kernel(mm_struct *mm)
{
	(void)mm;
	page *p = alloc_page(GFP_KERNEL | __GFP_ZERO);
	if (!p)
		return nullptr;
	pagetable_ctor(p);
	return (u64 *)lowmem_page_address(p);
}

void pte_free_kernel(mm_struct *mm, u64 *pte)
{
	pte_free(mm, virt_to_page(pte));
}

void pmd_populate(mm_struct *mm, u64 *pmdp, page *pte_page)
{
	(void)mm;
	set_pte_atomic_pae(pmdp, page_to_phys(pte_page) | user_table_bits);
}

void pmd_populate_kernel(mm_struct *mm, u64 *pmdp, u64 *pte)
{
	(void)mm;
	set_pte_atomic_pae(pmdp, (u64)__pa(pte) | _KERNPG_TABLE);
}

int ptep_set_access_flags(vm_area_struct *vma, unsigned long address, u64 *ptep, pteval_t entry,
			  int dirty)
{
	(void)vma;
	(void)address;
	bool changed = READ_ONCE(*ptep) != entry;
	if (changed && dirty)
		set_pte_atomic_pae(ptep, entry);
	return changed;
}

static int test_and_clear_accessed(u64 *entry)
{
	if (!(READ_ONCE(*entry) & _PAGE_ACCESSED))
		return 0;
	// The processor sets the bit with a locked access of the low word;
	// clearing it the same way loses no concurrent dirty bit.
	u32 old = __atomic_fetch_and((u32 *)entry, ~(u32)_PAGE_ACCESSED, __ATOMIC_SEQ_CST);
	return (old & _PAGE_ACCESSED) != 0;
}

int ptep_test_and_clear_young(vm_area_struct *vma, unsigned long addr, u64 *ptep)
{
	(void)vma;
	(void)addr;
	return test_and_clear_accessed(ptep);
}

int ptep_clear_flush_young(vm_area_struct *vma, unsigned long address, u64 *ptep)
{
	// Without a flush the processor may go on using the stale accessed
	// bit; that only makes reclaim see a page as less recently used.
	return ptep_test_and_clear_young(vma, address, ptep);
}

int pmdp_test_and_clear_young(vm_area_struct *vma, unsigned long addr, u64 *pmdp)
{
	(void)vma;
	(void)addr;
	return test_and_clear_accessed(pmdp);
}

pteval_t pte_mkwrite(pteval_t pte, vm_area_struct *vma)
{
	(void)vma;
	pte |= _PAGE_RW;
	if (pte & _PAGE_SAVED_DIRTY)
		pte = (pte & ~_PAGE_SAVED_DIRTY) | _PAGE_DIRTY;
	return pte;
}

pmdval_t pmd_mkwrite(pmdval_t pmd, vm_area_struct *vma)
{
	return pte_mkwrite(pmd, vma);
}

static bool mtrr_allows_huge(const char *who, u64 addr, u64 size)
{
	u8 uniform;
	mtrr_type_lookup(addr, addr + size, &uniform);
	if (!uniform) {
		pr_warn_once("%s: Cannot satisfy [mem %#010llx-%#010llx] with a huge-page mapping due to MTRR override.\n",
			     who, addr, addr + size - 1);
		return false;
	}
	return true;
}

static int set_huge(u64 *entry, u64 addr, pteval_t prot, u64 frame_mask)
{
	// An existing table must be freed first (pmd_free_pte_page).
	if (READ_ONCE(*entry) & (_PAGE_PRESENT | _PAGE_PSE | _PAGE_PROTNONE))
		return 0;
	pteval_t p = protval_4k_2_large(prot) | _PAGE_PSE;
	if (p & _PAGE_PRESENT)
		p &= __supported_pte_mask;
	set_pte_atomic_pae(entry, (addr & frame_mask) | p);
	return 1;
}

int pmd_set_huge(u64 *pmd, u64 addr, pteval_t prot)
{
	if (!mtrr_allows_huge("pmd_set_huge", addr, PMD_SIZE))
		return 0;
	return set_huge(pmd, addr, prot, PMD_PFN_MASK_2M);
}

int pud_set_huge(u64 *pud, u64 addr, pteval_t prot)
{
	// PAE top entries always point at a middle directory: never large.
	if (READ_ONCE(*pud) & _PAGE_PRESENT)
		return 0;
	if (!mtrr_allows_huge("pud_set_huge", addr, PUD_SIZE))
		return 0;
	return set_huge(pud, addr, prot, PTE_PFN_MASK & ~(u64)(PUD_SIZE - 1));
}

int pmd_clear_huge(u64 *pmd)
{
	if (!(READ_ONCE(*pmd) & _PAGE_PSE))
		return 0;
	set_pte_atomic_pae(pmd, 0);
	return 1;
}

int pud_clear_huge(u64 *pud)
{
	(void)pud;
	return 0;
}

int pmd_free_pte_page(u64 *pmd, unsigned long addr)
{
	(void)addr;
	return (READ_ONCE(*pmd) & ~(_PAGE_ACCESSED | _PAGE_DIRTY)) == 0;
}

// Private writable mappings start read-only so that the first write makes
// the private copy; shared writable ones are writable at once.
#define P_NONE (_PAGE_PROTNONE | _PAGE_ACCESSED)
#define P_RO (_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED)
#define P_RW (P_RO | _PAGE_RW)
constexpr pteval_t protection_map[16] = {
	P_NONE, P_RO | _PAGE_NX, P_RO | _PAGE_NX, P_RO | _PAGE_NX,
	P_RO, P_RO, P_RO, P_RO,
	P_NONE, P_RO | _PAGE_NX, P_RW | _PAGE_NX, P_RW | _PAGE_NX,
	P_RO, P_RO, P_RW, P_RW,
};
static_assert(P_NONE == 0x120 && P_RO == 0x25 && P_RW == 0x27);
#undef P_NONE
#undef P_RO
#undef P_RW

pteval_t vm_get_page_prot(unsigned long vm_flags)
{
	pteval_t p = protection_map[vm_flags & 0xf];
	if (p & _PAGE_PRESENT)
		p &= __supported_pte_mask;
	return p;
}

// Whether x is a direct-map address of a valid frame. vmalloc addresses
// are not, though their offset from PAGE_OFFSET may name a high-memory
// frame; the area exists once high_memory is known.
bool __virt_addr_valid(unsigned long x)
{
	if (x < PAGE_OFFSET)
		return false;
	if (high_memory && is_vmalloc_addr((const void *)x))
		return false;
	if (x >= __FIXADDR_TOP - FIXADDR_SIZE)
		return false;
	return pfn_valid((x - PAGE_OFFSET) >> PAGE_SHIFT);
}
