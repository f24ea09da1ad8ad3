// The page attribute table: the kernel's cache modes, their translation to
// page-table entry bits, and the tracking of the memory type every
// physical range is mapped with.
#pragma once

#include <omvek/types.h>
#include <omvek/compiler.h>
#include <asm/pgtable.h>

enum page_cache_mode : u8 {
	_PAGE_CACHE_MODE_WB = 0,
	_PAGE_CACHE_MODE_WC = 1,
	_PAGE_CACHE_MODE_UC_MINUS = 2,
	_PAGE_CACHE_MODE_UC = 3,
	_PAGE_CACHE_MODE_WT = 4,
	_PAGE_CACHE_MODE_WP = 5,
	_PAGE_CACHE_MODE_NUM = 8,
};

#define MSR_IA32_CR_PAT 0x277

// Cache mode -> entry bits, and PAT index -> cache mode; rewritten at
// start-up from the PAT value.
extern u16 __cachemode2pte_tbl[_PAGE_CACHE_MODE_NUM];
extern u8 __pte2cachemode_tbl[8];

static inline unsigned int __pte2cm_idx(pteval_t bits)
{
	return ((bits >> 5) & 4) | ((bits >> 3) & 3);
}
static inline pteval_t __cm_idx2pte(unsigned int i)
{
	return ((i & 1) << 3) | ((i & 2) << 3) | ((i & 4) << 5);
}

static inline pteval_t cachemode2protval(page_cache_mode pcm)
{
	if (likely(pcm == _PAGE_CACHE_MODE_WB))
		return 0;
	return __cachemode2pte_tbl[pcm];
}
static inline page_cache_mode pgprot2cachemode(pteval_t prot)
{
	if (likely(!(prot & _PAGE_CACHE_MASK)))
		return _PAGE_CACHE_MODE_WB;
	return (page_cache_mode)__pte2cachemode_tbl[__pte2cm_idx(prot)];
}
static inline pteval_t pgprot_writecombine(pteval_t prot)
{
	return (prot & ~_PAGE_CACHE_MASK) | cachemode2protval(_PAGE_CACHE_MODE_WC);
}
static inline pteval_t pgprot_writethrough(pteval_t prot)
{
	return (prot & ~_PAGE_CACHE_MASK) | cachemode2protval(_PAGE_CACHE_MODE_WT);
}

bool pat_enabled(void);
void pat_disable(const char *msg_reason);
// The PAT has a real write-protected slot.
bool x86_has_pat_wp(void);
// Sets both tables for PAT slot i; slot 0 must be write-back.
void update_cache_mode_entry(unsigned int entry, page_cache_mode cache);
// Boot processor: chooses the PAT value and builds the tables.
void pat_bp_init(void);
// Every processor: writes the chosen value into its PAT MSR.
void pat_cpu_init(void);
// "write-back", "write-combining", ... or "broken".
const char *cattr_name(page_cache_mode pcm);

// Reserves [start, end) with the requested mode; *new_type (may be null)
// gets the granted one. 0, -EINVAL, -EBUSY or -ENOMEM.
[[nodiscard]] int memtype_reserve(u64 start, u64 end, page_cache_mode req_type, page_cache_mode *new_type);
// Drops one reservation of [start, end); 0 or -EINVAL.
int memtype_free(u64 start, u64 end);
// Makes the direct-map alias of [base, base + size) use mode pcm.
[[nodiscard]] int memtype_kernel_map_sync(u64 base, unsigned long size, page_cache_mode pcm);
[[nodiscard]] int memtype_reserve_io(u64 start, u64 end, page_cache_mode *pcm);
void memtype_free_io(u64 start, u64 end);
[[nodiscard]] int arch_io_reserve_memtype_wc(u64 start, u64 size);
void arch_io_free_memtype_wc(u64 start, u64 size);
bool pat_pfn_immune_to_uc_mtrr(unsigned long pfn);
// The mode a page is tracked with.
page_cache_mode lookup_memtype(u64 paddr);
// Whether granted mode pcm_new may serve a request for pcm.
bool is_new_memtype_allowed(u64 paddr, unsigned long size, page_cache_mode pcm, page_cache_mode pcm_new);

// The hooks of mappings of physical frames (remap_pfn_range and friends):
// a region whose frames have a memory-type reservation carries REGION_PAT.
struct vm_area_struct;
#define REGION_PAT REGION_ARCH_1
// Reserves the frames of [addr, addr + size) for the region (or for no
// region); *prot takes the cache mode granted. 0 or a negative error.
[[nodiscard]] int track_pfn_remap(vm_area_struct *vma, pteval_t *prot, unsigned long pfn, unsigned long addr,
				  unsigned long size);
// One frame inserted into a region: *prot takes the frame's cache mode.
void track_pfn_insert(vm_area_struct *vma, pteval_t *prot, unsigned long pfn);
// At fork: reserves the source region's frames again for the copy; *pfn
// gets the first frame.
[[nodiscard]] int track_pfn_copy(vm_area_struct *dst, vm_area_struct *src, unsigned long *pfn);
// Drops the reservation (pfn 0 with size 0: the whole region).
void untrack_pfn(vm_area_struct *vma, unsigned long pfn, unsigned long size, bool mm_wr_locked);
void untrack_pfn_copy(vm_area_struct *dst, unsigned long pfn);
void untrack_pfn_clear(vm_area_struct *vma);
