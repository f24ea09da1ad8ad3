// The reverse map beyond the basic calls in mm.h: anon_vma families and
// their chains, the interval trees over page offsets that find the regions
// mapping a page (an anon_vma's chain tree, a file's region tree), walks
// over every mapping of a page and the operations built on them, and the
// removal of a file range from every address space that maps it.
#pragma once

#include <omvek/mm.h>
#include <omvek/rbtree.h>
#include <omvek/rwsem.h>

struct address_space;
struct folio;

// One family of anonymous pages: the pages a region made, and the regions
// (its own, its splits and its forked copies) that may map them.
struct anon_vma {
	anon_vma *root;		// the family's oldest; its lock guards all
	rw_semaphore rwsem;	// only the root's is taken
	atomic_t refcount;
	unsigned int child_count;	// records whose parent is this one (a root counts itself)
	unsigned int active_regions;	// regions whose anon points here
	anon_vma *parent;
	rbtree_root_cached chain_tree;	// anon_vma_chain by page-offset interval
};

// Links one region to one anon_vma it may hold pages of.
struct anon_vma_chain {
	vm_area_struct *region;
	anon_vma *av;
	list_head same_region_link;	// on region->anon_links, newest first
	rbtree_node tree_node;		// in av->chain_tree
	unsigned long subtree_last;
};

void anon_vma_init(void);
static inline void anon_vma_lock_write(anon_vma *av) { down_write(&av->root->rwsem); }
static inline void anon_vma_unlock_write(anon_vma *av) { up_write(&av->root->rwsem); }
static inline void anon_vma_lock_read(anon_vma *av) { down_read(&av->root->rwsem); }
static inline void anon_vma_unlock_read(anon_vma *av) { up_read(&av->root->rwsem); }
// The child region of a fork joins its parent's family with an anon_vma of
// its own (or an orphan of the family reused); 0 or -ENOMEM.
[[nodiscard]] int anon_vma_fork(vm_area_struct *child, vm_area_struct *parent);
// Dropped when the count of references reaches zero.
void __put_anon_vma(anon_vma *av);
// The anon_vma an anonymous folio points at, with a reference, or null.
anon_vma *folio_get_anon_vma(folio *f);

// Interval trees keyed by a region's [page offset, page offset + pages - 1].
void vma_interval_tree_insert(vm_area_struct *node, rbtree_root_cached *root);
void vma_interval_tree_insert_after(vm_area_struct *node, vm_area_struct *prev, rbtree_root_cached *root);
void vma_interval_tree_remove(vm_area_struct *node, rbtree_root_cached *root);
vm_area_struct *vma_interval_tree_iter_first(rbtree_root_cached *root, unsigned long start, unsigned long last);
vm_area_struct *vma_interval_tree_iter_next(vm_area_struct *node, unsigned long start, unsigned long last);
void anon_vma_interval_tree_insert(anon_vma_chain *node, rbtree_root_cached *root);
void anon_vma_interval_tree_remove(anon_vma_chain *node, rbtree_root_cached *root);
anon_vma_chain *anon_vma_interval_tree_iter_first(rbtree_root_cached *root, unsigned long start,
						  unsigned long last);
anon_vma_chain *anon_vma_interval_tree_iter_next(anon_vma_chain *node, unsigned long start,
						 unsigned long last);

// Bounds changes of a linked region: its chains and its node in the file
// tree leave their trees first and come back with the new interval. The
// first two need the anon_vma root lock held for writing; the last two
// take the locks themselves, except the i_mmap_rwsem of held, which the
// caller holds for writing (or null). All may be repeated.
void anon_vma_interval_tree_pre_update_vma(vm_area_struct *vma);
void anon_vma_interval_tree_post_update_vma(vm_area_struct *vma);
void vma_rmap_unlink(vm_area_struct *vma, address_space *held);
void vma_rmap_relink(vm_area_struct *vma, address_space *held);
// A file region enters or leaves its mapping's region tree (taking the
// mapping's lock); both are harmless for anonymous regions and repeats.
void vma_link_file(vm_area_struct *vma);
void unlink_file_vma(vm_area_struct *vma);
// The same with the mapping's i_mmap_rwsem already held for writing.
void __vma_link_file(vm_area_struct *vma);
void __unlink_file_vma(vm_area_struct *vma);
static inline bool vma_in_file_tree(const vm_area_struct *vma) { return !RB_EMPTY_NODE(&vma->file_node); }

void i_mmap_lock_write(address_space *mapping);
void i_mmap_unlock_write(address_space *mapping);
void i_mmap_lock_read(address_space *mapping);
void i_mmap_unlock_read(address_space *mapping);
bool mapping_mapped(address_space *mapping);

// A walk over every mapping of a page.
struct rmap_walker {
	void *arg;
	bool no_wait;	// do not sleep for a lock: give up instead
	bool gave_up;
	bool (*visit)(page *p, vm_area_struct *vma, unsigned long address, void *arg);
	bool (*finished)(page *p);
	bool (*skip_region)(vm_area_struct *vma, void *arg);
};
// rmap_walk (mm.h) takes the anon_vma or file lock; the locked form is for
// callers that hold it.
void rmap_walk_locked(page *p, rmap_walker *w);

// The cursor of page_vma_mapped_walk.
#define MAPPED_WALK_SYNC 1u
#define MAPPED_WALK_MIGRATION 2u
struct mapped_walk {
	unsigned long pfn;
	unsigned long nr_pages;
	unsigned long index;
	vm_area_struct *area;
	unsigned long address;
	u64 *pmd_ptr;
	u64 *pte_ptr;
	spinlock_t *pte_lock;
	unsigned int flags;
};
// The next entry of the cursor's region that maps the page, mapped and
// locked; false (with nothing held) when there is none.
bool page_vma_mapped_walk(mapped_walk *pvmw);
void page_vma_mapped_walk_done(mapped_walk *pvmw);
// 1 when an entry of vma maps p.
int page_mapped_in_vma(page *p, vm_area_struct *vma);

// Unmap flags.
#define UNMAP_SPLIT_HUGE 0x4u
#define UNMAP_IGNORE_MLOCK 0x8u
#define UNMAP_SYNC 0x10u
#define UNMAP_POISON 0x20u
#define UNMAP_BATCH_FLUSH 0x40u
#define UNMAP_RMAP_LOCKED 0x80u
// The number of regions in which the page was found referenced (accessed
// bits cleared), -1 when a lock was contended; *region_flags gets the union
// of their flags.
int folio_referenced(folio *f, bool is_locked, unsigned long *region_flags);
// Makes every shared writable mapping of the locked folio read-only and
// clean; the number of entries cleaned.
int folio_mkclean(folio *f);
int folio_total_mapcount(folio *f);
void page_add_file_rmap(page *p, vm_area_struct *vma);
// The page, now mapped by vma alone, moves to vma's anon_vma.
void page_move_anon_rmap(page *p, vm_area_struct *vma);

// Removing file pages from user address spaces. Ranges are in bytes
// (holelen 0: to the end of the file) or pages (nr 0: to the end); private
// copies of the pages go too when even_cows is set.
void unmap_mapping_range(address_space *mapping, loff_t holebegin, loff_t holelen, int even_cows);
void unmap_mapping_pages(address_space *mapping, unsigned long start, unsigned long nr, bool even_cows);
// The locked folio's own entries only (private copies stay).
void unmap_mapping_folio(folio *f);
