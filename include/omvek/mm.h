// Page frames: the page record, conversions between records, frame numbers
// and addresses, reference counts, and the memory core's start-up calls.
#pragma once

#include <omvek/types.h>
#include <omvek/kernel.h>
#include <omvek/bitops.h>
#include <omvek/list.h>
#include <omvek/atomic.h>
#include <omvek/gfp.h>
#include <omvek/mmzone.h>
#include <omvek/page-flags.h>
#include <asm/page_32.h>
#include <omvek/uaccess.h>

struct address_space;
struct task_struct;
struct mm_struct;

// One record per 4 KiB frame. The record is padded to a multiple of two
// words so that the slab view can swap its free-list and counter words with
// one 8-byte compare-exchange.
struct page {
	unsigned long flags;	// page-flag bits, zone in bits 30-31
	union {
		// Free pages: the free-list or per-CPU list link. A fresh
		// allocation carries 2 in the first word when it came from
		// reserves. Tail pages: the head's address plus 1.
		list_head lru;
		list_head buddy_list;
		list_head pcp_list;
		struct {
			unsigned long compound_head;
			unsigned long compound_word1;
		};
	};
	address_space *mapping;	// low 2 bits: mapping kind
	unsigned long index;	// on a per-CPU list: that list's migrate type
	unsigned long private_data; // free buddy head: its order
	atomic_t _mapcount;	// -1, or a page type (PAGE_TYPE_BASE ...)
	atomic_t _refcount;	// 0 while free
	unsigned long memcg_data;
	unsigned long _pad;
};
static_assert(sizeof(page) == 40);
static_assert(offsetof(page, lru) == 4 && offsetof(page, mapping) == 12);
static_assert(offsetof(page, private_data) == 20 && offsetof(page, _refcount) == 28);

// Clearing of memory on allocation and on free (boot options of the page
// allocator, shared by the slab layer).
extern bool init_on_alloc;
extern bool init_on_free;
extern page *mem_map;
extern unsigned long max_mapnr;
extern unsigned long max_low_pfn;	// end of low memory (frames)
extern unsigned long max_pfn;		// end of all memory (frames)
extern unsigned long min_low_pfn;
extern unsigned long highstart_pfn, highend_pfn;
extern void *high_memory;
extern unsigned long totalram_pages_count;	// atomic through the helpers
extern unsigned long totalhigh_pages_count;
extern unsigned long totalreserve_pages;
extern int min_free_kbytes;
extern int watermark_boost_factor;
extern int watermark_scale_factor;
extern int percpu_pagelist_high_fraction;
extern int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES];
extern gfp_t gfp_allowed_mask;
extern unsigned long nr_kernel_pages, nr_all_pages;

#define PAGE_ALIGN(addr) ALIGN((unsigned long)(addr), PAGE_SIZE)
#define PFN_UP(x) (((x) + PAGE_SIZE - 1) >> PAGE_SHIFT)
#define PFN_DOWN(x) ((x) >> PAGE_SHIFT)
#define PFN_PHYS(x) ((u64)(x) << PAGE_SHIFT)
#define PHYS_PFN(x) ((unsigned long)((x) >> PAGE_SHIFT))

static inline unsigned long page_to_pfn(const page *p) { return (unsigned long)(p - mem_map); }
static inline page *pfn_to_page(unsigned long pfn) { return mem_map + pfn; }
static inline bool pfn_valid(unsigned long pfn) { return mem_map && pfn < max_mapnr; }
static inline u64 page_to_phys(const page *p) { return PFN_PHYS(page_to_pfn(p)); }

static inline enum zone_type page_zonenum(const page *p)
{
	return (enum zone_type)((p->flags >> ZONES_PGSHIFT) & ZONES_MASK);
}
static inline zone *page_zone(const page *p) { return &contig_page_data.node_zones[page_zonenum(p)]; }
static inline pglist_data *page_pgdat(const page *p) { return &contig_page_data; }
static inline int page_to_nid(const page *p) { return 0; }
static inline void set_page_zone(page *p, enum zone_type z)
{
	p->flags = (p->flags & ~(ZONES_MASK << ZONES_PGSHIFT)) | ((unsigned long)z << ZONES_PGSHIFT);
}
static inline bool page_is_highmem(const page *p) { return is_highmem_idx(page_zonenum(p)); }

// Direct-map address of a low-memory page.
static inline void *lowmem_page_address(const page *p) { return __va(PFN_PHYS(page_to_pfn(p))); }
static inline page *virt_to_page(const void *addr) { return pfn_to_page(__pa(addr) >> PAGE_SHIFT); }
static inline bool virt_addr_valid(const void *addr)
{
	return (unsigned long)addr >= PAGE_OFFSET && (unsigned long)addr < (unsigned long)high_memory &&
	       pfn_valid(__pa(addr) >> PAGE_SHIFT);
}

// The direct-map address of a page, or null for a high-memory page that
// is not mapped permanently.
void *page_address(const page *page);

// Flag bits.
static inline bool PageFlag(const page *p, int bit) { return (READ_ONCE(p->flags) >> bit) & 1; }
static inline void __SetPageFlag(page *p, int bit) { p->flags |= 1ul << bit; }
static inline void __ClearPageFlag(page *p, int bit) { p->flags &= ~(1ul << bit); }
static inline void SetPageFlag(page *p, int bit) { __atomic_fetch_or(&p->flags, 1ul << bit, __ATOMIC_RELAXED); }
static inline void ClearPageFlag(page *p, int bit) { __atomic_fetch_and(&p->flags, ~(1ul << bit), __ATOMIC_RELAXED); }

static inline bool PageReserved(const page *p) { return PageFlag(p, PG_reserved); }
static inline void SetPageReserved(page *p) { __SetPageFlag(p, PG_reserved); }
static inline void __SetPageReserved(page *p) { __SetPageFlag(p, PG_reserved); }
static inline void ClearPageReserved(page *p) { __ClearPageFlag(p, PG_reserved); }
static inline void __ClearPageReserved(page *p) { __ClearPageFlag(p, PG_reserved); }
static inline bool PageHead(const page *p) { return PageFlag(p, PG_head); }
static inline bool PageTail(const page *p) { return READ_ONCE(p->compound_head) & 1; }
static inline bool PageCompound(const page *p) { return PageHead(p) || PageTail(p); }
static inline bool PageMlocked(const page *p) { return PageFlag(p, PG_mlocked); }
static inline bool PageSlab(const page *p) { return PageFlag(p, PG_slab); }
static inline bool PageLRU(const page *p) { return PageFlag(p, PG_lru); }
static inline bool PageReported(const page *p) { return PageFlag(p, PG_reported); }

static inline page *compound_head(const page *p)
{
	unsigned long head = READ_ONCE(p->compound_head);
	if (unlikely(head & 1))
		return (page *)(head - 1);
	return (page *)p;
}
static inline void set_compound_head(page *p, page *head)
{
	WRITE_ONCE(p->compound_head, (unsigned long)head + 1);
}
static inline void clear_compound_head(page *p) { WRITE_ONCE(p->compound_head, 0); }

// The first tail page of a compound page: order in bits 0-7 of its flags,
// the pin count in its reference word, the entire map count in its
// map-count word and the number of mapped sub-pages in its mapping word.
// The second tail page holds the deferred-split list in its mapping and
// index words.
static inline unsigned int compound_order(const page *p)
{
	if (!PageHead(p))
		return 0;
	return p[1].flags & 0xff;
}
static inline atomic_t *folio_entire_mapcount_ptr(page *head) { return &head[1]._mapcount; }
static inline atomic_t *folio_pincount_ptr(page *head) { return &head[1]._refcount; }
static inline unsigned long *folio_nr_pages_mapped_ptr(page *head)
{
	return (unsigned long *)&head[1].mapping;
}
static inline list_head *folio_deferred_list(page *head) { return (list_head *)&head[2].mapping; }

// Page types in the map-count word.
static inline bool page_has_type(const page *p)
{
	return atomic_read(&p->_mapcount) < PAGE_MAPCOUNT_RESERVE;
}
#define PAGE_TYPE_OPS(name, flag) \
	static inline bool Page##name(const page *p) \
	{ \
		return ((u32)atomic_read(&p->_mapcount) & (PAGE_TYPE_BASE | (flag))) == PAGE_TYPE_BASE; \
	} \
	static inline void __SetPage##name(page *p) \
	{ \
		p->_mapcount.counter = (int)((u32)p->_mapcount.counter & ~(flag)); \
	} \
	static inline void __ClearPage##name(page *p) \
	{ \
		p->_mapcount.counter = (int)((u32)p->_mapcount.counter | (flag)); \
	}
PAGE_TYPE_OPS(Buddy, PG_buddy)
PAGE_TYPE_OPS(Offline, PG_offline)
PAGE_TYPE_OPS(Table, PG_table)
#undef PAGE_TYPE_OPS

static inline int page_mapcount_raw(const page *p) { return atomic_read(&p->_mapcount); }
static inline void page_mapcount_reset(page *p) { atomic_set(&p->_mapcount, -1); }

// Reference counts.
static inline int page_ref_count(const page *p) { return atomic_read(&p->_refcount); }
static inline void set_page_count(page *p, int v) { atomic_set(&p->_refcount, v); }
static inline void init_page_count(page *p) { set_page_count(p, 1); }
static inline void page_ref_inc(page *p) { atomic_inc(&p->_refcount); }
static inline void page_ref_add(page *p, int nr) { atomic_add(nr, &p->_refcount); }
static inline bool page_ref_sub_and_test(page *p, int nr) { return atomic_sub_return(nr, &p->_refcount) == 0; }
static inline bool put_page_testzero(page *p) { return atomic_dec_and_test(&p->_refcount); }
static inline void get_page(page *p) { page_ref_inc(compound_head(p)); }

static inline unsigned long page_private(const page *p) { return p->private_data; }
static inline void set_page_private(page *p, unsigned long v) { p->private_data = v; }

// The order covering size bytes.
static inline int get_order(unsigned long size)
{
	if (size <= PAGE_SIZE)
		return 0;
	return fls((unsigned int)((size - 1) >> PAGE_SHIFT));
}

// Start-up of the memory core, in start_kernel order: the architecture's
// set-up (memory map, start-up allocator, direct map, zones), the memory
// core after the command line, the per-CPU page lists, and the late step
// before the initialisation calls.
void setup_arch(char **cmdline_p);
void mm_core_init(void);
void setup_per_cpu_pageset(void);
void page_alloc_init_late(void);

void adjust_managed_page_count(page *page, long count);
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s);
void free_highmem_page(page *page);
void reserve_bootmem_region(u64 start, u64 end, int nid);
void __free_pages_core(page *page, unsigned int order);
void free_area_init(unsigned long *max_zone_pfn);
void mem_init(void);
void set_dma_reserve(unsigned long new_dma_reserve);
void *memmap_alloc(u64 size, u64 align, u64 min_addr, int nid, bool exact_nid);
void memmap_init_range(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
		       unsigned long zone_end_pfn, int context, void *altmap, int migratetype);
void init_currently_empty_zone(zone *zone, unsigned long zone_start_pfn, unsigned long size);
void get_pfn_range_for_nid(unsigned int nid, unsigned long *start_pfn, unsigned long *end_pfn);
// Records the bounds of the kernel image in the initial address space.
// Keep pages from entering or leaving the offline type while a reader
// walks physical memory.
void page_offline_freeze(void);
void page_offline_thaw(void);
// Frees a compound page whose last reference is gone.
void destroy_large_folio(page *folio);
void setup_initial_init_mm(void *start_code, void *end_code, void *end_data, void *brk);
// The task's command line (arguments separated by NULs) copied into buffer;
// the bytes copied.
int get_cmdline(task_struct *task, char *buffer, int buflen);

unsigned long totalram_pages(void);
unsigned long totalhigh_pages(void);
unsigned long nr_free_buffer_pages(void);
unsigned long nr_free_zone_pages(int offset);
bool has_managed_dma(void);
void setup_per_zone_wmarks(void);
void setup_per_zone_lowmem_reserve(void);
void calculate_min_free_kbytes(void);
void calculate_totalreserve_pages(void);

// Temporary per-CPU mappings of any page (the direct-map address for a
// low-memory page); they nest in stack order.
void *kmap_local_page(page *page);
void kunmap_local(const void *addr);
int memcmp_pages(page *page1, page *page2);
void clear_highpage(page *page);

#define MEMINIT_EARLY 0
#define MEMINIT_HOTPLUG 1

// Reads or writes len bytes of tsk's address space at addr, as a debugger
// does; returns the number of bytes moved.
#define FOLL_WRITE 0x01
#define FOLL_FORCE 0x10
#define FOLL_NOFAULT 0x20
#define FOLL_PCI_P2PDMA 0x400
int access_process_vm(task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags);

// Fault a user range in for reading, or for writing without changing its
// contents; the bytes that could not be faulted in (0: all).
size_t fault_in_readable(const char __user *uaddr, size_t size);
size_t fault_in_safe_writeable(const char __user *uaddr, size_t size);
// Reference (get) or pin up to nr_pages user pages from the page-aligned
// start into pages; the number obtained or a negative error when none.
int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, page **pages);
int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, page **pages);
// The same for another address space, whose mmap_lock the caller holds for
// reading; with FOLL_FORCE | FOLL_WRITE a read-only private page gets its
// own copy first.
int get_user_pages_remote(mm_struct *mm, unsigned long start, int nr_pages, unsigned int gup_flags, page **pages);
// Reads or writes len bytes of mm at addr page by page; the bytes moved.
int access_remote_vm(mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int gup_flags);

// ---------------------------------------------------------------------------
// Address spaces and their regions.
#include <omvek/mm_types.h>

struct tlb_gather;
struct file;
struct entry_register_frame;

extern int sysctl_max_map_count;
extern unsigned long mmap_min_addr;
extern bool ignore_rlimit_data;
extern unsigned long zero_pfn;

// Lifetime (users drop with mmput, record holders with mmdrop).
mm_struct *mm_alloc(void);
void mmput(mm_struct *mm);
// Makes new_exe (or nothing) the program file of an address space no other
// task can see yet (exec, fork): writers are denied on the new file for as
// long as it stays, and allowed again on the old one. 0, or -EACCES when
// new_exe is open for writing.
[[nodiscard]] int set_mm_exe_file(mm_struct *mm, file *new_exe);
void __mmdrop(mm_struct *mm);
static inline void mmgrab(mm_struct *mm) { atomic_inc(&mm->hold_count); }
static inline void mmdrop(mm_struct *mm)
{
	if (atomic_dec_and_test(&mm->hold_count))
		__mmdrop(mm);
}
static inline void mmget(mm_struct *mm) { atomic_inc(&mm->user_count); }
mm_struct *get_task_mm(task_struct *task);
// The address space of task with a user reference, when the caller may
// look into it at mode (PTRACE_MODE_*): -ESRCH without one, -EACCES when
// refused, -EINTR when the wait for an exec was interrupted.
mm_struct *mm_access(task_struct *task, unsigned int mode);
static inline bool mmget_not_zero(mm_struct *mm) { return atomic_inc_not_zero(&mm->user_count); }
// Leaving mm at exit or exec: the task's futex clean-up, its
// clear-child-TID word and a waiting vfork parent.
void exit_mm_release(task_struct *tsk, mm_struct *mm);
void exec_mm_release(task_struct *tsk, mm_struct *mm);
// A copy of oldmm for tsk: its regions, and the page tables of those with
// anonymous pages shared copy-on-write; null without memory.
mm_struct *dup_mm(task_struct *tsk, mm_struct *oldmm);
void mm_cache_init(void);

// Regions.
void vm_area_cache_init(void);
vm_area_struct *vm_area_alloc(mm_struct *mm);
vm_area_struct *vm_area_dup(vm_area_struct *orig);
void vm_area_free(vm_area_struct *vma);
vm_area_struct *find_vma(mm_struct *mm, unsigned long addr);
vm_area_struct *find_vma_intersection(mm_struct *mm, unsigned long start, unsigned long end);
vm_area_struct *find_vma_prev(mm_struct *mm, unsigned long addr, vm_area_struct **pprev);
// The region containing addr, or null.
vm_area_struct *vma_lookup(mm_struct *mm, unsigned long addr);
vm_area_struct *vma_prev_of(mm_struct *mm, vm_area_struct *vma);
vm_area_struct *vma_next_of(mm_struct *mm, vm_area_struct *vma);
[[nodiscard]] int insert_vm_struct(mm_struct *mm, vm_area_struct *vma);
[[nodiscard]] int vma_link(mm_struct *mm, vm_area_struct *vma);
[[nodiscard]] int __split_vma(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int new_below);
[[nodiscard]] int split_vma(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int new_below);
// Merges [addr, end) with its neighbours; the surviving region or null.
vm_area_struct *vma_merge(mm_struct *mm, vm_area_struct *prev, unsigned long addr, unsigned long end,
			  unsigned long flags, anon_vma *anon, file *f, unsigned long pgoff);
[[nodiscard]] int vma_expand(mm_struct *mm, vm_area_struct *vma, unsigned long start,
			     unsigned long end, unsigned long pgoff, vm_area_struct *next);
[[nodiscard]] int vma_shrink(mm_struct *mm, vm_area_struct *vma, unsigned long start,
			     unsigned long end, unsigned long pgoff);
vm_area_struct *_install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len,
					 unsigned long flags, const special_mapping *spec);
[[nodiscard]] int install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len,
					  unsigned long flags, page **pages);
bool vma_is_special_mapping(const vm_area_struct *vma, const special_mapping *sm);
void exit_mmap(mm_struct *mm);
void vm_stat_account(mm_struct *mm, unsigned long flags, long npages);
bool may_expand_vm(mm_struct *mm, unsigned long flags, unsigned long npages);
bool mlock_future_ok(mm_struct *mm, unsigned long flags, unsigned long bytes);
void vma_set_page_prot(vm_area_struct *vma);
// Whether writes to a shared writable region must fault first so that its
// mapper hears of them.
bool vma_wants_writenotify(const vm_area_struct *vma);

// Anonymous reverse map.
[[nodiscard]] int anon_vma_prepare(vm_area_struct *vma);
[[nodiscard]] int anon_vma_clone(vm_area_struct *dst, vm_area_struct *src);
void unlink_anon_vmas(vm_area_struct *vma);
bool anon_vma_single_link(vm_area_struct *vma);
static inline bool PageAnon(const page *p) { return (unsigned long)p->mapping & PAGE_MAPPING_ANON; }
void page_add_new_anon_rmap(page *p, vm_area_struct *vma, unsigned long address);
void page_dup_anon_rmap(page *p);
void page_remove_rmap(page *p, vm_area_struct *vma);
static inline int page_mapcount(const page *p) { return atomic_read(&p->_mapcount) + 1; }
// The address of p in vma, or -EFAULT when the region cannot hold it.
unsigned long page_address_in_vma(page *p, vm_area_struct *vma);
// The middle entry covering address, or null.
u64 *mm_find_pmd(mm_struct *mm, unsigned long address);
// Calls fn for every region that may map the page p (anonymous or file),
// with the page's address there, until fn returns false.
void rmap_walk(page *p, bool (*fn)(page *p, vm_area_struct *vma, unsigned long address, void *arg),
	       void *arg);
// Removes every mapping of the page p (the caller holds a reference); true
// when none is left.
bool try_to_unmap(page *p);
bool try_to_unmap(page *p, unsigned int flags);
struct rmap_walker;
void rmap_walk(page *p, rmap_walker *w);


// mmap, munmap, brk and stack growth.
unsigned long do_mmap(file *f, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flags, unsigned long vm_flags, unsigned long pgoff,
		      unsigned long *populate);
unsigned long mmap_region(file *f, unsigned long addr, unsigned long len, unsigned long vm_flags,
			  unsigned long pgoff);
unsigned long vm_mmap_pgoff(file *f, unsigned long addr, unsigned long len, unsigned long prot,
			    unsigned long flag, unsigned long pgoff);
// As vm_mmap_pgoff with a byte offset, which must be page aligned.
unsigned long vm_mmap(file *f, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flag,
		      unsigned long offset);
// A page-aligned address in [start, start + range), or start when the
// range holds less than a page.
unsigned long randomize_page(unsigned long start, unsigned long range);
// Installs f (taking a reference) as the region's file, dropping the old.
void vma_set_file(vm_area_struct *vma, file *f);
// Whether the current task's user stack pointer lies in the region.
bool vma_is_stack_for_current(vm_area_struct *vma);
unsigned long get_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
				unsigned long flags);
struct unmapped_area_request {
	unsigned long flags;	// VM_UNMAPPED_AREA_TOPDOWN
	unsigned long length;
	unsigned long low_limit;
	unsigned long high_limit;
	unsigned long align_mask;
	unsigned long align_offset;
};
#define VM_UNMAPPED_AREA_TOPDOWN 1ul
unsigned long vm_unmapped_area(const unmapped_area_request *info);
unsigned long arch_get_unmapped_area(file *f, unsigned long addr, unsigned long len,
				     unsigned long pgoff, unsigned long flags);
unsigned long arch_get_unmapped_area_topdown(file *f, unsigned long addr, unsigned long len,
					     unsigned long pgoff, unsigned long flags);
[[nodiscard]] int do_munmap(mm_struct *mm, unsigned long start, size_t len);
[[nodiscard]] int vm_munmap(unsigned long start, size_t len);
[[nodiscard]] int vm_brk_flags(unsigned long addr, unsigned long request, unsigned long flags);
[[nodiscard]] int vm_brk(unsigned long addr, unsigned long len);
[[nodiscard]] int expand_downwards(vm_area_struct *vma, unsigned long address);
[[nodiscard]] int expand_stack_locked(vm_area_struct *vma, unsigned long address);
vm_area_struct *expand_stack(mm_struct *mm, unsigned long addr);
vm_area_struct *find_extend_vma_locked(mm_struct *mm, unsigned long addr);
long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		     unsigned long fd, unsigned long pgoff);
unsigned long sys_brk_for(unsigned long brk);

// Faults.
vm_fault_t handle_mm_fault(vm_area_struct *vma, unsigned long address, unsigned int flags,
			   entry_register_frame *regs);
vm_area_struct *lock_mm_and_find_vma(mm_struct *mm, unsigned long address,
				     entry_register_frame *regs);
// The page behind a present entry, or null for the zero page and raw
// frames.
page *vm_normal_page(vm_area_struct *vma, unsigned long addr, u64 pte);
// Pages a read fault tries to map around the faulting one: a power of two
// from 1 (off) to 512.
extern unsigned long fault_around_pages;
// For a fault slot's map_pages: maps and locks the last-level entry of addr
// in the fault's middle entry (first installing the fault's spare table
// there when install is set and the entry is empty); false, with nothing
// held, when there is no table.
bool fault_pte_map_lock(fault_context *ctx, unsigned long addr, bool install);
void fault_pte_unmap_unlock(fault_context *ctx);
// Stores the entry for page p at ctx->pte_ptr (table lock held) and counts it.
void set_pte_range(fault_context *ctx, page *p, unsigned long addr);
// A consistent read of a PAE entry that others may change: low, high, low
// until the two low reads agree.
static inline u64 pte_read_lockless(const volatile u64 *ptep)
{
	const volatile u32 *w = (const volatile u32 *)ptep;
	u32 lo, hi;
	do {
		lo = w[0];
		__asm__ __volatile__("" ::: "memory");
		hi = w[1];
		__asm__ __volatile__("" ::: "memory");
	} while (lo != w[0]);
	return ((u64)hi << 32) | lo;
}

// Page-table copy, zap and free.
[[nodiscard]] int copy_page_range(vm_area_struct *dst, vm_area_struct *src);
void unmap_page_range(tlb_gather *tlb, vm_area_struct *vma, unsigned long start, unsigned long end);
void unmap_vmas(tlb_gather *tlb, mm_struct *mm, vm_area_struct *vma, unsigned long start,
		unsigned long end);
void free_pgtables(tlb_gather *tlb, mm_struct *mm, vm_area_struct *vma, unsigned long floor,
		   unsigned long ceiling);
void free_pgd_range(tlb_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
		    unsigned long ceiling);
void zap_page_range_single(vm_area_struct *vma, unsigned long address, unsigned long size);
// What a zap removes: with only_folio set, that folio's entries; private
// copies (anonymous pages and swap entries of a file region) only with
// with_private_copies. No options: everything.
struct folio;
struct zap_details {
	folio *only_folio;
	bool with_private_copies;
};
void zap_page_range_single_details(vm_area_struct *vma, unsigned long address, unsigned long size,
				   const zap_details *details);
[[nodiscard]] int __pte_alloc(mm_struct *mm, u64 *pmd);
void lru_add_drain_local(void);
long mm_counter_read(mm_struct *mm, int member);
static inline void add_mm_counter(mm_struct *mm, int member, long value)
{
	atomic_long_add_return(value, &mm->rss_counters[member]);
}

// Resource limits of address spaces.
#ifndef RLIMIT_DATA
#define RLIMIT_DATA 2
#define RLIMIT_STACK 3
#define RLIMIT_MEMLOCK 8
#define RLIMIT_AS 9
#endif

// System calls.
long __ia32_sys_mmap_pgoff(entry_register_frame *regs);
long __ia32_sys_old_mmap(entry_register_frame *regs);
long __ia32_sys_munmap(entry_register_frame *regs);
long __ia32_sys_brk(entry_register_frame *regs);

// mprotect. change_protection rewrites the entries of [start, end) of one
// region to its page_prot and returns how many it changed; with
// MM_CP_TRY_CHANGE_WRITABLE it makes entries writable at once where no
// write fault is needed. mprotect_fixup gives [start, end) of vma the new
// flags, splitting or merging (mmap_lock held for writing).
#define MM_CP_TRY_CHANGE_WRITABLE 0x1ul
unsigned long change_protection(tlb_gather *tlb, vm_area_struct *vma, unsigned long start, unsigned long end,
				unsigned long cp_flags);
bool can_change_pte_writable(vm_area_struct *vma, unsigned long addr, u64 pte);
[[nodiscard]] int mprotect_fixup(tlb_gather *tlb, vm_area_struct *vma, vm_area_struct **pprev, unsigned long start,
				 unsigned long end, unsigned long newflags);
[[nodiscard]] int do_mprotect_pkey(unsigned long start, size_t len, unsigned long prot, int pkey);
long __ia32_sys_mprotect(entry_register_frame *regs);

// mremap. move_page_tables moves the entries of [old_addr, old_addr + len)
// of vma to new_addr in new_vma and returns the bytes moved; copy_vma makes
// (or merges into) the target region of a move and may replace *vmap when
// the source merged into it. mmap_lock is held for writing.
unsigned long move_page_tables(vm_area_struct *vma, unsigned long old_addr, vm_area_struct *new_vma,
			       unsigned long new_addr, unsigned long len, bool need_rmap_locks);
vm_area_struct *copy_vma(vm_area_struct **vmap, unsigned long addr, unsigned long len, unsigned long pgoff,
			 bool *need_rmap_locks);
unsigned long do_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
			unsigned long new_addr);
long __ia32_sys_mremap(entry_register_frame *regs);

// Population of user ranges. populate_vma_page_range faults [start, end)
// of one region in (breaking copy-on-write of private writable regions) and
// returns the pages done or an error; __mm_populate does so for every
// region of [start, start + len), taking mmap_lock for reading itself.
long populate_vma_page_range(vm_area_struct *vma, unsigned long start, unsigned long end, int *locked);
[[nodiscard]] int __mm_populate(unsigned long start, unsigned long len, bool ignore_errors);
static inline void mm_populate(unsigned long start, unsigned long len) { (void)__mm_populate(start, len, true); }
// Locking memory. mlock_folio marks a mapped folio mlocked and moves it to
// the unevictable list; mlock_new_folio marks a folio not yet on any list;
// munlock_folio undoes it. can_do_mlock: whether the task may lock memory
// at all (a nonzero RLIMIT_MEMLOCK, or the lock-memory capability).
void mlock_folio(folio *f);
void mlock_new_folio(folio *f);
void munlock_folio(folio *f);
bool can_do_mlock(void);
struct ucounts;
// Charges size bytes (in whole pages) of locked shared memory to counts:
// true when within the locked-memory limit (or the caller may lock
// memory without limit), false when refused.
[[nodiscard]] bool user_shm_lock(size_t size, ucounts *counts);
void user_shm_unlock(size_t size, ucounts *counts);
long __ia32_sys_mlock(entry_register_frame *regs);
long __ia32_sys_mlock2(entry_register_frame *regs);
long __ia32_sys_munlock(entry_register_frame *regs);
long __ia32_sys_mlockall(entry_register_frame *regs);
long __ia32_sys_munlockall(entry_register_frame *regs);
long __ia32_sys_mincore(entry_register_frame *regs);
long __ia32_sys_msync(entry_register_frame *regs);

// madvise on any address space (process_madvise uses it for others).
[[nodiscard]] int do_madvise(mm_struct *mm, unsigned long start, size_t len_in, int behavior);
long __ia32_sys_madvise(entry_register_frame *regs);
long __ia32_sys_ia32_readahead(entry_register_frame *regs);
long __ia32_sys_ia32_fadvise64(entry_register_frame *regs);
long __ia32_sys_ia32_fadvise64_64(entry_register_frame *regs);
long __ia32_sys_process_madvise(entry_register_frame *regs);

// Faults [start, end) of mm in as madvise(MADV_POPULATE_*) asks; 0 or an
// error (-ENOMEM for a hole, -EINVAL for a region that forbids the access).
[[nodiscard]] int faultin_page_range(mm_struct *mm, unsigned long start, unsigned long end, bool write,
				     int *locked);
