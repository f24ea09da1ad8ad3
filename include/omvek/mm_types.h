// The address-space record (mm_struct), its mapped regions
// (vm_area_struct), the operations a mapper attaches to a region, special
// mappings and the record of one page fault.
#pragma once

#include <omvek/types.h>
#include <omvek/spinlock.h>
#include <omvek/atomic.h>
#include <omvek/list.h>
#include <omvek/maple_tree.h>
#include <omvek/rwsem.h>
#include <omvek/cpumask.h>
#include <omvek/rbtree.h>

struct file;
struct page;
struct task_struct;
struct anon_vma;
struct mm_struct;
struct vm_area_struct;
struct fault_context;

// Region flags (region_flags).
#define REGION_NONE 0x00000000ul
#define REGION_READ 0x00000001ul
#define REGION_WRITE 0x00000002ul
#define REGION_EXEC 0x00000004ul
#define REGION_SHARED 0x00000008ul
#define REGION_MAY_READ 0x00000010ul
#define REGION_MAY_WRITE 0x00000020ul
#define REGION_MAY_EXEC 0x00000040ul
#define REGION_MAY_SHARE 0x00000080ul
#define REGION_GROWS_DOWN 0x00000100ul
#define REGION_PFN_MAP 0x00000400ul
#define REGION_LOCKED 0x00002000ul
#define REGION_IO 0x00004000ul
#define REGION_SEQ_READ 0x00008000ul
#define REGION_RAND_READ 0x00010000ul
#define REGION_NO_COPY 0x00020000ul
#define REGION_NO_EXPAND 0x00040000ul
#define REGION_LOCK_ON_FAULT 0x00080000ul
#define REGION_ACCOUNTED 0x00100000ul
#define REGION_NO_RESERVE 0x00200000ul
#define REGION_HUGE_TLB 0x00400000ul
#define REGION_SYNC 0x00800000ul
#define REGION_ARCH_1 0x01000000ul
#define REGION_WIPE_ON_FORK 0x02000000ul
#define REGION_NO_DUMP 0x04000000ul
#define REGION_MIXED_MAP 0x10000000ul
#define REGION_HUGE_PAGE 0x20000000ul
#define REGION_NO_HUGE_PAGE 0x40000000ul
#define REGION_MERGEABLE 0x80000000ul
// Never merged or expanded.
#define REGION_SPECIAL (REGION_IO | REGION_NO_EXPAND | REGION_PFN_MAP | REGION_MIXED_MAP)
static_assert(REGION_SPECIAL == 0x10044400ul);
#define REGION_ACCESS_FLAGS (REGION_READ | REGION_WRITE | REGION_EXEC)
#define REGION_LOCKED_MASK (REGION_LOCKED | REGION_LOCK_ON_FAULT)

// Fault flags (fault_context.flags).
#define FLT_WRITE 0x1u
#define FLT_MKWRITE 0x2u
#define FLT_ALLOW_RETRY 0x4u
#define FLT_RETRY_NOWAIT 0x8u
#define FLT_KILLABLE 0x10u
#define FLT_TRIED 0x20u
#define FLT_USER 0x40u
#define FLT_REMOTE 0x80u
#define FLT_INSTRUCTION 0x100u
#define FLT_INTERRUPTIBLE 0x200u
#define FLT_UNSHARE 0x400u
#define FLT_ORIG_VALID 0x800u
#define FLT_DEFAULT (FLT_ALLOW_RETRY | FLT_KILLABLE | FLT_INTERRUPTIBLE)

// Fault results.
typedef unsigned int vm_fault_t;
#define VM_FAULT_OOM 0x1u
#define VM_FAULT_BUS 0x2u
#define VM_FAULT_MAJ 0x4u
#define VM_FAULT_POISON 0x10u
#define VM_FAULT_POISON_LARGE 0x20u
#define VM_FAULT_SEGV 0x40u
#define VM_FAULT_NO_PAGE 0x100u
#define VM_FAULT_PAGE_LOCKED 0x200u
#define VM_FAULT_AGAIN 0x400u
#define VM_FAULT_SMALLER 0x800u
#define VM_FAULT_COW_DONE 0x1000u
#define VM_FAULT_FINISHED 0x4000u
#define VM_FAULT_ANY_ERROR 0x873u
static_assert(VM_FAULT_ANY_ERROR == (VM_FAULT_OOM | VM_FAULT_BUS | VM_FAULT_POISON |
				     VM_FAULT_POISON_LARGE | VM_FAULT_SEGV | VM_FAULT_SMALLER));

// What a mapper attaches to a region; every slot may be empty.
struct vm_ops_table {
	void (*open)(vm_area_struct *vma);
	void (*close)(vm_area_struct *vma);
	int (*may_split)(vm_area_struct *vma, unsigned long addr);
	int (*mremap)(vm_area_struct *vma);
	int (*mprotect)(vm_area_struct *vma, unsigned long start, unsigned long end,
			unsigned long newflags);
	vm_fault_t (*fault)(fault_context *ctx);
	vm_fault_t (*huge_fault)(fault_context *ctx, unsigned int order);
	vm_fault_t (*map_pages)(fault_context *ctx, unsigned long start_pgoff, unsigned long end_pgoff);
	unsigned long (*pagesize)(vm_area_struct *vma);
	vm_fault_t (*page_mkwrite)(fault_context *ctx);
	vm_fault_t (*pfn_mkwrite)(fault_context *ctx);
	int (*access)(vm_area_struct *vma, unsigned long addr, void *buf, int len, int write);
	const char *(*name)(vm_area_struct *vma);
	page *(*find_special_page)(vm_area_struct *vma, unsigned long addr);
};
static_assert(sizeof(vm_ops_table) == 14 * sizeof(void *));

// The table of a region whose mapper is gone, or that has none yet.
extern const vm_ops_table empty_region_ops;

// A kernel-provided mapping such as the vDSO.
struct special_mapping {
	const char *name;
	page **pages;		// null-terminated
	vm_fault_t (*fault)(const special_mapping *sm, vm_area_struct *vma, fault_context *ctx);
	int (*mremap)(const special_mapping *sm, vm_area_struct *new_vma);
};

// One mapped region [region_start, region_end) of an address space.
struct vm_area_struct {
	unsigned long region_start;
	unsigned long region_end;
	mm_struct *owner_mm;
	u64 page_prot;			// entry bits; one atomic store
	unsigned long region_flags;
	rbtree_node file_node;		// in the file's region tree; cleared: not in it
	unsigned long file_node_last;	// largest last page offset of its subtree
	list_head anon_links;		// anon_vma_chain links
	anon_vma *anon;
	const vm_ops_table *ops;	// null: anonymous
	unsigned long page_offset;	// of region_start, in pages
	struct file *file;
	void *private_data;
	atomic_t swap_ra_state;
};

static inline bool vma_is_anonymous(const vm_area_struct *vma) { return !vma->ops; }
static inline unsigned long vma_pages(const vm_area_struct *vma)
{
	return (vma->region_end - vma->region_start) >> 12;
}
// Copy-on-write: may become writable, writes stay private.
static inline bool is_cow_mapping(unsigned long flags)
{
	return (flags & (REGION_SHARED | REGION_MAY_WRITE)) == REGION_MAY_WRITE;
}

// Resident-page counters.
enum {
	MM_FILEPAGES,
	MM_ANONPAGES,
	MM_SWAPENTS,
	MM_SHMEMPAGES,
	NR_MM_COUNTERS,
};

// mm_flags bits.
#define MMF_DUMP_MASK_DEFAULT_ELF 140ul
#define MMF_DISABLE_THP 24
#define MMF_MULTIPROCESS 26
#define MMF_OOM_SKIP 21
#define MMF_HAS_MDWE 28
#define MMF_HAS_MDWE_NO_INHERIT 30
#define MMF_INIT_MASK 0x110007fful

struct mm_struct {
	// References to the record itself; all users together hold one.
	atomic_t hold_count;
	maple_tree region_tree;		// [start, end - 1] -> vm_area_struct
	unsigned long (*get_area_fn)(file *filp, unsigned long addr, unsigned long len,
				     unsigned long pgoff, unsigned long flags);
	unsigned long map_base;
	unsigned long legacy_map_base;
	unsigned long user_top;
	u64 *page_dir;			// top-level directory (4 PAE entries)
	unsigned long membarrier_state;
	atomic_t user_count;
	atomic_long_t page_table_bytes;
	int region_count;
	spinlock_t table_lock;		// page tables and some counters
	rw_semaphore mmap_lock;
	list_head swap_mm_link;
	unsigned long rss_high_water;
	unsigned long vm_high_water;
	unsigned long total_pages;
	unsigned long locked_pages;
	atomic64_t pinned_pages;
	unsigned long data_pages;
	unsigned long exec_pages;
	unsigned long stack_pages;
	unsigned long default_region_flags;
	unsigned long wp_seq;
	spinlock_t layout_lock;
	unsigned long code_start, code_end, data_start, data_end;
	unsigned long heap_start, heap_end, stack_start;
	unsigned long args_start, args_end, envs_start, envs_end;
	unsigned long saved_aux[2 * (2 + 20 + 1)];
	// stand-in(mm): per-CPU batching of the resident counters; they are
	// plain atomics until the per-CPU counters come.
	atomic_long_t rss_counters[NR_MM_COUNTERS];
	unsigned long mm_flags;
	void *notifier_state;
	atomic_t pending_flushes;
	atomic_t batched_flush_count;
	task_struct *owner;
	file *exe_file;
	// Architecture context: processors that have this address space
	// loaded, and its TLB generation.
	cpumask_t cpu_bitmap;
	u64 context_id;
	atomic64_t tlb_gen;
	unsigned long vdso;		// user address of the vDSO text, 0 when none
};

// The kernel's own address space: its directory is initial_page_table.
extern mm_struct init_mm;

static inline cpumask_t *mm_cpumask(mm_struct *mm) { return &mm->cpu_bitmap; }

// The record of one page fault, built by handle_mm_fault.
struct fault_context {
	vm_area_struct *area;
	gfp_t alloc_gfp;
	unsigned long index;
	unsigned long addr;
	unsigned long exact_addr;
	unsigned int flags;
	u64 *pmd_ptr;
	u64 *pud_ptr;
	u64 seen_pte;
	struct page *copy_page;
	struct page *page;
	u64 *pte_ptr;
	spinlock_t *pte_lock;
	struct page *spare_table;
};
