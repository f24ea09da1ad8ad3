// The PAT translation tables for each PAT value, and memory-type tracking:
// device reservations in the tree, RAM page types, conflicts and frees.
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/mm.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <asm/memtype.h>
#include <asm/pat.h>
#include <asm/pgtable.h>
#include <asm/set_memory.h>

namespace {

// The translation tables as they are before the PAT is programmed; every
// case that rebuilds them starts from here, and the live ones are put back.
struct pat_tables_fixture {
	u16 saved_cm2pte[_PAGE_CACHE_MODE_NUM];
	u8 saved_pte2cm[8];
	pat_tables_fixture()
	{
		memcpy(saved_cm2pte, __cachemode2pte_tbl, sizeof(saved_cm2pte));
		memcpy(saved_pte2cm, __pte2cachemode_tbl, sizeof(saved_pte2cm));
		static const u16 cm2pte[_PAGE_CACHE_MODE_NUM] = {0, 0x10, 0x10, 0x18, 0x10, 0x10};
		static const u8 pte2cm[8] = {0, 2, 2, 3, 0, 2, 2, 3};
		memcpy(__cachemode2pte_tbl, cm2pte, sizeof(cm2pte));
		memcpy(__pte2cachemode_tbl, pte2cm, sizeof(pte2cm));
	}
	~pat_tables_fixture()
	{
		memcpy(__cachemode2pte_tbl, saved_cm2pte, sizeof(saved_cm2pte));
		memcpy(__pte2cachemode_tbl, saved_pte2cm, sizeof(saved_pte2cm));
	}
};

void tc_translation_tables(ktest *t)
{
	static const struct {
		u64 pat;
		u16 bits[6];	// WB, WC, UC-, UC, WT, WP
		bool has_wp;
		const char *config;
	} cases[] = {
		{PAT_VALUE_FULL, {0, 0x08, 0x10, 0x18, 0x98, 0x88}, true, "WB  WC  UC- UC  WB  WP  UC- WT  "},
		{PAT_VALUE_ERRATA, {0, 0x08, 0x10, 0x18, 0x10, 0x10}, false, "WB  WC  UC- UC  WB  WC  UC- UC  "},
		{PAT_VALUE_NONE, {0, 0x10, 0x10, 0x18, 0x08, 0x10}, false, "WB  WT  UC- UC  WB  WT  UC- UC  "},
	};
	for (const auto &c : cases) {
		pat_tables_fixture fx;
		u64 mark = ktest_log_mark();
		pat_init_cache_modes(c.pat);
		char line[64];
		snprintf(line, sizeof(line), "x86/PAT: Configuration [0-7]: %s", c.config);
		KEXPECT_TRUE(t, ktest_log_has(mark, line));
		for (unsigned int m = 0; m < 6; m++)
			KEXPECT_EQ(t, cachemode2protval((page_cache_mode)m), c.bits[m]);
		KEXPECT_EQ(t, x86_has_pat_wp(), c.has_wp);

		// Every PAT slot's bits translate to the slot's mode, and that
		// mode's bits select a slot of the same mode.
		for (unsigned int i = 0; i < 8; i++) {
			unsigned int code = (unsigned int)(c.pat >> (i * 8)) & 7;
			static const u8 mode_of_code[8] = {3, 1, 0, 0, 4, 5, 0, 2};
			page_cache_mode m = pgprot2cachemode(__cm_idx2pte(i));
			KEXPECT_EQ(t, m, mode_of_code[code]);
			KEXPECT_EQ(t, pgprot2cachemode(cachemode2protval(m)), m);
		}
		// The high word passes through the replacement.
		pteval_t p = pgprot_writecombine(_PAGE_NX | 0x63 | _PAGE_CACHE_MASK);
		KEXPECT_EQ(t, p, _PAGE_NX | 0x63 | c.bits[1]);
		KEXPECT_EQ(t, pgprot_writethrough(0x63), 0x63 | c.bits[4]);
	}
	KEXPECT_STREQ(t, cattr_name((page_cache_mode)6), "broken");
	KEXPECT_STREQ(t, cattr_name(_PAGE_CACHE_MODE_WP), "write-protected");
}

// A device range far above RAM; reservations made in a case are dropped
// when it ends.
constexpr u64 dev_base = 0xfd000000ull;

struct reservations {
	struct {
		u64 start, end;
	} held[8];
	unsigned int n = 0;
	int reserve(u64 start, u64 end, page_cache_mode req, page_cache_mode *granted)
	{
		int ret = memtype_reserve(start, end, req, granted);
		if (!ret && n < ARRAY_SIZE(held))
			held[n++] = {start, end};
		return ret;
	}
	// Forgets one record of [start, end) freed by the case itself.
	void forget(u64 start, u64 end)
	{
		for (unsigned int i = n; i-- > 0;) {
			if (held[i].start == start && held[i].end == end) {
				held[i] = held[--n];
				return;
			}
		}
	}
	~reservations()
	{
		while (n) {
			n--;
			(void)memtype_free(held[n].start, held[n].end);
		}
	}
};

bool tracking_applies(ktest *t)
{
	if (!pat_enabled()) {
		ktest_skip(t, "PAT is disabled");
		return false;
	}
	if (pat_pagerange_is_ram(dev_base, dev_base + 0x10000) != 0) {
		ktest_skip(t, "the device window is RAM in this machine");
		return false;
	}
	return true;
}

unsigned int records_overlapping(u64 start, u64 end)
{
	unsigned int count = 0;
	memtype m;
	for (loff_t pos = 1;; pos++) {
		int done;
		{
			spin_lock_guard g(&memtype_lock);
			done = memtype_copy_nth_element(&m, pos);
		}
		if (done)
			break;
		count += m.start < end && start < m.end;
	}
	return count;
}

void tc_device_overlaps_and_conflicts(ktest *t)
{
	if (!tracking_applies(t))
		return;
	reservations r;
	const u64 a = dev_base, b = dev_base + 0x2000;
	page_cache_mode got = _PAGE_CACHE_MODE_WB;
	KEXPECT_EQ(t, r.reserve(a, b, _PAGE_CACHE_MODE_UC_MINUS, &got), 0);
	KEXPECT_EQ(t, got, _PAGE_CACHE_MODE_UC_MINUS);
	KEXPECT_EQ(t, r.reserve(a, b, _PAGE_CACHE_MODE_UC_MINUS, nullptr), 0);

	u64 mark = ktest_log_mark();
	KEXPECT_EQ(t, r.reserve(a, b, _PAGE_CACHE_MODE_WC, nullptr), -EBUSY);
	KEXPECT_TRUE(t, ktest_log_has(mark, "conflicting memory types fd000000-fd002000 write-combining<->uncached-minus"));
	KEXPECT_TRUE(t, ktest_log_has(mark, "x86/PAT: memtype_reserve failed [mem 0xfd000000-0xfd001fff], track write-combining, req write-combining"));
	// A partial overlap conflicts as well.
	KEXPECT_EQ(t, r.reserve(a + 0x1000, b + 0x1000, _PAGE_CACHE_MODE_WC, nullptr), -EBUSY);

	got = _PAGE_CACHE_MODE_WB;
	KEXPECT_EQ(t, r.reserve(a, b, _PAGE_CACHE_MODE_WC, &got), 0);
	KEXPECT_EQ(t, got, _PAGE_CACHE_MODE_UC_MINUS);
	KEXPECT_EQ(t, records_overlapping(a, b), 3);
	KEXPECT_EQ(t, lookup_memtype(a + 0x1000), _PAGE_CACHE_MODE_UC_MINUS);

	char *buf = (char *)kmalloc(4096, GFP_KERNEL);
	if (KEXPECT_TRUE(t, buf != nullptr)) {
		memtype_list_format(buf, 4096);
		KEXPECT_TRUE(t, !strncmp(buf, "PAT memtype list:\n", 18));
		KEXPECT_TRUE(t, strstr(buf, "PAT: [mem 0x00000000fd000000-0x00000000fd002000] uncached-minus\n") != nullptr);
		kfree(buf);
	}

	for (int i = 0; i < 3; i++) {
		KEXPECT_EQ(t, memtype_free(a, b), 0);
		r.forget(a, b);
	}
	mark = ktest_log_mark();
	KEXPECT_EQ(t, memtype_free(a, b), -EINVAL);
	KEXPECT_TRUE(t, ktest_log_has(mark, "freeing invalid memtype [mem 0xfd000000-0xfd001fff]"));
	KEXPECT_EQ(t, records_overlapping(a, b), 0);
	// With nothing recorded a device page reads as uncached-minus.
	KEXPECT_EQ(t, lookup_memtype(a), _PAGE_CACHE_MODE_UC_MINUS);
}

void tc_free_shrinks_from_end(ktest *t)
{
	if (!tracking_applies(t))
		return;
	reservations r;
	const u64 c = dev_base + 0x10000;
	KEXPECT_EQ(t, r.reserve(c, c + 0x4000, _PAGE_CACHE_MODE_WC, nullptr), 0);
	KEXPECT_EQ(t, memtype_free(c + 0x2000, c + 0x4000), 0);
	r.forget(c, c + 0x4000);
	r.held[r.n++] = {c, c + 0x2000};
	{
		spin_lock_guard g(&memtype_lock);
		memtype *m = memtype_lookup(c);
		if (KEXPECT_TRUE(t, m != nullptr)) {
			KEXPECT_EQ(t, m->start, c);
			KEXPECT_EQ(t, m->end, c + 0x2000);
		}
		KEXPECT_TRUE(t, memtype_lookup(c + 0x2000) == nullptr);
	}
	KEXPECT_EQ(t, memtype_free(c + 0x1000, c + 0x3000), -EINVAL);
}

void tc_ram_pages_and_untracked(ktest *t)
{
	if (!pat_enabled()) {
		KTEST_SKIP(t, "PAT is disabled");
	}
	page *p = alloc_page(GFP_KERNEL);
	if (!KEXPECT_TRUE(t, p != nullptr))
		return;
	u64 pa = page_to_phys(p);
	KEXPECT_EQ(t, pat_pagerange_is_ram(pa, pa + PAGE_SIZE), 1);
	{
		reservations r;
		page_cache_mode got = _PAGE_CACHE_MODE_WB;
		KEXPECT_EQ(t, r.reserve(pa, pa + PAGE_SIZE, _PAGE_CACHE_MODE_WC, &got), 0);
		KEXPECT_EQ(t, got, _PAGE_CACHE_MODE_WC);
		KEXPECT_EQ(t, lookup_memtype(pa), _PAGE_CACHE_MODE_WC);
		KEXPECT_TRUE(t, pat_pfn_immune_to_uc_mtrr((unsigned long)(pa >> PAGE_SHIFT)));
		u64 mark = ktest_log_mark();
		got = _PAGE_CACHE_MODE_WB;
		KEXPECT_EQ(t, r.reserve(pa, pa + PAGE_SIZE, _PAGE_CACHE_MODE_WC, &got), -EBUSY);
		KEXPECT_EQ(t, got, _PAGE_CACHE_MODE_WC);
		KEXPECT_TRUE(t, ktest_log_has(mark, "reserve_ram_pages_type failed"));
		// Write-protected RAM is refused outright.
		KEXPECT_EQ(t, memtype_reserve(pa, pa + PAGE_SIZE, _PAGE_CACHE_MODE_WP, &got), -EINVAL);
		KEXPECT_EQ(t, got, _PAGE_CACHE_MODE_UC_MINUS);
	}
	KEXPECT_EQ(t, lookup_memtype(pa), _PAGE_CACHE_MODE_WB);
	KEXPECT_FALSE(t, pat_pfn_immune_to_uc_mtrr((unsigned long)(pa >> PAGE_SHIFT)));
	__free_page(p);

	// The legacy ISA hole is not tracked at all.
	page_cache_mode got = _PAGE_CACHE_MODE_UC;
	KEXPECT_EQ(t, memtype_reserve(0xa0000, 0xc0000, _PAGE_CACHE_MODE_UC, &got), 0);
	KEXPECT_EQ(t, got, _PAGE_CACHE_MODE_WB);
	KEXPECT_EQ(t, records_overlapping(0xa0000, 0xc0000), 0);
	KEXPECT_EQ(t, memtype_free(0xa0000, 0xc0000), 0);

	// Below 1 MiB but outside the hole: tracked as a device range.
	{
		reservations r;
		KEXPECT_EQ(t, r.reserve(0x9f000, 0xa0000, _PAGE_CACHE_MODE_UC_MINUS, nullptr), 0);
		KEXPECT_EQ(t, records_overlapping(0x9f000, 0xa0000), 1);
	}
	KEXPECT_EQ(t, records_overlapping(0x9f000, 0xa0000), 0);
	u64 mark = ktest_log_mark();
	KEXPECT_EQ(t, memtype_reserve(0x5000, 0x5000, _PAGE_CACHE_MODE_UC, nullptr), -EINVAL);
	KEXPECT_TRUE(t, ktest_log_has(mark, "memtype_reserve failed: [mem 0x00005000-0x00004fff], req uncached"));
}

void tc_range_classification(ktest *t)
{
	page *p = alloc_page(GFP_KERNEL);
	if (!KEXPECT_TRUE(t, p != nullptr))
		return;
	u64 pa = page_to_phys(p);
	static const struct {
		u64 start, end;
		int want;
	} fixed[] = {
		{0x0, 0x1000, 0},
		{0x9f000, 0x100000, 0},
		{dev_base, dev_base + 0x1000, 0},
	};
	for (const auto &c : fixed)
		KEXPECT_EQ(t, pat_pagerange_is_ram(c.start, c.end), c.want);
	KEXPECT_EQ(t, pat_pagerange_is_ram(pa, pa + PAGE_SIZE), 1);
	// RAM, then the gap up to the device window.
	KEXPECT_EQ(t, pat_pagerange_is_ram(pa, dev_base + 0x1000), -1);
	__free_page(p);
}

void tc_new_memtype_allowed(ktest *t)
{
	static const struct {
		page_cache_mode req, got;
		bool allowed;
	} cases[] = {
		{_PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_WB, false},
		{_PAGE_CACHE_MODE_WC, _PAGE_CACHE_MODE_WB, false},
		{_PAGE_CACHE_MODE_WT, _PAGE_CACHE_MODE_WB, false},
		{_PAGE_CACHE_MODE_WT, _PAGE_CACHE_MODE_WC, false},
		{_PAGE_CACHE_MODE_WC, _PAGE_CACHE_MODE_UC_MINUS, true},
		{_PAGE_CACHE_MODE_WB, _PAGE_CACHE_MODE_UC_MINUS, true},
		{_PAGE_CACHE_MODE_UC, _PAGE_CACHE_MODE_UC_MINUS, true},
	};
	for (const auto &c : cases) {
		KEXPECT_EQ(t, is_new_memtype_allowed(dev_base, PAGE_SIZE, c.req, c.got), c.allowed);
		// The untracked hole takes anything.
		KEXPECT_TRUE(t, is_new_memtype_allowed(0xa0000, PAGE_SIZE, c.req, c.got));
	}
}

// An I/O reservation of RAM changes the direct map's alias to the mode.
void tc_io_reservation_syncs_direct_map(ktest *t)
{
	if (!pat_enabled())
		KTEST_SKIP(t, "PAT is disabled");
	page *p = alloc_page(GFP_KERNEL);
	if (!KEXPECT_TRUE(t, p != nullptr))
		return;
	u64 pa = page_to_phys(p);
	unsigned long va = (unsigned long)lowmem_page_address(p);
	struct undo {
		unsigned long va;
		u64 pa;
		~undo()
		{
			(void)_set_memory_wb(va, 1);
			(void)memtype_free(pa, pa + PAGE_SIZE);
		}
	};
	{
		undo u{va, pa};
		KEXPECT_EQ(t, arch_io_reserve_memtype_wc(pa, PAGE_SIZE), 0);
		unsigned int level;
		u64 *pte = lookup_address(va, &level);
		KEXPECT_EQ(t, level, PG_LEVEL_4K);
		KEXPECT_EQ(t, *pte & _PAGE_CACHE_MASK, cachemode2protval(_PAGE_CACHE_MODE_WC));
		KEXPECT_EQ(t, lookup_memtype(pa), _PAGE_CACHE_MODE_WC);
		arch_io_free_memtype_wc(pa, PAGE_SIZE);
		KEXPECT_EQ(t, lookup_memtype(pa), _PAGE_CACHE_MODE_WB);
	}
	__free_page(p);

	if (pat_pagerange_is_ram(dev_base, dev_base + PAGE_SIZE) != 0)
		return;
	page_cache_mode mode = _PAGE_CACHE_MODE_WC;
	KEXPECT_EQ(t, memtype_reserve_io(dev_base, dev_base + PAGE_SIZE, &mode), 0);
	KEXPECT_EQ(t, mode, _PAGE_CACHE_MODE_WC);
	KEXPECT_EQ(t, lookup_memtype(dev_base), _PAGE_CACHE_MODE_WC);
	memtype_free_io(dev_base, dev_base + PAGE_SIZE);
	KEXPECT_EQ(t, records_overlapping(dev_base, dev_base + PAGE_SIZE), 0);
}

// A region of device frames: the whole-region remap reserves and flags it,
// a part takes the type already there, a copy reserves strictly and the
// untracking frees; RAM keeps its type and says so.
void tc_pfn_mapping_hooks(ktest *t)
{
	if (!tracking_applies(t))
		return;
	const u64 base = dev_base + 0x20000;
	const unsigned long pfn = (unsigned long)(base >> PAGE_SHIFT);
	vm_area_struct vma = {};
	vma.region_start = 0x50000000;
	vma.region_end = 0x50002000;
	vma.region_flags = REGION_READ | REGION_SHARED | REGION_MAY_SHARE | REGION_PFN_MAP;
	pteval_t prot = __PAGE_KERNEL | cachemode2protval(_PAGE_CACHE_MODE_WC);
	KEXPECT_EQ(t, track_pfn_remap(&vma, &prot, pfn, vma.region_start, 0x2000), 0);
	KEXPECT_TRUE(t, vma.region_flags & REGION_PAT);
	KEXPECT_EQ(t, records_overlapping(base, base + 0x2000), 1u);
	KEXPECT_EQ(t, lookup_memtype(base + 0x1000), _PAGE_CACHE_MODE_WC);

	// A part of the region takes the reserved type.
	pteval_t part = __PAGE_KERNEL;
	KEXPECT_EQ(t, track_pfn_remap(&vma, &part, pfn, vma.region_start, 0x1000), 0);
	KEXPECT_EQ(t, pgprot2cachemode(part), _PAGE_CACHE_MODE_WC);
	pteval_t one = __PAGE_KERNEL;
	track_pfn_insert(&vma, &one, pfn + 1);
	KEXPECT_EQ(t, pgprot2cachemode(one), _PAGE_CACHE_MODE_WC);
	// A part over two types (the reserved page and the one after) is
	// refused.
	vm_area_struct wide = vma;
	wide.region_end = wide.region_start + 0x4000;
	KEXPECT_EQ(t, track_pfn_remap(&wide, &part, pfn + 1, wide.region_start, 0x2000), -EINVAL);

	// A copy of a region that maps nothing is refused; one that is not
	// tracked needs nothing.
	vm_area_struct copy = vma;
	copy.region_flags &= ~REGION_PAT;
	unsigned long got = 0;
	u64 mark = ktest_log_mark();
	KEXPECT_EQ(t, track_pfn_copy(&copy, &vma, &got), -EINVAL);
	KEXPECT_TRUE(t, ktest_log_has(mark, "WARNING"));
	KEXPECT_EQ(t, track_pfn_copy(&vma, &copy, &got), 0);

	// A second whole-region request of another type takes the reserved
	// one where that serves it.
	vm_area_struct other = vma;
	other.region_flags &= ~REGION_PAT;
	pteval_t uc = __PAGE_KERNEL | cachemode2protval(_PAGE_CACHE_MODE_UC_MINUS);
	KEXPECT_EQ(t, track_pfn_remap(&other, &uc, pfn, other.region_start, 0x2000), 0);
	KEXPECT_EQ(t, pgprot2cachemode(uc), _PAGE_CACHE_MODE_WC);
	KEXPECT_EQ(t, records_overlapping(base, base + 0x2000), 2u);
	untrack_pfn(&other, pfn, 0x2000, true);
	KEXPECT_FALSE(t, other.region_flags & REGION_PAT);

	untrack_pfn_clear(&copy);
	untrack_pfn(&copy, pfn, 0x2000, true);	// not tracked: nothing freed
	KEXPECT_EQ(t, records_overlapping(base, base + 0x2000), 1u);
	untrack_pfn(&vma, pfn, 0x2000, true);
	KEXPECT_FALSE(t, vma.region_flags & REGION_PAT);
	KEXPECT_EQ(t, records_overlapping(base, base + 0x2000), 0u);

	// RAM: no reservation, the page's own type wins.
	page *p = alloc_page(GFP_KERNEL);
	if (KEXPECT_TRUE(t, p != nullptr)) {
		pteval_t ram = __PAGE_KERNEL | cachemode2protval(_PAGE_CACHE_MODE_UC_MINUS);
		mark = ktest_log_mark();
		KEXPECT_EQ(t, track_pfn_remap(nullptr, &ram, page_to_pfn(p), 0, PAGE_SIZE), 0);
		KEXPECT_EQ(t, pgprot2cachemode(ram), _PAGE_CACHE_MODE_WB);
		KEXPECT_TRUE(t, ktest_log_has(mark, "map pfn RAM range req uncached-minus for [mem "));
		__free_page(p);
	}
}

} // namespace

KTEST_SUITE(x86_pat,
	    KTEST_CASE(tc_translation_tables),
	    KTEST_CASE(tc_device_overlaps_and_conflicts),
	    KTEST_CASE(tc_free_shrinks_from_end),
	    KTEST_CASE(tc_ram_pages_and_untracked),
	    KTEST_CASE(tc_range_classification),
	    KTEST_CASE(tc_new_memtype_allowed),
	    KTEST_CASE(tc_io_reservation_syncs_direct_map),
	    KTEST_CASE(tc_pfn_mapping_hooks));
