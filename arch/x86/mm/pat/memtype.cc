// The page attribute table and memory-type tracking. The PAT value is
// chosen once at start-up; the two translation tables follow from it.
// Device ranges are tracked in an interval tree of reservations, RAM pages
// in two page flags, so that no physical page is mapped with two
// conflicting memory types.
//
// stand-in(fs): the debugfs file "pat_memtype_list"; memtype_list_format
// produces its text.
#include <omvek/kernel.h>
#include <omvek/bug.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/interval_tree.h>
#include <omvek/mm.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <asm/cpufeature.h>
#include <asm/e820.h>
#include <asm/memtype.h>
#include <asm/msr.h>
#include <asm/mtrr.h>
#include <asm/pat.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/set_memory.h>
#include <asm/x86_init.h>

// Until PAT is programmed, every cached mode but write-back falls back on
// PCD (uncached-minus) and uncached adds PWT.
u16 __cachemode2pte_tbl[_PAGE_CACHE_MODE_NUM] = {
	[_PAGE_CACHE_MODE_WB] = 0,
	[_PAGE_CACHE_MODE_WC] = (u16)_PAGE_PCD,
	[_PAGE_CACHE_MODE_UC_MINUS] = (u16)_PAGE_PCD,
	[_PAGE_CACHE_MODE_UC] = (u16)(_PAGE_PCD | _PAGE_PWT),
	[_PAGE_CACHE_MODE_WT] = (u16)_PAGE_PCD,
	[_PAGE_CACHE_MODE_WP] = (u16)_PAGE_PCD,
};
u8 __pte2cachemode_tbl[8] = {
	_PAGE_CACHE_MODE_WB, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC,
	_PAGE_CACHE_MODE_WB, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC,
};

// Processor memory-type codes in the PAT MSR.
enum pat_type : u8 { PAT_UC = 0, PAT_WC = 1, PAT_WT = 4, PAT_WP = 5, PAT_WB = 6, PAT_UC_MINUS = 7 };

static bool pat_disabled;
static bool pat_debug_enable;
static u64 pat_msr_val;

DEFINE_SPINLOCK(memtype_lock);

#define dprintk(fmt, ...) do { \
	if (pat_debug_enable) \
		pr_info(fmt, ##__VA_ARGS__); \
} while (0)

static int current_pid(void)
{
	return current->pid;
}

static const char *current_comm(void)
{
	return current->comm;
}

bool pat_enabled(void)
{
	return !pat_disabled;
}

void pat_disable(const char *msg_reason)
{
	if (pat_disabled)
		return;
	pat_disabled = true;
	pr_info("x86/PAT: %s\n", msg_reason);
}

static int __init nopat(char *str)
{
	pat_disable("PAT support disabled via boot option.");
	return 0;
}
early_param("nopat", nopat);

static int __init pat_debug_setup(char *str)
{
	pat_debug_enable = true;
	return 0;
}
__setup("debugpat", pat_debug_setup);

const char *cattr_name(page_cache_mode pcm)
{
	switch (pcm) {
	case _PAGE_CACHE_MODE_UC:
		return "uncached";
	case _PAGE_CACHE_MODE_UC_MINUS:
		return "uncached-minus";
	case _PAGE_CACHE_MODE_WB:
		return "write-back";
	case _PAGE_CACHE_MODE_WC:
		return "write-combining";
	case _PAGE_CACHE_MODE_WT:
		return "write-through";
	case _PAGE_CACHE_MODE_WP:
		return "write-protected";
	default:
		return "broken";
	}
}

bool x86_has_pat_wp(void)
{
	u16 bits = __cachemode2pte_tbl[_PAGE_CACHE_MODE_WP];
	return __pte2cachemode_tbl[__pte2cm_idx(bits)] == _PAGE_CACHE_MODE_WP;
}

void update_cache_mode_entry(unsigned int entry, page_cache_mode cache)
{
	// Slot 0 is what entries without cache bits get: it must stay
	// write-back.
	BUG_ON(!entry && cache != _PAGE_CACHE_MODE_WB);
	__cachemode2pte_tbl[cache] = (u16)__cm_idx2pte(entry);
	__pte2cachemode_tbl[entry] = cache;
}

static page_cache_mode pat_get_cache_mode(unsigned int pat_val, char *msg)
{
	page_cache_mode cache;
	const char *name;
	switch (pat_val) {
	case PAT_UC:
		cache = _PAGE_CACHE_MODE_UC;
		name = "UC  ";
		break;
	case PAT_WC:
		cache = _PAGE_CACHE_MODE_WC;
		name = "WC  ";
		break;
	case PAT_WT:
		cache = _PAGE_CACHE_MODE_WT;
		name = "WT  ";
		break;
	case PAT_WP:
		cache = _PAGE_CACHE_MODE_WP;
		name = "WP  ";
		break;
	case PAT_UC_MINUS:
		cache = _PAGE_CACHE_MODE_UC_MINUS;
		name = "UC- ";
		break;
	default:
		cache = _PAGE_CACHE_MODE_WB;
		name = "WB  ";
		break;
	}
	memcpy(msg, name, 4);
	return cache;
}

void pat_init_cache_modes(u64 pat)
{
	char pat_msg[33];
	pat_msg[32] = 0;
	// Downwards, so that a mode found in several slots keeps its lowest.
	for (int i = 7; i >= 0; i--) {
		page_cache_mode cache = pat_get_cache_mode((unsigned int)(pat >> (i * 8)) & 7, pat_msg + 4 * i);
		update_cache_mode_entry((unsigned int)i, cache);
	}
	pr_info("x86/PAT: Configuration [0-7]: %s\n", pat_msg);
}

// PAT errata of early Intel processors: the upper four slots are not
// reliable with types the lower four do not repeat.
static bool pat_has_errata(const x86_cpu_record *c)
{
	if (c->vendor != X86_VENDOR_INTEL)
		return false;
	return (c->family == 6 && c->model <= 0x0d) || (c->family == 0xf && c->model <= 6);
}

void __init pat_bp_init(void)
{
	if (!boot_cpu_has(cap_pat))
		pat_disable("PAT not supported by the CPU.");
	else
		rdmsrl(MSR_IA32_CR_PAT, pat_msr_val);

	if (!pat_msr_val) {
		pat_disable("PAT support disabled by the firmware.");
		// The power-on layout: WB, WT, UC-, UC twice.
		pat_msr_val = PAT_VALUE_NONE;
	}
	if (!pat_enabled()) {
		pat_init_cache_modes(pat_msr_val);
		return;
	}

	pat_msr_val = pat_has_errata(&boot_cpu_data) ? PAT_VALUE_ERRATA : PAT_VALUE_FULL;
	pat_init_cache_modes(pat_msr_val);
	// stand-in(arch/x86/kernel/cpu): the cache set-up of each processor,
	// which programs the PAT with caches disabled; the boot processor's
	// is programmed here.
	pat_cpu_init();
}

void pat_cpu_init(void)
{
	if (!boot_cpu_has(cap_pat)) {
		// Processors that came up later must match the boot one.
		if (pat_enabled())
			panic("x86/PAT: PAT enabled, but not supported by secondary CPU\n");
		return;
	}
	if (!pat_enabled())
		return;
	wrmsr(MSR_IA32_CR_PAT, (u32)pat_msr_val, (u32)(pat_msr_val >> 32));
	// Translations cached before the change carry the old types.
	__flush_tlb_all();
}

// RAM page types live in two page flags: neither = write-back, bit 13 =
// write-combining, bit 22 = uncached-minus, both = write-through.
static constexpr unsigned long memtype_wc_bit = 1ul << PG_arch_1;
static constexpr unsigned long memtype_uc_bit = 1ul << PG_uncached;
static constexpr unsigned long memtype_mask = memtype_wc_bit | memtype_uc_bit;

static page_cache_mode get_page_memtype(const page *pg)
{
	unsigned long bits = READ_ONCE(pg->flags) & memtype_mask;
	if (bits == memtype_mask)
		return _PAGE_CACHE_MODE_WT;
	if (bits == memtype_wc_bit)
		return _PAGE_CACHE_MODE_WC;
	if (bits == memtype_uc_bit)
		return _PAGE_CACHE_MODE_UC_MINUS;
	return _PAGE_CACHE_MODE_WB;
}

static void set_page_memtype(page *pg, page_cache_mode memtype)
{
	unsigned long bits;
	switch (memtype) {
	case _PAGE_CACHE_MODE_WC:
		bits = memtype_wc_bit;
		break;
	case _PAGE_CACHE_MODE_UC_MINUS:
		bits = memtype_uc_bit;
		break;
	case _PAGE_CACHE_MODE_WT:
		bits = memtype_mask;
		break;
	default:
		bits = 0;
		break;
	}
	unsigned long old = READ_ONCE(pg->flags), updated;
	do {
		updated = (old & ~memtype_mask) | bits;
	} while (!__atomic_compare_exchange_n(&pg->flags, &old, updated, false, __ATOMIC_RELAXED,
					      __ATOMIC_RELAXED));
}

// stand-in(kernel): the resource tree's system-RAM walk; the firmware
// map's RAM entries, in frames wholly inside them, stand for it.
static bool ram_frames_of(const e820_entry *e, unsigned long *first, unsigned long *last_excl)
{
	if (e->type != E820_TYPE_RAM)
		return false;
	*first = (unsigned long)PFN_UP(e->addr);
	*last_excl = (unsigned long)PFN_DOWN(e->addr + e->size);
	return *first < *last_excl;
}

static bool pfn_is_ram(unsigned long pfn)
{
	for (u32 i = 0; i < e820_table_current->nr_entries; i++) {
		unsigned long a, b;
		if (ram_frames_of(&e820_table_current->entries[i], &a, &b) && pfn >= a && pfn < b)
			return true;
	}
	return false;
}

int pat_pagerange_is_ram(u64 start, u64 end)
{
	unsigned long start_pfn = (unsigned long)(start >> PAGE_SHIFT);
	unsigned long end_pfn = (unsigned long)((end + PAGE_SIZE - 1) >> PAGE_SHIFT);
	unsigned long cur = start_pfn;
	bool ram = false, not_ram = false;

	// The first MiB is never treated as RAM here.
	if (start_pfn < (ISA_END_ADDRESS >> PAGE_SHIFT))
		start_pfn = ISA_END_ADDRESS >> PAGE_SHIFT;
	if (start_pfn >= end_pfn)
		return 0;
	// The firmware map is sorted and without overlaps.
	for (u32 i = 0; i < e820_table_current->nr_entries; i++) {
		unsigned long a, b;
		if (!ram_frames_of(&e820_table_current->entries[i], &a, &b))
			continue;
		a = max(a, start_pfn);
		b = min(b, end_pfn);
		if (a >= b)
			continue;
		not_ram |= a > cur;
		ram = true;
		cur = b;
		if (ram && not_ram)
			return -1;
	}
	if (ram && cur < end_pfn)
		return -1;
	return ram ? 1 : 0;
}

static int reserve_ram_pages_type(u64 start, u64 end, page_cache_mode req_type, page_cache_mode *new_type)
{
	if (req_type == _PAGE_CACHE_MODE_WP) {
		if (new_type)
			*new_type = _PAGE_CACHE_MODE_UC_MINUS;
		return -EINVAL;
	}
	if (req_type == _PAGE_CACHE_MODE_UC) {
		// Uncached RAM would need every alias changed too.
		WARN_ONCE(1, "x86/PAT: uncached request for RAM treated as uncached-minus\n");
		req_type = _PAGE_CACHE_MODE_UC_MINUS;
	}
	for (u64 pfn = start >> PAGE_SHIFT; pfn < (end >> PAGE_SHIFT); pfn++) {
		page_cache_mode type = get_page_memtype(pfn_to_page((unsigned long)pfn));
		if (type != _PAGE_CACHE_MODE_WB) {
			pr_info("x86/PAT: reserve_ram_pages_type failed [mem %#010llx-%#010llx], track 0x%x, req 0x%x\n",
				start, end - 1, type, req_type);
			if (new_type)
				*new_type = type;
			return -EBUSY;
		}
	}
	if (new_type)
		*new_type = req_type;
	for (u64 pfn = start >> PAGE_SHIFT; pfn < (end >> PAGE_SHIFT); pfn++)
		set_page_memtype(pfn_to_page((unsigned long)pfn), req_type);
	return 0;
}

static void free_ram_pages_type(u64 start, u64 end)
{
	for (u64 pfn = start >> PAGE_SHIFT; pfn < (end >> PAGE_SHIFT); pfn++)
		set_page_memtype(pfn_to_page((unsigned long)pfn), _PAGE_CACHE_MODE_WB);
}

// A write-back request is write-back only where the firmware's memory
// types say so; elsewhere it is uncached-minus.
static page_cache_mode pat_x_mtrr_type(u64 start, u64 end, page_cache_mode req_type)
{
	if (req_type != _PAGE_CACHE_MODE_WB)
		return req_type;
	u8 uniform;
	if (mtrr_type_lookup(start, end, &uniform) != MTRR_TYPE_WRBACK)
		return _PAGE_CACHE_MODE_UC_MINUS;
	return _PAGE_CACHE_MODE_WB;
}

// ---- the interval tree ----

struct memtype_traits {
	using type = memtype;
	using value_type = u64;
	static memtype *from_node(rbtree_node *rb) { return container_of(rb, memtype, rb); }
	static rbtree_node *to_node(memtype *n) { return &n->rb; }
	static u64 start(const memtype *n) { return n->start; }
	static u64 last(const memtype *n) { return n->end - 1; }
	static u64 &subtree_last(memtype *n) { return n->subtree_max_end; }
};
using memtype_tree = interval_tree_ops<memtype_traits>;

// Guarded by memtype_lock.
static rbtree_root_cached memtype_rbroot = RB_ROOT_CACHED;

int memtype_check_insert(memtype *entry_new, page_cache_mode *ret_type)
{
	u64 start = entry_new->start, end = entry_new->end;
	page_cache_mode type = entry_new->type;
	memtype *entry_old = memtype_tree::iter_first(&memtype_rbroot, start, end - 1);

	if (entry_old) {
		if (entry_old->type != type && !ret_type)
			goto failure;
		dprintk("x86/PAT: Overlap at 0x%llx-0x%llx\n", entry_old->start, entry_old->end);
		type = entry_old->type;
		while ((entry_old = memtype_tree::iter_next(entry_old, start, end - 1)))
			if (entry_old->type != type)
				goto failure;
	}
	if (ret_type)
		*ret_type = type;
	entry_new->type = type;
	memtype_tree::insert(entry_new, &memtype_rbroot);
	return 0;

failure:
	pr_info("x86/PAT: %s:%d conflicting memory types %llx-%llx %s<->%s\n", current_comm(), current_pid(), start,
		end, cattr_name(type), cattr_name(entry_old->type));
	return -EBUSY;
}

memtype *memtype_erase(u64 start, u64 end)
{
	memtype *exact = nullptr, *end_match = nullptr;
	for (memtype *m = memtype_tree::iter_first(&memtype_rbroot, start, end - 1); m;
	     m = memtype_tree::iter_next(m, start, end - 1)) {
		if (m->start == start && m->end == end) {
			exact = m;
			break;
		}
		if (!end_match && m->end == end && m->start < start)
			end_match = m;
	}
	if (exact) {
		memtype_tree::remove(exact, &memtype_rbroot);
		return exact;
	}
	if (!end_match)
		return (memtype *)ERR_PTR(-EINVAL);
	// A mapping shortened from its end: keep the record for what is left.
	memtype_tree::remove(end_match, &memtype_rbroot);
	end_match->end = start;
	memtype_tree::insert(end_match, &memtype_rbroot);
	return end_match;
}

memtype *memtype_lookup(u64 addr)
{
	return memtype_tree::iter_first(&memtype_rbroot, addr, addr + PAGE_SIZE - 1);
}

int memtype_copy_nth_element(memtype *entry_out, loff_t pos)
{
	loff_t i = 1;
	for (rbtree_node *rb = rb_first(&memtype_rbroot.rb_root); rb; rb = rb_next(rb), i++) {
		if (i == pos) {
			*entry_out = *memtype_traits::from_node(rb);
			return 0;
		}
	}
	return 1;
}

// ---- reservations ----

int memtype_reserve(u64 start, u64 end, page_cache_mode req_type, page_cache_mode *new_type)
{
	if (start >= end) {
		WARN(1, "%s failed: [mem %#010llx-%#010llx], req %s\n", "memtype_reserve", start, end - 1,
		     cattr_name(req_type));
		return -EINVAL;
	}
	if (!pat_enabled()) {
		if (new_type)
			*new_type = req_type;
		return 0;
	}
	if (x86_platform.is_untracked_pat_range(start, end)) {
		if (new_type)
			*new_type = _PAGE_CACHE_MODE_WB;
		return 0;
	}

	page_cache_mode actual_type = pat_x_mtrr_type(start, end, req_type);
	if (new_type)
		*new_type = actual_type;

	int is_range_ram = pat_pagerange_is_ram(start, end);
	if (is_range_ram == 1)
		return reserve_ram_pages_type(start, end, req_type, new_type);
	if (is_range_ram < 0)
		return -EINVAL;

	memtype *entry_new = (memtype *)kzalloc(sizeof(*entry_new), GFP_KERNEL);
	if (!entry_new)
		return -ENOMEM;
	entry_new->start = start;
	entry_new->end = end;
	entry_new->type = actual_type;

	int err;
	{
		spin_lock_guard g(&memtype_lock);
		err = memtype_check_insert(entry_new, new_type);
	}
	if (err) {
		pr_info("x86/PAT: memtype_reserve failed [mem %#010llx-%#010llx], track %s, req %s\n", start, end - 1,
			cattr_name(entry_new->type), cattr_name(req_type));
		kfree(entry_new);
		return err;
	}
	dprintk("x86/PAT: memtype_reserve added [mem %#010llx-%#010llx], track %s, req %s, ret %s\n", start,
		end - 1, cattr_name(entry_new->type), cattr_name(req_type), new_type ? cattr_name(*new_type) : "-");
	return 0;
}

int memtype_free(u64 start, u64 end)
{
	if (!pat_enabled())
		return 0;
	if (x86_platform.is_untracked_pat_range(start, end))
		return 0;

	int is_range_ram = pat_pagerange_is_ram(start, end);
	if (is_range_ram == 1) {
		free_ram_pages_type(start, end);
		return 0;
	}
	if (is_range_ram < 0)
		return -EINVAL;

	memtype *entry_old;
	{
		spin_lock_guard g(&memtype_lock);
		entry_old = memtype_erase(start, end);
	}
	if (IS_ERR(entry_old)) {
		pr_info("x86/PAT: %s:%d freeing invalid memtype [mem %#010llx-%#010llx]\n", current_comm(),
			current_pid(), start, end - 1);
		return -EINVAL;
	}
	// A shrunk record stays in the tree.
	if (entry_old->start == start && entry_old->end == end)
		kfree(entry_old);
	dprintk("x86/PAT: memtype_free request [mem %#010llx-%#010llx]\n", start, end - 1);
	return 0;
}

page_cache_mode lookup_memtype(u64 paddr)
{
	if (x86_platform.is_untracked_pat_range(paddr, paddr + PAGE_SIZE))
		return _PAGE_CACHE_MODE_WB;
	if (pat_pagerange_is_ram(paddr, paddr + PAGE_SIZE))
		return get_page_memtype(pfn_to_page((unsigned long)(paddr >> PAGE_SHIFT)));

	spin_lock_guard g(&memtype_lock);
	memtype *entry = memtype_lookup(paddr);
	return entry ? entry->type : _PAGE_CACHE_MODE_UC_MINUS;
}

bool pat_pfn_immune_to_uc_mtrr(unsigned long pfn)
{
	page_cache_mode cm = lookup_memtype(PFN_PHYS(pfn));
	return cm == _PAGE_CACHE_MODE_UC || cm == _PAGE_CACHE_MODE_UC_MINUS || cm == _PAGE_CACHE_MODE_WC;
}

bool is_new_memtype_allowed(u64 paddr, unsigned long size, page_cache_mode pcm, page_cache_mode pcm_new)
{
	// Memory-type tracking ignores these ranges: anything goes.
	if (x86_platform.is_untracked_pat_range(paddr, paddr + size))
		return true;
	// Asking for an uncached kind and getting write-back would let the
	// caches hold device memory; write-through is no write-combining.
	if ((pcm == _PAGE_CACHE_MODE_UC_MINUS && pcm_new == _PAGE_CACHE_MODE_WB) ||
	    (pcm == _PAGE_CACHE_MODE_WC && pcm_new == _PAGE_CACHE_MODE_WB) ||
	    (pcm == _PAGE_CACHE_MODE_WT && pcm_new == _PAGE_CACHE_MODE_WB) ||
	    (pcm == _PAGE_CACHE_MODE_WT && pcm_new == _PAGE_CACHE_MODE_WC))
		return false;
	return true;
}

// The direct map's alias of a RAM range changes its type with the range.
static int ioremap_change_attr(unsigned long vaddr, unsigned long size, page_cache_mode pcm)
{
	int numpages = (int)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	switch (pcm) {
	case _PAGE_CACHE_MODE_WB:
		return _set_memory_wb(vaddr, numpages);
	case _PAGE_CACHE_MODE_WC:
		return _set_memory_wc(vaddr, numpages);
	case _PAGE_CACHE_MODE_WT:
		return _set_memory_wt(vaddr, numpages);
	default:
		return _set_memory_uc(vaddr, numpages);
	}
}

int memtype_kernel_map_sync(u64 base, unsigned long size, page_cache_mode pcm)
{
	u64 direct_end = __pa(high_memory);
	if (base >= direct_end)
		return 0;
	if (!pfn_is_ram((unsigned long)(base >> PAGE_SHIFT)))
		return 0;
	unsigned long id_sz = (unsigned long)min((u64)size, direct_end - base);
	if (ioremap_change_attr((unsigned long)__va((unsigned long)base), id_sz, pcm) < 0) {
		pr_info("x86/PAT: %s:%d ioremap_change_attr failed %s for [mem %#010llx-%#010llx]\n", current_comm(),
			current_pid(), cattr_name(pcm), base, base + size - 1);
		return -EINVAL;
	}
	return 0;
}

int memtype_reserve_io(u64 start, u64 end, page_cache_mode *type)
{
	// stand-in(kernel): the warning for a range spanning several
	// resources needs the resource tree.
	page_cache_mode req_type = *type, new_type;
	int ret = memtype_reserve(start, end, req_type, &new_type);
	if (ret)
		return ret;
	if (!is_new_memtype_allowed(start, (unsigned long)(end - start), req_type, new_type)) {
		memtype_free(start, end);
		return -EBUSY;
	}
	if (memtype_kernel_map_sync(start, (unsigned long)(end - start), new_type) < 0) {
		memtype_free(start, end);
		return -EBUSY;
	}
	*type = new_type;
	return 0;
}

void memtype_free_io(u64 start, u64 end)
{
	memtype_free(start, end);
}

int arch_io_reserve_memtype_wc(u64 start, u64 size)
{
	page_cache_mode type = _PAGE_CACHE_MODE_WC;
	return memtype_reserve_io(start, start + size, &type);
}

void arch_io_free_memtype_wc(u64 start, u64 size)
{
	memtype_free_io(start, start + size);
}

size_t memtype_list_format(char *buf, size_t size)
{
	size_t len = scnprintf(buf, size, "PAT memtype list:\n");
	memtype *copy = (memtype *)kmalloc(sizeof(*copy), GFP_KERNEL);
	if (!copy)
		return len;
	for (loff_t pos = 1;; pos++) {
		int done;
		{
			spin_lock_guard g(&memtype_lock);
			done = memtype_copy_nth_element(copy, pos);
		}
		if (done)
			break;
		// Printed without the lock held.
		len += scnprintf(buf + len, size - len, "PAT: [mem 0x%016llx-0x%016llx] %s\n", copy->start,
				 copy->end, cattr_name(copy->type));
	}
	kfree(copy);
	return len;
}

// ---- mappings of physical frames ----

static pteval_t with_cache_mode(pteval_t prot, page_cache_mode pcm)
{
	return (prot & ~(pteval_t)_PAGE_CACHE_MASK) | cachemode2protval(pcm);
}

// RAM keeps the type its pages have; other frames get a reservation of the
// type the protection asks for (strict: exactly that type).
static int reserve_pfn_range(u64 paddr, unsigned long size, pteval_t *prot, bool strict)
{
	page_cache_mode want_pcm = pgprot2cachemode(*prot), pcm;
	if (pat_pagerange_is_ram(paddr, paddr + size)) {
		if (!pat_enabled())
			return 0;
		pcm = lookup_memtype(paddr);
		if (want_pcm != pcm) {
			pr_warn("x86/PAT: %s:%d map pfn RAM range req %s for [mem %#010llx-%#010llx], got %s\n",
				current_comm(), current_pid(), cattr_name(want_pcm), paddr, paddr + size - 1,
				cattr_name(pcm));
			*prot = with_cache_mode(*prot, pcm);
		}
		return 0;
	}
	int ret = memtype_reserve(paddr, paddr + size, want_pcm, &pcm);
	if (ret)
		return ret;
	if (pcm != want_pcm) {
		if (strict || !is_new_memtype_allowed(paddr, size, want_pcm, pcm)) {
			memtype_free(paddr, paddr + size);
			pr_err("x86/PAT: %s:%d map pfn expected mapping type %s for [mem %#010llx-%#010llx], got %s\n",
			       current_comm(), current_pid(), cattr_name(want_pcm), paddr, paddr + size - 1,
			       cattr_name(pcm));
			return -EINVAL;
		}
		*prot = with_cache_mode(*prot, pcm);
	}
	if (memtype_kernel_map_sync(paddr, size, pcm) < 0) {
		memtype_free(paddr, paddr + size);
		return -EINVAL;
	}
	return 0;
}

static void free_pfn_range(u64 paddr, unsigned long size)
{
	if (pat_pagerange_is_ram(paddr, paddr + size) == 0)
		memtype_free(paddr, paddr + size);
}

// The frame and protection the region's page at addr is mapped with.
static bool follow_phys(vm_area_struct *vma, unsigned long addr, pteval_t *prot, u64 *phys)
{
	mm_struct *mm = vma->owner_mm;
	if (!mm || !mm->page_dir)
		return false;
	u64 top = READ_ONCE(mm->page_dir[addr >> 30]);
	if (!(top & _PAGE_PRESENT))
		return false;
	u64 pmd = READ_ONCE(((u64 *)__va((unsigned long)(top & PTE_PFN_MASK)))[(addr >> 21) & 511]);
	if (!(pmd & _PAGE_PRESENT) || (pmd & _PAGE_PSE))
		return false;
	u64 pte = READ_ONCE(((u64 *)__va((unsigned long)(pmd & PTE_PFN_MASK)))[(addr >> 12) & 511]);
	if (!(pte & _PAGE_PRESENT))
		return false;
	*prot = (pteval_t)(pte & ~PTE_PFN_MASK);
	*phys = pte & PTE_PFN_MASK;
	return true;
}

static bool is_cow_region(const vm_area_struct *vma)
{
	return (vma->region_flags & (REGION_SHARED | REGION_MAY_WRITE)) == REGION_MAY_WRITE;
}

int track_pfn_remap(vm_area_struct *vma, pteval_t *prot, unsigned long pfn, unsigned long addr,
		    unsigned long size)
{
	u64 paddr = (u64)pfn << PAGE_SHIFT;
	if (!vma || (addr == vma->region_start && size == vma->region_end - vma->region_start)) {
		int ret = reserve_pfn_range(paddr, size, prot, false);
		if (ret == 0 && vma)
			vma->region_flags |= REGION_PAT;
		return ret;
	}
	if (!pat_enabled())
		return 0;
	// Part of a region: every page must already have one type.
	page_cache_mode pcm = lookup_memtype(paddr);
	for (unsigned long off = PAGE_SIZE; off < size; off += PAGE_SIZE)
		if (lookup_memtype(paddr + off) != pcm)
			return -EINVAL;
	*prot = with_cache_mode(*prot, pcm);
	return 0;
}

void track_pfn_insert(vm_area_struct *vma, pteval_t *prot, unsigned long pfn)
{
	(void)vma;
	if (!pat_enabled())
		return;
	*prot = with_cache_mode(*prot, lookup_memtype((u64)pfn << PAGE_SHIFT));
}

int track_pfn_copy(vm_area_struct *dst, vm_area_struct *src, unsigned long *pfn)
{
	if (!(src->region_flags & REGION_PAT))
		return 0;
	unsigned long size = src->region_end - src->region_start;
	pteval_t prot;
	u64 paddr;
	if (!follow_phys(src, src->region_start, &prot, &paddr)) {
		if (!is_cow_region(src))
			WARN_ON_ONCE(1);
		return -EINVAL;
	}
	int ret = reserve_pfn_range(paddr, size, &prot, true);
	if (ret)
		return ret;
	dst->region_flags |= REGION_PAT;
	*pfn = (unsigned long)(paddr >> PAGE_SHIFT);
	return 0;
}

void untrack_pfn(vm_area_struct *vma, unsigned long pfn, unsigned long size, bool mm_wr_locked)
{
	(void)mm_wr_locked;
	if (vma && !(vma->region_flags & REGION_PAT))
		return;
	u64 paddr = (u64)pfn << PAGE_SHIFT;
	if (!paddr && !size) {
		pteval_t prot;
		if (!follow_phys(vma, vma->region_start, &prot, &paddr)) {
			if (!is_cow_region(vma)) {
				WARN_ON_ONCE(1);
				return;
			}
			paddr = (u64)vma->page_offset << PAGE_SHIFT;
		}
		size = vma->region_end - vma->region_start;
	}
	free_pfn_range(paddr, size);
	if (vma)
		vma->region_flags &= ~REGION_PAT;
}

void untrack_pfn_copy(vm_area_struct *dst, unsigned long pfn)
{
	untrack_pfn(dst, pfn, dst->region_end - dst->region_start, true);
}

void untrack_pfn_clear(vm_area_struct *vma)
{
	vma->region_flags &= ~REGION_PAT;
}
