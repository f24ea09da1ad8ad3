// I/O vector iterators over user-like buffers, kernel vectors, page vectors
// and xarray-held pages: copies, positioning, imports, queries, fault-in and
// page extraction. Host memory plays user memory; a test range makes the
// user copy fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host_pagemap.h"
#include "host_support.h"
#include "host_uaccess.h"

#include <omvek/errno.h>
#include <omvek/mm.h>
#include <omvek/radix-tree.h>
#include <omvek/slab.h>
#include <omvek/uio.h>
#include <omvek/xarray.h>

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kFrames = 8;

size_t smaller(size_t a, size_t b) { return a < b ? a : b; }

// Page records and the frames behind them, plus an xarray holding them.
struct page_pool {
	page records[kFrames] = {};
	char *frames;
	xarray xa;

	page_pool()
	{
		static bool tree_ready;
		if (!tree_ready) {
			radix_tree_init();
			tree_ready = true;
		}
		frames = (char *)std::aligned_alloc(kPage, kFrames * kPage);
		memset(frames, 0, kFrames * kPage);
		host::set_page_frames(records, kFrames, frames);
		xa_init(&xa);
	}
	~page_pool()
	{
		xa_destroy(&xa);
		host::set_page_frames(nullptr, 0, nullptr);
		std::free(frames);
	}
	char *frame(size_t n) { return frames + n * kPage; }
};

struct user_fault_off {
	~user_fault_off() { host::set_user_fault_range(0, 0); }
};

enum class backing { ubuf, iovec, kvec, bvec, xarray };

// An iterator of one kind over a logical stream of `total` bytes cut into
// pieces at awkward places (an empty element, page crossings), with a way
// to read the stream back in order.
struct stream {
	backing kind;
	size_t total;
	page_pool pool;
	std::vector<char *> bufs;
	std::vector<kvec> kv;
	std::vector<bvec> bv;
	std::vector<std::pair<char *, size_t>> pieces; // where the stream lives
	iov_iter it{};

	stream(backing k, size_t n, unsigned int dir) : kind(k), total(n)
	{
		switch (k) {
		case backing::ubuf: {
			char *b = alloc(n);
			pieces.push_back({b, n});
			iov_iter_ubuf(&it, dir, b, n);
			break;
		}
		case backing::iovec:
		case backing::kvec: {
			// 1/3, empty, the rest.
			size_t a = n / 3;
			char *b0 = alloc(a), *b2 = alloc(n - a);
			kv = {{b0, a}, {nullptr, 0}, {b2, n - a}};
			pieces = {{b0, a}, {b2, n - a}};
			if (k == backing::iovec)
				iov_iter_init(&it, dir, (const iovec *)kv.data(), kv.size(), n);
			else
				iov_iter_kvec(&it, dir, kv.data(), kv.size(), n);
			break;
		}
		case backing::bvec: {
			// Frame 0 from offset 100 to its end, an empty element, then
			// a run of frames 2.. reached through an offset past one page.
			size_t a = kPage - 100;
			bv = {{&pool.records[0], (u32)a, 100},
			      {&pool.records[5], 0, 0},
			      {&pool.records[1], (u32)(n - a), (u32)(kPage + 7)}};
			pieces = {{pool.frame(0) + 100, a}, {pool.frame(2) + 7, n - a}};
			iov_iter_bvec(&it, dir, bv.data(), bv.size(), n);
			break;
		}
		case backing::xarray: {
			// Frames 3, 4, 5 at indices 10, 11, 12; the stream starts 300
			// bytes into index 10.
			for (unsigned long idx = 10; idx < 13; idx++)
				EXPECT_EQ(xa_store(&pool.xa, idx, &pool.records[idx - 7], GFP_KERNEL), nullptr);
			pieces = {{pool.frame(3) + 300, n}};
			iov_iter_xarray(&it, dir, &pool.xa, 10 * kPage + 300, n);
			break;
		}
		}
	}
	~stream()
	{
		for (char *b : bufs)
			std::free(b);
	}
	char *alloc(size_t n)
	{
		char *b = (char *)std::aligned_alloc(kPage, (n + kPage) & ~(kPage - 1));
		bufs.push_back(b);
		return b;
	}
	std::vector<char> read_back() const
	{
		std::vector<char> out;
		for (auto &[p, n] : pieces)
			out.insert(out.end(), p, p + n);
		return out;
	}
	void fill(const std::vector<char> &src)
	{
		size_t at = 0;
		for (auto &[p, n] : pieces) {
			memcpy(p, src.data() + at, n);
			at += n;
		}
	}
};

std::vector<char> pattern(size_t n, int seed)
{
	std::vector<char> v(n);
	for (size_t k = 0; k < n; k++)
		v[k] = (char)(k * 7 + seed);
	return v;
}

struct copy_case {
	backing kind;
	size_t total;
	size_t chunk;
};

class IovCopy : public ::testing::TestWithParam<copy_case> {};

TEST_P(IovCopy, ToIterInChunksThenPastTheEnd)
{
	auto c = GetParam();
	stream s(c.kind, c.total, ITER_DEST);
	auto src = pattern(c.total + 64, 3);
	size_t done = 0;
	while (done < c.total) {
		size_t want = smaller(c.chunk, c.total - done);
		ASSERT_EQ(copy_to_iter(src.data() + done, want, &s.it), want);
		done += want;
		ASSERT_EQ(iov_iter_count(&s.it), c.total - done);
	}
	// Nothing is left: asking for more copies nothing.
	EXPECT_EQ(copy_to_iter(src.data(), 64, &s.it), 0u);
	EXPECT_EQ(s.read_back(), std::vector<char>(src.begin(), src.begin() + c.total));
	EXPECT_EQ(host::live_kmaps(), 0);
}

TEST_P(IovCopy, FromIterClampsToRemaining)
{
	auto c = GetParam();
	stream s(c.kind, c.total, ITER_SOURCE);
	auto src = pattern(c.total, 9);
	s.fill(src);
	std::vector<char> got(c.total + 100, 'x');
	size_t done = 0;
	while (done < c.total) {
		size_t n = copy_from_iter(got.data() + done, c.chunk, &s.it);
		ASSERT_GT(n, 0u);
		done += n;
	}
	EXPECT_EQ(done, c.total);
	EXPECT_EQ(std::vector<char>(got.begin(), got.begin() + c.total), src);
	EXPECT_EQ(got[c.total], 'x');
}

TEST_P(IovCopy, AdvanceRevertRoundTrip)
{
	auto c = GetParam();
	stream s(c.kind, c.total, ITER_DEST);
	for (size_t first : {(size_t)0, c.chunk, c.total / 3, c.total - 1}) {
		iov_iter start = s.it;
		iov_iter_advance(&s.it, first);
		iov_iter mid = s.it;
		iov_iter_advance(&s.it, c.chunk);
		iov_iter_revert(&s.it, smaller(c.chunk, c.total - first));
		EXPECT_EQ(s.it.vector, mid.vector) << first;
		EXPECT_EQ(s.it.seg_offset, mid.seg_offset) << first;
		EXPECT_EQ(s.it.remaining, mid.remaining) << first;
		if (c.kind != backing::xarray) {
			EXPECT_EQ(s.it.segs_left, mid.segs_left) << first;
		}
		iov_iter_revert(&s.it, first);
		EXPECT_EQ(s.it.vector, start.vector);
		EXPECT_EQ(s.it.seg_offset, start.seg_offset);
		EXPECT_EQ(s.it.remaining, c.total);
	}
	// The position reached by advancing is where a copy goes.
	auto src = pattern(c.total, 1);
	iov_iter_advance(&s.it, c.chunk);
	EXPECT_EQ(copy_to_iter(src.data(), c.total, &s.it), c.total - c.chunk);
	auto back = s.read_back();
	EXPECT_EQ(0, memcmp(back.data() + c.chunk, src.data(), c.total - c.chunk));
}

TEST_P(IovCopy, TruncateLimitsThenReexpandRestores)
{
	auto c = GetParam();
	stream s(c.kind, c.total, ITER_DEST);
	auto src = pattern(c.total, 5);
	iov_iter_truncate(&s.it, c.chunk);
	EXPECT_EQ(copy_to_iter(src.data(), c.total, &s.it), c.chunk);
	EXPECT_EQ(iov_iter_count(&s.it), 0u);
	iov_iter_reexpand(&s.it, c.total - c.chunk);
	EXPECT_EQ(copy_to_iter(src.data() + c.chunk, c.total, &s.it), c.total - c.chunk);
	EXPECT_EQ(s.read_back(), src);
}

TEST_P(IovCopy, ZeroClearsWhatIsLeft)
{
	auto c = GetParam();
	stream s(c.kind, c.total, ITER_DEST);
	s.fill(std::vector<char>(c.total, 'q'));
	iov_iter_advance(&s.it, c.chunk);
	EXPECT_EQ(iov_iter_zero(c.total * 2, &s.it), c.total - c.chunk);
	auto back = s.read_back();
	EXPECT_EQ(std::count(back.begin(), back.begin() + c.chunk, 'q'), (long)c.chunk);
	EXPECT_EQ(std::count(back.begin() + c.chunk, back.end(), 0), (long)(c.total - c.chunk));
}

TEST_P(IovCopy, SaveAndRestore)
{
	auto c = GetParam();
	stream s(c.kind, c.total, ITER_DEST);
	iov_iter_advance(&s.it, c.chunk / 2);
	iov_iter before = s.it;
	iov_iter_saved_position pos;
	iov_iter_save_state(&s.it, &pos);
	iov_iter_advance(&s.it, c.total - c.chunk);
	if (c.kind == backing::xarray)
		before = s.it; // not a kind restore handles: it stays put
	iov_iter_restore(&s.it, &pos);
	EXPECT_EQ(s.it.vector, before.vector);
	EXPECT_EQ(s.it.seg_offset, before.seg_offset);
	EXPECT_EQ(s.it.remaining, before.remaining);
}

INSTANTIATE_TEST_SUITE_P(Kinds, IovCopy,
			 ::testing::Values(copy_case{backing::ubuf, 9000, 1000},
					   copy_case{backing::iovec, 9000, 1000},
					   copy_case{backing::iovec, 300, 7},
					   copy_case{backing::kvec, 9000, 4096},
					   copy_case{backing::kvec, 3, 1},
					   copy_case{backing::bvec, 9000, 333},
					   copy_case{backing::bvec, 4000, 3996},
					   copy_case{backing::xarray, 9000, 1000},
					   copy_case{backing::xarray, 8000, 3796}));

TEST(IovIter, ZeroByteOperationsChangeNothing)
{
	char buf[16];
	kvec v[] = {{buf, 8}, {buf + 8, 8}};
	iov_iter it;
	iov_iter_kvec(&it, ITER_DEST, v, 2, 16);
	iov_iter_advance(&it, 5);
	iov_iter before = it;
	EXPECT_EQ(copy_to_iter(buf, 0, &it), 0u);
	iov_iter_advance(&it, 0);
	iov_iter_revert(&it, 0);
	EXPECT_EQ(memcmp(&it, &before, sizeof(it)), 0);
}

TEST(IovIter, WrongDirectionCopiesNothing)
{
	char buf[8] = {};
	kvec v = {buf, sizeof(buf)};
	iov_iter it;
	iov_iter_kvec(&it, ITER_SOURCE, &v, 1, sizeof(buf));
	host::clear_warnings();
	EXPECT_EQ(copy_to_iter("abc", 3, &it), 0u);
	EXPECT_EQ(iov_iter_count(&it), sizeof(buf));
	iov_iter_kvec(&it, ITER_DEST, &v, 1, sizeof(buf));
	EXPECT_EQ(copy_from_iter(buf, 3, &it), 0u);
	EXPECT_GE(host::warnings(), 1u);
}

// A user vector whose second element faults: only the first is copied, and
// the iterator stops at the start of the second.
TEST(IovIter, FaultOnSecondElementStopsThere)
{
	user_fault_off guard;
	std::vector<char> a(100), b(100);
	iovec v[] = {{a.data(), 100}, {b.data(), 100}};
	iov_iter it;
	iov_iter_init(&it, ITER_DEST, v, 2, 200);
	host::set_user_fault_range((unsigned long)b.data(), (unsigned long)b.data() + 100);
	auto src = pattern(200, 4);
	EXPECT_EQ(copy_to_iter(src.data(), 200, &it), 100u);
	EXPECT_EQ(it.iov, &v[1]);
	EXPECT_EQ(it.seg_offset, 0u);
	EXPECT_EQ(it.segs_left, 1u);
	EXPECT_EQ(iov_iter_count(&it), 100u);
	EXPECT_EQ(0, memcmp(a.data(), src.data(), 100));
}

// A user buffer whose second page faults: the copy stops at the page
// boundary, fault-in reports the unreachable rest, and once the page is
// back the retry finishes the transfer.
TEST(IovIter, FaultAtPageBoundaryThenFaultInAndRetry)
{
	user_fault_off guard;
	char *buf = (char *)std::aligned_alloc(kPage, 2 * kPage);
	const size_t start = kPage - 500, len = 1500;
	for (bool source : {false, true}) {
		iov_iter it;
		ASSERT_EQ(import_ubuf(source ? ITER_SOURCE : ITER_DEST, buf + start, len, &it), 0);
		host::set_user_fault_range((unsigned long)buf + kPage, (unsigned long)buf + 2 * kPage);
		EXPECT_EQ(fault_in_iov_iter_readable(&it, len), 1000u);
		EXPECT_EQ(fault_in_iov_iter_writeable(&it, 200), 0u);
		auto src = pattern(len, 2);
		std::vector<char> dst(len, 'z');
		size_t n = source ? copy_from_iter(dst.data(), len, &it) : copy_to_iter(src.data(), len, &it);
		EXPECT_EQ(n, 500u);
		EXPECT_EQ(it.seg_offset, 500u);
		EXPECT_EQ(iov_iter_count(&it), 1000u);
		host::set_user_fault_range(0, 0);
		EXPECT_EQ(fault_in_iov_iter_readable(&it, len), 0u);
		n = source ? copy_from_iter(dst.data() + 500, len, &it)
			   : copy_to_iter(src.data() + 500, len, &it);
		EXPECT_EQ(n, 1000u);
		if (!source) {
			EXPECT_EQ(0, memcmp(buf + start, src.data(), len));
			memcpy(buf + start, pattern(len, 6).data(), len);
		} else {
			EXPECT_EQ(dst, pattern(len, 6));
		}
	}
	std::free(buf);
}

TEST(IovIter, NocacheCopyKeepsTheUncopiedTail)
{
	user_fault_off guard;
	char *buf = (char *)std::aligned_alloc(kPage, 2 * kPage);
	iov_iter it;
	ASSERT_EQ(import_ubuf(ITER_SOURCE, buf + kPage - 10, 30, &it), 0);
	host::set_user_fault_range((unsigned long)buf + kPage, (unsigned long)buf + 2 * kPage);
	char plain[30], nocache[30];
	memset(plain, 'k', 30);
	memset(nocache, 'k', 30);
	EXPECT_EQ(copy_from_iter_nocache(nocache, 30, &it), 10u);
	iov_iter_revert(&it, 10);
	EXPECT_EQ(copy_from_iter(plain, 30, &it), 10u);
	EXPECT_EQ(nocache[10], 'k');
	EXPECT_EQ(plain[10], 0);
	std::free(buf);
}

TEST(IovIter, UserRangeOutsideUserMemoryIsNotCopied)
{
	iov_iter it;
	EXPECT_EQ(import_ubuf(ITER_DEST, (void *)0xbffff000, 0x2000, &it), -EFAULT);
	iovec v = {(void *)0xbffffff0, 0x20};
	iov_iter_init(&it, ITER_DEST, &v, 1, 0x20);
	char src[0x20] = {};
	EXPECT_EQ(copy_to_iter(src, sizeof(src), &it), 0u);
	EXPECT_EQ(iov_iter_count(&it), 0x20u);
}

TEST(IovIter, OneElementVectorBecomesClampedUserBuffer)
{
	iovec user_vec[1] = {{(void *)0x1000, 0x7fffffff}};
	iovec fast[UIO_FASTIOV];
	iovec *slot = fast;
	iov_iter it;
	EXPECT_EQ(import_iovec(ITER_DEST, user_vec, 1, UIO_FASTIOV, &slot, &it), (ssize_t)MAX_RW_COUNT);
	EXPECT_EQ(slot, nullptr);
	EXPECT_TRUE(iter_is_ubuf(&it));
	EXPECT_EQ(it.ubuf, (void *)0x1000);
	EXPECT_EQ(iov_iter_count(&it), (size_t)MAX_RW_COUNT);
	// The user-buffer iterator reads as a one-element vector.
	const iovec *as_vec = (const iovec *)&it.ubuf;
	EXPECT_EQ(as_vec->iov_len, (size_t)MAX_RW_COUNT);
}

TEST(IovIter, LongVectorIsShortenedAtTheTransferLimit)
{
	std::vector<iovec> user_vec(12);
	for (size_t k = 0; k < user_vec.size(); k++)
		user_vec[k] = {(void *)0x1000, 0x30000000};
	iovec fast[UIO_FASTIOV];
	iovec *slot = fast;
	iov_iter it;
	long live = host::live_objects();
	EXPECT_EQ(import_iovec(ITER_SOURCE, user_vec.data(), 12, UIO_FASTIOV, &slot, &it),
		  (ssize_t)MAX_RW_COUNT);
	ASSERT_NE(slot, fast);
	ASSERT_NE(slot, nullptr);
	EXPECT_EQ(slot[0].iov_len, 0x30000000u);
	EXPECT_EQ(slot[1].iov_len, 0x30000000u);
	EXPECT_EQ(slot[2].iov_len, MAX_RW_COUNT - 0x60000000u);
	EXPECT_EQ(slot[3].iov_len, 0u);
	EXPECT_EQ(it.segs_left, 12u);
	kfree(slot);
	EXPECT_EQ(host::live_objects(), live);
}

struct import_error_case {
	const char *what;
	unsigned int nr;
	size_t bad_index;
	iovec bad;
	int alloc_fail;
	ssize_t want;
};

TEST(IovIter, ImportErrorsLeaveNothingBehind)
{
	const import_error_case cases[] = {
		{"too many elements", UIO_MAXIOV + 1, 0, {(void *)0x1000, 1}, -1, -EINVAL},
		{"negative length", 3, 1, {(void *)0x1000, 0x80000000u}, -1, -EINVAL},
		{"negative length, one element", 1, 0, {(void *)0x1000, 0xffffffffu}, -1, -EINVAL},
		{"range past user memory", 20, 19, {(void *)0xbfffff00, 0x200}, -1, -EFAULT},
		{"one element past user memory", 1, 0, {(void *)0xc0000000, 1}, -1, -EFAULT},
		{"no memory for the array", 20, 0, {(void *)0x1000, 1}, 0, -ENOMEM},
		{"maximum count is fine", UIO_MAXIOV, 0, {(void *)0x1000, 1}, -1, UIO_MAXIOV},
	};
	for (auto &c : cases) {
		std::vector<iovec> user_vec(c.nr, iovec{(void *)0x1000, 1});
		user_vec[c.bad_index] = c.bad;
		iovec fast[UIO_FASTIOV];
		iovec *slot = fast;
		iov_iter it;
		long live = host::live_objects();
		host::fail_alloc_after(c.alloc_fail);
		ssize_t got = import_iovec(ITER_DEST, user_vec.data(), c.nr, UIO_FASTIOV, &slot, &it);
		host::fail_alloc_after(-1);
		EXPECT_EQ(got, c.want) << c.what;
		if (got < 0) {
			EXPECT_EQ(slot, nullptr) << c.what;
		}
		kfree(slot);
		EXPECT_EQ(host::live_objects(), live) << c.what;
	}
	// An unreadable vector.
	user_fault_off guard;
	std::vector<iovec> user_vec(4, iovec{(void *)0x1000, 1});
	host::set_user_fault_range((unsigned long)&user_vec[2], (unsigned long)&user_vec[3]);
	iovec fast[UIO_FASTIOV];
	iovec *slot = fast;
	iov_iter it;
	EXPECT_EQ(import_iovec(ITER_DEST, user_vec.data(), 4, UIO_FASTIOV, &slot, &it), -EFAULT);
	EXPECT_EQ(slot, nullptr);
}

TEST(IovIter, PageCountsOfUserBuffersAndVectors)
{
	iov_iter it;
	ASSERT_EQ(import_ubuf(ITER_DEST, (void *)0x10000fff, 1, &it), 0);
	EXPECT_EQ(iov_iter_npages(&it, 100), 1);
	ASSERT_EQ(import_ubuf(ITER_DEST, (void *)0x10000fff, 2, &it), 0);
	EXPECT_EQ(iov_iter_npages(&it, 100), 2);
	iovec v[] = {{(void *)0x10000ffe, 4}, {(void *)0x20000000, 0}, {(void *)0x30000010, 3 * 4096}};
	iov_iter_init(&it, ITER_DEST, v, 3, 4 + 3 * 4096);
	EXPECT_EQ(iov_iter_npages(&it, 100), 2 + 4);
	EXPECT_EQ(iov_iter_npages(&it, 3), 3);
	iov_iter_advance(&it, 2);
	EXPECT_EQ(iov_iter_npages(&it, 100), 1 + 4);
}

TEST(IovIter, AlignmentQueries)
{
	iovec v[] = {{(void *)0x1000, 0x200}, {(void *)0x3000, 0}, {(void *)0x5000, 0x10}};
	iov_iter it;
	iov_iter_init(&it, ITER_DEST, v, 3, 0x210);
	EXPECT_EQ(iov_iter_gap_alignment(&it), 0x5000ul | 0x1200ul);
	EXPECT_EQ(iov_iter_alignment(&it), 0x1000ul | 0x200 | 0x5000 | 0x10);
	EXPECT_TRUE(iov_iter_is_aligned(&it, 0xfff, 0xf));
	EXPECT_FALSE(iov_iter_is_aligned(&it, 0xfff, 0x1f));
	iov_iter_discard(&it, ITER_DEST, 100);
	EXPECT_EQ(iov_iter_alignment(&it), 0ul);
	EXPECT_TRUE(iov_iter_is_aligned(&it, ~0u, ~0u));
}

TEST(IovIter, DiscardTakesCopiesAndRefusesPages)
{
	iov_iter it;
	iov_iter_discard(&it, ITER_DEST, 100);
	char buf[64] = {};
	EXPECT_EQ(copy_to_iter(buf, 60, &it), 60u);
	EXPECT_EQ(iov_iter_zero(60, &it), 40u);
	EXPECT_EQ(iov_iter_count(&it), 0u);
	iov_iter_discard(&it, ITER_DEST, 100);
	page *pages[4];
	size_t start;
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, 100, 4, &start), -EFAULT);
	EXPECT_EQ(iov_iter_npages(&it, 10), 0);
}

TEST(IovIter, PageVectorPagesAreReferencedOrExtracted)
{
	stream s(backing::bvec, 9000, ITER_DEST);
	page **pages = nullptr;
	size_t start = 0;
	// First element: 3996 bytes from offset 100 of frame 0.
	ssize_t got = iov_iter_get_pages_alloc2(&s.it, &pages, 100000, &start);
	EXPECT_EQ(got, 3996);
	EXPECT_EQ(start, 100u);
	ASSERT_NE(pages, nullptr);
	EXPECT_EQ(pages[0], &s.pool.records[0]);
	EXPECT_EQ(atomic_read(&s.pool.records[0]._refcount), 1);
	kvfree(pages);
	// Extraction passes the empty element and takes no references.
	page *arr[2];
	page **slot = arr;
	got = iov_iter_extract_pages(&s.it, &slot, 100000, 2, 0, &start);
	// The element's 5004 bytes start 7 bytes into frame 2.
	EXPECT_EQ(got, 5004);
	EXPECT_EQ(start, 7u);
	EXPECT_EQ(arr[0], &s.pool.records[2]);
	EXPECT_EQ(arr[1], &s.pool.records[3]);
	EXPECT_EQ(atomic_read(&s.pool.records[2]._refcount), 0);
	EXPECT_EQ(iov_iter_count(&s.it), 0u);
	EXPECT_EQ(s.it.segs_left, 0u);
}

TEST(IovIter, XarrayPagesAreCollectedInOrder)
{
	stream s(backing::xarray, 9000, ITER_SOURCE);
	page *arr[8];
	size_t start = 0;
	ssize_t got = iov_iter_get_pages2(&s.it, arr, 9000, 8, &start);
	EXPECT_EQ(got, 9000);
	EXPECT_EQ(start, 300u);
	for (int k = 0; k < 3; k++) {
		EXPECT_EQ(arr[k], &s.pool.records[3 + k]);
		EXPECT_EQ(atomic_read(&s.pool.records[3 + k]._refcount), 1);
	}
	EXPECT_EQ(iov_iter_count(&s.it), 0u);
}

TEST(IovIter, UserPagesCannotBeTakenWithoutPageTables)
{
	char buf[64];
	iov_iter it;
	ASSERT_EQ(import_ubuf(ITER_DEST, buf, sizeof(buf), &it), 0);
	page *arr[2];
	size_t start;
	EXPECT_EQ(iov_iter_get_pages2(&it, arr, 64, 0, &start), 0);
	EXPECT_LT(iov_iter_get_pages2(&it, arr, 64, 2, &start), 0);
	EXPECT_EQ(iov_iter_count(&it), 64u);
}

TEST(IovIter, CopyPageToAndFromIter)
{
	page_pool pool;
	memcpy(pool.frame(1) + 4000, pattern(500, 8).data(), 500);
	// A two-page compound block: records 0 (head) and 1.
	pool.records[0].flags |= 1ul << PG_head;
	pool.records[1].flags = 1;
	pool.records[1].compound_head = (unsigned long)&pool.records[0] + 1;
	std::vector<char> dst(500);
	kvec v = {dst.data(), dst.size()};
	iov_iter it;
	iov_iter_kvec(&it, ITER_DEST, &v, 1, dst.size());
	EXPECT_EQ(copy_page_to_iter(&pool.records[0], 4096 + 4000, 500, &it), 0u)
		<< "a range past the compound block";
	EXPECT_EQ(copy_page_to_iter(&pool.records[1], 4000, 96, &it), 96u);
	EXPECT_EQ(copy_page_to_iter(&pool.records[0], 4096 + 4096, 0, &it), 0u);
	iov_iter_kvec(&it, ITER_DEST, &v, 1, dst.size());
	host::clear_warnings();
	EXPECT_EQ(copy_page_to_iter(&pool.records[1], 4000, 500, &it), 0u);
	EXPECT_GE(host::warnings(), 1u);
	// Crossing from frame 0 into frame 1 of the compound block.
	memcpy(pool.frame(0) + 4000, pattern(96, 1).data(), 96);
	memcpy(pool.frame(1), pattern(404, 2).data(), 404);
	iov_iter_kvec(&it, ITER_DEST, &v, 1, dst.size());
	EXPECT_EQ(copy_page_to_iter(&pool.records[0], 4000, 500, &it), 500u);
	EXPECT_EQ(0, memcmp(dst.data(), pattern(96, 1).data(), 96));
	EXPECT_EQ(0, memcmp(dst.data() + 96, pattern(404, 2).data(), 404));
	iov_iter_kvec(&it, ITER_SOURCE, &v, 1, dst.size());
	memset(pool.frame(0), 0, 2 * kPage);
	EXPECT_EQ(copy_page_from_iter(&pool.records[0], 4000, 500, &it), 500u);
	EXPECT_EQ(0, memcmp(pool.frame(1), pattern(404, 2).data(), 404));
	iov_iter_kvec(&it, ITER_SOURCE, &v, 1, dst.size());
	EXPECT_EQ(copy_page_from_iter_atomic(&pool.records[0], 10, 500, &it), 500u);
	EXPECT_EQ(0, memcmp(pool.frame(0) + 10, dst.data(), 500));
	pool.records[0].flags = 0;
	pool.records[1] = page{};
}

TEST(IovIter, DuplicateHasItsOwnVector)
{
	char a[10], b[10];
	kvec v[] = {{a, 10}, {b, 10}};
	iov_iter it, copy;
	iov_iter_kvec(&it, ITER_DEST, v, 2, 20);
	iov_iter_advance(&it, 12);
	const void *dup = dup_iter(&copy, &it, GFP_KERNEL);
	ASSERT_NE(dup, nullptr);
	EXPECT_EQ(copy.vector, dup);
	EXPECT_EQ(copy.kvecs[0].iov_base, (void *)b);
	EXPECT_EQ(copy.seg_offset, 2u);
	EXPECT_EQ(iov_iter_single_seg_count(&copy), 8u);
	kfree(dup);
	iov_iter_discard(&it, ITER_DEST, 5);
	EXPECT_EQ(dup_iter(&copy, &it, GFP_KERNEL), nullptr);
}

} // namespace
