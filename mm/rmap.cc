// The reverse map: from a page to every region, and so every page-table
// entry, that may map it.
//
// Anonymous pages: every region with anonymous pages belongs to an
// anon_vma family. A region is linked by chain records to the anon_vma it
// allocates from and to those of all its ancestors across fork; the chains
// of one anon_vma sit in its chain tree, an interval tree over the regions'
// page offsets. A page records its anon_vma in its mapping word (tag
// PAGE_MAPPING_ANON) and its position in its index, so a walk visits only
// the regions of its own anon_vma whose offsets cover the page. A forked
// child gets an anon_vma of its own for the pages it copies; an anon_vma
// whose regions are all gone and that has no children is reused by the next
// fork instead of growing the family.
//
// File pages: every file region sits in its mapping's region tree, the same
// kind of interval tree, guarded by the mapping's i_mmap_rwsem.
//
// stand-in(mm): the swap cache and lazy freeing of pages met by a walk; an
// anonymous page that try_to_unmap removes is dropped.
// stand-in(mm): deferred TLB flushes of batched unmapping; every cleared
// entry is flushed at once.
#include <omvek/kernel.h>
#include <omvek/errno.h>
#include <omvek/interval_tree.h>
#include <omvek/list.h>
#include <omvek/mm.h>
#include <omvek/mm_types.h>
#include <omvek/mmu_notifier.h>
#include <omvek/pagemap.h>
#include <omvek/pagewalk.h>
#include <omvek/rmap.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/spinlock.h>
#include <omvek/swapops.h>
#include <omvek/tlb_gather.h>
#include <asm/pgtable.h>

static kmem_cache *anon_vma_cachep;
static kmem_cache *anon_vma_chain_cachep;

static void anon_vma_ctor(void *data)
{
	anon_vma *av = (anon_vma *)data;
	init_rwsem(&av->rwsem);
	atomic_set(&av->refcount, 0);
	av->chain_tree = RB_ROOT_CACHED;
}

void __init anon_vma_init(void)
{
	anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(anon_vma), alignof(anon_vma),
					    SLAB_TYPESAFE_BY_RCU | SLAB_PANIC | SLAB_ACCOUNT, anon_vma_ctor);
	anon_vma_chain_cachep = kmem_cache_create("anon_vma_chain", sizeof(anon_vma_chain),
						  alignof(anon_vma_chain), SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

// ---------------------------------------------------------------------------
// Interval trees over page offsets.

static unsigned long vma_first_pgoff(const vm_area_struct *v) { return v->page_offset; }
static unsigned long vma_last_pgoff(const vm_area_struct *v) { return v->page_offset + vma_pages(v) - 1; }

struct vma_tree_traits {
	using type = vm_area_struct;
	using value_type = unsigned long;
	static type *from_node(rbtree_node *rb) { return container_of(rb, vm_area_struct, file_node); }
	static rbtree_node *to_node(type *n) { return &n->file_node; }
	static value_type start(const type *n) { return vma_first_pgoff(n); }
	static value_type last(const type *n) { return vma_last_pgoff(n); }
	static value_type &subtree_last(type *n) { return n->file_node_last; }
};
using vma_tree = interval_tree_ops<vma_tree_traits>;

struct chain_tree_traits {
	using type = anon_vma_chain;
	using value_type = unsigned long;
	static type *from_node(rbtree_node *rb) { return container_of(rb, anon_vma_chain, tree_node); }
	static rbtree_node *to_node(type *n) { return &n->tree_node; }
	static value_type start(const type *n) { return vma_first_pgoff(n->region); }
	static value_type last(const type *n) { return vma_last_pgoff(n->region); }
	static value_type &subtree_last(type *n) { return n->subtree_last; }
};
using chain_tree = interval_tree_ops<chain_tree_traits>;

void vma_interval_tree_insert(vm_area_struct *node, rbtree_root_cached *root) { vma_tree::insert(node, root); }

void vma_interval_tree_insert_after(vm_area_struct *node, vm_area_struct *prev, rbtree_root_cached *root)
{
	unsigned long last = vma_last_pgoff(node);
	vm_area_struct *parent;
	rbtree_node **link;
	// Right after prev in start order: its right child, or the leftmost
	// node of its right subtree.
	if (!prev->file_node.rb_right) {
		parent = prev;
		link = &prev->file_node.rb_right;
	} else {
		parent = vma_tree_traits::from_node(prev->file_node.rb_right);
		if (parent->file_node_last < last)
			parent->file_node_last = last;
		while (parent->file_node.rb_left) {
			parent = vma_tree_traits::from_node(parent->file_node.rb_left);
			if (parent->file_node_last < last)
				parent->file_node_last = last;
		}
		link = &parent->file_node.rb_left;
	}
	node->file_node_last = last;
	rb_link_node(&node->file_node, &parent->file_node, link);
	rb_insert_augmented(&node->file_node, &root->rb_root, &vma_tree::augment::ops);
}

void vma_interval_tree_remove(vm_area_struct *node, rbtree_root_cached *root)
{
	vma_tree::remove(node, root);
	RB_CLEAR_NODE(&node->file_node);
}

vm_area_struct *vma_interval_tree_iter_first(rbtree_root_cached *root, unsigned long start, unsigned long last)
{
	return vma_tree::iter_first(root, start, last);
}

vm_area_struct *vma_interval_tree_iter_next(vm_area_struct *node, unsigned long start, unsigned long last)
{
	return vma_tree::iter_next(node, start, last);
}

void anon_vma_interval_tree_insert(anon_vma_chain *node, rbtree_root_cached *root)
{
	chain_tree::insert(node, root);
}

void anon_vma_interval_tree_remove(anon_vma_chain *node, rbtree_root_cached *root)
{
	if (RB_EMPTY_NODE(&node->tree_node))
		return;
	chain_tree::remove(node, root);
	RB_CLEAR_NODE(&node->tree_node);
}

anon_vma_chain *anon_vma_interval_tree_iter_first(rbtree_root_cached *root, unsigned long start,
						  unsigned long last)
{
	return chain_tree::iter_first(root, start, last);
}

anon_vma_chain *anon_vma_interval_tree_iter_next(anon_vma_chain *node, unsigned long start, unsigned long last)
{
	return chain_tree::iter_next(node, start, last);
}

void anon_vma_interval_tree_pre_update_vma(vm_area_struct *vma)
{
	anon_vma_chain *avc;
	list_for_each_entry(avc, &vma->anon_links, same_region_link)
		anon_vma_interval_tree_remove(avc, &avc->av->chain_tree);
}

void anon_vma_interval_tree_post_update_vma(vm_area_struct *vma)
{
	anon_vma_chain *avc;
	// A chain linked meanwhile (a clone into this region) went in with
	// the old interval: it is put in again like the others.
	list_for_each_entry(avc, &vma->anon_links, same_region_link) {
		anon_vma_interval_tree_remove(avc, &avc->av->chain_tree);
		anon_vma_interval_tree_insert(avc, &avc->av->chain_tree);
	}
}

static anon_vma *vma_anon_root(vm_area_struct *vma)
{
	if (list_empty(&vma->anon_links))
		return nullptr;
	return list_first_entry(&vma->anon_links, anon_vma_chain, same_region_link)->av->root;
}

void vma_rmap_unlink(vm_area_struct *vma, address_space *held)
{
	if (anon_vma *root = vma_anon_root(vma)) {
		down_write(&root->rwsem);
		anon_vma_interval_tree_pre_update_vma(vma);
		up_write(&root->rwsem);
	}
	address_space *mapping = vma->file ? vma->file->mapping : nullptr;
	if (!mapping)
		return;
	if (mapping == held) {
		__unlink_file_vma(vma);
		return;
	}
	i_mmap_lock_write(mapping);
	__unlink_file_vma(vma);
	i_mmap_unlock_write(mapping);
}

void vma_rmap_relink(vm_area_struct *vma, address_space *held)
{
	if (anon_vma *root = vma_anon_root(vma)) {
		down_write(&root->rwsem);
		anon_vma_interval_tree_post_update_vma(vma);
		up_write(&root->rwsem);
	}
	address_space *mapping = vma->file ? vma->file->mapping : nullptr;
	if (!mapping)
		return;
	if (mapping != held)
		i_mmap_lock_write(mapping);
	__unlink_file_vma(vma);
	__vma_link_file(vma);
	if (mapping != held)
		i_mmap_unlock_write(mapping);
}

// ---------------------------------------------------------------------------
// The file region tree.

void i_mmap_lock_write(address_space *mapping) { down_write(&mapping->i_mmap_rwsem); }
void i_mmap_unlock_write(address_space *mapping) { up_write(&mapping->i_mmap_rwsem); }
void i_mmap_lock_read(address_space *mapping) { down_read(&mapping->i_mmap_rwsem); }
void i_mmap_unlock_read(address_space *mapping) { up_read(&mapping->i_mmap_rwsem); }

bool mapping_mapped(address_space *mapping)
{
	return !RB_EMPTY_ROOT(&mapping->mmap_tree.rb_root);
}

static address_space *vma_mapping(const vm_area_struct *vma)
{
	return vma->file ? vma->file->mapping : nullptr;
}

void __vma_link_file(vm_area_struct *vma)
{
	address_space *mapping = vma_mapping(vma);
	if (!mapping || vma_in_file_tree(vma))
		return;
	if (vma->region_flags & REGION_SHARED)
		atomic_inc(&mapping->mmap_writable);
	vma_interval_tree_insert(vma, &mapping->mmap_tree);
}

void __unlink_file_vma(vm_area_struct *vma)
{
	address_space *mapping = vma_mapping(vma);
	if (!mapping || !vma_in_file_tree(vma))
		return;
	if (vma->region_flags & REGION_SHARED)
		atomic_dec(&mapping->mmap_writable);
	vma_interval_tree_remove(vma, &mapping->mmap_tree);
}

void vma_link_file(vm_area_struct *vma)
{
	address_space *mapping = vma_mapping(vma);
	if (!mapping)
		return;
	i_mmap_lock_write(mapping);
	__vma_link_file(vma);
	i_mmap_unlock_write(mapping);
}

void unlink_file_vma(vm_area_struct *vma)
{
	address_space *mapping = vma_mapping(vma);
	if (!mapping)
		return;
	i_mmap_lock_write(mapping);
	__unlink_file_vma(vma);
	i_mmap_unlock_write(mapping);
}

// ---------------------------------------------------------------------------
// anon_vma families.

static anon_vma *anon_vma_alloc(void)
{
	anon_vma *av = (anon_vma *)kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL);
	if (!av)
		return nullptr;
	atomic_set(&av->refcount, 1);
	av->child_count = 0;
	av->active_regions = 0;
	av->root = av;
	av->parent = av;
	return av;
}

static void anon_vma_free(anon_vma *av)
{
	// A reader that locked the root through a page may still be looking:
	// pass through its lock before the record goes.
	if (rwsem_is_locked(&av->root->rwsem)) {
		anon_vma_lock_write(av);
		anon_vma_unlock_write(av);
	}
	kmem_cache_free(anon_vma_cachep, av);
}

static void put_anon_vma(anon_vma *av)
{
	if (atomic_dec_and_test(&av->refcount))
		__put_anon_vma(av);
}

void __put_anon_vma(anon_vma *av)
{
	anon_vma *root = av->root;
	anon_vma_free(av);
	if (root != av && atomic_dec_and_test(&root->refcount))
		anon_vma_free(root);
}

static anon_vma_chain *chain_alloc(gfp_t gfp)
{
	return (anon_vma_chain *)kmem_cache_alloc(anon_vma_chain_cachep, gfp);
}

static void chain_free(anon_vma_chain *avc) { kmem_cache_free(anon_vma_chain_cachep, avc); }

// Caller holds av's root lock for writing.
static void chain_link(vm_area_struct *vma, anon_vma_chain *avc, anon_vma *av)
{
	avc->region = vma;
	avc->av = av;
	list_add(&avc->same_region_link, &vma->anon_links);
	anon_vma_interval_tree_insert(avc, &av->chain_tree);
}

// A neighbour's anon_vma that vma may share, so that the two may merge
// later: the neighbour is adjacent with contiguous offsets, the same kind
// of mapping, and the anon_vma is its only one.
static anon_vma *find_mergeable_anon_vma(vm_area_struct *vma)
{
	mm_struct *mm = vma->owner_mm;
	unsigned long ignore = REGION_ACCESS_FLAGS;
	auto fits = [&](vm_area_struct *a, vm_area_struct *b) {
		return a->region_end == b->region_start && a->file == b->file &&
		       !((a->region_flags ^ b->region_flags) & ~ignore) &&
		       a->page_offset + vma_pages(a) == b->page_offset;
	};
	vm_area_struct *next = vma_next_of(mm, vma);
	if (next && next->anon && list_is_singular(&next->anon_links) && fits(vma, next))
		return READ_ONCE(next->anon);
	vm_area_struct *prev = vma_prev_of(mm, vma);
	if (prev && prev->anon && list_is_singular(&prev->anon_links) && fits(prev, vma))
		return READ_ONCE(prev->anon);
	return nullptr;
}

int anon_vma_prepare(vm_area_struct *vma)
{
	if (READ_ONCE(vma->anon))
		return 0;
	anon_vma_chain *avc = chain_alloc(GFP_KERNEL);
	if (!avc)
		return -ENOMEM;
	anon_vma *av = find_mergeable_anon_vma(vma), *allocated = nullptr;
	if (!av) {
		av = anon_vma_alloc();
		if (!av) {
			chain_free(avc);
			return -ENOMEM;
		}
		av->child_count++;	// a root is its own parent
		allocated = av;
	}
	mm_struct *mm = vma->owner_mm;
	// Faults on one region may race here under the read lock: the first
	// to publish wins.
	anon_vma_lock_write(av);
	{
		spin_lock_guard g(&mm->table_lock);
		if (!vma->anon) {
			WRITE_ONCE(vma->anon, av);
			chain_link(vma, avc, av);
			av->active_regions++;
			allocated = nullptr;
			avc = nullptr;
		}
	}
	anon_vma_unlock_write(av);
	if (allocated)
		put_anon_vma(allocated);
	if (avc)
		chain_free(avc);
	return 0;
}

// Switches the held root lock to root's; one family has one root, so a
// switch other than the first is a fault of the caller.
static anon_vma *lock_root(anon_vma *held, anon_vma *root)
{
	if (root != held) {
		WARN_ON_ONCE(held);
		if (held)
			up_write(&held->rwsem);
		down_write(&root->rwsem);
	}
	return root;
}

static void unlock_root(anon_vma *held)
{
	if (held)
		up_write(&held->rwsem);
}

int anon_vma_clone(vm_area_struct *dst, vm_area_struct *src)
{
	anon_vma *root = nullptr;
	anon_vma_chain *pavc;
	// Oldest first: the source's list is newest first.
	list_for_each_entry_reverse(pavc, &src->anon_links, same_region_link) {
		anon_vma_chain *avc = chain_alloc(GFP_NOWAIT | __GFP_NOWARN);
		if (unlikely(!avc)) {
			unlock_root(root);
			root = nullptr;
			avc = chain_alloc(GFP_KERNEL);
			if (!avc) {
				dst->anon = nullptr;
				unlink_anon_vmas(dst);
				return -ENOMEM;
			}
		}
		anon_vma *av = pavc->av;
		root = lock_root(root, av->root);
		chain_link(dst, avc, av);
		// An anon_vma whose regions are all gone and that has no
		// children of its own is taken over instead of adding one.
		if (!dst->anon && src->anon && av->child_count < 2 && av->active_regions == 0)
			dst->anon = av;
	}
	if (dst->anon)
		dst->anon->active_regions++;
	unlock_root(root);
	return 0;
}

int anon_vma_fork(vm_area_struct *child, vm_area_struct *parent)
{
	if (!parent->anon)
		return 0;
	child->anon = nullptr;
	int err = anon_vma_clone(child, parent);
	if (err)
		return err;
	if (child->anon)
		return 0;
	anon_vma *av = anon_vma_alloc();
	anon_vma_chain *avc = av ? chain_alloc(GFP_KERNEL) : nullptr;
	if (!avc) {
		if (av)
			put_anon_vma(av);
		unlink_anon_vmas(child);
		return -ENOMEM;
	}
	av->active_regions++;
	av->root = parent->anon->root;
	av->parent = parent->anon;
	// The lock lives in the root: pin it.
	atomic_inc(&av->root->refcount);
	child->anon = av;
	anon_vma_lock_write(av);
	chain_link(child, avc, av);
	av->parent->child_count++;
	anon_vma_unlock_write(av);
	return 0;
}

void unlink_anon_vmas(vm_area_struct *vma)
{
	anon_vma *root = nullptr;
	anon_vma_chain *avc, *n;
	// Newest first; chains whose tree empties stay for the second pass.
	list_for_each_entry_safe(avc, n, &vma->anon_links, same_region_link) {
		anon_vma *av = avc->av;
		root = lock_root(root, av->root);
		anon_vma_interval_tree_remove(avc, &av->chain_tree);
		if (RB_EMPTY_ROOT(&av->chain_tree.rb_root)) {
			av->parent->child_count--;
			continue;
		}
		list_del(&avc->same_region_link);
		chain_free(avc);
	}
	if (vma->anon) {
		vma->anon->active_regions--;
		vma->anon = nullptr;
	}
	unlock_root(root);
	// The list order makes the root the last one dropped.
	list_for_each_entry_safe(avc, n, &vma->anon_links, same_region_link) {
		anon_vma *av = avc->av;
		list_del(&avc->same_region_link);
		chain_free(avc);
		put_anon_vma(av);
	}
}

bool anon_vma_single_link(vm_area_struct *vma)
{
	return vma->anon && list_is_singular(&vma->anon_links);
}

anon_vma *folio_get_anon_vma(folio *f)
{
	unsigned long mapping = (unsigned long)READ_ONCE(f->mapping);
	if ((mapping & 3) != PAGE_MAPPING_ANON || page_mapcount(f) <= 0)
		return nullptr;
	anon_vma *av = (anon_vma *)(mapping - PAGE_MAPPING_ANON);
	if (!atomic_inc_not_zero(&av->refcount))
		return nullptr;
	if (page_mapcount(f) <= 0) {
		put_anon_vma(av);
		return nullptr;
	}
	return av;
}

// ---------------------------------------------------------------------------
// Mapping counts.

void page_add_new_anon_rmap(page *p, vm_area_struct *vma, unsigned long address)
{
	atomic_set(&p->_mapcount, 0);
	p->index = vma->page_offset + ((address - vma->region_start) >> PAGE_SHIFT);
	WRITE_ONCE(p->mapping, (address_space *)((unsigned long)vma->anon | PAGE_MAPPING_ANON));
	SetPageFlag(p, PG_mappedtodisk);	// exclusive to this mapping
	if (vma->region_flags & REGION_LOCKED)
		mlock_new_folio(page_folio(p));
}

void page_move_anon_rmap(page *p, vm_area_struct *vma)
{
	WRITE_ONCE(p->mapping, (address_space *)((unsigned long)vma->anon | PAGE_MAPPING_ANON));
	SetPageFlag(p, PG_mappedtodisk);
}

void page_dup_anon_rmap(page *p)
{
	atomic_inc(&p->_mapcount);
}

void page_add_file_rmap(page *p, vm_area_struct *vma)
{
	atomic_inc(&p->_mapcount);
	if ((vma->region_flags & REGION_LOCKED) && !PageCompound(p))
		mlock_folio(page_folio(p));
}

void page_remove_rmap(page *p, vm_area_struct *vma)
{
	// A page leaving a locked region is unlocked; the regions that still
	// map it locked keep it from reclaim.
	if ((vma->region_flags & REGION_LOCKED) && !PageCompound(p))
		munlock_folio(page_folio(p));
	if (atomic_sub_return(1, &p->_mapcount) >= 0)
		return;
	// The last mapping is gone: an anonymous page forgets its anon_vma so
	// that it can go back to the allocator.
	if (PageAnon(p)) {
		WRITE_ONCE(p->mapping, nullptr);
		ClearPageFlag(p, PG_mappedtodisk);
	}
}

int folio_total_mapcount(folio *f)
{
	return page_mapcount(f);
}

// ---------------------------------------------------------------------------
// Finding a page's entries.

unsigned long page_address_in_vma(page *p, vm_area_struct *vma)
{
	unsigned long mapping = (unsigned long)READ_ONCE(p->mapping);
	if (mapping & PAGE_MAPPING_ANON) {
		anon_vma *av = (anon_vma *)(mapping & ~3ul);
		if (!vma->anon || !av || vma->anon->root != av->root)
			return -EFAULT;
	} else if (mapping && (!vma->file || vma->file->mapping != (address_space *)mapping)) {
		return -EFAULT;
	}
	if (p->index < vma->page_offset)
		return -EFAULT;
	unsigned long off = p->index - vma->page_offset;
	if (off >= vma_pages(vma))
		return -EFAULT;
	return vma->region_start + (off << PAGE_SHIFT);
}

u64 *mm_find_pmd(mm_struct *mm, unsigned long address)
{
	u64 top = mm->page_dir[pgd_index(address)];
	if (!(top & _PAGE_PRESENT))
		return nullptr;
	return (u64 *)__va((unsigned long)(top & PTE_PFN_MASK)) + pmd_index(address);
}

static unsigned long entry_pfn(u64 v) { return (unsigned long)((v & PTE_PFN_MASK) >> PAGE_SHIFT); }

static bool entry_matches(const mapped_walk *pvmw, u64 v)
{
	if (pvmw->flags & MAPPED_WALK_MIGRATION) {
		if (!is_swap_pte(v))
			return false;
		swap_entry e = pte_to_swp_entry(v);
		if (!is_migration_entry(e))
			return false;
		unsigned long pfn = swp_offset_pfn(e);
		return pfn - pvmw->pfn < pvmw->nr_pages;
	}
	if (!(v & _PAGE_PRESENT))
		return false;
	return entry_pfn(v) - pvmw->pfn < pvmw->nr_pages;
}

void page_vma_mapped_walk_done(mapped_walk *pvmw)
{
	if (pvmw->pte_ptr)
		pte_unmap_unlock(pvmw->pte_ptr, pvmw->pte_lock);
	pvmw->pte_ptr = nullptr;
}

bool page_vma_mapped_walk(mapped_walk *pvmw)
{
	vm_area_struct *vma = pvmw->area;
	mm_struct *mm = vma->owner_mm;
	unsigned long end;
	if (pvmw->nr_pages == 1) {
		end = pvmw->address + PAGE_SIZE;
	} else {
		end = vma->region_start + ((pvmw->index + pvmw->nr_pages - vma->page_offset) << PAGE_SHIFT);
		if (end > vma->region_end || end < vma->region_start)
			end = vma->region_end;
	}
	if (pvmw->pte_ptr)
		goto next_pte;
	while (pvmw->address < end) {
		{
			u64 *pmd = mm_find_pmd(mm, pvmw->address);
			if (!pmd) {
				pvmw->address = (pvmw->address + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);
				if (!pvmw->address)
					break;
				continue;
			}
			u64 pmdval = pte_read_lockless(pmd);
			if (!(pmdval & _PAGE_PRESENT) || (pmdval & _PAGE_PSE)) {
				pvmw->address = (pvmw->address + PMD_SIZE) & PMD_MASK;
				if (!pvmw->address)
					break;
				continue;
			}
			pvmw->pmd_ptr = pmd;
			pvmw->pte_ptr = __pte_offset_map_lock(mm, pmd, pvmw->address, &pvmw->pte_lock);
			if (!pvmw->pte_ptr)
				continue;	// the table went: look again
		}
		for (;;) {
			if (entry_matches(pvmw, READ_ONCE(*pvmw->pte_ptr)))
				return true;
next_pte:
			pvmw->address += PAGE_SIZE;
			if (pvmw->address >= end || !pvmw->address) {
				page_vma_mapped_walk_done(pvmw);
				return false;
			}
			if (!(pvmw->address & (PMD_SIZE - 1))) {
				page_vma_mapped_walk_done(pvmw);
				break;
			}
			pvmw->pte_ptr++;
		}
	}
	page_vma_mapped_walk_done(pvmw);
	return false;
}

static void mapped_walk_init(mapped_walk *pvmw, page *p, vm_area_struct *vma, unsigned long address,
			     unsigned int flags)
{
	*pvmw = {};
	pvmw->pfn = page_to_pfn(p);
	pvmw->nr_pages = 1;
	pvmw->index = p->index;
	pvmw->area = vma;
	pvmw->address = address;
	pvmw->flags = flags;
}

int page_mapped_in_vma(page *p, vm_area_struct *vma)
{
	unsigned long address = page_address_in_vma(p, vma);
	if (IS_ERR_VALUE(address))
		return 0;
	mapped_walk pvmw;
	mapped_walk_init(&pvmw, p, vma, address, MAPPED_WALK_SYNC);
	if (!page_vma_mapped_walk(&pvmw))
		return 0;
	page_vma_mapped_walk_done(&pvmw);
	return 1;
}

// ---------------------------------------------------------------------------
// Walks.

// The address of the page at index in vma, or -EFAULT.
static unsigned long vma_address(vm_area_struct *vma, unsigned long index)
{
	if (index < vma->page_offset)
		return -EFAULT;
	unsigned long off = index - vma->page_offset;
	if (off >= vma_pages(vma))
		return -EFAULT;
	return vma->region_start + (off << PAGE_SHIFT);
}

// Visits one region; false stops the walk.
static bool walk_visit(page *p, vm_area_struct *vma, rmap_walker *w)
{
	unsigned long address = vma_address(vma, p->index);
	if (IS_ERR_VALUE(address))
		return true;
	cond_resched();
	if (w->skip_region && w->skip_region(vma, w->arg))
		return true;
	if (!w->visit(p, vma, address, w->arg))
		return false;
	return !(w->finished && w->finished(p));
}

static void rmap_walk_anon(page *p, rmap_walker *w, bool locked)
{
	unsigned long mapping = (unsigned long)READ_ONCE(p->mapping);
	if ((mapping & 3) != PAGE_MAPPING_ANON)
		return;
	anon_vma *av = (anon_vma *)(mapping - PAGE_MAPPING_ANON);
	if (!locked) {
		if (!down_read_trylock(&av->root->rwsem)) {
			if (w->no_wait) {
				w->gave_up = true;
				return;
			}
			anon_vma_lock_read(av);
		}
	}
	unsigned long index = p->index;
	for (anon_vma_chain *avc = anon_vma_interval_tree_iter_first(&av->chain_tree, index, index); avc;
	     avc = anon_vma_interval_tree_iter_next(avc, index, index))
		if (!walk_visit(p, avc->region, w))
			break;
	if (!locked)
		anon_vma_unlock_read(av);
}

static void rmap_walk_file(page *p, rmap_walker *w, bool locked)
{
	address_space *mapping = READ_ONCE(p->mapping);
	if (!mapping || ((unsigned long)mapping & 3))
		return;
	if (!locked) {
		if (!down_read_trylock(&mapping->i_mmap_rwsem)) {
			if (w->no_wait) {
				w->gave_up = true;
				return;
			}
			i_mmap_lock_read(mapping);
		}
	}
	unsigned long index = p->index;
	for (vm_area_struct *vma = vma_interval_tree_iter_first(&mapping->mmap_tree, index, index); vma;
	     vma = vma_interval_tree_iter_next(vma, index, index))
		if (!walk_visit(p, vma, w))
			break;
	if (!locked)
		i_mmap_unlock_read(mapping);
}

static void rmap_walk_any(page *p, rmap_walker *w, bool locked)
{
	if (PageAnon(p))
		rmap_walk_anon(p, w, locked);
	else
		rmap_walk_file(p, w, locked);
}

void rmap_walk(page *p, rmap_walker *w) { rmap_walk_any(p, w, false); }
void rmap_walk_locked(page *p, rmap_walker *w) { rmap_walk_any(p, w, true); }

void rmap_walk(page *p, bool (*fn)(page *p, vm_area_struct *vma, unsigned long address, void *arg),
	       void *arg)
{
	rmap_walker w = {};
	w.arg = arg;
	w.visit = fn;
	rmap_walk(p, &w);
}

// ---------------------------------------------------------------------------
// Unmapping.

static bool unmap_one(page *p, vm_area_struct *vma, unsigned long address, void *arg)
{
	unsigned int flags = (unsigned int)(unsigned long)arg;
	mm_struct *mm = vma->owner_mm;
	mapped_walk pvmw;
	mapped_walk_init(&pvmw, p, vma, address, flags & UNMAP_SYNC ? MAPPED_WALK_SYNC : 0);
	mmu_notifier_range range = {mm, address, address + PAGE_SIZE, MMU_NOTIFIER_RANGE_BLOCKABLE, MN_CLEAR,
				    nullptr};
	(void)mmu_notifier_invalidate_range_start(&range);
	bool ret = true;
	while (page_vma_mapped_walk(&pvmw)) {
		if (!(flags & UNMAP_IGNORE_MLOCK) && (vma->region_flags & REGION_LOCKED)) {
			// The locked region keeps it, unevictable from now on.
			if (!PageCompound(p))
				mlock_folio(page_folio(p));
			page_vma_mapped_walk_done(&pvmw);
			ret = false;
			break;
		}
		u64 old = ptep_clear_flush(vma, pvmw.address, pvmw.pte_ptr);
		if (old & (_PAGE_DIRTY | _PAGE_SAVED_DIRTY)) {
			if (PageAnon(p))
				SetPageFlag(p, PG_dirty);
			else
				folio_mark_dirty(page_folio(p));
		}
		unsigned long rss = (unsigned long)(mm_counter_read(mm, MM_FILEPAGES) +
						    mm_counter_read(mm, MM_ANONPAGES) +
						    mm_counter_read(mm, MM_SHMEMPAGES));
		if (rss > mm->rss_high_water)
			mm->rss_high_water = rss;
		if (PageAnon(p))
			add_mm_counter(mm, MM_ANONPAGES, -1);
		else
			add_mm_counter(mm, PageFlag(p, PG_swapbacked) ? MM_SHMEMPAGES : MM_FILEPAGES, -1);
		page_remove_rmap(p, vma);
		// The entry's reference; the caller holds its own.
		put_page_testzero(p);
	}
	mmu_notifier_invalidate_range_end(&range);
	return ret;
}

static bool folio_not_mapped(page *p) { return page_mapcount(p) <= 0; }

bool try_to_unmap(page *p, unsigned int flags)
{
	rmap_walker w = {};
	w.arg = (void *)(unsigned long)flags;
	w.visit = unmap_one;
	w.finished = folio_not_mapped;
	if (flags & UNMAP_RMAP_LOCKED)
		rmap_walk_locked(p, &w);
	else
		rmap_walk(p, &w);
	return page_mapcount(p) <= 0;
}

bool try_to_unmap(page *p)
{
	return try_to_unmap(p, 0);
}

// ---------------------------------------------------------------------------
// Reference and dirty walks.

struct referenced_tally {
	int mapcount;
	int referenced;
	unsigned long region_flags;
};

static bool referenced_one(page *p, vm_area_struct *vma, unsigned long address, void *arg)
{
	referenced_tally *t = (referenced_tally *)arg;
	mapped_walk pvmw;
	mapped_walk_init(&pvmw, p, vma, address, 0);
	int referenced = 0;
	while (page_vma_mapped_walk(&pvmw)) {
		if (vma->region_flags & REGION_LOCKED) {
			if (!PageCompound(p))
				mlock_folio(page_folio(p));
			page_vma_mapped_walk_done(&pvmw);
			t->region_flags |= REGION_LOCKED;
			return false;
		}
		if (ptep_clear_flush_young(vma, pvmw.address, pvmw.pte_ptr))
			referenced++;
		if (mmu_notifier_clear_flush_young(vma->owner_mm, pvmw.address, pvmw.address + PAGE_SIZE))
			referenced++;
		t->mapcount--;
	}
	if (referenced) {
		t->referenced++;
		t->region_flags |= vma->region_flags & ~REGION_LOCKED;
	}
	return t->mapcount > 0;
}

static bool skip_without_recency(vm_area_struct *vma, void *arg)
{
	(void)arg;
	return vma->region_flags & (REGION_SEQ_READ | REGION_RAND_READ);
}

int folio_referenced(folio *f, bool is_locked, unsigned long *region_flags)
{
	*region_flags = 0;
	referenced_tally t = {folio_total_mapcount(f), 0, 0};
	if (!t.mapcount || !READ_ONCE(f->mapping))
		return 0;
	bool we_locked = false;
	if (!is_locked && !PageAnon(f)) {
		if (!folio_trylock(f))
			return 1;
		we_locked = true;
	}
	rmap_walker w = {};
	w.arg = &t;
	w.no_wait = true;
	w.visit = referenced_one;
	w.skip_region = skip_without_recency;
	rmap_walk(f, &w);
	*region_flags = t.region_flags;
	if (we_locked)
		folio_unlock(f);
	return w.gave_up ? -1 : t.referenced;
}

static bool mkclean_one(page *p, vm_area_struct *vma, unsigned long address, void *arg)
{
	int *cleaned = (int *)arg;
	mapped_walk pvmw;
	mapped_walk_init(&pvmw, p, vma, address, MAPPED_WALK_SYNC);
	mmu_notifier_range range = {vma->owner_mm, address, address + PAGE_SIZE, MMU_NOTIFIER_RANGE_BLOCKABLE,
				    MN_PROTECT_PAGE, nullptr};
	(void)mmu_notifier_invalidate_range_start(&range);
	while (page_vma_mapped_walk(&pvmw)) {
		u64 v = READ_ONCE(*pvmw.pte_ptr);
		if (!(v & (_PAGE_DIRTY | _PAGE_RW)))
			continue;
		v = ptep_clear_flush(vma, pvmw.address, pvmw.pte_ptr);
		v &= ~(_PAGE_DIRTY | _PAGE_RW);
		set_pte_atomic_pae(pvmw.pte_ptr, v);
		(*cleaned)++;
	}
	mmu_notifier_invalidate_range_end(&range);
	return true;
}

static bool skip_unshared(vm_area_struct *vma, void *arg)
{
	(void)arg;
	return !(vma->region_flags & REGION_SHARED);
}

int folio_mkclean(folio *f)
{
	BUG_ON(!folio_test_locked(f));
	if (page_mapcount(f) <= 0 || !READ_ONCE(f->mapping) || PageAnon(f))
		return 0;
	int cleaned = 0;
	rmap_walker w = {};
	w.arg = &cleaned;
	w.visit = mkclean_one;
	w.skip_region = skip_unshared;
	rmap_walk(f, &w);
	return cleaned;
}

// ---------------------------------------------------------------------------
// Removing file ranges from address spaces.

static void unmap_mapping_range_tree(rbtree_root_cached *root, unsigned long first, unsigned long last,
				     const zap_details *details)
{
	for (vm_area_struct *vma = vma_interval_tree_iter_first(root, first, last); vma;
	     vma = vma_interval_tree_iter_next(vma, first, last)) {
		unsigned long vba = vma->page_offset, vea = vba + vma_pages(vma) - 1;
		unsigned long zba = max(first, vba), zea = min(last, vea);
		zap_page_range_single_details(vma, vma->region_start + ((zba - vba) << PAGE_SHIFT),
					      (zea - zba + 1) << PAGE_SHIFT, details);
	}
}

void unmap_mapping_pages(address_space *mapping, unsigned long start, unsigned long nr, bool even_cows)
{
	unsigned long last = start + nr - 1;
	if (!nr || last < start)
		last = ~0ul;
	zap_details details = {nullptr, even_cows};
	i_mmap_lock_read(mapping);
	if (mapping_mapped(mapping))
		unmap_mapping_range_tree(&mapping->mmap_tree, start, last, &details);
	i_mmap_unlock_read(mapping);
}

void unmap_mapping_range(address_space *mapping, loff_t holebegin, loff_t holelen, int even_cows)
{
	unsigned long first = (unsigned long)(holebegin >> PAGE_SHIFT);
	unsigned long nr = 0;
	if (holelen) {
		nr = (unsigned long)((holelen + PAGE_SIZE - 1) >> PAGE_SHIFT);
		// A hole past what page indices can reach runs to the end.
		loff_t holeend = (holebegin + holelen + PAGE_SIZE - 1) >> PAGE_SHIFT;
		if (holeend > (loff_t)ULONG_MAX)
			nr = 0;
	}
	unmap_mapping_pages(mapping, first, nr, even_cows);
}

void unmap_mapping_folio(folio *f)
{
	address_space *mapping = f->mapping;
	BUG_ON(!folio_test_locked(f));
	if (!mapping)
		return;
	zap_details details = {f, false};
	unsigned long first = f->index, last = first + folio_nr_pages(f) - 1;
	i_mmap_lock_read(mapping);
	if (mapping_mapped(mapping))
		unmap_mapping_range_tree(&mapping->mmap_tree, first, last, &details);
	i_mmap_unlock_read(mapping);
}
