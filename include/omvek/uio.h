// I/O vector iterators: where the bytes of a transfer come from or go to,
// whatever kind of memory lies behind them.
#pragma once

#include <omvek/types.h>
#include <omvek/uaccess.h>

struct xarray;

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

static inline size_t iov_iter_count(const iov_iter *i) { return i->remaining; }
static inline bool user_backed_iter(const iov_iter *i) { return i->user_memory; }
static inline bool iter_is_ubuf(const iov_iter *i) { return i->kind == ITER_UBUF; }

void iov_iter_init(iov_iter *i, unsigned int direction, const iovec *iov, unsigned long nr_segs,
		   size_t count);
void iov_iter_kvec(iov_iter *i, unsigned int direction, const kvec *kvec, unsigned long nr_segs,
		   size_t count);
void iov_iter_ubuf(iov_iter *i, unsigned int direction, void __user *buf, size_t count);
// A one-segment user iterator; -EFAULT for a range outside user memory.
[[nodiscard]] int import_ubuf(int direction, void __user *buf, size_t len, iov_iter *i);
void iov_iter_advance(iov_iter *i, size_t bytes);

// Copies between a kernel buffer and the iterator, advancing it; the bytes
// copied, fewer when user memory faults.
size_t _copy_to_iter(const void *addr, size_t bytes, iov_iter *i);
size_t _copy_from_iter(void *addr, size_t bytes, iov_iter *i);
static inline size_t copy_to_iter(const void *addr, size_t bytes, iov_iter *i)
{
	return _copy_to_iter(addr, bytes, i);
}
static inline size_t copy_from_iter(void *addr, size_t bytes, iov_iter *i)
{
	return _copy_from_iter(addr, bytes, i);
}
