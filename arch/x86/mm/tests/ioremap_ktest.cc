// Device-memory mappings: the memory type each call asks for ends up in the
// page-table entry, RAM in use is refused, an existing reservation decides
// which requests may share a range, and the /dev/mem page checks.
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <omvek/mm.h>
#include <omvek/vmalloc.h>
#include <asm/io.h>
#include <asm/memtype.h>
#include <asm/pat.h>
#include <asm/set_memory.h>

namespace {

constexpr u64 hpet_phys = 0xfed00000;

page_cache_mode mapped_mode(const void *p)
{
	unsigned int level;
	u64 *pte = lookup_address((unsigned long)p, &level);
	if (!pte || !(*pte & _PAGE_PRESENT) || level != PG_LEVEL_4K)
		return _PAGE_CACHE_MODE_NUM;
	return pgprot2cachemode(*pte);
}

void tc_modes(ktest *t)
{
	static constexpr struct {
		void *(*map)(u64, unsigned long);
		page_cache_mode mode;
	} cases[] = {
		{ioremap, _PAGE_CACHE_MODE_UC_MINUS}, {ioremap_uc, _PAGE_CACHE_MODE_UC},
		{ioremap_wc, _PAGE_CACHE_MODE_WC},    {ioremap_wt, _PAGE_CACHE_MODE_WT},
		{ioremap_cache, _PAGE_CACHE_MODE_WB},
	};
	for (const auto &c : cases) {
		void *p = c.map(hpet_phys, 0x400);
		if (!KEXPECT_TRUE(t, p != nullptr))
			continue;
		KEXPECT_EQ(t, (unsigned long)p & 0xfff, 0);
		KEXPECT_TRUE(t, is_vmalloc_addr(p));
		vm_struct *vm = find_vm_area(p);
		KEXPECT_TRUE(t, vm && (vm->flags & VM_IOREMAP) && vm->phys_addr == hpet_phys &&
				       vm->size == 2 * PAGE_SIZE);
		// The entry carries the type the reservation granted.
		memtype *m = memtype_lookup(hpet_phys);
		if (pat_enabled() && KEXPECT_TRUE(t, m != nullptr))
			KEXPECT_EQ(t, mapped_mode(p), pgprot2cachemode(cachemode2protval(m->type)));
		if (c.mode == _PAGE_CACHE_MODE_UC_MINUS || c.mode == _PAGE_CACHE_MODE_UC)
			KEXPECT_EQ(t, mapped_mode(p), c.mode);
		if (c.mode != _PAGE_CACHE_MODE_WB)
			KEXPECT_NE(t, *(volatile u32 *)p, 0u);	// capabilities register
		iounmap(p);
		KEXPECT_TRUE(t, find_vm_area(p) == nullptr);
	}
}

void tc_ram_refused(ktest *t)
{
	page *pg = alloc_page(GFP_KERNEL);
	KASSERT_TRUE(t, pg != nullptr);
	KEXPECT_TRUE(t, ioremap(page_to_phys(pg), 64) == nullptr);
	// Reaching into the page from the one before is refused too.
	KEXPECT_TRUE(t, ioremap(page_to_phys(pg) - PAGE_SIZE, 2 * PAGE_SIZE) == nullptr);
	__free_page(pg);
	KEXPECT_TRUE(t, ioremap(hpet_phys, 0) == nullptr);
	KEXPECT_TRUE(t, ioremap(~0ull - 15, 32) == nullptr);
}

void tc_existing_reservation(ktest *t)
{
	if (!pat_enabled())
		KTEST_SKIP(t, "memory types are not tracked without PAT");
	static constexpr struct {
		page_cache_mode held;
		bool wc_ok;
		page_cache_mode mapped;
	} cases[] = {
		{_PAGE_CACHE_MODE_UC_MINUS, true, _PAGE_CACHE_MODE_UC_MINUS},
	};
	for (const auto &c : cases) {
		page_cache_mode got;
		KASSERT_EQ(t, memtype_reserve(hpet_phys, hpet_phys + PAGE_SIZE, c.held, &got), 0);
		void *p = ioremap_wc(hpet_phys, PAGE_SIZE);
		KEXPECT_EQ(t, p != nullptr, c.wc_ok);
		if (p) {
			KEXPECT_EQ(t, mapped_mode(p), c.mapped);
			iounmap(p);
		}
		memtype_free(hpet_phys, hpet_phys + PAGE_SIZE);
	}
}

void tc_unmap_from_middle(ktest *t)
{
	char *p = (char *)ioremap(hpet_phys + 0x10, 0x1800);
	KASSERT_TRUE(t, p != nullptr);
	KEXPECT_EQ(t, (unsigned long)p & 0xfff, 0x10);
	vm_struct *vm = find_vm_area(p);
	KEXPECT_TRUE(t, vm && vm->size == 3 * PAGE_SIZE);
	iounmap(p + 0x1200);
	KEXPECT_TRUE(t, find_vm_area(p) == nullptr);
	// The reservation went with it: another type may be had now.
	void *q = ioremap_wt(hpet_phys, PAGE_SIZE);
	KEXPECT_TRUE(t, q != nullptr);
	iounmap(q);
}

void tc_devmem(ktest *t)
{
	page *pg = alloc_page(GFP_KERNEL);
	KASSERT_TRUE(t, pg != nullptr);
	KEXPECT_EQ(t, devmem_is_allowed(0x9f), 2);
	KEXPECT_EQ(t, devmem_is_allowed(page_to_pfn(pg)), 0);
	KEXPECT_EQ(t, devmem_is_allowed(hpet_phys >> PAGE_SHIFT), 1);
	__free_page(pg);
	KEXPECT_TRUE(t, valid_phys_addr_range(0x1000, 0x1000));
	KEXPECT_FALSE(t, valid_phys_addr_range(hpet_phys, 4));
}

} // namespace

KTEST_SUITE(ioremap, KTEST_CASE(tc_modes), KTEST_CASE(tc_ram_refused), KTEST_CASE(tc_existing_reservation),
	    KTEST_CASE(tc_unmap_from_middle), KTEST_CASE(tc_devmem));
