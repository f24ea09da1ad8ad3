// In-kernel tests of the maple tree on the kernel's own slab allocator:
// random range stores, erases, inserts, lookups and gap searches compared
// with a plain sorted array of ranges, with the tree's structure (pivots,
// parent words, node fill, gaps) checked after every batch.
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <omvek/string.h>
#include <omvek/sprintf.h>
#include "../maple_internal.h"
#include "maple_node_check.h"

namespace {

void *val(u32 v) { return (void *)(((unsigned long)v << 1) | 1); }

struct range {
	u32 first, last;
	void *entry;
};

constexpr unsigned int max_ranges = 3000;

// The reference: the non-empty ranges in order.
struct ref_map {
	range r[max_ranges];
	unsigned int n;

	// Index of the first range ending at or after i.
	unsigned int lower(u32 i) const
	{
		unsigned int lo = 0, hi = n;
		while (lo < hi) {
			unsigned int mid = (lo + hi) / 2;
			if (r[mid].last < i)
				lo = mid + 1;
			else
				hi = mid;
		}
		return lo;
	}
	void *load(u32 i) const
	{
		unsigned int k = lower(i);
		return k < n && r[k].first <= i ? r[k].entry : nullptr;
	}
	bool is_free(u32 a, u32 b) const
	{
		unsigned int k = lower(a);
		return k == n || r[k].first > b;
	}
	// False when the result would not fit the array.
	bool store(u32 a, u32 b, void *e)
	{
		static range out[max_ranges];
		unsigned int m = 0, k = 0;
		while (k < n && r[k].last < a)
			out[m++] = r[k++];
		if (k < n && r[k].first < a)
			out[m++] = {r[k].first, a - 1, r[k].entry};
		if (e)
			out[m++] = {a, b, e};
		while (k < n && r[k].last <= b)
			k++;
		if (k < n && r[k].first <= b) {
			out[m++] = {b + 1, r[k].last, r[k].entry};
			k++;
		}
		if (m + (n - k) > max_ranges)
			return false;
		while (k < n)
			out[m++] = r[k++];
		memcpy(r, out, m * sizeof(range));
		n = m;
		return true;
	}
	// Lowest start of size free indexes within min..max, or -1.
	s64 empty_area(u32 min, u32 max, u32 size) const
	{
		u64 s = min;
		for (unsigned int k = lower(min); k <= n; k++) {
			u64 free_end = k < n ? (u64)r[k].first - 1 : U32_MAX;
			if (k < n && r[k].first <= s) {
				s = (u64)r[k].last + 1;
				continue;
			}
			if (s + size - 1 > max)
				return -1;
			if (s + size - 1 <= free_end)
				return (s64)s;
			s = (u64)r[k].last + 1;
		}
		return -1;
	}
};
ref_map ref;

// Collects the non-empty leaf ranges the structural check walks past.
struct range_sink {
	range got[max_ranges];
	unsigned int ngot;
	bool overflow;

	void add(u32 first, u32 last, void *entry)
	{
		if (!entry)
			return;
		if (ngot < max_ranges)
			got[ngot++] = {first, last, entry};
		else
			overflow = true;
	}
};
range_sink chk;

bool matches_reference(ktest *t, maple_tree *mt)
{
	chk.ngot = 0;
	chk.overflow = false;
	maple_node_checker<range_sink> c{mt, true, &chk};
	c.run();
	if (!KEXPECT_STREQ(t, c.err, ""))
		return false;
	if (!KEXPECT_FALSE(t, chk.overflow) || !KEXPECT_EQ(t, chk.ngot, ref.n))
		return false;
	for (unsigned int i = 0; i < ref.n; i++) {
		const range &a = chk.got[i], &b = ref.r[i];
		if (!KEXPECT_TRUE(t, a.first == b.first && a.last == b.last && a.entry == b.entry)) {
			ktest_fail(t, __FILE__, __LINE__, "range %u: tree %x..%x, reference %x..%x", i, a.first,
				   a.last, b.first, b.last);
			return false;
		}
	}
	return true;
}

u32 pick_index(ktest_rng &rng, u32 universe)
{
	u32 r = rng.below(100);
	if (r < 2)
		return U32_MAX - rng.below(64);
	if (r < 4)
		return rng.below(64);
	return rng.below(universe);
}

u32 pick_length(ktest_rng &rng)
{
	u32 r = rng.below(1000);
	if (r < 850)
		return rng.below(8);
	if (r < 997)
		return rng.below(200);
	return rng.below(5000);
}

void run_mode(ktest *t, u32 flags, u32 seed)
{
	ktest_rng rng{seed};
	maple_tree mt;
	mt_init_flags(&mt, flags);
	ref.n = 0;
	u32 value = 1;
	u32 max_height = 0;

	for (u32 op = 0; op < 3000 && !t->failed; op++) {
		u32 kind = rng.below(100);
		u32 a = pick_index(rng, 40000);
		u32 len = pick_length(rng);
		u32 b = a + len < a ? U32_MAX : a + len;

		if (kind < 40) {
			void *e = rng.below(8) ? val(value++) : nullptr;
			KASSERT_EQ(t, mtree_store_range(&mt, a, b, e, GFP_KERNEL), 0);
			if (!ref.store(a, b, e))
				break;
		} else if (kind < 55) {
			u32 i = a;
			if (ref.n && rng.below(4)) {
				const range &r = ref.r[rng.below(ref.n)];
				i = r.first + (u32)(rng.next() % ((u64)r.last - r.first + 1));
			}
			void *want = ref.load(i);
			KASSERT_TRUE(t, mtree_erase(&mt, i) == want);
			if (want) {
				const range &r = ref.r[ref.lower(i)];
				ref.store(r.first, r.last, nullptr);
			}
		} else if (kind < 65) {
			void *e = val(value++);
			int ret = mtree_insert_range(&mt, a, b, e, GFP_KERNEL);
			if (ref.is_free(a, b)) {
				KASSERT_EQ(t, ret, 0);
				if (!ref.store(a, b, e))
					break;
			} else {
				KASSERT_EQ(t, ret, -EEXIST);
			}
		} else if (kind < 80) {
			KASSERT_TRUE(t, mtree_load(&mt, a) == ref.load(a));
		} else if (kind < 90) {
			u32 index = a;
			void *e = mt_find(&mt, &index, b);
			unsigned int k = ref.lower(a);
			if (k < ref.n && ref.r[k].first <= b) {
				KASSERT_TRUE(t, e == ref.r[k].entry);
				KASSERT_EQ(t, index, ref.r[k].last + 1);
			} else {
				KASSERT_TRUE(t, e == nullptr);
			}
		} else if (flags & MT_TRACK_GAPS) {
			u32 lo = pick_index(rng, 40000), hi = lo + pick_length(rng) * 4;
			if (hi < lo)
				hi = U32_MAX;
			u32 size = 1 + rng.below(rng.below(4) ? 8 : 300);
			MA_STATE(mas, &mt, 0, 0);
			mtree_lock(&mt);
			int ret = mas_empty_area(&mas, lo, hi, size);
			mtree_unlock(&mt);
			if (hi - lo < size - 1) {
				KASSERT_EQ(t, ret, -EINVAL);
				continue;
			}
			s64 want = ref.empty_area(lo, hi, size);
			if (want < 0) {
				KASSERT_EQ(t, ret, -EBUSY);
			} else {
				KASSERT_EQ(t, ret, 0);
				KASSERT_EQ(t, mas.index, (u32)want);
				KASSERT_EQ(t, mas.last, (u32)want + size - 1);
			}
		}
		if (mt_height(&mt) > max_height)
			max_height = mt_height(&mt);
		if (op % 300 == 299 && !matches_reference(t, &mt))
			return;
	}
	matches_reference(t, &mt);
	KEXPECT_TRUE(t, max_height >= 2);
	mtree_destroy(&mt);
	KEXPECT_TRUE(t, mt.root == nullptr);
}

void random_operations_plain(ktest *t) { run_mode(t, 0, 0x6d61706c); }
void random_operations_with_gaps(ktest *t) { run_mode(t, MT_TRACK_GAPS, 0x67617073); }

// Stores that fill leaves one index at a time split and rebalance nodes at
// every level; erasing them all merges the tree back to nothing.
void fill_and_empty(ktest *t)
{
	maple_tree mt;
	mt_init_flags(&mt, 0);
	ref.n = 0;
	for (u32 i = 0; i < 2000; i++) {
		KASSERT_EQ(t, mtree_store_range(&mt, i * 3, i * 3 + 1, val(i + 1), GFP_KERNEL), 0);
		ref.store(i * 3, i * 3 + 1, val(i + 1));
	}
	KEXPECT_TRUE(t, mt_height(&mt) >= 3);
	if (!matches_reference(t, &mt))
		return;
	for (u32 i = 0; i < 2000; i += 2) {
		KASSERT_TRUE(t, mtree_erase(&mt, i * 3 + 1) == val(i + 1));
		ref.store(i * 3, i * 3 + 1, nullptr);
	}
	if (!matches_reference(t, &mt))
		return;
	for (u32 i = 1; i < 2000; i += 2)
		KASSERT_TRUE(t, mtree_erase(&mt, i * 3) == val(i + 1));
	KEXPECT_TRUE(t, mtree_load(&mt, 3) == nullptr);
	mtree_destroy(&mt);
}

} // namespace

KTEST_SUITE(maple_tree,
	    KTEST_CASE(fill_and_empty),
	    KTEST_CASE(random_operations_plain),
	    KTEST_CASE(random_operations_with_gaps));
