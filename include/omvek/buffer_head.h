// Buffer heads: block-sized pieces of page-cache folios with the disk
// block each maps to, their state bits, single-buffer I/O, the block-mapped
// address-space operations built on them, the block-device buffer cache and
// the per-inode lists of associated metadata buffers.
//
// Lock order: the folio lock, then the block-device mapping's assoc_lock,
// then the first buffer's ring_lock (interrupts off; also taken from bio
// completion).
#pragma once

#include <omvek/types.h>
#include <omvek/atomic.h>
#include <omvek/list.h>
#include <omvek/spinlock.h>
#include <omvek/gfp.h>

struct bdev;
struct folio;
struct page;
struct inode;
struct file;
struct address_space;
struct writeback_params;
struct buffer_head;

// Called as (buffer, up-to-date flag) when I/O on a buffer ends.
typedef void (*bh_end_io_t)(buffer_head *bh, int uptodate);

// A file system's block-mapping callback: (inode, file block, buffer to
// fill, create 0 or 1); 0 or a negative errno.
typedef int (*block_mapper)(inode *ino, u64 block, buffer_head *bh, int create);

struct buffer_head {
	unsigned long b_state; // BH_* bits, atomic bit operations only
	buffer_head *ring_next; // next buffer of the folio, circular
	folio *owner_folio;
	u64 b_blocknr;		// in units of b_size; all ones until mapped
	u32 b_size;
	char *data_ptr;		// folio address + offset (offset alone in high memory)
	bdev *block_dev;
	bh_end_io_t completion_fn;
	unsigned long completion_data;
	list_head assoc_link;	// on assoc_owner's assoc_list, guarded by its assoc_lock
	address_space *assoc_owner;
	atomic_t use_count;
	spinlock_t ring_lock;	// first buffer of a folio only
};

// b_state bits.
enum bh_state_bits : int {
	BH_Uptodate = 0,
	BH_Dirty = 1,
	BH_Lock = 2,
	BH_Req = 3,
	BH_Mapped = 4,
	BH_New = 5,
	BH_Async_Read = 6,
	BH_Async_Write = 7,
	BH_Delay = 8,
	BH_Boundary = 9,
	BH_Write_EIO = 10,
	BH_Unwritten = 11,
	BH_Quiet = 12,
	BH_Meta = 13,
	BH_Prio = 14,
	BH_Defer_Completion = 15,
	BH_PrivateStart = 16,
};

#define BUFFER_FNS(bit, name) \
	static inline void set_buffer_##name(buffer_head *bh) \
	{ __atomic_fetch_or(&bh->b_state, 1ul << BH_##bit, __ATOMIC_SEQ_CST); } \
	static inline void clear_buffer_##name(buffer_head *bh) \
	{ __atomic_fetch_and(&bh->b_state, ~(1ul << BH_##bit), __ATOMIC_SEQ_CST); } \
	static inline bool buffer_##name(const buffer_head *bh) \
	{ return (__atomic_load_n(&bh->b_state, __ATOMIC_RELAXED) >> BH_##bit) & 1; } \
	static inline bool test_set_buffer_##name(buffer_head *bh) \
	{ return __atomic_fetch_or(&bh->b_state, 1ul << BH_##bit, __ATOMIC_SEQ_CST) & (1ul << BH_##bit); } \
	static inline bool test_clear_buffer_##name(buffer_head *bh) \
	{ return __atomic_fetch_and(&bh->b_state, ~(1ul << BH_##bit), __ATOMIC_SEQ_CST) & (1ul << BH_##bit); }

BUFFER_FNS(Uptodate, uptodate)
BUFFER_FNS(Dirty, dirty)
BUFFER_FNS(Lock, locked)
BUFFER_FNS(Req, req)
BUFFER_FNS(Mapped, mapped)
BUFFER_FNS(New, new)
BUFFER_FNS(Async_Read, async_read)
BUFFER_FNS(Async_Write, async_write)
BUFFER_FNS(Delay, delay)
BUFFER_FNS(Boundary, boundary)
BUFFER_FNS(Write_EIO, write_io_error)
BUFFER_FNS(Unwritten, unwritten)
BUFFER_FNS(Quiet, quiet)
BUFFER_FNS(Meta, meta)
BUFFER_FNS(Prio, prio)
BUFFER_FNS(Defer_Completion, defer_completion)
#undef BUFFER_FNS

// The first buffer of a folio's ring, or null.
buffer_head *folio_buffers(const folio *f);
static inline void get_bh(buffer_head *bh) { atomic_inc(&bh->use_count); }
static inline void put_bh(buffer_head *bh) { atomic_dec(&bh->use_count); }

// Global accounting: set when live buffer heads exceed buffer_head_limit.
extern bool buffer_heads_excess;
extern unsigned long buffer_head_limit;
void buffer_init(void);

// ---- Allocation and the folio ring ----------------------------------------------------------

buffer_head *alloc_buffer_head(gfp_t gfp);
void free_buffer_head(buffer_head *bh);
buffer_head *folio_alloc_buffers(folio *f, unsigned long size, bool retry);
buffer_head *alloc_page_buffers(page *pg, unsigned long size, bool retry);
void folio_set_bh(buffer_head *bh, folio *f, unsigned long offset);
buffer_head *folio_create_empty_buffers(folio *f, unsigned long blocksize, unsigned long b_state);
void create_empty_buffers(page *pg, unsigned long blocksize, unsigned long b_state);
// The buffers of a folio of ino, created with the inode's block size if absent.
buffer_head *folio_create_buffers(folio *f, inode *ino, unsigned long b_state);
// True when the folio has no buffers any more; the folio is locked.
bool try_to_free_buffers(folio *f);

// ---- Locking and waiting --------------------------------------------------------------------

void __lock_buffer(buffer_head *bh);
void unlock_buffer(buffer_head *bh);
void __wait_on_buffer(buffer_head *bh);
static inline bool trylock_buffer(buffer_head *bh) { return !test_set_buffer_locked(bh); }
static inline void lock_buffer(buffer_head *bh)
{
	if (!trylock_buffer(bh))
		__lock_buffer(bh);
}
static inline void wait_on_buffer(buffer_head *bh)
{
	if (buffer_locked(bh))
		__wait_on_buffer(bh);
}
[[nodiscard]] int bh_uptodate_or_lock(buffer_head *bh);

// ---- I/O ------------------------------------------------------------------------------------

void submit_bh(u32 op_flags, buffer_head *bh);
void submit_bh_wbc(u32 op_flags, buffer_head *bh, writeback_params *wbp);
// 0, or -EIO when waiting and the read failed; the buffer comes in locked.
int __bh_read(buffer_head *bh, u32 op_flags, bool wait);
void __bh_read_batch(int nr, buffer_head *bhs[], u32 op_flags, bool force_lock);
void bh_readahead(buffer_head *bh, u32 op_flags);
void write_dirty_buffer(buffer_head *bh, u32 op_flags);
[[nodiscard]] int __sync_dirty_buffer(buffer_head *bh, u32 op_flags);
[[nodiscard]] int sync_dirty_buffer(buffer_head *bh);
void end_buffer_read_sync(buffer_head *bh, int uptodate);
void end_buffer_write_sync(buffer_head *bh, int uptodate);
void end_buffer_async_read_io(buffer_head *bh, int uptodate);
void end_buffer_async_write(buffer_head *bh, int uptodate);
void mark_buffer_async_write(buffer_head *bh);
void mark_buffer_async_write_endio(buffer_head *bh, bh_end_io_t handler);
void buffer_io_error(buffer_head *bh, const char *suffix);
void mark_buffer_write_io_error(buffer_head *bh);

// ---- Dirtying and release -------------------------------------------------------------------

void mark_buffer_dirty(buffer_head *bh);
void touch_buffer(buffer_head *bh);
void __brelse(buffer_head *bh);
void __bforget(buffer_head *bh);
static inline void brelse(buffer_head *bh)
{
	if (bh)
		__brelse(bh);
}
static inline void bforget(buffer_head *bh)
{
	if (bh)
		__bforget(bh);
}

// ---- Block-device buffer cache --------------------------------------------------------------

buffer_head *__find_get_block(bdev *dev, u64 block, unsigned int size);
buffer_head *__getblk_gfp(bdev *dev, u64 block, unsigned int size, gfp_t gfp);
buffer_head *__bread_gfp(bdev *dev, u64 block, unsigned int size, gfp_t gfp);
void __breadahead(bdev *dev, u64 block, unsigned int size);
void write_boundary_block(bdev *dev, u64 block, unsigned int size);
void clean_bdev_aliases(bdev *dev, u64 block, u64 len);
static inline buffer_head *__getblk(bdev *dev, u64 block, unsigned int size)
{
	return __getblk_gfp(dev, block, size, __GFP_MOVABLE);
}
static inline buffer_head *__bread(bdev *dev, u64 block, unsigned int size)
{
	return __bread_gfp(dev, block, size, __GFP_MOVABLE);
}
struct superblock;
// Block `block` of the super block's device at its block size, read.
buffer_head *sb_bread(superblock *sb, u64 block);
buffer_head *sb_getblk(superblock *sb, u64 block);

void invalidate_bh_lrus(void);
void invalidate_bh_lrus_cpu(void);
bool has_bh_in_lru(int cpu, void *unused);
int buffer_exit_cpu_dead(unsigned int cpu);

// ---- Associated buffers ---------------------------------------------------------------------

void mark_buffer_dirty_inode(buffer_head *bh, inode *ino);
bool inode_has_buffers(inode *ino);
[[nodiscard]] int sync_mapping_buffers(address_space *mapping);
void invalidate_inode_buffers(inode *ino);
// 1 when the inode's list is now empty, 0 when a dirty buffer stays.
int remove_inode_buffers(inode *ino);
[[nodiscard]] int generic_buffers_fsync_noflush(file *f, loff_t start, loff_t end, bool datasync);
[[nodiscard]] int generic_buffers_fsync(file *f, loff_t start, loff_t end, bool datasync);

// ---- Block-mapped address-space operations --------------------------------------------------

int block_read_full_folio(folio *f, block_mapper get_block);
int __block_write_full_folio(inode *ino, folio *f, block_mapper get_block, writeback_params *wbp,
			     bh_end_io_t handler);
int block_write_full_page(page *pg, block_mapper get_block, writeback_params *wbp);
int block_write_begin(address_space *mapping, loff_t pos, unsigned int len, page **pagep,
		      block_mapper get_block);
int __block_write_begin(page *pg, loff_t pos, unsigned int len, block_mapper get_block);
int block_write_end(file *f, address_space *mapping, loff_t pos, unsigned int len, unsigned int copied,
		    page *pg, void *fsdata);
int generic_write_end(file *f, address_space *mapping, loff_t pos, unsigned int len, unsigned int copied,
		      page *pg, void *fsdata);
void block_commit_write(page *pg, unsigned int from, unsigned int to);
// write_begin of file systems that cannot store holes: zeroes from the
// initialised size *bytes up to pos first; -EINTR on a fatal signal.
int cont_write_begin(file *f, address_space *mapping, loff_t pos, unsigned int len, page **pagep,
		     void **fsdata, block_mapper get_block, loff_t *bytes);
[[nodiscard]] int generic_cont_expand_simple(inode *ino, loff_t size);
struct vm_area_struct;
struct fault_context;
// 0 with the folio locked and dirty, -EFAULT for a truncated folio, or the
// preparation error.
int block_page_mkwrite(vm_area_struct *vma, fault_context *vmf, block_mapper get_block);
void folio_zero_new_buffers(folio *f, size_t from, size_t to);
int block_truncate_page(address_space *mapping, loff_t from, block_mapper get_block);
u64 generic_block_bmap(address_space *mapping, u64 block, block_mapper get_block);
bool block_dirty_folio(address_space *mapping, folio *f);
void block_invalidate_folio(folio *f, size_t offset, size_t length);
bool block_is_partially_uptodate(folio *f, size_t from, size_t count);
void buffer_check_dirty_writeback(folio *f, bool *dirty, bool *writeback);
