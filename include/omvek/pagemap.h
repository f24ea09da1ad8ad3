// The page cache: folios of a file's data by page index in its mapping's
// XArray, the per-folio lock and waits, batches of folios, and the buffered
// read and write paths built on them.
//
// Every page-cache folio is a single page; computations of a folio's page
// count are written for larger folios but always yield 1 here.
#pragma once

#include <omvek/types.h>
#include <omvek/mm.h>
#include <omvek/fs.h>
#include <omvek/xarray.h>
#include <omvek/wait.h>

struct writeback_owner;
struct writeback_params;

// A folio is a head page seen as the unit of caching: the same record, so
// that a page pointer and a folio pointer name the same memory.
struct folio : page {};
static_assert(sizeof(folio) == sizeof(page));

static inline folio *page_folio(const page *p) { return static_cast<folio *>(compound_head(p)); }
static inline page *folio_page(folio *f, unsigned long n) { return static_cast<page *>(f) + n; }
static inline unsigned int folio_order(const folio *f) { return compound_order(f); }
static inline long folio_nr_pages(const folio *f) { return 1l << folio_order(f); }
static inline size_t folio_size(const folio *f) { return PAGE_SIZE << folio_order(f); }
static inline loff_t folio_pos(const folio *f) { return (loff_t)f->index << PAGE_SHIFT; }
static inline unsigned long folio_next_index(const folio *f) { return f->index + folio_nr_pages(f); }
static inline address_space *folio_mapping(const folio *f)
{
	unsigned long m = (unsigned long)READ_ONCE(f->mapping);
	return (m & PAGE_MAPPING_FLAGS) ? nullptr : (address_space *)m;
}
static inline unsigned long folio_pfn(const folio *f) { return page_to_pfn(f); }
static inline void *folio_address(const folio *f) { return page_address(f); }

// ---- Flags -----------------------------------------------------------------

#define FOLIO_FLAG_OPS(name, bit) \
	static inline bool folio_test_##name(const folio *f) { return PageFlag(f, bit); } \
	static inline void folio_set_##name(folio *f) { SetPageFlag(f, bit); } \
	static inline void folio_clear_##name(folio *f) { ClearPageFlag(f, bit); } \
	static inline void __folio_set_##name(folio *f) { __SetPageFlag(f, bit); } \
	static inline void __folio_clear_##name(folio *f) { __ClearPageFlag(f, bit); } \
	static inline bool folio_test_set_##name(folio *f) \
	{ \
		return __atomic_fetch_or(&f->flags, 1ul << (bit), __ATOMIC_ACQ_REL) & (1ul << (bit)); \
	} \
	static inline bool folio_test_clear_##name(folio *f) \
	{ \
		return __atomic_fetch_and(&f->flags, ~(1ul << (bit)), __ATOMIC_ACQ_REL) & (1ul << (bit)); \
	}
FOLIO_FLAG_OPS(locked, PG_locked)
FOLIO_FLAG_OPS(writeback, PG_writeback)
FOLIO_FLAG_OPS(referenced, PG_referenced)
FOLIO_FLAG_OPS(dirty, PG_dirty)
FOLIO_FLAG_OPS(lru, PG_lru)
FOLIO_FLAG_OPS(waiters, PG_waiters)
FOLIO_FLAG_OPS(active, PG_active)
FOLIO_FLAG_OPS(workingset, PG_workingset)
FOLIO_FLAG_OPS(error, PG_error)
FOLIO_FLAG_OPS(private, PG_private)
FOLIO_FLAG_OPS(private_2, PG_private_2)
FOLIO_FLAG_OPS(mappedtodisk, PG_mappedtodisk)
FOLIO_FLAG_OPS(reclaim, PG_reclaim)
FOLIO_FLAG_OPS(swapbacked, PG_swapbacked)
FOLIO_FLAG_OPS(unevictable, PG_unevictable)
FOLIO_FLAG_OPS(mlocked, PG_mlocked)
#undef FOLIO_FLAG_OPS

// The readahead marker shares the reclaim bit on folios not under writeback.
static inline bool folio_test_readahead(const folio *f)
{
	return (READ_ONCE(f->flags) & ((1ul << PG_reclaim) | (1ul << PG_writeback))) == (1ul << PG_reclaim);
}
static inline void folio_set_readahead(folio *f) { folio_set_reclaim(f); }
static inline bool folio_test_clear_readahead(folio *f)
{
	return !folio_test_writeback(f) && folio_test_clear_reclaim(f);
}

// uptodate is read with acquire order: the data written before it was set
// is visible to whoever sees it.
static inline bool folio_test_uptodate(const folio *f)
{
	return (__atomic_load_n(&f->flags, __ATOMIC_ACQUIRE) >> PG_uptodate) & 1;
}
static inline void folio_mark_uptodate(folio *f)
{
	__atomic_fetch_or(&f->flags, 1ul << PG_uptodate, __ATOMIC_RELEASE);
}
static inline void __folio_mark_uptodate(folio *f)
{
	__atomic_thread_fence(__ATOMIC_RELEASE);
	__SetPageFlag(f, PG_uptodate);
}
static inline void folio_clear_uptodate(folio *f) { ClearPageFlag(f, PG_uptodate); }

// ---- References --------------------------------------------------------------

static inline int folio_ref_count(const folio *f) { return page_ref_count(f); }
static inline void folio_get(folio *f) { page_ref_inc(f); }
static inline void folio_ref_add(folio *f, int nr) { page_ref_add(f, nr); }
// Takes a reference unless the count is zero (the folio is being freed).
static inline bool folio_try_get(folio *f)
{
	int c = atomic_read(&f->_refcount);
	while (c) {
		if (__atomic_compare_exchange_n(&f->_refcount.counter, &c, c + 1, false, __ATOMIC_ACQUIRE,
						__ATOMIC_RELAXED))
			return true;
	}
	return false;
}
// Sets the count from count to 0 when nobody else holds a reference, so
// that speculative lookups fail until it is unfrozen; false otherwise.
static inline bool folio_ref_freeze(folio *f, int count)
{
	int expected = count;
	return __atomic_compare_exchange_n(&f->_refcount.counter, &expected, 0, false, __ATOMIC_ACQ_REL,
					   __ATOMIC_RELAXED);
}
static inline void folio_ref_unfreeze(folio *f, int count)
{
	__atomic_store_n(&f->_refcount.counter, count, __ATOMIC_RELEASE);
}
// Frees a folio whose last reference went: off its LRU list, then back to
// the page allocator.
void __folio_put(folio *f);
static inline void folio_put(folio *f)
{
	if (put_page_testzero(f))
		__folio_put(f);
}
static inline void folio_put_refs(folio *f, int refs)
{
	if (page_ref_sub_and_test(f, refs))
		__folio_put(f);
}

// ---- Folio batches -------------------------------------------------------------

constexpr unsigned int FOLIO_BATCH_SIZE = 15;

// Up to 15 folios collected for one pass; percpu_pvec_drained notes that
// the per-CPU LRU batches were drained on behalf of this batch.
struct folio_batch {
	unsigned char nr;
	bool percpu_pvec_drained;
	folio *folios[FOLIO_BATCH_SIZE];
};
static_assert(sizeof(folio_batch) == 4 + FOLIO_BATCH_SIZE * sizeof(void *));

static inline void folio_batch_init(folio_batch *fbatch)
{
	fbatch->nr = 0;
	fbatch->percpu_pvec_drained = false;
}
static inline void folio_batch_reinit(folio_batch *fbatch) { fbatch->nr = 0; }
static inline unsigned int folio_batch_count(const folio_batch *fbatch) { return fbatch->nr; }
static inline unsigned int folio_batch_space(const folio_batch *fbatch)
{
	return FOLIO_BATCH_SIZE - fbatch->nr;
}
// Adds a folio; the room left (0: the batch is now full).
static inline unsigned int folio_batch_add(folio_batch *fbatch, folio *f)
{
	fbatch->folios[fbatch->nr++] = f;
	return folio_batch_space(fbatch);
}
// Drops one reference of every folio in the batch and empties it; folios
// whose last reference goes are taken off their LRU lists in one pass.
void folios_put(folio_batch *fbatch);
static inline void folio_batch_release(folio_batch *fbatch)
{
	if (folio_batch_count(fbatch))
		folios_put(fbatch);
	folio_batch_reinit(fbatch);
}

// ---- LRU lists -------------------------------------------------------------------

// The node's LRU lists, under lru_lock.
spinlock_t *lruvec_lock(void);
// Puts a new folio on an LRU list through this CPU's batch.
void folio_add_lru(folio *f);
// Second touch within an ageing period activates; first sets referenced.
void folio_mark_accessed(folio *f);
// Moves a folio under writeback that reclaim wants freed to the tail of
// its inactive list.
void folio_rotate_reclaimable(folio *f);
// Takes a folio off its LRU list (the caller holds a reference); true when
// this call cleared lru and so owns the list position.
bool folio_isolate_lru(folio *f);
// Puts an isolated folio back on the list its flags name.
void folio_putback_lru(folio *f);
// Empties this CPU's LRU batches, or those of every CPU.
void lru_add_drain(void);
void lru_add_drain_all(void);
// Releases an array of page references; pages whose count reaches zero
// leave their LRU lists under one lock hold.
void release_pages(page **pages, int nr);
// Whether reclaim may take this folio at all.
bool folio_evictable(folio *f);

// ---- Mapping flags and marks -------------------------------------------------------

constexpr int MAPPING_EIO = 0;
constexpr int MAPPING_ENOSPC = 1;
constexpr int MAPPING_UNEVICTABLE = 3;
constexpr int MAPPING_EXITING = 4;
constexpr int MAPPING_NO_WB_TAGS = 5;
constexpr int MAPPING_LARGE_FOLIOS = 6;
constexpr int MAPPING_RELEASE_ALWAYS = 7;
constexpr int MAPPING_STABLE_WRITES = 8;
static_assert(MAPPING_STABLE_WRITES == AS_STABLE_WRITES);

static inline bool mapping_flag(const address_space *m, int bit)
{
	return (READ_ONCE(m->mapping_flags) >> bit) & 1;
}
static inline void mapping_set_flag(address_space *m, int bit)
{
	__atomic_fetch_or(&m->mapping_flags, 1ul << bit, __ATOMIC_RELAXED);
}
static inline void mapping_clear_flag(address_space *m, int bit)
{
	__atomic_fetch_and(&m->mapping_flags, ~(1ul << bit), __ATOMIC_RELAXED);
}
static inline void mapping_set_unevictable(address_space *m) { mapping_set_flag(m, MAPPING_UNEVICTABLE); }
static inline bool mapping_unevictable(const address_space *m) { return mapping_flag(m, MAPPING_UNEVICTABLE); }
static inline void mapping_set_exiting(address_space *m) { mapping_set_flag(m, MAPPING_EXITING); }
static inline bool mapping_exiting(const address_space *m) { return mapping_flag(m, MAPPING_EXITING); }
static inline gfp_t mapping_gfp_mask(const address_space *m) { return m->alloc_flags; }
static inline gfp_t mapping_gfp_constraint(const address_space *m, gfp_t gfp)
{
	return m->alloc_flags & gfp;
}
static inline void mapping_set_gfp_mask(address_space *m, gfp_t gfp) { m->alloc_flags = gfp; }
static inline bool mapping_empty(const address_space *m) { return xa_empty(&m->pages); }

#define PCACHE_MARK_DIRTY XA_MARK_0
#define PCACHE_MARK_WRITEBACK XA_MARK_1
#define PCACHE_MARK_TOWRITE XA_MARK_2

// ---- Lookup, insertion and removal -----------------------------------------------------

// __filemap_get_folio flags.
constexpr unsigned int GETF_ACCESSED = 0x01;
constexpr unsigned int GETF_LOCK = 0x02;
constexpr unsigned int GETF_CREATE = 0x04;
constexpr unsigned int GETF_WRITE = 0x08;
constexpr unsigned int GETF_NOFS = 0x10;
constexpr unsigned int GETF_NOWAIT = 0x20;
constexpr unsigned int GETF_FOR_MMAP = 0x40;
constexpr unsigned int GETF_STABLE = 0x80;
constexpr unsigned int GETF_WRITE_BEGIN = GETF_LOCK | GETF_CREATE | GETF_WRITE | GETF_STABLE;
static_assert(GETF_WRITE_BEGIN == 0x8e);

// Look the folio up again: it left the cache while the caller slept.
constexpr int RESULT_TRUNCATED_PAGE = 0x80001;

// Request flags of asynchronous buffered reads (beside the KIO_ ones).
#define KIO_WAITQ 0x80000u

// The folio at index with a reference, the value entry there, or null.
void *filemap_get_entry(address_space *mapping, unsigned long index);
// The folio at index per the GETF_ flags, or an error pointer (-ENOENT,
// -EAGAIN, -ENOMEM, the insertion error).
folio *__filemap_get_folio(address_space *mapping, unsigned long index, unsigned int fgp_flags,
			   gfp_t gfp);
static inline folio *filemap_get_folio(address_space *mapping, unsigned long index)
{
	return __filemap_get_folio(mapping, index, 0, 0);
}
static inline folio *filemap_lock_folio(address_space *mapping, unsigned long index)
{
	return __filemap_get_folio(mapping, index, GETF_LOCK, 0);
}
static inline folio *filemap_grab_folio(address_space *mapping, unsigned long index)
{
	return __filemap_get_folio(mapping, index, GETF_LOCK | GETF_ACCESSED | GETF_CREATE,
				   mapping_gfp_mask(mapping));
}

unsigned int filemap_get_folios(address_space *mapping, unsigned long *start, unsigned long end,
				folio_batch *fbatch);
unsigned int filemap_get_folios_contig(address_space *mapping, unsigned long *start,
				       unsigned long end, folio_batch *fbatch);
// mark XA_ANY (8) stands for every present folio.
unsigned int filemap_get_folios_tag(address_space *mapping, unsigned long *start, unsigned long end,
				    xa_mark_t mark, folio_batch *fbatch);
unsigned int find_get_entries(address_space *mapping, unsigned long *start, unsigned long end,
			      folio_batch *fbatch, unsigned long *indices);
unsigned int find_lock_entries(address_space *mapping, unsigned long *start, unsigned long end,
			       folio_batch *fbatch, unsigned long *indices);
bool filemap_range_has_page(address_space *mapping, loff_t start_byte, loff_t end_byte);
unsigned long page_cache_next_miss(address_space *mapping, unsigned long index,
				   unsigned long max_scan);
unsigned long page_cache_prev_miss(address_space *mapping, unsigned long index,
				   unsigned long max_scan);
// lseek's data (whence 3) and hole (whence 4) modes over the cache: the
// byte offset of the next data or hole in [start, end), or -ENXIO.
loff_t mapping_seek_hole_data(address_space *mapping, loff_t start, loff_t end, int whence);

// 0, -EEXIST or -ENOMEM; the replaced value entry in *shadowp.
[[nodiscard]] int __filemap_add_folio(address_space *mapping, folio *f, unsigned long index, gfp_t gfp,
				      void **shadowp);
// Locks, inserts and puts on an LRU list; on failure the folio is unlocked
// and still the caller's.
[[nodiscard]] int filemap_add_folio(address_space *mapping, folio *f, unsigned long index, gfp_t gfp);
void filemap_remove_folio(folio *f);
// With the array lock (inside the inode's state_lock) held; slot gets shadow.
void __filemap_remove_folio(folio *f, void *shadow);
void delete_from_page_cache_batch(address_space *mapping, folio_batch *fbatch);
void filemap_free_folio(address_space *mapping, folio *f);
void replace_page_cache_folio(folio *old_folio, folio *new_folio);
bool filemap_release_folio(folio *f, gfp_t gfp);

// ---- Locks and waits ------------------------------------------------------------------------

void pagecache_init(void);

void __folio_lock(folio *f);
[[nodiscard]] int __folio_lock_killable(folio *f);
void folio_unlock(folio *f);
static inline bool folio_trylock(folio *f) { return !folio_test_set_locked(f); }
static inline void folio_lock(folio *f)
{
	if (!folio_trylock(f))
		__folio_lock(f);
}
[[nodiscard]] static inline int folio_lock_killable(folio *f)
{
	if (!folio_trylock(f))
		return __folio_lock_killable(f);
	return 0;
}
void folio_wait_bit(folio *f, int bit_nr);
[[nodiscard]] int folio_wait_bit_killable(folio *f, int bit_nr);
static inline void folio_wait_locked(folio *f)
{
	if (folio_test_locked(f))
		folio_wait_bit(f, PG_locked);
}
void folio_wait_writeback(folio *f);
[[nodiscard]] int folio_wait_writeback_killable(folio *f);
void folio_wait_stable(folio *f);
void folio_add_wait_queue(folio *f, wait_entry *waiter);
void folio_end_writeback(folio *f);
void folio_end_private_2(folio *f);
void folio_wait_private_2(folio *f);
[[nodiscard]] int folio_wait_private_2_killable(folio *f);
void filemap_invalidate_lock_two(address_space *m1, address_space *m2);
void filemap_invalidate_unlock_two(address_space *m1, address_space *m2);
static inline void filemap_invalidate_lock_shared(address_space *m) { down_read(&m->invalidate_lock); }
static inline void filemap_invalidate_unlock_shared(address_space *m) { up_read(&m->invalidate_lock); }
static inline void filemap_invalidate_lock(address_space *m) { down_write(&m->invalidate_lock); }
static inline void filemap_invalidate_unlock(address_space *m) { up_write(&m->invalidate_lock); }

// The hand-off budget of contended folio locks ("page_lock_unfairness").
extern int sysctl_page_lock_unfairness;

// ---- Reads through the cache ------------------------------------------------------------------

typedef int (*filler_t)(file *, folio *);
// An uptodate folio with a reference, or an error pointer.
folio *read_cache_folio(address_space *mapping, unsigned long index, filler_t filler, file *f);
page *read_cache_page(address_space *mapping, unsigned long index, filler_t filler, file *f);
folio *mapping_read_folio_gfp(address_space *mapping, unsigned long index, gfp_t gfp);
page *read_cache_page_gfp(address_space *mapping, unsigned long index, gfp_t gfp);
// Starts the read of a locked folio and waits for it: 0, -EINTR or -EIO.
[[nodiscard]] int filemap_read_folio(file *f, filler_t filler, folio *fo);

// ---- Read and write paths ----------------------------------------------------------------------

ssize_t filemap_read(kiocb *iocb, iov_iter *iter, ssize_t already_read);
ssize_t generic_file_read_iter(kiocb *iocb, iov_iter *iter);
ssize_t generic_perform_write(kiocb *iocb, iov_iter *iter);
ssize_t generic_file_direct_write(kiocb *iocb, iov_iter *iter);
ssize_t __generic_file_write_iter(kiocb *iocb, iov_iter *iter);
ssize_t generic_file_write_iter(kiocb *iocb, iov_iter *iter);
[[nodiscard]] int kiocb_write_and_wait(kiocb *iocb, size_t count);
[[nodiscard]] int kiocb_invalidate_pages(kiocb *iocb, size_t count);
void kiocb_invalidate_post_direct_write(kiocb *iocb, size_t count);
void dio_warn_stale_pagecache(file *filp);
// The fault slots of file regions: the faulting page read through the cache
// and returned locked; the cached neighbours mapped without sleeping; the
// page dirtied before the first write through a shared mapping.
vm_fault_t filemap_fault(fault_context *ctx);
vm_fault_t filemap_map_pages(fault_context *ctx, unsigned long start_pgoff, unsigned long end_pgoff);
vm_fault_t filemap_page_mkwrite(fault_context *ctx);
extern const vm_ops_table filemap_vm_ops;
int generic_file_mmap(file *f, vm_area_struct *vma);
int generic_file_readonly_mmap(file *f, vm_area_struct *vma);

// Writes back and waits for a byte range; the first error.
[[nodiscard]] int filemap_write_and_wait_range(address_space *mapping, loff_t lstart, loff_t lend);
[[nodiscard]] int filemap_fdatawait_range(address_space *mapping, loff_t start, loff_t end);

// Marks a folio dirty through its mapping's dirty_folio slot; true when it
// was clean before.
bool folio_mark_dirty(folio *f);
// dirty_folio of mappings with nothing to write back: only the flag.
bool noop_dirty_folio(address_space *mapping, folio *f);
// The generic dirty_folio: flag, counters, the dirty mark and the inode
// queued for the flusher; true when it was clean.
bool filemap_dirty_folio(address_space *mapping, folio *f);
// Counters and mark of a folio whose dirty flag the caller has set.
void __folio_mark_dirty(folio *f, address_space *mapping, bool warn);
bool set_page_dirty_lock(page *p);
// For a locked folio about to be written: folds dirty page-table entries
// in, then clears the flag and its counters; true when it was dirty.
bool folio_clear_dirty_for_io(folio *f);
// Clears the dirty flag and undoes its counters (truncation).
void __folio_cancel_dirty(folio *f);
void folio_account_cleaned(folio *f, writeback_owner *wb);
// A writer gives up on a folio: dirty again, not counted as new dirtying.
bool folio_redirty_for_writepage(writeback_params *wbc, folio *f);
// Sets or clears the writeback flag with its mark and counters; true when
// it was already set (start) or was set (end).
bool __folio_start_writeback(folio *f, bool keep_towrite);
static inline bool folio_start_writeback(folio *f) { return __folio_start_writeback(f, false); }
bool __folio_end_writeback(folio *f);
// Records a writeback error for fsync (once per opener), syncfs and the
// legacy flags.
void mapping_set_error(address_space *mapping, int error);
void __filemap_set_wb_err(address_space *mapping, int err);
// The legacy error flags, cleared: -EIO, -ENOSPC or 0.
[[nodiscard]] int filemap_check_errors(address_space *mapping);

// ---- Readahead -------------------------------------------------------------------------------

// One readahead request: pages [index, index + nr_pages) are queued (added
// to the cache, locked, with the reference of their allocation) and not yet
// handed to the file system; batch_count
// is the page count of the folio last handed out.
struct readahead_request {
	file *filp;
	address_space *mapping;
	readahead_state *ra;
	unsigned long index;
	unsigned int nr_pages;
	unsigned int batch_count;
};

static inline readahead_request readahead_request_for(file *f, address_space *mapping,
							unsigned long index)
{
	return readahead_request{f, mapping, f ? &f->ra_state : nullptr, index, 0, 0};
}

// The next queued folio, locked, for the file system's readahead slot; null
// when none is left.
static inline folio *readahead_folio(readahead_request *rac)
{
	rac->nr_pages -= rac->batch_count;
	rac->index += rac->batch_count;
	if (!rac->nr_pages) {
		rac->batch_count = 0;
		return nullptr;
	}
	folio *f = static_cast<folio *>(xa_load(&rac->mapping->pages, rac->index));
	BUG_ON(!folio_test_locked(f));
	rac->batch_count = (unsigned int)folio_nr_pages(f);
	// The reference its allocation gave goes with it; the cache keeps its own.
	folio_put(f);
	return f;
}
static inline loff_t readahead_pos(const readahead_request *rac) { return (loff_t)rac->index << PAGE_SHIFT; }
static inline size_t readahead_length(const readahead_request *rac) { return (size_t)rac->nr_pages << PAGE_SHIFT; }

// The readahead pages of a new open: the backing device's, 32 while there
// are no backing devices.
constexpr unsigned int DEFAULT_READAHEAD_PAGES = 32;
void file_ra_state_init(readahead_state *ra, address_space *mapping);
void page_cache_sync_ra(readahead_request *rac, unsigned long req_count);
void page_cache_async_ra(readahead_request *rac, folio *f, unsigned long req_count);
void page_cache_ra_unbounded(readahead_request *rac, unsigned long nr_to_read, unsigned long lookahead_size);
void do_page_cache_ra(readahead_request *rac, unsigned long nr_to_read, unsigned long lookahead_size);
void force_page_cache_ra(readahead_request *rac, unsigned long nr_to_read);
void readahead_expand(readahead_request *rac, loff_t new_start, size_t new_len);

// ---- Truncation and invalidation ----------------------------------------------------------------

void truncate_inode_pages_range(address_space *mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages(address_space *mapping, loff_t lstart);
void truncate_inode_pages_final(address_space *mapping);
void truncate_pagecache(inode *inode, loff_t newsize);
void truncate_setsize(inode *inode, loff_t newsize);
unsigned long invalidate_mapping_pages(address_space *mapping, unsigned long start, unsigned long end);
[[nodiscard]] int invalidate_inode_pages2_range(address_space *mapping, unsigned long start,
						unsigned long end);

// ---- Access advice ------------------------------------------------------------------------------

// POSIX access advice (fadvise).
#define POSIX_FADV_NORMAL 0
#define POSIX_FADV_RANDOM 1
#define POSIX_FADV_SEQUENTIAL 2
#define POSIX_FADV_WILLNEED 3
#define POSIX_FADV_DONTNEED 4
#define POSIX_FADV_NOREUSE 5

// Applies advice to [offset, offset + len) of the file (len 0: to its end):
// 0, -ESPIPE for a FIFO, -EINVAL for a bad advice, a negative length or a
// file without a page cache. vfs_fadvise prefers the file's own slot.
[[nodiscard]] int generic_fadvise(file *f, loff_t offset, loff_t len, int advice);
[[nodiscard]] int vfs_fadvise(file *f, loff_t offset, loff_t len, int advice);
[[nodiscard]] int ksys_fadvise64_64(int fd, loff_t offset, loff_t len, int advice);
// Reads count bytes from offset into the cache: 0, -EBADF or -EINVAL.
[[nodiscard]] long ksys_readahead(int fd, loff_t offset, size_t count);
