// Changing the attributes of kernel mappings: walk the kernel page tables
// for a range, split 2 MiB mappings where only part of one changes (they
// are not merged again), keep the direct-map alias of a page in step with
// its other mapping, refuse protections that would break the kernel, and
// flush TLBs and caches.
//
// stand-in(mm): the idle persistent kmaps and lazily freed vmalloc aliases
// that a change would flush first, and changes in a private page directory
// (the start-up mapping of firmware runtime regions).
#include <omvek/kernel.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/mm.h>
#include <omvek/printk.h>
#include <omvek/smp.h>
#include <omvek/sprintf.h>
#include <omvek/spinlock.h>
#include <omvek/string.h>
#include <asm/cpufeature.h>
#include <asm/page_32.h>
#include <asm/pat.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/sections.h>
#include <asm/setup.h>
#include <asm/set_memory.h>
#include <asm/tlbflush.h>
#include <asm/pci_x86.h>

struct cpa_data {
	unsigned long *vaddr;	// one start address, or an array of them
	pteval_t mask_set;
	pteval_t mask_clr;
	unsigned long numpages;
	unsigned long curpage;
	unsigned long pfn;	// the frame of the page just handled
	unsigned int flags;
	unsigned int force_split : 1, force_static_prot : 1, force_flush_all : 1;
	page **pages;
};

#define CPA_FLUSHTLB 0x1
#define CPA_ARRAY 0x2
#define CPA_PAGES_ARRAY 0x4
#define CPA_NO_CHECK_ALIAS 0x8

enum cpa_warn { CPA_CONFLICT, CPA_PROTECT, CPA_DETECT };
static const char *const cpa_warn_level[] = {"conflict", "protect", "detect"};

// Serialises every change made here; dropped only around the page
// allocation of a split. Taken outside pgd_lock.
static DEFINE_SPINLOCK(cpa_lock);

unsigned long direct_pages_count[PG_LEVEL_NUM];
bool kernel_set_to_readonly;

// The PCI BIOS area, 0xa0000-0xfffff, in frames.
static constexpr unsigned long ISA_BIOS_FIRST_PFN = 0xa0000 >> PAGE_SHIFT;
static constexpr unsigned long ISA_BIOS_LAST_PFN = 0xfffff >> PAGE_SHIFT;

void update_page_count(int level, unsigned long pages)
{
	spin_lock_guard g(&pgd_lock);
	direct_pages_count[level] += pages;
}

static void split_page_count(int level)
{
	if (direct_pages_count[level] == 0)
		return;
	direct_pages_count[level]--;
	direct_pages_count[level - 1] += PTRS_PER_PTE;
}

static unsigned long direct_map_end(void)
{
	return PAGE_OFFSET + (max_low_pfn_mapped << PAGE_SHIFT);
}

void direct_map_count_init(void)
{
	unsigned long counts[PG_LEVEL_NUM] = {};
	for (unsigned long addr = PAGE_OFFSET; addr < direct_map_end() && addr >= PAGE_OFFSET;) {
		unsigned int level;
		u64 *e = lookup_address(addr, &level);
		if (!e || !(*e & _PAGE_PRESENT)) {
			addr = level == PG_LEVEL_4K ? addr + PAGE_SIZE : (addr & PMD_MASK) + PMD_SIZE;
			continue;
		}
		counts[level]++;
		addr = level == PG_LEVEL_2M ? (addr & PMD_MASK) + PMD_SIZE : addr + PAGE_SIZE;
	}
	spin_lock_guard g(&pgd_lock);
	memcpy(direct_pages_count, counts, sizeof(counts));
}

// Formatted into the caller's buffer, which /proc/meminfo copies after its
// own lines; a test can compare the text without a sequence file.
size_t arch_report_meminfo(char *buf, size_t size)
{
	size_t len = scnprintf(buf, size, "DirectMap4k:    %8lu kB\n", direct_pages_count[PG_LEVEL_4K] << 2);
	len += scnprintf(buf + len, size - len, "DirectMap2M:    %8lu kB\n", direct_pages_count[PG_LEVEL_2M] << 11);
	if (direct_pages_count[PG_LEVEL_1G])
		len += scnprintf(buf + len, size - len, "DirectMap1G:    %8lu kB\n",
				 direct_pages_count[PG_LEVEL_1G] << 20);
	return len;
}

static bool within(unsigned long addr, unsigned long start, unsigned long end)
{
	return addr >= start && addr < end;
}

static bool overlaps(unsigned long r1_start, unsigned long r1_end, unsigned long r2_start, unsigned long r2_end)
{
	return r1_start <= r2_end && r1_end >= r2_start;
}

// ---- lookups ----

u64 *lookup_address_in_pgd_attr(u64 *pgd, unsigned long address, unsigned int *level, bool *nx, bool *rw)
{
	*level = PG_LEVEL_PGD;
	*nx = false;
	*rw = true;
	if (!READ_ONCE(*pgd))
		return nullptr;
	// The PAE top entry is the 1 GiB level; it is never large.
	*level = PG_LEVEL_2M;
	u64 *pmd = (u64 *)__va((unsigned long)(*pgd & PTE_PFN_MASK)) + pmd_index(address);
	u64 pmdv = READ_ONCE(*pmd);
	if (!pmdv)
		return nullptr;
	*nx |= (pmdv & _PAGE_NX) != 0;
	*rw &= (pmdv & _PAGE_RW) != 0;
	if ((pmdv & _PAGE_PSE) || !(pmdv & _PAGE_PRESENT))
		return pmd;
	*level = PG_LEVEL_4K;
	u64 *pte = (u64 *)__va((unsigned long)(pmdv & PTE_PFN_MASK)) + pte_index(address);
	*nx |= (READ_ONCE(*pte) & _PAGE_NX) != 0;
	*rw &= (READ_ONCE(*pte) & _PAGE_RW) != 0;
	return pte;
}

u64 *lookup_address_in_pgd(u64 *pgd, unsigned long address, unsigned int *level)
{
	bool nx, rw;
	return lookup_address_in_pgd_attr(pgd, address, level, &nx, &rw);
}

u64 *lookup_address(unsigned long address, unsigned int *level)
{
	return lookup_address_in_pgd(&initial_page_table[pgd_index(address)], address, level);
}

u64 *lookup_pmd_address(unsigned long address)
{
	u64 pgd = READ_ONCE(initial_page_table[pgd_index(address)]);
	if (!(pgd & _PAGE_PRESENT))
		return nullptr;
	return (u64 *)__va((unsigned long)(pgd & PTE_PFN_MASK)) + pmd_index(address);
}

// The frame of an entry; a not-present entry with other bits keeps its
// frame inverted.
static u64 entry_phys(u64 e)
{
	if (e && !(e & _PAGE_PRESENT))
		e = ~e;
	return e & PTE_PFN_MASK;
}

static unsigned long entry_pfn(u64 e)
{
	return (unsigned long)(entry_phys(e) >> PAGE_SHIFT);
}

static u64 pfn_entry(unsigned long pfn, pteval_t prot)
{
	u64 phys = PFN_PHYS(pfn);
	if (prot && !(prot & _PAGE_PRESENT))
		phys = ~phys;
	return (phys & PTE_PFN_MASK) | (prot & ~PTE_PFN_MASK);
}

static pteval_t entry_prot(u64 e)
{
	return e & ~PTE_PFN_MASK;
}

u64 slow_virt_to_phys(void *address)
{
	unsigned long virt = (unsigned long)address;
	unsigned int level;
	u64 *e = lookup_address(virt, &level);
	BUG_ON(!e);
	switch (level) {
	case PG_LEVEL_1G:
		return (entry_phys(*e) & ~(u64)(PUD_SIZE - 1)) | (virt & (PUD_SIZE - 1));
	case PG_LEVEL_2M:
		return (entry_phys(*e) & ~(u64)(PMD_SIZE - 1)) | (virt & (PMD_SIZE - 1));
	default:
		return entry_phys(*e) | (virt & (PAGE_SIZE - 1));
	}
}

bool kernel_page_present(page *pg)
{
	if (page_is_highmem(pg))
		return false;
	unsigned int level;
	u64 *e = lookup_address((unsigned long)lowmem_page_address(pg), &level);
	return e && (*e & _PAGE_PRESENT);
}

void clflush_cache_range(void *vaddr, unsigned int size)
{
	unsigned long line = boot_cpu_data.clflush_size ? boot_cpu_data.clflush_size : 64;
	unsigned long p = (unsigned long)vaddr & ~(line - 1);
	unsigned long end = (unsigned long)vaddr + size;
	mb();
	for (; p < end; p += line)
		__asm__ __volatile__("clflush %0" : "+m"(*(volatile char *)p));
	mb();
}

bool cpu_cache_has_invalidate_memregion(void)
{
	return !boot_cpu_has(cap_hypervisor);
}

// ---- static protections ----

static void check_conflict(int warnlvl, pteval_t prot, pteval_t val, unsigned long start, unsigned long end,
			   unsigned long pfn, const char *txt)
{
	if (warnlvl > CPA_PROTECT || !(prot & val))
		return;
	pr_warn("CPA %8s %10s: 0x%016lx - 0x%016lx PFN %lx req %016llx prevent %016llx\n",
		cpa_warn_level[warnlvl], txt, start, end, pfn, prot, val);
}

static pteval_t protect_kernel_text(unsigned long start, unsigned long end)
{
	if (overlaps(start, end, (unsigned long)_text, (unsigned long)_etext - 1))
		return _PAGE_NX;
	return 0;
}

static pteval_t protect_pci_bios(unsigned long spfn, unsigned long epfn)
{
	if (pcibios_enabled && overlaps(spfn, epfn, ISA_BIOS_FIRST_PFN, ISA_BIOS_LAST_PFN))
		return _PAGE_NX;
	return 0;
}

static pteval_t protect_rodata(unsigned long spfn, unsigned long epfn)
{
	if (!kernel_set_to_readonly)
		return 0;
	unsigned long first = __pa(__start_rodata) >> PAGE_SHIFT;
	unsigned long last = __pa((unsigned long)__end_rodata - 1) >> PAGE_SHIFT;
	if (overlaps(spfn, epfn, first, last))
		return _PAGE_RW;
	return 0;
}

static pteval_t static_protections(pteval_t prot, unsigned long start, unsigned long pfn, unsigned long npg,
				   int warnlvl)
{
	if (!(prot & _PAGE_PRESENT))
		return prot;
	unsigned long end = start + npg * PAGE_SIZE - 1;
	pteval_t forbidden = 0, res;

	res = protect_kernel_text(start, end);
	check_conflict(warnlvl, prot, res, start, end, pfn, "Text NX");
	forbidden |= res;

	unsigned long epfn = pfn + npg - 1;
	res = protect_pci_bios(pfn, epfn);
	check_conflict(warnlvl, prot, res, pfn, epfn, pfn, "PCIBIOS NX");
	forbidden |= res;

	res = protect_rodata(pfn, epfn);
	check_conflict(warnlvl, prot, res, pfn, epfn, pfn, "Rodata RO");
	forbidden |= res;

	return prot & ~forbidden;
}

// A not-present entry has no global bit: there bit 8 means "protection
// none".
static pteval_t clear_protnone_bits(pteval_t prot)
{
	if (!(prot & _PAGE_PRESENT))
		prot &= ~_PAGE_GLOBAL;
	return prot;
}

// ---- the walk ----

static unsigned long cpa_addr(cpa_data *cpa, unsigned long idx)
{
	if (cpa->flags & CPA_PAGES_ARRAY) {
		page *pg = cpa->pages[idx];
		if (page_is_highmem(pg))
			return 0;
		return (unsigned long)lowmem_page_address(pg);
	}
	if (cpa->flags & CPA_ARRAY)
		return cpa->vaddr[idx];
	return *cpa->vaddr + idx * PAGE_SIZE;
}

static void set_large_entry(u64 *kpte, u64 entry)
{
	// Page-table isolation is not built, so kernel middle directories are
	// shared by every page directory: one store reaches them all.
	set_pte_atomic_pae(kpte, entry);
}

static int should_split_large_page(u64 *kpte, unsigned long address, cpa_data *cpa)
{
	if (cpa->force_split)
		return 1;

	spin_lock_guard g(&pgd_lock);
	unsigned int level;
	u64 *tmp = lookup_address(address, &level);
	if (tmp != kpte)
		return 1;
	if (level != PG_LEVEL_2M && level != PG_LEVEL_1G)
		return -EINVAL;

	u64 old = READ_ONCE(*kpte);
	unsigned long psize = level == PG_LEVEL_2M ? PMD_SIZE : PUD_SIZE;
	unsigned long pmask = ~(psize - 1);
	unsigned long old_pfn = entry_pfn(old) & ~((psize >> PAGE_SHIFT) - 1);

	unsigned long lpaddr = (address + psize) & pmask;
	unsigned long numpages = (lpaddr - address) >> PAGE_SHIFT;
	if (numpages < cpa->numpages)
		cpa->numpages = numpages;

	pteval_t old_prot = protval_large_2_4k(entry_prot(old));
	pteval_t new_prot = clear_protnone_bits((old_prot & ~cpa->mask_clr) | cpa->mask_set);

	cpa->pfn = old_pfn + ((address & (psize - 1)) >> PAGE_SHIFT);

	lpaddr = address & pmask;
	numpages = psize >> PAGE_SHIFT;

	// A large page that already breaks the static protections is split
	// and repaired entry by entry.
	pteval_t chk_prot = static_protections(old_prot, lpaddr, old_pfn, numpages, CPA_CONFLICT);
	if (chk_prot != old_prot) {
		pr_warn_once("CPA: large page at 0x%08lx breaks the static protections; splitting it\n", lpaddr);
		cpa->force_static_prot = 1;
		return 1;
	}
	if (new_prot == old_prot)
		return 0;
	if (address != lpaddr || cpa->numpages != numpages)
		return 1;
	if (static_protections(new_prot, lpaddr, old_pfn, numpages, CPA_DETECT) != new_prot)
		return 1;

	pteval_t large = protval_4k_2_large(new_prot);
	if (large & _PAGE_PRESENT)
		large |= _PAGE_PSE;
	set_large_entry(kpte, pfn_entry(old_pfn, large));
	cpa->flags |= CPA_FLUSHTLB;
	return 0;
}

static void split_set_pte(cpa_data *cpa, u64 *pte, unsigned long pfn, pteval_t ref_prot, unsigned long address)
{
	pteval_t prot = ref_prot;
	if (cpa->force_static_prot)
		prot = clear_protnone_bits(static_protections(ref_prot, address, pfn, 1, CPA_PROTECT));
	set_pte_atomic_pae(pte, pfn_entry(pfn, prot));
}

// Fills the new page table from the large entry and installs it. 1 when
// someone else split the entry meanwhile (the page is then not used).
static int __split_large_page(cpa_data *cpa, u64 *kpte, unsigned long address, u64 *pbase)
{
	spin_lock_guard g(&pgd_lock);
	unsigned int level;
	u64 *tmp = lookup_address(address, &level);
	if (tmp != kpte)
		return 1;

	u64 old = READ_ONCE(*kpte);
	if (level == PG_LEVEL_1G) {
		// 1 GiB entries do not occur in this layout.
		pr_warn_once("CPA: Cannot fixup static protections for PUD split\n");
		return -EINVAL;
	}
	pteval_t ref_prot = clear_protnone_bits(protval_large_2_4k(entry_prot(old)));
	unsigned long ref_pfn = entry_pfn(old) & ~(PTRS_PER_PTE - 1ul);
	unsigned long lpaddr = address & PMD_MASK;

	for (unsigned int i = 0; i < PTRS_PER_PTE; i++)
		split_set_pte(cpa, &pbase[i], ref_pfn + i, ref_prot, lpaddr + i * PAGE_SIZE);

	if (within(address, PAGE_OFFSET, direct_map_end())) {
		unsigned long pfn = __pa(address) >> PAGE_SHIFT;
		if (pfn_range_is_mapped(pfn, pfn + 1))
			split_page_count(level);
	}

	set_large_entry(kpte, (u64)__pa(pbase) | _KERNPG_TABLE);
	// The old large translation must not coexist with the new small ones,
	// on any processor.
	flush_tlb_all();
	return 0;
}

// Called with cpa_lock held; drops it around the allocation.
static int split_large_page(cpa_data *cpa, u64 *kpte, unsigned long address)
{
	spin_unlock(&cpa_lock);
	page *base = alloc_page(GFP_KERNEL | __GFP_ZERO);
	spin_lock(&cpa_lock);
	if (!base)
		return -ENOMEM;
	u64 *pbase = (u64 *)lowmem_page_address(base);
	int ret = __split_large_page(cpa, kpte, address, pbase);
	if (ret) {
		__free_page(base);
		// Someone else's split serves as well.
		return ret > 0 ? 0 : ret;
	}
	return 0;
}

static int __cpa_process_fault(cpa_data *cpa, unsigned long vaddr, bool primary)
{
	// An alias may legitimately be unmapped.
	if (!primary) {
		cpa->numpages = 1;
		return 0;
	}
	// Holes in the direct map are expected.
	if (within(vaddr, PAGE_OFFSET, direct_map_end())) {
		cpa->numpages = 1;
		cpa->pfn = __pa(vaddr) >> PAGE_SHIFT;
		return 0;
	}
	WARN(1, "CPA: called for zero pte. vaddr = %lx cpa->vaddr = %lx\n", vaddr, cpa->vaddr ? *cpa->vaddr : 0);
	return -EFAULT;
}

static int __change_page_attr(cpa_data *cpa, bool primary)
{
	unsigned long address = cpa_addr(cpa, cpa->curpage);
	if ((cpa->flags & CPA_PAGES_ARRAY) && !address) {
		// A high-memory page has no kernel mapping to change.
		cpa->numpages = 1;
		return 0;
	}

	for (;;) {
		unsigned int level;
		u64 *kpte = lookup_address(address, &level);
		if (!kpte || !READ_ONCE(*kpte))
			return __cpa_process_fault(cpa, address, primary);

		u64 old = READ_ONCE(*kpte);
		if (level == PG_LEVEL_4K) {
			unsigned long pfn = entry_pfn(old);
			pteval_t new_prot = (entry_prot(old) & ~cpa->mask_clr) | cpa->mask_set;
			new_prot = static_protections(new_prot, address, pfn, 1, CPA_PROTECT);
			new_prot = clear_protnone_bits(new_prot);
			u64 updated = pfn_entry(pfn, new_prot);
			cpa->pfn = pfn;
			if (updated != old) {
				set_pte_atomic_pae(kpte, updated);
				cpa->flags |= CPA_FLUSHTLB;
			}
			cpa->numpages = 1;
			return 0;
		}

		int do_split = should_split_large_page(kpte, address, cpa);
		if (do_split <= 0)
			return do_split;
		int err = split_large_page(cpa, kpte, address);
		if (err)
			return err;
	}
}

static int __change_page_attr_set_clr(cpa_data *cpa, bool primary);

// A page changed through another mapping changes in the direct map too;
// the direct map keeps its own no-execute setting.
static int cpa_process_alias(cpa_data *cpa)
{
	if (!pfn_range_is_mapped(cpa->pfn, cpa->pfn + 1))
		return 0;
	unsigned long vaddr = cpa_addr(cpa, cpa->curpage);
	unsigned long laddr = (unsigned long)__va(cpa->pfn << PAGE_SHIFT);
	if (within(vaddr, PAGE_OFFSET, direct_map_end()))
		return 0;

	cpa_data alias = *cpa;
	alias.vaddr = &laddr;
	alias.flags &= ~(CPA_PAGES_ARRAY | CPA_ARRAY);
	alias.curpage = 0;
	if (__supported_pte_mask & _PAGE_NX) {
		alias.mask_set &= ~_PAGE_NX;
		alias.mask_clr &= ~_PAGE_NX;
	}
	cpa->force_flush_all = 1;
	int ret = __change_page_attr_set_clr(&alias, false);
	cpa->flags |= alias.flags & CPA_FLUSHTLB;
	return ret;
}

static int __change_page_attr_set_clr(cpa_data *cpa, bool primary)
{
	unsigned long numpages = cpa->numpages, rempages = numpages;
	int ret = 0;

	if (!cpa->mask_set && !cpa->mask_clr && !cpa->force_split)
		return 0;
	while (rempages) {
		cpa->numpages = rempages;
		if (cpa->flags & (CPA_ARRAY | CPA_PAGES_ARRAY))
			cpa->numpages = 1;

		spin_lock(&cpa_lock);
		ret = __change_page_attr(cpa, primary);
		spin_unlock(&cpa_lock);
		if (ret)
			break;

		if (primary && !(cpa->flags & CPA_NO_CHECK_ALIAS)) {
			unsigned long handled = cpa->numpages;
			ret = cpa_process_alias(cpa);
			cpa->numpages = handled;
			if (ret)
				break;
		}
		BUG_ON(cpa->numpages > rempages || !cpa->numpages);
		rempages -= cpa->numpages;
		cpa->curpage += cpa->numpages;
	}
	cpa->numpages = numpages;
	return ret;
}

static void wbinvd(void)
{
	__asm__ __volatile__("wbinvd" ::: "memory");
}

static void wbinvd_local(void *)
{
	wbinvd();
}

static void cpa_flush_all(bool cache)
{
	flush_tlb_all();
	if (cache && boot_cpu_data.family >= 4)
		on_each_cpu(wbinvd_local, nullptr, 1);
}

static void cpa_flush_pages(void *data)
{
	cpa_data *cpa = (cpa_data *)data;
	for (unsigned long i = 0; i < cpa->numpages; i++) {
		unsigned long addr = cpa_addr(cpa, i);
		if (addr)
			__flush_tlb_one_kernel(addr);
	}
}

static void cpa_flush(cpa_data *cpa, bool cache)
{
	if (cache && !boot_cpu_has(cap_clflush)) {
		cpa_flush_all(cache);
		return;
	}
	if (cpa->force_flush_all || cpa->numpages > (unsigned long)READ_ONCE(tlb_single_page_flush_ceiling))
		flush_tlb_all();
	else
		on_each_cpu(cpa_flush_pages, cpa, 1);
	if (!cache)
		return;
	mb();
	for (unsigned long i = 0; i < cpa->numpages; i++) {
		unsigned long addr = cpa_addr(cpa, i);
		unsigned int level;
		u64 *e = addr ? lookup_address(addr, &level) : nullptr;
		if (e && (*e & _PAGE_PRESENT))
			clflush_cache_range((void *)addr, PAGE_SIZE);
	}
	mb();
}

static int change_page_attr_set_clr(unsigned long *addr, unsigned long numpages, pteval_t mask_set,
				    pteval_t mask_clr, bool force_split, unsigned int in_flag, page **pages)
{
	if (mask_set & _PAGE_PRESENT)
		mask_set &= __supported_pte_mask;
	if (!mask_set && !mask_clr && !force_split)
		return 0;

	if (in_flag & CPA_ARRAY) {
		for (unsigned long i = 0; i < numpages; i++) {
			if (WARN_ON_ONCE(addr[i] & (PAGE_SIZE - 1)))
				addr[i] &= ~(PAGE_SIZE - 1);
		}
	} else if (!(in_flag & CPA_PAGES_ARRAY)) {
		if (WARN_ON_ONCE(*addr & (PAGE_SIZE - 1)))
			*addr &= ~(PAGE_SIZE - 1);
	}

	cpa_data cpa = {};
	cpa.vaddr = addr;
	cpa.pages = pages;
	cpa.numpages = numpages;
	cpa.mask_set = mask_set;
	cpa.mask_clr = mask_clr;
	cpa.flags = in_flag;
	cpa.force_split = force_split;

	int ret = __change_page_attr_set_clr(&cpa, true);
	if (!(cpa.flags & CPA_FLUSHTLB))
		return ret;

	bool cache = pgprot2cachemode(mask_set) != _PAGE_CACHE_MODE_WB;
	if (ret) {
		cpa_flush_all(cache);
		return ret;
	}
	cpa_flush(&cpa, cache);
	return 0;
}

static int change_page_attr_set(unsigned long *addr, int numpages, pteval_t mask, int array)
{
	return change_page_attr_set_clr(addr, numpages, mask, 0, false, array ? CPA_ARRAY : 0, nullptr);
}

static int change_page_attr_clear(unsigned long *addr, int numpages, pteval_t mask, int array)
{
	return change_page_attr_set_clr(addr, numpages, 0, mask, false, array ? CPA_ARRAY : 0, nullptr);
}

int _set_memory_uc(unsigned long addr, int numpages)
{
	return change_page_attr_set(&addr, numpages, cachemode2protval(_PAGE_CACHE_MODE_UC_MINUS), 0);
}

int _set_memory_wc(unsigned long addr, int numpages)
{
	unsigned long start = addr;
	// Uncached-minus first, so that no moment has the range cached.
	int ret = change_page_attr_set(&addr, numpages, cachemode2protval(_PAGE_CACHE_MODE_UC_MINUS), 0);
	if (!ret)
		ret = change_page_attr_set_clr(&start, numpages, cachemode2protval(_PAGE_CACHE_MODE_WC),
					       _PAGE_CACHE_MASK, false, 0, nullptr);
	return ret;
}

int _set_memory_wt(unsigned long addr, int numpages)
{
	return change_page_attr_set(&addr, numpages, cachemode2protval(_PAGE_CACHE_MODE_WT), 0);
}

int _set_memory_wb(unsigned long addr, int numpages)
{
	return change_page_attr_clear(&addr, numpages, _PAGE_CACHE_MASK, 0);
}

int set_memory_uc(unsigned long addr, int numpages)
{
	u64 start = __pa(addr & ~(PAGE_SIZE - 1));
	int ret = memtype_reserve(start, start + (u64)numpages * PAGE_SIZE, _PAGE_CACHE_MODE_UC_MINUS, nullptr);
	if (ret)
		return ret;
	ret = _set_memory_uc(addr, numpages);
	if (ret)
		memtype_free(start, start + (u64)numpages * PAGE_SIZE);
	return ret;
}

int set_memory_wc(unsigned long addr, int numpages)
{
	u64 start = __pa(addr & ~(PAGE_SIZE - 1));
	int ret = memtype_reserve(start, start + (u64)numpages * PAGE_SIZE, _PAGE_CACHE_MODE_WC, nullptr);
	if (ret)
		return ret;
	ret = _set_memory_wc(addr, numpages);
	if (ret)
		memtype_free(start, start + (u64)numpages * PAGE_SIZE);
	return ret;
}

int set_memory_wb(unsigned long addr, int numpages)
{
	int ret = _set_memory_wb(addr, numpages);
	if (ret)
		return ret;
	u64 start = __pa(addr & ~(PAGE_SIZE - 1));
	memtype_free(start, start + (u64)numpages * PAGE_SIZE);
	return 0;
}

int set_memory_ro(unsigned long addr, int numpages)
{
	return change_page_attr_clear(&addr, numpages, _PAGE_RW | _PAGE_DIRTY, 0);
}

int set_memory_rw(unsigned long addr, int numpages)
{
	return change_page_attr_set(&addr, numpages, _PAGE_RW, 0);
}

int set_memory_rox(unsigned long addr, int numpages)
{
	pteval_t clr = _PAGE_RW | _PAGE_DIRTY;
	if (__supported_pte_mask & _PAGE_NX)
		clr |= _PAGE_NX;
	return change_page_attr_clear(&addr, numpages, clr, 0);
}

int set_memory_x(unsigned long addr, int numpages)
{
	if (!(__supported_pte_mask & _PAGE_NX))
		return 0;
	return change_page_attr_clear(&addr, numpages, _PAGE_NX, 0);
}

int set_memory_nx(unsigned long addr, int numpages)
{
	if (!(__supported_pte_mask & _PAGE_NX))
		return 0;
	return change_page_attr_set(&addr, numpages, _PAGE_NX, 0);
}

int set_memory_np(unsigned long addr, int numpages)
{
	return change_page_attr_clear(&addr, numpages, _PAGE_PRESENT, 0);
}

int set_memory_np_noalias(unsigned long addr, int numpages)
{
	return change_page_attr_set_clr(&addr, numpages, 0, _PAGE_PRESENT, false, CPA_NO_CHECK_ALIAS, nullptr);
}

int set_memory_4k(unsigned long addr, int numpages)
{
	return change_page_attr_set_clr(&addr, numpages, 0, 0, true, 0, nullptr);
}

int set_memory_global(unsigned long addr, int numpages)
{
	return change_page_attr_set(&addr, numpages, _PAGE_GLOBAL, 0);
}

int set_memory_nonglobal(unsigned long addr, int numpages)
{
	return change_page_attr_clear(&addr, numpages, _PAGE_GLOBAL, 0);
}

// No memory encryption in this configuration.
int set_memory_encrypted(unsigned long addr, int numpages)
{
	(void)addr;
	(void)numpages;
	return 0;
}

int set_memory_decrypted(unsigned long addr, int numpages)
{
	(void)addr;
	(void)numpages;
	return 0;
}

int __set_memory_prot(unsigned long addr, int numpages, pteval_t prot)
{
	return change_page_attr_set_clr(&addr, numpages, prot, ~prot, false, 0, nullptr);
}

int set_pages_uc(page *pg, int numpages)
{
	return set_memory_uc((unsigned long)lowmem_page_address(pg), numpages);
}

int set_pages_wb(page *pg, int numpages)
{
	return set_memory_wb((unsigned long)lowmem_page_address(pg), numpages);
}

int set_pages_ro(page *pg, int numpages)
{
	return set_memory_ro((unsigned long)lowmem_page_address(pg), numpages);
}

int set_pages_rw(page *pg, int numpages)
{
	return set_memory_rw((unsigned long)lowmem_page_address(pg), numpages);
}

static void free_pages_memtype(page **pages, int count)
{
	for (int i = 0; i < count; i++) {
		if (page_is_highmem(pages[i]))
			continue;
		u64 start = page_to_phys(pages[i]);
		memtype_free(start, start + PAGE_SIZE);
	}
}

static int _set_pages_array(page **pages, int numpages, page_cache_mode new_type)
{
	int i;
	for (i = 0; i < numpages; i++) {
		if (page_is_highmem(pages[i]))
			continue;
		u64 start = page_to_phys(pages[i]);
		if (memtype_reserve(start, start + PAGE_SIZE, new_type, nullptr)) {
			free_pages_memtype(pages, i);
			return -EINVAL;
		}
	}

	page_cache_mode set_type = new_type == _PAGE_CACHE_MODE_WC ? _PAGE_CACHE_MODE_UC_MINUS : new_type;
	int ret = change_page_attr_set_clr(nullptr, numpages, cachemode2protval(set_type), 0, false,
					   CPA_PAGES_ARRAY, pages);
	if (!ret && new_type == _PAGE_CACHE_MODE_WC)
		ret = change_page_attr_set_clr(nullptr, numpages, cachemode2protval(_PAGE_CACHE_MODE_WC),
					       _PAGE_CACHE_MASK, false, CPA_PAGES_ARRAY, pages);
	if (ret) {
		free_pages_memtype(pages, numpages);
		return -EINVAL;
	}
	return 0;
}

int set_pages_array_uc(page **pages, int numpages)
{
	return _set_pages_array(pages, numpages, _PAGE_CACHE_MODE_UC_MINUS);
}

int set_pages_array_wc(page **pages, int numpages)
{
	return _set_pages_array(pages, numpages, _PAGE_CACHE_MODE_WC);
}

int set_pages_array_wb(page **pages, int numpages)
{
	int ret = change_page_attr_set_clr(nullptr, numpages, 0, _PAGE_CACHE_MASK, false, CPA_PAGES_ARRAY, pages);
	if (ret)
		return ret;
	free_pages_memtype(pages, numpages);
	return 0;
}

int set_direct_map_invalid_noflush(page *pg)
{
	unsigned long addr = (unsigned long)lowmem_page_address(pg);
	cpa_data cpa = {};
	cpa.vaddr = &addr;
	cpa.numpages = 1;
	cpa.flags = CPA_NO_CHECK_ALIAS;
	cpa.mask_clr = _PAGE_PRESENT | _PAGE_RW | _PAGE_DIRTY;
	return __change_page_attr_set_clr(&cpa, true);
}

int set_direct_map_default_noflush(page *pg)
{
	unsigned long addr = (unsigned long)lowmem_page_address(pg);
	cpa_data cpa = {};
	cpa.vaddr = &addr;
	cpa.numpages = 1;
	cpa.flags = CPA_NO_CHECK_ALIAS;
	cpa.mask_set = _PAGE_PRESENT | _PAGE_RW;
	return __change_page_attr_set_clr(&cpa, true);
}
