// I/O vector iterators: one segment walk shared by every copy, positioning,
// queries, the import of user vectors, and the pages behind a transfer.
#include <omvek/uio.h>
#include <omvek/bug.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/mm.h>
#include <omvek/rcupdate.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/uaccess.h>
#include <omvek/xarray.h>

namespace {

constexpr size_t page_bytes = 4096;
constexpr unsigned long user_limit = 0xc0000000u;

// Whether [addr, addr + len) lies in the user part of the address space.
bool user_range_ok(const void __user *addr, size_t len)
{
	return len <= user_limit && (unsigned long)addr <= user_limit - len;
}

void init_common(iov_iter *i, unsigned int direction, u8 kind, const void *vector, size_t count)
{
	if (WARN_ON(direction > ITER_SOURCE))
		direction = ITER_SOURCE;
	i->kind = kind;
	i->mc_copy = false;
	i->no_fault = false;
	i->is_source = direction != ITER_DEST;
	i->user_memory = kind == ITER_IOVEC || kind == ITER_UBUF;
	i->seg_offset = 0;
	i->vector = vector;
	i->remaining = count;
}

size_t folio_bytes(const page *folio) { return page_bytes << compound_order(folio); }

// Moves up to bytes through the iterator's segments and advances it by what
// was done. step(segment address, progress, len) returns the bytes of its
// piece it could not do; user pieces outside user memory are not done.
template <typename Step>
size_t iterate(iov_iter *i, size_t bytes, Step step)
{
	if (bytes > i->remaining)
		bytes = i->remaining;
	if (!bytes)
		return 0;
	size_t progress = 0;
	auto user_step = [&](char *base, size_t len) -> size_t {
		if (!user_range_ok(base, len))
			return len;
		return step(base, progress, len);
	};
	switch (i->kind) {
	case ITER_UBUF: {
		size_t left = user_step((char *)i->ubuf + i->seg_offset, bytes);
		progress = bytes - left;
		i->seg_offset += progress;
		break;
	}
	case ITER_IOVEC:
	case ITER_KVEC: {
		bool user = i->kind == ITER_IOVEC;
		const kvec *p = i->kvecs;
		size_t skip = i->seg_offset;
		do {
			size_t part = min(bytes - progress, p->iov_len - skip);
			if (part) {
				char *base = (char *)p->iov_base + skip;
				size_t left = user ? user_step(base, part) : step(base, progress, part);
				part -= left;
				progress += part;
				skip += part;
				if (skip < p->iov_len)
					break;
			}
			p++;
			skip = 0;
		} while (progress < bytes);
		i->segs_left -= p - i->kvecs;
		i->kvecs = p;
		i->seg_offset = skip;
		break;
	}
	case ITER_BVEC: {
		const bvec *p = i->bvecs;
		size_t skip = i->seg_offset;
		while (progress < bytes) {
			size_t off = p->offset + skip;
			size_t part = min(min(bytes - progress, (size_t)p->length - skip),
					  page_bytes - off % page_bytes);
			size_t left = 0;
			if (part) {
				char *base = (char *)kmap_local_page(p->page + off / page_bytes);
				left = step(base + off % page_bytes, progress, part);
				kunmap_local(base);
				progress += part - left;
				skip += part - left;
			}
			if (skip >= p->length) {
				p++;
				skip = 0;
			}
			if (left)
				break;
		}
		i->segs_left -= p - i->bvecs;
		i->bvecs = p;
		i->seg_offset = skip;
		break;
	}
	case ITER_XARRAY: {
		u64 start = (u64)i->xarray_origin + i->seg_offset;
		XA_STATE(xas, i->xa, (unsigned long)(start / page_bytes));
		rcu_read_lock();
		void *entry;
		xas_for_each(&xas, entry, ~0ul) {
			if (xas_retry(&xas, entry))
				continue;
			if (WARN_ON(xa_is_value(entry)))
				break;
			page *folio = (page *)entry;
			size_t fsize = folio_bytes(folio);
			size_t offset = (size_t)((start + progress) & (fsize - 1));
			bool stop = false;
			while (offset < fsize && !stop) {
				size_t po = offset % page_bytes;
				size_t part = min(bytes - progress, page_bytes - po);
				char *base = (char *)kmap_local_page(folio + offset / page_bytes);
				size_t left = step(base + po, progress, part);
				kunmap_local(base);
				progress += part - left;
				offset += part - left;
				stop = left || progress == bytes;
			}
			if (stop)
				break;
		}
		rcu_read_unlock();
		i->seg_offset += progress;
		break;
	}
	case ITER_DISCARD:
		progress = bytes;
		break;
	}
	i->remaining -= progress;
	return progress;
}

} // namespace

void iov_iter_init(iov_iter *i, unsigned int direction, const iovec *iov, unsigned long nr_segs,
		   size_t count)
{
	init_common(i, direction, ITER_IOVEC, iov, count);
	i->segs_left = nr_segs;
}

void iov_iter_kvec(iov_iter *i, unsigned int direction, const kvec *kvec, unsigned long nr_segs,
		   size_t count)
{
	init_common(i, direction, ITER_KVEC, kvec, count);
	i->segs_left = nr_segs;
}

void iov_iter_bvec(iov_iter *i, unsigned int direction, const bvec *bvec, unsigned long nr_segs,
		   size_t count)
{
	init_common(i, direction, ITER_BVEC, bvec, count);
	i->segs_left = nr_segs;
}

void iov_iter_xarray(iov_iter *i, unsigned int direction, xarray *xa, s64 start, size_t count)
{
	init_common(i, direction, ITER_XARRAY, xa, count);
	i->xarray_origin = start;
}

void iov_iter_discard(iov_iter *i, unsigned int direction, size_t count)
{
	WARN_ON(direction != ITER_DEST);
	init_common(i, ITER_DEST, ITER_DISCARD, nullptr, count);
	i->segs_left = 0;
}

void iov_iter_ubuf(iov_iter *i, unsigned int direction, void __user *buf, size_t count)
{
	init_common(i, direction, ITER_UBUF, buf, count);
	i->segs_left = 1;
}

int import_ubuf(int direction, void __user *buf, size_t len, iov_iter *i)
{
	if (len > MAX_RW_COUNT)
		len = MAX_RW_COUNT;
	if (!user_range_ok(buf, len))
		return -EFAULT;
	iov_iter_ubuf(i, direction, buf, len);
	return 0;
}

int import_single_range(int direction, void __user *buf, size_t len, iovec *, iov_iter *i)
{
	return import_ubuf(direction, buf, len, i);
}

int copy_compat_iovec_from_user(iovec *iov, const iovec __user *uvec, u32 nr_segs)
{
	// The compat layout (32-bit address, 32-bit length) is the native one.
	size_t size = (size_t)nr_segs * sizeof(iovec);
	if (nr_segs > UIO_MAXIOV || !user_range_ok(uvec, size))
		return -EFAULT;
	if (copy_from_user(iov, uvec, size))
		return -EFAULT;
	for (u32 s = 0; s < nr_segs; s++)
		if ((ssize_t)iov[s].iov_len < 0)
			return -EINVAL;
	return 0;
}

iovec *iovec_from_user(const iovec __user *uvec, unsigned long nr_segs, unsigned long fast_segs,
		       iovec *fast_iov, bool compat)
{
	if (!nr_segs)
		return fast_iov;
	if (nr_segs > UIO_MAXIOV)
		return (iovec *)ERR_PTR(-EINVAL);
	iovec *iov = fast_iov;
	if (nr_segs > fast_segs) {
		iov = (iovec *)kmalloc(nr_segs * sizeof(iovec), GFP_KERNEL);
		if (!iov)
			return (iovec *)ERR_PTR(-ENOMEM);
	}
	int ret = copy_compat_iovec_from_user(iov, uvec, (u32)nr_segs);
	if (ret) {
		if (iov != fast_iov)
			kfree(iov);
		return (iovec *)ERR_PTR(ret);
	}
	return iov;
}

ssize_t __import_iovec(int direction, const iovec __user *uvec, unsigned int nr_segs,
		       unsigned int fast_segs, iovec **iovp, iov_iter *i, bool compat)
{
	iovec *fast = *iovp;
	if (nr_segs == 1) {
		*iovp = nullptr;
		int ret = copy_compat_iovec_from_user(fast, uvec, 1);
		if (ret)
			return ret;
		ret = import_ubuf(direction, fast->iov_base, fast->iov_len, i);
		if (ret)
			return ret;
		return (ssize_t)i->remaining;
	}
	iovec *iov = iovec_from_user(uvec, nr_segs, fast_segs, fast, compat);
	if (IS_ERR(iov)) {
		*iovp = nullptr;
		return (ssize_t)PTR_ERR(iov);
	}
	size_t total = 0;
	for (unsigned int s = 0; s < nr_segs; s++) {
		size_t len = iov[s].iov_len;
		if (!user_range_ok(iov[s].iov_base, len)) {
			if (iov != fast)
				kfree(iov);
			*iovp = nullptr;
			return -EFAULT;
		}
		if (len > MAX_RW_COUNT - total) {
			len = MAX_RW_COUNT - total;
			iov[s].iov_len = len;
		}
		total += len;
	}
	iov_iter_init(i, direction, iov, nr_segs, total);
	*iovp = iov == fast ? nullptr : iov;
	return (ssize_t)total;
}

ssize_t import_iovec(int direction, const iovec __user *uvec, unsigned int nr_segs,
		     unsigned int fast_segs, iovec **iovp, iov_iter *i)
{
	return __import_iovec(direction, uvec, nr_segs, fast_segs, iovp, i, false);
}

void iov_iter_advance(iov_iter *i, size_t bytes)
{
	if (bytes > i->remaining)
		bytes = i->remaining;
	switch (i->kind) {
	case ITER_UBUF:
	case ITER_XARRAY:
		i->seg_offset += bytes;
		i->remaining -= bytes;
		break;
	case ITER_IOVEC:
	case ITER_KVEC: {
		if (!i->remaining)
			return;
		i->remaining -= bytes;
		size_t rest = i->seg_offset + bytes;
		const kvec *p = i->kvecs;
		while (i->segs_left && rest >= p->iov_len) {
			rest -= p->iov_len;
			p++;
			i->segs_left--;
		}
		i->kvecs = p;
		i->seg_offset = rest;
		break;
	}
	case ITER_BVEC: {
		if (!i->remaining)
			return;
		i->remaining -= bytes;
		size_t rest = i->seg_offset + bytes;
		const bvec *p = i->bvecs;
		while (i->segs_left && rest >= p->length) {
			rest -= p->length;
			p++;
			i->segs_left--;
		}
		i->bvecs = p;
		i->seg_offset = rest;
		break;
	}
	case ITER_DISCARD:
		i->remaining -= bytes;
		break;
	}
}

void iov_iter_revert(iov_iter *i, size_t bytes)
{
	if (!bytes || WARN_ON(bytes > MAX_RW_COUNT))
		return;
	i->remaining += bytes;
	if (i->kind == ITER_DISCARD)
		return;
	if (bytes <= i->seg_offset) {
		i->seg_offset -= bytes;
		return;
	}
	size_t rest = bytes - i->seg_offset;
	switch (i->kind) {
	case ITER_IOVEC:
	case ITER_KVEC: {
		const kvec *p = i->kvecs;
		for (;;) {
			p--;
			i->segs_left++;
			if (rest <= p->iov_len) {
				i->seg_offset = p->iov_len - rest;
				i->kvecs = p;
				return;
			}
			rest -= p->iov_len;
		}
	}
	case ITER_BVEC: {
		const bvec *p = i->bvecs;
		for (;;) {
			p--;
			i->segs_left++;
			if (rest <= p->length) {
				i->seg_offset = p->length - rest;
				i->bvecs = p;
				return;
			}
			rest -= p->length;
		}
	}
	default:
		// Callers never go back past what they advanced.
		BUG();
	}
}

void iov_iter_restore(iov_iter *i, const iov_iter_saved_position *s)
{
	switch (i->kind) {
	case ITER_UBUF:
		break;
	case ITER_IOVEC:
	case ITER_KVEC:
		i->kvecs -= s->segs_left - i->segs_left;
		i->segs_left = s->segs_left;
		break;
	case ITER_BVEC:
		i->bvecs -= s->segs_left - i->segs_left;
		i->segs_left = s->segs_left;
		break;
	default:
		WARN_ON_ONCE(true);
		return;
	}
	i->seg_offset = s->seg_offset;
	i->remaining = s->remaining;
}

size_t iov_iter_single_seg_count(const iov_iter *i)
{
	if (i->kind != ITER_XARRAY && i->kind != ITER_DISCARD && i->segs_left <= 1)
		return i->remaining;
	if (i->kind == ITER_IOVEC || i->kind == ITER_KVEC)
		return min(i->remaining, i->kvecs->iov_len - i->seg_offset);
	if (i->kind == ITER_BVEC)
		return min(i->remaining, (size_t)i->bvecs->length - i->seg_offset);
	return i->remaining;
}

const void *dup_iter(iov_iter *newi, const iov_iter *old, gfp_t gfp)
{
	*newi = *old;
	if (old->kind == ITER_BVEC) {
		void *copy = kmalloc(old->segs_left * sizeof(bvec), gfp);
		if (copy)
			memcpy(copy, old->bvecs, old->segs_left * sizeof(bvec));
		newi->vector = copy;
		return copy;
	}
	if (old->kind == ITER_IOVEC || old->kind == ITER_KVEC) {
		void *copy = kmalloc(old->segs_left * sizeof(iovec), gfp);
		if (copy)
			memcpy(copy, old->vector, old->segs_left * sizeof(iovec));
		newi->vector = copy;
		return copy;
	}
	return nullptr;
}

namespace {

// Calls piece(start address, length) for every piece of the remaining
// transfer of a vector kind: from the current element with its skip,
// `empties` deciding whether empty elements are reported; stops early
// when piece returns false.
template <typename Piece>
void vector_pieces(const iov_iter *i, bool empties, Piece piece)
{
	size_t left = i->remaining;
	size_t skip = i->seg_offset;
	for (unsigned long s = 0; s < i->segs_left && (left || empties); s++) {
		unsigned long start;
		size_t len;
		if (i->kind == ITER_BVEC) {
			const bvec *b = &i->bvecs[s];
			start = b->offset + skip;
			len = b->length - skip;
		} else {
			const kvec *k = &i->kvecs[s];
			start = (unsigned long)k->iov_base + skip;
			len = k->iov_len - skip;
		}
		skip = 0;
		len = min(len, left);
		if ((len || empties) && !piece(start, len))
			return;
		left -= len;
		if (!left)
			return;
	}
}

bool vector_kind(const iov_iter *i)
{
	return i->kind == ITER_IOVEC || i->kind == ITER_KVEC || i->kind == ITER_BVEC;
}

unsigned long position(const iov_iter *i)
{
	if (i->kind == ITER_UBUF)
		return (unsigned long)i->ubuf + i->seg_offset;
	return (unsigned long)((u64)i->xarray_origin + i->seg_offset);
}

} // namespace

unsigned long iov_iter_alignment(const iov_iter *i)
{
	if (i->kind == ITER_DISCARD)
		return 0;
	if (!vector_kind(i))
		return i->remaining ? position(i) | i->remaining : 0;
	unsigned long res = 0;
	vector_pieces(i, i->kind == ITER_BVEC, [&](unsigned long start, size_t len) {
		res |= start | len;
		return true;
	});
	return res;
}

unsigned long iov_iter_gap_alignment(const iov_iter *i)
{
	if (i->kind == ITER_UBUF)
		return 0;
	if (WARN_ON(i->kind != ITER_IOVEC))
		return ~0ul;
	unsigned long res = 0, prev_end = 0;
	bool first = true;
	size_t left = i->remaining;
	for (unsigned long s = 0; s < i->segs_left && left; s++) {
		const iovec *v = &i->iov[s];
		if (!v->iov_len)
			continue;
		unsigned long start = (unsigned long)v->iov_base;
		if (!first)
			res |= start | prev_end;
		first = false;
		prev_end = start + v->iov_len;
		left -= min(left, (size_t)v->iov_len);
	}
	return res;
}

bool iov_iter_is_aligned(const iov_iter *i, unsigned int addr_mask, unsigned int len_mask)
{
	if (i->kind == ITER_DISCARD)
		return true;
	if (!vector_kind(i))
		return !(i->remaining & len_mask) && !(position(i) & addr_mask);
	bool ok = true;
	vector_pieces(i, true, [&](unsigned long start, size_t len) {
		if ((len & len_mask) || (start & addr_mask))
			ok = false;
		return ok;
	});
	return ok;
}

int iov_iter_npages(const iov_iter *i, int maxpages)
{
	if (!i->remaining || i->kind == ITER_DISCARD || maxpages <= 0)
		return 0;
	if (!vector_kind(i)) {
		size_t n = DIV_ROUND_UP(position(i) % page_bytes + i->remaining, page_bytes);
		return (int)min(n, (size_t)maxpages);
	}
	size_t count = 0;
	vector_pieces(i, false, [&](unsigned long start, size_t len) {
		count += DIV_ROUND_UP(start % page_bytes + len, page_bytes);
		return count < (size_t)maxpages;
	});
	return (int)min(count, (size_t)maxpages);
}

namespace {

template <typename Fault>
size_t fault_in_iter(const iov_iter *i, size_t size, Fault fault)
{
	if (!i->user_memory)
		return 0;
	size = min(size, i->remaining);
	if (i->kind == ITER_UBUF)
		return fault((char __user *)i->ubuf + i->seg_offset, size);
	size_t left = size;
	size_t skip = i->seg_offset;
	for (const iovec *p = i->iov; left; p++, skip = 0) {
		size_t len = min(left, p->iov_len - skip);
		if (!len)
			continue;
		size_t not_done = fault((char __user *)p->iov_base + skip, len);
		left -= len - not_done;
		if (not_done)
			break;
	}
	return left;
}

} // namespace

size_t fault_in_iov_iter_readable(const iov_iter *i, size_t size)
{
	return fault_in_iter(i, size, fault_in_readable);
}

size_t fault_in_iov_iter_writeable(const iov_iter *i, size_t size)
{
	return fault_in_iter(i, size, fault_in_safe_writeable);
}

size_t _copy_to_iter(const void *addr, size_t bytes, iov_iter *i)
{
	if (WARN_ON_ONCE(i->is_source))
		return 0;
	bool user = i->user_memory;
	const char *from = (const char *)addr;
	return iterate(i, bytes, [&](char *seg, size_t progress, size_t n) -> size_t {
		if (user)
			return copy_to_user(seg, from + progress, n);
		memcpy(seg, from + progress, n);
		return 0;
	});
}

namespace {

// keep_tail: a short user copy leaves the rest of the kernel buffer as it
// was instead of zeroing it.
size_t from_iter(void *addr, size_t bytes, iov_iter *i, bool keep_tail)
{
	if (WARN_ON_ONCE(!i->is_source))
		return 0;
	bool user = i->user_memory;
	char *to = (char *)addr;
	return iterate(i, bytes, [&](char *seg, size_t progress, size_t n) -> size_t {
		if (user)
			return keep_tail ? __copy_user_ll(to + progress, seg, n)
					 : copy_from_user(to + progress, seg, n);
		memcpy(to + progress, seg, n);
		return 0;
	});
}

} // namespace

size_t _copy_from_iter(void *addr, size_t bytes, iov_iter *i)
{
	return from_iter(addr, bytes, i, false);
}

size_t _copy_from_iter_nocache(void *addr, size_t bytes, iov_iter *i)
{
	return from_iter(addr, bytes, i, true);
}

size_t iov_iter_zero(size_t bytes, iov_iter *i)
{
	static const char zeroes[256] = {};
	bool user = i->user_memory;
	return iterate(i, bytes, [&](char *seg, size_t, size_t n) -> size_t {
		if (!user) {
			memset(seg, 0, n);
			return 0;
		}
		size_t done = 0;
		while (done < n) {
			size_t c = min(n - done, sizeof(zeroes));
			size_t left = copy_to_user(seg + done, zeroes, c);
			done += c - left;
			if (left)
				break;
		}
		return n - done;
	});
}

namespace {

// Whether [offset, offset + n) of page stays inside its compound page.
bool page_copy_sane(const page *p, size_t offset, size_t n)
{
	size_t v = n + offset;
	if (n <= v && v <= page_bytes)
		return true;
	const page *head = compound_head(p);
	v += (size_t)(p - head) * page_bytes;
	if (n <= v && v <= folio_bytes(head))
		return true;
	WARN_ON(true);
	return false;
}

// Copies page by page, mapping each one for its piece; stops at a piece
// that copied nothing short.
template <typename Copy>
size_t copy_page_pieces(page *p, size_t offset, size_t bytes, Copy copy)
{
	if (!page_copy_sane(p, offset, bytes))
		return 0;
	p += offset / page_bytes;
	offset %= page_bytes;
	size_t res = 0;
	while (bytes) {
		char *kaddr = (char *)kmap_local_page(p);
		size_t n = min(bytes, page_bytes - offset);
		size_t done = copy(kaddr + offset, n);
		kunmap_local(kaddr);
		res += done;
		bytes -= done;
		if (!bytes || done < n)
			break;
		offset = 0;
		p++;
	}
	return res;
}

} // namespace

size_t copy_page_to_iter(page *page, size_t offset, size_t bytes, iov_iter *i)
{
	if (WARN_ON_ONCE(i->is_source))
		return 0;
	return copy_page_pieces(page, offset, bytes,
				[&](char *k, size_t n) { return _copy_to_iter(k, n, i); });
}

size_t copy_page_from_iter(page *page, size_t offset, size_t bytes, iov_iter *i)
{
	return copy_page_pieces(page, offset, bytes,
				[&](char *k, size_t n) { return _copy_from_iter(k, n, i); });
}

size_t copy_page_to_iter_nofault(page *page, unsigned int offset, size_t bytes, iov_iter *i)
{
	if (WARN_ON_ONCE(i->is_source))
		return 0;
	// stand-in(mm): user pieces go through the ordinary user copy until
	// page faults can be switched off.
	return copy_page_pieces(page, offset, bytes,
				[&](char *k, size_t n) { return _copy_to_iter(k, n, i); });
}

size_t copy_page_from_iter_atomic(page *page, size_t offset, size_t bytes, iov_iter *i)
{
	if (WARN_ON_ONCE(!i->is_source))
		return 0;
	// The caller holds the page locked, so a fault on the source must not
	// be handled here: it ends the copy short, and the caller faults the
	// source in with the page unlocked and tries again. Bytes past a short
	// copy are left as they were; they may be valid file data.
	pagefault_disable();
	size_t copied = copy_page_pieces(page, offset, bytes, [&](char *k, size_t n) {
		size_t done = _copy_from_iter_nocache(k, n, i);
		// The bulk copy may stop up to a word before the fault. Take the
		// readable bytes before it one at a time, so that a caller whose
		// fault-in found them readable always makes progress.
		while (done < n && i->user_memory && _copy_from_iter_nocache(k + done, 1, i))
			done++;
		return done;
	});
	pagefault_enable();
	return copied;
}

namespace {

page **ensure_array(page ***pages, size_t n)
{
	if (!*pages)
		*pages = (page **)kvmalloc(n * sizeof(page *), GFP_KERNEL);
	return *pages;
}

// Passes empty elements of a page or kernel vector so that the current
// element has bytes.
void skip_empty(iov_iter *i)
{
	while (i->remaining) {
		size_t len = i->kind == ITER_BVEC ? i->bvecs->length : i->kvecs->iov_len;
		if (i->seg_offset < len)
			return;
		if (i->kind == ITER_BVEC)
			i->bvecs++;
		else
			i->kvecs++;
		i->segs_left--;
		i->seg_offset = 0;
	}
}

ssize_t pages_of(iov_iter *i, page ***pages, size_t maxsize, unsigned int maxpages, size_t *start,
		 bool extract, unsigned int flags)
{
	if (maxsize > i->remaining)
		maxsize = i->remaining;
	if (!maxsize)
		return 0;
	if (maxsize > MAX_RW_COUNT)
		maxsize = MAX_RW_COUNT;

	if (i->user_memory) {
		unsigned long addr;
		if (i->kind == ITER_UBUF) {
			addr = (unsigned long)i->ubuf + i->seg_offset;
		} else {
			const iovec *p = i->iov;
			size_t skip = i->seg_offset;
			unsigned long s = 0;
			while (p[s].iov_len <= skip) {
				skip = 0;
				s++;
				BUG_ON(s >= i->segs_left);
			}
			addr = (unsigned long)p[s].iov_base + skip;
			maxsize = min(maxsize, p[s].iov_len - skip);
		}
		*start = addr % page_bytes;
		size_t n = min((size_t)DIV_ROUND_UP(maxsize + *start, page_bytes), (size_t)maxpages);
		if (WARN_ON(!n))
			return 0;
		if (!ensure_array(pages, n))
			return -ENOMEM;
		unsigned int gup = (!i->is_source ? FOLL_WRITE : 0) | (i->no_fault ? FOLL_NOFAULT : 0);
		if (extract && (flags & ITER_ALLOW_P2PDMA))
			gup |= FOLL_PCI_P2PDMA;
		addr -= *start;
		int res = extract ? pin_user_pages_fast(addr, (int)n, gup, *pages)
				  : get_user_pages_fast(addr, (int)n, gup, *pages);
		if (res <= 0)
			return res;
		maxsize = min(maxsize, (size_t)res * page_bytes - *start);
		iov_iter_advance(i, maxsize);
		return (ssize_t)maxsize;
	}

	switch (i->kind) {
	case ITER_BVEC: {
		if (extract)
			skip_empty(i);
		const bvec *b = i->bvecs;
		size_t skip = i->seg_offset;
		size_t off = b->offset + skip;
		page *first = b->page + off / page_bytes;
		*start = off % page_bytes;
		maxsize = min(maxsize, (size_t)b->length - skip);
		size_t n = min((size_t)DIV_ROUND_UP(maxsize + *start, page_bytes), (size_t)maxpages);
		if (WARN_ON(!n))
			return 0;
		if (!ensure_array(pages, n))
			return -ENOMEM;
		for (size_t k = 0; k < n; k++) {
			(*pages)[k] = first + k;
			if (!extract)
				get_page(first + k);
		}
		maxsize = min(maxsize, n * page_bytes - *start);
		iov_iter_advance(i, maxsize);
		return (ssize_t)maxsize;
	}
	case ITER_KVEC: {
		if (!extract)
			return -EFAULT;
		skip_empty(i);
		const kvec *k = i->kvecs;
		unsigned long addr = (unsigned long)k->iov_base + i->seg_offset;
		maxsize = min(maxsize, k->iov_len - i->seg_offset);
		*start = addr % page_bytes;
		size_t n = min((size_t)DIV_ROUND_UP(maxsize + *start, page_bytes), (size_t)maxpages);
		if (WARN_ON(!n))
			return 0;
		if (!ensure_array(pages, n))
			return -ENOMEM;
		addr -= *start;
		for (size_t p = 0; p < n; p++, addr += page_bytes) {
			// stand-in(mm): addresses outside the direct map (vmalloc and
			// module areas) need the vmalloc page lookup.
			if (!virt_addr_valid((const void *)addr))
				return -EFAULT;
			(*pages)[p] = virt_to_page((const void *)addr);
		}
		maxsize = min(maxsize, n * page_bytes - *start);
		iov_iter_advance(i, maxsize);
		return (ssize_t)maxsize;
	}
	case ITER_XARRAY: {
		u64 pos = (u64)i->xarray_origin + i->seg_offset;
		*start = (size_t)(pos % page_bytes);
		size_t n = min((size_t)DIV_ROUND_UP(maxsize + *start, page_bytes), (size_t)maxpages);
		if (WARN_ON(!n))
			return 0;
		if (!ensure_array(pages, n))
			return -ENOMEM;
		XA_STATE(xas, i->xa, (unsigned long)(pos / page_bytes));
		size_t got = 0;
		rcu_read_lock();
		void *entry;
		xas_for_each(&xas, entry, ~0ul) {
			if (xas_retry(&xas, entry))
				continue;
			if (xa_is_value(entry))
				break;
			page *folio = (page *)entry;
			unsigned long fpages = 1ul << compound_order(folio);
			page *p = folio + (xas.index & (fpages - 1));
			if (!extract)
				get_page(p);
			(*pages)[got++] = p;
			if (got == n)
				break;
		}
		rcu_read_unlock();
		maxsize = min(maxsize, got * page_bytes - *start);
		i->seg_offset += maxsize;
		i->remaining -= maxsize;
		return (ssize_t)maxsize;
	}
	default:
		return -EFAULT;
	}
}

} // namespace

ssize_t iov_iter_get_pages2(iov_iter *i, page **pages, size_t maxsize, unsigned int maxpages,
			    size_t *start)
{
	if (!maxpages)
		return 0;
	BUG_ON(!pages);
	return pages_of(i, &pages, maxsize, maxpages, start, false, 0);
}

ssize_t iov_iter_get_pages_alloc2(iov_iter *i, page ***pages, size_t maxsize, size_t *start)
{
	*pages = nullptr;
	ssize_t len = pages_of(i, pages, maxsize, ~0u, start, false, 0);
	if (len <= 0) {
		kvfree(*pages);
		*pages = nullptr;
	}
	return len;
}

ssize_t iov_iter_extract_pages(iov_iter *i, page ***pages, size_t maxsize, unsigned int maxpages,
			       unsigned int extraction_flags, size_t *start)
{
	if (!maxpages)
		return 0;
	return pages_of(i, pages, maxsize, maxpages, start, true, extraction_flags);
}
