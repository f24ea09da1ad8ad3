// The region tree of an address space: lookup, merging, splitting,
// expanding and shrinking regions, linking, accounting, special mappings and
// the tear-down of all regions at exit.
//
// Every change of region bounds runs with mmap_lock held for writing.
// Every region is also in the reverse map's trees, keyed by its page
// offsets: its chains in their anon_vma chain trees, a file region in its
// mapping's region tree. A change of bounds takes the region out of them
// and puts it back (region_edit), under the file's i_mmap_rwsem so that
// truncation never misses a region of the file.
// stand-in(kernel/events): reporting new mappings to performance monitoring.
#include <omvek/capability.h>
#include <omvek/kernel.h>
#include <omvek/errno.h>
#include <omvek/capability.h>
#include <omvek/mm.h>
#include <omvek/mm_types.h>
#include <omvek/mman.h>
#include <omvek/tlb_gather.h>
#include <omvek/mmu_notifier.h>
#include <omvek/rmap.h>
#include <omvek/file.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

const vm_ops_table empty_region_ops = {};

static kmem_cache *vm_area_cachep;

void __init vm_area_cache_init(void)
{
	vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(vm_area_struct),
					   alignof(vm_area_struct), SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	anon_vma_init();
}

vm_area_struct *vm_area_alloc(mm_struct *mm)
{
	vm_area_struct *vma = (vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL);
	if (!vma)
		return nullptr;
	vma->owner_mm = mm;
	INIT_LIST_HEAD(&vma->anon_links);
	RB_CLEAR_NODE(&vma->file_node);
	vma->ops = &empty_region_ops;
	return vma;
}

vm_area_struct *vm_area_dup(vm_area_struct *orig)
{
	vm_area_struct *vma = (vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
	if (!vma)
		return nullptr;
	memcpy(vma, orig, sizeof(*vma));
	INIT_LIST_HEAD(&vma->anon_links);
	RB_CLEAR_NODE(&vma->file_node);
	return vma;
}

void vm_area_free(vm_area_struct *vma)
{
	kmem_cache_free(vm_area_cachep, vma);
}

// ---------------------------------------------------------------------------
// Lookup.

vm_area_struct *find_vma(mm_struct *mm, unsigned long addr)
{
	u32 index = addr;
	return (vm_area_struct *)mt_find(&mm->region_tree, &index, 0xffffffffu);
}

vm_area_struct *find_vma_intersection(mm_struct *mm, unsigned long start, unsigned long end)
{
	if (end <= start)
		return nullptr;
	u32 index = start;
	return (vm_area_struct *)mt_find(&mm->region_tree, &index, end - 1);
}

vm_area_struct *vma_lookup(mm_struct *mm, unsigned long addr)
{
	return (vm_area_struct *)mtree_load(&mm->region_tree, addr);
}

vm_area_struct *find_vma_prev(mm_struct *mm, unsigned long addr, vm_area_struct **pprev)
{
	vm_area_struct *vma = find_vma(mm, addr);
	unsigned long at = vma && vma->region_start <= addr ? vma->region_start : addr;
	*pprev = at ? (vm_area_struct *)mt_prev(&mm->region_tree, at, 0) : nullptr;
	return vma;
}

vm_area_struct *vma_prev_of(mm_struct *mm, vm_area_struct *vma)
{
	if (!vma->region_start)
		return nullptr;
	return (vm_area_struct *)mt_prev(&mm->region_tree, vma->region_start, 0);
}

vm_area_struct *vma_next_of(mm_struct *mm, vm_area_struct *vma)
{
	return (vm_area_struct *)mt_next(&mm->region_tree, vma->region_start, 0xffffffffu);
}

// ---------------------------------------------------------------------------
// Tree stores. The tree is keyed by [start, end - 1].

[[nodiscard]] static int vma_store(mm_struct *mm, vm_area_struct *vma)
{
	return mtree_store_range(&mm->region_tree, vma->region_start, vma->region_end - 1, vma,
				 GFP_KERNEL);
}

[[nodiscard]] static int tree_clear(mm_struct *mm, unsigned long start, unsigned long end)
{
	if (end <= start)
		return 0;
	return mtree_store_range(&mm->region_tree, start, end - 1, nullptr, GFP_KERNEL);
}

// ---------------------------------------------------------------------------
// Accounting.

void vm_stat_account(mm_struct *mm, unsigned long flags, long npages)
{
	mm->total_pages += npages;
	if ((flags & (REGION_EXEC | REGION_WRITE | REGION_GROWS_DOWN)) == REGION_EXEC)
		mm->exec_pages += npages;
	else if (flags & REGION_GROWS_DOWN)
		mm->stack_pages += npages;
	else if ((flags & (REGION_WRITE | REGION_SHARED | REGION_GROWS_DOWN)) == REGION_WRITE)
		mm->data_pages += npages;
}

bool ignore_rlimit_data;

static unsigned long rlimit_of(unsigned int limit)
{
	return current->signal ? task_rlimit(current, limit) : RLIM_INFINITY;
}

static unsigned long rlimit_max_of(unsigned int limit)
{
	return current->signal ? READ_ONCE(current->signal->rlim[limit].rlim_max) : RLIM_INFINITY;
}

bool may_expand_vm(mm_struct *mm, unsigned long flags, unsigned long npages)
{
	if (mm->total_pages + npages > rlimit_of(RLIMIT_AS) >> PAGE_SHIFT)
		return false;
	if ((flags & (REGION_WRITE | REGION_SHARED | REGION_GROWS_DOWN)) == REGION_WRITE &&
	    mm->data_pages + npages > rlimit_of(RLIMIT_DATA) >> PAGE_SHIFT) {
		if (rlimit_of(RLIMIT_DATA) == 0 &&
		    mm->data_pages + npages <= rlimit_max_of(RLIMIT_DATA) >> PAGE_SHIFT)
			return true;
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("mmap: %s (%d): VmData %lu exceed data ulimit %lu. Update limits%s.\n",
				current->comm, current->pid, (mm->data_pages + npages) << PAGE_SHIFT,
				rlimit_of(RLIMIT_DATA),
				ignore_rlimit_data ? "" : " or use boot option ignore_rlimit_data");
		}
		return ignore_rlimit_data;
	}
	return true;
}

bool mlock_future_ok(mm_struct *mm, unsigned long flags, unsigned long bytes)
{
	if (!(flags & REGION_LOCKED) || capable(CAP_IPC_LOCK))
		return true;
	unsigned long limit = rlimit_of(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
	if (mm->locked_pages + (bytes >> PAGE_SHIFT) <= limit)
		return true;
	return capable(CAP_IPC_LOCK);
}

bool vma_wants_writenotify(const vm_area_struct *vma)
{
	// stand-in(fs): write notification for shared file regions whose
	// backing device writes back; only a page_mkwrite hook asks for it.
	return (vma->region_flags & (REGION_WRITE | REGION_SHARED)) == (REGION_WRITE | REGION_SHARED) &&
	       vma->ops && (vma->ops->page_mkwrite || vma->ops->pfn_mkwrite);
}

void vma_set_page_prot(vm_area_struct *vma)
{
	unsigned long flags = vma->region_flags;
	if (vma_wants_writenotify(vma))
		flags &= ~REGION_SHARED;
	__atomic_store_n(&vma->page_prot, vm_get_page_prot(flags), __ATOMIC_RELAXED);
}

// ---------------------------------------------------------------------------
// Merging.

// Whether neighbour may absorb a range with flags, anon and file; page
// offsets are checked by the callers.
static bool anon_compatible(anon_vma *a, anon_vma *b, vm_area_struct *vma)
{
	if (a == b)
		return true;
	if (a && b)
		return false;
	return !vma || anon_vma_single_link(vma);
}

static bool can_merge_before(vm_area_struct *next, unsigned long flags, anon_vma *anon, file *f,
			     unsigned long pgoff, unsigned long pages)
{
	return next->region_flags == flags && next->file == f &&
	       !(next->ops && next->ops->close) && anon_compatible(anon, next->anon, next) &&
	       next->page_offset == pgoff + pages;
}

static bool can_merge_after(vm_area_struct *prev, unsigned long flags, anon_vma *anon, file *f,
			    unsigned long pgoff)
{
	return prev->region_flags == flags && prev->file == f &&
	       anon_compatible(anon, prev->anon, prev) &&
	       prev->page_offset + vma_pages(prev) == pgoff;
}

// Regions whose bounds change: out of the reverse-map trees on take(),
// back in with their new bounds when the edit ends; the file's
// i_mmap_rwsem is held throughout.
struct region_edit {
	address_space *mapping;
	vm_area_struct *held[3] = {};

	explicit region_edit(file *f) : mapping(f ? f->mapping : nullptr)
	{
		if (mapping)
			i_mmap_lock_write(mapping);
	}
	~region_edit()
	{
		for (vm_area_struct *vma : held)
			if (vma)
				vma_rmap_relink(vma, mapping);
		if (mapping)
			i_mmap_unlock_write(mapping);
	}
	region_edit(const region_edit &) = delete;
	region_edit &operator=(const region_edit &) = delete;

	void take(vm_area_struct *vma)
	{
		if (!vma)
			return;
		for (vm_area_struct *&slot : held) {
			if (slot == vma)
				return;
			if (!slot) {
				slot = vma;
				vma_rmap_unlink(vma, mapping);
				return;
			}
		}
		BUG();
	}
	// vma leaves for good.
	void drop(vm_area_struct *vma)
	{
		for (vm_area_struct *&slot : held)
			if (slot == vma)
				slot = nullptr;
		vma_rmap_unlink(vma, mapping);
	}
};

// Frees a region that a merge removed from the tree.
static void vma_remove(mm_struct *mm, vm_area_struct *vma, region_edit *edit)
{
	edit->drop(vma);
	if (vma->file)
		fput(vma->file);
	if (vma->anon)
		unlink_anon_vmas(vma);
	mm->region_count--;
	vm_area_free(vma);
}

// Adopts donor's anon_vma into vma when vma has none; false when that
// fails for want of memory.
[[nodiscard]] static bool adopt_anon(vm_area_struct *vma, vm_area_struct *donor)
{
	if (vma->anon || !donor || !donor->anon)
		return true;
	vma->anon = donor->anon;
	return !anon_vma_clone(vma, donor);
}

vm_area_struct *vma_merge(mm_struct *mm, vm_area_struct *prev, unsigned long addr, unsigned long end,
			  unsigned long flags, anon_vma *anon, file *f, unsigned long pgoff)
{
	unsigned long pages = (end - addr) >> PAGE_SHIFT;
	if (flags & REGION_SPECIAL)
		return nullptr;

	vm_area_struct *curr = find_vma_intersection(mm, prev ? prev->region_end : 0, end);
	vm_area_struct *next = nullptr;
	if (!curr || curr->region_end == end) {
		vm_area_struct *n = vma_lookup(mm, end);
		if (n && n->region_start == end)
			next = n;
	}
	bool merge_prev = prev && addr == prev->region_end && can_merge_after(prev, flags, anon, f, pgoff);
	bool merge_next = next && can_merge_before(next, flags, anon, f, pgoff, pages);
	if (!merge_prev && !merge_next)
		return nullptr;

	region_edit edit(f);
	if (merge_prev && merge_next && anon_compatible(prev->anon, next->anon, nullptr)) {
		// Cases 1 and 6: prev swallows the range and next (and curr).
		if (!adopt_anon(prev, next) || (curr && !adopt_anon(prev, curr)))
			return nullptr;
		vm_area_struct *gone_next = next, *gone_curr = curr;
		edit.take(prev);
		prev->region_end = next->region_end;
		if (vma_store(mm, prev))
			return nullptr;
		if (gone_curr)
			vma_remove(mm, gone_curr, &edit);
		vma_remove(mm, gone_next, &edit);
		return prev;
	}
	if (merge_prev) {
		if (curr && curr->region_end == end && curr->ops && curr->ops->close)
			return nullptr;	// case 7 refused
		if (!adopt_anon(prev, curr))
			return nullptr;
		edit.take(prev);
		if (curr && curr->region_end > end) {
			// Case 5: curr's head moves to prev.
			edit.take(curr);
			curr->page_offset += (end - curr->region_start) >> PAGE_SHIFT;
			curr->region_start = end;
			prev->region_end = end;
			if (vma_store(mm, prev) || vma_store(mm, curr))
				return nullptr;
			return prev;
		}
		prev->region_end = end;
		if (vma_store(mm, prev))
			return nullptr;
		if (curr)
			vma_remove(mm, curr, &edit);	// case 7
		return prev;			// case 2
	}
	// merge_next only.
	if (prev && addr < prev->region_end) {
		// Case 4: the range is prev's tail.
		if (!adopt_anon(next, prev))
			return nullptr;
		edit.take(prev);
		edit.take(next);
		unsigned long moved = (next->region_start - addr) >> PAGE_SHIFT;
		prev->region_end = addr;
		next->region_start = addr;
		next->page_offset -= moved;
		if (vma_store(mm, prev) || vma_store(mm, next))
			return nullptr;
		return next;
	}
	if (curr) {
		// Case 8: curr is replaced by next.
		if (!adopt_anon(next, curr))
			return nullptr;
		edit.take(next);
		next->region_start = addr;
		next->page_offset = curr->page_offset;
		vm_area_struct *gone = curr;
		if (vma_store(mm, next))
			return nullptr;
		vma_remove(mm, gone, &edit);
		return next;
	}
	// Case 3.
	edit.take(next);
	next->region_start = addr;
	next->page_offset -= pages;
	if (vma_store(mm, next))
		return nullptr;
	return next;
}

int vma_expand(mm_struct *mm, vm_area_struct *vma, unsigned long start, unsigned long end,
	       unsigned long pgoff, vm_area_struct *next)
{
	bool remove_next = next && next != vma && end == next->region_end;
	if (remove_next && !adopt_anon(vma, next))
		return -ENOMEM;
	region_edit edit(vma->file);
	edit.take(vma);
	vma->region_start = start;
	vma->region_end = end;
	vma->page_offset = pgoff;
	if (vma_store(mm, vma))
		return -ENOMEM;
	if (remove_next)
		vma_remove(mm, next, &edit);
	return 0;
}

int vma_shrink(mm_struct *mm, vm_area_struct *vma, unsigned long start, unsigned long end,
	       unsigned long pgoff)
{
	int err = 0;
	if (vma->region_start < start)
		err = tree_clear(mm, vma->region_start, start);
	if (!err && vma->region_end > end)
		err = tree_clear(mm, end, vma->region_end);
	if (err)
		return -ENOMEM;
	region_edit edit(vma->file);
	edit.take(vma);
	vma->region_start = start;
	vma->region_end = end;
	vma->page_offset = pgoff;
	return 0;
}

// ---------------------------------------------------------------------------
// Splitting and linking.

int __split_vma(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int new_below)
{
	if (vma->ops && vma->ops->may_split) {
		int err = vma->ops->may_split(vma, addr);
		if (err)
			return err;
	}
	vm_area_struct *copy = vm_area_dup(vma);
	if (!copy)
		return -ENOMEM;
	if (new_below) {
		copy->region_end = addr;
	} else {
		copy->region_start = addr;
		copy->page_offset += (addr - vma->region_start) >> PAGE_SHIFT;
	}
	if (vma->anon && anon_vma_clone(copy, vma)) {
		vm_area_free(copy);
		return -ENOMEM;
	}
	if (copy->file)
		get_file(copy->file);
	if (copy->ops && copy->ops->open)
		copy->ops->open(copy);
	region_edit edit(vma->file);
	edit.take(vma);
	if (new_below) {
		vma->page_offset += (addr - vma->region_start) >> PAGE_SHIFT;
		vma->region_start = addr;
	} else {
		vma->region_end = addr;
	}
	// The copy's store overwrites the part the original gave up, so the
	// tree never has a hole in between.
	if (vma_store(mm, copy)) {
		// Undo: the original takes its old bounds back.
		if (new_below) {
			vma->page_offset = copy->page_offset;
			vma->region_start = copy->region_start;
		} else {
			vma->region_end = copy->region_end;
		}
		if (copy->ops && copy->ops->close)
			copy->ops->close(copy);
		if (copy->file)
			fput(copy->file);
		if (copy->anon)
			unlink_anon_vmas(copy);
		vm_area_free(copy);
		return -ENOMEM;
	}
	if (copy->file)
		__vma_link_file(copy);
	mm->region_count++;
	return 0;
}

int split_vma(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int new_below)
{
	if (mm->region_count >= sysctl_max_map_count)
		return -ENOMEM;
	return __split_vma(mm, vma, addr, new_below);
}

int vma_link(mm_struct *mm, vm_area_struct *vma)
{
	if (vma_store(mm, vma))
		return -ENOMEM;
	vma_link_file(vma);
	mm->region_count++;
	return 0;
}

int insert_vm_struct(mm_struct *mm, vm_area_struct *vma)
{
	if (find_vma_intersection(mm, vma->region_start, vma->region_end))
		return -ENOMEM;
	unsigned long pages = vma_pages(vma);
	if ((vma->region_flags & REGION_ACCOUNTED) && __vm_enough_memory(mm, pages, true))
		return -ENOMEM;
	if (vma_is_anonymous(vma)) {
		BUG_ON(vma->anon);
		vma->page_offset = vma->region_start >> PAGE_SHIFT;
	}
	if (vma_link(mm, vma)) {
		if (vma->region_flags & REGION_ACCOUNTED)
			vm_unacct_memory(pages);
		return -ENOMEM;
	}
	return 0;
}

// ---------------------------------------------------------------------------
// Special mappings.

static void special_mapping_close(vm_area_struct *vma) { (void)vma; }

static int special_mapping_split(vm_area_struct *vma, unsigned long addr)
{
	(void)vma;
	(void)addr;
	return -EINVAL;
}

static int special_mapping_mremap(vm_area_struct *new_vma)
{
	const special_mapping *sm = (const special_mapping *)new_vma->private_data;
	if (WARN_ON_ONCE(current->mm != new_vma->owner_mm))
		return -EFAULT;
	if (sm->mremap)
		return sm->mremap(sm, new_vma);
	return 0;
}

static const char *special_mapping_name(vm_area_struct *vma)
{
	return ((const special_mapping *)vma->private_data)->name;
}

static vm_fault_t special_mapping_fault(fault_context *ctx);

static const vm_ops_table special_mapping_ops = {
	.close = special_mapping_close,
	.may_split = special_mapping_split,
	.mremap = special_mapping_mremap,
	.fault = special_mapping_fault,
	.name = special_mapping_name,
};

static const vm_ops_table legacy_special_mapping_ops = {
	.close = special_mapping_close,
	.fault = special_mapping_fault,
};

static vm_fault_t special_mapping_fault(fault_context *ctx)
{
	vm_area_struct *vma = ctx->area;
	page **pages;
	if (vma->ops == &legacy_special_mapping_ops) {
		pages = (page **)vma->private_data;
	} else {
		const special_mapping *sm = (const special_mapping *)vma->private_data;
		if (sm->fault)
			return sm->fault(sm, vma, ctx);
		pages = sm->pages;
	}
	unsigned long pgoff = ctx->index - vma->page_offset;
	for (; pgoff && *pages; ++pages)
		pgoff--;
	if (*pages) {
		get_page(*pages);
		ctx->page = *pages;
		return 0;
	}
	return VM_FAULT_BUS;
}

static vm_area_struct *__install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len,
						 unsigned long flags, const vm_ops_table *ops,
						 void *priv)
{
	vm_area_struct *vma = vm_area_alloc(mm);
	if (!vma)
		return (vm_area_struct *)ERR_PTR(-ENOMEM);
	vma->region_start = addr;
	vma->region_end = addr + len;
	vma->region_flags = (flags | mm->default_region_flags | REGION_NO_EXPAND) & ~REGION_LOCKED_MASK;
	vma->page_prot = vm_get_page_prot(vma->region_flags);
	vma->ops = ops;
	vma->private_data = priv;
	int err = insert_vm_struct(mm, vma);
	if (err) {
		vm_area_free(vma);
		return (vm_area_struct *)ERR_PTR(err);
	}
	vm_stat_account(mm, vma->region_flags, len >> PAGE_SHIFT);
	return vma;
}

bool vma_is_special_mapping(const vm_area_struct *vma, const special_mapping *sm)
{
	return vma->private_data == sm &&
	       (vma->ops == &special_mapping_ops || vma->ops == &legacy_special_mapping_ops);
}

vm_area_struct *_install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len,
					 unsigned long flags, const special_mapping *spec)
{
	return __install_special_mapping(mm, addr, len, flags, &special_mapping_ops, (void *)spec);
}

int install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len, unsigned long flags,
			    page **pages)
{
	vm_area_struct *vma =
		__install_special_mapping(mm, addr, len, flags, &legacy_special_mapping_ops, pages);
	return IS_ERR(vma) ? (int)PTR_ERR(vma) : 0;
}

// ---------------------------------------------------------------------------
// Exit.

void exit_mmap(mm_struct *mm)
{
	mmu_notifier_release(mm);
	down_read(&mm->mmap_lock);
	vm_area_struct *first = find_vma(mm, 0);
	if (!first) {
		up_read(&mm->mmap_lock);
		down_write(&mm->mmap_lock);
	} else {
		lru_add_drain_local();
		tlb_gather tlb;
		tlb_gather_mmu_fullmm(&tlb, mm);
		unmap_vmas(&tlb, mm, first, 0, 0xffffffffu);
		up_read(&mm->mmap_lock);
		__atomic_fetch_or(&mm->mm_flags, 1ul << MMF_OOM_SKIP, __ATOMIC_RELAXED);
		down_write(&mm->mmap_lock);
		mt_clear_in_rcu(&mm->region_tree);
		free_pgtables(&tlb, mm, first, 0, 0);
		tlb_finish_mmu(&tlb);
	}
	unsigned long accounted = 0;
	int count = 0;
	u32 index = 0;
	vm_area_struct *vma;
	while ((vma = (vm_area_struct *)mt_find(&mm->region_tree, &index, 0xffffffffu)) != nullptr) {
		if (vma->region_flags & REGION_ACCOUNTED)
			accounted += vma_pages(vma);
		if (vma->ops && vma->ops->close)
			vma->ops->close(vma);
		vma->ops = &empty_region_ops;
		unlink_file_vma(vma);
		if (vma->file)
			fput(vma->file);
		if (vma->anon)
			unlink_anon_vmas(vma);
		vm_area_free(vma);
		count++;
		cond_resched();
	}
	BUG_ON(count != mm->region_count);
	__mt_destroy(&mm->region_tree);
	mm->region_count = 0;
	up_write(&mm->mmap_lock);
	vm_unacct_memory(accounted);
}
