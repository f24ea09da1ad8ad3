// The vmalloc range: address space handed out as vmap_area records kept in
// a busy and a free tree (the free tree augmented with the largest range of
// each subtree), pages mapped into the shared kernel page tables, and freed
// ranges kept back in a purge tree until one TLB flush covers a batch.
#include <omvek/proc_fs.h>
#include <omvek/vmalloc.h>
#include <omvek/atomic.h>
#include <omvek/bitmap.h>
#include <omvek/bitops.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/llist.h>
#include <omvek/mm.h>
#include <omvek/mm_types.h>
#include <omvek/mutex.h>
#include <omvek/notifier.h>
#include <omvek/percpu.h>
#include <omvek/preempt.h>
#include <omvek/printk.h>
#include <omvek/rbtree_augmented.h>
#include <omvek/rculist.h>
#include <omvek/rcupdate.h>
#include <omvek/xarray.h>
#include <omvek/rwsem.h>
#include <omvek/sched.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>
#include <omvek/smp.h>
#include <omvek/spinlock.h>
#include <omvek/string.h>
#include <omvek/uaccess.h>
#include <omvek/workqueue.h>
#include <asm/cpufeature.h>
#include <asm/fixmap.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include "internal.h"

static kmem_cache *vmap_area_cachep;
static bool vmap_initialized;

static DEFINE_SPINLOCK(free_vmap_area_lock);
static rbtree_root free_vmap_area_root = RB_ROOT;
static LIST_HEAD(free_vmap_area_list);

static DEFINE_SPINLOCK(vmap_area_lock);
static rbtree_root vmap_area_root = RB_ROOT;
static LIST_HEAD(vmap_area_list);

static DEFINE_SPINLOCK(purge_vmap_area_lock);
static rbtree_root purge_vmap_area_root = RB_ROOT;
static LIST_HEAD(purge_vmap_area_list);

static atomic_long_t vmap_lazy_nr;
static atomic_long_t nr_vmalloc_pages;
static DEFINE_MUTEX(vmap_purge_lock);
static BLOCKING_NOTIFIER_HEAD(vmap_notify_list);
static DEFINE_PER_CPU(vmap_area *, ne_fit_preload_node);

// Guards the installation of page tables under the vmalloc range.
static DEFINE_SPINLOCK(vmap_pgtable_lock);

static const gfp_t GFP_RECLAIM_MASK = __GFP_RECLAIM | __GFP_IO | __GFP_FS | __GFP_NOWARN | __GFP_NOFAIL;

static inline unsigned long va_size(const vmap_area *va) { return va->va_end - va->va_start; }

// ---- trees -------------------------------------------------------------

struct vmap_free_traits {
	using type = vmap_area;
	static vmap_area *from_node(rbtree_node *n) { return rb_entry(n, vmap_area, rb_node); }
	static unsigned long &value(vmap_area *va) { return va->subtree_max_size; }
	static unsigned long compute(vmap_area *va);
};

static inline unsigned long subtree_max(rbtree_node *n)
{
	return n ? rb_entry(n, vmap_area, rb_node)->subtree_max_size : 0;
}

unsigned long vmap_free_traits::compute(vmap_area *va)
{
	return max(va_size(va), max(subtree_max(va->rb_node.rb_left), subtree_max(va->rb_node.rb_right)));
}

using free_augment = rb_augment_callbacks<vmap_free_traits>;

// Where va goes in root: the link and its parent, or null on overlap.
static rbtree_node **find_va_links(vmap_area *va, rbtree_root *root, rbtree_node **parent)
{
	rbtree_node **link = &root->rb_node;
	*parent = nullptr;
	while (*link) {
		vmap_area *tmp = rb_entry(*link, vmap_area, rb_node);
		*parent = *link;
		if (va->va_end <= tmp->va_start)
			link = &(*link)->rb_left;
		else if (va->va_start >= tmp->va_end)
			link = &(*link)->rb_right;
		else {
			WARN(1, "vmalloc bug: 0x%lx-0x%lx overlaps with 0x%lx-0x%lx\n", va->va_start, va->va_end,
			     tmp->va_start, tmp->va_end);
			return nullptr;
		}
	}
	return link;
}

// The list entry after which va belongs, given its parent in the tree.
static list_head *list_prev_of(rbtree_node *parent, rbtree_node **link, list_head *head)
{
	if (!parent)
		return head;
	vmap_area *p = rb_entry(parent, vmap_area, rb_node);
	return link == &parent->rb_right ? &p->list : p->list.prev;
}

static void link_va(vmap_area *va, rbtree_root *root, rbtree_node *parent, rbtree_node **link,
		    list_head *head, bool augment)
{
	list_head *prev = list_prev_of(parent, link, head);
	rb_link_node(&va->rb_node, parent, link);
	if (augment) {
		va->subtree_max_size = va_size(va);
		if (parent)
			free_augment::propagate(parent, nullptr);
		rb_insert_augmented(&va->rb_node, root, &free_augment::ops);
	} else {
		rb_insert_color(&va->rb_node, root);
	}
	list_add(&va->list, prev);
}

static void unlink_va(vmap_area *va, rbtree_root *root, bool augment)
{
	if (WARN_ON(RB_EMPTY_NODE(&va->rb_node)))
		return;
	if (augment)
		rb_erase_augmented(&va->rb_node, root, &free_augment::ops);
	else
		rb_erase(&va->rb_node, root);
	list_del_init(&va->list);
	RB_CLEAR_NODE(&va->rb_node);
}

static bool insert_vmap_area(vmap_area *va, rbtree_root *root, list_head *head, bool augment)
{
	rbtree_node *parent;
	rbtree_node **link = find_va_links(va, root, &parent);
	if (!link)
		return false;
	link_va(va, root, parent, link, head, augment);
	return true;
}

// Inserts va into a free-style tree, merging it with neighbours it
// touches; returns the record that now covers it, or null on overlap.
static vmap_area *merge_or_add_vmap_area(vmap_area *va, rbtree_root *root, list_head *head)
{
	rbtree_node *parent;
	rbtree_node **link = find_va_links(va, root, &parent);
	if (!link)
		return nullptr;
	list_head *prev = list_prev_of(parent, link, head);
	list_head *next = prev->next;
	bool merged = false;

	if (next != head) {
		vmap_area *sibling = list_entry(next, vmap_area, list);
		if (sibling->va_start == va->va_end) {
			sibling->va_start = va->va_start;
			kmem_cache_free(vmap_area_cachep, va);
			va = sibling;
			merged = true;
		}
	}
	if (prev != head) {
		vmap_area *sibling = list_entry(prev, vmap_area, list);
		if (sibling->va_end == va->va_start) {
			// The merged next node leaves before the previous one grows,
			// so the tree never holds overlapping ranges.
			if (merged)
				unlink_va(va, root, true);
			sibling->va_end = va->va_end;
			kmem_cache_free(vmap_area_cachep, va);
			va = sibling;
			merged = true;
		}
	}
	if (!merged)
		link_va(va, root, parent, link, head, true);
	else
		free_augment::propagate(&va->rb_node, nullptr);
	return va;
}

static vmap_area *__find_vmap_area(unsigned long addr, rbtree_root *root)
{
	rbtree_node *n = root->rb_node;
	while (n) {
		vmap_area *va = rb_entry(n, vmap_area, rb_node);
		if (addr < va->va_start)
			n = n->rb_left;
		else if (addr >= va->va_end)
			n = n->rb_right;
		else
			return va;
	}
	return nullptr;
}

vmap_area *find_vmap_area(unsigned long addr)
{
	spin_lock_guard g(&vmap_area_lock);
	return __find_vmap_area(addr, &vmap_area_root);
}

// ---- range allocation --------------------------------------------------

static bool is_within_this_va(vmap_area *va, unsigned long size, unsigned long align, unsigned long vstart)
{
	unsigned long nva_start = va->va_start > vstart ? va->va_start : vstart;
	nva_start = ALIGN(nva_start, align);
	if (nva_start + size < nva_start || nva_start < vstart)
		return false;
	return nva_start + size <= va->va_end;
}

// The lowest free range that holds the request.
static vmap_area *find_vmap_lowest_match(unsigned long size, unsigned long align, unsigned long vstart,
					 bool adjust_search_size)
{
	unsigned long length = adjust_search_size ? size + align - 1 : size;
	rbtree_node *node = free_vmap_area_root.rb_node;
	while (node) {
		vmap_area *va = rb_entry(node, vmap_area, rb_node);
		if (subtree_max(node->rb_left) >= length && vstart < va->va_start) {
			node = node->rb_left;
			continue;
		}
		if (is_within_this_va(va, size, align, vstart))
			return va;
		if (subtree_max(node->rb_right) >= length) {
			node = node->rb_right;
			continue;
		}
		// Climb: the first ancestor that fits, or a right subtree not yet
		// searched that may.
		for (;;) {
			node = rb_parent(node);
			if (!node)
				return nullptr;
			va = rb_entry(node, vmap_area, rb_node);
			if (is_within_this_va(va, size, align, vstart))
				return va;
			if (subtree_max(node->rb_right) >= length && vstart <= va->va_start) {
				vstart = va->va_start + 1;
				node = node->rb_right;
				break;
			}
		}
	}
	return nullptr;
}

// Cuts [nva_start, nva_start + size) out of the free range va.
static int va_clip(vmap_area *va, unsigned long nva_start, unsigned long size)
{
	unsigned long nva_end = nva_start + size;
	if (va->va_start == nva_start && va->va_end == nva_end) {
		unlink_va(va, &free_vmap_area_root, true);
		kmem_cache_free(vmap_area_cachep, va);
		return 0;
	}
	if (va->va_start == nva_start) {
		va->va_start = nva_end;
	} else if (va->va_end == nva_end) {
		va->va_end = nva_start;
	} else {
		vmap_area *lva = this_cpu_read(ne_fit_preload_node);
		if (lva)
			ne_fit_preload_node[smp_processor_id()] = nullptr;
		else
			lva = (vmap_area *)kmem_cache_alloc(vmap_area_cachep, GFP_NOWAIT);
		if (!lva) {
			WARN_ONCE(1, "vmalloc: no record to split a free range\n");
			return -ENOMEM;
		}
		lva->va_start = va->va_start;
		lva->va_end = nva_start;
		va->va_start = nva_end;
		free_augment::propagate(&va->rb_node, nullptr);
		if (!insert_vmap_area(lva, &free_vmap_area_root, &free_vmap_area_list, true)) {
			kmem_cache_free(vmap_area_cachep, lva);
			return -EINVAL;
		}
		return 0;
	}
	free_augment::propagate(&va->rb_node, nullptr);
	return 0;
}

// The start of a range cut from the free tree, or an error value above
// every address.
static unsigned long __alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
				       unsigned long vend)
{
	bool adjust = align > PAGE_SIZE && vend - vstart != size;
	vmap_area *va = find_vmap_lowest_match(size, align, vstart, adjust);
	if (!va)
		return (unsigned long)-ENOENT;
	unsigned long nva_start = ALIGN(va->va_start > vstart ? va->va_start : vstart, align);
	if (nva_start + size > vend)
		return (unsigned long)-ENOENT;
	if (va_clip(va, nva_start, size))
		return (unsigned long)-ENOMEM;
	return nva_start;
}

static bool __purge_vmap_area_lazy(unsigned long start, unsigned long end);

static void preload_this_cpu(gfp_t gfp, int node)
{
	if (this_cpu_read(ne_fit_preload_node))
		return;
	vmap_area *va = (vmap_area *)kmem_cache_alloc_node(vmap_area_cachep, gfp, node);
	if (!va)
		return;
	preempt_disable();
	if (!this_cpu_read(ne_fit_preload_node)) {
		ne_fit_preload_node[smp_processor_id()] = va;
		va = nullptr;
	}
	preempt_enable();
	if (va)
		kmem_cache_free(vmap_area_cachep, va);
}

static vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
				  unsigned long vend, int node, gfp_t gfp_mask, unsigned long va_flags)
{
	if (!size || !IS_ALIGNED(size, PAGE_SIZE) || !is_power_of_2(align))
		return (vmap_area *)ERR_PTR(-EINVAL);
	if (!vmap_initialized)
		return (vmap_area *)ERR_PTR(-EBUSY);
	gfp_mask &= GFP_RECLAIM_MASK;
	vmap_area *va = (vmap_area *)kmem_cache_alloc_node(vmap_area_cachep, gfp_mask, node);
	if (!va)
		return (vmap_area *)ERR_PTR(-ENOMEM);

	bool purged = false;
	unsigned long addr;
	for (;;) {
		preload_this_cpu(gfp_mask, node);
		{
			spin_lock_guard g(&free_vmap_area_lock);
			addr = __alloc_vmap_area(size, align, vstart, vend);
		}
		if (!IS_ERR_VALUE(addr))
			break;
		if (!purged) {
			vmap_purge_lazy();
			purged = true;
			continue;
		}
		unsigned long freed = 0;
		blocking_notifier_call_chain(&vmap_notify_list, 0, &freed);
		if (freed > 0) {
			purged = false;
			continue;
		}
		if (!(gfp_mask & __GFP_NOWARN) && printk_ratelimit())
			pr_warn("vmap allocation for size %lu failed: use vmalloc=<size> to increase size\n", size);
		kmem_cache_free(vmap_area_cachep, va);
		return (vmap_area *)ERR_PTR(-EBUSY);
	}

	va->va_start = addr;
	va->va_end = addr + size;
	va->vm = nullptr;
	va->flags = va_flags;
	RB_CLEAR_NODE(&va->rb_node);
	INIT_LIST_HEAD(&va->list);
	spin_lock_guard g(&vmap_area_lock);
	insert_vmap_area(va, &vmap_area_root, &vmap_area_list, false);
	return va;
}

// ---- lazy freeing and purging ------------------------------------------

static unsigned long lazy_max_pages(void)
{
	return (unsigned long)fls((int)num_online_cpus()) * (32ul << 20 >> PAGE_SHIFT);
}

static void drain_vmap_area_work(work_struct *work)
{
	(void)work;
	mutex_guard g(&vmap_purge_lock);
	__purge_vmap_area_lazy(ULONG_MAX, 0);
}
static work_struct drain_vmap_work;

unsigned long vmap_lazy_nr_pages(void) { return (unsigned long)atomic_long_read(&vmap_lazy_nr); }

// Caller holds vmap_purge_lock.
static bool __purge_vmap_area_lazy(unsigned long start, unsigned long end)
{
	lockdep_assert_held(&vmap_purge_lock);
	LIST_HEAD(local);
	{
		spin_lock_guard g(&purge_vmap_area_lock);
		purge_vmap_area_root = RB_ROOT;
		list_splice_init(&purge_vmap_area_list, &local);
	}
	if (list_empty(&local))
		return false;
	start = min(start, list_first_entry(&local, vmap_area, list)->va_start);
	end = max(end, list_last_entry(&local, vmap_area, list)->va_end);
	flush_tlb_kernel_range(start, end);

	unsigned long limit = 2 * lazy_max_pages();
	spin_lock(&free_vmap_area_lock);
	while (!list_empty(&local)) {
		vmap_area *va = list_first_entry(&local, vmap_area, list);
		long nr = (long)(va_size(va) >> PAGE_SHIFT);
		list_del_init(&va->list);
		RB_CLEAR_NODE(&va->rb_node);
		merge_or_add_vmap_area(va, &free_vmap_area_root, &free_vmap_area_list);
		(void)atomic_long_add_return(-(nr), &vmap_lazy_nr);
		if ((unsigned long)atomic_long_read(&vmap_lazy_nr) < limit && need_resched()) {
			spin_unlock(&free_vmap_area_lock);
			cond_resched();
			spin_lock(&free_vmap_area_lock);
		}
	}
	spin_unlock(&free_vmap_area_lock);
	return true;
}

void vmap_purge_lazy(void)
{
	mutex_guard g(&vmap_purge_lock);
	__purge_vmap_area_lazy(ULONG_MAX, 0);
}

// va has left the busy tree and its entries are cleared.
static void free_vmap_area_noflush(vmap_area *va)
{
	unsigned long nr = va_size(va) >> PAGE_SHIFT;
	va->flags = 0;
	{
		spin_lock_guard g(&purge_vmap_area_lock);
		merge_or_add_vmap_area(va, &purge_vmap_area_root, &purge_vmap_area_list);
	}
	unsigned long total = (unsigned long)atomic_long_add_return((long)nr, &vmap_lazy_nr);
	if (total > lazy_max_pages())
		schedule_work(&drain_vmap_work);
}

// ---- kernel page tables ------------------------------------------------

static pteval_t kernel_prot(pteval_t prot)
{
	return prot & __supported_pte_mask & __default_kernel_pte_mask;
}

static u64 *vmap_pmd(unsigned long addr)
{
	u64 pgd = initial_page_table[pgd_index(addr)];
	if (!(pgd & _PAGE_PRESENT))
		return nullptr;
	return (u64 *)__va((unsigned long)(pgd & PTE_PFN_MASK)) + pmd_index(addr);
}

// The last-level entry of addr, installing its table when asked.
static int vmap_pte(unsigned long addr, bool alloc, u64 **ptep)
{
	*ptep = nullptr;
	u64 *pmd = vmap_pmd(addr);
	if (!pmd)
		return alloc ? -ENOMEM : 0;
	if (!(*pmd & _PAGE_PRESENT)) {
		if (!alloc)
			return 0;
		u64 *table = pte_alloc_one_kernel(&init_mm);
		if (!table)
			return -ENOMEM;
		bool used = false;
		{
			spin_lock_guard g(&vmap_pgtable_lock);
			if (!(*pmd & _PAGE_PRESENT)) {
				pmd_populate_kernel(&init_mm, pmd, table);
				used = true;
			}
		}
		if (!used)
			pte_free_kernel(&init_mm, table);
	}
	if (*pmd & _PAGE_PSE)
		return alloc ? -EBUSY : 0;
	*ptep = (u64 *)__va((unsigned long)(*pmd & PTE_PFN_MASK)) + pte_index(addr);
	return 0;
}

static int vmap_one(unsigned long addr, u64 entry)
{
	u64 *pte;
	int err = vmap_pte(addr, true, &pte);
	if (err)
		return err;
	if (WARN_ON(*pte & _PAGE_PRESENT))
		return -EBUSY;
	set_pte_atomic_pae(pte, entry);
	return 0;
}

int __vmap_pages_range_noflush(unsigned long addr, unsigned long end, pteval_t prot, page **pages,
			       unsigned int page_shift)
{
	(void)page_shift;	// small pages only in this configuration
	prot = kernel_prot(prot);
	for (unsigned int i = 0; addr < end; addr += PAGE_SIZE, i++) {
		if (WARN_ON(!pages[i]))
			return -ENOMEM;
		int err = vmap_one(addr, page_to_phys(pages[i]) | prot);
		if (err)
			return err;
	}
	return 0;
}

int vmap_pages_range_noflush(unsigned long addr, unsigned long end, pteval_t prot, page **pages,
			     unsigned int page_shift)
{
	return __vmap_pages_range_noflush(addr, end, prot, pages, page_shift);
}

static int vmap_pages_range(unsigned long addr, unsigned long end, pteval_t prot, page **pages)
{
	int err = vmap_pages_range_noflush(addr, end, prot, pages, PAGE_SHIFT);
	// New entries replace no translation, but a failed map leaves some.
	if (err)
		vunmap_range_noflush(addr, end);
	return err;
}

void vunmap_range_noflush(unsigned long start, unsigned long end)
{
	for (unsigned long addr = start; addr < end;) {
		u64 *pmd = vmap_pmd(addr);
		unsigned long next = (addr + PMD_SIZE) & PMD_MASK;
		if (!next || next > end)
			next = end;
		if (!pmd || !(*pmd & _PAGE_PRESENT)) {
			addr = next;
			continue;
		}
		if (*pmd & _PAGE_PSE) {
			(void)pmd_clear_huge(pmd);
			addr = next;
			continue;
		}
		u64 *pte = (u64 *)__va((unsigned long)(*pmd & PTE_PFN_MASK));
		for (; addr < next; addr += PAGE_SIZE)
			set_pte_atomic_pae(&pte[pte_index(addr)], 0);
	}
}

void vunmap_range(unsigned long addr, unsigned long end)
{
	vunmap_range_noflush(addr, end);
	flush_tlb_kernel_range(addr, end);
}

// "nohugeiomap": I/O mappings use pages only.
static bool huge_iomap_disabled;

static int __init set_nohugeiomap(char *str)
{
	huge_iomap_disabled = true;
	return 0;
}
early_param("nohugeiomap", set_nohugeiomap);

// Gives back a last-level table under pmd that maps nothing any more, so
// that a 2 MiB entry can take its place: false if it still maps something.
static bool vmap_free_empty_pte_table(u64 *pmd, unsigned long addr)
{
	u64 *table = (u64 *)__va((unsigned long)(*pmd & PTE_PFN_MASK));
	for (unsigned int i = 0; i < PTRS_PER_PTE; i++)
		if (table[i])
			return false;
	{
		spin_lock_guard g(&vmap_pgtable_lock);
		set_pte_atomic_pae(pmd, 0);
	}
	flush_tlb_kernel_range(addr, addr + PMD_SIZE);
	pte_free_kernel(&init_mm, table);
	return true;
}

// One 2 MiB entry for [addr, end) when both addresses are aligned to it and
// the range fills the whole middle-level slot.
static bool vmap_try_huge_pmd(unsigned long addr, unsigned long end, u64 phys_addr, pteval_t prot)
{
	if (huge_iomap_disabled || !boot_cpu_has(cap_pse))
		return false;
	if (end - addr != PMD_SIZE || !IS_ALIGNED(addr, PMD_SIZE) || !IS_ALIGNED(phys_addr, PMD_SIZE))
		return false;
	u64 *pmd = vmap_pmd(addr);
	if (!pmd)
		return false;
	if ((*pmd & _PAGE_PRESENT) && !(*pmd & _PAGE_PSE)) {
		if (!down_read_trylock(&init_mm.mmap_lock))
			return false;
		bool freed = vmap_free_empty_pte_table(pmd, addr);
		up_read(&init_mm.mmap_lock);
		if (!freed)
			return false;
	}
	return pmd_set_huge(pmd, phys_addr, prot) == 1;
}

int ioremap_page_range(unsigned long addr, unsigned long end, u64 phys_addr, pteval_t prot)
{
	prot = kernel_prot(prot) | _PAGE_NX;
	prot &= __supported_pte_mask;
	unsigned long start = addr;
	while (addr < end) {
		unsigned long next = (addr + PMD_SIZE) & PMD_MASK;
		if (!next || next > end)
			next = end;
		if (vmap_try_huge_pmd(addr, next, phys_addr, prot)) {
			phys_addr += next - addr;
			addr = next;
			continue;
		}
		for (; addr < next; addr += PAGE_SIZE, phys_addr += PAGE_SIZE) {
			int err = vmap_one(addr, (phys_addr & PTE_PFN_MASK) | prot);
			if (err) {
				vunmap_range_noflush(start, addr);
				return err;
			}
		}
	}
	return 0;
}

page *vmalloc_to_page(const void *vmalloc_addr)
{
	unsigned long addr = (unsigned long)vmalloc_addr;
	u64 *pmd = vmap_pmd(addr);
	if (!pmd || !(*pmd & _PAGE_PRESENT))
		return nullptr;
	unsigned long pfn;
	if (*pmd & _PAGE_PSE) {
		pfn = (unsigned long)((*pmd & PMD_PFN_MASK_2M) >> PAGE_SHIFT) + pte_index(addr);
	} else {
		u64 pte = ((u64 *)__va((unsigned long)(*pmd & PTE_PFN_MASK)))[pte_index(addr)];
		if (!(pte & _PAGE_PRESENT))
			return nullptr;
		pfn = (unsigned long)((pte & PTE_PFN_MASK) >> PAGE_SHIFT);
	}
	return pfn_valid(pfn) ? pfn_to_page(pfn) : nullptr;
}

unsigned long vmalloc_to_pfn(const void *addr)
{
	page *p = vmalloc_to_page(addr);
	return p ? page_to_pfn(p) : 0;
}

bool is_vmalloc_addr(const void *x)
{
	unsigned long addr = (unsigned long)x;
	return addr >= VMALLOC_START && addr < VMALLOC_END;
}

bool is_vmalloc_or_module_addr(const void *x) { return is_vmalloc_addr(x); }

unsigned long vmalloc_nr_pages(void) { return (unsigned long)atomic_long_read(&nr_vmalloc_pages); }

// ---- areas -------------------------------------------------------------

static vm_struct *__get_vm_area_node(unsigned long size, unsigned long align, unsigned long shift,
				     unsigned long flags, unsigned long start, unsigned long end, int node,
				     gfp_t gfp_mask, const void *caller)
{
	BUG_ON(in_interrupt());
	size = ALIGN(size, 1ul << shift);
	if (unlikely(!size))
		return nullptr;
	if (flags & VM_IOREMAP) {
		unsigned int order = (unsigned int)get_order(size) + PAGE_SHIFT;
		align = 1ul << clamp(order, 12u, 21u);
	}
	vm_struct *area = (vm_struct *)kzalloc_node(sizeof(*area), gfp_mask & GFP_RECLAIM_MASK, node);
	if (unlikely(!area))
		return nullptr;
	if (!(flags & VM_NO_GUARD))
		size += PAGE_SIZE;
	vmap_area *va = alloc_vmap_area(size, align, start, end, node, gfp_mask, 0);
	if (IS_ERR(va)) {
		kfree(area);
		return nullptr;
	}
	area->flags = flags;
	area->addr = (void *)va->va_start;
	area->size = size;
	area->caller = caller;
	spin_lock_guard g(&vmap_area_lock);
	va->vm = area;
	return area;
}

vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start, unsigned long end,
				const void *caller)
{
	return __get_vm_area_node(size, 1, PAGE_SHIFT, flags, start, end, NUMA_NO_NODE, GFP_KERNEL, caller);
}

vm_struct *get_vm_area(unsigned long size, unsigned long flags)
{
	return __get_vm_area_node(size, 1, PAGE_SHIFT, flags, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL,
				  __builtin_return_address(0));
}

vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller)
{
	return __get_vm_area_node(size, 1, PAGE_SHIFT, flags, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL,
				  caller);
}

vm_struct *find_vm_area(const void *addr)
{
	spin_lock_guard g(&vmap_area_lock);
	vmap_area *va = __find_vmap_area((unsigned long)addr, &vmap_area_root);
	return va ? va->vm : nullptr;
}

static vmap_area *find_unlink_vmap_area(unsigned long addr)
{
	spin_lock_guard g(&vmap_area_lock);
	vmap_area *va = __find_vmap_area(addr, &vmap_area_root);
	if (!va || !va->vm)
		return nullptr;
	unlink_va(va, &vmap_area_root, false);
	return va;
}

vm_struct *remove_vm_area(const void *addr)
{
	if (WARN(!IS_ALIGNED((unsigned long)addr, PAGE_SIZE), "Trying to vfree() bad address (%p)\n", addr))
		return nullptr;
	vmap_area *va = find_unlink_vmap_area((unsigned long)addr);
	if (!va)
		return nullptr;
	vm_struct *vm = va->vm;
	va->vm = nullptr;
	vunmap_range_noflush(va->va_start, va->va_end);
	free_vmap_area_noflush(va);
	return vm;
}

void free_vm_area(vm_struct *area)
{
	vm_struct *ret = remove_vm_area(area->addr);
	BUG_ON(ret != area);
	kfree(area);
}

// ---- vmalloc and vfree -------------------------------------------------

static unsigned int vm_area_alloc_pages(gfp_t gfp, int node, unsigned int nr_pages, page **pages)
{
	unsigned int nr = 0;
	int nid = node < 0 ? 0 : node;
	if (!(gfp & __GFP_NOFAIL)) {
		while (nr < nr_pages) {
			unsigned int want = min(nr_pages - nr, 100u);
			unsigned int got = (unsigned int)__alloc_pages_bulk(gfp, nid, nullptr, (int)want, nullptr,
									    pages + nr);
			nr += got;
			if (got < want)
				break;
			cond_resched();
		}
	}
	while (nr < nr_pages) {
		if (!(gfp & __GFP_NOFAIL) && fatal_signal_pending(current))
			break;
		page *p = __alloc_pages(gfp, 0, nid, nullptr);
		if (!p)
			break;
		pages[nr++] = p;
		cond_resched();
	}
	return nr;
}

void vfree(const void *addr)
{
	BUG_ON(in_nmi());
	if (unlikely(in_interrupt())) {
		vfree_atomic(addr);
		return;
	}
	if (!addr)
		return;
	vm_struct *vm = remove_vm_area(addr);
	if (unlikely(!vm)) {
		if (IS_ALIGNED((unsigned long)addr, PAGE_SIZE))
			WARN(1, "Trying to vfree() nonexistent vm area (%p)\n", addr);
		return;
	}
	if (unlikely(vm->flags & VM_FLUSH_RESET_PERMS)) {
		// stand-in(mm): direct-map permission reset of the pages; they are
		// only flushed here.
		vm_unmap_aliases();
	}
	for (unsigned int i = 0; i < vm->nr_pages; i++) {
		__free_page(vm->pages[i]);
		cond_resched();
	}
	if (!(vm->flags & VM_MAP_PUT_PAGES))
		(void)atomic_long_add_return(-((long)vm->nr_pages), &nr_vmalloc_pages);
	kvfree(vm->pages);
	kfree(vm);
}

static DEFINE_PER_CPU(llist_anchor, vfree_deferred_list);
static DEFINE_PER_CPU(work_struct, vfree_deferred_work);

static void delayed_vfree_work(work_struct *w)
{
	unsigned int cpu = (unsigned int)(w - vfree_deferred_work);
	llist_link *t = llist_del_all(&vfree_deferred_list[cpu]);
	while (t) {
		llist_link *next = t->older;
		vfree(t);
		t = next;
	}
}

void vfree_atomic(const void *addr)
{
	BUG_ON(in_nmi());
	if (!addr)
		return;
	preempt_disable();
	unsigned int cpu = smp_processor_id();
	if (llist_add((llist_link *)addr, &vfree_deferred_list[cpu]))
		schedule_work(&vfree_deferred_work[cpu]);
	preempt_enable();
}

void vunmap(const void *addr)
{
	BUG_ON(in_interrupt());
	if (!addr)
		return;
	vm_struct *vm = remove_vm_area(addr);
	if (unlikely(!vm)) {
		WARN(1, KERN_ERR "Trying to vunmap() nonexistent vm area (%p)\n", addr);
		return;
	}
	kfree(vm);
}

void *vmap(page **pages, unsigned int count, unsigned long flags, pteval_t prot)
{
	if (WARN_ON_ONCE(flags & VM_FLUSH_RESET_PERMS))
		return nullptr;
	if (WARN_ON_ONCE(flags & VM_NO_GUARD))
		flags &= ~VM_NO_GUARD;
	if (count > totalram_pages())
		return nullptr;
	unsigned long size = (unsigned long)count << PAGE_SHIFT;
	vm_struct *area = get_vm_area_caller(size, flags, __builtin_return_address(0));
	if (!area)
		return nullptr;
	unsigned long addr = (unsigned long)area->addr;
	if (vmap_pages_range(addr, addr + size, prot | _PAGE_NX, pages) < 0) {
		vunmap(area->addr);
		return nullptr;
	}
	if (flags & VM_MAP_PUT_PAGES) {
		area->pages = pages;
		area->nr_pages = count;
	}
	return area->addr;
}

void *vmap_pfn(unsigned long *pfns, unsigned int count, pteval_t prot)
{
	vm_struct *area = get_vm_area_caller((unsigned long)count << PAGE_SHIFT, VM_IOREMAP,
					     __builtin_return_address(0));
	if (!area)
		return nullptr;
	unsigned long addr = (unsigned long)area->addr;
	pteval_t p = kernel_prot(prot);
	for (unsigned int i = 0; i < count; i++, addr += PAGE_SIZE) {
		if (WARN_ON_ONCE(pfn_valid(pfns[i])) || vmap_one(addr, ((u64)pfns[i] << PAGE_SHIFT) | p)) {
			free_vm_area(area);
			return nullptr;
		}
	}
	return area->addr;
}

void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
			   gfp_t gfp_mask, pteval_t prot, unsigned long vm_flags, int node, const void *caller)
{
	unsigned long real_size = size;
	if (WARN_ON_ONCE(!size))
		return nullptr;
	if ((size >> PAGE_SHIFT) > totalram_pages()) {
		warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, exceeds total pages", real_size);
		return nullptr;
	}
	vm_struct *area;
	for (;;) {
		area = __get_vm_area_node(size, align, PAGE_SHIFT, VM_ALLOC | VM_UNINITIALIZED | vm_flags, start, end,
					  node, gfp_mask, caller);
		if (area)
			break;
		bool nofail = gfp_mask & __GFP_NOFAIL;
		warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, vm_struct allocation failed%s", real_size,
			   nofail ? ". Retrying." : "");
		if (!nofail)
			return nullptr;
		schedule_timeout_uninterruptible(1);
	}

	if (!(gfp_mask & (__GFP_DMA | __GFP_DMA32)))
		gfp_mask |= __GFP_HIGHMEM;
	unsigned int nr_pages = (unsigned int)((area->size - (area->flags & VM_NO_GUARD ? 0 : PAGE_SIZE)) >> PAGE_SHIFT);
	unsigned long array_size = (unsigned long)nr_pages * sizeof(page *);
	gfp_t nested = (gfp_mask & GFP_RECLAIM_MASK) | __GFP_ZERO;
	if (array_size > PAGE_SIZE)
		area->pages = (page **)__vmalloc_node(array_size, 1, nested, node, area->caller);
	else
		area->pages = (page **)kmalloc_node(array_size, nested, node);
	if (!area->pages) {
		warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, failed to allocated page array size %lu",
			   nr_pages * PAGE_SIZE, array_size);
		free_vm_area(area);
		return nullptr;
	}

	area->nr_pages = vm_area_alloc_pages(gfp_mask | __GFP_NOWARN, node, nr_pages, area->pages);
	(void)atomic_long_add_return((long)area->nr_pages, &nr_vmalloc_pages);
	if (area->nr_pages != nr_pages) {
		if (!fatal_signal_pending(current))
			warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, failed to allocate pages",
				   area->nr_pages * PAGE_SIZE);
		vfree(area->addr);
		return nullptr;
	}

	unsigned long addr = (unsigned long)area->addr;
	for (;;) {
		if (!vmap_pages_range(addr, addr + (nr_pages << PAGE_SHIFT), prot, area->pages))
			break;
		if (!(gfp_mask & __GFP_NOFAIL)) {
			warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, failed to map pages",
				   nr_pages * PAGE_SIZE);
			vfree(area->addr);
			return nullptr;
		}
		schedule_timeout_uninterruptible(1);
	}
	smp_wmb();
	area->flags &= ~VM_UNINITIALIZED;
	return area->addr;
}

void *__vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp_mask, int node, const void *caller)
{
	return __vmalloc_node_range(size, align, VMALLOC_START, VMALLOC_END, gfp_mask, __PAGE_KERNEL, 0, node,
				    caller);
}

void *__vmalloc(unsigned long size, gfp_t gfp_mask)
{
	return __vmalloc_node(size, 1, gfp_mask, NUMA_NO_NODE, __builtin_return_address(0));
}

void *vmalloc(unsigned long size)
{
	return __vmalloc_node(size, 1, GFP_KERNEL, NUMA_NO_NODE, __builtin_return_address(0));
}

void *vzalloc(unsigned long size)
{
	return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_ZERO, NUMA_NO_NODE, __builtin_return_address(0));
}

void *vmalloc_node(unsigned long size, int node)
{
	return __vmalloc_node(size, 1, GFP_KERNEL, node, __builtin_return_address(0));
}

void *vzalloc_node(unsigned long size, int node)
{
	return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_ZERO, node, __builtin_return_address(0));
}

void *vmalloc_huge(unsigned long size, gfp_t gfp_mask)
{
	return __vmalloc_node_range(size, 1, VMALLOC_START, VMALLOC_END, gfp_mask, __PAGE_KERNEL,
				    VM_ALLOW_HUGE_VMAP, NUMA_NO_NODE, __builtin_return_address(0));
}

void *vmalloc_user(unsigned long size)
{
	return __vmalloc_node_range(size, PAGE_SIZE, VMALLOC_START, VMALLOC_END, GFP_KERNEL | __GFP_ZERO,
				    __PAGE_KERNEL, VM_USERMAP, NUMA_NO_NODE, __builtin_return_address(0));
}

void *vmalloc_32(unsigned long size)
{
	return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_DMA32, NUMA_NO_NODE, __builtin_return_address(0));
}

void *vmalloc_32_user(unsigned long size)
{
	return __vmalloc_node_range(size, PAGE_SIZE, VMALLOC_START, VMALLOC_END,
				    GFP_KERNEL | __GFP_ZERO | __GFP_DMA32, __PAGE_KERNEL, VM_USERMAP, NUMA_NO_NODE,
				    __builtin_return_address(0));
}

// ---- vm_map_ram and vmap blocks ---------------------------------------

// Small vm_map_ram mappings come out of 2 MiB blocks kept per CPU: pages are
// handed out from a block's start onwards and never reused; freed ones are
// only unmapped and counted dirty until the whole block can go, or the alias
// flush purges a block that has nothing in use.
static constexpr unsigned int VMAP_BBMAP_BITS = 512;
static constexpr unsigned long VMAP_BLOCK_SIZE = (unsigned long)VMAP_BBMAP_BITS * PAGE_SIZE;
static constexpr unsigned int VMAP_MAX_ALLOC = 32;
static constexpr unsigned int VMAP_PURGE_THRESHOLD = VMAP_BBMAP_BITS / 4;

struct vmap_block_queue {
	spinlock_t lock;
	list_head free;		// blocks with pages never handed out
	xarray vmap_blocks;	// by block number
};

struct vmap_block {
	spinlock_t lock;
	vmap_area *va;
	unsigned long free, dirty;
	DECLARE_BITMAP(used_map, VMAP_BBMAP_BITS);
	unsigned long dirty_min, dirty_max; // not yet flushed; empty is 512, 0
	list_head free_list;
	rcu_head rcu;
	list_head purge;
	unsigned int cpu;
};

static DEFINE_PER_CPU(vmap_block_queue, vmap_block_queues);

// Blocks are indexed in the queue of the CPU the address picks, which need
// not be the CPU whose free list holds them.
static xarray *addr_to_vb_xa(unsigned long addr)
{
	unsigned int cpu = (unsigned int)((addr / VMAP_BLOCK_SIZE) % nr_cpu_ids);
	while (!cpu_possible(cpu))
		cpu = (cpu + 1) % nr_cpu_ids;
	return &per_cpu(vmap_block_queues, cpu).vmap_blocks;
}

static unsigned long addr_to_vb_idx(unsigned long addr)
{
	return ((addr & ~(VMAP_BLOCK_SIZE - 1)) - (VMALLOC_START & ~(VMAP_BLOCK_SIZE - 1))) / VMAP_BLOCK_SIZE;
}

// Takes va out of the busy tree if it is still there.
static void unlink_busy_va(vmap_area *va)
{
	spin_lock_guard g(&vmap_area_lock);
	if (!RB_EMPTY_NODE(&va->rb_node))
		unlink_va(va, &vmap_area_root, false);
}

static void *new_vmap_block(unsigned int order, gfp_t gfp)
{
	int node = NUMA_NO_NODE;
	auto *vb = (vmap_block *)kmalloc_node(sizeof(vmap_block), gfp & GFP_RECLAIM_MASK, node);
	if (!vb)
		return ERR_PTR(-ENOMEM);
	vmap_area *va = alloc_vmap_area(VMAP_BLOCK_SIZE, VMAP_BLOCK_SIZE, VMALLOC_START, VMALLOC_END, node, gfp,
					VMAP_RAM | VMAP_BLOCK);
	if (IS_ERR(va)) {
		kfree(vb);
		return ERR_CAST(va);
	}
	unsigned long vaddr = va->va_start;
	spin_lock_init(&vb->lock);
	vb->va = va;
	vb->free = VMAP_BBMAP_BITS - (1ul << order);
	vb->dirty = 0;
	vb->dirty_min = VMAP_BBMAP_BITS;
	vb->dirty_max = 0;
	bitmap_zero(vb->used_map, VMAP_BBMAP_BITS);
	bitmap_set(vb->used_map, 0, 1u << order);
	INIT_LIST_HEAD(&vb->free_list);
	INIT_LIST_HEAD(&vb->purge);
	vb->cpu = smp_processor_id();

	int err = xa_insert(addr_to_vb_xa(vaddr), addr_to_vb_idx(vaddr), vb, gfp);
	if (err) {
		kfree(vb);
		unlink_busy_va(va);
		free_vmap_area_noflush(va);
		return ERR_PTR(err);
	}
	vmap_block_queue *vbq = &per_cpu(vmap_block_queues, vb->cpu);
	spin_lock(&vbq->lock);
	list_add_tail_rcu(&vb->free_list, &vbq->free);
	spin_unlock(&vbq->lock);
	return (void *)vaddr;
}

static void free_vmap_block(vmap_block *vb)
{
	vmap_block *tmp = (vmap_block *)xa_erase(addr_to_vb_xa(vb->va->va_start), addr_to_vb_idx(vb->va->va_start));
	BUG_ON(tmp != vb);
	unlink_busy_va(vb->va);
	free_vmap_area_noflush(vb->va);
	kfree_rcu(vb, rcu);
}

// A block with nothing in use and pages never handed out; purged when
// forced or when little is left to hand out. Block lock held.
static bool purge_fragmented_block(vmap_block *vb, list_head *purge_list, bool force_purge)
{
	if (!(vb->free + vb->dirty == VMAP_BBMAP_BITS && vb->dirty != VMAP_BBMAP_BITS))
		return false;
	if (!force_purge && vb->free >= VMAP_PURGE_THRESHOLD)
		return false;
	vb->free = 0;
	vb->dirty = VMAP_BBMAP_BITS;
	vb->dirty_min = 0;
	vb->dirty_max = VMAP_BBMAP_BITS;
	vmap_block_queue *vbq = &per_cpu(vmap_block_queues, vb->cpu);
	spin_lock(&vbq->lock);
	list_del_rcu(&vb->free_list);
	spin_unlock(&vbq->lock);
	list_add_tail(&vb->purge, purge_list);
	return true;
}

static void free_purged_blocks(list_head *purge_list)
{
	vmap_block *vb, *n;
	list_for_each_entry_safe(vb, n, purge_list, purge) {
		list_del(&vb->purge);
		free_vmap_block(vb);
	}
}

static void *vb_alloc(unsigned long size, gfp_t gfp)
{
	unsigned int order = (unsigned int)get_order(size);
	unsigned long want = 1ul << order;
	void *vaddr = nullptr;
	vmap_block_queue *vbq = &per_cpu(vmap_block_queues, smp_processor_id());
	rcu_read_lock();
	vmap_block *vb;
	list_for_each_entry_rcu(vb, &vbq->free, free_list) {
		spin_lock(&vb->lock);
		if (vb->free < want) {
			spin_unlock(&vb->lock);
			continue;
		}
		unsigned long pages_off = VMAP_BBMAP_BITS - vb->free;
		vaddr = (void *)(vb->va->va_start + (pages_off << PAGE_SHIFT));
		bitmap_set(vb->used_map, (unsigned int)pages_off, (unsigned int)want);
		vb->free -= want;
		if (vb->free == 0) {
			vmap_block_queue *q = &per_cpu(vmap_block_queues, vb->cpu);
			spin_lock(&q->lock);
			list_del_rcu(&vb->free_list);
			spin_unlock(&q->lock);
		}
		spin_unlock(&vb->lock);
		break;
	}
	rcu_read_unlock();
	if (!vaddr)
		vaddr = new_vmap_block(order, gfp);
	return vaddr;
}

static void vb_free(unsigned long addr, unsigned long size)
{
	unsigned int order = (unsigned int)get_order(size);
	unsigned long offset = (addr & (VMAP_BLOCK_SIZE - 1)) >> PAGE_SHIFT;
	auto *vb = (vmap_block *)xa_load(addr_to_vb_xa(addr), addr_to_vb_idx(addr));
	if (WARN_ON_ONCE(!vb))
		return;
	spin_lock(&vb->lock);
	bitmap_clear(vb->used_map, (unsigned int)offset, 1u << order);
	spin_unlock(&vb->lock);

	vunmap_range_noflush(addr, addr + size);

	spin_lock(&vb->lock);
	vb->dirty_min = min(vb->dirty_min, offset);
	vb->dirty_max = max(vb->dirty_max, offset + (1ul << order));
	vb->dirty += 1ul << order;
	if (vb->dirty == VMAP_BBMAP_BITS) {
		BUG_ON(vb->free);
		spin_unlock(&vb->lock);
		free_vmap_block(vb);
	} else {
		spin_unlock(&vb->lock);
	}
}

void vm_unmap_ram(const void *mem, unsigned int count)
{
	unsigned long size = (unsigned long)count << PAGE_SHIFT;
	unsigned long addr = (unsigned long)mem;
	if (WARN_ON(!addr || addr < VMALLOC_START || addr > VMALLOC_END || !IS_ALIGNED(addr, PAGE_SIZE)))
		return;
	if (count <= VMAP_MAX_ALLOC) {
		vb_free(addr, size);
		return;
	}
	vmap_area *va;
	{
		spin_lock_guard g(&vmap_area_lock);
		va = __find_vmap_area(addr, &vmap_area_root);
		if (va && va->va_start == addr && (va->flags & VMAP_RAM) && !va->vm)
			unlink_va(va, &vmap_area_root, false);
		else
			va = nullptr;
	}
	if (WARN_ON_ONCE(!va))
		return;
	vunmap_range_noflush(va->va_start, va->va_end);
	free_vmap_area_noflush(va);
}

void *vm_map_ram(page **pages, unsigned int count, int node)
{
	unsigned long size = (unsigned long)count << PAGE_SHIFT;
	unsigned long addr;
	if (!count)
		return nullptr;
	if (count <= VMAP_MAX_ALLOC) {
		void *mem = vb_alloc(size, GFP_KERNEL);
		if (IS_ERR(mem))
			return nullptr;
		addr = (unsigned long)mem;
	} else {
		vmap_area *va = alloc_vmap_area(size, PAGE_SIZE, VMALLOC_START, VMALLOC_END, node, GFP_KERNEL, VMAP_RAM);
		if (IS_ERR(va))
			return nullptr;
		addr = va->va_start;
	}
	if (vmap_pages_range(addr, addr + size, __PAGE_KERNEL, pages) < 0) {
		vm_unmap_ram((void *)addr, count);
		return nullptr;
	}
	return (void *)addr;
}

static void _vm_unmap_aliases(unsigned long start, unsigned long end, bool flush)
{
	LIST_HEAD(purge_list);
	if (!vmap_initialized)
		return;
	mutex_guard g(&vmap_purge_lock);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		xarray *xa = &per_cpu(vmap_block_queues, cpu).vmap_blocks;
		unsigned long idx;
		void *entry;
		rcu_read_lock();
		xa_for_each(xa, idx, entry) {
			auto *vb = (vmap_block *)entry;
			spin_lock(&vb->lock);
			if (!purge_fragmented_block(vb, &purge_list, false) && vb->dirty_max &&
			    vb->dirty != VMAP_BBMAP_BITS) {
				unsigned long va_start = vb->va->va_start;
				start = min(start, va_start + (vb->dirty_min << PAGE_SHIFT));
				end = max(end, va_start + (vb->dirty_max << PAGE_SHIFT));
				vb->dirty_min = VMAP_BBMAP_BITS;
				vb->dirty_max = 0;
				flush = true;
			}
			spin_unlock(&vb->lock);
		}
		rcu_read_unlock();
	}
	free_purged_blocks(&purge_list);
	if (!__purge_vmap_area_lazy(start, end) && flush)
		flush_tlb_kernel_range(start, end);
}

void vm_unmap_aliases(void)
{
	_vm_unmap_aliases(ULONG_MAX, 0, false);
}

bool vmap_block_counts(const void *addr, unsigned long *free, unsigned long *dirty)
{
	unsigned long a = (unsigned long)addr;
	auto *vb = (vmap_block *)xa_load(addr_to_vb_xa(a), addr_to_vb_idx(a));
	if (!vb)
		return false;
	spin_lock(&vb->lock);
	*free = vb->free;
	*dirty = vb->dirty;
	spin_unlock(&vb->lock);
	return true;
}

bool vmalloc_dump_obj(void *object)
{
	unsigned long addr = PAGE_ALIGN((unsigned long)object);
	if (!spin_trylock(&vmap_area_lock))
		return false;
	vmap_area *va = __find_vmap_area(addr, &vmap_area_root);
	vm_struct *vm = va ? va->vm : nullptr;
	if (!vm) {
		spin_unlock(&vmap_area_lock);
		return false;
	}
	unsigned int nr = vm->nr_pages;
	unsigned long start = (unsigned long)vm->addr;
	const void *caller = vm->caller;
	spin_unlock(&vmap_area_lock);
	pr_cont(" %u-page vmalloc region starting at %#lx allocated at %pS\n", nr, start, caller);
	return true;
}

int register_vmap_purge_notifier(notifier_block *nb)
{
	return blocking_notifier_chain_register(&vmap_notify_list, nb);
}

int unregister_vmap_purge_notifier(notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&vmap_notify_list, nb);
}

// ---- /proc/vmallocinfo -------------------------------------------------

static void *vmalloc_info_start(seq_file *m, loff_t *pos)
{
	(void)m;
	mutex_lock(&vmap_purge_lock);
	spin_lock(&vmap_area_lock);
	return seq_list_start(&vmap_area_list, *pos);
}

static void *vmalloc_info_next(seq_file *m, void *p, loff_t *pos)
{
	(void)m;
	return seq_list_next(p, &vmap_area_list, pos);
}

static void vmalloc_info_stop(seq_file *m, void *p)
{
	(void)m;
	(void)p;
	spin_unlock(&vmap_area_lock);
	mutex_unlock(&vmap_purge_lock);
}

static void show_purge_info(seq_file *m)
{
	spin_lock_guard g(&purge_vmap_area_lock);
	vmap_area *va;
	list_for_each_entry(va, &purge_vmap_area_list, list)
		seq_printf(m, "0x%pK-0x%pK %7ld unpurged vm_area\n", (void *)va->va_start, (void *)va->va_end,
			   (long)va_size(va));
}

static int vmalloc_info_show(seq_file *m, void *p)
{
	vmap_area *va = list_entry((list_head *)p, vmap_area, list);
	vm_struct *v = va->vm;
	if (!v) {
		if (va->flags & VMAP_RAM)
			seq_printf(m, "0x%pK-0x%pK %7ld vm_map_ram\n", (void *)va->va_start, (void *)va->va_end,
				   (long)va_size(va));
	} else {
		seq_printf(m, "0x%pK-0x%pK %7ld", v->addr, (char *)v->addr + v->size, (long)v->size);
		if (v->caller)
			seq_printf(m, " %pS", v->caller);
		if (v->nr_pages)
			seq_printf(m, " pages=%d", (int)v->nr_pages);
		if (v->phys_addr)
			seq_printf(m, " phys=%pa", &v->phys_addr);
		static constexpr struct {
			unsigned long flag;
			const char *name;
		} names[] = {
			{VM_IOREMAP, " ioremap"}, {VM_ALLOC, " vmalloc"}, {VM_MAP, " vmap"},
			{VM_USERMAP, " user"},	  {VM_DMA_COHERENT, " dma-coherent"},
		};
		for (const auto &n : names)
			if (v->flags & n.flag)
				seq_puts(m, n.name);
		if (is_vmalloc_addr(v->pages))
			seq_puts(m, " vpages");
		seq_putc(m, '\n');
	}
	if (list_is_last(&va->list, &vmap_area_list))
		show_purge_info(m);
	return 0;
}

const seq_ops_table vmalloc_info_ops = {
	.start = vmalloc_info_start,
	.stop = vmalloc_info_stop,
	.next = vmalloc_info_next,
	.show = vmalloc_info_show,
};

static int __init proc_vmalloc_init(void)
{
	proc_create_seq("vmallocinfo", 0400, nullptr, &vmalloc_info_ops);
	return 0;
}
device_initcall(proc_vmalloc_init);

// ---- start-up ----------------------------------------------------------

void __init vmalloc_init(void)
{
	vmap_area_cachep = KMEM_CACHE(vmap_area, SLAB_PANIC);
	INIT_WORK(&drain_vmap_work, drain_vmap_area_work);
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		vmap_block_queue *vbq = &per_cpu(vmap_block_queues, cpu);
		spin_lock_init(&vbq->lock);
		INIT_LIST_HEAD(&vbq->free);
		xa_init(&vbq->vmap_blocks);
		init_llist_head(&vfree_deferred_list[cpu]);
		INIT_WORK(&vfree_deferred_work[cpu], delayed_vfree_work);
	}
	// No area was registered before the allocator: the free tree is the
	// whole range.
	vmap_area *free = (vmap_area *)kmem_cache_zalloc(vmap_area_cachep, GFP_NOWAIT);
	BUG_ON(!free);
	free->va_start = VMALLOC_START;
	free->va_end = VMALLOC_END;
	spin_lock_guard g(&free_vmap_area_lock);
	insert_vmap_area(free, &free_vmap_area_root, &free_vmap_area_list, true);
	vmap_initialized = true;
}
