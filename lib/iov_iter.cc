// I/O vector iterators over user vectors, one user buffer and kernel
// vectors.
//
// stand-in(lib): page vectors, xarrays, the discard kind, vector import,
// revert/restore, the queries and page extraction come with the full
// iterator; the kinds here copy correctly.
#include <omvek/uio.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/string.h>

namespace {

void init_common(iov_iter *i, unsigned int direction, u8 kind, const void *vector, size_t count,
		 unsigned long segs)
{
	WARN_ON(direction > ITER_SOURCE);
	i->kind = kind;
	i->mc_copy = false;
	i->no_fault = false;
	i->is_source = direction != ITER_DEST;
	i->user_memory = kind == ITER_IOVEC || kind == ITER_UBUF;
	i->seg_offset = 0;
	i->vector = vector;
	i->remaining = count;
	i->segs_left = segs;
}

// Whether [addr, addr + len) lies in the user part of the address space.
bool user_range_ok(const void __user *addr, size_t len)
{
	return len <= 0xc0000000u && (unsigned long)addr <= 0xc0000000u - len;
}

// Moves up to bytes between buf and the iterator's segments, advancing it;
// copy(segment address, kernel address, n, user) returns the bytes it could
// not move. A null buf only advances.
template <typename Copy>
size_t iterate(iov_iter *i, char *buf, size_t bytes, Copy copy)
{
	if (bytes > i->remaining)
		bytes = i->remaining;
	if (i->kind == ITER_UBUF) {
		size_t done = bytes - copy((char *)i->ubuf + i->seg_offset, buf, bytes, true);
		i->seg_offset += done;
		i->remaining -= done;
		return done;
	}
	if (i->kind != ITER_IOVEC && i->kind != ITER_KVEC)
		return 0;
	bool user = i->kind == ITER_IOVEC;
	const kvec *seg = i->kvecs;
	size_t done = 0;
	while (done < bytes) {
		size_t avail = seg->iov_len - i->seg_offset;
		size_t n = bytes - done < avail ? bytes - done : avail;
		size_t moved = n ? n - copy((char *)seg->iov_base + i->seg_offset,
					    buf ? buf + done : nullptr, n, user) : 0;
		done += moved;
		i->seg_offset += moved;
		i->remaining -= moved;
		if (moved < n)
			break;
		if (i->seg_offset == seg->iov_len && i->segs_left > 1) {
			seg++;
			i->segs_left--;
			i->seg_offset = 0;
		}
	}
	i->kvecs = seg;
	return done;
}

} // namespace

void iov_iter_init(iov_iter *i, unsigned int direction, const iovec *iov, unsigned long nr_segs,
		   size_t count)
{
	init_common(i, direction, ITER_IOVEC, iov, count, nr_segs);
}

void iov_iter_kvec(iov_iter *i, unsigned int direction, const kvec *kvec, unsigned long nr_segs,
		   size_t count)
{
	init_common(i, direction, ITER_KVEC, kvec, count, nr_segs);
}

void iov_iter_ubuf(iov_iter *i, unsigned int direction, void __user *buf, size_t count)
{
	init_common(i, direction, ITER_UBUF, buf, count, 1);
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

void iov_iter_advance(iov_iter *i, size_t bytes)
{
	iterate(i, nullptr, bytes, [](char *, char *, size_t, bool) -> size_t { return 0; });
}

size_t _copy_to_iter(const void *addr, size_t bytes, iov_iter *i)
{
	if (WARN_ON(i->is_source))
		return 0;
	return iterate(i, (char *)addr, bytes, [](char *seg, char *buf, size_t n, bool user) {
		if (user)
			return (size_t)copy_to_user(seg, buf, n);
		memcpy(seg, buf, n);
		return (size_t)0;
	});
}

size_t _copy_from_iter(void *addr, size_t bytes, iov_iter *i)
{
	if (WARN_ON(!i->is_source))
		return 0;
	return iterate(i, (char *)addr, bytes, [](char *seg, char *buf, size_t n, bool user) {
		if (user)
			return (size_t)copy_from_user(buf, seg, n);
		memcpy(buf, seg, n);
		return (size_t)0;
	});
}
