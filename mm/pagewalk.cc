// The page-table walker, and the small operations every walk of user page
// tables shares: mapping a last-level table (it may lie in high memory) with
// or without its lock, clearing an entry with a flush, and reporting
// malformed entries.
//
// stand-in(mm): split page-table locks; a table's lock is its address
// space's table_lock.
#include <omvek/kernel.h>
#include <omvek/errno.h>
#include <omvek/irqflags.h>
#include <omvek/mm.h>
#include <omvek/mm_types.h>
#include <omvek/pagewalk.h>
#include <omvek/printk.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

void pmd_clear_bad(u64 *pmd)
{
	pr_err("%s:%d: bad pmd %p(%016llx)\n", "mm/pgtable-generic", 54, pmd, *pmd);
	set_pte_atomic_pae(pmd, 0);
}

void pgd_clear_bad(u64 *pgd)
{
	// A top-level entry of this table format is never cleared here: the
	// processor caches all four at the CR3 load.
	pr_err("%s:%d: bad pgd %p(%016llx)\n", "mm/pgtable-generic", 27, pgd, *pgd);
}

static bool pmd_empty(u64 v) { return !((u32)v & ~(u32)(_PAGE_ACCESSED | _PAGE_DIRTY)); }

// A user middle entry links a table: present, writable and dirty, with
// nothing above the physical-address bits.
static bool pmd_malformed(u64 v)
{
	u64 flags = v & ~PTE_PFN_MASK & ~(u64)(_PAGE_USER | _PAGE_ACCESSED);
	return flags != (_PAGE_PRESENT | _PAGE_RW | _PAGE_DIRTY);
}

static u64 read_pmd(u64 *pmd)
{
	unsigned long flags;
	local_irq_save(flags);
	u64 v = pte_read_lockless(pmd);
	local_irq_restore(flags);
	return v;
}

u64 *__pte_offset_map(u64 *pmd, unsigned long addr, u64 *pmdvalp)
{
	u64 v = read_pmd(pmd);
	if (pmdvalp)
		*pmdvalp = v;
	if (pmd_empty(v))
		return nullptr;
	if (pmd_malformed(v)) {
		pmd_clear_bad(pmd);
		return nullptr;
	}
	page *table = pfn_to_page((unsigned long)((v & PTE_PFN_MASK) >> PAGE_SHIFT));
	return (u64 *)kmap_local_page(table) + pte_index(addr);
}

void pte_unmap(u64 *pte)
{
	kunmap_local(pte);
}

void pte_unmap_unlock(u64 *pte, spinlock_t *ptl)
{
	spin_unlock(ptl);
	pte_unmap(pte);
}

u64 *pte_offset_map_nolock(mm_struct *mm, u64 *pmd, unsigned long addr, spinlock_t **ptlp)
{
	u64 *pte = __pte_offset_map(pmd, addr, nullptr);
	if (pte)
		*ptlp = &mm->table_lock;
	return pte;
}

u64 *__pte_offset_map_lock(mm_struct *mm, u64 *pmd, unsigned long addr, spinlock_t **ptlp)
{
	for (;;) {
		u64 v;
		u64 *pte = __pte_offset_map(pmd, addr, &v);
		if (!pte)
			return nullptr;
		spinlock_t *ptl = &mm->table_lock;
		spin_lock(ptl);
		if (pte_read_lockless(pmd) == v) {
			*ptlp = ptl;
			return pte;
		}
		pte_unmap_unlock(pte, ptl);
	}
}

u64 ptep_clear_flush(vm_area_struct *vma, unsigned long address, u64 *ptep)
{
	mm_struct *mm = vma->owner_mm;
	u64 old = __atomic_exchange_n(ptep, 0ull, __ATOMIC_SEQ_CST);
	bool accessible = (old & _PAGE_PRESENT) ||
			  ((old & _PAGE_PROTNONE) && atomic_read(&mm->pending_flushes));
	if (accessible)
		flush_tlb_mm_range(mm, address, address + PAGE_SIZE, PAGE_SHIFT, false);
	return old;
}

// ---------------------------------------------------------------------------
// The walk.

static bool has_below_pgd(const page_walk_ops *ops)
{
	return ops->fold_entry || ops->pud_entry || ops->pmd_entry || ops->pte_entry;
}

static int walk_pte_range(u64 *pmd, unsigned long addr, unsigned long end, page_walk *walk)
{
	const page_walk_ops *ops = walk->ops;
	u64 *pte;
	spinlock_t *ptl = nullptr;
	bool kernel_table = walk->no_region && (walk->mm == &init_mm || addr >= 0xc0000000ul);
	u64 v = read_pmd(pmd);
	if (kernel_table) {
		if (pmd_empty(v))
			pte = nullptr;
		else
			pte = (u64 *)__va((unsigned long)(v & PTE_PFN_MASK)) + pte_index(addr);
	} else if (walk->no_region) {
		pte = __pte_offset_map(pmd, addr, nullptr);
	} else {
		pte = __pte_offset_map_lock(walk->mm, pmd, addr, &ptl);
	}
	if (!pte) {
		walk->action = WALK_AGAIN;
		return 0;
	}
	int err = 0;
	u64 *p = pte;
	for (;;) {
		err = ops->pte_entry(p, addr, addr + PAGE_SIZE, walk);
		if (err)
			break;
		addr += PAGE_SIZE;
		if (addr >= end || !addr)
			break;
		p++;
	}
	if (kernel_table)
		return err;
	if (ptl)
		pte_unmap_unlock(pte, ptl);
	else
		pte_unmap(pte);
	return err;
}

static int walk_pmd_range(u64 *pgd, unsigned long addr, unsigned long end, page_walk *walk)
{
	const page_walk_ops *ops = walk->ops;
	u64 *pmds = (u64 *)__va((unsigned long)(*pgd & PTE_PFN_MASK));
	while (addr < end) {
		unsigned long next = (addr + PMD_SIZE) & PMD_MASK;
		if (!next || next > end)
			next = end;
		u64 *pmd = pmds + pmd_index(addr);
		for (;;) {
			u64 v = read_pmd(pmd);
			if (pmd_empty(v)) {
				if (ops->hole) {
					int err = ops->hole(addr, next, 3, walk);
					if (err)
						return err;
				}
				break;
			}
			walk->action = WALK_SUBTREE;
			if (ops->pmd_entry) {
				int err = ops->pmd_entry(pmd, addr, next, walk);
				if (err)
					return err;
			}
			if (walk->action == WALK_AGAIN)
				continue;
			if ((walk->no_region && (!(v & _PAGE_PRESENT) || (v & _PAGE_PSE))) ||
			    walk->action == WALK_CONTINUE || !ops->pte_entry)
				break;
			int err = walk_pte_range(pmd, addr, next, walk);
			if (err)
				return err;
			if (walk->action != WALK_AGAIN)
				break;
		}
		addr = next;
	}
	return 0;
}

static int walk_pgd_range(unsigned long addr, unsigned long end, page_walk *walk)
{
	const page_walk_ops *ops = walk->ops;
	u64 *table = walk->pgd ? walk->pgd : walk->mm->page_dir;
	while (addr < end) {
		unsigned long next = (addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);
		if (!next || next > end)
			next = end;
		u64 *pgd = table + pgd_index(addr);
		if (ops->pgd_entry) {
			int err = ops->pgd_entry(pgd, addr, next, walk);
			if (err)
				return err;
		}
		if (!has_below_pgd(ops)) {
			addr = next;
			continue;
		}
		if (ops->fold_entry) {
			int err = ops->fold_entry(pgd, addr, next, walk);
			if (err)
				return err;
		}
		if (!ops->pud_entry && !ops->pmd_entry && !ops->pte_entry) {
			addr = next;
			continue;
		}
		for (;;) {
			if (!READ_ONCE(*pgd)) {
				if (ops->hole) {
					int err = ops->hole(addr, next, 0, walk);
					if (err)
						return err;
				}
				break;
			}
			walk->action = WALK_SUBTREE;
			if (ops->pud_entry) {
				int err = ops->pud_entry(pgd, addr, next, walk);
				if (err)
					return err;
			}
			if (walk->action == WALK_AGAIN)
				continue;
			if ((walk->no_region && !(*pgd & _PAGE_PRESENT)) || walk->action == WALK_CONTINUE ||
			    (!ops->pmd_entry && !ops->pte_entry))
				break;
			if (!READ_ONCE(*pgd))
				continue;
			int err = walk_pmd_range(pgd, addr, next, walk);
			if (err)
				return err;
			break;
		}
		addr = next;
	}
	return 0;
}

static int walk_region_part(unsigned long start, unsigned long end, page_walk *walk)
{
	const page_walk_ops *ops = walk->ops;
	if (ops->before_region) {
		int err = ops->before_region(start, end, walk);
		if (err)
			return err;
	}
	int err = walk_pgd_range(start, end, walk);
	if (ops->after_region)
		ops->after_region(walk);
	return err;
}

static int region_test(unsigned long start, unsigned long end, page_walk *walk)
{
	const page_walk_ops *ops = walk->ops;
	if (ops->region_test)
		return ops->region_test(start, end, walk);
	if (walk->vma->region_flags & REGION_PFN_MAP) {
		int err = ops->hole ? ops->hole(start, end, -1, walk) : 0;
		return err ? err : 1;
	}
	return 0;
}

int walk_page_range(mm_struct *mm, unsigned long start, unsigned long end, const page_walk_ops *ops,
		    void *private_data)
{
	page_walk walk = {ops, mm, nullptr, nullptr, WALK_SUBTREE, false, private_data};
	if (!mm || start >= end)
		return -EINVAL;
	vm_area_struct *vma = find_vma(mm, start);
	while (start < end) {
		if (!vma) {
			walk.vma = nullptr;
			return ops->hole ? ops->hole(start, end, -1, &walk) : 0;
		}
		unsigned long next;
		if (start < vma->region_start) {
			walk.vma = nullptr;
			next = min(end, vma->region_start);
			if (ops->hole) {
				int err = ops->hole(start, next, -1, &walk);
				if (err)
					return err;
			}
		} else {
			walk.vma = vma;
			next = min(end, vma->region_end);
			vma = find_vma(mm, vma->region_end);
			int r = region_test(start, next, &walk);
			if (r < 0)
				return r;
			if (r == 0) {
				int err = walk_region_part(start, next, &walk);
				if (err)
					return err;
			}
		}
		start = next;
	}
	return 0;
}

int walk_page_range_vma(vm_area_struct *vma, unsigned long start, unsigned long end,
			const page_walk_ops *ops, void *private_data)
{
	page_walk walk = {ops, vma->owner_mm, nullptr, vma, WALK_SUBTREE, false, private_data};
	if (!walk.mm)
		return -EINVAL;
	if (start >= end || start < vma->region_start || end > vma->region_end)
		return -EINVAL;
	return walk_region_part(start, end, &walk);
}

int walk_page_vma(vm_area_struct *vma, const page_walk_ops *ops, void *private_data)
{
	page_walk walk = {ops, vma->owner_mm, nullptr, vma, WALK_SUBTREE, false, private_data};
	if (!walk.mm)
		return -EINVAL;
	return walk_region_part(vma->region_start, vma->region_end, &walk);
}

int walk_kernel_page_table_range(unsigned long start, unsigned long end, const page_walk_ops *ops,
				 u64 *pgd, void *private_data)
{
	page_walk walk = {ops, &init_mm, pgd, nullptr, WALK_SUBTREE, true, private_data};
	if (start >= end)
		return -EINVAL;
	return walk_pgd_range(start, end, &walk);
}

int walk_page_range_debug(mm_struct *mm, unsigned long start, unsigned long end,
			  const page_walk_ops *ops, u64 *pgd, void *private_data)
{
	page_walk walk = {ops, mm, pgd, nullptr, WALK_SUBTREE, true, private_data};
	if (start >= end)
		return -EINVAL;
	return walk_pgd_range(start, end, &walk);
}
