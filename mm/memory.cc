// User page tables: resolving page faults (anonymous pages, the zero page,
// copy on write, pages from a region's fault slot), copying a region's
// entries at fork, zapping ranges and freeing page tables.
//
// Page tables may live in high memory: every access to a last-level table
// goes through a local mapping. Entries are 64-bit PAE entries; lockless
// reads use pte_read_lockless and stores of present entries write the high
// word first (set_pte_atomic_pae).
//
// stand-in(mm): split page-table locks; the address space's table_lock
// guards all of its last-level tables.
// Non-present entries are swap entries, migration entries or markers
// (omvek/swapops.h); they are copied at fork and removed by zaps by kind.
// stand-in(mm): swap areas, the swap cache and LRU lists; no page is ever
// swapped out, so a fault on a real swap entry is a bus error.
// stand-in(mm): page migration; a fault on a migration entry returns at
// once and is retried.
// stand-in(mm): dirty throttling of writers through shared file mappings
// comes with writeback.
// stand-in(kernel/sched): the per-task minor and major fault counts.
#include <omvek/kernel.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/mm.h>
#include <omvek/pagemap.h>
#include <omvek/mm_types.h>
#include <omvek/tlb_gather.h>
#include <omvek/pagewalk.h>
#include <omvek/rmap.h>
#include <omvek/swapops.h>
#include <omvek/mmu_notifier.h>
#include <omvek/printk.h>
#include <omvek/rcupdate.h>
#include <omvek/sched.h>
#include <omvek/string.h>
#include <omvek/uaccess.h>
#include <omvek/vmstat.h>
#include <omvek/extable.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <omvek/irqflags.h>
#include <asm/ptrace.h>

// Software bit 9: an entry without a page record behind it (the zero page).
static constexpr u64 _PAGE_SPECIAL = 0x200ull;

unsigned long zero_pfn;

static int __init init_zero_pfn(void)
{
	page *p = alloc_page(GFP_KERNEL | __GFP_ZERO);
	BUG_ON(!p);
	zero_pfn = page_to_pfn(p);
	return 0;
}
core_initcall(init_zero_pfn);

// ---------------------------------------------------------------------------
// Entries.

static inline bool pte_none(u64 v) { return !(v & ~(u64)(_PAGE_ACCESSED | _PAGE_DIRTY)); }
static inline bool pte_present(u64 v) { return v & (_PAGE_PRESENT | _PAGE_PROTNONE); }
static inline unsigned long pte_pfn(u64 v) { return (unsigned long)((v & PTE_PFN_MASK) >> PAGE_SHIFT); }
static inline u64 mk_pte(page *p, u64 prot) { return page_to_phys(p) | prot; }
static inline void set_pte(u64 *ptep, u64 v) { set_pte_atomic_pae(ptep, v); }
static inline u64 ptep_get_and_clear(u64 *ptep) { return __atomic_exchange_n(ptep, 0ull, __ATOMIC_SEQ_CST); }

static inline bool pmd_bad(u64 v)
{
	return (v & (_PAGE_PRESENT | _PAGE_USER | _PAGE_PSE)) != (_PAGE_PRESENT | _PAGE_USER);
}

// The middle entry for addr; the top level of a user directory is always
// filled (its three middle directories come with it).
static u64 *pmd_entry(mm_struct *mm, unsigned long addr)
{
	u64 top = mm->page_dir[pgd_index(addr)];
	if (!(top & _PAGE_PRESENT))
		return nullptr;
	return (u64 *)__va((unsigned long)(top & PTE_PFN_MASK)) + pmd_index(addr);
}

static page *pmd_table(u64 pmdval) { return pfn_to_page(pte_pfn(pmdval)); }

static u64 *pte_map(u64 pmdval, unsigned long addr)
{
	return (u64 *)kmap_local_page(pmd_table(pmdval)) + pte_index(addr);
}

page *vm_normal_page(vm_area_struct *vma, unsigned long addr, u64 pte)
{
	(void)addr;
	if (pte & _PAGE_SPECIAL)
		return nullptr;
	unsigned long pfn = pte_pfn(pte);
	if (pfn == zero_pfn || (vma->region_flags & REGION_PFN_MAP) || !pfn_valid(pfn))
		return nullptr;
	return pfn_to_page(pfn);
}

long mm_counter_read(mm_struct *mm, int member)
{
	return atomic_long_read(&mm->rss_counters[member]);
}

void lru_add_drain_local(void)
{
	lru_add_drain();
}

static void copy_highpage(page *to, page *from)
{
	void *src = kmap_local_page(from);
	void *dst = kmap_local_page(to);
	memcpy(dst, src, PAGE_SIZE);
	kunmap_local(dst);
	kunmap_local(src);
}

// ---------------------------------------------------------------------------
// Table allocation.

// Installs *table in the empty middle entry; leaves it to the caller when
// someone else was first.
static void pmd_install(mm_struct *mm, u64 *pmd, page **table)
{
	spin_lock_guard g(&mm->table_lock);
	if (!READ_ONCE(*pmd)) {
		atomic_long_add_return(PAGE_SIZE, &mm->page_table_bytes);
		smp_wmb();
		pmd_populate(mm, pmd, *table);
		*table = nullptr;
	}
}

static void pte_free_unused(page *table)
{
	pte_free(nullptr, table);
}

int __pte_alloc(mm_struct *mm, u64 *pmd)
{
	page *table = pte_alloc_one(mm);
	if (!table)
		return -ENOMEM;
	pmd_install(mm, pmd, &table);
	if (table)
		pte_free_unused(table);
	return 0;
}

// ---------------------------------------------------------------------------
// Faults.

static bool vmf_pte_changed(fault_context *ctx)
{
	u64 now = READ_ONCE(*ctx->pte_ptr);
	if (ctx->flags & FLT_ORIG_VALID)
		return now != ctx->seen_pte;
	return !pte_none(now);
}

// Maps and locks the entry of the fault; false when the table is gone.
static bool map_and_lock(fault_context *ctx)
{
	u64 pmdval = pte_read_lockless(ctx->pmd_ptr);
	if (!pmdval || pmd_bad(pmdval))
		return false;
	ctx->pte_ptr = pte_map(pmdval, ctx->addr);
	ctx->pte_lock = &ctx->area->owner_mm->table_lock;
	spin_lock(ctx->pte_lock);
	return true;
}

static void unlock_and_unmap(fault_context *ctx)
{
	spin_unlock(ctx->pte_lock);
	pte_unmap(ctx->pte_ptr);
	ctx->pte_ptr = nullptr;
}

static vm_fault_t do_anonymous_page(fault_context *ctx)
{
	vm_area_struct *vma = ctx->area;
	mm_struct *mm = vma->owner_mm;
	// Shared anonymous regions are backed by shmem files (their faults
	// go through shmem); a shared region without a mapper is a bug.
	if (WARN_ON_ONCE(vma->region_flags & REGION_SHARED))
		return VM_FAULT_BUS;
	if (!READ_ONCE(*ctx->pmd_ptr) && __pte_alloc(mm, ctx->pmd_ptr))
		return VM_FAULT_OOM;

	if (!(ctx->flags & FLT_WRITE)) {
		u64 entry = ((u64)zero_pfn << PAGE_SHIFT) | (vma->page_prot & ~_PAGE_RW) | _PAGE_SPECIAL;
		if (!map_and_lock(ctx))
			return 0;
		if (!vmf_pte_changed(ctx))
			set_pte(ctx->pte_ptr, entry);
		unlock_and_unmap(ctx);
		return 0;
	}

	if (anon_vma_prepare(vma))
		return VM_FAULT_OOM;
	page *p = alloc_page(GFP_HIGHUSER_MOVABLE | __GFP_ZERO);
	if (!p)
		return VM_FAULT_OOM;
	u64 entry = mk_pte(p, vma->page_prot);
	if (vma->region_flags & REGION_WRITE)
		entry |= _PAGE_DIRTY | _PAGE_RW;
	if (!map_and_lock(ctx)) {
		__free_page(p);
		return 0;
	}
	if (vmf_pte_changed(ctx)) {
		unlock_and_unmap(ctx);
		__free_page(p);
		return 0;
	}
	add_mm_counter(mm, MM_ANONPAGES, 1);
	page_add_new_anon_rmap(p, vma, ctx->addr);
	set_pte(ctx->pte_ptr, entry);
	unlock_and_unmap(ctx);
	return 0;
}

unsigned long fault_around_pages = 16;

bool fault_pte_map_lock(fault_context *ctx, unsigned long addr, bool install)
{
	if (install && ctx->spare_table && !READ_ONCE(*ctx->pmd_ptr))
		pmd_install(ctx->area->owner_mm, ctx->pmd_ptr, &ctx->spare_table);
	u64 pmdval = pte_read_lockless(ctx->pmd_ptr);
	if (!pmdval || pmd_bad(pmdval))
		return false;
	ctx->pte_ptr = pte_map(pmdval, addr);
	ctx->pte_lock = &ctx->area->owner_mm->table_lock;
	spin_lock(ctx->pte_lock);
	return true;
}

void fault_pte_unmap_unlock(fault_context *ctx)
{
	unlock_and_unmap(ctx);
}

// Installs the page of a file fault (or its private copy).
void set_pte_range(fault_context *ctx, page *p, unsigned long addr)
{
	vm_area_struct *vma = ctx->area;
	u64 entry = mk_pte(p, vma->page_prot);
	if (ctx->flags & FLT_WRITE) {
		entry |= _PAGE_DIRTY;
		if (vma->region_flags & REGION_WRITE)
			entry |= _PAGE_RW;
	}
	if ((ctx->flags & FLT_WRITE) && !(vma->region_flags & REGION_SHARED)) {
		add_mm_counter(vma->owner_mm, MM_ANONPAGES, 1);
		page_add_new_anon_rmap(p, vma, addr);
	} else {
		add_mm_counter(vma->owner_mm, PageFlag(p, PG_swapbacked) ? MM_SHMEMPAGES : MM_FILEPAGES, 1);
		page_add_file_rmap(p, vma);
	}
	set_pte(ctx->pte_ptr, entry);
}

static vm_fault_t finish_fault(fault_context *ctx)
{
	vm_area_struct *vma = ctx->area;
	page *p = (ctx->flags & FLT_WRITE) && !(vma->region_flags & REGION_SHARED) ? ctx->copy_page
										   : ctx->page;
	if (!READ_ONCE(*ctx->pmd_ptr)) {
		if (ctx->spare_table)
			pmd_install(vma->owner_mm, ctx->pmd_ptr, &ctx->spare_table);
		else if (__pte_alloc(vma->owner_mm, ctx->pmd_ptr))
			return VM_FAULT_OOM;
	}
	if (!map_and_lock(ctx))
		return VM_FAULT_NO_PAGE;
	if (vmf_pte_changed(ctx)) {
		unlock_and_unmap(ctx);
		return VM_FAULT_NO_PAGE;
	}
	set_pte_range(ctx, p, ctx->addr);
	unlock_and_unmap(ctx);
	return 0;
}

static vm_fault_t __do_fault(fault_context *ctx)
{
	vm_area_struct *vma = ctx->area;
	if (!READ_ONCE(*ctx->pmd_ptr) && !ctx->spare_table) {
		ctx->spare_table = pte_alloc_one(vma->owner_mm);
		if (!ctx->spare_table)
			return VM_FAULT_OOM;
	}
	vm_fault_t ret = vma->ops->fault(ctx);
	if (ret & (VM_FAULT_ANY_ERROR | VM_FAULT_NO_PAGE | VM_FAULT_AGAIN | VM_FAULT_COW_DONE))
		return ret;
	if (ret & VM_FAULT_PAGE_LOCKED) {
		folio_unlock(page_folio(ctx->page));
		ret &= ~VM_FAULT_PAGE_LOCKED;
	}
	return ret;
}

static constexpr vm_fault_t fault_stop_mask = VM_FAULT_ANY_ERROR | VM_FAULT_NO_PAGE | VM_FAULT_AGAIN;

// Maps the already cached neighbours of a read fault, within the region and
// the last-level table; non-zero when the faulting page itself got mapped.
static vm_fault_t do_fault_around(fault_context *ctx)
{
	vm_area_struct *vma = ctx->area;
	unsigned long n = READ_ONCE(fault_around_pages);
	unsigned long p = pte_index(ctx->addr);
	unsigned long o = ctx->index - vma->page_offset;
	unsigned long first = max(p & ~(n - 1), p - min(p, o));
	unsigned long last = min(min(first + n, (unsigned long)PTRS_PER_PTE), p + vma_pages(vma) - o) - 1;
	if (!READ_ONCE(*ctx->pmd_ptr) && !ctx->spare_table) {
		ctx->spare_table = pte_alloc_one(vma->owner_mm);
		if (!ctx->spare_table)
			return VM_FAULT_OOM;
	}
	rcu_read_lock();
	vm_fault_t ret = vma->ops->map_pages(ctx, ctx->index + first - p, ctx->index + last - p);
	rcu_read_unlock();
	ctx->pte_ptr = nullptr;
	return ret;
}

static vm_fault_t do_read_fault(fault_context *ctx)
{
	if (ctx->area->ops->map_pages && READ_ONCE(fault_around_pages) > 1) {
		vm_fault_t around = do_fault_around(ctx);
		if (around)
			return around;
	}
	vm_fault_t ret = __do_fault(ctx);
	if (ret & (fault_stop_mask | VM_FAULT_COW_DONE))
		return ret;
	ret |= finish_fault(ctx);
	if (ret & fault_stop_mask)
		__free_page(ctx->page);
	return ret;
}

static vm_fault_t do_cow_fault(fault_context *ctx)
{
	vm_area_struct *vma = ctx->area;
	if (anon_vma_prepare(vma))
		return VM_FAULT_OOM;
	ctx->copy_page = alloc_page(GFP_HIGHUSER_MOVABLE);
	if (!ctx->copy_page)
		return VM_FAULT_OOM;
	vm_fault_t ret = __do_fault(ctx);
	if (ret & fault_stop_mask) {
		__free_page(ctx->copy_page);
		return ret;
	}
	if (ret & VM_FAULT_COW_DONE)
		return ret;
	copy_highpage(ctx->copy_page, ctx->page);
	ret |= finish_fault(ctx);
	__free_page(ctx->page);
	if (ret & fault_stop_mask)
		__free_page(ctx->copy_page);
	return ret;
}

// Tells the region's mapper that a clean shared page is about to become
// writable; returns with the folio locked (VM_FAULT_PAGE_LOCKED), or 0 when
// it was truncated meanwhile.
static vm_fault_t do_page_mkwrite(fault_context *ctx, folio *f)
{
	unsigned int saved = ctx->flags;
	ctx->flags = FLT_WRITE | FLT_MKWRITE;
	vm_fault_t ret = ctx->area->ops->page_mkwrite(ctx);
	ctx->flags = saved;
	if (ret & (VM_FAULT_ANY_ERROR | VM_FAULT_NO_PAGE | VM_FAULT_PAGE_LOCKED))
		return ret;
	folio_lock(f);
	if (!f->mapping) {
		folio_unlock(f);
		return 0;
	}
	return ret | VM_FAULT_PAGE_LOCKED;
}

// The page under a shared writable entry is dirty now; entered with its
// folio locked.
static void fault_dirty_shared_page(fault_context *ctx, folio *f)
{
	(void)ctx;
	folio_mark_dirty(f);
	folio_unlock(f);
}

static vm_fault_t do_shared_fault(fault_context *ctx)
{
	vm_fault_t ret = __do_fault(ctx);
	if (ret & fault_stop_mask)
		return ret;
	folio *f = page_folio(ctx->page);
	if (ctx->area->ops->page_mkwrite) {
		vm_fault_t tmp = do_page_mkwrite(ctx, f);
		if (!tmp || (tmp & (VM_FAULT_ANY_ERROR | VM_FAULT_NO_PAGE))) {
			__free_page(ctx->page);
			return tmp;
		}
	} else {
		folio_lock(f);
	}
	ret |= finish_fault(ctx);
	if (ret & fault_stop_mask) {
		folio_unlock(f);
		__free_page(ctx->page);
		return ret;
	}
	fault_dirty_shared_page(ctx, f);
	return ret;
}

static vm_fault_t do_fault(fault_context *ctx)
{
	vm_area_struct *vma = ctx->area;
	vm_fault_t ret;
	if (!vma->ops->fault) {
		if (!map_and_lock(ctx))
			return VM_FAULT_BUS;
		ret = pte_none(*ctx->pte_ptr) ? VM_FAULT_BUS : VM_FAULT_NO_PAGE;
		unlock_and_unmap(ctx);
		return ret;
	}
	if (!(ctx->flags & FLT_WRITE))
		ret = do_read_fault(ctx);
	else if (!(vma->region_flags & REGION_SHARED))
		ret = do_cow_fault(ctx);
	else
		ret = do_shared_fault(ctx);
	if (ctx->spare_table) {
		pte_free_unused(ctx->spare_table);
		ctx->spare_table = nullptr;
	}
	return ret;
}

static vm_fault_t do_pte_missing(fault_context *ctx)
{
	if (vma_is_anonymous(ctx->area))
		return do_anonymous_page(ctx);
	return do_fault(ctx);
}

// Called with the entry mapped and locked; makes it writable in place.
static void wp_page_reuse(fault_context *ctx)
{
	vm_area_struct *vma = ctx->area;
	u64 entry = ctx->seen_pte | _PAGE_ACCESSED | _PAGE_DIRTY;
	if (vma->region_flags & REGION_WRITE)
		entry |= _PAGE_RW;
	ptep_set_access_flags(vma, ctx->addr, ctx->pte_ptr, entry, 1);
	unlock_and_unmap(ctx);
	count_vm_event(PGREUSE);
}

// Replaces the entry by a private copy of old (null: the zero page or a raw
// frame). Entered without the table lock, holding a reference on old.
static vm_fault_t wp_page_copy(fault_context *ctx, page *old)
{
	vm_area_struct *vma = ctx->area;
	mm_struct *mm = vma->owner_mm;
	if (anon_vma_prepare(vma)) {
		if (old)
			__free_page(old);
		return VM_FAULT_OOM;
	}
	page *fresh;
	if (pte_pfn(ctx->seen_pte) == zero_pfn || !old) {
		// stand-in(mm): copying from a raw frame through the user
		// address; such regions are not mapped yet.
		fresh = alloc_page(GFP_HIGHUSER_MOVABLE | __GFP_ZERO);
	} else {
		fresh = alloc_page(GFP_HIGHUSER_MOVABLE);
		if (fresh)
			copy_highpage(fresh, old);
	}
	if (!fresh) {
		if (old)
			__free_page(old);
		return VM_FAULT_OOM;
	}
	page *drop = fresh;
	mmu_notifier_range range = {mm, ctx->addr, ctx->addr + PAGE_SIZE, MMU_NOTIFIER_RANGE_BLOCKABLE, MN_CLEAR,
				    nullptr};
	(void)mmu_notifier_invalidate_range_start(&range);
	if (map_and_lock(ctx)) {
		if (READ_ONCE(*ctx->pte_ptr) == ctx->seen_pte) {
			if (old && !PageAnon(old)) {
				add_mm_counter(mm, PageFlag(old, PG_swapbacked) ? MM_SHMEMPAGES : MM_FILEPAGES, -1);
				add_mm_counter(mm, MM_ANONPAGES, 1);
			} else if (!old) {
				add_mm_counter(mm, MM_ANONPAGES, 1);
			}
			u64 entry = mk_pte(fresh, vma->page_prot);
			if (!(ctx->flags & FLT_UNSHARE)) {
				entry |= _PAGE_DIRTY;
				if (vma->region_flags & REGION_WRITE)
					entry |= _PAGE_RW;
			}
			// Clear and flush first: no processor may keep
			// writing the old page once the new one is visible.
			ptep_clear_flush(vma, ctx->addr, ctx->pte_ptr);
			page_add_new_anon_rmap(fresh, vma, ctx->addr);
			set_pte(ctx->pte_ptr, entry);
			mmu_notifier_change_pte(mm, ctx->addr, entry);
			if (old)
				page_remove_rmap(old, vma);
			drop = old;
		}
		unlock_and_unmap(ctx);
	}
	mmu_notifier_invalidate_range_end(&range);
	if (drop)
		__free_page(drop);
	if (old)
		__free_page(old);
	return 0;
}

// First write through a shared mapping of a page whose mapper wants to
// know; entered with the entry mapped and locked.
static vm_fault_t wp_page_shared(fault_context *ctx, page *p)
{
	folio *f = page_folio(p);
	folio_get(f);
	ctx->page = p;
	unlock_and_unmap(ctx);
	vm_fault_t ret = do_page_mkwrite(ctx, f);
	if (!ret || (ret & (VM_FAULT_ANY_ERROR | VM_FAULT_NO_PAGE))) {
		folio_put(f);
		return ret;
	}
	if (!map_and_lock(ctx)) {
		folio_unlock(f);
		folio_put(f);
		return VM_FAULT_NO_PAGE;
	}
	if (READ_ONCE(*ctx->pte_ptr) != ctx->seen_pte) {
		unlock_and_unmap(ctx);
		folio_unlock(f);
		folio_put(f);
		return VM_FAULT_NO_PAGE;
	}
	wp_page_reuse(ctx);
	fault_dirty_shared_page(ctx, f);
	folio_put(f);
	return 0;
}

// Write (or unshare) fault on a present entry that is not writable;
// entered with the entry mapped and locked.
static vm_fault_t do_wp_page(fault_context *ctx)
{
	vm_area_struct *vma = ctx->area;
	page *p = vm_normal_page(vma, ctx->addr, ctx->seen_pte);
	if (vma->region_flags & (REGION_SHARED | REGION_MAY_SHARE)) {
		if (p && vma->ops && vma->ops->page_mkwrite)
			return wp_page_shared(ctx, p);
		wp_page_reuse(ctx);
		return 0;
	}
	if (p && PageAnon(p)) {
		bool reuse = PageFlag(p, PG_mappedtodisk);
		if (!reuse && page_ref_count(p) == 1) {
			// The last user of a page inherited across fork takes
			// it into its own anon_vma.
			page_move_anon_rmap(p, vma);
			reuse = true;
		}
		if (reuse) {
			if (ctx->flags & FLT_UNSHARE) {
				unlock_and_unmap(ctx);
				return 0;
			}
			wp_page_reuse(ctx);
			return 0;
		}
	}
	if (p)
		get_page(p);
	unlock_and_unmap(ctx);
	return wp_page_copy(ctx, p);
}

// A fault on a non-present entry that is not empty; entered without the
// table lock.
static vm_fault_t do_swap_page(fault_context *ctx)
{
	if (!map_and_lock(ctx))
		return 0;
	bool same = READ_ONCE(*ctx->pte_ptr) == ctx->seen_pte;
	unlock_and_unmap(ctx);
	if (!same)
		return 0;
	swap_entry e = pte_to_swp_entry(ctx->seen_pte);
	if (is_migration_entry(e)) {
		cond_resched();
		return 0;
	}
	if (is_pte_marker_entry(e)) {
		unsigned long marker = pte_marker_get(e);
		if (WARN_ON_ONCE(!marker))
			return VM_FAULT_BUS;
		if (marker & PTE_MARKER_POISONED)
			return VM_FAULT_POISON;
		return VM_FAULT_BUS;
	}
	if (non_swap_entry(e)) {
		WARN_ONCE(1, "non-present entry %016llx at %lx\n", ctx->seen_pte, ctx->addr);
		return VM_FAULT_BUS;
	}
	// No swap area exists to read the page back from.
	return VM_FAULT_BUS;
}

static vm_fault_t __handle_mm_fault(fault_context *ctx)
{
	mm_struct *mm = ctx->area->owner_mm;
	ctx->pmd_ptr = pmd_entry(mm, ctx->addr);
	if (!ctx->pmd_ptr)
		return VM_FAULT_OOM;
	u64 pmdval = pte_read_lockless(ctx->pmd_ptr);
	if (!pmdval) {
		ctx->flags &= ~FLT_ORIG_VALID;
		ctx->pte_ptr = nullptr;
		return do_pte_missing(ctx);
	}
	if (pmd_bad(pmdval)) {
		spin_lock_guard g(&mm->table_lock);
		if (READ_ONCE(*ctx->pmd_ptr) == pmdval)
			pmd_clear_bad(ctx->pmd_ptr);
		return 0;
	}
	u64 *ptep = pte_map(pmdval, ctx->addr);
	u64 entry = pte_read_lockless(ptep);
	ctx->seen_pte = entry;
	ctx->flags |= FLT_ORIG_VALID;
	if (pte_none(entry)) {
		pte_unmap(ptep);
		ctx->pte_ptr = nullptr;
		return do_pte_missing(ctx);
	}
	if (!pte_present(entry)) {
		pte_unmap(ptep);
		return do_swap_page(ctx);
	}
	ctx->pte_ptr = ptep;
	ctx->pte_lock = &mm->table_lock;
	spin_lock(ctx->pte_lock);
	if (READ_ONCE(*ptep) != entry) {
		unlock_and_unmap(ctx);
		return 0;
	}
	if (ctx->flags & (FLT_WRITE | FLT_UNSHARE)) {
		if (!(entry & _PAGE_RW))
			return do_wp_page(ctx);
		if (ctx->flags & FLT_WRITE)
			entry |= _PAGE_DIRTY;
	}
	entry |= _PAGE_ACCESSED;
	ptep_set_access_flags(ctx->area, ctx->addr, ptep, entry, ctx->flags & FLT_WRITE);
	unlock_and_unmap(ctx);
	return 0;
}

vm_fault_t handle_mm_fault(vm_area_struct *vma, unsigned long address, unsigned int flags,
			   entry_register_frame *regs)
{
	(void)regs;
	__set_current_state(TASK_RUNNING);
	vm_fault_t ret;
	unsigned long vflags = vma->region_flags;
	bool cow = is_cow_mapping(vflags);
	if ((flags & FLT_UNSHARE) && (flags & FLT_WRITE)) {
		WARN_ON_ONCE(1);
		ret = VM_FAULT_SEGV;
		goto account;
	}
	if ((flags & FLT_UNSHARE) && !cow)
		flags &= ~FLT_UNSHARE;
	if ((flags & FLT_WRITE) &&
	    (!(vflags & REGION_MAY_WRITE) || (!(vflags & REGION_WRITE) && !cow))) {
		WARN_ON_ONCE(1);
		ret = VM_FAULT_SEGV;
		goto account;
	}
	{
		fault_context ctx = {};
		ctx.area = vma;
		ctx.alloc_gfp = vma->file ? mapping_gfp_mask(vma->file->mapping) | __GFP_IO | __GFP_FS : GFP_KERNEL;
		ctx.addr = address & PAGE_MASK;
		ctx.exact_addr = address;
		ctx.index = ((address - vma->region_start) >> PAGE_SHIFT) + vma->page_offset;
		ctx.flags = flags;
		ret = __handle_mm_fault(&ctx);
	}
account:
	if (ret & VM_FAULT_AGAIN)
		return ret;
	count_vm_event(PGFAULT);
	if (ret & VM_FAULT_ANY_ERROR)
		return ret;
	if ((ret & VM_FAULT_MAJ) || (flags & FLT_TRIED))
		count_vm_event(PGMAJFAULT);
	return ret;
}

// Whether a kernel-mode fault at the frame's ip may sleep for the lock: only
// when the instruction has a fix-up (a user access).
static bool may_wait_for_lock(entry_register_frame *regs)
{
	if (!regs || user_mode(regs))
		return true;
	return search_exception_tables(regs->ip) != nullptr;
}

vm_area_struct *lock_mm_and_find_vma(mm_struct *mm, unsigned long address,
				     entry_register_frame *regs)
{
	if (!down_read_trylock(&mm->mmap_lock)) {
		if (!may_wait_for_lock(regs))
			return nullptr;
		if (down_read_killable(&mm->mmap_lock))
			return nullptr;
	}
	vm_area_struct *vma = find_vma(mm, address);
	if (vma && vma->region_start <= address)
		return vma;
	if (!vma || !(vma->region_flags & REGION_GROWS_DOWN)) {
		up_read(&mm->mmap_lock);
		return nullptr;
	}
	up_read(&mm->mmap_lock);
	if (!may_wait_for_lock(regs))
		return nullptr;
	if (down_write_killable(&mm->mmap_lock))
		return nullptr;
	vma = find_vma(mm, address);
	if (!vma)
		goto fail;
	if (vma->region_start <= address)
		goto success;
	if (!(vma->region_flags & REGION_GROWS_DOWN))
		goto fail;
	if (expand_stack_locked(vma, address))
		goto fail;
success:
	downgrade_write(&mm->mmap_lock);
	return vma;
fail:
	up_write(&mm->mmap_lock);
	return nullptr;
}

// ---------------------------------------------------------------------------
// Copy at fork.

static int copy_pte_range(vm_area_struct *dst_vma, vm_area_struct *src_vma, u64 *dst_pmd,
			  u64 *src_pmd, unsigned long addr, unsigned long end)
{
	mm_struct *dst_mm = dst_vma->owner_mm, *src_mm = src_vma->owner_mm;
	bool cow = is_cow_mapping(src_vma->region_flags);
	long rss[NR_MM_COUNTERS] = {};
	u64 *dst = pte_map(READ_ONCE(*dst_pmd), addr);
	u64 *src = pte_map(READ_ONCE(*src_pmd), addr);
	spin_lock(&dst_mm->table_lock);
	spin_lock(&src_mm->table_lock);
	for (unsigned int i = 0; addr < end; addr += PAGE_SIZE, i++) {
		u64 pte = READ_ONCE(src[i]);
		if (pte_none(pte))
			continue;
		if (!pte_present(pte)) {
			swap_entry e = pte_to_swp_entry(pte);
			if (is_migration_entry(e)) {
				page *mp = pfn_to_page(swp_offset_pfn(e));
				rss[PageAnon(mp) ? MM_ANONPAGES
						 : PageFlag(mp, PG_swapbacked) ? MM_SHMEMPAGES : MM_FILEPAGES]++;
				if (!(swp_type(e) == SWP_MIGRATION_READ) && cow) {
					pte = swp_entry_to_pte(make_readable_migration_entry(swp_offset_pfn(e)));
					set_pte(&src[i], pte);
				}
				set_pte(&dst[i], pte);
			} else if (is_pte_marker_entry(e)) {
				if (pte_marker_get(e) & PTE_MARKER_POISONED)
					set_pte(&dst[i], make_pte_marker(PTE_MARKER_POISONED));
			} else {
				// stand-in(mm): swap_duplicate; no swap area
				// hands out entries yet.
				if (pte_swp_exclusive(pte)) {
					pte = pte_swp_clear_exclusive(pte);
					set_pte(&src[i], pte);
				}
				rss[MM_SWAPENTS]++;
				set_pte(&dst[i], pte);
			}
			continue;
		}
		page *p = vm_normal_page(src_vma, addr, pte);
		if (p) {
			get_page(p);
			if (PageAnon(p)) {
				// stand-in(mm): a pinned exclusive page is
				// shared like any other until pinning exists.
				ClearPageFlag(p, PG_mappedtodisk);
				page_dup_anon_rmap(p);
				rss[MM_ANONPAGES]++;
			} else {
				page_add_file_rmap(p, src_vma);
				rss[PageFlag(p, PG_swapbacked) ? MM_SHMEMPAGES : MM_FILEPAGES]++;
			}
		}
		if (cow && (pte & _PAGE_RW)) {
			// Bit 1 lies in the low word: one locked operation
			// keeps a concurrent accessed or dirty update.
			__atomic_fetch_and((u32 *)&src[i], ~(u32)_PAGE_RW, __ATOMIC_SEQ_CST);
			pte &= ~_PAGE_RW;
		}
		if (src_vma->region_flags & REGION_SHARED)
			pte &= ~_PAGE_DIRTY;
		pte &= ~_PAGE_ACCESSED;
		set_pte(&dst[i], pte);
	}
	spin_unlock(&src_mm->table_lock);
	spin_unlock(&dst_mm->table_lock);
	pte_unmap(src);
	pte_unmap(dst);
	for (int m = 0; m < NR_MM_COUNTERS; m++)
		if (rss[m])
			add_mm_counter(dst_mm, m, rss[m]);
	return 0;
}

int copy_page_range(vm_area_struct *dst_vma, vm_area_struct *src_vma)
{
	if (!(src_vma->region_flags & (REGION_PFN_MAP | REGION_MIXED_MAP)) && !src_vma->anon)
		return 0;
	mm_struct *src_mm = src_vma->owner_mm, *dst_mm = dst_vma->owner_mm;
	bool cow = is_cow_mapping(src_vma->region_flags);
	mmu_notifier_range range = {src_mm, src_vma->region_start, src_vma->region_end,
				    MMU_NOTIFIER_RANGE_BLOCKABLE, MN_PROTECT_REGION, nullptr};
	if (cow) {
		(void)mmu_notifier_invalidate_range_start(&range);
		WRITE_ONCE(src_mm->wp_seq, src_mm->wp_seq + 1);
	}
	int ret = 0;
	unsigned long addr = src_vma->region_start, end = src_vma->region_end;
	while (addr < end) {
		unsigned long next = (addr + PMD_SIZE) & PMD_MASK;
		if (!next || next > end)
			next = end;
		u64 *src_pmd = pmd_entry(src_mm, addr);
		u64 *dst_pmd = pmd_entry(dst_mm, addr);
		if (!src_pmd || !dst_pmd) {
			addr = next;
			continue;
		}
		u64 v = READ_ONCE(*src_pmd);
		if (!v) {
			addr = next;
			continue;
		}
		if (pmd_bad(v)) {
			spin_lock_guard g(&src_mm->table_lock);
			pmd_clear_bad(src_pmd);
			addr = next;
			continue;
		}
		if (!READ_ONCE(*dst_pmd) && __pte_alloc(dst_mm, dst_pmd)) {
			ret = -ENOMEM;
			break;
		}
		ret = copy_pte_range(dst_vma, src_vma, dst_pmd, src_pmd, addr, next);
		if (ret)
			break;
		addr = next;
	}
	if (cow) {
		WRITE_ONCE(src_mm->wp_seq, src_mm->wp_seq + 1);
		mmu_notifier_invalidate_range_end(&range);
	}
	return ret;
}

// ---------------------------------------------------------------------------
// Zapping.

// Whether a zap keeps what private copies hold.
static bool zap_keeps_private(const zap_details *details)
{
	return details && !details->with_private_copies;
}

static unsigned long zap_pte_range(tlb_gather *tlb, vm_area_struct *vma, u64 *pmd, unsigned long addr,
				   unsigned long end, const zap_details *details)
{
	mm_struct *mm = vma->owner_mm;
	long rss[NR_MM_COUNTERS] = {};
	bool force_flush = false;
	u64 pmdval = READ_ONCE(*pmd);
	u64 *start_pte = pte_map(pmdval, addr);
	u64 *ptep = start_pte;
	spin_lock(&mm->table_lock);
	for (; addr < end; addr += PAGE_SIZE, ptep++) {
		u64 pte = READ_ONCE(*ptep);
		if (pte_none(pte))
			continue;
		if (!pte_present(pte)) {
			swap_entry e = pte_to_swp_entry(pte);
			if (is_migration_entry(e)) {
				page *mp = pfn_to_page(swp_offset_pfn(e));
				if (zap_keeps_private(details) && PageAnon(mp))
					continue;
				rss[PageAnon(mp) ? MM_ANONPAGES
						 : PageFlag(mp, PG_swapbacked) ? MM_SHMEMPAGES : MM_FILEPAGES]--;
			} else if (is_pte_marker_entry(e)) {
				if (!(pte_marker_get(e) & PTE_MARKER_POISONED))
					WARN_ONCE(1, "unknown marker %016llx at %lx\n", pte, addr);
				else if (zap_keeps_private(details))
					continue;
			} else if (!non_swap_entry(e)) {
				if (zap_keeps_private(details))
					continue;
				// stand-in(mm): free_swap_and_cache.
				rss[MM_SWAPENTS]--;
			}
			*ptep = 0;
			continue;
		}
		page *p = vm_normal_page(vma, addr, pte);
		if (p && PageAnon(p) && zap_keeps_private(details))
			continue;
		u64 old;
		if (tlb->whole_mm) {
			old = pte;
			set_pte_atomic_pae(ptep, 0);
		} else {
			old = ptep_get_and_clear(ptep);
		}
		arch_check_zapped_pte(vma, old);
		tlb_adjust_range(tlb, addr, PAGE_SIZE);
		tlb->cleared_last = 1;
		if (!p)
			continue;
		bool delay_rmap = false;
		if (!PageAnon(p)) {
			if (old & (_PAGE_DIRTY | _PAGE_SAVED_DIRTY)) {
				// Through the mapping, so that writeback finds it.
				folio_mark_dirty(page_folio(p));
				delay_rmap = true;
				tlb->rmaps_pending = 1;
				force_flush = true;
			}
			rss[PageFlag(p, PG_swapbacked) ? MM_SHMEMPAGES : MM_FILEPAGES]--;
		} else {
			rss[MM_ANONPAGES]--;
		}
		if (!delay_rmap) {
			page_remove_rmap(p, vma);
			if (atomic_read(&p->_mapcount) < -1)
				pr_alert("BUG: Bad page map: addr:%08lx pte:%016llx\n", addr, old);
		}
		if (__tlb_remove_page_size(tlb, (unsigned long)p | (delay_rmap ? TLB_PAGE_RMAP_PENDING : 0),
					   PAGE_SIZE)) {
			force_flush = true;
			addr += PAGE_SIZE;
			break;
		}
		if (force_flush) {
			addr += PAGE_SIZE;
			break;
		}
	}
	for (int m = 0; m < NR_MM_COUNTERS; m++)
		if (rss[m])
			add_mm_counter(mm, m, rss[m]);
	if (force_flush) {
		tlb_flush_mmu_tlbonly(tlb);
		tlb_flush_rmaps(tlb, vma);
	}
	spin_unlock(&mm->table_lock);
	pte_unmap(start_pte);
	if (force_flush)
		tlb_flush_mmu(tlb);
	return addr;
}

static void unmap_page_range_details(tlb_gather *tlb, vm_area_struct *vma, unsigned long addr, unsigned long end,
				     const zap_details *details)
{
	mm_struct *mm = vma->owner_mm;
	tlb_start_vma(tlb, vma);
	while (addr < end) {
		unsigned long next = (addr + PMD_SIZE) & PMD_MASK;
		if (!next || next > end)
			next = end;
		u64 *pmd = pmd_entry(mm, addr);
		u64 v = pmd ? READ_ONCE(*pmd) : 0;
		if (!v) {
			addr = next;
			continue;
		}
		if (pmd_bad(v)) {
			spin_lock_guard g(&mm->table_lock);
			pmd_clear_bad(pmd);
			addr = next;
			continue;
		}
		while (addr < next)
			addr = zap_pte_range(tlb, vma, pmd, addr, next, details);
		cond_resched();
	}
	if (!tlb->whole_mm && tlb->area_pfn)
		tlb_flush_mmu_tlbonly(tlb);
}

void unmap_page_range(tlb_gather *tlb, vm_area_struct *vma, unsigned long addr, unsigned long end)
{
	unmap_page_range_details(tlb, vma, addr, end, nullptr);
}

void unmap_vmas(tlb_gather *tlb, mm_struct *mm, vm_area_struct *vma, unsigned long start,
		unsigned long end)
{
	mmu_notifier_range range = {mm, start, end, MMU_NOTIFIER_RANGE_BLOCKABLE, MN_UNMAP, nullptr};
	(void)mmu_notifier_invalidate_range_start(&range);
	while (vma && vma->region_start < end) {
		unsigned long s = max(start, vma->region_start);
		unsigned long e = min(end, vma->region_end);
		if (s < e)
			unmap_page_range(tlb, vma, s, e);
		u32 index = vma->region_end;
		vma = index ? (vm_area_struct *)mt_find(&mm->region_tree, &index, 0xffffffffu) : nullptr;
	}
	mmu_notifier_invalidate_range_end(&range);
}

void zap_page_range_single(vm_area_struct *vma, unsigned long address, unsigned long size)
{
	zap_page_range_single_details(vma, address, size, nullptr);
}

void zap_page_range_single_details(vm_area_struct *vma, unsigned long address, unsigned long size,
				   const zap_details *details)
{
	unsigned long end = address + size;
	address = max(address, vma->region_start);
	end = min(end, vma->region_end);
	if (address >= end)
		return;
	lru_add_drain_local();
	tlb_gather tlb;
	tlb_gather_mmu(&tlb, vma->owner_mm);
	mmu_notifier_range range = {vma->owner_mm, address, end, MMU_NOTIFIER_RANGE_BLOCKABLE, MN_CLEAR,
				    nullptr};
	(void)mmu_notifier_invalidate_range_start(&range);
	unmap_page_range_details(&tlb, vma, address, end, details);
	mmu_notifier_invalidate_range_end(&range);
	tlb_finish_mmu(&tlb);
}

// ---------------------------------------------------------------------------
// Freeing page tables.

void free_pgd_range(tlb_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
		    unsigned long ceiling)
{
	mm_struct *mm = tlb->mm;
	addr &= PMD_MASK;
	if (addr < floor) {
		addr += PMD_SIZE;
		if (!addr)
			return;
	}
	if (ceiling) {
		ceiling &= PMD_MASK;
		if (!ceiling)
			return;
	}
	if (end - 1 > ceiling - 1)
		end -= PMD_SIZE;
	if (addr > end - 1)
		return;
	// The last quarter is the kernel's.
	if (end - 1 >= 0xc0000000ul)
		end = 0xc0000000ul;
	for (; addr < end && addr < 0xc0000000ul; addr += PMD_SIZE) {
		u64 *pmd = pmd_entry(mm, addr);
		if (!pmd)
			continue;
		u64 v = READ_ONCE(*pmd);
		if (!v)
			continue;
		if (pmd_bad(v)) {
			spin_lock_guard g(&mm->table_lock);
			pmd_clear_bad(pmd);
			continue;
		}
		{
			spin_lock_guard g(&mm->table_lock);
			set_pte_atomic_pae(pmd, 0);
		}
		tlb_adjust_range(tlb, addr, PMD_SIZE);
		tlb->cleared_mid = 1;
		atomic_long_add_return(-(long)PAGE_SIZE, &mm->page_table_bytes);
		tlb_remove_table_page(tlb, pmd_table(v));
		if (addr + PMD_SIZE < addr)
			break;
	}
	// The middle directories stay with the page directory: under PAE the
	// processor caches the top-level entries at every CR3 load, so they
	// are allocated and freed together with it.
}

void free_pgtables(tlb_gather *tlb, mm_struct *mm, vm_area_struct *vma, unsigned long floor,
		   unsigned long ceiling)
{
	while (vma) {
		u32 index = vma->region_end;
		vm_area_struct *next =
			index ? (vm_area_struct *)mt_find(&mm->region_tree, &index, 0xffffffffu) : nullptr;
		if (next && ceiling && next->region_start >= ceiling)
			next = nullptr;
		unsigned long addr = vma->region_start;
		unlink_anon_vmas(vma);
		unlink_file_vma(vma);
		while (next && next->region_start <= vma->region_end + PMD_SIZE) {
			vma = next;
			index = vma->region_end;
			next = index ? (vm_area_struct *)mt_find(&mm->region_tree, &index, 0xffffffffu)
				     : nullptr;
			if (next && ceiling && next->region_start >= ceiling)
				next = nullptr;
			unlink_anon_vmas(vma);
			unlink_file_vma(vma);
		}
		free_pgd_range(tlb, addr, vma->region_end, floor, next ? next->region_start : ceiling);
		floor = vma->region_end;
		vma = next;
	}
}

// ---------------------------------------------------------------------------
// Reaching another task's memory.

int access_remote_vm(mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
	if (len <= 0)
		return 0;
	if (down_read_killable(&mm->mmap_lock))
		return 0;
	int done = 0;
	char *b = (char *)buf;
	while (done < len) {
		page *p = nullptr;
		if (get_user_pages_remote(mm, addr & PAGE_MASK, 1, gup_flags, &p) != 1)
			break;
		unsigned long offset = addr & ~PAGE_MASK;
		int n = (int)(PAGE_SIZE - offset);
		if (n > len - done)
			n = len - done;
		char *kaddr = (char *)kmap_local_page(p);
		if (gup_flags & FOLL_WRITE) {
			memcpy(kaddr + offset, b + done, (size_t)n);
			if (!PageAnon(p))
				(void)folio_mark_dirty(page_folio(p));
		} else {
			memcpy(b + done, kaddr + offset, (size_t)n);
		}
		kunmap_local(kaddr);
		__free_page(p);
		done += n;
		addr += (unsigned long)n;
	}
	up_read(&mm->mmap_lock);
	return done;
}

// Another task's memory is reached through its pages, so a debugger may
// write into read-only text: the forced write makes the task a private
// copy of the page first.
int access_process_vm(task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
	mm_struct *mm = get_task_mm(tsk);
	if (!mm)
		return 0;
	int ret = access_remote_vm(mm, addr, buf, len, gup_flags);
	mmput(mm);
	return ret;
}
