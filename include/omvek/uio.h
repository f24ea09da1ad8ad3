// I/O vector iterators: where the bytes of a transfer come from or go to,
// whatever kind of memory lies behind them.
#pragma once

#include <omvek/types.h>
#include <omvek/gfp.h>
#include <omvek/bug.h>
#include <omvek/uaccess.h>
#include <omvek/blk_types.h>

struct xarray;
struct page;

// One segment of user memory; a kernel segment has the same layout.
struct iovec {
	void __user *iov_base;
	size_t iov_len;
};
struct kvec {
	void *iov_base;
	size_t iov_len;
};
static_assert(sizeof(iovec) == 8 && sizeof(kvec) == 8);

// Page vectors (bvec) are the block layer's.

enum iter_kind : u8 {
	ITER_IOVEC = 0,
	ITER_KVEC = 1,
	ITER_BVEC = 2,
	ITER_XARRAY = 3,
	ITER_DISCARD = 4,
	ITER_UBUF = 5,
};

// Directions: the iterator is the destination (read) or the source (write).
#define ITER_DEST 0
#define ITER_SOURCE 1

// Largest single transfer.
#define MAX_RW_COUNT 0x7ffff000u
// Most segments in one imported vector, and the fast array size callers
// usually keep on their stack.
#define UIO_MAXIOV 1024
#define UIO_FASTIOV 8

// Extraction flag: peer-to-peer DMA pages are acceptable.
#define ITER_ALLOW_P2PDMA 0x01u

struct iov_iter {
	u8 kind;
	bool mc_copy;
	bool no_fault;
	bool is_source;
	bool user_memory;
	size_t seg_offset;
	// For ITER_UBUF, ubuf and remaining are laid out as one iovec.
	union {
		const iovec *iov;
		const kvec *kvecs;
		const bvec *bvecs;
		void __user *ubuf;
		xarray *xa;
		const void *vector;
	};
	size_t remaining;
	union {
		unsigned long segs_left;
		s64 xarray_origin;
	};
};
static_assert(offsetof(iov_iter, seg_offset) == 8 && offsetof(iov_iter, vector) == 12 &&
	      offsetof(iov_iter, remaining) == 16 && offsetof(iov_iter, segs_left) == 20);
static_assert(offsetof(iov_iter, ubuf) + sizeof(void *) == offsetof(iov_iter, remaining));

// What a caller saves before a transfer to put the iterator back after it.
struct iov_iter_saved_position {
	size_t seg_offset;
	size_t remaining;
	unsigned long segs_left;
};
static_assert(sizeof(iov_iter_saved_position) == 12);

static inline size_t iov_iter_count(const iov_iter *i) { return i->remaining; }
static inline bool user_backed_iter(const iov_iter *i) { return i->user_memory; }
static inline bool iter_is_ubuf(const iov_iter *i) { return i->kind == ITER_UBUF; }
static inline bool iter_is_iovec(const iov_iter *i) { return i->kind == ITER_IOVEC; }
static inline bool iov_iter_is_kvec(const iov_iter *i) { return i->kind == ITER_KVEC; }
static inline bool iov_iter_is_bvec(const iov_iter *i) { return i->kind == ITER_BVEC; }
static inline bool iov_iter_is_xarray(const iov_iter *i) { return i->kind == ITER_XARRAY; }
static inline bool iov_iter_is_discard(const iov_iter *i) { return i->kind == ITER_DISCARD; }
static inline unsigned int iov_iter_rw(const iov_iter *i) { return i->is_source ? ITER_SOURCE : ITER_DEST; }

static inline void iov_iter_save_state(const iov_iter *i, iov_iter_saved_position *s)
{
	s->seg_offset = i->seg_offset;
	s->remaining = i->remaining;
	s->segs_left = i->kind == ITER_XARRAY ? 0 : i->segs_left;
}
// Shortens the transfer to at most count bytes; reexpand gives them back.
static inline void iov_iter_truncate(iov_iter *i, u64 count)
{
	if (i->remaining > count)
		i->remaining = (size_t)count;
}
static inline void iov_iter_reexpand(iov_iter *i, size_t count) { i->remaining = count; }

void iov_iter_init(iov_iter *i, unsigned int direction, const iovec *iov, unsigned long nr_segs,
		   size_t count);
void iov_iter_kvec(iov_iter *i, unsigned int direction, const kvec *kvec, unsigned long nr_segs,
		   size_t count);
void iov_iter_bvec(iov_iter *i, unsigned int direction, const bvec *bvec, unsigned long nr_segs,
		   size_t count);
void iov_iter_xarray(iov_iter *i, unsigned int direction, xarray *xa, s64 start, size_t count);
void iov_iter_discard(iov_iter *i, unsigned int direction, size_t count);
void iov_iter_ubuf(iov_iter *i, unsigned int direction, void __user *buf, size_t count);

// One-segment user iterators; -EFAULT for a range outside user memory.
[[nodiscard]] int import_ubuf(int direction, void __user *buf, size_t len, iov_iter *i);
[[nodiscard]] int import_single_range(int direction, void __user *buf, size_t len, iovec *iov,
				      iov_iter *i);
// Reads a user vector of nr_segs elements into *iovp (a fast array of
// fast_segs elements, or a new array left in *iovp for the caller to
// kfree) and builds an iterator over it; the total length or an error.
[[nodiscard]] ssize_t import_iovec(int direction, const iovec __user *uvec, unsigned int nr_segs,
				   unsigned int fast_segs, iovec **iovp, iov_iter *i);
[[nodiscard]] ssize_t __import_iovec(int direction, const iovec __user *uvec, unsigned int nr_segs,
				     unsigned int fast_segs, iovec **iovp, iov_iter *i, bool compat);
// The vector array (fast_iov or a new one), or an ERR_PTR.
iovec *iovec_from_user(const iovec __user *uvec, unsigned long nr_segs, unsigned long fast_segs,
		       iovec *fast_iov, bool compat);
[[nodiscard]] int copy_compat_iovec_from_user(iovec *iov, const iovec __user *uvec, u32 nr_segs);

void iov_iter_advance(iov_iter *i, size_t bytes);
void iov_iter_revert(iov_iter *i, size_t bytes);
void iov_iter_restore(iov_iter *i, const iov_iter_saved_position *s);
size_t iov_iter_single_seg_count(const iov_iter *i);
// A copy of old with its own copy of the remaining vector (returned, for
// the caller to kfree); null for kinds without one or on no memory.
const void *dup_iter(iov_iter *newi, const iov_iter *old, gfp_t gfp);

unsigned long iov_iter_alignment(const iov_iter *i);
unsigned long iov_iter_gap_alignment(const iov_iter *i);
bool iov_iter_is_aligned(const iov_iter *i, unsigned int addr_mask, unsigned int len_mask);
int iov_iter_npages(const iov_iter *i, int maxpages);

// The bytes of size that could not be faulted in (0: all of them).
size_t fault_in_iov_iter_readable(const iov_iter *i, size_t size);
size_t fault_in_iov_iter_writeable(const iov_iter *i, size_t size);

// Copies between a kernel buffer and the iterator, advancing it; the bytes
// copied, fewer when user memory faults.
size_t _copy_to_iter(const void *addr, size_t bytes, iov_iter *i);
size_t _copy_from_iter(void *addr, size_t bytes, iov_iter *i);
size_t _copy_from_iter_nocache(void *addr, size_t bytes, iov_iter *i);
size_t iov_iter_zero(size_t bytes, iov_iter *i);
size_t copy_page_to_iter(page *page, size_t offset, size_t bytes, iov_iter *i);
size_t copy_page_from_iter(page *page, size_t offset, size_t bytes, iov_iter *i);
size_t copy_page_to_iter_nofault(page *page, unsigned int offset, size_t bytes, iov_iter *i);
size_t copy_page_from_iter_atomic(page *page, size_t offset, size_t bytes, iov_iter *i);

// Byte counts past the largest signed 32-bit value are a caller's fault.
static inline bool copy_count_ok(size_t bytes) { return !WARN_ON_ONCE(bytes > 0x7fffffffu); }

static inline size_t copy_to_iter(const void *addr, size_t bytes, iov_iter *i)
{
	if (!copy_count_ok(bytes))
		return 0;
	return _copy_to_iter(addr, bytes, i);
}
static inline size_t copy_from_iter(void *addr, size_t bytes, iov_iter *i)
{
	if (!copy_count_ok(bytes))
		return 0;
	return _copy_from_iter(addr, bytes, i);
}
static inline size_t copy_from_iter_nocache(void *addr, size_t bytes, iov_iter *i)
{
	if (!copy_count_ok(bytes))
		return 0;
	return _copy_from_iter_nocache(addr, bytes, i);
}

// The pages behind the next bytes of the iterator: the bytes covered (the
// iterator advances by them), -ENOMEM or -EFAULT; *start is the offset of
// the first byte in the first page.
ssize_t iov_iter_get_pages2(iov_iter *i, page **pages, size_t maxsize, unsigned int maxpages,
			    size_t *start);
ssize_t iov_iter_get_pages_alloc2(iov_iter *i, page ***pages, size_t maxsize, size_t *start);
ssize_t iov_iter_extract_pages(iov_iter *i, page ***pages, size_t maxsize, unsigned int maxpages,
			       unsigned int extraction_flags, size_t *start);
